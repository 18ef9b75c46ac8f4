#include <gtest/gtest.h>

#include <H5Cpp.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvane/reader/attributes.hpp"
#include "korvane/reader/error_stack.hpp"
#include "korvane/reader/extraction.hpp"
#include "korvane/reader/reader.hpp"

#include "tests/cpp/literal.hpp"
#include "tests/cpp/recording_file.hpp"
#include "tests/cpp/support.hpp"

namespace {

using korvane_test::sameBits;
using korvane_test::straightforwardExtraction;
using korvane_test::TempFolder;
using korvane_test::writeAttribute;
using korvane_test::writeConversionAttributes;
using korvane_test::writeRawSamples;
using korvane_test::writeRecordingVariables;
using korvane_test::writeScalar;

namespace fs = std::filesystem;
using korvane::ChannelData;
using korvane::reader_detail::Conversion;

// ---------------------------------------------------------------------------------------------
// Extraction: the reader's two passes against the channel-by-channel walk over the frame-ordered buffer.


struct ExtractionCase {
    // The raw buffer is ordered by frame: sample f of channel c sits at f * channels + c.
    std::size_t channels;
    std::size_t frames;
    Conversion conversion;
};

class Extraction : public ::testing::TestWithParam<ExtractionCase> {};

TEST_P(Extraction, GroupedWalkIsBitIdenticalToChannelWalk) {
    const auto [channels, frames, conversion] = GetParam();
    // Seeding from the shape gives each size its own data and repeats it on the next run, so a
    // failing channel can be reproduced.
    std::mt19937 rng(static_cast<unsigned>(channels * 7919 + frames));
    std::uniform_int_distribution<int> sample(std::numeric_limits<std::int16_t>::min(),
                                              std::numeric_limits<std::int16_t>::max());
    // Two spare samples past frames x channels: the walk must leave them alone.
    std::vector<std::int16_t> raw(frames * channels + 2);
    for (auto& r : raw) {
        r = static_cast<std::int16_t>(sample(rng));
    }
    std::vector<std::int32_t> rows(channels), cols(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        // Gives neighbouring channels different positions, including negative rows: channel 70
        // gets row 70 % 64 - 3 = 3 and column 70 / 64 * 5 = 5.
        rows[c] = static_cast<std::int32_t>(c % 64) - 3;
        cols[c] = static_cast<std::int32_t>(c / 64) * 5;
    }

    const auto expected = straightforwardExtraction(raw, frames, channels, conversion, rows, cols);
    std::vector<ChannelData> actual;
    actual.reserve(channels);
    korvane::reader_detail::extractChannels(raw.data(), frames, channels, conversion, rows, cols, actual);

    // Stops here on a mismatch, because the loop below indexes both lists up to the channel count.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t c = 0; c < channels; ++c) {
        // Bits are compared because == would reject a NaN against an identical NaN and accept 0.0
        // for -0.0.
        ASSERT_TRUE(sameBits(actual[c].signal, expected[c].signal)) << "channel " << c;
        EXPECT_EQ(actual[c].position, expected[c].position);
        // Growth by push_back without a reserve could end with spare capacity; a signal with zero
        // frames must own no storage at all.
        EXPECT_EQ(actual[c].signal.capacity(), frames) << "signal not reserved to the frame count";
    }
}

const Conversion kAttribute = korvane::reader_detail::attributeConversion(-4125.0, 4125.0, 0.0, 4095.0);
const Conversion kFallback = korvane::reader_detail::fallbackConversion(4125.0, -4125.0, -1.0, 12.0);
const Conversion kOddScale = {0.1 / 3.0, -1e-7, 1000.0};
// The last two arguments are equal, so the range between them is zero and a division by it has no
// finite result.
const Conversion kNonFinite = korvane::reader_detail::attributeConversion(-10.0, 10.0, 5.0, 5.0);

