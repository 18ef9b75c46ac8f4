#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>

#include "korvane/driver/driver.hpp"

#include "tests/cpp/support.hpp"

namespace {

using korvane_test::TempFolder;

namespace fs = std::filesystem;
using korvane::ChannelData;
using korvane::ChannelDetectionResult;
using korvane::createFilePath;
using korvane::DetectionResult;
using korvane::detectAllChannels;
using korvane::expandTilde;

struct ChannelFilePathCase {
    std::string folder;
    int row;
    int col;
    std::string expected;
};

class ChannelFilePath : public ::testing::TestWithParam<ChannelFilePathCase> {};

// The path is a plain concatenation: a folder ending in a slash gives a double slash, and an empty
// folder gives a path in the root.
TEST_P(ChannelFilePath, JoinsFolderAndPosition) {
    const auto& c = GetParam();
    ChannelDetectionResult record;
    record.Row = c.row;
    record.Col = c.col;
    EXPECT_EQ(createFilePath(c.folder, record), c.expected);
}

// The lowest int is written as -2147483647 - 1 because 2147483648 by itself does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelFilePath,
    ::testing::Values(ChannelFilePathCase{"/tmp/run", 12, 7, "/tmp/run/channel_12_7.txt"},
                      ChannelFilePathCase{"/tmp/run/", 3, 14, "/tmp/run//channel_3_14.txt"},
                      ChannelFilePathCase{"", 0, 0, "/channel_0_0.txt"},
                      ChannelFilePathCase{"d", -1, -2147483647 - 1, "d/channel_-1_-2147483648.txt"}));

