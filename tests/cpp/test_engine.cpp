// The engine's native parts Python cannot reach: the frame stream's order, failures and stops,
// the pass plan, the per-event statistics and quietest window against literal forms, and the
// whole analysis of channels detected side by side against the plain one-channel form.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "engine/analysis.hpp"
#include "engine/source.hpp"
#include "engine/stream.hpp"
#include "engine/workers.hpp"
#include "korvane/detect/baseline.hpp"
#include "korvane/detect/lanes.hpp"
#include "korvane/resources/resources.hpp"
#include "tests/cpp/expect_same.hpp"
#include "support.hpp"
#include "tests/cpp/recording_file.hpp"

using namespace korvane::engine;

namespace {

// Raw data whose code tells its frame and channel; a read can be made to fail at one frame.
// A serial one (like the library's reads) counts how many reads ever ran at once.
class FakeSource final : public RawSource {
public:
    FakeSource(std::size_t channels, std::int64_t failAt = -1, bool parallel = true)
        : channels_(channels), failAt_(failAt), parallel_(parallel) {}
    void readFrames(std::int64_t first, std::int64_t count, std::int16_t* out) override {
        const int inside = reading.fetch_add(1) + 1;
        int seen = mostAtOnce.load();
        while (inside > seen && !mostAtOnce.compare_exchange_weak(seen, inside)) {
        }
        if (failAt_ >= first && failAt_ < first + count) {
            reading.fetch_sub(1);
            throw RecordingError("fake: unreadable block");
        }
        for (std::int64_t f = 0; f < count; ++f) {
            for (std::size_t c = 0; c < channels_; ++c) out[f * static_cast<std::int64_t>(channels_) + static_cast<std::int64_t>(c)] = code(first + f, c);
        }
        reading.fetch_sub(1);
        {
            const std::lock_guard<std::mutex> guard(lock);
            reads.fetch_add(1);
        }
        readDone.notify_all();
    }
    bool parallel() const override { return parallel_; }
    // Waits (as long as a loaded machine may need) until `n` reads have completed.
    bool waitForReads(int n) {
        std::unique_lock<std::mutex> guard(lock);
        return readDone.wait_for(guard, std::chrono::minutes(2), [&] { return reads.load() >= n; });
    }
    static std::int16_t code(std::int64_t f, std::size_t c) {
        return static_cast<std::int16_t>((f * 7 + static_cast<std::int64_t>(c) * 131) % 30011 - 15000);
    }
    std::atomic<int> reads{0};
    std::atomic<int> reading{0};
    std::atomic<int> mostAtOnce{0};

private:
    std::size_t channels_;
    std::int64_t failAt_;
    bool parallel_;
    std::mutex lock;
    std::condition_variable readDone;
};

}  // namespace

TEST(EngineStream, EveryWorkerSeesEveryFrameInOrderOnce) {
    for (const bool parallel : {true, false}) {
    for (const unsigned workers : {1u, 2u, 3u, 7u}) {
        const std::size_t C = 5;
        FakeSource raw(C, -1, parallel);
        const Control control;
        std::vector<std::int64_t> next(workers, 3);  // frames [3, 1000)
        std::vector<std::int64_t> sums(workers, 0);
        std::vector<std::int64_t> reported;
        streamFrames(
            raw, C, 3, 1000, workers, 64, control,
            [&](unsigned k, const std::vector<FrameBlock>& batch) {
                for (const FrameBlock& block : batch) {
                    ASSERT_EQ(block.first, next[k]);
                    for (std::int64_t f = 0; f < block.count; ++f) {
                        ASSERT_EQ(block.codes[f * 5 + 4], FakeSource::code(block.first + f, 4));
                    }
                    next[k] += block.count;
                }
            },
            [&](std::int64_t done) { reported.push_back(done); });
        for (unsigned k = 0; k < workers; ++k) EXPECT_EQ(next[k], 1000) << workers;
        ASSERT_FALSE(reported.empty());
        EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
        EXPECT_EQ(reported.back(), 997);
        if (!parallel) {
            EXPECT_EQ(raw.mostAtOnce.load(), 1) << workers;
        }
    }
    }
}

