#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "korvane/detect/bitmask.hpp"
#include "korvane/detect/classification.hpp"

namespace {

using korvane::Bitmask;
using korvane::classifyEvents;
using korvane::DetectionResult;
using korvane::EventList;
using korvane::maskToIntervals;
using V = std::vector<double>;
using P = std::vector<std::int32_t>;

// ---------------------------------------------------------------------------------------------
// Bit mask

TEST(Bitmask, RangeFillsAndSearchesMatchAPlainBoolVector) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const std::int64_t n = std::uniform_int_distribution<std::int64_t>(1, 400)(rng);
        Bitmask mask(n);
        std::vector<bool> plain(static_cast<std::size_t>(n), false);
        // Positions run a little past both ends, so fills must be clipped to 0..n - 1 just as the
        // plain loop below does it.
        std::uniform_int_distribution<std::int64_t> pos(-3, n + 3);
        const int fills = std::uniform_int_distribution<int>(0, 6)(rng);
        for (int f = 0; f < fills; ++f) {
            // q may be one or two below p, which is an empty range that must set nothing. Lengths
            // up to 141 bits span more than two 64-bit words, so fills can cover whole words as
            // well as partial ones.
            std::int64_t p = pos(rng), q = p + std::uniform_int_distribution<std::int64_t>(-2, 140)(rng);
            mask.setRange(p, q);
            for (std::int64_t k = std::max<std::int64_t>(p, 0); k <= std::min(q, n - 1); ++k) {
                plain[static_cast<std::size_t>(k)] = true;
            }
        }
        for (std::int64_t k = 0; k < n; ++k) ASSERT_EQ(mask.test(k), plain[static_cast<std::size_t>(k)]);
        for (std::int64_t from = -1; from <= n + 1; ++from) {
            // n doubles as the answer for "none found". For bits {0, 1, 1} a search from -1 gives
            // set 1 and clear 0, and from 3 both give 3.
            std::int64_t set = n, clear = n;
            for (std::int64_t k = std::max<std::int64_t>(from, 0); k < n; ++k) {
                if (plain[static_cast<std::size_t>(k)] && set == n) set = k;
                if (!plain[static_cast<std::size_t>(k)] && clear == n) clear = k;
            }
            ASSERT_EQ(mask.nextSet(from), set) << "n " << n << " from " << from;
            ASSERT_EQ(mask.nextClear(from), clear) << "n " << n << " from " << from;
        }
    }
}

TEST(Bitmask, FullWordsAndTheLastPartialWord) {
    // 130 bits are two full 64-bit words and two bits more, so the checks touch whole words and a
    // partial one.
    Bitmask mask(130);
    mask.setRange(0, 1000);
    EXPECT_EQ(mask.nextClear(0), 130);  // bits past the end are not reported
    Bitmask other(130);
    other.setRange(64, 127);
    // Clearing exactly 64..127 must leave both neighbours set: the next clear bit from 0 is 64 and
    // the next set bit from 64 is 128.
    mask.clearWhere(other);
    EXPECT_EQ(mask.nextClear(0), 64);
    EXPECT_EQ(mask.nextSet(64), 128);
    Bitmask empty(0);
    EXPECT_EQ(empty.nextSet(0), 0);
    // Nothing is checked afterwards; the call itself must cope with a range on a mask of no bits.
    empty.setRange(0, 5);
}

// ---------------------------------------------------------------------------------------------
// maskToIntervals

Bitmask maskOf(const std::vector<int>& bits) {
    Bitmask m(static_cast<std::int64_t>(bits.size()));
    for (std::size_t k = 0; k < bits.size(); ++k) {
        if (bits[k]) m.set(static_cast<std::int64_t>(k));
    }
    return m;
}

// The run 1..2 averages 2 and 4 to give 3. The run at sample 4 has no clear bit after it, so it
// must be closed by the end of the mask.
TEST(MaskToIntervals, ExampleWithARunIntoTheLastSample) {
    const auto events = maskToIntervals(maskOf({0, 1, 1, 0, 1}), V{0, 2, 4, 0, 6}, V{0, 0.1, 0.2, 0.3, 0.4});
    EXPECT_EQ(events, (EventList{{0.1, 0.2, 3}, {0.4, 0.4, 6}}));
}

