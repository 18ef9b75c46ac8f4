// The raw samples of a chunked recording read four or five ways through the HDF5 C library this
// program is built against, one thread at a time as the library allows, the file in the page
// cache:
//   - H5Dread of whole 4 MiB frame blocks (hyperslabs), what the engine does through the library;
//   - H5Dread_chunk of every chunk by its logical offset: the library's own search of the chunk
//     index and the chunk's stored bytes (still compressed when the dataset is filtered); and
//     H5Dget_chunk_storage_size of every chunk, the same search without the read;
//   - H5Dget_chunk_info_by_coord for every chunk, then a pread of it from the file's descriptor;
//   - H5Dget_chunk_info by chunk index, then the same preads;
//   - from HDF5 1.14 on, one H5Dchunk_iter walk of the index, then the same preads.
// For the per-chunk ways it gives the cost of one chunk near the start and near the end of the
// file (the median over 100 chunks each), and a checksum of the bytes against the library's.
//
//     bench_chunk_reads FILE [ROUNDS]     each way ROUNDS times (default 3), the best total
//
// Its last line is one JSON object with every figure, for bench/speed_rows.py.
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlockBytes = std::size_t{4} << 20;  // the engine's stream block

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_chunk_reads: %s\n", what.c_str());
    std::exit(1);
}

// A checksum of samples that weighs each by its position in the dataset, so that pieces can be
// summed in any order and a chunk read into the wrong place shows.
std::uint64_t checksum(const std::int16_t* v, std::size_t n, std::uint64_t first) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < n; ++i) {
        h += (static_cast<std::uint64_t>(static_cast<std::uint16_t>(v[i])) + 1) * (((first + i) * 0x9E3779B97F4A7C15ULL) | 1);
    }
    return h;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Dataset {
    hid_t file = -1, raw = -1, space = -1;
    int fd = -1;
    hsize_t samples = 0, chunkSamples = 0, chunks = 0;
    int filters = 0;
};

// Per-chunk figures of one way: seconds of each chunk's step, in chunk order.
struct PerChunk {
    double total = 0.0;
    std::vector<double> each;
    double nearStart() const {
        return median(std::vector<double>(each.begin(), each.begin() + std::min<std::ptrdiff_t>(100, std::ssize(each))));
    }
    double nearEnd() const {
        return median(std::vector<double>(each.end() - std::min<std::ptrdiff_t>(100, std::ssize(each)), each.end()));
    }
};

Dataset open(const char* path) {
    Dataset d;
    d.file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
    if (d.file < 0) fail(std::string("cannot open ") + path);
    d.raw = H5Dopen2(d.file, "/3BData/Raw", H5P_DEFAULT);
    if (d.raw < 0) fail("no /3BData/Raw");
    d.space = H5Dget_space(d.raw);
    if (H5Sget_simple_extent_ndims(d.space) != 1) fail("/3BData/Raw is not one-dimensional");
    H5Sget_simple_extent_dims(d.space, &d.samples, nullptr);
    const hid_t creation = H5Dget_create_plist(d.raw);
    if (H5Pget_layout(creation) != H5D_CHUNKED) fail("/3BData/Raw is not chunked");
    H5Pget_chunk(creation, 1, &d.chunkSamples);
    d.filters = H5Pget_nfilters(creation);
    H5Pclose(creation);
    d.chunks = (d.samples + d.chunkSamples - 1) / d.chunkSamples;
    void* handle = nullptr;
    if (H5Fget_vfd_handle(d.file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) fail("no file descriptor");
    d.fd = *static_cast<int*>(handle);
    return d;
}

void close(Dataset& d) {
    H5Sclose(d.space);
    H5Dclose(d.raw);
    H5Fclose(d.file);
}

std::size_t channelCount(const Dataset& d) {
    const hid_t table = H5Dopen2(d.file, "/3BRecInfo/3BMeaStreams/Raw/Chs", H5P_DEFAULT);
    if (table < 0) fail("no channel table");
    const hid_t space = H5Dget_space(table);
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    H5Sclose(space);
    H5Dclose(table);
    return static_cast<std::size_t>(n);
}

void preadAll(int fd, char* out, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(at));
        if (got <= 0) fail("pread failed");
        out += got;
        at += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
}