TEST(EngineStream, ASerialSourceIsReadAheadWhileTheWorkersConsume) {
    // Four workers: batches of two blocks, in two sets. While the first batch is being
    // consumed, the reader fills the second set; the consumer waits for those reads to happen.
    FakeSource raw(3, -1, false);
    const Control control;
    std::atomic<bool> sawReadAhead{false};
    std::atomic<int> batches{0};
    streamFrames(raw, 3, 0, 2000, 4, 60, control, [&](unsigned k, const std::vector<FrameBlock>& batch) {
        EXPECT_EQ(batch.size(), 2u);
        if (k == 0 && batches.fetch_add(1) == 0) sawReadAhead.store(raw.waitForReads(4));
    });
    EXPECT_TRUE(sawReadAhead.load());
    EXPECT_EQ(raw.mostAtOnce.load(), 1);
}

TEST(EngineStream, AFailedReadOrAStopEndsEveryWorkerAndIsRethrown) {
    for (const bool parallel : {true, false}) {
    for (const unsigned workers : {1u, 4u}) {
        FakeSource failing(3, 500, parallel);
        const Control control;
        EXPECT_THROW(streamFrames(failing, 3, 0, 2000, workers, 60, control, [](unsigned, const auto&) {}),
                     RecordingError);

        FakeSource raw(3, -1, parallel);
        Control stopping;
        std::atomic<int> batches{0};
        EXPECT_THROW(streamFrames(raw, 3, 0, 100000, workers, 60, stopping,
                                  [&](unsigned k, const auto&) {
                                      if (k == 0 && batches.fetch_add(1) == 2) stopping.cancelled.store(true);
                                  }),
                     Cancelled);
        EXPECT_LT(raw.reads.load(), 100000 / 10 / 2);  // stopped long before the end

        FakeSource quiet(3, -1, parallel);
        EXPECT_THROW(streamFrames(quiet, 3, 0, 2000, workers, 60, control,
                                  [](unsigned k, const auto&) {
                                      if (k == 0) throw std::runtime_error("consumer failed");
                                  }),
                     std::runtime_error);
    }
    }
}

TEST(EngineStream, AThreadThatCannotStartEndsTheStreamInOneLine) {
    // Four workers; a serial source has a reader thread besides (five in all). Whichever thread
    // is refused, those started are let go from the batches they wait for, and the refusal is
    // what comes back, with its place among the threads.
    for (const bool parallel : {true, false}) {
        const unsigned threads = parallel ? 4 : 5;
        for (unsigned refused = 1; refused < threads; ++refused) {
            FakeSource raw(3, -1, parallel);
            const Control control;
            unsigned starts = 0;
            const korvane::workers::Launcher launch = [&](std::function<void()> body) {
                if (++starts == refused) throw std::system_error(EAGAIN, std::generic_category());
                return std::thread(std::move(body));
            };
            try {
                streamFrames(
                    raw, 3, 0, 2000, 4, 60, control, [](unsigned, const auto&) {}, {}, launch);
                FAIL() << "no failure";
            } catch (const ThreadStartError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "could not start worker thread " + std::to_string(refused + 1) + " of " +
                              std::to_string(threads) + " (" + std::error_code(EAGAIN, std::generic_category()).message() +
                              "): too little address space or too many processes for this many workers");
            }
            EXPECT_EQ(starts, refused);
        }
    }
}

