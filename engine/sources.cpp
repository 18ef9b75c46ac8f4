#include "engine/source.hpp"

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "korvane/reader/reader.hpp"

namespace korvane::engine {

namespace {

constexpr std::uint64_t kMostChunksLookedUp = 4096;

// Reads through the library: any layout, any stored type the library converts to 16 bits.
class LibrarySource final : public RawSource {
public:
    LibrarySource(H5::DataSet raw, std::size_t channels, std::string path, const SourceWords& words)
        : raw_(std::move(raw)), channels_(channels), path_(std::move(path)), words_(words),
          rank_(raw_.getSpace().getSimpleExtentNdims()) {}
    // Destroyed by the Recording under the library lock.
    ~LibrarySource() override = default;
    void readFrames(std::int64_t first, std::int64_t count, std::int16_t* out) override {
        const std::lock_guard<std::mutex> hdf5(hdf5Mutex());
        const QuietLibrary quiet;
        try {
            H5::DataSpace file = raw_.getSpace();
            if (rank_ == 2) {
                const hsize_t start[2] = {static_cast<hsize_t>(first), 0};
                const hsize_t size[2] = {static_cast<hsize_t>(count), static_cast<hsize_t>(channels_)};
                file.selectHyperslab(H5S_SELECT_SET, size, start);
                const H5::DataSpace memory(2, size);
                raw_.read(out, H5::PredType::NATIVE_INT16, memory, file);
            } else {
                const hsize_t start = static_cast<hsize_t>(first) * channels_;
                const hsize_t size = static_cast<hsize_t>(count) * channels_;
                file.selectHyperslab(H5S_SELECT_SET, &size, &start);
                const H5::DataSpace memory(1, &size);
                raw_.read(out, H5::PredType::NATIVE_INT16, memory, file);
            }
        } catch (const H5::Exception&) {
            refuse(path_, words_.unreadable);
        }
    }
    bool parallel() const override { return false; }

private:
    H5::DataSet raw_;
    std::size_t channels_;
    std::string path_;
    SourceWords words_;
    int rank_;
};

// Reads the bytes of a contiguous little-endian 16-bit dataset straight from the file, with
// positioned reads that several threads make at once. The descriptor is the library's own
// (the very file it opened); positioned reads leave its file offset alone.
class DirectSource final : public RawSource {
public:
    DirectSource(int fd, std::uint64_t offset, std::size_t channels, std::string path, const SourceWords& words)
        : fd_(fd), offset_(offset), channels_(channels), path_(std::move(path)), words_(words) {}
    void readFrames(std::int64_t first, std::int64_t count, std::int16_t* out) override {
        const std::size_t bytes = static_cast<std::size_t>(count) * channels_ * sizeof(std::int16_t);
        readFileBytes(fd_, out, bytes, offset_ + static_cast<std::uint64_t>(first) * channels_ * sizeof(std::int16_t),
                      path_, words_);
    }
    bool parallel() const override { return true; }

private:
    int fd_;
    std::uint64_t offset_;
    std::size_t channels_;
    std::string path_;
    SourceWords words_;
};

// A table of chunk addresses the engine may read by itself: exactly one address per chunk, the
// addresses increasing with the chunk's position in the dataset, no chunk overlapping the next,
// and every chunk inside the HDF5 data (below the library's end of allocation, and within the
// file). A table of a damaged index (two keys swapped, a chunk pointed past the end of the data)
// fails this, and the library reads such a file, as it does for the module.
bool plausibleTable(const std::vector<std::uint64_t>& table, std::uint64_t chunkBytes, std::uint64_t limit) {
    for (std::size_t k = 0; k < table.size(); ++k) {
        const std::uint64_t address = table[k];
        if (address == HADDR_UNDEF || address > limit || limit - address < chunkBytes) return false;
        if (k > 0 && address < table[k - 1] + chunkBytes) return false;
    }
    return true;
}

// The library's own lookup of chunk k: its address when it is stored whole and unfiltered,
// else HADDR_UNDEF. Call under hdf5Mutex().
std::uint64_t lookUpChunk(const H5::DataSet& raw, std::uint64_t k, std::uint64_t chunkSamples) {
    const hsize_t offset = k * chunkSamples;
    unsigned filterMask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(raw.getId(), &offset, &filterMask, &address, &size) < 0 || filterMask != 0 ||
        size != chunkSamples * sizeof(std::int16_t)) {
        return HADDR_UNDEF;
    }
    return address;
}

// Reads an unfiltered chunked dataset of little-endian 16-bit integers straight from its
// chunks, every one of them stored in the file (none left to the fill value). The chunks'
// addresses are asked of the library when a read first needs them, and kept; when they do not
// make a plausible table (plausibleTable), every read goes through the library instead.
class ChunkedSource final : public RawSource {
public:
    ChunkedSource(H5::DataSet raw, H5::DataSet library, int fd, std::uint64_t limit, std::uint64_t chunks,
                  std::uint64_t chunkSamples, std::size_t channels, std::string path,
                  std::vector<std::uint64_t> known = {})
        : raw_(std::move(raw)), library_(std::move(library), channels, path, kRawSampleWords), fd_(fd), limit_(limit),
          addresses_(chunks), chunkSamples_(chunkSamples), channels_(channels), path_(std::move(path)) {
        if (known.size() == chunks) {
            addresses_ = std::move(known);
            std::call_once(resolved_, [] {});
        }
    }
    // Destroyed by the Recording under the library lock.
    ~ChunkedSource() override = default;