// The whole dataset in frame blocks of about `blockBytes`, through the library; with `hash`, its
// checksum too (the timed rounds pass none, so that only the reads are timed).
double libraryBlocks(const Dataset& d, std::size_t channels, std::size_t blockBytes, std::uint64_t* hash) {
    const hsize_t frames = d.samples / channels;
    const hsize_t blockFrames = std::max<hsize_t>(1, blockBytes / (2 * channels));
    std::vector<std::int16_t> buffer(blockFrames * channels);
    std::uint64_t h = 0;
    const auto start = Clock::now();
    for (hsize_t f0 = 0; f0 < frames; f0 += blockFrames) {
        const hsize_t at = f0 * channels, count = std::min(blockFrames, frames - f0) * channels;
        const hid_t file = H5Scopy(d.space);
        H5Sselect_hyperslab(file, H5S_SELECT_SET, &at, nullptr, &count, nullptr);
        const hid_t memory = H5Screate_simple(1, &count, nullptr);
        if (H5Dread(d.raw, H5T_NATIVE_INT16, memory, file, H5P_DEFAULT, buffer.data()) < 0) fail("H5Dread failed");
        H5Sclose(memory);
        H5Sclose(file);
        if (hash) h += checksum(buffer.data(), count, at);
    }
    const double seconds = since(start);
    if (hash) *hash = h;
    return seconds;
}

// H5Dread_chunk of every chunk (for a filtered dataset, after asking its stored size).
void readChunks(const Dataset& d, PerChunk* out, std::uint64_t* hash) {
    std::vector<char> buffer(d.chunkSamples * 2);
    std::uint64_t h = 0;
    out->each.assign(d.chunks, 0.0);
    const auto start = Clock::now();
    for (hsize_t k = 0; k < d.chunks; ++k) {
        const auto t0 = Clock::now();
        const hsize_t offset = k * d.chunkSamples;
        if (d.filters != 0) {
            hsize_t stored = 0;
            if (H5Dget_chunk_storage_size(d.raw, &offset, &stored) < 0) fail("H5Dget_chunk_storage_size failed");
            if (stored > buffer.size()) buffer.resize(stored);
        }
        std::uint32_t mask = 0;
        if (H5Dread_chunk(d.raw, H5P_DEFAULT, &offset, &mask, buffer.data()) < 0) fail("H5Dread_chunk failed");
        out->each[k] = since(t0);
        const hsize_t valid = std::min(d.chunkSamples, d.samples - offset);
        if (hash && d.filters == 0) h += checksum(reinterpret_cast<const std::int16_t*>(buffer.data()), valid, offset);
    }
    out->total = since(start);
    if (hash) *hash = h;
}

// H5Dget_chunk_storage_size of every chunk: the search H5Dread_chunk makes, without its read.
void searchChunks(const Dataset& d, PerChunk* out) {
    out->each.assign(d.chunks, 0.0);
    const auto start = Clock::now();
    for (hsize_t k = 0; k < d.chunks; ++k) {
        const auto t0 = Clock::now();
        const hsize_t offset = k * d.chunkSamples;
        hsize_t stored = 0;
        if (H5Dget_chunk_storage_size(d.raw, &offset, &stored) < 0 || stored == 0) fail("H5Dget_chunk_storage_size failed");
        out->each[k] = since(t0);
    }
    out->total = since(start);
}

struct Chunk {
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
};

// The address of every chunk, one lookup each, by coordinate or by index.
std::vector<Chunk> lookUp(const Dataset& d, bool byCoord, PerChunk* out) {
    std::vector<Chunk> table(d.chunks);
    out->each.assign(d.chunks, 0.0);
    const auto start = Clock::now();
    for (hsize_t k = 0; k < d.chunks; ++k) {
        const auto t0 = Clock::now();
        unsigned mask = 0;
        hsize_t offset = k * d.chunkSamples;
        const herr_t status =
            byCoord ? H5Dget_chunk_info_by_coord(d.raw, &offset, &mask, &table[k].address, &table[k].size)
                    : H5Dget_chunk_info(d.raw, d.space, k, &offset, &mask, &table[k].address, &table[k].size);
        if (status < 0 || offset != k * d.chunkSamples) fail("chunk lookup failed");
        out->each[k] = since(t0);
    }
    out->total = since(start);
    return table;
}

