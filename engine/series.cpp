// Recordings kept as a two-dimensional series of 16-bit codes, frames x channels (an NWB
// ElectricalSeries): the samples of frame f are row f, in the column order of the channels, so
// that a block of frames is one hyperslab and reads into the frame-ordered buffer the stream
// expects, exactly as the raw samples of the acquisition layout do.
#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/recording.hpp"
#include "korvane/reader/error_stack.hpp"
#include "korvane/reader/reader.hpp"
#include "korvane/reader/safety.hpp"

namespace korvane::engine {

namespace {

// The series' own words for the refusals of its sources.
constexpr SourceWords kSeriesWords = {
    "the series' samples cannot be read (damaged or truncated file)",
    "reading the series failed: ",
    "the series ends before the end its file gives it (truncated file)",
};

// A chunked series of little-endian 16-bit codes whose chunks are deflated (and shuffled
// before), as NWB writers store them: each reading thread takes the compressed bytes of its
// chunks straight from the file and inflates them itself, so that decompression runs on every
// worker instead of inside the library under its lock. The chunks' places are asked of the
// library once, when a read first needs them. A chunk never written holds the fill value.
class SeriesChunkedSource final : public RawSource {
public:
    SeriesChunkedSource(H5::DataSet data, int fd, std::uint64_t fileSize, std::uint64_t frames, std::size_t channels,
                        hsize_t chunkRows, hsize_t chunkWidth, int shuffleAt, int deflateAt, std::int16_t fill,
                        std::string path)
        : data_(std::move(data)), fd_(fd), fileSize_(fileSize), frames_(frames), channels_(channels),
          rows_(chunkRows), width_(chunkWidth), across_((channels + chunkWidth - 1) / chunkWidth),
          down_((frames + chunkRows - 1) / chunkRows), shuffleAt_(shuffleAt), deflateAt_(deflateAt), fill_(fill),
          path_(std::move(path)) {}
    // Destroyed by the Recording under the library lock.
    ~SeriesChunkedSource() override = default;

    void readFrames(std::int64_t first, std::int64_t count, std::int16_t* out) override {
        std::call_once(resolved_, [this] { resolveAll(); });
        const auto begin = static_cast<std::uint64_t>(first);
        const auto end = begin + static_cast<std::uint64_t>(count);
        const std::size_t chunkValues = static_cast<std::size_t>(rows_ * width_);
        std::vector<unsigned char> packed, inflated(chunkValues * 2), plain(chunkValues * 2);
        std::vector<std::int16_t> filled;
        for (std::uint64_t r = begin / rows_; r * static_cast<std::uint64_t>(rows_) < end; ++r) {
            for (std::uint64_t c = 0; c < across_; ++c) {
                const Chunk& chunk = chunks_[r * across_ + c];
                const std::int16_t* values = nullptr;
                if (chunk.address == HADDR_UNDEF) {
                    filled.assign(chunkValues, fill_);
                    values = filled.data();
                } else {
                    packed.resize(chunk.size);
                    readFileBytes(fd_, packed.data(), chunk.size, chunk.address, path_, kSeriesWords);
                    const unsigned char* bytes = packed.data();
                    std::size_t length = chunk.size;
                    if (deflateAt_ >= 0 && !(chunk.mask & (1u << deflateAt_))) {
                        uLongf size = static_cast<uLongf>(inflated.size());
                        if (::uncompress(inflated.data(), &size, bytes, static_cast<uLong>(length)) != Z_OK ||
                            size != inflated.size()) {
                            refuse(path_, "a chunk of the series does not inflate to its size (damaged file)");
                        }
                        bytes = inflated.data();
                        length = size;
                    }
                    if (length != chunkValues * 2) refuse(path_, "a chunk of the series has the wrong size");
                    if (shuffleAt_ >= 0 && !(chunk.mask & (1u << shuffleAt_))) {
                        // The shuffle filter keeps every low byte first, then every high byte.
                        for (std::size_t i = 0; i < chunkValues; ++i) {
                            plain[2 * i] = bytes[i];
                            plain[2 * i + 1] = bytes[chunkValues + i];
                        }
                    } else {
                        std::memcpy(plain.data(), bytes, length);
                    }
                    values = reinterpret_cast<const std::int16_t*>(plain.data());
                }
                const std::uint64_t f0 = std::max<std::uint64_t>(begin, r * rows_);
                const std::uint64_t f1 = std::min<std::uint64_t>(end, (r + 1) * rows_);
                const std::size_t c0 = static_cast<std::size_t>(c * width_);
                const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(width_), channels_ - c0);
                for (std::uint64_t f = f0; f < f1; ++f) {
                    std::memcpy(out + (f - begin) * channels_ + c0, values + (f - r * rows_) * width_,
                                take * sizeof(std::int16_t));
                }
            }
        }
    }
    bool parallel() const override { return true; }

private:
    struct Chunk {
        haddr_t address = HADDR_UNDEF;
        hsize_t size = 0;
        unsigned mask = 0;
    };

