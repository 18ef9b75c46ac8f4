#include <gtest/gtest.h>

#include "korvane/driver/driver.hpp"

namespace {

using korvane::channelBlocks;

TEST(ChannelBlocks, FirstBlocksTakeTheRemainder) {
    const auto blocks = channelBlocks(20, 8);
    const std::vector<std::size_t> lengths{3, 3, 3, 3, 2, 2, 2, 2};
    ASSERT_EQ(blocks.size(), lengths.size());
    std::size_t expectedFirst = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        EXPECT_EQ(blocks[k].first, expectedFirst);
        EXPECT_EQ(blocks[k].second - blocks[k].first, lengths[k]) << "block " << k;
        expectedFirst = blocks[k].second;
    }
}

TEST(ChannelBlocks, SurplusWorkersGetEmptyRanges) {
    const auto blocks = channelBlocks(3, 8);
    ASSERT_EQ(blocks.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(blocks[k].second - blocks[k].first, k < 3 ? 1u : 0u);
    }
    EXPECT_EQ(blocks.back().second, 3u);
    for (const auto& b : channelBlocks(0, 4)) {
        EXPECT_EQ(b.first, b.second);
    }
}

}  // namespace
