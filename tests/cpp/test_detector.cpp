// The parameterised detector core against the literal transcription: events, diagnostics and
// discharge positions bit for bit, one workspace reused over channels of changing length, and
// the pinned baseline window.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "korvane/detect/detector.hpp"
#include "korvane/detect/lanes.hpp"
#include "korvane/detect/pipeline.hpp"
#include "korvane/detect/primitives.hpp"

#include "tests/cpp/literal.hpp"
#include "tests/cpp/expect_same.hpp"
#include "tests/cpp/support.hpp"

namespace {

using korvane::ChannelDiagnostics;
using korvane::DetectionResult;
using korvane::DetectorSettings;
using korvane::DetectorWorkspace;
using korvane_test::literalDetector;
using korvane_test::timeAxis;

// Stands for a missing sample in channel() and for an unordered bound in the pinned windows; no
// ordering comparison with it holds.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using korvane_test::expectSameDiagnostics;
using korvane_test::sameBits;

// Uses the vectors' own ==, so length, order and each value must agree, and a NaN inside an event
// would fail the test. EXPECT rather than ASSERT lets one run report all three lists.
void expectSameResult(const DetectionResult& got, const DetectionResult& want, const std::string& what) {
    EXPECT_EQ(got.SzTimes, want.SzTimes) << what;
    EXPECT_EQ(got.DischargeTimes, want.DischargeTimes) << what;
    EXPECT_EQ(got.SETimes, want.SETimes) << what;
}


// Noise with trains of spikes after a quiet start; variants add a transient before the end (so
// that the quiet stretch wins the search), leave it out (a short final window may win), add a
// NaN sample, or keep the whole channel quiet.
std::vector<double> channel(std::mt19937_64& rng, std::size_t n, double fs, int variant) {
    std::normal_distribution<double> gauss(0.0, 1.0);
    // One integer range, 0 to 39, serves for the start offset, train length, spacing, spike height
    // and gap. The order of the draws fixes the data, so adding or moving a draw changes every
    // later channel built from the same generator.
    std::uniform_int_distribution<int> pick(0, 39);
    std::vector<double> x(n);
    for (auto& v : x) v = gauss(rng);
    if (variant % 5 != 4) {
        // The first train starts at 140 s or up to 39 * 3 = 117 samples later. A channel shorter
        // than that never enters the loop and stays plain noise, as the 17 s ones do.
        std::size_t i = static_cast<std::size_t>(140 * fs) + static_cast<std::size_t>(pick(rng)) * 3;
        while (i < n) {
            // A train lasts 1 to 40 s. With rates of at least 1 Hz len is at least one sample,
            // which is what makes i advance and the loop end even when the gap drawn below is 0.
            const auto len = static_cast<std::size_t>(fs * (1 + pick(rng)));
            // The leading 1 keeps the step from being zero at low rates. At 10 Hz the spacing runs
            // from 1 + 0 = 1 sample, since 10 * 0.05 * 1 = 0.5 is cut to 0, up to 1 + 10 = 11.
            const auto spacing = 1 + static_cast<std::size_t>(fs * 0.05 * (1 + pick(rng) % 20));
            for (std::size_t k = i; k < std::min(n, i + len); k += spacing) x[k] += 12.0 + 0.5 * pick(rng);
            i += len + static_cast<std::size_t>(fs * pick(rng));
        }
    }
    // Needs n of at least 2; the shortest channel used here has 3 samples.
    if (variant % 5 == 0 || variant % 5 == 2) x[n - 2] = 300.0;
    // Written after the transient on purpose of order: with n = 3 both n - 2 and n / 2 are sample
    // 1, and the NaN is what remains.
    if (variant % 7 == 3) x[n / 2] = kNaN;
    return x;
}

struct Case {
    std::vector<double> x;
    double fs;
};

std::vector<Case> channels() {
    // The fixed seed gives each test that calls channels() the same table, so a label such as
    // "channel 12" means the same data in all of them.
    std::mt19937_64 rng(21);
    std::vector<Case> cases;
    // The index k picks the rate by k % 5 and the variant is k too, so rate and variant are tied:
    // the 1.25 Hz channels are the all-quiet ones. The NaN follows k % 7 and therefore moves
    // across the rates, at k = 3, 10, 17, 24, 31 and 38.
    const double rates[] = {2.0, 1.0, 3.5, 10.0, 1.25};
    // Long and short channels mixed, so the reused workspace shrinks and grows between calls.
    const std::size_t seconds[] = {700, 160, 420, 200, 900, 150, 330, 17, 610, 260};
    for (int k = 0; k < 40; ++k) {
        const double fs = rates[k % 5];
        // The product is cut to whole samples: 17 s at 3.5 Hz is 59.5 and gives 59.
        const auto n = static_cast<std::size_t>(fs * static_cast<double>(seconds[k % 10]));
        cases.push_back({channel(rng, n, fs, k), fs});
    }
    return cases;
}

TEST(DetectChannel, MatchesTheLiteralDetectorWithOneWorkspaceForAllChannels) {
    DetectorWorkspace workspace;
    // These counters guard the comparison itself. Two detectors that both return nothing would
    // agree on every channel, so the test also demands that enough channels give events, need a
    // later baseline pass or cut the baseline short.
    int withEvents = 0, laterPass = 0, cutShort = 0;
    const auto cases = channels();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& [x, fs] = cases[k];
        const auto t = timeAxis(x.size(), fs);
        ChannelDiagnostics got, want;
        std::vector<std::int32_t> gotD, wantD;
        const auto result = korvane::detectChannel(x, fs, t, true, DetectorSettings{}, workspace, &got, &gotD);
        const std::string what = "channel " + std::to_string(k);
        // std::nullopt makes the literal detector look for the baseline itself, like the default
        // settings do for detectChannel(). This call also fills want and wantD, so it has to come
        // before the two checks that follow.
        expectSameResult(result, literalDetector(x, fs, t, std::nullopt, &want, &wantD), what);
        expectSameDiagnostics(got, want, what);
        EXPECT_EQ(gotD, wantD) << what;
        // The standard entry gives the same events.
        expectSameResult(korvane::KorvaneLEGIT(x, fs, t, true), result, what);
        withEvents += !result.SzTimes.empty() || !result.DischargeTimes.empty();
        laterPass += got.baselinePass > 1;
        cutShort += got.baselineCutShort;
    }
    // The table reaches the paths it is meant to cover.
    EXPECT_GT(withEvents, 10);
    EXPECT_GT(laterPass, 3);
    EXPECT_GT(cutShort, 2);
}

