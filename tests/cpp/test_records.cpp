/*
 * Pins down the value semantics of the two result records: zeroed and empty by default, deep when
 * copied, and emptied when moved from. A shared sample result is put into a channel record, which
 * is then moved or copied, and both sides are compared afterwards. The move test follows one
 * signal buffer through construction and then assignment by its address.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "korvane/records/records.hpp"

namespace {

using korvane::ChannelDetectionResult;
using korvane::DetectionResult;

// The discharge list has two entries and the others one, so a size check can tell it apart, and no
// number occurs twice.
DetectionResult sampleResult() {
    DetectionResult r;
    r.SzTimes = {{1.0, 2.0, 3.0}};
    r.DischargeTimes = {{4.0, 5.0, 6.0}, {7.0, 8.0, 9.0}};
    r.SETimes = {{10.0, 11.0, 12.0}};
    return r;
}

TEST(Records, DefaultsAreZeroAndEmpty) {
    const ChannelDetectionResult c;
    EXPECT_EQ(c.Row, 0);
    EXPECT_EQ(c.Col, 0);
    EXPECT_TRUE(c.signal.empty());
    EXPECT_TRUE(c.result.SzTimes.empty());
    EXPECT_TRUE(c.result.DischargeTimes.empty());
    EXPECT_TRUE(c.result.SETimes.empty());
    // std::vector moves copyable elements on reallocation only if their move constructor cannot
    // throw; otherwise it copies them, signal buffers included.
    static_assert(std::is_nothrow_move_constructible_v<ChannelDetectionResult>);
    static_assert(std::is_nothrow_move_assignable_v<ChannelDetectionResult>);
}

TEST(Records, MoveTransfersTheListsAndEmptiesTheSource) {
    ChannelDetectionResult source;
    source.Row = 3;
    source.Col = 7;
    source.signal = {0.5, -0.5, 1.5};
    source.result = sampleResult();
    const double* samples = source.signal.data();

    ChannelDetectionResult moved(std::move(source));
    EXPECT_EQ(moved.Row, 3);
    EXPECT_EQ(moved.Col, 7);
    EXPECT_EQ(moved.signal.data(), samples);  // the very buffer, not a copy
    EXPECT_EQ(moved.signal, (std::vector<double>{0.5, -0.5, 1.5}));
    EXPECT_EQ(moved.result.DischargeTimes.size(), 2u);
    // NOLINTBEGIN(bugprone-use-after-move)
    EXPECT_TRUE(source.signal.empty());
    EXPECT_TRUE(source.result.SzTimes.empty());
    EXPECT_TRUE(source.result.DischargeTimes.empty());
    EXPECT_TRUE(source.result.SETimes.empty());

    ChannelDetectionResult assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.signal.data(), samples);
    EXPECT_TRUE(moved.signal.empty());
    EXPECT_TRUE(moved.result.SETimes.empty());
    // NOLINTEND(bugprone-use-after-move)
}

TEST(Records, CopiesAreIndependent) {
    const DetectionResult source = sampleResult();
    DetectionResult copy = source;
    copy.SzTimes.push_back({20.0, 21.0, 22.0});
    // Writes to an inner element, so a copy that shared nested storage would show -1.0 in the
    // source instead of 5.0.
    copy.DischargeTimes[0][1] = -1.0;
    copy.SETimes.clear();
    EXPECT_EQ(source.SzTimes.size(), 1u);
    EXPECT_EQ(source.DischargeTimes[0][1], 5.0);
    EXPECT_EQ(source.SETimes.size(), 1u);

    ChannelDetectionResult channel;
    channel.signal = {1.0, 2.0};
    channel.result = source;
    ChannelDetectionResult channelCopy = channel;
    channelCopy.signal[0] = 9.0;
    channelCopy.result.SzTimes.clear();
    EXPECT_EQ(channel.signal[0], 1.0);
    EXPECT_EQ(channel.result.SzTimes.size(), 1u);
}

}  // namespace
