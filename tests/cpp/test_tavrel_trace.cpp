// Native checks of the trace analysis arithmetic: the hand-written binary search and the
// negation-free downward scan against their straightforward forms, views of every layout,
// and the conversions that must stay defined for any setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "tavrel/analyzer/trace.hpp"

namespace {

using tavrel::ElementView;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Draws NaN, -0.0 and infinity with a chance of one in twenty each, and otherwise whole numbers
// from -3 to 6, a range narrow enough to give many ties. With sorted set, NaN is removed first
// because it breaks the strict weak ordering std::sort requires, so the result can be shorter than
// n.
std::vector<double> randomValues(std::mt19937_64& rng, std::size_t n, bool sorted) {
    std::uniform_int_distribution<int> small(-3, 6);
    std::uniform_int_distribution<int> special(0, 19);
    std::vector<double> v(n);
    for (auto& x : v) {
        const int pick = special(rng);
        x = pick == 0 ? kNaN : pick == 1 ? -0.0 : pick == 2 ? kInf : static_cast<double>(small(rng));
    }
    if (sorted) {
        std::erase_if(v, [](double x) { return std::isnan(x); });
        std::sort(v.begin(), v.end());
    }
    return v;
}

TEST(TavrelLowerBound, SameIndexAsStdLowerBoundOnAnyInput) {
    std::mt19937_64 rng(11);
    // -4 lies below the finite values and 7 above them, 0.5 falls between two neighbours, and the
    // two zeros compare equal and so must give the same index.
    const double bounds[] = {-4, -0.0, 0.0, 0.5, 2, 7, kInf, -kInf, kNaN};
    for (int round = 0; round < 400; ++round) {
        // Since 23 is odd, each length from 0 to 22 comes up both sorted and unsorted. On unsorted
        // values the index depends on which positions are probed, so a search that halves the
        // range differently could disagree here.
        const auto values = randomValues(rng, static_cast<std::size_t>(round % 23), round % 2 == 0);
        for (const double bound : bounds) {
            const auto expected = std::lower_bound(values.begin(), values.end(), bound) - values.begin();
            EXPECT_EQ(tavrel::lowerBound(ElementView(values.data(), values.size()), bound),
                      static_cast<std::size_t>(expected));
        }
    }
}

// No value compares less than NaN, so the search keeps moving left until it reaches index 0.
TEST(TavrelLowerBound, NaNBoundGivesFirstIndex) {
    const std::vector<double> t{0, 1, 2, 3};
    EXPECT_EQ(tavrel::lowerBound(ElementView(t.data(), t.size()), kNaN), 0u);
}

TEST(TavrelFindPeaks, DownwardScanEqualsUpwardScanOfNegatedCopy) {
    std::mt19937_64 rng(5);
    const double thresholds[] = {-2, -0.0, 0.0, 1, 3, kNaN, -kInf};
    const std::int32_t distances[] = {-1, 0, 1, 2, 5, std::numeric_limits<std::int32_t>::max()};
    for (int round = 0; round < 300; ++round) {
        const auto values = randomValues(rng, static_cast<std::size_t>(round % 40), false);
        std::vector<double> negated(values.size());
        std::transform(values.begin(), values.end(), negated.begin(), [](double x) { return -x; });
        for (const double threshold : thresholds) {
            for (const std::int32_t distance : distances) {
                // The threshold is passed unchanged to both calls, so in the downward scan it
                // applies to the negated sample: a threshold of 1 concerns values below zero, not
                // values near 1.
                EXPECT_EQ(tavrel::findPeakIndices(ElementView(values.data(), values.size()), threshold,
                                                  distance, true),
                          tavrel::findPeakIndices(ElementView(negated.data(), negated.size()), threshold,
                                                  distance));
            }
        }
    }
}

TEST(TavrelFindPeaks, GreedySpacingFromLastAcceptedPeak) {
    const std::vector<double> x{0, 5, 0, 9, 0, 7, 0, 0, 8, 0};
    const ElementView v(x.data(), x.size());
    // The local maxima are at 1, 3, 5 and 8. Index 3 is only 2 after index 1 and is dropped
    // although it is the highest; 5 is 4 after 1, and 8 is exactly 3 after 5, which is enough.
    EXPECT_EQ(tavrel::findPeakIndices(v, 1.0, 3), (std::vector<std::uint64_t>{1, 5, 8}));
    EXPECT_EQ(tavrel::findPeakIndices(v, 1.0, 0), (std::vector<std::uint64_t>{1, 3, 5, 8}));
    // A negative distance leaves just the first peak, unlike 0, which keeps them all.
    EXPECT_EQ(tavrel::findPeakIndices(v, 1.0, -1), (std::vector<std::uint64_t>{1}));
    // The threshold is strict: the peak of exactly 8 at index 8 is left out.
    EXPECT_EQ(tavrel::findPeakIndices(v, 8.0, 1), (std::vector<std::uint64_t>{3}));
}

struct Layout {
    const char* name;
    std::ptrdiff_t strideElements;  // spacing in a backing store of doubles
    bool reversed;
};

TEST(TavrelAnalyzeTrace, WorkedExampleThroughEveryLayout) {
    const std::vector<double> signal{1, 1, 2, 1, 1, 1, 3, 9, 4, 6, 1, 1, 1, -6, 1, 1, 8, 2, 1, 1};
    std::vector<double> time(signal.size());
    for (std::size_t i = 0; i < time.size(); ++i) time[i] = static_cast<double>(i);
    const tavrel::TraceSettings settings{1.0, 5, 4, 10.0};
    const std::vector<Layout> layouts{{"contiguous", 1, false}, {"step3", 3, false}, {"reversed", 1, true},
                                      {"reversed step2", 2, true}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::size_t n = signal.size();
        const auto stride = static_cast<std::size_t>(layout.strideElements);
        // Slots between elements stay NaN, so a view that steps wrongly picks up NaN instead of a
        // plausible sample.
        std::vector<double> tStore(n * stride, kNaN);
        std::vector<double> sStore(n * stride, kNaN);
        for (std::size_t i = 0; i < n; ++i) {
            // Reversed layouts store element 0 last. With 20 samples and a step of 2, element 0
            // sits in slot 38 and element 19 in slot 0, so the view starts at slot 38 and steps by
            // -16 bytes.
            const std::size_t at = layout.reversed ? (n - 1 - i) * stride : i * stride;
            tStore[at] = time[i];
            sStore[at] = signal[i];
        }
        const auto byteStride = static_cast<std::ptrdiff_t>(sizeof(double)) * layout.strideElements *
                                (layout.reversed ? -1 : 1);
        const double* tFirst = layout.reversed ? &tStore[(n - 1) * stride] : tStore.data();
        const double* sFirst = layout.reversed ? &sStore[(n - 1) * stride] : sStore.data();
        const auto got = tavrel::analyzeTrace(ElementView(tFirst, n, byteStride), ElementView(sFirst, n, byteStride),
                                              0.0, 20.0, settings);
        // Upward and downward peaks come back merged in time order, with their signed values. The
        // slope point is the 3 at time 6, from which the signal jumps to 9.
        EXPECT_EQ(got.peakTimes, (std::vector<double>{7, 13, 16}));
        EXPECT_EQ(got.peakValues, (std::vector<double>{9, -6, 8}));
        EXPECT_EQ(got.maxSlopeTimes, (std::vector<double>{6}));
        EXPECT_EQ(got.maxSlopeValues, (std::vector<double>{3}));
    }
}

TEST(TavrelAnalyzeTrace, UnalignedElementsAreRead) {
    const std::vector<double> values{0, 0, 2, 4, 6, 20, 0, 0, 0, 0, 0, 0};
    std::vector<std::byte> packed(values.size() * 9 + 1);
    std::vector<double> time(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A 9-byte step from offset 1 takes the elements through every remainder modulo 8, so most
        // are misaligned for double. They are written with memcpy because storing through a
        // misaligned double pointer is undefined.
        std::memcpy(&packed[1 + 9 * i], &values[i], sizeof(double));
        time[i] = static_cast<double>(i);
    }
    const auto got = tavrel::analyzeTrace(ElementView(time.data(), time.size()),
                                          ElementView(&packed[1], values.size(), 9), -kInf, kInf,
                                          tavrel::TraceSettings{1.0, 50, 4, 35.0});
    EXPECT_EQ(got.peakTimes, (std::vector<double>{5}));
    EXPECT_EQ(got.maxSlopeTimes, (std::vector<double>{4}));
}

TEST(TavrelAnalyzeTrace, WindowEndingBeforeItsStartIsALengthError) {
    const std::vector<double> t{0, 1, 2, 3, 4};
    const ElementView v(t.data(), t.size());
    // Positions decide, not the times themselves: 3.0 and 1.0 fall on indexes 3 and 1, so the end
    // precedes the start. Below, 9.0 and 7.0 both lie past the last time and fall on index 5,
    // which is merely an empty window.
    EXPECT_THROW(tavrel::analyzeTrace(v, v, 3.0, 1.0, {}), std::length_error);
    EXPECT_TRUE(tavrel::analyzeTrace(v, v, 9.0, 7.0, {}).peakTimes.empty());
    EXPECT_TRUE(tavrel::analyzeTrace(ElementView(), ElementView(), 0.0, 1.0, {}).peakTimes.empty());
}

TEST(TavrelMedian, EmptyInputIsRefused) {
    EXPECT_THROW(tavrel::medianEstimate({}), std::invalid_argument);
    // An even count gives the upper of the two middle values, 3, rather than their mean of 2.5.
    EXPECT_EQ(tavrel::medianEstimate({4, 1, 3, 2}), 3.0);
}

TEST(TavrelBaselineWindow, TenthOfRateTruncatedAndSaturated) {
    struct Case {
        double rate;
        std::int32_t window;
    };
    // Truncation is toward zero, so -15 gives -1.5 and then -1, where rounding down would give -2.
    // The large rates sit on both sides of the limits: 21474836479 gives 2147483647.9, which still
    // truncates into range, while 21474836480 gives 2147483648 and must be clamped. Converting an
    // out-of-range double or NaN to an integer is undefined in C++, so these cases have to be
    // settled before the cast.
    const Case cases[] = {{100, 10}, {99.9, 9}, {-15, -1}, {30, 3}, {0, 0}, {kNaN, 0},
                          {21474836479.0, 2147483647}, {21474836480.0, 2147483647},
                          {-21474836489.0, -2147483647 - 1}, {-21474836490.0, -2147483647 - 1},
                          {kInf, 2147483647}, {-kInf, -2147483647 - 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(tavrel::baselineWindowFromRate(c.rate), c.window) << c.rate;
    }
}

}  // namespace
