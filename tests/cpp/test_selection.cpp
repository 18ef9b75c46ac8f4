// The one-pass sums and bracketed selection of the power gate against the straightforward copy
// and std::nth_element, on windows large enough to take the fast path and on adversarial ones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tavrel/analyzer/selection.hpp"
#include "tavrel/analyzer/trace.hpp"

namespace {

using tavrel::ElementView;

constexpr std::size_t kLarge = 400'000;  // above the size where the sampled selection starts

struct Case {
    std::string name;
    std::function<std::vector<double>()> make;
};

std::vector<double> normal(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> x(n);
    for (double& v : x) v = gauss(rng);
    return x;
}

std::vector<Case> cases() {
    return {
        {"noise", [] { return normal(kLarge, 1); }},
        {"noise_odd_length", [] { return normal(kLarge + 1, 2); }},
        {"small_window_literal_path", [] { return normal(1001, 3); }},
        {"ascending", [] {
             std::vector<double> x(kLarge);
             for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
             return x;
         }},
        {"descending", [] {
             std::vector<double> x(kLarge);
             for (std::size_t i = 0; i < x.size(); ++i) x[i] = -static_cast<double>(i);
             return x;
         }},
        {"constant", [] { return std::vector<double>(kLarge, 2.5); }},
        {"three_values_tied_at_the_middle", [] {
             std::vector<double> x = normal(kLarge, 4);
             for (double& v : x) v = v < -0.5 ? -1.0 : (v < 0.5 ? 0.0 : 1.0);
             return x;
         }},
        {"signed_zeros", [] {
             std::vector<double> x = normal(kLarge, 5);
             for (std::size_t i = 0; i < x.size(); i += 3) x[i] = (i % 2) ? 0.0 : -0.0;
             return x;
         }},
        {"infinities", [] {
             std::vector<double> x = normal(kLarge, 6);
             for (std::size_t i = 0; i < x.size(); i += 7) x[i] = (i % 2) ? INFINITY : -INFINITY;
             return x;
         }},
        {"nan_between_samples", [] {
             std::vector<double> x = normal(kLarge, 7);
             x[kLarge / 2 + 1] = NAN;
             return x;
         }},
        {"nan_at_a_sample_position", [] {
             std::vector<double> x = normal(kLarge, 8);
             x[0] = NAN;
             return x;
         }},
        // The sampled positions hold one value and the rest lie far above: the bounds collapse
        // onto a value that the middle element is not, and the literal form must decide.
        {"sample_positions_deceive_the_bounds", [] {
             std::vector<double> x = normal(kLarge, 9);
             const std::size_t stride = kLarge / 16384;
             for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i % stride == 0) ? -5.0 : 10.0 + x[i];
             return x;
         }},
        // Heavy tails: a few huge values, so the squares' sum is dominated by them.
        {"heavy_tails", [] {
             std::vector<double> x = normal(kLarge, 10);
             for (std::size_t i = 0; i < x.size(); i += 997) x[i] *= 1e12;
             return x;
         }},
    };
}

class SumsAndMiddleTest : public ::testing::TestWithParam<Case> {};

TEST_P(SumsAndMiddleTest, MatchesCopyAndNthElement) {
    const std::vector<double> x = GetParam().make();
    const ElementView view(x.data(), x.size());
    const tavrel::SumsAndMiddle fast = tavrel::sumsAndMiddle(view);
    const tavrel::SumsAndMiddle literal = tavrel::sumsAndMiddleLiteral(view);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.sum), std::bit_cast<std::uint64_t>(literal.sum));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.sumSquares), std::bit_cast<std::uint64_t>(literal.sumSquares));
    if (std::isnan(literal.middle)) {
        EXPECT_TRUE(std::isnan(fast.middle));
    } else {
        EXPECT_EQ(fast.middle, literal.middle);
        // The gate uses the middle squared, where the sign of a zero no longer shows.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.middle * fast.middle),
                  std::bit_cast<std::uint64_t>(literal.middle * literal.middle));
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, SumsAndMiddleTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// A strided view (every other element of a buffer) is read as its indexed elements.
TEST(SumsAndMiddle, StridedViewReadsItsElements) {
    const std::vector<double> buffer = normal(2 * kLarge, 11);
    const ElementView every_other(buffer.data(), kLarge, static_cast<std::ptrdiff_t>(2 * sizeof(double)));
    std::vector<double> picked(kLarge);
    for (std::size_t i = 0; i < kLarge; ++i) picked[i] = buffer[2 * i];
    const auto fast = tavrel::sumsAndMiddle(every_other);
    const auto literal = tavrel::sumsAndMiddleLiteral(ElementView(picked.data(), picked.size()));
    EXPECT_EQ(fast.sum, literal.sum);
    EXPECT_EQ(fast.sumSquares, literal.sumSquares);
    EXPECT_EQ(fast.middle, literal.middle);
}

}  // namespace