// With four set bits but only two times, the event stops at the last time and averages just 1 and
// 3. With no times at all there is no event.
TEST(MaskToIntervals, EmptyMaskAndBitsPastTheTimeAxis) {
    EXPECT_TRUE(maskToIntervals(maskOf({0, 0, 0}), V{1, 2, 3}, V{0, 1, 2}).empty());
    EXPECT_EQ(maskToIntervals(maskOf({1, 1, 1, 1}), V{1, 3}, V{0, 1}), (EventList{{0, 1, 2}}));
    EXPECT_TRUE(maskToIntervals(maskOf({1, 1}), {}, {}).empty());
}

// Each run's statistics over x: discharges counted from the run's first sample up to its last
// (one just past it is not), the largest |x| (from 0.0, so a run of negative samples still
// reports their magnitude) and the sum of |x[i+1] - x[i]| inside the run only, never across
// its edges; a run of one sample has no line length.
TEST(MaskToIntervals, StatisticsOverEachRunsOwnSamples) {
    const V x{5, -1, -4, 2, 2, 7, -9, 3, 0, -6};
    const V a(x.size(), 1.0);
    V t(x.size());
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = 0.5 * static_cast<double>(i);
    struct Case {
        std::vector<int> bits;
        P D;
        std::vector<korvane::EventStats> want;
    };
    const Case cases[] = {
        {{0, 1, 1, 1, 0, 0, 0, 0, 0, 0}, {0, 1, 3, 4}, {{2, 4.0, 3.0 + 6.0}}},
        {{1, 0, 0, 0, 0, 0, 1, 1, 1, 1}, {0, 5, 6, 9}, {{1, 5.0, 0.0}, {2, 9.0, 12.0 + 3.0 + 6.0}}},
        {{0, 0, 0, 0, 0, 1, 0, 1, 0, 0}, {4, 6, 8}, {{0, 7.0, 0.0}, {0, 3.0, 0.0}}},
        {{0, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {}, {{0, 4.0, 3.0}}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2}, {}},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        std::vector<korvane::EventStats> got{{7, 7.0, 7.0}};  // stale entries are dropped
        const auto events = maskToIntervals(maskOf(cases[c].bits), a, t, x, cases[c].D, &got);
        EXPECT_EQ(events, maskToIntervals(maskOf(cases[c].bits), a, t)) << "case " << c;
        ASSERT_EQ(got.size(), cases[c].want.size()) << "case " << c;
        for (std::size_t e = 0; e < got.size(); ++e) {
            EXPECT_EQ(got[e].discharges, cases[c].want[e].discharges) << "case " << c << " event " << e;
            EXPECT_EQ(got[e].peakAbs, cases[c].want[e].peakAbs) << "case " << c << " event " << e;
            EXPECT_EQ(got[e].lineLength, cases[c].want[e].lineLength) << "case " << c << " event " << e;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The whole classification, transcribed literally with plain bool vectors and sample-by-sample
// loops. The word-wise implementation must give the very same result.

DetectionResult literalClassify(const std::vector<std::int32_t>& D, std::int32_t n, double fs,
                                const std::vector<double>& t, const std::vector<double>& a) {
    // Limits in samples, some rounded up and some cut off: fs = 1.5 gives gT 3, minZ 15, lookX 15,
    // gU 37 and minS 450. The casts need values that fit 32 bits, so this function must not be
    // called with huge rates.
    const auto gT = static_cast<std::int32_t>(std::ceil(2 * fs));
    const auto minZ = static_cast<std::int32_t>(10 * fs);
    const auto lookX = static_cast<std::int32_t>(std::ceil(10 * fs));
    const auto gU = static_cast<std::int32_t>(25 * fs);
    const auto minS = static_cast<std::int32_t>(std::ceil(300 * fs));
    using Mask = std::vector<bool>;
    const auto N = static_cast<std::size_t>(n);
    Mask T(N), Z(N), X(N), U(N), S(N);
    auto fill = [&](Mask& m, std::int32_t p, std::int32_t q) {
        for (std::int32_t k = std::max(p, 0); k <= std::min(q, n - 1); ++k) m[static_cast<std::size_t>(k)] = true;
    };
    // Copies only the runs of at least M set samples from src to dst; r holds the start of the
    // open run, or -1. With M = 3 a run 4..6 is closed at j = 7 and kept, as 7 - 4 = 3. A run that
    // reaches the last sample never meets a clear bit, so it is handled after the loop.
    auto runScan = [&](const Mask& src, std::int32_t M, Mask& dst) {
        std::int32_t r = -1;
        for (std::int32_t j = 0; j < n; ++j) {
            const bool bit = src[static_cast<std::size_t>(j)];
            if (bit && r == -1) r = j;
            if (!bit && r != -1) {
                if (j - r >= M) fill(dst, r, j - 1);
                r = -1;
            }
        }
        if (r != -1 && n - r >= M) fill(dst, r, n - 1);
    };
    // Two discharges close enough together mark everything from one to the other, gap included. A
    // discharge with no near neighbour marks nothing and so disappears from T.
    for (std::size_t j = 1; j < D.size(); ++j) {
        if (D[j] - D[j - 1] <= gT) fill(T, D[j - 1], D[j]);
    }
    runScan(T, minZ, Z);
    // The ends are collected before any extension, so they belong to the original cores. A core
    // that reaches n - 1 is omitted because nothing can follow it.
    std::vector<std::int32_t> ends;
    for (std::int32_t j = 0; j <= n - 2; ++j) {
        if (Z[static_cast<std::size_t>(j)] && !Z[static_cast<std::size_t>(j + 1)]) ends.push_back(j);
    }
    // Walks forward from each core's end and bridges to the next train sample within lookX. At fs
    // = 1 with a core ending at 19, the first step finds 19 itself and moves J to 20; the next
    // looks at 20..29, so a train starting at 29 joins and one at 30 does not. Inside a train it
    // advances one sample at a time, then searches afresh from its end, so several trains can be
    // chained. J grows on every round, which guarantees an end.
    for (std::int32_t e : ends) {
        std::int32_t J = e;
        while (J < n) {
            const std::int32_t hi = std::min(n - 1, J + lookX - 1);
            std::int32_t p = -1;
            for (std::int32_t q = J; q <= hi; ++q) {
                if (T[static_cast<std::size_t>(q)]) {
                    p = q;
                    break;
                }
            }
            if (p == -1) break;
            fill(X, J - 1, p);
            J = p + 1;
        }
    }
    // The same chaining as for T but with the wider gap gU, so sparse discharges that form no
    // train can still build a chain of minS samples.
    for (std::size_t j = 1; j < D.size(); ++j) {
        if (D[j] - D[j - 1] <= gU) fill(U, D[j - 1], D[j]);
    }
    runScan(U, minS, S);
    // The order sets the priority: Z first takes in its extensions, then gives way to S, and T
    // keeps only what neither covers. Clearing T before X is merged would report the trains
    // reached by extension twice.
    for (std::size_t k = 0; k < N; ++k) Z[k] = Z[k] || X[k];
    for (std::size_t k = 0; k < N; ++k) {
        if (S[k]) Z[k] = false;
    }
    for (std::size_t k = 0; k < N; ++k) {
        if (Z[k] || S[k]) T[k] = false;
    }
    auto intervals = [&](const Mask& m) {
        EventList out;
        std::int32_t r = -1;
        // Returns the plain sum, left to right; the callers divide by the number of samples. The
        // order of addition affects the last bits, and the results are compared exactly.
        auto mean = [&](std::int32_t from, std::int32_t to) {
            double sum = 0.0;
            for (std::int32_t k = from; k <= to; ++k) sum = sum + a[static_cast<std::size_t>(k)];
            return sum;
        };
        for (std::int32_t j = 0; j < n; ++j) {
            const bool bit = m[static_cast<std::size_t>(j)];
            if (bit && r == -1) r = j;
            if (!bit && r != -1) {
                out.push_back({t[static_cast<std::size_t>(r)], t[static_cast<std::size_t>(j - 1)],
                               mean(r, j - 1) / static_cast<double>(j - r)});
                r = -1;
            }
        }
        // A run still open here ends at the last time of t, and its count comes from t.size()
        // rather than from n.
        if (r != -1 && r < static_cast<std::int32_t>(t.size())) {
            const auto last = static_cast<std::int32_t>(t.size()) - 1;
            out.push_back({t[static_cast<std::size_t>(r)], t.back(),
                           mean(r, last) / static_cast<double>(static_cast<std::int32_t>(t.size()) - r)});
        }
        return out;
    };
    DetectionResult result;
    result.SzTimes = intervals(Z);
    result.DischargeTimes = intervals(T);
    result.SETimes = intervals(S);
    return result;
}

std::vector<double> timeAxis(std::int32_t n, double fs) {
    std::vector<double> t(static_cast<std::size_t>(n));
    for (std::size_t j = 0; j < t.size(); ++j) t[j] = static_cast<double>(j) / fs;
    return t;
}

// Discharge lists built from gaps drawn around every limit that matters, so that trains,
// cores of about minZ, extensions of about lookX and chains of about minS all occur.
std::vector<std::int32_t> randomDischarges(std::mt19937_64& rng, std::int32_t n, double fs) {
    // The gap limits of trains, extensions and chains, in that order.
    const double limits[] = {std::ceil(2 * fs), std::ceil(10 * fs), 25 * fs};
    std::vector<std::int32_t> D;
    std::int32_t p = std::uniform_int_distribution<std::int32_t>(0, std::max(1, n / 10))(rng);
    std::uniform_int_distribution<int> pick(0, 9);
    while (p < n) {
        D.push_back(p);
        const int k = pick(rng);
        // Six draws in ten aim at the train limit, two at the extension limit and two at the chain
        // limit. A fifth of the draws with k == 9 use 60 s instead, which allows gaps well past
        // the chain limit and so splits chains.
        double limit = k < 6 ? limits[0] : (k < 8 ? limits[1] : limits[2]);
        if (k == 9 && pick(rng) < 2) limit = 60 * fs;
        // Two more than the limit lets a gap land just past it. The minimum gap of 1 keeps the
        // positions strictly ascending.
        const auto hi = static_cast<std::int32_t>(limit) + 2;
        p += std::uniform_int_distribution<std::int32_t>(1, std::max(1, hi))(rng);
    }
    // For n = 1 the start may be drawn as 1, which skips the loop; the list then gets position 0
    // instead of staying empty.
    if (D.empty()) D.push_back(n - 1);
    if (pick(rng) < 3 && D.back() != n - 1) D.push_back(n - 1);  // trains into the last sample
    return D;
}

TEST(ClassifyEvents, WordWiseMatchesTheLiteralTranscription) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Low rates shrink the limits so that short signals can hold the longest events: at 0.5, minS
    // is 150 samples, while at 3.7 it is 1110.
    const double rates[] = {1.0, 2.0, 1.05, 1.5, 3.7, 0.5, 0.1, 0.03};
    int withSz = 0, withSe = 0, withDischarge = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        const double fs = rates[trial % 8];
        const auto n = std::uniform_int_distribution<std::int32_t>(1, trial % 3 ? 900 : 2500)(rng);
        const auto D = randomDischarges(rng, n, fs);
        const auto t = timeAxis(n, fs);
        std::vector<double> a(static_cast<std::size_t>(n));
        // Scales from 1 to 100000 make a sum depend on the order of its additions, so the exact
        // comparison also catches a mean that was summed differently.
        for (auto& v : a) v = u(rng) * std::pow(10.0, std::floor(u(rng) * 6.0));  // mixed magnitudes
        const auto got = classifyEvents(D, n, fs, t, a);
        const auto want = literalClassify(D, n, fs, t, a);
        ASSERT_EQ(got.SzTimes, want.SzTimes) << "trial " << trial;
        ASSERT_EQ(got.DischargeTimes, want.DischargeTimes) << "trial " << trial;
        ASSERT_EQ(got.SETimes, want.SETimes) << "trial " << trial;
        withSz += !got.SzTimes.empty();
        withSe += !got.SETimes.empty();
        withDischarge += !got.DischargeTimes.empty();
    }
    // The random lists must reach every kind of event, or the comparison proves little.
    EXPECT_GT(withSz, 100);
    EXPECT_GT(withSe, 50);
    EXPECT_GT(withDischarge, 100);
}

// ---------------------------------------------------------------------------------------------
// Hand-made discharge lists. With a[j] = j the third value of an event [r, q] is (r + q) / 2.

struct Span {
    // Sample indices, both inclusive.
    std::int32_t first, last;
};

// One input and the sample spans expected from it. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct ClassCase {
    const char* name;
    double fs;
    std::int32_t n;
    std::vector<std::int32_t> D;
    std::vector<Span> sz, discharge, se;
};

