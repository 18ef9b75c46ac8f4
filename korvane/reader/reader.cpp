#include "korvane/reader/reader.hpp"

#include <H5Cpp.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "korvane/reader/header.hpp"
#include "korvane/reader/error_stack.hpp"
#include "korvane/reader/extraction.hpp"
#include "korvane/reader/safety.hpp"

namespace korvane {

namespace {

using reader_detail::Conversion;
using reader_detail::HeaderFault;
using reader_detail::HeaderPolicy;
using reader_detail::printErrorStack;
using reader_detail::ScopedErrorCapture;

using ChannelTable = std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>>;

constexpr const char* kReadFailed = "Error reading HDF5 file";

// The module's lines: getChs reports a failure of the channel table with its own prefix and
// turns a library failure into kReadFailed; a failure reading a conversion attribute is
// reported as readAttr's before the fallback is announced; every other failure passes to
// readRawRecording's handler as it is. The caller holds hdf5Mutex() and an error capture
// writing into `lastStack`.
class ModulePolicy final : public HeaderPolicy {
public:
    ModulePolicy(const std::string& filename, const std::string& lastStack)
        : filename_(filename), lastStack_(lastStack) {}

    [[noreturn]] void failed(Step step, const std::string&) override {
        switch (step) {
            case Step::TableStorage:
            case Step::Table:
                tableFailed();
            case Step::Attribute:
                attributeFailed();
            default:
                break;
        }
        try {
            throw;
        } catch (const HeaderFault& fault) {
            throw std::runtime_error(fault.what());
        }
    }

    void attributeUnusable(const char*, const std::string& reason) override {
        std::cerr << "Standard exception in readAttr: " << reason << std::endl;
        std::cerr << "Error reading attributes: " << reason << std::endl;
        std::cerr << "Reverting to original conversion method." << std::endl;
    }

    void tableStarting() override {
        std::cout << "getChs: Reading channel information from " << filename_ << std::endl;
    }

    void tableRead(std::size_t channels) override {
        std::cout << "getChs: Successfully read " << static_cast<std::uint64_t>(channels) << " channels" << std::endl;
    }

    std::uint64_t mostChannels() const override {
        return static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    }

    // Also for a failure opening the file that getChs reads alone.
    [[noreturn]] void tableFailed() const {
        try {
            throw;
        } catch (const H5::Exception& e) {
            std::cerr << "getChs: H5 Exception: " << std::flush;
            printErrorStack(lastStack_, e.getDetailMsg());
            throw std::runtime_error(kReadFailed);
        } catch (const HeaderFault& fault) {
            std::cerr << "getChs: Standard exception: " << fault.what() << std::endl;
            throw std::runtime_error(fault.what());
        } catch (const std::exception& e) {
            std::cerr << "getChs: Standard exception: " << e.what() << std::endl;
            throw;
        } catch (...) {
            std::cerr << "getChs: Unknown exception occurred" << std::endl;
            throw;
        }
    }

private:
    // A standard failure never comes here: it is an unusable attribute.
    [[noreturn]] static void attributeFailed() {
        try {
            throw;
        } catch (const H5::Exception& e) {
            std::cerr << "HDF5 Exception in readAttr: " << e.getDetailMsg() << std::endl;
            throw;
        } catch (...) {
            std::cerr << "Unknown exception in readAttr" << std::endl;
            throw;
        }
    }

    const std::string& filename_;
    const std::string& lastStack_;
};

// The channel table of `filename` alone; the caller holds hdf5Mutex() and an error capture
// writing into `lastStack`.
ChannelTable readChannelTable(const std::string& filename, const std::string& lastStack) {
    ModulePolicy policy(filename, lastStack);
    policy.tableStarting();
    H5::H5File file;
    try {
        reader_detail::disableFilterPlugins();
        file = H5::H5File(filename, H5F_ACC_RDONLY, H5::FileCreatPropList::DEFAULT, H5::FileAccPropList::DEFAULT);
    } catch (...) {
        policy.tableFailed();
    }
    reader_detail::ChannelTable table = reader_detail::readChannelTable(file, policy);
    return ChannelTable(std::move(table.rows), std::move(table.cols));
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

// NRecFrames truncated toward zero; NaN, infinities and values beyond the 64-bit range are
// refused instead of being converted.
std::int64_t frameCount(double nRecFrames) {
    const std::optional<std::int64_t> frames = reader_detail::truncatedFrames(nRecFrames);
    if (!frames) {
        throw std::runtime_error("Invalid frame count");
    }
    return *frames;
}

// Opening the file through the raw read and closing it; the caller holds hdf5Mutex() and an
// error capture writing into `lastStack`.
RecordingContents readRecording(const std::string& filename, const std::string& lastStack,
                                const reader_detail::RawReadSteps& steps) {
    RecordingContents contents;
    reader_detail::disableFilterPlugins();
    const H5::H5File file(filename, H5F_ACC_RDONLY, H5::FileCreatPropList::DEFAULT, H5::FileAccPropList::DEFAULT);
    ModulePolicy policy(filename, lastStack);
    H5::DataSet rawSet;
    reader_detail::Header header = reader_detail::readHeader(file, policy, &rawSet);
    contents.nRecFrames = header.nRecFrames;
    contents.samplingRate = header.samplingRate;
    contents.conversion = header.conversion;
    contents.table = ChannelTable(std::move(header.rows), std::move(header.cols));
    contents.rawSize = header.rawSamples;
    const std::size_t extent = static_cast<std::size_t>(header.rawSamples);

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
