// The one header reader under its policies: the module's printed lines and exceptions, the
// engine's one-line refusals and the tools' inspection, on small recordings each with one flaw of
// its header.
#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/recording.hpp"
#include "korvane/reader/error_stack.hpp"
#include "korvane/reader/header.hpp"
#include "korvane/reader/reader.hpp"
#include "tests/cpp/recording_file.hpp"
#include "tests/cpp/support.hpp"

namespace {

using korvane::reader_detail::HeaderPolicy;
using korvane_test::TempFolder;
using Step = HeaderPolicy::Step;

constexpr std::int32_t kRows[] = {3, 1, 4};
constexpr std::int32_t kCols[] = {2, 7, 1};
constexpr std::size_t kChannels = 3;
constexpr std::size_t kFrames = 5;

struct Entry {
    std::int32_t Row;
    std::int32_t Col;
};

H5::CompType entryType() {
    H5::CompType type(sizeof(Entry));
    type.insertMember("Row", HOFFSET(Entry, Row), H5::PredType::NATIVE_INT32);
    type.insertMember("Col", HOFFSET(Entry, Col), H5::PredType::NATIVE_INT32);
    return type;
}

// What a fixture's writer may change of the well-formed recording.
struct Flaws {
    bool omitBitDepth = false;
    int attributes = 4;          // how many of the four conversion attributes are written
    int tableRank = 1;
    bool tableOfIntegers = false;
    int rawRank = 1;
};

std::string writeFixture(const TempFolder& folder, const Flaws& flaws) {
    const std::string path = folder.file("rec.h5");
    H5::H5File file(path, H5F_ACC_TRUNC);
    file.createGroup("/3BRecInfo");
    H5::Group vars = file.createGroup("/3BRecInfo/3BRecVars");
    korvane_test::writeScalar(vars, "NRecFrames", static_cast<double>(kFrames));
    korvane_test::writeScalar(vars, "SamplingRate", 2000.0);
    korvane_test::writeScalar(vars, "SignalInversion", 1.0);
    korvane_test::writeScalar(vars, "MaxVolt", 4125.0);
    korvane_test::writeScalar(vars, "MinVolt", -4125.0);
    if (!flaws.omitBitDepth) korvane_test::writeScalar(vars, "BitDepth", 12.0);
    H5::Group root = file.openGroup("/");
    const char* names[] = {"MinAnalogValue", "MaxAnalogValue", "MinDigitalValue", "MaxDigitalValue"};
    const double values[] = {-4125.0, 4125.0, 0.0, 4095.0};
    for (int k = 0; k < flaws.attributes; ++k) korvane_test::writeAttribute(root, names[k], values[k]);

    file.createGroup("/3BRecInfo/3BMeaStreams");
    H5::Group streams = file.createGroup("/3BRecInfo/3BMeaStreams/Raw");
    const hsize_t flat[1] = {kChannels};
    const hsize_t square[2] = {1, kChannels};
    const H5::DataSpace tableSpace(flaws.tableRank, flaws.tableRank == 1 ? flat : square);
    if (flaws.tableOfIntegers) {
        const std::int32_t plain[kChannels] = {1, 2, 3};
        streams.createDataSet("Chs", H5::PredType::NATIVE_INT32, tableSpace).write(plain, H5::PredType::NATIVE_INT32);
    } else {
        std::vector<Entry> entries;
        for (std::size_t c = 0; c < kChannels; ++c) entries.push_back({kRows[c], kCols[c]});
        streams.createDataSet("Chs", entryType(), tableSpace).write(entries.data(), entryType());
    }

    std::vector<std::int16_t> raw(kChannels * kFrames);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::int16_t>(i * 37 % 4096);
    std::vector<hsize_t> dims{raw.size()};
    if (flaws.rawRank == 2) dims = {kFrames, kChannels};
    korvane_test::writeRawSamples(file, raw, dims);
    return path;
}

// A policy that keeps what it is told and rethrows every failure.
class Recorder final : public HeaderPolicy {
public:
    [[noreturn]] void failed(Step step, const std::string& object) override {
        steps.emplace_back(step, object);
        throw;
    }
    void attributeUnusable(const char* name, const std::string& reason) override {
        unusable.push_back(std::string(name) + ": " + reason);
    }
    void tableStarting() override { events.push_back("starting"); }
    void tableRead(std::size_t channels) override { events.push_back("read " + std::to_string(channels)); }
    std::uint64_t mostChannels() const override { return most; }