// The shapes run from one long channel to 40000 channels with three frames, with odd sizes between
// them and the borders of zero and one frame. The index keeps the generated names unique, as
// GoogleTest requires: the zero-frame case becomes C5F0_7.
INSTANTIATE_TEST_SUITE_P(
    RandomData, Extraction,
    ::testing::Values(ExtractionCase{1, 100000, kAttribute}, ExtractionCase{3, 40001, kFallback},
                      ExtractionCase{7, 12345, kOddScale}, ExtractionCase{61, 3001, kAttribute},
                      ExtractionCase{1023, 77, kFallback}, ExtractionCase{4097, 19, kOddScale},
                      ExtractionCase{40000, 3, kAttribute}, ExtractionCase{5, 0, kAttribute},
                      ExtractionCase{5, 1, kFallback}, ExtractionCase{9, 500, kNonFinite}),
    [](const auto& testCase) {
        return "C" + std::to_string(testCase.param.channels) + "F" + std::to_string(testCase.param.frames) + "_" +
               std::to_string(testCase.index);
    });

TEST(Conversion, FallbackTruncatesTheBitDepth) {
    const Conversion twelve = korvane::reader_detail::fallbackConversion(4125.0, -4125.0, 1.0, 12.0);
    // The span 4125 - (-4125) = 8250 is divided by 2^12 = 4096 steps.
    EXPECT_EQ(twelve.coefficient, 8250.0 / 4096.0);
    EXPECT_EQ(twelve.constant, -4125.0);
    EXPECT_EQ(twelve.divisor, 1000000.0);
    for (double depth : {12.999, 12.5}) {
        EXPECT_EQ(korvane::reader_detail::fallbackConversion(4125.0, -4125.0, 1.0, depth).coefficient,
                  twelve.coefficient);
    }
    // Truncation goes toward zero: -1.5 becomes -1 and 2^-1 = 0.5. Rounding down would give -2 and
    // a divisor of 0.25.
    EXPECT_EQ(korvane::reader_detail::fallbackConversion(4125.0, -4125.0, 1.0, -1.5).coefficient, 8250.0 / 0.5);
}

TEST(Conversion, BitDepthsWithoutAnIntegerStayDefined) {
    // Converting NaN or a value of this size straight to an integer type is undefined in C++. The
    // expected results follow the limits instead: NaN stays NaN, a huge depth makes the divisor
    // infinite and the quotient 0, and a hugely negative one makes the divisor 0 and the quotient
    // infinite.
    EXPECT_TRUE(std::isnan(korvane::reader_detail::fallbackConversion(1.0, 0.0, 1.0, std::nan("")).coefficient));
    EXPECT_EQ(korvane::reader_detail::fallbackConversion(1.0, 0.0, 1.0, 1e300).coefficient, 0.0);
    EXPECT_TRUE(std::isinf(korvane::reader_detail::fallbackConversion(1.0, 0.0, 1.0, -1e300).coefficient));
}

// ---------------------------------------------------------------------------------------------
// Files written with the library's C++ interface in a fresh folder.

struct TableEntry {
    // HDF5 matches compound members by name and converts integer widths, so a reader that asks for
    // Row and Col gets them despite this order, the narrow types and the additional member.
    std::int16_t Col;
    std::int64_t Extra;
    std::int8_t Row;
};

// Channel table stored with members of other widths, in another order, beside a further one.
void writeChannelTable(H5::H5File& file, const std::vector<TableEntry>& entries, int rank = 1) {
    // The stored type has the size and offsets of the C++ struct, padding included, so the
    // vector's memory can be written directly with the same type on both sides.
    H5::CompType stored(sizeof(TableEntry));
    stored.insertMember("Col", HOFFSET(TableEntry, Col), H5::PredType::NATIVE_INT16);
    stored.insertMember("Extra", HOFFSET(TableEntry, Extra), H5::PredType::NATIVE_INT64);
    stored.insertMember("Row", HOFFSET(TableEntry, Row), H5::PredType::NATIVE_INT8);
    const hsize_t flat[1] = {entries.size()};
    // With rank 2 the same entries become a 1 x n table: the element count is unchanged and only
    // the number of dimensions differs.
    const hsize_t square[2] = {1, entries.size()};
    const H5::DataSpace space(rank, rank == 1 ? flat : square);
    // HDF5 does not create missing parent groups by default, so /3BRecInfo/3BMeaStreams has to
    // exist before this call.
    H5::Group raw = file.createGroup("/3BRecInfo/3BMeaStreams/Raw");
    raw.createDataSet("Chs", stored, space).write(entries.data(), stored);
}