// Runs each channel twice: first with the search, then with the window it found handed back as a
// pinned one. The events and thrV must not depend on how the window was obtained, only on the
// window.
TEST(DetectChannel, PinnedWindowEqualToTheSearchedOneGivesTheSameEvents) {
    DetectorWorkspace workspace;
    const auto cases = channels();
    int compared = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& [x, fs] = cases[k];
        const auto t = timeAxis(x.size(), fs);
        ChannelDiagnostics searched;
        const auto standard = korvane::detectChannel(x, fs, t, true, {}, workspace, &searched);
        // A channel without a baseline has no window to hand back. The final count allows at most
        // nine of the 40 channels to drop out this way.
        if (!searched.hasBaseline) continue;
        DetectorSettings pinned;
        pinned.baselineWindow = std::pair{searched.baselineStart, searched.baselineEnd};
        ChannelDiagnostics got;
        const auto result = korvane::detectChannel(x, fs, t, true, pinned, workspace, &got);
        const std::string what = "channel " + std::to_string(k);
        expectSameResult(result, standard, what);
        EXPECT_EQ(got.baselineFirst, searched.baselineFirst) << what;
        EXPECT_EQ(got.baselineLast, searched.baselineLast) << what;
        // Pass 0 and a NaN thr are how the diagnostics show that no search ran; a searched
        // baseline reports its pass and threshold instead.
        EXPECT_EQ(got.baselinePass, 0) << what;
        EXPECT_TRUE(std::isnan(got.thr)) << what;
        EXPECT_TRUE(sameBits(got.thrV, searched.thrV)) << what;
        ++compared;
    }
    EXPECT_GT(compared, 30);
}