    void resolveAll() {
        const std::lock_guard<std::mutex> hdf5(hdf5Mutex());
        const QuietLibrary quiet;
        chunks_.assign(down_ * across_, Chunk{});
        for (std::uint64_t r = 0; r < down_; ++r) {
            for (std::uint64_t c = 0; c < across_; ++c) {
                const hsize_t offset[2] = {r * rows_, c * width_};
                Chunk& chunk = chunks_[r * across_ + c];
                if (H5Dget_chunk_info_by_coord(data_.getId(), offset, &chunk.mask, &chunk.address, &chunk.size) < 0) {
                    chunk = Chunk{};  // not stored: the fill value
                    continue;
                }
                if (chunk.address != HADDR_UNDEF && fileSize_ < chunk.address + chunk.size) {
                    refuse(path_, "a chunk of the series lies beyond the end of its file (truncated file)");
                }
            }
        }
    }

    H5::DataSet data_;
    int fd_;
    std::uint64_t fileSize_;
    std::uint64_t frames_;
    std::size_t channels_;
    hsize_t rows_, width_;
    std::uint64_t across_, down_;
    int shuffleAt_, deflateAt_;
    std::int16_t fill_;
    std::string path_;
    std::vector<Chunk> chunks_;
    std::once_flag resolved_;
};

// Where the file's own descriptor reads what the library's addresses name: a plain file
// without a user block. -1 otherwise.
int seriesDescriptor(const H5::H5File& file, std::uint64_t* size) {
    if (file.getAccessPlist().getDriver() != H5FD_SEC2 || file.getCreatePlist().getUserblock() != 0) return -1;
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file.getId(), H5P_DEFAULT, &handle) < 0 || handle == nullptr) return -1;
    const int fd = *static_cast<int*>(handle);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -1;
    *size = static_cast<std::uint64_t>(info.st_size);
    return fd;
}

// What the library gives for samples never written: the dataset's fill value (0 unless the
// file sets one). Nothing where the dataset has no fill value or is never to be filled: the
// library then leaves the reader's memory as it was.
std::optional<std::int16_t> fillValueOf(const H5::DSetCreatPropList& creation) {
    H5D_fill_time_t time = H5D_FILL_TIME_IFSET;
    H5D_fill_value_t status = H5D_FILL_VALUE_UNDEFINED;
    if (H5Pget_fill_time(creation.getId(), &time) < 0 || time == H5D_FILL_TIME_NEVER ||
        H5Pfill_value_defined(creation.getId(), &status) < 0) {
        return std::nullopt;
    }
    if (status == H5D_FILL_VALUE_DEFAULT) return 0;
    std::int16_t value = 0;
    if (status != H5D_FILL_VALUE_USER_DEFINED || H5Pget_fill_value(creation.getId(), H5T_NATIVE_INT16, &value) < 0) {
        return std::nullopt;
    }
    return value;
}