class ClassifyCases : public ::testing::TestWithParam<ClassCase> {};

// Turns the expected spans into events and compares them with both implementations. Sums of whole
// numbers this small are exact in a double, and so are their halves, so no tolerance is needed: a
// span 5..8 must give exactly 6.5.
TEST_P(ClassifyCases, GivesTheExpectedEvents) {
    const auto& c = GetParam();
    const auto t = timeAxis(c.n, c.fs);
    std::vector<double> a(static_cast<std::size_t>(c.n));
    for (std::size_t j = 0; j < a.size(); ++j) a[j] = static_cast<double>(j);
    auto expected = [&](const std::vector<Span>& spans) {
        EventList out;
        for (const auto& s : spans) {
            out.push_back({t[static_cast<std::size_t>(s.first)], t[static_cast<std::size_t>(s.last)],
                           (s.first + s.last) / 2.0});
        }
        return out;
    };
    const auto got = classifyEvents(c.D, c.n, c.fs, t, a);
    EXPECT_EQ(got.SzTimes, expected(c.sz));
    EXPECT_EQ(got.DischargeTimes, expected(c.discharge));
    EXPECT_EQ(got.SETimes, expected(c.se));
    const auto literal = literalClassify(c.D, c.n, c.fs, t, a);
    EXPECT_EQ(got.SzTimes, literal.SzTimes);
    EXPECT_EQ(got.DischargeTimes, literal.DischargeTimes);
    EXPECT_EQ(got.SETimes, literal.SETimes);
}