    std::uint64_t most = 100;
    std::vector<std::pair<Step, std::string>> steps;
    std::vector<std::string> unusable;
    std::vector<std::string> events;
};

korvane::reader_detail::Header readWith(const std::string& path, Recorder& policy) {
    const std::lock_guard<std::mutex> hdf5(korvane::hdf5Mutex());
    const H5::H5File file(path, H5F_ACC_RDONLY);
    return korvane::reader_detail::readHeader(file, policy);
}

TEST(Header, ReadsEveryFactOnceInItsOrder) {
    TempFolder folder;
    Recorder policy;
    const auto header = readWith(writeFixture(folder, {}), policy);
    EXPECT_EQ(header.nRecFrames, static_cast<double>(kFrames));
    EXPECT_EQ(header.samplingRate, 2000.0);
    EXPECT_EQ((std::vector<double>{header.signalInversion, header.maxVolt, header.minVolt, header.bitDepth}),
              (std::vector<double>{1.0, 4125.0, -4125.0, 12.0}));
    EXPECT_TRUE(header.attributeConversion);
    EXPECT_EQ(header.conversionReason, "");
    const auto expected = korvane::reader_detail::attributeConversion(-4125.0, 4125.0, 0.0, 4095.0);
    EXPECT_EQ(header.conversion.coefficient, expected.coefficient);
    EXPECT_EQ(header.conversion.constant, expected.constant);
    EXPECT_EQ(header.rows, std::vector<std::int32_t>(std::begin(kRows), std::end(kRows)));
    EXPECT_EQ(header.cols, std::vector<std::int32_t>(std::begin(kCols), std::end(kCols)));
    EXPECT_EQ(header.rawSamples, kChannels * kFrames);
    EXPECT_EQ(header.rawClass, H5T_INTEGER);
    EXPECT_EQ(header.rawItemSize, 2u);
    EXPECT_EQ(policy.events, (std::vector<std::string>{"starting", "read 3"}));
    EXPECT_TRUE(policy.steps.empty());
    EXPECT_TRUE(policy.unusable.empty());
}

TEST(Header, FirstUnusableAttributeSelectsTheFallbackAndNamesTheReason) {
    TempFolder folder;
    Recorder policy;
    const auto header = readWith(writeFixture(folder, {.attributes = 2}), policy);
    EXPECT_FALSE(header.attributeConversion);
    EXPECT_EQ(header.conversionReason, "Attribute 'MinDigitalValue' does not exist in root");
    EXPECT_EQ(policy.unusable, std::vector<std::string>{"MinDigitalValue: " + header.conversionReason});
    const auto fallback = korvane::reader_detail::fallbackConversion(4125.0, -4125.0, 1.0, 12.0);
    EXPECT_EQ(header.conversion.coefficient, fallback.coefficient);
    EXPECT_EQ(header.conversion.constant, fallback.constant);
    EXPECT_EQ(header.conversion.divisor, fallback.divisor);
}

TEST(Header, TableBeyondThePolicysCountIsRefusedBeforeItsRead) {
    TempFolder folder;
    Recorder policy;
    policy.most = 2;
    try {
        readWith(writeFixture(folder, {}), policy);
        FAIL() << "no refusal";
    } catch (const korvane::reader_detail::HeaderFault& fault) {
        EXPECT_EQ(fault.kind(), korvane::reader_detail::HeaderFault::Kind::TooManyChannels);
        EXPECT_EQ(fault.count(), kChannels);
    }
    EXPECT_EQ(policy.steps, (std::vector<std::pair<Step, std::string>>{{Step::Table, "/3BRecInfo/3BMeaStreams/Raw/Chs"}}));
    EXPECT_EQ(policy.events, std::vector<std::string>{"starting"});
}

// A policy that keeps every failure and lets the read go on, as the tools' inspection does.
class Keeper final : public HeaderPolicy {
public:
    void failed(Step step, const std::string& object) override { steps.emplace_back(step, object); }
    void finished(const korvane::reader_detail::Header& header) override { finishedWith.push_back(header.rows.size()); }
    std::uint64_t mostChannels() const override { return 100; }

    std::vector<std::pair<Step, std::string>> steps;
    std::vector<std::size_t> finishedWith;
};

TEST(Header, APolicyThatKeepsFailuresSeesEveryFaultyPartWhileTheOthersAreRead) {
    TempFolder folder;
    const std::string path = writeFixture(folder, {.omitBitDepth = true, .tableRank = 2});
    Keeper policy;
    const std::lock_guard<std::mutex> hdf5(korvane::hdf5Mutex());
    std::string stack;
    const korvane::reader_detail::ScopedErrorCapture quiet(stack);
    const H5::H5File file(path, H5F_ACC_RDONLY);
    H5::DataSet raw;
    const auto header = korvane::reader_detail::readHeader(file, policy, &raw);
    EXPECT_EQ(policy.steps, (std::vector<std::pair<Step, std::string>>{
                                {Step::Scalar, "/3BRecInfo/3BRecVars/BitDepth"},
                                {Step::Table, "/3BRecInfo/3BMeaStreams/Raw/Chs"}}));
    EXPECT_EQ(policy.finishedWith, std::vector<std::size_t>{0});
    EXPECT_EQ(header.bitDepth, 0.0);
    EXPECT_EQ(header.maxVolt, 4125.0);
    EXPECT_EQ(header.samplingRate, 2000.0);
    EXPECT_TRUE(header.attributeConversion);
    EXPECT_TRUE(header.rows.empty());
    EXPECT_EQ(header.rawSamples, kChannels * kFrames);
    EXPECT_EQ(raw.getSpace().getSimpleExtentNpoints(), static_cast<hssize_t>(kChannels * kFrames));
}

// ---------------------------------------------------------------------------------------------
// The three policies on the same flaws: the module's, the engine's and the tools' inspection.

struct Outcome {
    std::string out, err;
    std::optional<std::string> message;  // what the module threw
};

Outcome throughTheModule(const std::string& path) {
    Outcome outcome;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        korvane::get_cat_envelop(path);
    } catch (const std::exception& e) {
        outcome.message = e.what();
    }
    outcome.err = testing::internal::GetCapturedStderr();
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
}