TEST(DetectChannel, PinnedWindowsMatchTheLiteralDetector) {
    DetectorWorkspace workspace;
    const auto cases = channels();
    struct Pin {
        double start, end;
    };
    // Bounds between samples, on samples, before the first and past the last, inverted, NaN.
    const Pin pins[] = {{20.3, 140.0}, {15.0, 135.0}, {-5.0, 60.25}, {100.0, 1e9}, {30.0, 30.0},
                        {61.0, 60.0},  {1e9, 2e9},    {kNaN, 50.0},  {0.0, 0.0}};
    // A step of 3 takes 14 of the 40 channels. Because 3 shares no factor with 5, all five rates
    // still occur, and with nine pins each the test makes 126 comparisons.
    for (std::size_t k = 0; k < cases.size(); k += 3) {
        const auto& [x, fs] = cases[k];
        const auto t = timeAxis(x.size(), fs);
        for (const Pin& pin : pins) {
            DetectorSettings settings;
            settings.baselineWindow = std::pair{pin.start, pin.end};
            ChannelDiagnostics got, want;
            const auto result = korvane::detectChannel(x, fs, t, true, settings, workspace, &got);
            const std::string what = "channel " + std::to_string(k) + " pin " + std::to_string(pin.start) + ".." +
                                     std::to_string(pin.end);
            // The literal detector gets the same raw bounds, unsorted and unclipped, so both sides
            // must treat inverted, NaN and out-of-range windows alike.
            expectSameResult(result, literalDetector(x, fs, t, std::pair{pin.start, pin.end}, &want), what);
            expectSameDiagnostics(got, want, what);
        }
    }
}

TEST(DetectChannel, UnusableInputLeavesTheDiagnosticsEmpty) {
    DetectorWorkspace workspace;
    const std::vector<double> x(600, 1.0);
    const auto t = timeAxis(600, 1.0);
    ChannelDiagnostics d;
    // The diagnostics and the position list start with leftover values, so the checks below show
    // that the call clears them even when it returns early with no events.
    d.discharges = 7;
    std::vector<std::int32_t> D{1, 2};
    EXPECT_TRUE(korvane::detectChannel(x, 1.0, t, false, {}, workspace, &d, &D).SzTimes.empty());
    EXPECT_FALSE(d.hasBaseline);
    EXPECT_EQ(d.discharges, 0);
    EXPECT_TRUE(D.empty());
    EXPECT_TRUE(std::isnan(d.H));
}

// The statistics of `events` written out plainly: the samples from the first with t >= start to
// the last with t <= end, the discharges among them, the largest |x| and the line length.
std::vector<korvane::EventStats> literalEventStats(const korvane::EventList& events, const std::vector<double>& x,
                                                   const std::vector<double>& t, const std::vector<std::int32_t>& D) {
    std::vector<korvane::EventStats> stats;
    for (const auto& event : events) {
        korvane::EventStats s;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (t[i] < event[0] || t[i] > event[1]) continue;
            s.peakAbs = std::max(s.peakAbs, std::fabs(x[i]));
            if (i + 1 < x.size() && t[i + 1] <= event[1]) s.lineLength += std::fabs(x[i + 1] - x[i]);
            s.discharges += std::count(D.begin(), D.end(), static_cast<std::int32_t>(i));
        }
        stats.push_back(s);
    }
    return stats;
}

