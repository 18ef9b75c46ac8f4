#include "korvane/reader/reader.hpp"

#include <H5Cpp.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>

#include "korvane/reader/attributes.hpp"
#include "korvane/reader/error_stack.hpp"
#include "korvane/reader/extraction.hpp"
#include "korvane/reader/safety.hpp"

namespace korvane {

namespace {

using reader_detail::Conversion;
using reader_detail::printErrorStack;
using reader_detail::readAttr;
using reader_detail::readScalar;
using reader_detail::ScopedErrorCapture;

using ChannelTable = std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>>;

constexpr const char* kChannelTablePath = "/3BRecInfo/3BMeaStreams/Raw/Chs";
constexpr const char* kRawPath = "/3BData/Raw";

struct ChannelEntry {
    std::int32_t Row;
    std::int32_t Col;
};
static_assert(sizeof(ChannelEntry) == 8 && offsetof(ChannelEntry, Col) == 4);

// The channel table of `filename`; the caller holds hdf5Mutex() and an error capture writing
// into `lastStack`.
ChannelTable readChannelTable(const std::string& filename, const std::string& lastStack) {
    std::cout << "getChs: Reading channel information from " << filename << std::endl;
    try {
        reader_detail::disableFilterPlugins();
        const H5::H5File file(filename, H5F_ACC_RDONLY, H5::FileCreatPropList::DEFAULT,
                              H5::FileAccPropList::DEFAULT);
        reader_detail::requireStoredInFile(file, kChannelTablePath);
        const H5::DataSet table = file.openDataSet(kChannelTablePath);
        reader_detail::requireSaneChannelTable(table);
        const H5::DataSpace space = table.getSpace();
        if (space.getSimpleExtentNdims() != 1) {
            throw std::runtime_error("Channel table is not one-dimensional");
        }
        hsize_t extent = 0;
        space.getSimpleExtentDims(&extent);
        // Channels are counted in 32-bit integers downstream; a larger table is refused before
        // anything is allocated for it.
        if (extent > static_cast<hsize_t>(std::numeric_limits<std::int32_t>::max())) {
            throw std::runtime_error("Too many channels in the channel table");
        }
        const auto n = static_cast<std::size_t>(extent);

        H5::CompType entryType(sizeof(ChannelEntry));
        entryType.insertMember("Row", offsetof(ChannelEntry, Row), H5::PredType::NATIVE_INT32);
        entryType.insertMember("Col", offsetof(ChannelEntry, Col), H5::PredType::NATIVE_INT32);
        // One entry at least, so that an empty table is still read through a valid buffer.
        std::vector<ChannelEntry> entries(std::max<std::size_t>(n, 1), ChannelEntry{0, 0});
        table.read(entries.data(), entryType);

        ChannelTable result{std::vector<std::int32_t>(n, 0), std::vector<std::int32_t>(n, 0)};
        for (std::size_t i = 0; i < n; ++i) {
            result.first[i] = entries[i].Row;
            result.second[i] = entries[i].Col;
        }
        std::cout << "getChs: Successfully read " << static_cast<std::uint64_t>(n) << " channels" << std::endl;
        return result;
    } catch (const H5::Exception& e) {
        std::cerr << "getChs: H5 Exception: " << std::flush;
        printErrorStack(lastStack, e.getDetailMsg());
        throw std::runtime_error("Error reading HDF5 file");
    } catch (const std::exception& e) {
        std::cerr << "getChs: Standard exception: " << e.what() << std::endl;
        throw;
    } catch (...) {
        std::cerr << "getChs: Unknown exception occurred" << std::endl;
        throw;
    }
}

// Everything get_cat_envelop takes from the file; the conversion happens after the file is
// closed and the library lock released.
struct RecordingContents {
    double nRecFrames = 0.0;
    double samplingRate = 0.0;
    Conversion conversion;
    ChannelTable table;
    std::unique_ptr<std::int16_t[]> raw;  // never zero-filled: the read writes every element
    std::uint64_t rawSize = 0;
    std::int64_t frames = 0;
};

// The rate as a caller of the recording reads it: the whole dataset as one native double. Its
// type and element count were checked by readScalar on the same open file just before, so the
// read cannot write past the value.
double readSamplingRate(const H5::H5File& file) {
    const H5::DataSet rate = file.openDataSet("/3BRecInfo/3BRecVars/SamplingRate");
    if (rate.getSpace().getSimpleExtentNpoints() != 1) {
        throw std::runtime_error("Dataset '/3BRecInfo/3BRecVars/SamplingRate' does not hold exactly one value");
    }
    double fs = 0.0;
    rate.read(&fs, H5::PredType::NATIVE_DOUBLE);
    return fs;
}

// NRecFrames truncated toward zero. NaN, infinities and values beyond the 64-bit range have
// no such integer; they are refused instead of being converted.
std::int64_t frameCount(double nRecFrames) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(nRecFrames >= -limit && nRecFrames < limit)) {
        throw std::runtime_error("Invalid frame count");
    }
    return static_cast<std::int64_t>(nRecFrames);
}