// The chunked source when the series' chunks are what it reads: little-endian 16-bit codes,
// two-dimensional chunks, no filter but shuffle (first) and deflate; chunks never written hold
// `fill`.
std::unique_ptr<RawSource> chunkedSeriesSource(const H5::H5File& file, const H5::DataSet& data, std::uint64_t frames,
                                               std::size_t channels, std::int16_t fill, const std::string& path) {
    constexpr std::uint64_t kMostChunks = std::uint64_t{1} << 17;
    const H5::DSetCreatPropList creation = data.getCreatePlist();
    if (frames == 0 || channels == 0 || creation.getLayout() != H5D_CHUNKED || creation.getExternalCount() != 0 ||
        !(data.getDataType() == H5::PredType::STD_I16LE)) {
        return nullptr;
    }
    hsize_t chunk[2] = {0, 0};
    if (creation.getChunk(2, chunk) != 2 || chunk[0] == 0 || chunk[1] == 0) return nullptr;
    int shuffleAt = -1, deflateAt = -1;
    const int filters = creation.getNfilters();
    for (int i = 0; i < filters; ++i) {
        unsigned flags = 0;
        std::size_t values = 0;
        unsigned settings[8] = {};
        char name[64] = {};
        unsigned config = 0;
        const H5Z_filter_t id = creation.getFilter(i, flags, values, settings, sizeof(name), name, config);
        if (id == H5Z_FILTER_SHUFFLE && shuffleAt < 0 && deflateAt < 0) {
            shuffleAt = i;
        } else if (id == H5Z_FILTER_DEFLATE && deflateAt < 0) {
            deflateAt = i;
        } else {
            return nullptr;  // another filter, or these in another order: the library reads
        }
    }
    const std::uint64_t count = ((frames + chunk[0] - 1) / chunk[0]) * ((channels + chunk[1] - 1) / chunk[1]);
    if (count > kMostChunks) return nullptr;
    std::uint64_t fileSize = 0;
    const int fd = seriesDescriptor(file, &fileSize);
    if (fd < 0) return nullptr;
    return std::make_unique<SeriesChunkedSource>(data, fd, fileSize, frames, channels, chunk[0], chunk[1], shuffleAt,
                                                 deflateAt, fill, path);
}

std::unique_ptr<RawSource> seriesSource(const H5::H5File& file, const H5::DataSet& data, std::uint64_t samples,
                                        std::size_t channels, const std::string& path) {
    const H5::DSetCreatPropList creation = data.getCreatePlist();
    // Samples never written and no fill value for them would read as whatever memory held.
    const std::optional<std::int16_t> fill = fillValueOf(creation);
    H5D_space_status_t allocated = H5D_SPACE_STATUS_ERROR;
    if (samples > 0 && !fill && H5Dget_space_status(data.getId(), &allocated) >= 0 &&
        allocated != H5D_SPACE_STATUS_ALLOCATED) {
        refuse(path, "parts of the series were never written, and the file gives no fill value for them");
    }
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
                return directSource(fd, offset, channels, path, kSeriesWords);
            }
        }
    }
    // Without a fill value the chunked source reads only a series whose every chunk is stored.
    if (fill || allocated == H5D_SPACE_STATUS_ALLOCATED) {
        if (auto chunked = chunkedSeriesSource(file, data, samples / std::max<std::size_t>(channels, 1), channels,
                                               fill.value_or(0), path)) {
            return chunked;
        }
    }
    return librarySource(data, channels, path, kSeriesWords);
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
    // The descriptor openFile keeps is closed again when the series is refused.
    struct CloseUnlessKept {
        int& fd;
        bool kept = false;
        ~CloseUnlessKept() {
            if (!kept && fd >= 0) ::close(std::exchange(fd, -1));
        }
    };
    try {
        if (path.find('\0') != std::string::npos) refuse(path, "file name contains a null character");
        CloseUnlessKept descriptor{fd_};
        H5::H5File file = openFile(path, "not a regular file", "unreadable HDF5 content");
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
        facts_.rawItemSize = sizeof(std::int16_t);
        raw_ = seriesSource(file, data, facts_.rawSamples, layout.rows.size(), path);
        file_ = std::make_unique<H5::H5File>(std::move(file));
        descriptor.kept = true;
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