TEST(EnginePlan, PassesWorkersAndTheBudgetRefusal) {
    RecordingFacts facts;
    facts.frames = 600000;
    facts.rows.assign(1000, 1);
    facts.cols.assign(1000, 1);
    const AnalysisPlan loose = planAnalysis(facts, 1000, std::uint64_t{1} << 40, 8, 100 << 20);
    EXPECT_EQ(loose.passes, 1u);
    EXPECT_EQ(loose.workers, 8u);
    EXPECT_EQ(loose.channelsPerPass, 1000u);
    // 600000 frames of 2-byte samples.
    EXPECT_EQ(loose.bytesPerChannel, 1200000u);

    // Room for 8 workers and 300 channels: 4 even passes of 250.
    const std::uint64_t budget = loose.sharedBytes + 8 * loose.bytesPerWorker + 300 * loose.bytesPerChannel;
    const AnalysisPlan tight = planAnalysis(facts, 1000, budget, 8, 100 << 20);
    // At most 300 channels a pass needs ceil(1000 / 300) = 4 passes, and an even split gives 250
    // rather than 300, 300, 300 and 100.
    EXPECT_EQ(tight.passes, 4u);
    EXPECT_EQ(tight.channelsPerPass, 250u);
    EXPECT_LE(tight.peakBytes, budget);

    // Too little for 8 workers with a channel each: fewer workers, rather than a refusal.
    const std::uint64_t small = loose.sharedBytes + 2 * loose.bytesPerWorker + 2 * loose.bytesPerChannel;
    const AnalysisPlan few = planAnalysis(facts, 1000, small, 8, 100 << 20);
    EXPECT_EQ(few.workers, 2u);
    // Two channels fit at a time, so 1000 channels take 500 passes.
    EXPECT_EQ(few.passes, 500u);
    EXPECT_LE(few.peakBytes, small);

    try {
        // This budget covers one worker but no channel, so even the smallest plan does not fit.
        // The try block is there to inspect the message, which EXPECT_THROW cannot do.
        planAnalysis(facts, 1000, loose.sharedBytes + loose.bytesPerWorker, 8, 100 << 20);
        FAIL() << "expected a refusal";
    } catch (const BudgetError& e) {
        EXPECT_NE(std::string(e.what()).find("is too small: analysing one channel of 600000 frames needs"),
                  std::string::npos);
    }
}

TEST(EngineStatistics, EventStatisticsAreTheLiteralSumsOverTheEventsSamples) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double fs = 100.0;
    std::vector<double> x(5000);
    for (double& v : x) v = noise(rng);
    const std::vector<double> t = korvane_test::timeAxis(x.size(), fs);
    // The ends are taken from the axis itself, so they match samples exactly. The first event is a
    // single sample.
    const korvane::EventList events = {{t[10], t[10], 0.0}, {t[100], t[250], 0.0}, {t[4000], t[4999], 0.0}};
    // Both ends of an event count: 9, 11 and 251 lie one sample outside, while 10, 100, 250 and
    // 4999 lie on an end.
    const std::vector<std::int32_t> discharges = {9, 10, 11, 100, 180, 250, 251, 4999};
    const std::vector<EventStats> stats = eventStats(events, x, t, discharges);
    const std::int64_t expectedDischarges[] = {1, 3, 1};
    const std::size_t bounds[][2] = {{10, 10}, {100, 250}, {4000, 4999}};
    for (std::size_t e = 0; e < 3; ++e) {
        double peak = 0.0, line = 0.0;
        for (std::size_t i = bounds[e][0]; i <= bounds[e][1]; ++i) peak = std::max(peak, std::fabs(x[i]));
        // The sum stops one short so that both samples of a difference lie in the event; samples
        // 100 to 250 give 150 differences, a single sample gives 0.
        for (std::size_t i = bounds[e][0]; i < bounds[e][1]; ++i) line += std::fabs(x[i + 1] - x[i]);
        EXPECT_EQ(stats[e].discharges, expectedDischarges[e]);
        EXPECT_EQ(stats[e].peakAbs, peak);
        // Exact equality also fixes the order of the additions, since floating-point sums depend
        // on it.
        EXPECT_EQ(stats[e].lineLength, line);
    }
}