// Both bounds are inclusive, but `to` appears only if the steps hit it: every(0, 280, 20) ends in
// 280, while every(18, 29, 2) would end in 28. The step must be positive or the loop would not
// end.
std::vector<std::int32_t> every(std::int32_t from, std::int32_t to, std::int32_t step) {
    std::vector<std::int32_t> v;
    for (std::int32_t p = from; p <= to; p += step) v.push_back(p);
    return v;
}

// Appends without sorting, so the second list must start after the first one ends to keep the
// positions ascending.
std::vector<std::int32_t> join(std::vector<std::int32_t> a, const std::vector<std::int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// fs = 1: gT 2, minZ 10, lookX 10, gU 25, minS 300.
// fs = 1.05: gT ceil(2.1) = 3, minZ trunc(10.5) = 10, lookX ceil(10.5) = 11, gU 26, minS 315.
INSTANTIATE_TEST_SUITE_P(
    HandMade, ClassifyCases,
    ::testing::Values(
        ClassCase{"single_discharge", 1, 20, {5}, {}, {}, {}},
        ClassCase{"gap_at_limit_forms_a_train", 1, 20, {3, 5}, {}, {{3, 5}}, {}},
        ClassCase{"gap_past_limit_leaves_nothing", 1, 20, {3, 6}, {}, {}, {}},
        ClassCase{"train_of_minZ_is_seizure_like", 1, 40, {10, 12, 14, 16, 18, 19}, {{10, 19}}, {}, {}},
        ClassCase{"train_of_minZ_minus_1_is_a_discharge", 1, 40, {10, 12, 14, 16, 18}, {}, {{10, 18}}, {}},
        ClassCase{"seizure_like_into_last_sample", 1, 30, join(every(18, 28, 2), {29}), {{18, 29}}, {}, {}},
        ClassCase{"short_train_into_last_sample", 1, 30, {25, 27, 29}, {}, {{25, 29}}, {}},
        ClassCase{"train_at_lookX_joins_with_gap_filled", 1, 60, join(every(10, 18, 2), {19, 29, 31}), {{10, 31}}, {}, {}},
        ClassCase{"train_at_lookX_plus_1_stays_apart", 1, 60, join(every(10, 18, 2), {19, 30, 32}), {{10, 19}}, {{30, 32}}, {}},
        ClassCase{"extension_chains_over_several_trains", 1, 80, join(every(10, 18, 2), {19, 28, 30, 40, 41, 60, 62}), {{10, 41}}, {{60, 62}}, {}},
        ClassCase{"isolated_discharge_does_not_carry_the_extension", 1, 60, join(every(10, 18, 2), {19, 25, 40, 42}), {{10, 19}}, {{40, 42}}, {}},
        ClassCase{"status_epilepticus_swallows_seizure_and_trains", 1, 400,
                  join(join(every(50, 70, 2), every(90, 350, 20)), {380, 382}), {}, {{380, 382}}, {{50, 350}}},
        ClassCase{"status_epilepticus_into_last_sample", 1, 320, join(every(10, 310, 20), {319}), {}, {}, {{10, 319}}},
        ClassCase{"chain_of_minS_is_status_epilepticus", 1, 350, join(every(0, 280, 20), {299}), {}, {}, {{0, 299}}},
        ClassCase{"chain_of_minS_minus_1_is_nothing", 1, 350, join(every(0, 280, 20), {298}), {}, {}, {}},
        ClassCase{"chain_gap_at_gU_joins", 1, 700, every(0, 300, 25), {}, {}, {{0, 300}}},
        ClassCase{"chain_gap_past_gU_breaks_it", 1, 700, join(every(0, 275, 25), every(301, 626, 25)), {}, {}, {{301, 626}}},
        ClassCase{"seizure_next_to_status_epilepticus", 1, 500,
                  join(every(10, 30, 2), every(60, 380, 20)), {{10, 30}}, {}, {{60, 380}}},
        ClassCase{"gap_limit_is_rounded_up", 1.05, 30, {5, 8}, {}, {{5, 8}}, {}},
        ClassCase{"gap_past_rounded_up_limit", 1.05, 30, {5, 9}, {}, {}, {}},
        ClassCase{"min_length_is_truncated", 1.05, 40, {5, 8, 11, 14}, {{5, 14}}, {}, {}},
        ClassCase{"lookX_is_rounded_up", 1.05, 60, {5, 8, 11, 14, 25, 28}, {{5, 28}}, {}, {}},
        ClassCase{"past_rounded_up_lookX", 1.05, 60, {5, 8, 11, 14, 26, 29}, {{5, 14}}, {{26, 29}}, {}},
        ClassCase{"fs_2_limits", 2, 80, join(every(4, 22, 4), {23, 43, 47}), {{4, 47}}, {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ClassifyEvents, UnusableInputGivesEmptyLists) {
    const auto t = timeAxis(10, 1.0);
    const std::vector<double> a(10, 1.0);
    const std::vector<std::int32_t> train{1, 3, 5};
    auto isEmpty = [](const DetectionResult& r) {
        return r.SzTimes.empty() && r.DischargeTimes.empty() && r.SETimes.empty();
    };
    // Proves that the unchanged input does give an event; without this, the empty results below
    // could come from the train itself rather than from the spoiled argument.
    ASSERT_FALSE(isEmpty(classifyEvents(train, 10, 1.0, t, a)));
    EXPECT_TRUE(isEmpty(classifyEvents(P{1, 3, 10}, 10, 1.0, t, a)));   // position past the end
    EXPECT_TRUE(isEmpty(classifyEvents(P{-1, 1, 3}, 10, 1.0, t, a)));   // negative position
    EXPECT_TRUE(isEmpty(classifyEvents(P{3, 1, 5}, 10, 1.0, t, a)));    // descending
    EXPECT_TRUE(isEmpty(classifyEvents(train, 11, 1.0, t, a)));        // n differs from t
    EXPECT_TRUE(isEmpty(classifyEvents(train, 10, 1.0, t, V{1.0})));    // a too short
    EXPECT_TRUE(isEmpty(classifyEvents(train, 0, 1.0, {}, {})));
    EXPECT_TRUE(isEmpty(classifyEvents(train, 10, std::nan(""), t, a)));
    EXPECT_TRUE(isEmpty(classifyEvents(P{}, 10, 1.0, t, a)));
}

TEST(ClassifyEvents, HugeRatesActAsUnlimitedLengths) {
    // 300 * fs far beyond the 32-bit range: no chain can be long enough, and nothing overflows.
    const auto t = timeAxis(10, 1.0);
    const std::vector<double> a(10, 1.0);
    const auto r = classifyEvents(P{1, 3, 5}, 10, 1e300, t, a);
    EXPECT_TRUE(r.SzTimes.empty());
    EXPECT_TRUE(r.SETimes.empty());
    // The gaps of 2 are far below the train limit, so samples 1..5 form one train that is too
    // short to be a seizure-like event. Its times come from t, which was built at rate 1, and the
    // mean of the ones is 1.
    EXPECT_EQ(r.DischargeTimes, (EventList{{1, 5, 1}}));
}

}  // namespace
