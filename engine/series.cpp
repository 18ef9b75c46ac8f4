// Recordings kept as a two-dimensional series of 16-bit codes, frames x channels (an NWB
// ElectricalSeries): the samples of frame f are row f, in the column order of the channels, so
// that a block of frames is one hyperslab and reads into the frame-ordered buffer the stream
// expects, exactly as the raw samples of the acquisition layout do.
#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "engine/recording.hpp"
#include "korvane/reader/error_stack.hpp"
#include "korvane/reader/reader.hpp"
#include "korvane/reader/safety.hpp"

namespace korvane::engine {

namespace {

// Blocks of frames through the library: any layout and filter it builds in (deflate, shuffle),
// one block at a time under its lock.
class SeriesLibrarySource final : public RawSource {
public:
    SeriesLibrarySource(H5::DataSet data, std::size_t channels, std::string path)
        : data_(std::move(data)), channels_(channels), path_(std::move(path)) {}
    // Destroyed by the Recording under the library lock.
    ~SeriesLibrarySource() override = default;
    void readFrames(std::int64_t first, std::int64_t count, std::int16_t* out) override {
        const std::lock_guard<std::mutex> hdf5(hdf5Mutex());
        const QuietLibrary quiet;
        try {
            const hsize_t start[2] = {static_cast<hsize_t>(first), 0};
            const hsize_t size[2] = {static_cast<hsize_t>(count), static_cast<hsize_t>(channels_)};
            H5::DataSpace file = data_.getSpace();
            file.selectHyperslab(H5S_SELECT_SET, size, start);
            const H5::DataSpace memory(2, size);
            data_.read(out, H5::PredType::NATIVE_INT16, memory, file);
        } catch (const H5::Exception&) {
            refuse(path_, "the series' samples cannot be read (damaged or truncated file)");
        }
    }
    bool parallel() const override { return false; }

private:
    H5::DataSet data_;
    std::size_t channels_;
    std::string path_;
};

// A contiguous, unfiltered series of little-endian 16-bit codes, read straight from the file
// with positioned reads that several threads make at once.
class SeriesDirectSource final : public RawSource {
public:
    SeriesDirectSource(int fd, std::uint64_t offset, std::size_t channels, std::string path)
        : fd_(fd), offset_(offset), channels_(channels), path_(std::move(path)) {}
    void readFrames(std::int64_t first, std::int64_t count, std::int16_t* out) override {
        auto* bytes = reinterpret_cast<char*>(out);
        std::size_t left = static_cast<std::size_t>(count) * channels_ * sizeof(std::int16_t);
        auto at = static_cast<off_t>(offset_ + static_cast<std::uint64_t>(first) * channels_ * sizeof(std::int16_t));
        while (left > 0) {
            const ssize_t got = ::pread(fd_, bytes, left, at);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) refuse(path_, std::string("reading the series failed: ") + std::strerror(errno));
            if (got == 0) refuse(path_, "the series ends before the end its file gives it (truncated file)");
            bytes += got;
            at += got;
            left -= static_cast<std::size_t>(got);
        }
    }
    bool parallel() const override { return true; }

private:
    int fd_;
    std::uint64_t offset_;
    std::size_t channels_;
    std::string path_;
};

std::unique_ptr<RawSource> seriesSource(const H5::H5File& file, const H5::DataSet& data, std::uint64_t samples,
                                        std::size_t channels, const std::string& path) {
    const H5::DSetCreatPropList creation = data.getCreatePlist();
    const bool plain = samples > 0 && creation.getExternalCount() == 0 && creation.getNfilters() == 0 &&
                       creation.getLayout() == H5D_CONTIGUOUS && data.getDataType() == H5::PredType::STD_I16LE &&
                       file.getAccessPlist().getDriver() == H5FD_SEC2 && file.getCreatePlist().getUserblock() == 0;
    if (plain) {
        void* handle = nullptr;
        const haddr_t offset = H5Dget_offset(data.getId());
        struct stat info {};
        const std::uint64_t bytes = samples * sizeof(std::int16_t);
        if (offset != HADDR_UNDEF && data.getStorageSize() == bytes &&
            H5Fget_vfd_handle(file.getId(), H5P_DEFAULT, &handle) >= 0 && handle != nullptr) {
            const int fd = *static_cast<int*>(handle);
            if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= offset + bytes) {
                return std::make_unique<SeriesDirectSource>(fd, offset, channels, path);
            }
        }
    }
    return std::make_unique<SeriesLibrarySource>(data, channels, path);
}

}  // namespace

Recording::Recording(const std::string& path, const SeriesLayout& layout) {
    facts_.path = path;
    if (layout.rows.size() != layout.cols.size()) {
        throw std::invalid_argument("rows and cols must have one entry per channel each");
    }
    if (!(std::isfinite(layout.samplingRate) && layout.samplingRate > 0)) {
        refuse(path, "the series' sampling rate is not a positive number");
    }
    const std::lock_guard<std::mutex> hdf5(hdf5Mutex());
    const QuietLibrary quiet;
    try {
        if (path.find('\0') != std::string::npos) refuse(path, "file name contains a null character");
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) refuse(path, std::strerror(errno));
        if (!S_ISREG(info.st_mode)) refuse(path, "not a regular file");
        reader_detail::disableFilterPlugins();
        if (H5Fis_hdf5(path.c_str()) <= 0) refuse(path, "not an HDF5 file, or damaged");
        H5::H5File file(path, H5F_ACC_RDONLY);
        try {
            reader_detail::requireStoredInFile(file, layout.dataset);
        } catch (const H5::Exception&) {
            refuse(path, "unreadable object " + layout.dataset);
        } catch (const std::exception& e) {
            refuse(path, e.what());
        }
        H5::DataSet data;
        try {
            data = file.openDataSet(layout.dataset);
        } catch (const H5::Exception&) {
            refuse(path, "missing or unreadable series " + layout.dataset);
        }
        const H5::DataSpace space = data.getSpace();
        if (space.getSimpleExtentNdims() != 2) refuse(path, layout.dataset + " is not frames x channels");
        const H5::DataType type = data.getDataType();
        if (data.getTypeClass() != H5T_INTEGER || type.getSize() != 2 ||
            H5::IntType(data).getSign() != H5T_SGN_2) {
            refuse(path, layout.dataset + " does not hold 16-bit signed integer codes");
        }
        hsize_t dims[2] = {0, 0};
        space.getSimpleExtentDims(dims);
        if (dims[1] != layout.rows.size()) {
            refuse(path, layout.dataset + " has " + std::to_string(dims[1]) + " columns but " +
                                   std::to_string(layout.rows.size()) + " electrodes");
        }
        facts_.rows = layout.rows;
        facts_.cols = layout.cols;
        facts_.samplingRate = layout.samplingRate;
        facts_.declaredFrames = static_cast<std::int64_t>(dims[0]);
        facts_.frames = facts_.declaredFrames;
        facts_.rawSamples = static_cast<std::uint64_t>(dims[0]) * dims[1];
        facts_.conversion = layout.conversion;
        facts_.attributeConversion = false;
        raw_ = seriesSource(file, data, facts_.rawSamples, layout.rows.size(), path);
        file_ = std::make_unique<H5::H5File>(std::move(file));
    } catch (const RecordingError&) {
        raw_.reset();
        throw;
    } catch (const H5::Exception&) {
        raw_.reset();
        refuse(path, "unreadable HDF5 content");
    }
    prepareTables();
}

}  // namespace korvane::engine