#if H5_VERSION_GE(1, 14, 0)
std::vector<Chunk> walk(const Dataset& d, double* seconds) {
    struct State {
        std::vector<Chunk> table;
        hsize_t chunkSamples;
    } state{std::vector<Chunk>(d.chunks), d.chunkSamples};
    const auto visit = [](const hsize_t* offset, unsigned, haddr_t address, hsize_t size, void* data) -> int {
        auto& s = *static_cast<State*>(data);
        const hsize_t k = offset[0] % s.chunkSamples == 0 ? offset[0] / s.chunkSamples : offset[0];
        if (k >= s.table.size()) return -1;
        s.table[k] = {address, size};
        return 0;
    };
    const auto start = Clock::now();
    if (H5Dchunk_iter(d.raw, H5P_DEFAULT, visit, &state) < 0) fail("H5Dchunk_iter failed");
    *seconds = since(start);
    return state.table;
}
#endif

// The chunks of a table read with preads on `threads` threads (each a contiguous run of
// chunks); with `hash`, the checksum of the unfiltered samples.
double preadTable(const Dataset& d, const std::vector<Chunk>& table, unsigned threads, std::uint64_t* hash) {
    std::vector<std::uint64_t> sums(threads, 0);
    const std::size_t share = (table.size() + threads - 1) / threads;
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<char> buffer(d.chunkSamples * 2);
            for (std::size_t k = t * share; k < std::min(table.size(), (t + 1) * share); ++k) {
                if (table[k].size > buffer.size()) buffer.resize(table[k].size);
                preadAll(d.fd, buffer.data(), table[k].size, table[k].address);
                const hsize_t first = k * d.chunkSamples, valid = std::min(d.chunkSamples, d.samples - first);
                if (hash && d.filters == 0) sums[t] += checksum(reinterpret_cast<const std::int16_t*>(buffer.data()), valid, first);
            }
        });
    }
    for (auto& thread : pool) thread.join();
    const double seconds = since(start);
    if (hash) {
        *hash = 0;
        for (const std::uint64_t s : sums) *hash += s;
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: bench_chunk_reads FILE [ROUNDS]");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    unsigned major = 0, minor = 0, release = 0;
    H5get_libversion(&major, &minor, &release);
    Dataset d = open(argv[1]);
    const std::size_t channels = channelCount(d);
    const unsigned threads = std::max(1u, std::min(15u, std::thread::hardware_concurrency()));

    // The file into the page cache first.
    {
        std::vector<char> buffer(64 << 20);
        for (off_t at = 0;; at += static_cast<off_t>(buffer.size())) {
            if (::pread(d.fd, buffer.data(), buffer.size(), at) <= 0) break;
        }
    }

    // An untimed first pass checks that every way gives the library's samples (unfiltered) or
    // its chunk addresses; the timed rounds then compute no checksum.
    std::uint64_t libraryHash = 0, h = 0;
    libraryBlocks(d, channels, kBlockBytes, &libraryHash);
    PerChunk p;
    readChunks(d, &p, &h);
    bool same = d.filters != 0 || h == libraryHash;
    const std::vector<Chunk> table = lookUp(d, true, &p);
    for (const unsigned t : {1u, threads}) {
        preadTable(d, table, t, &h);
        same = same && (d.filters != 0 || h == libraryHash);
    }
    const std::vector<Chunk> indexed = lookUp(d, false, &p);
    for (std::size_t k = 0; k < table.size(); ++k) same = same && indexed[k].address == table[k].address;
#if H5_VERSION_GE(1, 14, 0)
    double ignored = 0.0;
    const std::vector<Chunk> walked = walk(d, &ignored);
    for (std::size_t k = 0; k < table.size(); ++k) same = same && walked[k].address == table[k].address;
#endif

    double library = 1e30, preadOne = 1e30, preadMany = 1e30, walkSeconds = -1.0;
    PerChunk direct, search, byCoord, byIndex;
    direct.total = search.total = byCoord.total = byIndex.total = 1e30;
    for (int round = 0; round < rounds; ++round) {
        library = std::min(library, libraryBlocks(d, channels, kBlockBytes, nullptr));
        p = {};
        readChunks(d, &p, nullptr);
        if (p.total < direct.total) direct = p;
        p = {};
        searchChunks(d, &p);
        if (p.total < search.total) search = p;
        p = {};
        lookUp(d, true, &p);
        if (p.total < byCoord.total) byCoord = p;
        preadOne = std::min(preadOne, preadTable(d, table, 1, nullptr));
        preadMany = std::min(preadMany, preadTable(d, table, threads, nullptr));
        p = {};
        lookUp(d, false, &p);
        if (p.total < byIndex.total) byIndex = p;
#if H5_VERSION_GE(1, 14, 0)
        double w = 0.0;
        walk(d, &w);
        walkSeconds = walkSeconds < 0 ? w : std::min(walkSeconds, w);
#endif
    }

    const double us = 1e6;
    std::printf("HDF5 %u.%u.%u, %zu channels, %llu chunks of %llu bytes, %s; best of %d rounds, one thread unless said\n",
                major, minor, release, channels, static_cast<unsigned long long>(d.chunks),
                static_cast<unsigned long long>(d.chunkSamples * 2), d.filters ? "filtered" : "unfiltered", rounds);
    std::printf("H5Dread of 4 MiB frame blocks:  %.3f s\n", library);
    std::printf("H5Dread_chunk per chunk:        %.3f s; %.1f us a chunk near the start, %.1f us near the end; %s\n",
                direct.total, direct.nearStart() * us, direct.nearEnd() * us,
                d.filters ? "stored bytes, still compressed" : "bytes checked against the library's");
    std::printf("H5Dget_chunk_storage_size:      %.3f s of lookups; %.1f us a chunk near the start, %.1f us near the end\n",
                search.total, search.nearStart() * us, search.nearEnd() * us);
    std::printf("H5Dget_chunk_info_by_coord:     %.3f s of lookups; %.1f us a chunk near the start, %.1f us near the end\n",
                byCoord.total, byCoord.nearStart() * us, byCoord.nearEnd() * us);
    std::printf("H5Dget_chunk_info (by index):   %.3f s of lookups; %.1f us a chunk near the start, %.1f us near the end\n",
                byIndex.total, byIndex.nearStart() * us, byIndex.nearEnd() * us);
    if (walkSeconds >= 0) {
        std::printf("H5Dchunk_iter walk:             %.2f ms for all chunks\n", walkSeconds * 1e3);
    }
    std::printf("preads of the looked-up chunks: %.3f s on one thread, %.3f s on %u threads; %s\n", preadOne, preadMany,
                threads, d.filters ? "stored bytes, still compressed" : "bytes checked against the library's");
    std::printf("every way gives the library's %s: %s\n", d.filters ? "chunk addresses" : "samples and chunk addresses",
                same ? "yes" : "NO");
    std::printf("{\"hdf5\": \"%u.%u.%u\", \"chunks\": %llu, \"chunk_bytes\": %llu, \"filtered\": %s, \"library\": %.6f, "
                "\"read_chunk\": %.6f, \"read_chunk_start_us\": %.3f, \"read_chunk_end_us\": %.3f, \"search\": %.6f, "
                "\"search_start_us\": %.3f, \"search_end_us\": %.3f, \"by_coord\": %.6f, "
                "\"by_coord_start_us\": %.3f, \"by_coord_end_us\": %.3f, \"by_index\": %.6f, \"by_index_start_us\": %.3f, "
                "\"by_index_end_us\": %.3f, \"walk\": %.6f, \"pread_one\": %.6f, \"pread_threads\": %.6f, \"threads\": %u, "
                "\"same_bytes\": %s}\n",
                major, minor, release, static_cast<unsigned long long>(d.chunks),
                static_cast<unsigned long long>(d.chunkSamples * 2), d.filters ? "true" : "false", library, direct.total,
                direct.nearStart() * us, direct.nearEnd() * us, search.total, search.nearStart() * us,
                search.nearEnd() * us, byCoord.total, byCoord.nearStart() * us,
                byCoord.nearEnd() * us, byIndex.total, byIndex.nearStart() * us, byIndex.nearEnd() * us, walkSeconds,
                preadOne, preadMany, threads,
                same ? "true" : "false");
    close(d);
    return 0;
}
