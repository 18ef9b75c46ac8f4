#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "korvane/detect/baseline.hpp"
#include "korvane/detect/classification.hpp"
#include "korvane/detect/pipeline.hpp"
#include "korvane/detect/primitives.hpp"

#include "tests/cpp/literal.hpp"
#include "tests/cpp/support.hpp"

namespace {

using korvane_test::findBaselineWindowLiteral;
using korvane_test::literalDetector;
using korvane_test::timeAxis;

using korvane::BaselineStarts;
using korvane::BaselineWindow;
using korvane::DetectionResult;
using korvane::EventList;
using korvane::KorvaneLEGIT;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Deterministic noise: the generator's raw bits turned into doubles by hand, then Box-Muller.
class Noise {
public:
    explicit Noise(std::uint64_t seed) : rng_(seed) {}
    double uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
    double gauss() {
        const double u1 = 1.0 - uniform();
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    std::uint64_t below(std::uint64_t k) { return rng_() % k; }

private:
    std::mt19937_64 rng_;
};

bool isEmpty(const DetectionResult& r) {
    return r.SzTimes.empty() && r.DischargeTimes.empty() && r.SETimes.empty();
}

// ---------------------------------------------------------------------------------------------
// Window starts

TEST(BaselineStarts, DerivedCountsOfTheExample) {
    const auto b = korvane::baselineStarts(4.0, timeAxis(900, 4.0));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length, 480);
    EXPECT_EQ(b->first, 60);
    EXPECT_EQ(b->step, 4);
    // floor(240 * floor(0.25 * 224.75)) - 480 + 1 = 240 * 56 - 479
    EXPECT_EQ(b->last, 240 * 56 - 479);
}

TEST(BaselineStarts, ProductBeyond32BitsIsUnlimited) {
    std::vector<double> t = timeAxis(1000, 10.0);
    t.back() = 1e9;  // 600 * floor(2.5e8) is far beyond 2^31
    const auto b = korvane::baselineStarts(10.0, t);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->last, korvane::kUnlimitedStart);
    EXPECT_EQ(b->first, 150);
    t.back() = 357913.0;  // 600 * 89478 = 53686800: in range, 53686800 - 1200 + 1
    EXPECT_EQ(korvane::baselineStarts(10.0, t)->last, 53686800 - 1199);
}

TEST(BaselineStarts, NoUsableWindow) {
    // First start ceil(15 fs) at or beyond the last sample: 15 s of data or less.
    EXPECT_FALSE(korvane::baselineStarts(1.0, timeAxis(16, 1.0)));
    EXPECT_TRUE(korvane::baselineStarts(1.0, timeAxis(17, 1.0)));
    // Time axis whose bound lies before the first start: 11.9 s in another unit.
    std::vector<double> t = timeAxis(200, 10.0);
    for (auto& v : t) v *= 0.5;  // t.back() = 9.95: floor(0.25 * 9.95) = 2, 1200 - 1200 + 1 < 150
    EXPECT_FALSE(korvane::baselineStarts(10.0, t));
    t.back() = kNaN;
    EXPECT_FALSE(korvane::baselineStarts(10.0, t));
    t.back() = -kInf;
    EXPECT_FALSE(korvane::baselineStarts(10.0, t));
    t.back() = kInf;
    ASSERT_TRUE(korvane::baselineStarts(10.0, t));
    EXPECT_EQ(korvane::baselineStarts(10.0, t)->last, korvane::kUnlimitedStart);
    for (double fs : {0.999, 0.0, -1.0, kNaN, kInf}) {
        EXPECT_FALSE(korvane::baselineStarts(fs, timeAxis(1000, 1.0))) << fs;
    }
}

// ---------------------------------------------------------------------------------------------
// Fast baseline search against the literal window-copy search

enum class Shape { Gauss, SmallIntegers, BusySpikes, Alternating, Constant, Ramp, WithNaN, WithInf, Mixed };

