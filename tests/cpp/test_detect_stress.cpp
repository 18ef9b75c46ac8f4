// Signals and sampling rates a recording can bring that the detector was not made for: it must
// return (empty lists where the input is unusable) and every event it reports must be well formed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "korvane/detect/pipeline.hpp"

#include "tests/cpp/support.hpp"

namespace {

using korvane_test::timeAxis;

using korvane::DetectionResult;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// Noise with spikes after the first fifth, the shape that gives events at moderate lengths.
std::vector<double> spiky(std::size_t n, std::uint64_t seed = 4) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = gauss(rng) + ((i >= n / 5 && i % 3 == 0) ? 40.0 : 0.0);
    return x;
}

std::vector<double> alternating(std::size_t n, double magnitude) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = (i % 2 == 0) ? magnitude : -magnitude;
    return x;
}

std::vector<double> every(std::vector<double> x, std::size_t stride, double value) {
    for (std::size_t i = 0; i < x.size(); i += stride) x[i] = value;
    return x;
}

std::vector<double> scaled(std::vector<double> x, double factor) {
    for (auto& v : x) v *= factor;
    return x;
}

struct StressCase {
    std::string name;
    std::vector<double> x;
    double fs;
    bool unusable;  // the three lists must be empty
};

std::vector<StressCase> stressCases() {
    std::vector<StressCase> cases{
        {"all_nan", std::vector<double>(900, kNaN), 1.0, true},
        {"all_infinite", std::vector<double>(900, kInf), 1.0, true},
        {"all_zero", std::vector<double>(900, 0.0), 1.0, true},
        {"constant_near_the_limit", std::vector<double>(900, kMax), 1.0, true},
        {"alternating", alternating(900, 1.0), 1.0, false},
        {"alternating_near_the_limit", alternating(900, kMax), 1.0, false},
        {"alternating_subnormal", alternating(900, 5e-324), 1.0, false},
        {"spiky_near_the_limit", scaled(spiky(900), 1e306), 1.0, false},
        {"spiky_subnormal", scaled(spiky(900), 1e-310), 1.0, false},
        {"spiky_with_nan_every_7", every(spiky(900), 7, kNaN), 1.0, false},
        {"spiky_with_inf_every_11", every(spiky(900), 11, kInf), 1.0, false},
        {"spiky_with_minus_inf_every_5", every(spiky(900), 5, -kInf), 1.0, false},
        {"spiky_with_max_every_13", every(spiky(900), 13, -kMax), 1.0, false},
        {"one_sample", {1.0}, 1.0, true},
        {"two_samples", {1.0, -1.0}, 1.0, true},
        {"rate_half", spiky(900), 0.5, true},
        {"rate_smallest_subnormal", spiky(900), 5e-324, true},
        {"rate_negative_zero", spiky(900), -0.0, true},
        {"rate_just_below_one", spiky(900), std::nextafter(1.0, 0.0), true},
        {"rate_one", spiky(900), 1.0, false},
        {"rate_one_and_a_half", spiky(1800), 1.5, false},
        {"rate_huge_for_the_length", spiky(900), 1e9, true},
        {"rate_at_the_32_bit_bound", spiky(900), 2147483648.0 / 15.0, true},
        {"rate_largest", spiky(900), kMax, true},
        {"rate_ten_kilohertz", spiky(150500), 1e4, false},
    };
    // Lengths around the counts the rate derives: the first start (15 s), the window (2 min),
    // the first start plus the window, and the moving-variance window.
    for (double fs : {1.0, 4.0, 2.5}) {
        const auto first = static_cast<std::size_t>(std::ceil(15.0 * fs));
        const auto window = static_cast<std::size_t>(std::ceil(120.0 * fs));
        for (std::size_t n : {first - 1, first, first + 1, first + 2, window - 1, window, window + 1, first + window - 1,
                              first + window, first + window + 1}) {
            cases.push_back({"rate_" + std::to_string(static_cast<int>(fs * 10)) + "_length_" + std::to_string(n),
                             spiky(n), fs, n <= first + 1});
        }
    }
    return cases;
}

void expectWellFormed(const std::vector<std::vector<double>>& events, const std::vector<double>& t) {
    double previousEnd = -kInf;
    for (const auto& event : events) {
        ASSERT_EQ(event.size(), 3u);
        EXPECT_LE(event[0], event[1]);
        EXPECT_GT(event[0], previousEnd);  // ascending and not overlapping
        EXPECT_GE(event[0], t.front());
        EXPECT_LE(event[1], t.back());
        previousEnd = event[1];
    }
}

class DetectStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(DetectStress, ReturnsWellFormedOrEmptyLists) {
    const auto& c = GetParam();
    const auto t = timeAxis(c.x.size(), c.fs);
    const DetectionResult r = korvane::KorvaneLEGIT(c.x, c.fs, t, true);
    if (c.unusable) {
        EXPECT_TRUE(r.SzTimes.empty() && r.DischargeTimes.empty() && r.SETimes.empty());
    }
    if (c.x.empty() || !std::isfinite(t.back())) return;
    expectWellFormed(r.SzTimes, t);
    expectWellFormed(r.DischargeTimes, t);
    expectWellFormed(r.SETimes, t);
    // The detector owns its copy: the same call gives the same lists.
    const DetectionResult again = korvane::KorvaneLEGIT(c.x, c.fs, t, true);
    EXPECT_EQ(again.SzTimes, r.SzTimes);
    EXPECT_EQ(again.DischargeTimes, r.DischargeTimes);
    EXPECT_EQ(again.SETimes, r.SETimes);
}

INSTANTIATE_TEST_SUITE_P(Signals, DetectStress, ::testing::ValuesIn(stressCases()),
                         [](const auto& p) { return p.param.name; });

TEST(DetectStressReference, SpikySignalAtRateOneHasEvents) {
    // The usable cases above start from this signal; it does give the detector events to report.
    const auto x = spiky(900);
    const auto r = korvane::KorvaneLEGIT(x, 1.0, timeAxis(900, 1.0), true);
    EXPECT_FALSE(r.SzTimes.empty() && r.DischargeTimes.empty() && r.SETimes.empty());
}

}  // namespace
