// The engine's native parts Python cannot reach: the frame stream's order, failures and stops,
// the pass plan, and the per-event statistics and quietest window against literal forms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "engine/analysis.hpp"
#include "engine/stream.hpp"
#include "engine/workers.hpp"
#include "korvane/detect/baseline.hpp"
#include "support.hpp"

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
    EXPECT_EQ(loose.bytesPerChannel, 1200000u);

    // Room for 8 workers and 300 channels: 4 even passes of 250.
    const std::uint64_t budget = loose.sharedBytes + 8 * loose.bytesPerWorker + 300 * loose.bytesPerChannel;
    const AnalysisPlan tight = planAnalysis(facts, 1000, budget, 8, 100 << 20);
    EXPECT_EQ(tight.passes, 4u);
    EXPECT_EQ(tight.channelsPerPass, 250u);
    EXPECT_LE(tight.peakBytes, budget);

    // Too little for 8 workers with a channel each: fewer workers, rather than a refusal.
    const std::uint64_t small = loose.sharedBytes + 2 * loose.bytesPerWorker + 2 * loose.bytesPerChannel;
    const AnalysisPlan few = planAnalysis(facts, 1000, small, 8, 100 << 20);
    EXPECT_EQ(few.workers, 2u);
    EXPECT_EQ(few.passes, 500u);
    EXPECT_LE(few.peakBytes, small);

    try {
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
    const korvane::EventList events = {{t[10], t[10], 0.0}, {t[100], t[250], 0.0}, {t[4000], t[4999], 0.0}};
    const std::vector<std::int32_t> discharges = {9, 10, 11, 100, 180, 250, 251, 4999};
    const std::vector<EventStats> stats = eventStats(events, x, t, discharges);
    const std::int64_t expectedDischarges[] = {1, 3, 1};
    const std::size_t bounds[][2] = {{10, 10}, {100, 250}, {4000, 4999}};
    for (std::size_t e = 0; e < 3; ++e) {
        double peak = 0.0, line = 0.0;
        for (std::size_t i = bounds[e][0]; i <= bounds[e][1]; ++i) peak = std::max(peak, std::fabs(x[i]));
        for (std::size_t i = bounds[e][0]; i < bounds[e][1]; ++i) line += std::fabs(x[i + 1] - x[i]);
        EXPECT_EQ(stats[e].discharges, expectedDischarges[e]);
        EXPECT_EQ(stats[e].peakAbs, peak);
        EXPECT_EQ(stats[e].lineLength, line);
    }
}

TEST(EngineStatistics, QuietestVarianceIsTheSmallestOverTheFullWindowsOfTheGrid) {
    std::mt19937_64 rng(9);
    for (const double fs : {10.0, 12.5}) {
        for (const std::size_t n : {std::size_t{1300}, std::size_t{1351}, std::size_t{4000}}) {
            std::vector<double> x(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Quieter in the middle, so that the minimum is a real choice.
                const double scale = (i > n / 3 && i < n / 2) ? 0.3 : 1.0 + static_cast<double>(i % 97) / 50.0;
                x[i] = scale * std::normal_distribution<double>(0.0, 1.0)(rng);
            }
            const std::vector<double> t = korvane_test::timeAxis(n, fs);
            const auto starts = korvane::baselineStarts(fs, t);
            double literal = std::numeric_limits<double>::quiet_NaN();
            if (starts) {
                for (std::int64_t s = starts->first; s <= starts->last; s += starts->step) {
                    if (s + starts->length > static_cast<std::int64_t>(n)) break;
                    const double v = korvane::absStats(x, static_cast<std::size_t>(s),
                                                       static_cast<std::size_t>(s + starts->length - 1))
                                         .variance;
                    if (!(v >= literal)) literal = std::isnan(literal) ? v : std::min(literal, v);
                }
            }
            const double fast = quietestVariance(x, fs, t);
            if (std::isnan(literal)) {
                EXPECT_TRUE(std::isnan(fast)) << fs << " " << n;
            } else {
                EXPECT_EQ(fast, literal) << fs << " " << n;
            }
        }
    }
}