// Restores HOME after a test changes it.
class HomeGuard {
public:
    // Copies the text, since the pointer from getenv() may no longer be valid after the test calls
    // setenv().
    HomeGuard() {
        if (const char* h = std::getenv("HOME")) {
            saved_ = h;
            had_ = true;
        }
    }
    // had_ separates a HOME that was unset from one that was empty; restoring an unset one as ""
    // would change what later tests see. The destructor also runs when an ASSERT leaves the test
    // early.
    ~HomeGuard() {
        if (had_) {
            setenv("HOME", saved_.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }
    HomeGuard(const HomeGuard&) = delete;
    HomeGuard& operator=(const HomeGuard&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

// Only the first character is swapped for HOME, without looking up a user, so "~other" becomes
// "/home/labother". An empty HOME still counts as set and turns "~/rec.h5" into "/rec.h5".
TEST(ExpandTilde, OnlyALeadingTildeIsReplaced) {
    HomeGuard guard;
    setenv("HOME", "/home/lab", 1);
    EXPECT_EQ(expandTilde(""), "");
    EXPECT_EQ(expandTilde("rec/~x.h5"), "rec/~x.h5");
    EXPECT_EQ(expandTilde("~"), "/home/lab");
    EXPECT_EQ(expandTilde("~/data/rec.h5"), "/home/lab/data/rec.h5");
    EXPECT_EQ(expandTilde("~other/rec.h5"), "/home/labother/rec.h5");
    setenv("HOME", "", 1);
    EXPECT_EQ(expandTilde("~/rec.h5"), "/rec.h5");
}

TEST(ExpandTilde, WithoutHomeUsesTheUserDatabase) {
    HomeGuard guard;
    unsetenv("HOME");
    const std::string expanded = expandTilde("~/rec.h5");
    // The user database of the current user, or the unchanged path when it has no entry.
    ASSERT_FALSE(expanded.empty());
    if (expanded != "~/rec.h5") {
        EXPECT_EQ(expanded.front(), '/');
        // The suffix "/rec.h5" has seven characters; the home folder before it depends on the
        // machine and is only required to start with a slash.
        EXPECT_EQ(expanded.substr(expanded.size() - 7), "/rec.h5");
    }
}

// Positions run eight to a row: channel 11 has the value 11.0 in each sample and sits at {1, 3}.
std::vector<ChannelData> makeChannels(int count, std::size_t samples) {
    std::vector<ChannelData> channels;
    for (int c = 0; c < count; ++c) {
        ChannelData ch;
        ch.signal.assign(samples, static_cast<double>(c));
        ch.position = {c / 8, c % 8};
        channels.push_back(std::move(ch));
    }
    return channels;
}

TEST(DetectAllChannels, ResultsStayInChannelOrderWhateverFinishesFirst) {
    TempFolder folder;
    const auto channels = makeChannels(20, 7);
    // Earlier channels take longer, so later blocks finish first.
    auto detector = [](std::span<const double> x, double, std::span<const double>, bool, korvane::DetectorWorkspace&) {
        // Channel 0 sleeps 20 ms and channel 19 only 1 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(20 - x[0])));
        DetectionResult r;
        // The event carries the channel's number, so a result stored in the wrong slot is noticed.
        r.SzTimes.push_back({x[0], x[0], x[0]});
        return r;
    };
    const auto results = detectAllChannels(korvane_test::records(channels), 10.0, true, folder.path(), detector, 8);
    ASSERT_EQ(results.size(), 20u);
    for (int c = 0; c < 20; ++c) {
        EXPECT_EQ(results[c].Row, c / 8);
        EXPECT_EQ(results[c].Col, c % 8);
        EXPECT_EQ(results[c].signal, channels[c].signal);
        ASSERT_EQ(results[c].result.SzTimes.size(), 1u);
        EXPECT_EQ(results[c].result.SzTimes[0][0], static_cast<double>(c));
        const fs::path marker = createFilePath(folder.path(), results[c]);
        EXPECT_TRUE(fs::exists(marker));
        EXPECT_EQ(fs::file_size(marker), 0u);
    }
}

TEST(DetectAllChannels, TimeAxisIsOneDivisionPerSample) {
    TempFolder folder;
    const auto channels = makeChannels(1, 1000);
    const double rate = 3.0;  // j * (1/3) and j / 3 differ for some j
    std::vector<double> seen;
    auto detector = [&seen](std::span<const double>, double fs, std::span<const double> t, bool analysis, korvane::DetectorWorkspace&) {
        EXPECT_TRUE(analysis);
        EXPECT_EQ(fs, 3.0);
        seen.assign(t.begin(), t.end());
        return DetectionResult{};
    };
    // With one channel and one worker seen is written by a single call, and it is read only after
    // the stage has returned.
    detectAllChannels(korvane_test::records(channels), rate, true, folder.path(), detector, 1);
    ASSERT_EQ(seen.size(), 1000u);
    for (std::size_t j = 0; j < seen.size(); ++j) {
        ASSERT_EQ(seen[j], static_cast<double>(j) / rate) << j;
    }
}

// One worker takes the channels in order, so at the call for channel c the marker of c - 1 must
// already exist and its own must not. All four channels lie in row 0, which lets the probe step
// back by changing Col alone.
TEST(DetectAllChannels, MarkerOfAChannelAppearsAfterItsResultIsStored) {
    TempFolder folder;
    const auto channels = makeChannels(4, 3);
    std::atomic<int> checked{0};
    auto detector = [&](std::span<const double> x, double, std::span<const double>, bool, korvane::DetectorWorkspace&) {
        const int c = static_cast<int>(x[0]);
        ChannelDetectionResult probe;
        probe.Row = c / 8;
        probe.Col = c % 8;
        EXPECT_FALSE(fs::exists(createFilePath(folder.path(), probe))) << c;
        if (c > 0) {
            probe.Col = (c - 1) % 8;
            EXPECT_TRUE(fs::exists(createFilePath(folder.path(), probe))) << c;
        }
        ++checked;
        return DetectionResult{};
    };
    detectAllChannels(korvane_test::records(channels), 1.0, false, folder.path(), detector, 1);
    // Without this count the checks inside the lambda could pass by never running.
    EXPECT_EQ(checked.load(), 4);
}

TEST(DetectAllChannels, ZeroWorkersRunsOneAndNoChannelsGivesAnEmptyList) {
    TempFolder folder;
    auto detector = [](std::span<const double>, double, std::span<const double>, bool, korvane::DetectorWorkspace&) { return DetectionResult{}; };
    // The temporary channels live until the end of the full statement, so anything records()
    // refers to in them stays valid during the call.
    EXPECT_EQ(detectAllChannels(korvane_test::records(makeChannels(5, 2)), 1.0, true, folder.path(), detector, 0).size(), 5u);
    EXPECT_TRUE(detectAllChannels({}, 1.0, true, folder.path(), detector, 4).empty());
}

TEST(DetectAllChannels, AWorkerFailureIsRethrownAfterEveryWorkerFinished) {
    TempFolder folder;
    const auto channels = makeChannels(16, 2);
    std::atomic<int> running{0};
    std::atomic<int> done{0};
    auto detector = [&](std::span<const double> x, double, std::span<const double>, bool, korvane::DetectorWorkspace&) {
        ++running;
        // The throw comes before --running, so the failing call leaves the counter one too high
        // for good. Four workers take four channels each, and channel 5 is the second of its
        // block.
        if (x[0] == 5.0) {
            throw std::bad_alloc();
        }
        // The failure comes after about 20 ms, while the other blocks need about 80 ms each. A
        // stage that rethrew without waiting would be caught with calls still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
        --running;
        return DetectionResult{};
    };
    EXPECT_THROW(detectAllChannels(korvane_test::records(channels), 1.0, true, folder.path(), detector, 4), std::bad_alloc);
    EXPECT_EQ(running.load(), 1);  // only the failed call is left "running": every other call returned
    EXPECT_EQ(done.load(), 13);    // the failing block [4, 8) stops at channel 5
}

// A marker that cannot be created is not an error: the results still come back in full, and the
// folder is not created on the way.
TEST(DetectAllChannels, MissingFolderCreatesNothingAndFailsNothing) {
    const auto channels = makeChannels(3, 2);
    auto detector = [](std::span<const double>, double, std::span<const double>, bool, korvane::DetectorWorkspace&) { return DetectionResult{}; };
    const std::string missing = "/nonexistent-korvane-folder/sub";
    const auto results = detectAllChannels(korvane_test::records(channels), 1.0, true, missing, detector, 2);
    EXPECT_EQ(results.size(), 3u);
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
