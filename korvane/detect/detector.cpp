#include "korvane/detect/detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "korvane/detect/classification.hpp"
#include "korvane/detect/pipeline.hpp"
#include "korvane/detect/primitives.hpp"

namespace korvane {

namespace {

// First index k in [lo, hi) with t[k] >= value, or hi. Bounded whatever t holds (a NaN or an
// unsorted axis gives some index in range, never a read outside it).
std::size_t lowerBound(std::span<const double> t, std::size_t lo, std::size_t hi, double value) {
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (t[mid] < value) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// First index k in [lo, hi) with t[k] > value, or hi; bounded like lowerBound.
std::size_t upperBound(std::span<const double> t, std::size_t lo, std::size_t hi, double value) {
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (!(value < t[mid])) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The pinned window [start, end] in seconds as sample positions: the first sample with
// t >= start to the last with t <= end. Nothing when no sample lies in it or a bound is not a
// number.
std::optional<BaselineWindow> pinnedWindow(std::span<const double> t, std::pair<double, double> seconds) {
    const auto [start, end] = seconds;
    if (std::isnan(start) || std::isnan(end)) return std::nullopt;
    const std::size_t s = lowerBound(t, 0, t.size(), start);
    const std::size_t past = upperBound(t, 0, t.size(), end);
    if (s >= t.size() || past <= s) return std::nullopt;
    return BaselineWindow{static_cast<std::int32_t>(s), static_cast<std::int32_t>(past - 1), 0,
                          std::numeric_limits<double>::quiet_NaN()};
}

// p0: the first index of t with t >= tt[0] = t[h], minus 1, and at least 0.
std::size_t alignedStart(std::span<const double> t, std::size_t h) {
    return static_cast<std::size_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(lowerBound(t, 0, t.size(), t[h])) - 1, 0));
}

// Room for a with mv at p0 (and, with an axis whose lower bound lands late, past the last
// sample), zeros where mv is not written; mv itself is written by the caller. Nothing else is
// cleared: every other value is written before it is read.
double* prepareAligned(detect_detail::ScratchBuffer& buffer, std::size_t n, std::size_t p0, std::size_t mvLength) {
    const std::size_t length = std::max(n, p0 + mvLength);
    double* a = buffer.room(length);
    std::fill(a, a + p0, 0.0);
    std::fill(a + p0 + mvLength, a + length, 0.0);
    return a;
}

// The detector on one channel. With `prepared`, the whole-signal statistics and the aligned
// moving variance in `a` were computed beforehand (in lanes, for several channels at once).
DetectionResult detectPrepared(std::span<const double> x, double fs, std::span<const double> t, bool analysis,
                               const DetectorSettings& settings, detect_detail::ScratchBuffer& alignedBuffer,
                               BaselineScratch& scratch,
                               std::vector<std::int32_t>& D, ChannelDiagnostics* diagnostics,
                               std::vector<std::int32_t>* dischargePositions, EventStatistics* eventStats,
                               const AbsStats* prepared) {
    ChannelDiagnostics unused;
    ChannelDiagnostics& found = diagnostics ? *diagnostics : unused;
    found = ChannelDiagnostics{};
    if (dischargePositions) dischargePositions->clear();
    if (eventStats) *eventStats = EventStatistics{};

    if (!analysis || x.empty() || t.empty() || x.size() != t.size()) return {};
    // Sample positions are 32-bit, and the window start step floor(fs) must be at least 1.
    if (x.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return {};
    if (!std::isfinite(fs) || fs < 1.0) return {};

    // A channel without a usable baseline window (about 15 s or less) has nothing to compare
    // against: it reports no events. A pinned window skips the search and its limits.
    std::optional<BaselineWindow> baseline;
    if (settings.baselineWindow) {
        baseline = pinnedWindow(t, *settings.baselineWindow);
    } else {
        const auto starts = baselineStarts(fs, t);
        if (!starts) return {};
        baseline = findBaselineWindow(x, *starts, &scratch, prepared);
    }
    if (!baseline) return {};

    const auto n = static_cast<std::int32_t>(x.size());
    const auto N = x.size();
    const auto s = static_cast<std::size_t>(baseline->s);
    const auto e = static_cast<std::size_t>(baseline->e);
    const double tStart = t[s];
    const double tEnd = t[e];
    const AbsStats quiet = absStats(x, s, e);
    const double H = 6.0 * std::sqrt(quiet.variance) + quiet.mean;

    found.hasBaseline = true;
    found.baselineFirst = baseline->s;
    found.baselineLast = baseline->e;
    found.baselineStart = tStart;
    found.baselineEnd = tEnd;
    found.baselinePass = baseline->pass;
    found.thr = baseline->thr;
    const double fullLength = std::ceil(60.0 * fs + 60.0 * fs);
    found.baselineCutShort = e + 1 == N && static_cast<double>(e - s + 1) < fullLength;
    found.baselineMean = quiet.mean;
    found.baselineVariance = quiet.variance;
    found.H = H;
    // The positions with |x[i]| > H are counted by the walk that confirms discharges, which
    // tests each of them anyway; where the detector stops before that walk, by a walk of their own.
    const auto countCandidates = [&] {
        if (!diagnostics) return;
        std::int64_t candidates = 0;
        for (std::size_t i = 0; i < N; ++i) candidates += std::fabs(x[i]) > H;
        found.amplitudeCandidates = candidates;
    };

    // fs < 2^31 / 15 when the window was searched for (its first start lies inside the channel);
    // a pinned window has no such bound, so w is checked before it is converted.
    const double wide = 2.0 * std::ceil(fs);
    if (!(wide <= static_cast<double>(n - 1))) {
        countCandidates();
        return {};
    }
    const auto w = static_cast<std::int32_t>(wide);
    const std::int32_t h = w / 2;
    const auto H0 = static_cast<std::size_t>(h);
    const std::size_t trimmed = N - 2 * H0;  // length of tt = t[h .. n-h-1]
    const std::size_t iS = lowerBound(t, H0, H0 + trimmed, tStart) - H0;
    const std::size_t iE = lowerBound(t, H0, H0 + trimmed, tEnd) - H0;

    // The moving variance goes straight into the aligned buffer at p0: a[p0 + k] = mv[k].
    // With an axis whose lower bound lands late, mv would reach past the last sample; the
    // buffer holds it until the variance baseline is read, and the overhang is then dropped.
    // Only the positions movvar does not write are set to zero: the reused buffer is never
    // cleared as a whole.
    const std::size_t p0 = alignedStart(t, H0);
    if (!prepared) {
        const std::size_t mvLength = N - static_cast<std::size_t>(w) + 1;
        movvarInto(x, w, prepareAligned(alignedBuffer, N, p0, mvLength) + p0);
    }
    const double* a = alignedBuffer.room(0);

    // An empty variance baseline makes thrV NaN, and nothing can be confirmed.
    if (iE <= iS) {
        countCandidates();
        return {};
    }
    const double* g = a + p0 + iS;
    const std::size_t c = iE - iS;
    double S = 0.0;
    for (std::size_t k = 0; k < c; ++k) S += g[k];
    // The spread is taken from the segment's first value, not from its mean.
    double Q = 0.0;
    for (std::size_t k = 0; k < c; ++k) {
        const double d = g[k] - g[0];
        Q += d * d;
    }
    const double count = static_cast<double>(c);
    const double thrV = 6.0 * std::sqrt(Q / count) + S / count;
    found.thrV = thrV;
    const std::span<const double> aligned(a, N);

    // Candidates in the first second are never discharges; the bound is (fs + fs) * 0.5 as a
    // double, which equals fs.
    const double firstSecond = (fs + fs) * 0.5;
    D.clear();
    std::int64_t candidates = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const bool candidate = std::fabs(x[k]) > H;
        candidates += candidate;
        if (candidate && static_cast<double>(i) > firstSecond && aligned[k] > thrV) D.push_back(i);
    }
    found.amplitudeCandidates = candidates;
    found.discharges = static_cast<std::int64_t>(D.size());
    if (dischargePositions) dischargePositions->assign(D.begin(), D.end());
    if (D.empty()) return {};
    return classifyEvents(D, n, fs, t, aligned, x, eventStats);
}

// The variance of |x| over the quietest window: the baseline's own when the detector took that
// very window (absStats over the same samples gives the same value), else absStats afresh.
bool reusesBaseline(const ChannelDiagnostics& found, const QuietestWindow& window) {
    return window && found.hasBaseline && found.baselineFirst == window->first && found.baselineLast == window->second;
}

void finishQuietest(std::span<const double> x, const ChannelDiagnostics& found, const QuietestWindow& window,
                    ChannelStatistics& statistics) {
    statistics.quietest = window;
    if (!window) {
        statistics.quietestVariance = std::numeric_limits<double>::quiet_NaN();
    } else if (reusesBaseline(found, window)) {
        statistics.quietestVariance = found.baselineVariance;
    } else {
        statistics.quietestVariance =
            absStats(x, static_cast<std::size_t>(window->first), static_cast<std::size_t>(window->second)).variance;
    }
}

// One channel, with its statistics when asked: the quietest window by its own walk.
DetectionResult detectOne(std::span<const double> x, double fs, std::span<const double> t, bool analysis,
                          const DetectorSettings& settings, detect_detail::ScratchBuffer& alignedBuffer,
                          BaselineScratch& scratch, std::vector<std::int32_t>& D, ChannelDiagnostics* diagnostics,
                          std::vector<std::int32_t>* dischargePositions, ChannelStatistics* statistics) {
    ChannelDiagnostics own;
    ChannelDiagnostics* found = diagnostics || !statistics ? diagnostics : &own;
    DetectionResult result = detectPrepared(x, fs, t, analysis, settings, alignedBuffer, scratch, D, found,
                                            dischargePositions, statistics ? &statistics->events : nullptr, nullptr);
    if (statistics) finishQuietest(x, *found, quietestWindow(x, fs, t), *statistics);
    return result;
}

}  // namespace

namespace detect_detail {

struct WorkspaceAccess {
    static ScratchBuffer& aligned(DetectorWorkspace& w, std::size_t lane) { return w.aligned_[lane]; }
    static std::vector<std::int32_t>& discharges(DetectorWorkspace& w) { return w.discharges_; }
    static BaselineScratch& baseline(DetectorWorkspace& w) { return w.baseline_; }
};

void detectChannelsWith(std::span<const std::span<const double>> channels, double fs, std::span<const double> t,
                        bool analysis, const DetectorSettings& settings, DetectorWorkspace& workspace,
                        std::span<DetectionResult> results, LaneKernel kernel,
                        std::span<ChannelDiagnostics> diagnostics,
                        std::span<std::vector<std::int32_t>> dischargePositions,
                        std::span<ChannelStatistics> statistics) {
    using Access = WorkspaceAccess;
    const auto diagnosticsOf = [&](std::size_t k) { return diagnostics.empty() ? nullptr : &diagnostics[k]; };
    const auto positionsOf = [&](std::size_t k) {
        return dischargePositions.empty() ? nullptr : &dischargePositions[k];
    };
    const auto statisticsOf = [&](std::size_t k) { return statistics.empty() ? nullptr : &statistics[k]; };
    const std::size_t N = t.size();
    // The lanes compute what the one-channel form computes before its own checks would let it;
    // they run only where every check that guards those values passes, and the rest of each
    // channel then runs exactly as detectChannel runs it.
    bool lanes = analysis && N > 1 && N <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
                 std::isfinite(fs) && fs >= 1.0 && 2.0 * std::ceil(fs) <= static_cast<double>(N - 1);
    for (const auto& x : channels) lanes = lanes && x.size() == N;
    std::size_t done = 0;
    if (lanes) {
        const auto w = static_cast<std::int32_t>(2.0 * std::ceil(fs));
        const auto h = static_cast<std::size_t>(w / 2);
        const std::size_t p0 = alignedStart(t, h);
        const std::size_t mvLength = N - static_cast<std::size_t>(w) + 1;
        // With statistics, the lanes' walk also finds the quietest windows, where its grid lets
        // it (a window start step longer than the window never occurs: step fs, length 120 fs).
        const auto grid = statistics.empty() ? std::nullopt : quietGrid(N, fs, t);
        const bool quietInLanes = grid && grid->step <= grid->length;
        for (; done + kLanes <= channels.size(); done += kLanes) {
            const double* x[kLanes];
            double* out[kLanes];
            AbsStats whole[kLanes];
            std::int64_t starts[kLanes];
            for (std::size_t k = 0; k < kLanes; ++k) {
                x[k] = channels[done + k].data();
                out[k] = prepareAligned(Access::aligned(workspace, k), N, p0, mvLength) + p0;
            }
            statsAndMovvarLanes(x, N, w, whole, out, kernel, quietInLanes ? &*grid : nullptr, starts);
            ChannelDiagnostics own[kLanes];
            ChannelDiagnostics* found[kLanes];
            for (std::size_t k = 0; k < kLanes; ++k) {
                found[k] = diagnostics.empty() && !statistics.empty() ? &own[k] : diagnosticsOf(done + k);
                results[done + k] = detectPrepared(channels[done + k], fs, t, analysis, settings,
                                                   Access::aligned(workspace, k), Access::baseline(workspace),
                                                   Access::discharges(workspace), found[k], positionsOf(done + k),
                                                   statistics.empty() ? nullptr : &statistics[done + k].events,
                                                   &whole[k]);
            }
            if (statistics.empty()) continue;
            if (!quietInLanes) {
                for (std::size_t k = 0; k < kLanes; ++k) {
                    finishQuietest(channels[done + k], *found[k], quietestWindow(channels[done + k], fs, t),
                                   statistics[done + k]);
                }
                continue;
            }
            // Every lane has its window; their variances side by side, unless each lane's is
            // its baseline's.
            QuietestWindow windows[kLanes];
            bool fresh = false;
            const double* window[kLanes];
            for (std::size_t k = 0; k < kLanes; ++k) {
                windows[k] = std::make_pair(starts[k], starts[k] + grid->length - 1);
                window[k] = x[k] + starts[k];
                fresh = fresh || !reusesBaseline(*found[k], windows[k]);
            }
            AbsStats quiet[kLanes];
            if (fresh) absStatsLanes(window, static_cast<std::size_t>(grid->length), quiet, kernel);
            for (std::size_t k = 0; k < kLanes; ++k) {
                ChannelStatistics& s = statistics[done + k];
                s.quietest = windows[k];
                s.quietestVariance = reusesBaseline(*found[k], windows[k]) ? found[k]->baselineVariance : quiet[k].variance;
            }
        }
    }
    for (; done < channels.size(); ++done) {
        results[done] = detectOne(channels[done], fs, t, analysis, settings, Access::aligned(workspace, 0),
                                  Access::baseline(workspace), Access::discharges(workspace), diagnosticsOf(done),
                                  positionsOf(done), statisticsOf(done));
    }
}

}  // namespace detect_detail

DetectionResult detectChannel(std::span<const double> x, double fs, std::span<const double> t, bool analysis,
                              const DetectorSettings& settings, DetectorWorkspace& workspace,
                              ChannelDiagnostics* diagnostics, std::vector<std::int32_t>* dischargePositions,
                              ChannelStatistics* statistics) {
    using Access = detect_detail::WorkspaceAccess;
    return detectOne(x, fs, t, analysis, settings, Access::aligned(workspace, 0), Access::baseline(workspace),
                     Access::discharges(workspace), diagnostics, dischargePositions, statistics);
}

void detectChannels(std::span<const std::span<const double>> channels, double fs, std::span<const double> t,
                    bool analysis, const DetectorSettings& settings, DetectorWorkspace& workspace,
                    std::span<DetectionResult> results, std::span<ChannelDiagnostics> diagnostics,
                    std::span<std::vector<std::int32_t>> dischargePositions,
                    std::span<ChannelStatistics> statistics) {
    detect_detail::detectChannelsWith(channels, fs, t, analysis, settings, workspace, results,
                                      detect_detail::bestLaneKernel(), diagnostics, dischargePositions, statistics);
}

// Defined beside detectChannel, so that the module, whose driver calls detectChannel, carries it
// as a visible symbol of its native interface.
DetectionResult KorvaneLEGIT(std::vector<double> signal, double fs, const std::vector<double>& t, bool analysis) {
    // One workspace per thread: repeated calls on a thread reuse its buffers, and threads never
    // share one.
    thread_local DetectorWorkspace workspace;
    return detectChannel(signal, fs, t, analysis, DetectorSettings{}, workspace);
}

}  // namespace korvane
