#include "engine/analysis.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "engine/stream.hpp"
#include "engine/workers.hpp"
#include "korvane/resources/resources.hpp"
#include "korvane/detect/baseline.hpp"

namespace korvane::engine {

namespace {

constexpr std::size_t kReadBlockBytes = std::size_t{4} << 20;
// A worker's detector workspace and its own copies, per frame of the channel. For each of the
// four channels it detects side by side: the mean-removed signal (8) and the aligned moving
// variance (8); once: the detector's discharge positions (4) and the baseline search's and
// classification's buffers (8).
constexpr std::uint64_t kWorkerBytesPerFrame = detect_detail::kLanes * (8 + 8) + 4 + 8;
constexpr std::uint64_t kWorkerOverhead = std::uint64_t{1} << 20;
// Results, per channel: events, statistics and diagnostics of a busy channel.
constexpr std::uint64_t kResultBytesPerChannel = 4096;

std::string mebibytes(std::uint64_t bytes) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(bytes < (std::uint64_t{10} << 20) ? 1 : 0);
    text << static_cast<double>(bytes) / 1048576.0 << " MiB";
    return text.str();
}

// The codes of one pass's channels. Backed by 2 MiB pages where the kernel allows it: the
// workers fill it frame block by frame block, and 4 KiB pages faulted in by fifteen threads at
// once cost more than the filling itself. Never zero-filled: every code is read before use.
class StoreBuffer {
public:
    explicit StoreBuffer(std::size_t codes) {
        constexpr std::size_t kHuge = std::size_t{1} << 21;
        const std::size_t bytes = std::max<std::size_t>(kHuge, (codes * sizeof(std::int16_t) + kHuge - 1) / kHuge * kHuge);
        data_ = static_cast<std::int16_t*>(std::aligned_alloc(kHuge, bytes));
        if (data_ == nullptr) throw std::bad_alloc();
        madvise(data_, bytes, MADV_HUGEPAGE);  // advice only: its failure changes nothing
    }
    ~StoreBuffer() { std::free(data_); }
    StoreBuffer(const StoreBuffer&) = delete;
    StoreBuffer& operator=(const StoreBuffer&) = delete;
    std::int16_t* data() const { return data_; }

private:
    std::int16_t* data_ = nullptr;
};

}  // namespace

AnalysisPlan planAnalysis(const RecordingFacts& facts, std::size_t channels, std::uint64_t maxMemory, unsigned workers,
                          std::uint64_t resident) {
    AnalysisPlan plan;
    const auto F = static_cast<std::uint64_t>(std::max<std::int64_t>(facts.frames, 0));
    plan.bytesPerChannel = F * sizeof(std::int16_t);
    plan.bytesPerWorker = F * kWorkerBytesPerFrame + kWorkerOverhead + kReadBlockBytes;
    plan.sharedBytes = resident + F * sizeof(double) + channels * kResultBytesPerChannel;
    if (channels == 0) {
        plan.workers = 1;
        plan.peakBytes = plan.sharedBytes;
        return plan;
    }
    const auto need = [&](std::uint64_t w, std::uint64_t g) {
        return plan.sharedBytes + w * plan.bytesPerWorker + g * plan.bytesPerChannel;
    };
    std::uint64_t w = std::max(1u, workers);
    w = std::min<std::uint64_t>(w, channels);
    while (w > 1 && need(w, std::min<std::uint64_t>(channels, w)) > maxMemory) --w;
    if (need(w, 1) > maxMemory) {
        std::ostringstream line;
        line << "max_memory " << mebibytes(maxMemory) << " is too small: analysing one channel of " << F
             << " frames needs " << mebibytes(need(1, 1)) << " (" << mebibytes(plan.sharedBytes) << " for the process and "
             << "the time axis, " << mebibytes(plan.bytesPerWorker + plan.bytesPerChannel) << " for the channel)";
        throw BudgetError(line.str());
    }
    plan.workers = static_cast<unsigned>(w);
    std::uint64_t group = plan.bytesPerChannel == 0 ? channels : (maxMemory - need(w, 0)) / plan.bytesPerChannel;
    group = std::clamp<std::uint64_t>(group, 1, channels);
    plan.passes = static_cast<std::size_t>((channels + group - 1) / group);
    // Even groups: the same number of passes, none left nearly empty.
    plan.channelsPerPass = (channels + plan.passes - 1) / plan.passes;
    plan.peakBytes = need(w, plan.channelsPerPass);
    return plan;
}