    void readFrames(std::int64_t first, std::int64_t count, std::int16_t* out) override {
        std::call_once(resolved_, [this] { resolveAll(); });
        if (!direct_) {
            library_.readFrames(first, count, out);
            return;
        }
        std::uint64_t at = static_cast<std::uint64_t>(first) * channels_;
        const std::uint64_t end = at + static_cast<std::uint64_t>(count) * channels_;
        while (at < end) {
            const std::uint64_t chunk = at / chunkSamples_;
            const std::uint64_t within = at - chunk * chunkSamples_;
            const std::uint64_t take = std::min(end - at, chunkSamples_ - within);
            readFileBytes(fd_, out, static_cast<std::size_t>(take) * sizeof(std::int16_t),
                          addresses_[chunk] + within * sizeof(std::int16_t), path_, kRawSampleWords);
            out += take;
            at += take;
        }
    }
    bool parallel() const override { return true; }

private:
    // One lookup per chunk, all at once under the library lock: lookups of many threads in
    // turn would only queue for the lock.
    void resolveAll() {
        const std::lock_guard<std::mutex> hdf5(hdf5Mutex());
        const QuietLibrary quiet;
        for (std::uint64_t k = 0; k < addresses_.size(); ++k) addresses_[k] = lookUpChunk(raw_, k, chunkSamples_);
        direct_ = plausibleTable(addresses_, chunkSamples_ * sizeof(std::int16_t), limit_);
    }

