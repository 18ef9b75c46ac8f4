/*
 * Pins down the peak finder and the sliding-window variance through exact comparisons, not
 * tolerances. Peaks are checked against a table of small inputs with the expected indices. The
 * variance is checked against hand-worked values, a clamp to zero, refusal of unsuitable windows,
 * and a running-sum recurrence written here that must agree to the last bit. That agreement
 * depends on the order of floating-point operations, so an algebraically equal rearrangement can
 * fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "korvane/detect/primitives.hpp"

namespace {

using korvane::findpeaks;
using korvane::movvar;
using korvane::movvarInto;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct PeakCase {
    const char* name;
    std::vector<double> x;
    double threshold;
    std::vector<std::int32_t> expected;
};

class FindpeaksCases : public ::testing::TestWithParam<PeakCase> {};

TEST_P(FindpeaksCases, ListsStrictLocalMaximaReachingThreshold) {
    const auto& c = GetParam();
    EXPECT_EQ(findpeaks(c.x, c.threshold), c.expected);
}

// A peak needs both neighbours strictly lower and a value at or above the threshold. Comparisons
// with NaN are false, so a NaN sample, neighbour or threshold yields no peak there. In
// negative_values, -1 at index 1 beats -5 on both sides and reaches -3, while the closing -2, -2
// is a flat end.
INSTANTIATE_TEST_SUITE_P(
    Examples, FindpeaksCases,
    ::testing::Values(
        PeakCase{"empty", {}, 0.0, {}},
        PeakCase{"one_sample", {5}, 0.0, {}},
        PeakCase{"two_samples", {0, 5}, 0.0, {}},
        PeakCase{"threshold_reached_counts", {0, 5, 0}, 5.0, {1}},
        PeakCase{"threshold_just_above", {0, 5, 0}, 5.000001, {}},
        PeakCase{"flat_top", {1, 3, 3, 1}, 0.0, {}},
        PeakCase{"two_peaks", {0, 2, 0, 4, 0}, 1.0, {1, 3}},
        PeakCase{"only_the_higher", {0, 2, 0, 4, 0}, 3.0, {3}},
        PeakCase{"ends_are_never_peaks", {9, 0, 9}, -10.0, {}},
        PeakCase{"nan_threshold", {0, 2, 0, 4, 0}, kNaN, {}},
        PeakCase{"nan_sample_is_no_peak", {0, kNaN, 0, 4, 0}, 1.0, {3}},
        PeakCase{"nan_neighbour_blocks", {0, 4, kNaN, 0, 5, 0}, 1.0, {4}},
        PeakCase{"infinite_peak", {0, kInf, 0}, kInf, {1}},
        PeakCase{"infinite_neighbour_blocks", {kInf, 3, 0}, 1.0, {}},
        PeakCase{"negative_values", {-5, -1, -5, -2, -2}, -3.0, {1}},
        PeakCase{"infinite_threshold", {0, 1e308, 0}, kInf, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Movvar, SlidingPopulationVariance) {
    // First window {1, 2}: the squares sum to 5 and the values to 3, so 5/2 - (3/2)^2 = 0.25;
    // dividing by w - 1 would give 0.5.
    EXPECT_EQ(movvar({1, 2, 3, 4}, 2), (std::vector<double>{0.25, 0.25, 0.25}));
}

TEST(Movvar, WholeInputWindowIsThePopulationVariance) {
    const std::vector<double> x{2, 4, 4, 4, 5, 5, 7, 9};
    const auto v = movvar(x, static_cast<std::int32_t>(x.size()));
    ASSERT_EQ(v.size(), 1u);
    // The squares sum to 232 and the values to 40, so 232/8 - 5^2 = 4.
    EXPECT_EQ(v[0], 4.0);
}

TEST(Movvar, ConstantInputNeverGoesNegative) {
    // 0.1 is not representable: the mean of squares and the squared mean differ in the last
    // bits. A negative difference is clamped to 0; a positive one is the fixed arithmetic's
    // value and stays. Exactly representable squares cancel to 0.
    bool sawNegativeResidue = false;
    for (double value : {0.1, 1e8 + 0.1, -3.3, 0.7, 3.0, 1e-300}) {
        const std::vector<double> x(50, value);
        for (std::int32_t w : {1, 3, 7, 50}) {
            const double W = static_cast<double>(w);
            double S1 = 0.0, S2 = 0.0;
            // Adds in the order a first window would, so raw can be compared exactly with v[0];
            // later windows have also passed through removals and may round differently.
            for (std::int32_t k = 0; k < w; ++k) {
                S1 += value;
                S2 += value * value;
            }
            const double raw = S2 / W - (S1 / W) * (S1 / W);
            const auto v = movvar(x, w);
            if (raw < 0.0) {
                sawNegativeResidue = true;
                EXPECT_EQ(v[0], 0.0) << "value " << value << " w " << w;
            } else {
                EXPECT_EQ(v[0], raw);
            }
            for (double each : v) {
                EXPECT_GE(each, 0.0);
                // -0.0 >= 0.0 holds, so only the sign bit can reveal a negative zero.
                EXPECT_FALSE(std::signbit(each));
            }
        }
    }
    EXPECT_TRUE(sawNegativeResidue);
    for (double each : movvar(std::vector<double>(20, 3.0), 4)) EXPECT_EQ(each, 0.0);
}

TEST(Movvar, NanResultIsStoredAsZeroAndPoisonsTheRunningSums) {
    const std::vector<double> x{1, 2, kNaN, 4, 5, 6};
    const auto v = movvar(x, 2);
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], 0.25);
    // The running sums stay NaN after the NaN enters, so every later value is 0.
    for (std::size_t k = 1; k < v.size(); ++k) {
        EXPECT_EQ(v[k], 0.0) << k;
    }
    // The first window gives inf - inf, which is NaN and becomes 0. Removing the infinity from the
    // sums gives NaN again, so even the last window {1, 1} reports 0.
    const auto inf = movvar({1, kInf, 1, 1}, 2);
    EXPECT_EQ(inf, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(Movvar, RejectsWindowsOutsideOneToN) {
    const std::vector<double> x{1, 2, 3};
    EXPECT_THROW(movvar(x, 4), std::length_error);
    EXPECT_THROW(movvar({}, 1), std::length_error);
    EXPECT_THROW(movvar(x, 0), std::invalid_argument);
    EXPECT_THROW(movvar(x, -1), std::invalid_argument);
    EXPECT_THROW(movvar(x, std::numeric_limits<std::int32_t>::min()), std::invalid_argument);
    EXPECT_EQ(movvar(x, 1), (std::vector<double>{0, 0, 0}));
}

// The running-sum recurrence, written out without any of the implementation's helpers.
std::vector<double> movvarReference(const std::vector<double>& x, std::size_t w) {
    // Needs 1 <= w <= x.size(); a w above x.size() + 1 would wrap the unsigned subtraction.
    const std::size_t m = x.size() - w + 1;
    std::vector<double> out(m, 0.0);
    const double W = static_cast<double>(w);
    double S1 = 0.0, S2 = 0.0;
    for (std::size_t k = 0; k < w; ++k) {
        S1 = S1 + x[k];
        S2 = S2 + x[k] * x[k];
    }
    // fmax returns its other argument when one is NaN, so this both clamps negative residue and
    // turns NaN into 0.
    auto value = [&] { return std::fmax(S2 / W - (S1 / W) * (S1 / W), 0.0); };
    out[0] = value();
    for (std::size_t j = 0; j + 2 <= m; ++j) {
        // The old sample leaves before the new one enters; swapping the two steps can change the
        // rounding and break bit equality.
        S1 = (S1 - x[j]) + x[j + w];
        S2 = (S2 - x[j] * x[j]) + x[j + w] * x[j + w];
        out[j + 1] = value();
    }
    return out;
}

TEST(Movvar, MatchesTheRunningSumRecurrenceBitForBit) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<double> x(300);
        const double offset = trial % 2 ? 1e6 : 0.0;  // offsets make cancellation bite
        for (auto& v : x) v = offset + u(rng) * 100.0;
        for (std::int32_t w : {1, 2, 17, 200, 300}) {
            const auto got = movvar(x, w);
            const auto want = movvarReference(x, static_cast<std::size_t>(w));
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t k = 0; k < got.size(); ++k) {
                ASSERT_EQ(got[k], want[k]) << "trial " << trial << " w " << w << " k " << k;
            }
        }
    }
}

TEST(Movvar, IntoWritesTheSameValuesAtTheGivenPlace) {
    const std::vector<double> x{3, 1, 4, 1, 5, 9, 2, 6};
    // Eight samples with w = 3 give six values, filling slots 2 to 7. A variance cannot be -1, so
    // the filler exposes a stray write next to them.
    std::vector<double> buffer(10, -1.0);
    movvarInto(x, 3, buffer.data() + 2);
    const auto direct = movvar(x, 3);
    EXPECT_EQ(buffer[0], -1.0);
    EXPECT_EQ(buffer[1], -1.0);
    for (std::size_t k = 0; k < direct.size(); ++k) EXPECT_EQ(buffer[k + 2], direct[k]);
    EXPECT_EQ(buffer[8], -1.0);
}

}  // namespace