TEST(EngineStatistics, QuietestVarianceIsTheSmallestOverTheFullWindowsOfTheGrid) {
    std::vector<korvane::detect_detail::LaneKernel> kernels{korvane::detect_detail::LaneKernel::Generic};
    if (korvane::detect_detail::bestLaneKernel() == korvane::detect_detail::LaneKernel::Avx2) {
        kernels.push_back(korvane::detect_detail::LaneKernel::Avx2);
    }
    std::mt19937_64 rng(9);
    int compared = 0;
    // Lengths with no full window of the grid (1300 samples), one (1351 at 10 Hz) and many.
    for (const double fs : {10.0, 12.5}) {
        for (const std::size_t n : {std::size_t{1300}, std::size_t{1351}, std::size_t{4000}}) {
            // Four channels side by side: quieter in the middle, so that the minimum is a real
            // choice; flat, where every window ties and the first must win; with NaN and
            // infinite samples; and huge values next to tiny ones.
            std::vector<std::vector<double>> xs(korvane::detect_detail::kLanes, std::vector<double>(n));
            for (std::size_t i = 0; i < n; ++i) {
                const double scale = (i > n / 3 && i < n / 2) ? 0.3 : 1.0 + static_cast<double>(i % 97) / 50.0;
                xs[0][i] = scale * std::normal_distribution<double>(0.0, 1.0)(rng);
                xs[1][i] = 0.7;
                xs[2][i] = i == n / 4 ? std::numeric_limits<double>::quiet_NaN()
                           : i == n - 300 ? -std::numeric_limits<double>::infinity()
                                          : std::normal_distribution<double>(0.0, 1.0)(rng);
                xs[3][i] = (i % 7 == 0 ? 1e12 : 1e-9) * std::normal_distribution<double>(0.0, 1.0)(rng);
            }
            const std::vector<double> t = korvane_test::timeAxis(n, fs);
            const auto starts = korvane::baselineStarts(fs, t);
            const std::vector<std::span<const double>> spans(xs.begin(), xs.end());
            for (std::size_t k = 0; k < xs.size(); ++k) {
                const std::vector<double>& x = xs[k];
                double literal = std::numeric_limits<double>::quiet_NaN();
                if (starts && k == 0) {
                    for (std::int64_t s = starts->first; s <= starts->last; s += starts->step) {
                        if (s + starts->length > static_cast<std::int64_t>(n)) break;
                        const double v = korvane::absStats(x, static_cast<std::size_t>(s),
                                                           static_cast<std::size_t>(s + starts->length - 1))
                                             .variance;
                        if (!(v >= literal)) literal = std::isnan(literal) ? v : std::min(literal, v);
                    }
                }
                const double fast = quietestVariance(x, fs, t);
                if (k == 0 && std::isnan(literal)) {
                    EXPECT_TRUE(std::isnan(fast)) << fs << " " << n;
                } else if (k == 0) {
                    EXPECT_EQ(fast, literal) << fs << " " << n;
                }
                // The detector's statistics, four channels in lanes (the window found in their
                // walk) and three one after another, give the one-channel window and variance,
                // searched and pinned (whose baseline is not the quietest window).
                const auto window = quietestWindow(x, fs, t);
                for (const auto kernel : kernels) {
                    for (const std::size_t count : {korvane::detect_detail::kLanes, std::size_t{3}}) {
                        if (k >= count) continue;
                        for (const bool pinned : {false, true}) {
                            korvane::DetectorSettings settings;
                            if (pinned) settings.baselineWindow = std::pair{40.0, 70.0};
                            korvane::DetectorWorkspace workspace;
                            std::vector<korvane::DetectionResult> results(count);
                            std::vector<korvane::ChannelStatistics> statistics(count);
                            korvane::detect_detail::detectChannelsWith(std::span(spans.data(), count), fs, t, true,
                                                                       settings, workspace, results, kernel, {}, {},
                                                                       statistics);
                            const std::string what = std::to_string(fs) + " Hz, " + std::to_string(n) +
                                                     " samples, channel " + std::to_string(k) + " of " +
                                                     std::to_string(count) + ", kernel " +
                                                     std::to_string(static_cast<int>(kernel)) + (pinned ? ", pinned" : "");
                            EXPECT_EQ(statistics[k].quietest, window) << what;
                            EXPECT_EQ(std::bit_cast<std::uint64_t>(statistics[k].quietestVariance),
                                      std::bit_cast<std::uint64_t>(fast))
                                << what;
                            compared += window.has_value();
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 40);
}

namespace {

using korvane::ChannelDiagnostics;
using korvane::DetectionResult;
using korvane::DetectorSettings;
using korvane::EventList;

struct TableEntry {
    std::int32_t Row, Col;
};

// A recording of `channels` channels at fs Hz: the well-formed layout, codes frame after frame.
std::string writeRecording(const korvane_test::TempFolder& folder, const std::string& name, std::size_t channels,
                           std::size_t frames, double fs, const std::vector<std::vector<std::int16_t>>& codes) {
    const std::string path = folder.file(name);
    H5::H5File file(path, H5F_ACC_TRUNC);
    korvane_test::writeRecordingVariables(file, static_cast<double>(frames), fs);
    file.createGroup("/3BRecInfo/3BMeaStreams");
    H5::Group raw = file.createGroup("/3BRecInfo/3BMeaStreams/Raw");
    H5::CompType type(sizeof(TableEntry));
    type.insertMember("Row", HOFFSET(TableEntry, Row), H5::PredType::NATIVE_INT32);
    type.insertMember("Col", HOFFSET(TableEntry, Col), H5::PredType::NATIVE_INT32);
    std::vector<TableEntry> entries;
    for (std::size_t c = 0; c < channels; ++c) entries.push_back({static_cast<std::int32_t>(c / 8 + 1), static_cast<std::int32_t>(c % 8 + 1)});
    const hsize_t n[1] = {entries.size()};
    raw.createDataSet("Chs", type, H5::DataSpace(1, n)).write(entries.data(), type);
    korvane_test::writeConversionAttributes(file);
    std::vector<std::int16_t> samples(channels * frames);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) samples[f * channels + c] = codes[c][f];
    }
    korvane_test::writeRawSamples(file, samples);
    return path;
}

// Codes of one channel of kind `kind`: noise around mid-range with spike trains that make each
// kind of event, a flat line, spikes inside the first windows of the baseline search.
std::vector<std::int16_t> plantedCodes(std::mt19937_64& rng, std::size_t frames, double fs, int kind) {
    std::normal_distribution<double> noise(0.0, 8.0);
    std::vector<std::int16_t> codes(frames);
    for (auto& code : codes) code = static_cast<std::int16_t>(2048 + std::lround(noise(rng)));
    const auto spikes = [&](double from, double to, double every, int height) {
        for (double s = from; s < to; s += every) {
            const auto f = static_cast<std::size_t>(s * fs);
            if (f < frames) codes[f] = static_cast<std::int16_t>(codes[f] + height);
        }
    };
    switch (kind) {
        case 0: spikes(200.0, 225.0, 0.25, 500); spikes(300.0, 304.0, 0.5, 450); break;  // seizure-like, discharge
        case 1: spikes(150.0, 590.0, 8.0, 600); break;                                     // status-epilepticus-like
        case 2: std::fill(codes.begin(), codes.end(), std::int16_t{2100}); break;         // flat
        case 3: spikes(590.0, 591.0, 1.0, 900); break;                                     // one late transient
        case 4: spikes(200.0, 203.0, 0.4, 500); spikes(260.0, 262.0, 0.3, 500); spikes(400.0, 404.0, 0.5, 500); break;
        case 5: spikes(20.0, 130.0, 9.0, 700); spikes(400.0, 430.0, 0.3, 500); break;     // activity in the first windows
        case 6: spikes(560.0, 600.0, 0.3, 500); break;                                     // a seizure running to the end
        case 7: spikes(170.0, 182.0, 0.2, 400); spikes(250.0, 253.0, 0.5, 600); spikes(150.0, 560.0, 20.0, 600); break;
        default: std::fill(codes.begin(), codes.end(), std::int16_t{1900}); codes[frames / 2] = 2600; break;
    }
    return codes;
}

using korvane_test::expectSameDiagnostics;
using korvane_test::sameBits;

bool sameEvents(const EventList& a, const EventList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t e = 0; e < a.size(); ++e) {
        if (a[e].size() != b[e].size()) return false;
        for (std::size_t k = 0; k < a[e].size(); ++k) {
            if (!sameBits(a[e][k], b[e][k])) return false;
        }
    }
    return true;
}

bool sameResult(const DetectionResult& a, const DetectionResult& b) {
    return sameEvents(a.SzTimes, b.SzTimes) && sameEvents(a.DischargeTimes, b.DischargeTimes) &&
           sameEvents(a.SETimes, b.SETimes);
}

bool sameStats(const std::vector<EventStats>& a, const std::vector<EventStats>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t e = 0; e < a.size(); ++e) {
        if (a[e].discharges != b[e].discharges || !sameBits(a[e].peakAbs, b[e].peakAbs) ||
            !sameBits(a[e].lineLength, b[e].lineLength)) {
            return false;
        }
    }
    return true;
}


// What the analysis gives one channel, computed the plain way: the channel read on its own,
// detected on its own, each statistic by its own function, the alternative always detected.
ChannelAnalysis oneChannelAnalysis(Recording& recording, std::size_t c, const AnalysisRequest& request) {
    const auto F = static_cast<std::size_t>(recording.facts().frames);
    const double fs = recording.facts().samplingRate;
    std::vector<double> x(F);
    const Control control;
    recording.read({c}, 0, static_cast<std::int64_t>(F), x.data(), control, 1);
    const std::vector<double> t = korvane_test::timeAxis(F, fs);
    korvane::DetectorWorkspace workspace;
    ChannelAnalysis want;
    std::vector<std::int32_t> discharges;
    want.events = korvane::detectChannel(x, fs, t, true, request.settings, workspace, &want.diagnostics, &discharges);
    want.szStats = eventStats(want.events.SzTimes, x, t, discharges);
    want.dischargeStats = eventStats(want.events.DischargeTimes, x, t, discharges);
    want.seStats = eventStats(want.events.SETimes, x, t, discharges);
    want.quietestVariance = quietestVariance(x, fs, t);
    const auto quietest = quietestWindow(x, fs, t);
    if (quietest && request.alternative && !request.settings.baselineWindow) {
        want.hasAlternative = true;
        want.alternativeStart = t[static_cast<std::size_t>(quietest->first)];
        want.alternativeEnd = t[static_cast<std::size_t>(quietest->second)];
        DetectorSettings pinned = request.settings;
        pinned.baselineWindow = std::make_pair(want.alternativeStart, want.alternativeEnd);
        want.alternative = korvane::detectChannel(x, fs, t, true, pinned, workspace);
    }
    return want;
}

}  // namespace

// The workers detect four channels at a time in vector lanes; every count from 1 to 9 leaves a
// different short group, in one pass or several, and every result of every channel is the
// plain one-channel analysis's, bit for bit.
TEST(EngineAnalysis, ChannelsDetectedInLanesGiveTheOneChannelAnalysis) {
    const korvane_test::TempFolder folder;
    std::mt19937_64 rng(31);
    const double fs = 20.0;
    const std::size_t channels = 9;
    std::vector<std::vector<std::int16_t>> codes, shortCodes;
    for (std::size_t c = 0; c < channels; ++c) {
        codes.push_back(plantedCodes(rng, 12000, fs, static_cast<int>(c)));
        shortCodes.push_back(plantedCodes(rng, 280, fs, static_cast<int>(c)));  // 14 s: no window start
    }
    const std::string planted = writeRecording(folder, "planted.h5", channels, 12000, fs, codes);
    const std::string shortOne = writeRecording(folder, "short.h5", channels, 280, fs, shortCodes);

    struct Setting {
        const char* name;
        std::optional<std::pair<double, double>> pinned;
        bool alternative;
    };
    const Setting settings[] = {
        {"searched", std::nullopt, false},
        {"searched with the alternative", std::nullopt, true},
        {"pinned", std::pair{30.0, 150.0}, false},
        {"pinned outside the signal", std::pair{1e9, 2e9}, false},
    };
    int kinds[3] = {0, 0, 0};
    int alternatives = 0, withoutBaseline = 0, flat = 0, quietestIsBaseline = 0, quietestElsewhere = 0;
    for (const std::string& path : {planted, shortOne}) {
        Recording recording(path);
        for (const Setting& setting : settings) {
            AnalysisRequest request;
            request.settings.baselineWindow = setting.pinned;
            request.alternative = setting.alternative;
            std::vector<ChannelAnalysis> plain;
            for (std::size_t c = 0; c < channels; ++c) plain.push_back(oneChannelAnalysis(recording, c, request));
            for (std::size_t count = 1; count <= channels; ++count) {
                request.channels.clear();
                const std::size_t first = (count * 5) % (channels + 1 - count);
                for (std::size_t c = first; c < first + count; ++c) request.channels.push_back(c);
                request.workers = 1 + static_cast<unsigned>(count % 3);
                const AnalysisPlan loose = planAnalysis(recording.facts(), count, std::uint64_t{1} << 40,
                                                        request.workers, korvane::resources::residentMemory());
                // Odd counts in passes of about three channels, even ones in a single pass.
                request.maxMemory = count % 2 == 1 ? loose.sharedBytes + request.workers * loose.bytesPerWorker +
                                                         3 * loose.bytesPerChannel + (std::uint64_t{64} << 20)
                                                   : std::uint64_t{1} << 40;
                const std::vector<ChannelAnalysis> got = analyzeRecording(recording, request, Control{});
                ASSERT_EQ(got.size(), count);
                for (std::size_t i = 0; i < count; ++i) {
                    const std::size_t c = request.channels[i];
                    const ChannelAnalysis& want = plain[c];
                    const std::string what = path.substr(path.rfind('/') + 1) + ", " + setting.name + ", " +
                                             std::to_string(count) + " channels from " + std::to_string(first) +
                                             ", channel " + std::to_string(c);
                    EXPECT_EQ(got[i].index, c) << what;
                    EXPECT_TRUE(sameResult(got[i].events, want.events)) << what;
                    expectSameDiagnostics(got[i].diagnostics, want.diagnostics, what);
                    EXPECT_TRUE(sameStats(got[i].szStats, want.szStats)) << what;
                    EXPECT_TRUE(sameStats(got[i].dischargeStats, want.dischargeStats)) << what;
                    EXPECT_TRUE(sameStats(got[i].seStats, want.seStats)) << what;
                    EXPECT_TRUE(sameBits(got[i].quietestVariance, want.quietestVariance)) << what;
                    EXPECT_EQ(got[i].hasAlternative, want.hasAlternative) << what;
                    EXPECT_TRUE(sameBits(got[i].alternativeStart, want.alternativeStart)) << what;
                    EXPECT_TRUE(sameBits(got[i].alternativeEnd, want.alternativeEnd)) << what;
                    EXPECT_TRUE(sameResult(got[i].alternative, want.alternative)) << what;
                }
            }
            for (const ChannelAnalysis& want : plain) {
                kinds[0] += !want.events.SzTimes.empty();
                kinds[1] += !want.events.DischargeTimes.empty();
                kinds[2] += !want.events.SETimes.empty();
                alternatives += want.hasAlternative;
                withoutBaseline += !want.diagnostics.hasBaseline;
                flat += want.diagnostics.hasBaseline && want.diagnostics.baselineVariance == 0.0;
                // The detector reuses the baseline's variance when the quietest window is the
                // baseline window, and sums it afresh when not: both occur.
                const bool same = want.diagnostics.hasBaseline && !std::isnan(want.quietestVariance) &&
                                  want.quietestVariance == want.diagnostics.baselineVariance;
                quietestIsBaseline += same;
                quietestElsewhere += want.diagnostics.hasBaseline && !std::isnan(want.quietestVariance) && !same;
            }
        }
    }
    // The fixture reaches what it is meant to: every kind of event, alternatives, flat channels
    // and channels without a baseline.
    EXPECT_GT(kinds[0], 4);
    EXPECT_GT(kinds[1], 4);
    EXPECT_GT(kinds[2], 1);
    EXPECT_GT(alternatives, 4);
    EXPECT_GE(withoutBaseline, 2 * static_cast<int>(channels));
    EXPECT_GT(flat, 2);
    EXPECT_GT(quietestIsBaseline, 2);
    EXPECT_GT(quietestElsewhere, 2);
}

// On a recording whose means are not known yet, the analysis takes each channel's sum itself
// (four channels' sums in one walk, the rest one by one), and keeps the reader's own mean, bit
// for bit, in one pass and in several.
TEST(EngineAnalysis, TheAnalysisKeepsTheReadersMeans) {
    const korvane_test::TempFolder folder;
    std::mt19937_64 rng(8);
    const std::size_t channels = 11, frames = 4000;
    std::vector<std::vector<std::int16_t>> codes;
    for (std::size_t c = 0; c < channels; ++c) {
        codes.push_back(plantedCodes(rng, frames, 10.0, static_cast<int>(c % 9)));
        for (auto& code : codes.back()) code = static_cast<std::int16_t>(code + static_cast<int>(c) * 37);
    }
    const std::string path = writeRecording(folder, "means.h5", channels, frames, 10.0, codes);
    std::vector<std::size_t> all(channels);
    for (std::size_t c = 0; c < channels; ++c) all[c] = c;
    Recording reader(path);
    const std::vector<double> want = reader.means(all, Control{}, 1);
    for (const std::uint64_t budget : {std::uint64_t{1} << 40, std::uint64_t{0}}) {
        Recording recording(path);
        AnalysisRequest request;
        request.channels = all;
        request.workers = 2;
        const AnalysisPlan loose = planAnalysis(recording.facts(), channels, std::uint64_t{1} << 40, request.workers,
                                                korvane::resources::residentMemory());
        // Unlimited, or passes of about five channels.
        request.maxMemory = budget != 0 ? budget
                                        : loose.sharedBytes + request.workers * loose.bytesPerWorker +
                                              5 * loose.bytesPerChannel + (std::uint64_t{64} << 20);
        analyzeRecording(recording, request, Control{});
        for (std::size_t c = 0; c < channels; ++c) {
            ASSERT_TRUE(recording.meanKnown(c)) << c;
            EXPECT_TRUE(sameBits(recording.mean(c), want[c])) << "channel " << c << " budget " << budget;
        }
    }
}

namespace {

// Raw samples (1 channel) in `chunks` unfiltered chunks of 4 samples each, every one stored.
std::string writeChunkedSamples(const korvane_test::TempFolder& folder, const std::string& name, hsize_t chunks,
                                std::vector<std::int16_t>& samples) {
    const std::string path = folder.file(name);
    H5::H5File file(path, H5F_ACC_TRUNC);
    samples.resize(chunks * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 37 % 8000 - 4000);
    const hsize_t dims[1] = {samples.size()};
    const hsize_t chunk[1] = {4};
    H5::DSetCreatPropList create;
    create.setChunk(1, chunk);
    H5::Group data = file.createGroup("/3BData");
    data.createDataSet("Raw", H5::PredType::NATIVE_INT16, H5::DataSpace(1, dims), create)
        .write(samples.data(), H5::PredType::NATIVE_INT16);
    return path;
}

}  // namespace

// Each chunk's address costs a lookup whose time grows with the chunk's place in the index, on
// every version of the library: up to 4,096 chunks they are looked up and read straight from the
// file by several threads; beyond that the library reads the samples, one block at a time.
TEST(EngineSource, ChunkedSamplesAreReadStraightOnlyUpToTheChunksTheirLookupsAllow) {
    const korvane_test::TempFolder folder;
    for (const auto& [chunks, straight] : {std::pair<hsize_t, bool>{4096, true}, {4097, false}}) {
        std::vector<std::int16_t> samples;
        const std::string path = writeChunkedSamples(folder, "c" + std::to_string(chunks) + ".h5", chunks, samples);
        std::unique_lock<std::mutex> hdf5(korvane::hdf5Mutex());
        std::optional<H5::H5File> file(std::in_place, path, H5F_ACC_RDONLY);
        std::unique_ptr<RawSource> source = openRawSource(*file, file->openDataSet("/3BData/Raw"), samples.size(), 1,
                                                          path);
        ASSERT_TRUE(source != nullptr);
        EXPECT_EQ(source->parallel(), straight) << chunks << " chunks";
        // A source takes the library's lock itself wherever it enters the library.
        hdf5.unlock();
        std::vector<std::int16_t> read(samples.size());
        source->readFrames(0, static_cast<std::int64_t>(samples.size()), read.data());
        EXPECT_EQ(read, samples) << chunks << " chunks";
        hdf5.lock();
        source.reset();
        file.reset();
    }
}