    H5::DataSet raw_;
    LibrarySource library_;
    int fd_;
    std::uint64_t limit_;
    std::vector<std::uint64_t> addresses_;  // file offset of each chunk, in order
    bool direct_ = true;                    // written once, under resolved_
    std::once_flag resolved_;
    std::uint64_t chunkSamples_;
    std::size_t channels_;
    std::string path_;
};

#if H5_VERSION_GE(1, 14, 0)
// Every chunk's address in one walk of the index, as the library offers it from 1.14 on; an
// empty table when the walk does not give exactly one stored, unfiltered, whole chunk per chunk
// position. Call under hdf5Mutex().
std::vector<std::uint64_t> walkChunks(const H5::DataSet& raw, std::uint64_t count, std::uint64_t chunkSamples,
                                      std::uint64_t limit) {
    struct Walk {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> found;  // (offset, address)
        bool usable = true;
        std::uint64_t chunkBytes, fileSize;
    } walk{{}, true, chunkSamples * sizeof(std::int16_t), limit};
    const auto visit = [](const hsize_t* offset, unsigned filterMask, haddr_t address, hsize_t size, void* data) -> int {
        auto& w = *static_cast<Walk*>(data);
        if (filterMask != 0 || address == HADDR_UNDEF || size != w.chunkBytes || address > w.fileSize ||
            w.fileSize - address < size) {
            w.usable = false;
            return 1;  // stop: the library reads this file
        }
        w.found.emplace_back(offset[0], address);
        return 0;
    };
    if (H5Dchunk_iter(raw.getId(), H5P_DEFAULT, visit, &walk) < 0 || !walk.usable || walk.found.size() != count) {
        return {};
    }
    // The walk's offsets are in elements (multiples of the chunk size) or, in some releases, in
    // chunks; each chunk position must come exactly once.
    const bool elements = std::all_of(walk.found.begin(), walk.found.end(),
                                      [&](const auto& f) { return f.first % chunkSamples == 0; }) &&
                          count > 1;
    std::vector<std::uint64_t> table(count, HADDR_UNDEF);
    for (const auto& [offset, address] : walk.found) {
        const std::uint64_t k = elements ? offset / chunkSamples : offset;
        if (k >= count || table[k] != HADDR_UNDEF) return {};
        table[k] = address;
    }
    if (!plausibleTable(table, walk.chunkBytes, limit)) return {};
    // An index lists its chunks in the order of their positions: a walk that does not (two keys
    // swapped) describes chunks the library's own search cannot find.
    for (std::size_t i = 1; i < walk.found.size(); ++i) {
        if (walk.found[i].first <= walk.found[i - 1].first) return {};
    }
    // Every chunk's own lookup, the search a read of the library makes, must find the chunk
    // where the walk put it.
    for (std::uint64_t k = 0; k < count; ++k) {
        if (lookUpChunk(raw, k, chunkSamples) != table[k]) return {};
    }
    return table;
}
#endif

// The file's own descriptor when it is a plain file without a user block, so that the
// library's addresses are offsets in it; else -1. `size` is where the HDF5 data ends: the
// library's end of allocation, or the file's size where that is smaller. Bytes past the end of
// allocation (appended to the file) are no part of the data, and the library refuses to read
// them.
int plainDescriptor(const H5::H5File& file, std::uint64_t* size) {
    if (file.getAccessPlist().getDriver() != H5FD_SEC2) return -1;
    if (file.getCreatePlist().getUserblock() != 0) return -1;
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file.getId(), H5P_DEFAULT, &handle) < 0 || handle == nullptr) return -1;
    const int fd = *static_cast<int*>(handle);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -1;
    haddr_t eoa = HADDR_UNDEF;
    if (H5Fget_eoa(file.getId(), &eoa) < 0 || eoa == HADDR_UNDEF) return -1;
    *size = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), eoa);
    return fd;
}

