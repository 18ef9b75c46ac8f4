// The time axis a worker hands to the detector is kept from channel to channel of its block:
// every call must still see exactly j / fs for its own channel's length.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "korvane/driver/driver.hpp"

#include "tests/cpp/support.hpp"

namespace {

using korvane::ChannelData;
using korvane::DetectionResult;

TEST(DetectAllChannels, ReusedTimeAxisFollowsEachChannelsLength) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("korvane-time-axis-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // One worker, so that one time axis meets every length in turn: equal, shorter, longer,
    // empty and back.
    const std::vector<std::size_t> lengths = {5, 5, 3, 7, 7, 0, 4};
    std::vector<ChannelData> channels;
    for (std::size_t c = 0; c < lengths.size(); ++c) {
        ChannelData channel;
        channel.signal.assign(lengths[c], static_cast<double>(c));
        channel.position = {static_cast<std::int32_t>(c), 0};
        channels.push_back(std::move(channel));
    }
    const double rate = 3.0;  // j * (1/3) and j / 3 differ for some j
    std::mutex seenLock;
    std::vector<std::vector<double>> seen(lengths.size());
    auto detector = [&](std::span<const double> x, double, std::span<const double> t, bool, korvane::DetectorWorkspace&) {
        const std::lock_guard<std::mutex> guard(seenLock);
        const std::size_t c = x.empty() ? 5 : static_cast<std::size_t>(x[0]);
        seen[c].assign(t.begin(), t.end());
        return DetectionResult{};
    };
    korvane::detectAllChannels(korvane_test::records(channels), rate, true, folder.string(), detector, 1);
    for (std::size_t c = 0; c < lengths.size(); ++c) {
        ASSERT_EQ(seen[c].size(), lengths[c]) << "channel " << c;
        for (std::size_t j = 0; j < lengths[c]; ++j) {
            EXPECT_EQ(seen[c][j], static_cast<double>(j) / rate) << "channel " << c << " sample " << j;
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