std::optional<std::string> engineRefusal(const std::string& path) {
    try {
        const korvane::engine::Recording recording(path);
        return std::nullopt;
    } catch (const korvane::engine::RecordingError& e) {
        return std::string(e.what());
    }
}

struct FlawCase {
    std::string label;
    Flaws flaws;
    std::string out;          // "" none, "1" the first getChs line, "2" both
    std::string err;          // the module's standard error, or its start where `stack`
    bool stack;
    std::string message;      // the module's exception
    std::string refusal;      // the engine's line after "<path>: "
    std::string inspection;   // the tools' line after "<path>: "
};

class PolicyCase : public ::testing::TestWithParam<FlawCase> {};

TEST_P(PolicyCase, ModuleLinesAndEngineRefusal) {
    const FlawCase& param = GetParam();
    TempFolder folder;
    const std::string path = writeFixture(folder, param.flaws);
    const Outcome module = throughTheModule(path);
    const std::string starting = "getChs: Reading channel information from " + path + "\n";
    const std::string lines = param.out == "" ? "" : param.out == "1" ? starting : starting + "getChs: Successfully read 3 channels\n";
    EXPECT_EQ(module.out, lines);
    if (param.stack) {
        EXPECT_EQ(module.err.rfind(param.err, 0), 0u) << module.err;
    } else {
        EXPECT_EQ(module.err, param.err);
    }
    ASSERT_TRUE(module.message.has_value());
    EXPECT_EQ(*module.message, param.message);

    testing::internal::CaptureStderr();
    const std::optional<std::string> refusal = engineRefusal(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, path + ": " + param.refusal);

    testing::internal::CaptureStderr();
    try {
        korvane::engine::inspectRecording(path);
        ADD_FAILURE() << "the inspection passed";
    } catch (const korvane::engine::RecordingError& e) {
        EXPECT_EQ(std::string(e.what()), path + ": " + param.inspection);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Flaws, PolicyCase,
    ::testing::Values(
        FlawCase{"MissingScalar", {.omitBitDepth = true}, "", "H5 Exception: HDF5-DIAG: Error detected in HDF5", true,
                 "Error reading HDF5 file", "missing or unreadable dataset /3BRecInfo/3BRecVars/BitDepth",
                 "missing dataset /3BRecInfo/3BRecVars/BitDepth"},
        FlawCase{"TableOfTwoDimensions", {.tableRank = 2}, "1",
                 "getChs: Standard exception: Channel table is not one-dimensional\n"
                 "Standard exception: Channel table is not one-dimensional\n",
                 false, "Channel table is not one-dimensional", "the channel table is not one-dimensional",
                 "channel table /3BRecInfo/3BMeaStreams/Raw/Chs is not one-dimensional"},
        FlawCase{"TableOfPlainIntegers", {.tableOfIntegers = true}, "1", "getChs: H5 Exception: HDF5-DIAG", true,
                 "Error reading HDF5 file", "the channel table is not a table of Row and Col",
                 "channel table /3BRecInfo/3BMeaStreams/Raw/Chs has no Row and Col members"},
        FlawCase{"RawOfTwoDimensions", {.rawRank = 2}, "2",
                 "Standard exception: Unexpected number of dimensions in raw data\n", false,
                 "Unexpected number of dimensions in raw data", "the raw samples are not one-dimensional",
                 "raw samples /3BData/Raw have 2 dimensions, not one"}),
    [](const auto& testCase) { return testCase.param.label; });

TEST(HeaderPolicies, AnUnusableAttributeIsAnnouncedByTheModuleAndKeptQuietlyByTheEngine) {
    TempFolder folder;
    const std::string path = writeFixture(folder, {.attributes = 3});
    const std::string reason = "Attribute 'MaxDigitalValue' does not exist in root";
    const Outcome module = throughTheModule(path);
    EXPECT_FALSE(module.message.has_value());
    EXPECT_EQ(module.err, "Standard exception in readAttr: " + reason + "\nError reading attributes: " + reason +
                              "\nReverting to original conversion method.\n");
    testing::internal::CaptureStderr();
    const korvane::engine::Recording recording(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(recording.facts().attributeConversion);
    EXPECT_EQ(korvane::engine::inspectRecording(path).conversionReason, "root attribute MaxDigitalValue missing");
    EXPECT_EQ(recording.facts().rawItemSize, 2u);
}

}  // namespace