std::vector<double> makeSignal(Noise& noise, Shape shape, std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (shape) {
            case Shape::Gauss: x[i] = noise.gauss(); break;
            case Shape::SmallIntegers: x[i] = static_cast<double>(noise.below(4)); break;
            case Shape::BusySpikes: x[i] = (i % 7 == 3) ? 20.0 + static_cast<double>(noise.below(3)) : noise.gauss(); break;
            case Shape::Alternating: x[i] = (i % 2) ? 1.0 : -1.0; break;
            case Shape::Constant: x[i] = 2.5; break;
            case Shape::Ramp: x[i] = static_cast<double>(i); break;
            case Shape::WithNaN: x[i] = noise.below(40) == 0 ? kNaN : noise.gauss(); break;
            case Shape::WithInf: {
                const auto r = noise.below(60);
                x[i] = r == 0 ? kInf : (r == 1 ? -kInf : noise.gauss());
                break;
            }
            case Shape::Mixed: {
                const auto r = noise.below(100);
                x[i] = r < 3 ? 50.0 : (r < 20 ? std::round(noise.gauss() * 2.0) : noise.gauss());
                break;
            }
        }
    }
    return x;
}

TEST(BaselineSearch, FastSearchPicksTheLiteralWindow) {
    Noise noise(99);
    int notFirst = 0, cutShort = 0, none = 0;
    const Shape shapes[] = {Shape::Gauss,       Shape::SmallIntegers, Shape::BusySpikes,
                            Shape::Alternating, Shape::Constant,      Shape::Ramp,
                            Shape::WithNaN,     Shape::WithInf,       Shape::Mixed};
    for (int trial = 0; trial < 4000; ++trial) {
        const Shape shape = shapes[trial % 9];
        const std::size_t n = 2 + noise.below(260);
        auto x = makeSignal(noise, shape, n);
        if (trial % 5 == 0 && n > 4) x[n - 2] = 1e3;  // a transient just before the end keeps short windows busy
        BaselineStarts b;
        b.first = static_cast<std::int64_t>(noise.below(12));
        b.step = 1 + static_cast<std::int64_t>(noise.below(5));
        b.length = 2 + static_cast<std::int64_t>(noise.below(70));
        b.last = noise.below(4) == 0 ? static_cast<std::int64_t>(noise.below(300)) : korvane::kUnlimitedStart;
        const auto fast = korvane::findBaselineWindow(x, b);
        const auto literal = findBaselineWindowLiteral(x, b);
        ASSERT_EQ(fast.has_value(), literal.has_value()) << "trial " << trial;
        if (!fast) {
            ++none;
            continue;
        }
        ASSERT_EQ(fast->s, literal->s) << "trial " << trial;
        ASSERT_EQ(fast->e, literal->e) << "trial " << trial;
        ASSERT_EQ(fast->pass, literal->pass) << "trial " << trial;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(fast->thr), std::bit_cast<std::uint64_t>(literal->thr)) << "trial " << trial;
        notFirst += fast->s != b.first;
        cutShort += fast->e - fast->s + 1 < b.length;
    }
    EXPECT_GT(notFirst, 300);
    EXPECT_GT(cutShort, 300);
    EXPECT_GT(none, 10);
}

TEST(BaselineSearch, LaterPassesRaiseTheThreshold) {
    // Spikes of 10 every 5 samples, the last one at n - 2 so that even the short final windows
    // hold one: every window is busy until thr exceeds 10, and then the first window wins.
    std::vector<double> x(199, 0.0);
    for (std::size_t i = 2; i < x.size(); i += 5) x[i] = 10.0;
    const BaselineStarts b{4, 2, korvane::kUnlimitedStart, 20};
    const auto stats = korvane::absStats(x, 0, x.size() - 1);
    ASSERT_LT(stats.mean + 0.5 * std::sqrt(stats.variance), 10.0);
    const auto fast = korvane::findBaselineWindow(x, b);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->s, 4);
    EXPECT_EQ(fast->e, 23);
    // Lower spikes in some windows: the pass whose threshold first clears one of them decides.
    for (double low : {9.9, 9.0, 7.5, 6.0, 4.0}) {
        for (std::size_t at : {7u, 52u, 97u, 187u}) {
            auto y = x;
            for (std::size_t k = at; k < at + 15 && k < y.size() - 1; k += 5) y[k] = low;
            const auto want = findBaselineWindowLiteral(y, b);
            const auto got = korvane::findBaselineWindow(y, b);
            ASSERT_TRUE(want && got);
            EXPECT_EQ(got->s, want->s) << low << " at " << at;
        }
    }
}

