// The driver's use of the machine: the conversion spread over the workers against the walk of
// one channel at a time.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "korvane/driver/driver.hpp"

#include "tests/cpp/literal.hpp"
#include "tests/cpp/support.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::reader_detail::Conversion;
using korvane::reader_detail::RawRecording;

using korvane_test::sameBits;

struct ConversionCase {
    std::size_t channels;
    std::size_t frames;
    unsigned workers;
};

class ConversionOnWorkers : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionOnWorkers, EachChannelIsItsOwnWalk) {
    const auto [channels, frames, workers] = GetParam();
    // The seed comes from the case itself, so a failing case draws the same samples on every run.
    std::mt19937 rng(static_cast<unsigned>(channels * 31 + frames + workers));
    std::uniform_int_distribution<int> sample(-32768, 32767);
    RawRecording recording;
    // Spare samples past frames x channels (a raw dataset longer than the frame count): the
    // workers must leave them out.
    std::vector<std::int16_t> raw(frames * channels + 3);
    for (auto& r : raw) r = static_cast<std::int16_t>(sample(rng));
    // The buffer carries the spare samples too; frames and channels, set next, tell the conversion
    // where the real data ends.
    recording.raw = std::make_unique<std::int16_t[]>(raw.size());
    std::copy(raw.begin(), raw.end(), recording.raw.get());
    recording.frames = frames;
    recording.channels = channels;
    recording.conversion = korvane::reader_detail::attributeConversion(-4125.0, 4125.0, 0.0, 4095.0);
    // Each channel gets a position of its own, so a record in the wrong slot shows. Channel 0 is
    // at (1, -7), channel 64 at (1, -6) and channel 1024 at (1, 9).
    for (std::size_t c = 0; c < channels; ++c) {
        recording.rows.push_back(static_cast<std::int32_t>(c % 64) + 1);
        recording.cols.push_back(static_cast<std::int32_t>(c / 64) - 7);
    }
    const auto expected =
        korvane_test::straightforwardExtraction(raw, frames, channels, recording.conversion, recording.rows, recording.cols);
    const auto records = korvane::convertAllChannels(recording, workers);
    ASSERT_EQ(records.size(), channels);
    for (std::size_t c = 0; c < channels; ++c) {
        EXPECT_EQ(records[c].Row, expected[c].position[0]) << c;
        EXPECT_EQ(records[c].Col, expected[c].position[1]) << c;
        ASSERT_TRUE(sameBits(records[c].signal, expected[c].signal)) << "channel " << c;
        EXPECT_TRUE(records[c].result.SzTimes.empty() && records[c].result.DischargeTimes.empty() &&
                    records[c].result.SETimes.empty());
    }
}

// Channel counts that do not divide among the workers, fewer channels than workers, no frames.
INSTANTIATE_TEST_SUITE_P(Blocks, ConversionOnWorkers,
                         ::testing::Values(ConversionCase{13, 4001, 5}, ConversionCase{7, 999, 3},
                                           ConversionCase{3, 500, 8}, ConversionCase{1, 20000, 4},
                                           ConversionCase{1025, 37, 15}, ConversionCase{64, 1200, 1},
                                           ConversionCase{9, 0, 4}, ConversionCase{0, 100, 4}),
                         [](const auto& p) {
                             // GoogleTest wants unique names of letters, digits and underscores;
                             // the case {13, 4001, 5} becomes C13F4001W5.
                             std::ostringstream name;
                             name << "C" << p.param.channels << "F" << p.param.frames << "W" << p.param.workers;
                             return name.str();
                         });

}  // namespace