Conversion readConversion(const H5::H5File& file, double maxVolt, double minVolt, double signalInversion,
                          double bitDepth) {
    try {
        const double minAnalog = readAttr(file, "/", "MinAnalogValue");
        const double maxAnalog = readAttr(file, "/", "MaxAnalogValue");
        const double minDigital = readAttr(file, "/", "MinDigitalValue");
        const double maxDigital = readAttr(file, "/", "MaxDigitalValue");
        return reader_detail::attributeConversion(minAnalog, maxAnalog, minDigital, maxDigital);
    } catch (const std::exception& e) {
        std::cerr << "Error reading attributes: " << e.what() << std::endl;
        std::cerr << "Reverting to original conversion method." << std::endl;
    }
    return reader_detail::fallbackConversion(maxVolt, minVolt, signalInversion, bitDepth);
}

// Opening the file through the raw read and closing it; the caller holds hdf5Mutex() and an
// error capture writing into `lastStack`.
RecordingContents readRecording(const std::string& filename, const std::string& lastStack,
                                const reader_detail::RawReadSteps& steps) {
    RecordingContents contents;
    reader_detail::disableFilterPlugins();
    const H5::H5File file(filename, H5F_ACC_RDONLY, H5::FileCreatPropList::DEFAULT, H5::FileAccPropList::DEFAULT);
    contents.nRecFrames = readScalar(file, "/3BRecInfo/3BRecVars/NRecFrames");
    readScalar(file, "/3BRecInfo/3BRecVars/SamplingRate");  // must exist and be numeric
    // Read here, through the file that delivers the samples, so that the rate and the samples
    // always come from the same file.
    contents.samplingRate = readSamplingRate(file);
    const double signalInversion = readScalar(file, "/3BRecInfo/3BRecVars/SignalInversion");
    const double maxVolt = readScalar(file, "/3BRecInfo/3BRecVars/MaxVolt");
    const double minVolt = readScalar(file, "/3BRecInfo/3BRecVars/MinVolt");
    const double bitDepth = readScalar(file, "/3BRecInfo/3BRecVars/BitDepth");
    contents.conversion = readConversion(file, maxVolt, minVolt, signalInversion, bitDepth);

    contents.table = readChannelTable(filename, lastStack);

    reader_detail::requireStoredInFile(file, kRawPath);
    const H5::DataSet rawSet = file.openDataSet(kRawPath);
    const H5::DataSpace rawSpace = rawSet.getSpace();
    if (rawSpace.getSimpleExtentNdims() != 1) {
        throw std::runtime_error("Unexpected number of dimensions in raw data");
    }
    hsize_t extent = 0;
    rawSpace.getSimpleExtentDims(&extent);
    contents.rawSize = static_cast<std::uint64_t>(extent);

    contents.frames = frameCount(contents.nRecFrames);
    const auto channels = static_cast<std::int32_t>(contents.table.first.size());
    std::int64_t expected = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(channels), contents.frames, &expected)) {
        throw std::runtime_error("Invalid frame count");
    }
    if (expected < 0 || static_cast<std::uint64_t>(expected) != contents.rawSize) {
        std::cerr << "Warning: Data size mismatch. Expected size: " << expected
                  << ", Actual size: " << contents.rawSize << std::endl;
    }

    if (steps.checkSize) {
        // The samples the channels will hold: whole frames of the raw data, at most the frame
        // count; the raw buffer itself holds the whole dataset.
        std::uint64_t samples = 0;
        if (channels > 0 && contents.frames >= 0) {
            const auto perChannel = contents.rawSize / static_cast<std::uint64_t>(channels);
            samples = std::min<std::uint64_t>(static_cast<std::uint64_t>(contents.frames), perChannel) *
                      static_cast<std::uint64_t>(channels);
        }
        steps.checkSize(contents.rawSize, samples);
    }
    // One element at least, so that an empty dataset is still read through a valid buffer.
    contents.raw = std::make_unique_for_overwrite<std::int16_t[]>(std::max<std::size_t>(static_cast<std::size_t>(extent), 1));
    reader_detail::adviseHugePages(contents.raw.get(), static_cast<std::size_t>(extent) * sizeof(std::int16_t));
    if (steps.prepareBuffer) steps.prepareBuffer(contents.raw.get(), static_cast<std::size_t>(extent));
    rawSet.read(contents.raw.get(), H5::PredType::NATIVE_INT16);
    return contents;
}

}  // namespace