TEST(BaselineSearch, AlternatingSignalNeedsTheInfiniteCoefficient) {
    // |x| is constant: v = 0 and thr = m = 1 hits every +1, in every window, short ones
    // included, until a is infinite in the 13th pass and thr = 1 + inf * 0 is NaN.
    std::vector<double> x(101);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i % 2) ? 1.0 : -1.0;
    const BaselineStarts b{0, 2, korvane::kUnlimitedStart, 10};
    const auto w = korvane::findBaselineWindow(x, b);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->s, 0);
    EXPECT_EQ(w->e, 9);
    EXPECT_EQ(findBaselineWindowLiteral(x, b)->s, 0);
}

TEST(BaselineSearch, ShortFinalWindowWinsWhenEveryFullWindowIsBusy) {
    // Spikes every 4 samples up to n - 2 keep every window of 3 samples or more busy, but
    // the start at n - 2 holds 2 samples and never has a peak.
    std::vector<double> x(42, 0.0);
    for (std::size_t i = 0; i < x.size(); i += 4) x[i] = 5.0;
    const BaselineStarts b{0, 1, korvane::kUnlimitedStart, 12};
    const auto w = korvane::findBaselineWindow(x, b);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->s, 40);
    EXPECT_EQ(w->e, 41);
    EXPECT_EQ(findBaselineWindowLiteral(x, b)->s, 40);
}

TEST(BaselineSearch, NoUsableStart) {
    const std::vector<double> x(10, 1.0);
    EXPECT_FALSE(korvane::findBaselineWindow(x, {9, 1, korvane::kUnlimitedStart, 5}));  // at the last sample
    EXPECT_FALSE(korvane::findBaselineWindow(x, {3, 1, 2, 5}));                         // bound before first
    EXPECT_FALSE(korvane::findBaselineWindow(x, {0, 0, korvane::kUnlimitedStart, 5}));  // step 0
    EXPECT_FALSE(korvane::findBaselineWindow(x, {0, 1, korvane::kUnlimitedStart, 1}));  // one-sample windows
    EXPECT_FALSE(korvane::findBaselineWindow(x, {-1, 1, korvane::kUnlimitedStart, 5}));
    EXPECT_FALSE(korvane::findBaselineWindow(std::vector<double>{1.0}, {0, 1, korvane::kUnlimitedStart, 5}));
    EXPECT_TRUE(korvane::findBaselineWindow(x, {8, 1, korvane::kUnlimitedStart, 5}));
}

void expectSame(const DetectionResult& got, const DetectionResult& want, const std::string& what) {
    EXPECT_EQ(got.SzTimes, want.SzTimes) << what;
    EXPECT_EQ(got.DischargeTimes, want.DischargeTimes) << what;
    EXPECT_EQ(got.SETimes, want.SETimes) << what;
}

// Noise with bursts of spikes of random length and spacing, a quiet start, sometimes a
// transient before the end, NaN or infinite samples.
std::vector<double> burstySignal(Noise& noise, std::size_t n, double fs, int variant) {
    std::vector<double> x(n);
    for (auto& v : x) v = noise.gauss();
    const auto quiet = static_cast<std::size_t>(std::ceil(140 * fs));
    std::size_t i = quiet + noise.below(static_cast<std::uint64_t>(fs * 10) + 1);
    while (i < n) {
        const auto len = static_cast<std::size_t>(fs * static_cast<double>(1 + noise.below(40)));
        const auto spacing = 1 + static_cast<std::size_t>(fs * 0.1 * static_cast<double>(1 + noise.below(25)));
        for (std::size_t k = i; k < std::min(n, i + len); k += spacing) x[k] += 15.0 + 10.0 * noise.uniform();
        i += len + static_cast<std::size_t>(fs * static_cast<double>(noise.below(30)));
    }
    if (variant % 3 == 0) x[n - 2] = 200.0;
    if (variant % 7 == 1) x[noise.below(n)] = kNaN;
    if (variant % 7 == 2) x[noise.below(n)] = kInf;
    return x;
}