struct RecordingSpec {
    std::vector<TableEntry> table;
    std::vector<std::int16_t> raw;
    // Stored as a double so that cases can write NaN, infinities or counts beyond 64 bits. Nothing
    // ties it to the length of raw; a test that wants a consistent recording has to supply frames
    // x channels samples itself.
    double frames = 0.0;
    bool attributes = true;
};

std::string writeRecording(const TempFolder& folder, const RecordingSpec& spec, const std::string& name = "rec.h5") {
    const std::string path = folder.file(name);
    // The local file object closes when the function returns, so the caller gets the path of a
    // finished file. Inside, the 3BMeaStreams group must be created before the table, which adds
    // its own group below it.
    H5::H5File file(path, H5F_ACC_TRUNC);
    writeRecordingVariables(file, spec.frames, 1000.0);
    file.createGroup("/3BRecInfo/3BMeaStreams");
    writeChannelTable(file, spec.table);
    if (spec.attributes) writeConversionAttributes(file);
    writeRawSamples(file, spec.raw);
    return path;
}

// ---------------------------------------------------------------------------------------------
// getChs

TEST(GetChs, ReturnsRowsAndColsAsStoredInTableOrder) {
    TempFolder folder;
    // Column comes first in each entry, then the additional member, then row. The repeated {7, -2}
    // pair must appear twice in the result, and -300 needs more than eight bits, so neither
    // merging nor narrowing goes unnoticed.
    const std::vector<TableEntry> table{{7, 99, -2}, {1, -1, 64}, {7, 0, -2}, {-300, 5, 3}};
    const std::string path = writeRecording(folder, {table, {}, 0.0});
    testing::internal::CaptureStdout();
    const auto [rows, cols] = korvane::getChs(path);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rows, (std::vector<std::int32_t>{-2, 64, -2, 3}));
    EXPECT_EQ(cols, (std::vector<std::int32_t>{7, 1, 7, -300}));
    EXPECT_EQ(out, "getChs: Reading channel information from " + path + "\ngetChs: Successfully read 4 channels\n");
}

TEST(GetChs, EmptyTableGivesTwoEmptyLists) {
    TempFolder folder;
    // Neither a table entry nor a raw sample is written; an empty table counts as a valid result,
    // not as an error.
    const std::string path = writeRecording(folder, {{}, {}, 0.0});
    testing::internal::CaptureStdout();
    const auto [rows, cols] = korvane::getChs(path);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("getChs: Successfully read 0 channels\n"), std::string::npos);
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(cols.empty());
}

struct GetChsFailure {
    std::string label;
    bool table;  // false: the file lacks the channel table
    int rank;
    // Only the beginning of stderr is compared, because the rest of an HDF5 error stack depends on
    // the library and its build.
    std::string stderrStart;
    std::string message;
};

class GetChsFails : public ::testing::TestWithParam<GetChsFailure> {};