std::vector<EventStats> eventStats(const EventList& events, std::span<const double> x, std::span<const double> t,
                                   const std::vector<std::int32_t>& discharges) {
    std::vector<EventStats> stats;
    stats.reserve(events.size());
    for (const Event& event : events) {
        EventStats s;
        if (event.size() >= 2 && !x.empty()) {
            // The event's samples: from the first with t >= start to the last with t <= end.
            const auto i0 = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), event[0]) - t.begin());
            const auto i1 = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), event[1]) - t.begin());
            if (i0 < i1) {
                for (std::size_t i = i0; i < i1; ++i) s.peakAbs = std::max(s.peakAbs, std::fabs(x[i]));
                for (std::size_t i = i0; i + 1 < i1; ++i) s.lineLength += std::fabs(x[i + 1] - x[i]);
                const auto lo = std::lower_bound(discharges.begin(), discharges.end(), static_cast<std::int64_t>(i0));
                const auto hi = std::lower_bound(discharges.begin(), discharges.end(), static_cast<std::int64_t>(i1));
                s.discharges = hi - lo;
            }
        }
        stats.push_back(s);
    }
    return stats;
}

double quietestVariance(std::span<const double> x, double fs, std::span<const double> t) {
    const auto window = quietestWindow(x, fs, t);
    if (!window) return std::numeric_limits<double>::quiet_NaN();
    return absStats(x, static_cast<std::size_t>(window->first), static_cast<std::size_t>(window->second)).variance;
}