TEST(KorvaneLEGIT, MatchesTheLiteralDetectorOnBurstySignals) {
    Noise noise(5);
    const double rates[] = {1.0, 2.0, 3.0, 1.5};
    int withEvents = 0;
    for (int trial = 0; trial < 48; ++trial) {
        const double fs = rates[trial % 4];
        const auto n = static_cast<std::size_t>(fs * static_cast<double>(150 + noise.below(500)));
        const auto x = burstySignal(noise, n, fs, trial);
        const auto t = timeAxis(n, fs);
        const auto got = KorvaneLEGIT(x, fs, t, true);
        expectSame(got, literalDetector(x, fs, t), "trial " + std::to_string(trial));
        withEvents += !isEmpty(got);
    }
    EXPECT_GT(withEvents, 12);
}

TEST(KorvaneLEGIT, QuietNoiseGivesNothing) {
    Noise noise(1);
    const double fs = 100.0;
    std::vector<double> x(static_cast<std::size_t>(300 * fs));
    for (auto& v : x) v = noise.gauss();
    EXPECT_TRUE(isEmpty(KorvaneLEGIT(x, fs, timeAxis(x.size(), fs), true)));
}

// Noise over 260 s at 100 Hz, spikes of 40 every 0.25 s from 150 s to 169.75 s, and a
// transient two samples before the end: it keeps every window that reaches the end busy, so
// the quiet stretch after 15 s becomes the baseline, and the transient itself is never
// confirmed (the aligned moving variance is 0 in the last h samples).
TEST(KorvaneLEGIT, PlantedBurstIsOneSeizureLikeEvent) {
    Noise noise(3);
    const double fs = 100.0;
    const std::size_t n = 26000;
    std::vector<double> x(n);
    for (auto& v : x) v = noise.gauss();
    for (std::size_t k = 15000; k <= 16975; k += 25) x[k] += 40.0;
    x[n - 2] = 60.0;
    const auto t = timeAxis(n, fs);
    const auto r = KorvaneLEGIT(x, fs, t, true);
    ASSERT_EQ(r.SzTimes.size(), 1u);
    EXPECT_EQ(r.SzTimes[0][0], 150.0);
    EXPECT_EQ(r.SzTimes[0][1], 169.75);
    EXPECT_GT(r.SzTimes[0][2], 10.0);  // spikes of 40 every 25 samples: variance ~ 1 + 8 * 1600 / 200
    EXPECT_TRUE(r.DischargeTimes.empty());
    EXPECT_TRUE(r.SETimes.empty());
    expectSame(r, literalDetector(x, fs, t), "planted burst");

    // Without the transient, a short final window wins an early pass instead of the quiet
    // stretch after 15 s.
    x[n - 2] = 0.3;
    const auto b = korvane::findBaselineWindow(x, *korvane::baselineStarts(fs, t));
    ASSERT_TRUE(b);
    EXPECT_GT(b->s, 20000);
    EXPECT_EQ(b->e, static_cast<std::int32_t>(n - 1));
    expectSame(KorvaneLEGIT(x, fs, t, true), literalDetector(x, fs, t), "short final baseline");
}

struct Degenerate {
    const char* name;
    std::vector<double> x;
    double fs;
    std::vector<double> t;
    bool analysis;
};

std::vector<double> spiky(std::size_t n) {
    Noise noise(8);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = noise.gauss() + ((i >= 200 && i % 3 == 0) ? 40.0 : 0.0);
    return x;
}