void expectSameStats(const std::vector<korvane::EventStats>& got, const std::vector<korvane::EventStats>& want,
                     const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t e = 0; e < got.size(); ++e) {
        EXPECT_EQ(got[e].discharges, want[e].discharges) << what << " event " << e;
        EXPECT_TRUE(sameBits(got[e].peakAbs, want[e].peakAbs)) << what << " event " << e;
        EXPECT_TRUE(sameBits(got[e].lineLength, want[e].lineLength)) << what << " event " << e;
    }
}

void expectSameStatistics(const korvane::ChannelStatistics& got, const korvane::ChannelStatistics& want,
                          const std::string& what) {
    expectSameStats(got.events.sz, want.events.sz, what + " seizure-like");
    expectSameStats(got.events.discharge, want.events.discharge, what + " discharge");
    expectSameStats(got.events.se, want.events.se, what + " status-epilepticus-like");
    EXPECT_EQ(got.quietest, want.quietest) << what;
    EXPECT_TRUE(sameBits(got.quietestVariance, want.quietestVariance)) << what;
}

// Groups of one length: every lane code the processor has, against the one-channel form, on
// group sizes that leave lanes over, with the settings and inputs that change the path: events,
// every diagnostic field, the discharge positions and the statistics, asked for or not. The
// one-channel statistics are the plain forms': each event's literal sums, and the quietest
// window with absStats over it.
TEST(DetectChannels, LanesGiveTheOneChannelResults) {
    std::vector<korvane::detect_detail::LaneKernel> kernels{korvane::detect_detail::LaneKernel::Generic};
    if (korvane::detect_detail::bestLaneKernel() == korvane::detect_detail::LaneKernel::Avx2) {
        kernels.push_back(korvane::detect_detail::LaneKernel::Avx2);
    }
    std::mt19937_64 rng(77);
    struct Group {
        std::size_t seconds;
        double fs;
        std::size_t count;
        bool analysis;
        std::optional<std::pair<double, double>> pinned;
    };
    const Group groups[] = {
        {400, 2.0, 9, true, std::nullopt},  {700, 1.0, 4, true, std::nullopt},  {330, 3.5, 7, true, std::nullopt},
        {200, 10.0, 5, true, std::nullopt}, {260, 1.25, 3, true, std::nullopt}, {300, 2.0, 8, false, std::nullopt},
        {300, 2.0, 6, true, std::pair{20.0, 140.0}}, {17, 1.0, 4, true, std::nullopt},
        {300, 2.0, 5, true, std::pair{1e9, 2e9}},  // a pinned window that holds no sample: no baseline
        {14, 1.0, 4, true, std::nullopt},          // no window start inside the channel: no baseline
        {3, 1.0, 4, true, std::nullopt},           // w = 2 > n - 1: no lanes, every channel empty
    };
    DetectorWorkspace scalarSpace;
    int withEvents = 0, withoutBaseline = 0, withQuietest = 0;
    for (const auto kernel : kernels) {
        DetectorWorkspace laneSpace;
        for (std::size_t g = 0; g < std::size(groups); ++g) {
            const Group& group = groups[g];
            const auto n = static_cast<std::size_t>(group.fs * static_cast<double>(group.seconds));
            std::vector<std::vector<double>> xs;
            for (std::size_t k = 0; k < group.count; ++k) xs.push_back(channel(rng, n, group.fs, static_cast<int>(k + g)));
            if (group.count > 5) xs[5][n / 3] = std::numeric_limits<double>::infinity();
            if (group.count > 6) xs[6].assign(n, 0.25);  // flat: no local maximum anywhere
            const auto t = timeAxis(n, group.fs);
            DetectorSettings settings;
            settings.baselineWindow = group.pinned;
            std::vector<std::span<const double>> spans(xs.begin(), xs.end());
            std::vector<DetectionResult> plain(group.count), got(group.count);
            korvane::detect_detail::detectChannelsWith(spans, group.fs, t, group.analysis, settings, laneSpace, plain,
                                                       kernel);
            // What an earlier group left behind must not show through.
            ChannelDiagnostics stale;
            stale.hasBaseline = true;
            stale.discharges = 99;
            stale.H = 1.0;
            std::vector<ChannelDiagnostics> found(group.count, stale);
            std::vector<std::vector<std::int32_t>> positions(group.count, std::vector<std::int32_t>{1, 2, 3});
            korvane::ChannelStatistics staleStatistics;
            staleStatistics.events.sz.resize(2);
            staleStatistics.quietest = std::pair{std::int64_t{1}, std::int64_t{2}};
            std::vector<korvane::ChannelStatistics> statistics(group.count, staleStatistics);
            korvane::detect_detail::detectChannelsWith(spans, group.fs, t, group.analysis, settings, laneSpace, got,
                                                       kernel, found, positions, statistics);
            // Statistics alone, without diagnostics or positions.
            std::vector<korvane::ChannelStatistics> statisticsAlone(group.count, staleStatistics);
            std::vector<DetectionResult> alone(group.count);
            korvane::detect_detail::detectChannelsWith(spans, group.fs, t, group.analysis, settings, laneSpace, alone,
                                                       kernel, {}, {}, statisticsAlone);
            for (std::size_t k = 0; k < group.count; ++k) {
                ChannelDiagnostics want;
                std::vector<std::int32_t> wantD;
                const auto result =
                    korvane::detectChannel(xs[k], group.fs, t, group.analysis, settings, scalarSpace, &want, &wantD);
                const std::string what = "group " + std::to_string(g) + " channel " + std::to_string(k) + " kernel " +
                                         std::to_string(static_cast<int>(kernel));
                expectSameResult(plain[k], result, what);
                expectSameResult(got[k], result, what);
                expectSameDiagnostics(found[k], want, what);
                EXPECT_EQ(positions[k], wantD) << what;
                korvane::ChannelStatistics wantStatistics;
                expectSameResult(korvane::detectChannel(xs[k], group.fs, t, group.analysis, settings, scalarSpace,
                                                        nullptr, nullptr, &wantStatistics),
                                 result, what);
                expectSameStats(wantStatistics.events.sz, literalEventStats(result.SzTimes, xs[k], t, wantD), what);
                expectSameStats(wantStatistics.events.discharge, literalEventStats(result.DischargeTimes, xs[k], t, wantD),
                                what);
                expectSameStats(wantStatistics.events.se, literalEventStats(result.SETimes, xs[k], t, wantD), what);
                const auto quietest = korvane::quietestWindow(xs[k], group.fs, t);
                EXPECT_EQ(wantStatistics.quietest, quietest) << what;
                if (quietest) {
                    const auto over = korvane::absStats(xs[k], static_cast<std::size_t>(quietest->first),
                                                         static_cast<std::size_t>(quietest->second));
                    EXPECT_TRUE(sameBits(wantStatistics.quietestVariance, over.variance)) << what;
                    withQuietest += 1;
                } else {
                    EXPECT_TRUE(std::isnan(wantStatistics.quietestVariance)) << what;
                }
                expectSameStatistics(statistics[k], wantStatistics, what);
                expectSameStatistics(statisticsAlone[k], wantStatistics, what + " alone");
                expectSameResult(alone[k], result, what + " alone");
                withEvents += !result.SzTimes.empty() || !result.DischargeTimes.empty();
                withoutBaseline += group.analysis && !want.hasBaseline;
            }
        }
    }
    EXPECT_GT(withEvents, 10);
    EXPECT_GT(withoutBaseline, 10);
    EXPECT_GT(withQuietest, 20);
}