std::vector<ChannelAnalysis> analyzeRecording(Recording& recording, const AnalysisRequest& request,
                                              const Control& control) {
    const auto operation = recording.lock();
    RawSource& raw = recording.raw();
    const RecordingFacts& facts = recording.facts();
    const std::size_t C = facts.channelCount();
    const std::size_t n = request.channels.size();
    for (const std::size_t c : request.channels) {
        if (c >= C) throw std::out_of_range("channel index " + std::to_string(c) + " out of range");
    }
    std::vector<ChannelAnalysis> results(n);
    for (std::size_t i = 0; i < n; ++i) {
        results[i].index = request.channels[i];
        results[i].row = facts.rows[request.channels[i]];
        results[i].col = facts.cols[request.channels[i]];
    }
    // Without analysis, or without samples, the detector reports nothing: nothing is read.
    if (!request.doAnalysis || n == 0 || facts.frames == 0) return results;

    const AnalysisPlan plan = planAnalysis(facts, n, request.maxMemory, request.workers, resources::residentMemory());
    const auto F = static_cast<std::size_t>(facts.frames);
    const double fs = facts.samplingRate;
    std::vector<double> t(F);
    for (std::size_t j = 0; j < F; ++j) t[j] = static_cast<double>(j) / fs;  // as the driver defines the axis

    const double* table = recording.conversionTable().data() + 32768;
    // The codes of one pass's channels, channel after channel: a quarter of their values as
    // 64-bit floats, converted by each worker just before it detects.
    const StoreBuffer store(plan.channelsPerPass * F);
    const auto totalFrames = static_cast<std::int64_t>(plan.passes) * facts.frames;
    std::atomic<std::int64_t> detected{0};
    // Reports of finished channels go out in increasing order (two workers finishing at once
    // would otherwise report 23 before 22): a count lower than one already shown is left out.
    std::mutex detectedLock;
    std::int64_t detectedShown = 0;
    const auto reportDetected = [&] {
        const std::int64_t count = detected.fetch_add(1) + 1;
        const std::lock_guard<std::mutex> guard(detectedLock);
        if (count <= detectedShown) return;
        detectedShown = count;
        control.report("detecting", count, static_cast<std::int64_t>(n));
    };

    for (std::size_t pass = 0; pass < plan.passes; ++pass) {
        const std::size_t g0 = pass * plan.channelsPerPass;
        const std::size_t g1 = std::min(n, g0 + plan.channelsPerPass);
        const std::size_t group = g1 - g0;
        const std::size_t* members = request.channels.data() + g0;
        const auto passStart = static_cast<std::int64_t>(pass) * facts.frames;
        control.report("reading", passStart, totalFrames);
        streamFrames(
            raw, C, 0, facts.frames, plan.workers, kReadBlockBytes, control,
            [&](unsigned k, const std::vector<FrameBlock>& batch) {
                const auto [first, end] = shareOf(group, k, plan.workers);
                // Frame by frame, each worker taking its channels from the frame: walking one
                // channel down a block instead would touch a new page at every frame.
                for (const FrameBlock& block : batch) {
                    const std::int16_t* frame = block.codes;
                    std::int16_t* to = store.data() + static_cast<std::size_t>(block.first);
                    for (std::int64_t f = 0; f < block.count; ++f, frame += C, ++to) {
                        for (std::size_t i = first; i < end; ++i) to[i * F] = frame[members[i]];
                    }
                }
            },
            [&](std::int64_t framesDone) { control.report("reading", passStart + framesDone, totalFrames); });
        control.report("reading", passStart + facts.frames, totalFrames);

        std::atomic<std::size_t> next{0};
        // As many detectors as there are channels to share, at most.
        workers::Pool pool(static_cast<unsigned>(std::min<std::size_t>(plan.workers, group)), threadStartPolicy());
        const auto work = [&](unsigned) {
            {
                // Channels are taken four at a time and detected side by side in vector lanes;
                // the last group of a pass may be shorter. Each lane keeps its own signal, grown
                // on first use.
                constexpr std::size_t kLanes = detect_detail::kLanes;
                DetectorWorkspace workspace;
                std::array<std::vector<double>, kLanes> xs;
                std::array<DetectionResult, kLanes> events;
                std::array<ChannelDiagnostics, kLanes> found;
                std::array<ChannelStatistics, kLanes> statistics;
                while (!pool.stopping()) {
                    const std::size_t i0 = next.fetch_add(kLanes);
                    if (i0 >= group) break;
                    const std::size_t count = std::min(kLanes, group - i0);
                    control.check();
                    std::array<std::span<const double>, kLanes> signals;
                    // The reader's sum of a channel whose mean is not known yet: from the first
                    // frame to the last, from 0.0. Four channels' sums are taken in one walk, each
                    // its own chain in frame order, so that they do not wait on each other.
                    bool unknown = false;
                    for (std::size_t k = 0; k < count; ++k) unknown = unknown || !recording.meanKnown(members[i0 + k]);
                    if (unknown && count == kLanes) {
                        const std::int16_t* codes = store.data() + i0 * F;
                        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
                        for (std::size_t f = 0; f < F; ++f) {
                            s0 += table[codes[f]];
                            s1 += table[codes[F + f]];
                            s2 += table[codes[2 * F + f]];
                            s3 += table[codes[3 * F + f]];
                        }
                        const double sums[kLanes] = {s0, s1, s2, s3};
                        for (std::size_t k = 0; k < kLanes; ++k) {
                            if (!recording.meanKnown(members[i0 + k])) recording.setSum(members[i0 + k], sums[k]);
                        }
                    }
                    for (std::size_t k = 0; k < count; ++k) {
                        const std::size_t c = members[i0 + k];
                        const std::int16_t* codes = store.data() + (i0 + k) * F;
                        if (!recording.meanKnown(c)) {
                            double sum = 0.0;
                            for (std::size_t f = 0; f < F; ++f) sum += table[codes[f]];
                            recording.setSum(c, sum);
                        }
                        const double mean = recording.mean(c);
                        std::vector<double>& x = xs[k];
                        x.resize(F);
                        for (std::size_t f = 0; f < F; ++f) x[f] = table[codes[f]] - mean;
                        signals[k] = x;
                    }
                    // The events' statistics and the quietest window come from the detector's own
                    // walks over the samples; t rises strictly (j / fs), so an event's samples by
                    // time are its run of samples.
                    detectChannels(std::span(signals.data(), count), fs, t, true, request.settings, workspace,
                                   std::span(events.data(), count), std::span(found.data(), count),
                                   {}, std::span(statistics.data(), count));
                    for (std::size_t k = 0; k < count; ++k) {
                        const std::span<const double> x = signals[k];
                        ChannelAnalysis& result = results[g0 + i0 + k];
                        result.events = std::move(events[k]);
                        result.diagnostics = found[k];
                        result.szStats = std::move(statistics[k].events.sz);
                        result.dischargeStats = std::move(statistics[k].events.discharge);
                        result.seStats = std::move(statistics[k].events.se);
                        const QuietestWindow& quietest = statistics[k].quietest;
                        result.quietestVariance = statistics[k].quietestVariance;
                        if (quietest && request.alternative && !request.settings.baselineWindow) {
                            const auto& d = result.diagnostics;
                            result.hasAlternative = true;
                            result.alternativeStart = t[static_cast<std::size_t>(quietest->first)];
                            result.alternativeEnd = t[static_cast<std::size_t>(quietest->second)];
                            if (d.hasBaseline && d.baselineFirst == quietest->first &&
                                d.baselineLast == quietest->second) {
                                result.alternative = result.events;  // the search chose that very window
                            } else {
                                DetectorSettings pinned = request.settings;
                                pinned.baselineWindow = std::make_pair(result.alternativeStart, result.alternativeEnd);
                                result.alternative = detectChannel(x, fs, t, true, pinned, workspace);
                            }
                        }
                        reportDetected();
                    }
                }
            }
        };
        pool.run(work);
    }
    return results;
}

}  // namespace korvane::engine