std::vector<Degenerate> degenerateCases() {
    const auto x = spiky(600);
    const auto t = timeAxis(600, 1.0);
    std::vector<Degenerate> cases{
        {"analysis_off", x, 1.0, t, false},
        {"empty_signal", {}, 1.0, {}, true},
        {"empty_time", x, 1.0, {}, true},
        {"length_mismatch", x, 1.0, timeAxis(599, 1.0), true},
        {"rate_below_one", x, 0.9, t, true},
        {"rate_zero", x, 0.0, t, true},
        {"rate_negative", x, -5.0, t, true},
        {"rate_nan", x, kNaN, t, true},
        {"rate_infinite", x, kInf, t, true},
        {"rate_huge", x, 1e12, t, true},
        {"fifteen_seconds", spiky(16), 1.0, timeAxis(16, 1.0), true},
        {"one_sample", {3.0}, 1.0, {0.0}, true},
        {"constant", std::vector<double>(600, 2.0), 1.0, t, true},
        {"nan_time_axis", x, 1.0, std::vector<double>(600, kNaN), true},
        {"bound_before_first_start", x, 1.0, std::vector<double>(600, 10.0), true},
    };
    auto firstSecondOnly = std::vector<double>(600, 0.0);
    for (std::size_t i = 0; i < 600; ++i) firstSecondOnly[i] = (i % 2) ? 0.01 : -0.01;
    firstSecondOnly[0] = 500.0;
    firstSecondOnly[1] = -500.0;  // candidates at i <= fs are never discharges
    cases.push_back({"excursions_in_first_second", firstSecondOnly, 1.0, t, true});
    auto nanEverywhere = x;
    for (std::size_t i = 0; i < nanEverywhere.size(); i += 2) nanEverywhere[i] = kNaN;
    cases.push_back({"nan_samples", nanEverywhere, 1.0, t, true});
    auto infinite = x;
    infinite[100] = kInf;
    infinite[101] = -kInf;
    cases.push_back({"infinite_samples", infinite, 1.0, t, true});
    auto lateOnly = std::vector<double>(600, 0.0);
    for (std::size_t i = 0; i < 600; ++i) lateOnly[i] = (i % 2) ? 0.5 : -0.5;
    lateOnly[599] = 100.0;
    lateOnly[598] = -100.0;  // within the last h samples, where a is 0
    cases.push_back({"excursions_in_last_h_samples", lateOnly, 1.0, t, true});
    return cases;
}

class DegenerateInput : public ::testing::TestWithParam<Degenerate> {};

TEST_P(DegenerateInput, GivesThreeEmptyLists) {
    const auto& c = GetParam();
    EXPECT_TRUE(isEmpty(KorvaneLEGIT(c.x, c.fs, c.t, c.analysis)));
}

INSTANTIATE_TEST_SUITE_P(Inputs, DegenerateInput, ::testing::ValuesIn(degenerateCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(KorvaneLEGIT, SpikyReferenceSignalDoesReportEvents) {
    // The degenerate cases above start from this signal; with usable settings it has events,
    // so each empty result there comes from the rejection it names.
    const auto x = spiky(600);
    EXPECT_FALSE(isEmpty(KorvaneLEGIT(x, 1.0, timeAxis(600, 1.0), true)));
}

TEST(KorvaneLEGIT, UnsortedTimeAxisStaysInBounds) {
    Noise noise(12);
    const auto x = spiky(600);
    for (int trial = 0; trial < 30; ++trial) {
        std::vector<double> t = timeAxis(600, 1.0);
        for (auto& v : t) {
            if (noise.below(4) == 0) v = noise.uniform() * 700.0 - 50.0;
        }
        if (trial % 3 == 0) std::reverse(t.begin(), t.end());
        const auto r = KorvaneLEGIT(x, 1.0, t, true);
        for (const auto* list : {&r.SzTimes, &r.DischargeTimes, &r.SETimes}) {
            for (const auto& ev : *list) EXPECT_EQ(ev.size(), 3u);
        }
    }
}

}  // namespace