// A direct source where the samples lie in the file exactly as they are read: little-endian
// 16-bit integers, in one piece or in unfiltered chunks that are all stored, inside the file's
// bytes. Else nothing, and the library reads, converting and filling as it does for the module.
std::unique_ptr<RawSource> rawDirectSource(const H5::H5File& file, const H5::DataSet& raw, std::uint64_t samples,
                                           std::size_t channels, const std::string& path) {
    if (samples == 0 || channels == 0) return nullptr;
    const H5::DSetCreatPropList creation = raw.getCreatePlist();
    if (creation.getExternalCount() != 0 || creation.getNfilters() != 0) return nullptr;
    if (!(raw.getDataType() == H5::PredType::STD_I16LE)) return nullptr;
    std::uint64_t fileSize = 0;
    const int fd = plainDescriptor(file, &fileSize);
    if (fd < 0) return nullptr;
    const std::uint64_t bytes = samples * sizeof(std::int16_t);
    switch (creation.getLayout()) {
        case H5D_CONTIGUOUS: {
            const haddr_t offset = H5Dget_offset(raw.getId());
            if (offset == HADDR_UNDEF || raw.getStorageSize() != bytes || fileSize < offset + bytes) return nullptr;
            return std::make_unique<DirectSource>(fd, offset, channels, path, kRawSampleWords);
        }
        case H5D_CHUNKED: {
            hsize_t chunkDims = 0;
            if (creation.getChunk(1, &chunkDims) != 1 || chunkDims == 0) return nullptr;
            const std::uint64_t chunkSamples = chunkDims;
            const std::uint64_t count = (samples + chunkSamples - 1) / chunkSamples;
            // Without filters every stored chunk takes its whole size. A storage smaller than
            // that of the chunks stored is a chunk stored in fewer bytes than it holds, which the
            // library would fill from memory never written: such a file is refused.
            hsize_t stored = 0;
            const H5::DataSpace whole = raw.getSpace();
            if (H5Dget_num_chunks(raw.getId(), whole.getId(), &stored) < 0) return nullptr;
            const std::uint64_t chunkBytes = chunkSamples * sizeof(std::int16_t);
            if (raw.getStorageSize() < stored * chunkBytes) {
                refuse(path, "a chunk of the raw samples is stored in fewer bytes than it holds (damaged file)");
            }
            // The storage holds all of the chunks exactly when its size is that of all of them;
            // else some are left to the fill value, which the library supplies.
            if (stored != count || raw.getStorageSize() != count * chunkBytes) return nullptr;
            // The library finds a chunk's address by walking its index from the first chunk on
            // every lookup, so that looking up all of them costs the square of their number
            // (0.6 s for 9,375 chunks with 1.10, 0.9 s with 1.14, and 16 s for 37,500 with
            // 1.14): beyond a few thousand the library's own reads are faster. A table from
            // 1.14's one walk of the index is used only once every chunk's own lookup agrees
            // with it, so the same bound holds there.
            if (count > kMostChunksLookedUp) return nullptr;
            std::vector<std::uint64_t> table;
#if H5_VERSION_GE(1, 14, 0)
            table = walkChunks(raw, count, chunkSamples, fileSize);
#endif
            // The lookups go through a handle without a chunk cache, which only slows them.
            H5::DSetAccPropList access;
            access.setChunkCache(0, 0, 1.0);
            return std::make_unique<ChunkedSource>(file.openDataSet(kRawSamplesPath, access), raw, fd, fileSize, count,
                                                   chunkSamples, channels, path, std::move(table));
        }
        default:
            return nullptr;
    }
}

}  // namespace

void readFileBytes(int fd, void* bytes, std::size_t length, std::uint64_t at, const std::string& path,
                   const SourceWords& words) {
    auto* to = static_cast<char*>(bytes);
    while (length > 0) {
        const ssize_t got = ::pread(fd, to, length, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) refuse(path, std::string(words.readFailed) + std::strerror(errno));
        if (got == 0) refuse(path, words.endsEarly);
        to += got;
        at += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
}

std::unique_ptr<RawSource> librarySource(H5::DataSet data, std::size_t channels, std::string path,
                                         const SourceWords& words) {
    return std::make_unique<LibrarySource>(std::move(data), channels, std::move(path), words);
}

std::unique_ptr<RawSource> directSource(int fd, std::uint64_t offset, std::size_t channels, std::string path,
                                        const SourceWords& words) {
    return std::make_unique<DirectSource>(fd, offset, channels, std::move(path), words);
}

std::int64_t framesPerBlock(std::size_t channels, std::size_t bytes) {
    return static_cast<std::int64_t>(std::max<std::size_t>(1, bytes / (std::max<std::size_t>(channels, 1) * 2)));
}

std::unique_ptr<RawSource> openRawSource(const H5::H5File& file, const H5::DataSet& raw, std::uint64_t samples,
                                         std::size_t channels, const std::string& path) {
    std::unique_ptr<RawSource> source = rawDirectSource(file, raw, samples, channels, path);
    if (!source) source = std::make_unique<LibrarySource>(raw, channels, path, kRawSampleWords);
    return source;
}

}  // namespace korvane::engine