TEST(DetectChannels, LaneStatisticsAndMovingVarianceAreTheOneChannelBits) {
    // The lane kernels alone, on values where rounding and cancellation show: huge offsets,
    // tiny steps, NaN and infinities, and lanes that differ wildly from each other.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::size_t n = 3001;
    std::vector<std::vector<double>> xs(korvane::detect_detail::kLanes, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
        xs[0][i] = 1e8 + u(rng) * 1e-3;
        xs[1][i] = u(rng) * 1e-300;
        xs[2][i] = i % 97 == 0 ? std::numeric_limits<double>::quiet_NaN() : u(rng) * 1e150;
        xs[3][i] = i == 1500 ? -std::numeric_limits<double>::infinity() : static_cast<double>(i % 3);
    }
    std::vector<korvane::detect_detail::LaneKernel> kernels{korvane::detect_detail::LaneKernel::Generic,
                                                            korvane::detect_detail::bestLaneKernel()};
    for (const auto kernel : kernels) {
        const double* x[korvane::detect_detail::kLanes];
        for (std::size_t k = 0; k < korvane::detect_detail::kLanes; ++k) x[k] = xs[k].data();
        for (std::int32_t w : {1, 2, 7, 64, static_cast<std::int32_t>(n) - 1, static_cast<std::int32_t>(n)}) {
            korvane::AbsStats stats[korvane::detect_detail::kLanes];
            std::vector<std::vector<double>> mv(korvane::detect_detail::kLanes,
                                                std::vector<double>(n - static_cast<std::size_t>(w) + 1));
            double* out[korvane::detect_detail::kLanes];
            for (std::size_t k = 0; k < korvane::detect_detail::kLanes; ++k) out[k] = mv[k].data();
            korvane::detect_detail::statsAndMovvarLanes(x, n, w, stats, out, kernel);
            // The quietest window's walk riding along changes none of it, and gives the
            // one-channel window, on grids of one-sample and longer steps; with a wide w the
            // moving variance's walk ends long before the window's walk does.
            for (const double fs : {1.0, 1.025, 2.5, 3.0, 12.5}) {
                const auto t = timeAxis(n, fs);
                const auto grid = korvane::quietGrid(n, fs, t);
                ASSERT_TRUE(grid) << fs;
                korvane::AbsStats alongStats[korvane::detect_detail::kLanes];
                std::vector<std::vector<double>> alongMv = mv;
                double* alongOut[korvane::detect_detail::kLanes];
                for (std::size_t k = 0; k < korvane::detect_detail::kLanes; ++k) alongOut[k] = alongMv[k].data();
                std::int64_t starts[korvane::detect_detail::kLanes];
                korvane::detect_detail::statsAndMovvarLanes(x, n, w, alongStats, alongOut, kernel, &*grid, starts);
                for (std::size_t k = 0; k < korvane::detect_detail::kLanes; ++k) {
                    const std::string what = "lane " + std::to_string(k) + " w " + std::to_string(w) + " fs " +
                                             std::to_string(fs);
                    EXPECT_EQ(starts[k], korvane::quietestWindow(xs[k], fs, t)->first) << what;
                    EXPECT_TRUE(sameBits(alongStats[k].mean, stats[k].mean)) << what;
                    EXPECT_TRUE(sameBits(alongStats[k].variance, stats[k].variance)) << what;
                    for (std::size_t j = 0; j < mv[k].size(); ++j) {
                        ASSERT_TRUE(sameBits(alongMv[k][j], mv[k][j])) << what << " at " << j;
                    }
                }
            }
            for (std::size_t k = 0; k < korvane::detect_detail::kLanes; ++k) {
                const auto want = korvane::movvar(xs[k], w);
                ASSERT_EQ(mv[k].size(), want.size());
                for (std::size_t j = 0; j < want.size(); ++j) {
                    ASSERT_TRUE(sameBits(mv[k][j], want[j])) << "lane " << k << " w " << w << " at " << j;
                }
                const auto whole = korvane::absStats(xs[k], 0, n - 1);
                EXPECT_TRUE(sameBits(stats[k].mean, whole.mean)) << k << " w " << w;
                EXPECT_TRUE(sameBits(stats[k].variance, whole.variance)) << k << " w " << w;
            }
        }
    }
}

}  // namespace