std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> getChs(const std::string& filename) {
    std::string lastStack;
    const std::lock_guard<std::mutex> hdf5(hdf5Mutex());
    const ScopedErrorCapture capture(lastStack);
    return readChannelTable(filename, lastStack);
}

namespace reader_detail {

RawRecording readRawRecording(const std::string& filename, const RawReadSteps& steps) {
    std::string lastStack;
    try {
        RecordingContents contents = [&] {
            const std::lock_guard<std::mutex> hdf5(hdf5Mutex());
            const ScopedErrorCapture capture(lastStack);
            return readRecording(filename, lastStack, steps);
        }();

        const std::size_t channels = contents.table.first.size();
        if (channels > 0 && contents.frames < 0) {
            // The standard library's own refusal of a negative length turned into a size.
            throw std::length_error("vector::reserve");
        }
        // A raw dataset shorter than the frame count holds only rawSize / channels whole
        // frames; every channel is cut to those instead of being read past the buffer.
        std::size_t frames = static_cast<std::size_t>(std::max<std::int64_t>(contents.frames, 0));
        if (channels > 0) {
            frames = std::min<std::size_t>(frames, static_cast<std::size_t>(contents.rawSize / channels));
        }
        RawRecording recording;
        recording.raw = std::move(contents.raw);
        recording.frames = frames;
        recording.channels = channels;
        recording.conversion = contents.conversion;
        recording.rows = std::move(contents.table.first);
        recording.cols = std::move(contents.table.second);
        recording.samplingRate = contents.samplingRate;
        return recording;
    } catch (const H5::Exception& e) {
        std::cerr << "H5 Exception: " << std::flush;
        printErrorStack(lastStack, e.getDetailMsg());
        throw std::runtime_error("Error reading HDF5 file");
    } catch (const RecordingTooLarge&) {
        throw;  // reported once, by the caller that refused it
    } catch (const std::exception& e) {
        std::cerr << "Standard exception: " << e.what() << std::endl;
        throw;
    } catch (...) {
        std::cerr << "Unknown exception occurred" << std::endl;
        throw;
    }
}

}  // namespace reader_detail

std::vector<ChannelData> get_cat_envelop(const std::string& filename) {
    const reader_detail::RawRecording recording = reader_detail::readRawRecording(filename, {});
    try {
        std::vector<ChannelData> result;
        result.reserve(recording.channels);
        reader_detail::extractChannels(recording.raw.get(), recording.frames, recording.channels,
                                       recording.conversion, recording.rows, recording.cols, result);
        return result;
    } catch (const std::exception& e) {
        std::cerr << "Standard exception: " << e.what() << std::endl;
        throw;
    }
}

}  // namespace korvane