TEST_P(GetChsFails, ReportsAndThrows) {
    const auto& param = GetParam();
    TempFolder folder;
    const std::string path = folder.file("t.h5");
    {
        // The block closes the file before getChs opens it. Without the table, even the parent
        // groups are absent.
        H5::H5File file(path, H5F_ACC_TRUNC);
        if (param.table) {
            file.createGroup("/3BRecInfo");
            file.createGroup("/3BRecInfo/3BMeaStreams");
            writeChannelTable(file, {{1, 0, 1}, {2, 0, 2}}, param.rank);
        }
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Left empty when nothing is thrown, which keeps that apart from an exception with an empty
    // text. H5::Exception does not derive from std::runtime_error, so one that escaped getChs
    // would not be caught here and would fail the test.
    std::optional<std::string> message;
    try {
        korvane::getChs(path);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // Both captures end before the first ASSERT, since a fatal assertion returns at once and would
    // leave them running into the next test.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(message.has_value()) << "no std::runtime_error";
    EXPECT_EQ(*message, param.message);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(err.rfind(param.stderrStart, 0), 0u) << err;
    EXPECT_EQ(out, "getChs: Reading channel information from " + path + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetChsFails,
    ::testing::Values(
        // The library's stack follows the prefix on the same line, so the object is named in it.
        GetChsFailure{"MissingTable", false, 1, "getChs: H5 Exception: HDF5-DIAG: Error detected in HDF5",
                      "Error reading HDF5 file"},
        GetChsFailure{"TwoDimensionalTable", true, 2,
                      "getChs: Standard exception: Channel table is not one-dimensional\n",
                      "Channel table is not one-dimensional"}),
    [](const auto& testCase) { return testCase.param.label; });

TEST(GetChs, MissingFileReportsTheLibraryStack) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_THROW(korvane::getChs("/nonexistent/korvane/rec.h5"), std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    // The text is not needed, but the call ends the capture and restores stdout.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.rfind("getChs: H5 Exception: HDF5-DIAG", 0), 0u) << err;
    EXPECT_NE(err.find("unable to open file"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// readAttr and readScalar on an open file.

class OpenFile : public ::testing::Test {
protected:
    // Builds one file with an object for every success and failure case of the tests on this
    // fixture. The inner block destroys the writing handles first; only then is the file opened
    // again, read-only.
    void SetUp() override {
        path_ = folder_.file("attrs.h5");
        {
            H5::H5File file(path_, H5F_ACC_TRUNC);
            H5::Group root = file.openGroup("/");
            writeAttribute(root, "Gain", 2.5);
            const std::int64_t big = 7;
            // Stored as a big-endian 64-bit integer, so reading 7.0 requires a conversion of both
            // byte order and number class.
            root.createAttribute("Count", H5::PredType::STD_I64BE, H5::DataSpace(H5S_SCALAR))
                .write(H5::PredType::NATIVE_INT64, &big);
            // A fixed-length string of four bytes, filled completely by its text; used as the
            // non-numeric type for an attribute and a dataset.
            const H5::StrType text(H5::PredType::C_S1, 4);
            root.createAttribute("Name", text, H5::DataSpace(H5S_SCALAR)).write(text, "abcd");
            // Two elements of a numeric type: the type is acceptable, so a refusal can come only
            // from the count.
            const hsize_t two[1] = {2};
            const double pair[2] = {1.0, 2.0};
            root.createAttribute("Pair", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(1, two))
                .write(H5::PredType::NATIVE_DOUBLE, pair);
            H5::Group group = file.createGroup("/g");
            writeAttribute(group, "InGroup", -1.25);
            writeScalar(group, "d", 3.0);
            H5::DataSet dataset = group.openDataSet("d");
            writeAttribute(dataset, "OnDataset", 42.0);
            const float small = 0.5f;
            group.createDataSet("f32", H5::PredType::NATIVE_FLOAT, H5::DataSpace(H5S_SCALAR))
                .write(&small, H5::PredType::NATIVE_FLOAT);
            const std::uint16_t depths[2] = {12, 16};
            group.createDataSet("u16", H5::PredType::STD_U16LE, H5::DataSpace(1, two))
                .write(depths, H5::PredType::NATIVE_UINT16);
            group.createDataSet("text", text, H5::DataSpace(H5S_SCALAR)).write("wxyz", text);
            const hsize_t none[1] = {0};
            // A dataset with zero elements is legal in HDF5 and is left unwritten; it covers the
            // other side of the rule of exactly one value.
            group.createDataSet("empty", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(1, none));
            H5::IntType named(H5::PredType::NATIVE_INT32);
            // Committing gives the datatype a path of its own, which makes it an object that is
            // neither a group nor a dataset.
            named.commit(file, "/namedType");
            // HDF5 accepts a soft link whose target is absent, and /g/gone is never created: the
            // link exists but cannot be followed.
            group.link(H5L_TYPE_SOFT, "/g/gone", "/g/dangling");
        }
        file_.emplace(path_, H5F_ACC_RDONLY);
    }

    TempFolder folder_;
    std::string path_;
    std::optional<H5::H5File> file_;
    // As inside the reader: the library's stacks are kept, not printed by the library itself.
    std::string lastStack_;
    // Members are built in declaration order and destroyed in reverse. lastStack_ therefore exists
    // before capture_ is made from it and outlives it, and file_ is closed before folder_ goes
    // away.
    korvane::reader_detail::ScopedErrorCapture capture_{lastStack_};
};

TEST_F(OpenFile, ReadAttributeFindsAttributesOnEveryKindOfObject) {
    using korvane::reader_detail::readAttribute;
    EXPECT_EQ(readAttribute(*file_, "", "Gain"), 2.5);
    EXPECT_EQ(readAttribute(*file_, "/", "Gain"), 2.5);
    EXPECT_EQ(readAttribute(*file_, "", "Count"), 7.0);
    EXPECT_EQ(readAttribute(*file_, "/g", "InGroup"), -1.25);
    EXPECT_EQ(readAttribute(*file_, "/g/d", "OnDataset"), 42.0);
}

struct AttrFailure {
    std::string label;
    std::string objectPath;
    std::string name;
    std::string message;  // empty: an HDF5 library exception
};

class ReadAttributeFails : public OpenFile, public ::testing::WithParamInterface<AttrFailure> {};

// One exception naming the reason, and nothing printed: reporting is the caller's.
TEST_P(ReadAttributeFails, ThrowsWithoutPrinting) {
    const auto& param = GetParam();
    testing::internal::CaptureStderr();
    if (param.message.empty()) {
        EXPECT_THROW(korvane::reader_detail::readAttribute(*file_, param.objectPath, param.name), H5::Exception);
    } else {
        try {
            korvane::reader_detail::readAttribute(*file_, param.objectPath, param.name);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), param.message);
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAttributeFails,
    ::testing::Values(
        AttrFailure{"MissingInRoot", "", "Missing", "Attribute 'Missing' does not exist in root"},
        AttrFailure{"StringValued", "/", "Name", "Unsupported attribute data type"},
        AttrFailure{"TwoValues", "/", "Pair", "Attribute 'Pair' does not hold exactly one value"},
        AttrFailure{"NoSuchObject", "/nowhere", "Gain", "Object path '/nowhere' does not exist"},
        // The library answers with an error code, not false, when a parent group is missing.
        AttrFailure{"NoSuchParent", "/nowhere/deeper", "Gain", "Object path '/nowhere/deeper' does not exist"},
        AttrFailure{"MissingInGroup", "/g", "Gain", "Attribute 'Gain' does not exist in group"},
        AttrFailure{"MissingOnDataset", "/g/d", "Gain", "Attribute 'Gain' does not exist in dataset"},
        AttrFailure{"NamedDatatype", "/namedType", "Gain", "Unsupported object type"},
        AttrFailure{"DanglingLink", "/g/dangling", "Gain", ""}),
    [](const auto& testCase) { return testCase.param.label; });

TEST_F(OpenFile, ReadScalarTakesIntegersAndFloatsAsDoubles) {
    const auto readScalar = korvane::reader_detail::readScalarValue;
    EXPECT_EQ(readScalar(*file_, "/g/d"), 3.0);
    EXPECT_EQ(readScalar(*file_, "/g/f32"), 0.5);
}

TEST_F(OpenFile, ReadScalarRefusesWhatIsNotOneNumber) {
    const auto readScalar = korvane::reader_detail::readScalarValue;
    const auto message = [&](const std::string& path) -> std::string {
        try {
            readScalar(*file_, path);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no std::runtime_error";
    };
    EXPECT_EQ(message("/g/text"), "Unsupported data type");
    EXPECT_EQ(message("/g/u16"), "Dataset '/g/u16' does not hold exactly one value");
    EXPECT_EQ(message("/g/empty"), "Dataset '/g/empty' does not hold exactly one value");
    EXPECT_THROW(readScalar(*file_, "/g/missing"), H5::Exception);
}

// ---------------------------------------------------------------------------------------------
// get_cat_envelop

TEST(GetCatEnvelop, PairsTableEntryWithFramePosition) {
    TempFolder folder;
    // Three channels, four frames: channel c holds elements c, c + 3, c + 6, c + 9.
    const std::vector<std::int16_t> raw{0, 100, -5, 1, 200, -5, 2, 300, -5, 3, 400, -5};
    // The table entries read column, additional member, row, so channel 0 has row 9 and column 4.
    // Rows fall while columns rise, which exposes a swap of the two or a wrong pairing with the
    // signals.
    const std::string path = writeRecording(folder, {{{4, 0, 9}, {5, 0, 8}, {6, 0, 7}}, raw, 4.0});
    testing::internal::CaptureStdout();
    const auto channels = korvane::get_cat_envelop(path);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(channels.size(), 3u);
    const Conversion k = korvane::reader_detail::attributeConversion(-4125.0, 4125.0, 0.0, 4095.0);
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<double> expected;
        double sum = 0.0;
        // Rebuilds the signal by converting each sample, summing in frame order and then
        // subtracting the mean. Floating-point addition is not associative, so another order of
        // summing could miss the bitwise match. Channel 1 takes elements 1, 4, 7 and 10, which are
        // 100, 200, 300 and 400.
        for (std::size_t f = 0; f < 4; ++f) {
            expected.push_back(k(raw[f * 3 + c]));
            sum += expected.back();
        }
        for (double& v : expected) {
            v -= sum / 4.0;
        }
        EXPECT_TRUE(sameBits(channels[c].signal, expected)) << "channel " << c;
        EXPECT_EQ(channels[c].position, (std::vector<std::int32_t>{9 - static_cast<int>(c), 4 + static_cast<int>(c)}));
    }
    // Channel 2 holds -5 in every frame, so its mean equals each sample and nothing remains after
    // the subtraction.
    EXPECT_EQ(channels[2].signal, (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
}

struct FrameCountCase {
    std::string label;
    double frames;
    std::string message;
};

class InvalidFrameCount : public ::testing::TestWithParam<FrameCountCase> {};

TEST_P(InvalidFrameCount, IsRefusedBeforeAnyConversion) {
    TempFolder folder;
    // Table and samples form a consistent recording of two channels and two frames; only the
    // stored frame count is bad, so it alone can cause the refusal.
    const std::string path = writeRecording(folder, {{{1, 0, 1}, {2, 0, 2}}, {1, 2, 3, 4}, GetParam().frames});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // This text survives if nothing is thrown and then fails the comparison below.
    std::string message = "no exception";
    try {
        korvane::get_cat_envelop(path);
    } catch (const std::exception& e) {
        message = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(message, GetParam().message);
    EXPECT_EQ(err, "Standard exception: " + GetParam().message + "\n");
}

// The largest signed 64-bit value is about 9.22e18, so 9.3e18 cannot be converted. 4.7e18 can, but
// two channels need 9.4e18 samples, so the product must be checked as well as the count.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidFrameCount,
    ::testing::Values(FrameCountCase{"NaN", std::nan(""), "Invalid frame count"},
                      FrameCountCase{"Infinite", std::numeric_limits<double>::infinity(), "Invalid frame count"},
                      FrameCountCase{"MinusInfinite", -std::numeric_limits<double>::infinity(), "Invalid frame count"},
                      FrameCountCase{"Beyond64Bits", 9.3e18, "Invalid frame count"},
                      // Fits in 64 bits, but two channels times it does not.
                      FrameCountCase{"ProductOverflows", 4.7e18, "Invalid frame count"}),
    [](const auto& testCase) { return testCase.param.label; });

TEST(GetCatEnvelop, ErrorCaptureLeavesTheLibrarysReportFunctionAsItWas) {
    H5E_auto2_t before = nullptr;
    void* beforeData = nullptr;
    // HDF5 keeps a report function together with a data pointer, and both must come back
    // unchanged. The read is made to fail so that the restoration is tested while an exception
    // leaves the reader.
    H5Eget_auto2(H5E_DEFAULT, &before, &beforeData);
    testing::internal::CaptureStderr();
    EXPECT_THROW(korvane::get_cat_envelop("/nonexistent/korvane/rec.h5"), std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    H5E_auto2_t after = nullptr;
    void* afterData = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &after, &afterData);
    EXPECT_EQ(after, before);
    EXPECT_EQ(afterData, beforeData);
    // Nothing from the library before the prefix: its own automatic report was replaced.
    EXPECT_EQ(err.rfind("H5 Exception: HDF5-DIAG", 0), 0u) << err;
}

TEST(GetCatEnvelop, ThreadsReadingRecordingsAtOnceGetTheirOwnChannels) {
    TempFolder folder;
    std::vector<std::string> paths;
    for (int k = 0; k < 4; ++k) {
        // 3000 samples are 1000 frames of three channels. For file k = 1, sample 4 is 1 * 100 + 1
        // * 4 = 104. The part scaled by k makes signals differ between files after the mean is
        // removed, and the first table entry carries k as its column.
        std::vector<std::int16_t> raw(3000);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            raw[i] = static_cast<std::int16_t>((i % 3) * 100 + static_cast<std::size_t>(k) * (i % 7));
        }
        paths.push_back(writeRecording(
            folder, {{{static_cast<std::int16_t>(k), 0, 1}, {2, 0, 2}, {3, 0, 3}}, raw, 1000.0},
            "rec" + std::to_string(k) + ".h5"));
    }
    // Read one after another before any thread starts, as the reference for the concurrent reads.
    std::vector<std::vector<ChannelData>> expected;
    // Started once here and ended after the joins, because the capture redirects stdout for the
    // whole process and cannot be nested per thread.
    testing::internal::CaptureStdout();
    for (const auto& path : paths) {
        expected.push_back(korvane::get_cat_envelop(path));
    }
    // Sized before the threads start, so the outer vector does not reallocate, and each thread
    // appends only to its own element; no lock is needed.
    std::vector<std::vector<std::vector<ChannelData>>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
        // t is captured by value because the loop changes it while earlier threads run. Eight
        // threads share four files, so threads 0 and 4 both read rec0.h5, which covers the same
        // file as well as different files at once.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                got[t].push_back(korvane::get_cat_envelop(paths[t % paths.size()]));
            }
        });
    }
    // Joining makes the threads' results visible here and has to come before got is read or paths
    // goes out of scope.
    for (auto& thread : threads) {
        thread.join();
    }
    testing::internal::GetCapturedStdout();
    for (std::size_t t = 0; t < got.size(); ++t) {
        for (const auto& result : got[t]) {
            const auto& want = expected[t % paths.size()];
            ASSERT_EQ(result.size(), want.size());
            for (std::size_t c = 0; c < want.size(); ++c) {
                EXPECT_TRUE(sameBits(result[c].signal, want[c].signal));
                EXPECT_EQ(result[c].position, want[c].position);
            }
        }
    }
}

}  // namespace
