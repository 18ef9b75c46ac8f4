#pragma once

// The raw samples of a recording, below everything that reads them: the error and control types
// every layer of the engine shares, and the sources that deliver frame blocks of 16-bit codes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "korvane/reader/error_stack.hpp"

namespace H5 {
class DataSet;
class H5File;
}  // namespace H5

namespace korvane::engine {

inline constexpr const char* kRawSamplesPath = "/3BData/Raw";

// A recording the engine cannot use: the message is one line naming the reason.
class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The work does not fit the process's resources: not even one channel of the recording fits
// the memory budget, or a worker thread could not be started (workers.hpp).
class BudgetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A caller asked for the work to stop (an interrupt): nothing partial is returned.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

// Shared between the thread that runs a long operation and the thread that may stop it or
// watch it. Every long loop of the engine checks `cancelled` between blocks and channels.
struct Control {
    std::atomic<bool> cancelled{false};
    // Called from engine threads, never with the interpreter in mind: a sink that queues
    // (stage, done, total) for the caller's own thread.
    std::function<void(const char* stage, std::int64_t done, std::int64_t total)> progress;

    void check() const {
        if (cancelled.load(std::memory_order_relaxed)) throw Cancelled();
    }
    void report(const char* stage, std::int64_t done, std::int64_t total) const {
        if (progress) progress(stage, done, total);
    }
};

[[noreturn]] inline void refuse(const std::string& path, const std::string& reason) {
    throw RecordingError(path + ": " + reason);
}

// The library's own report of a failure is replaced by a copy nobody prints: the engine says
// what went wrong in one line of its own.
class QuietLibrary {
public:
    QuietLibrary() : capture_(stack_) {}

private:
    std::string stack_;
    reader_detail::ScopedErrorCapture capture_;
};

// Frame blocks of the raw data. Thread-safe: reads go straight to the file where the samples
// are stored plainly as little-endian 16-bit integers in one piece, else through the library
// under its lock.
class RawSource {
public:
    virtual ~RawSource() = default;
    // Frames [first, first + count) of every channel into `out` (count x channels codes).
    virtual void readFrames(std::int64_t first, std::int64_t count, std::int16_t* out) = 0;
    // Whether reads of several threads proceed side by side.
    virtual bool parallel() const = 0;
};

// The refusals of a source, in the words of what it reads: a read the library fails, a read
// of the file that fails (followed by the system's reason) and one that ends early.
struct SourceWords {
    const char* unreadable;
    const char* readFailed;
    const char* endsEarly;
};

// The words of the acquisition layout's raw samples.
inline constexpr SourceWords kRawSampleWords = {
    "the raw samples cannot be read (damaged or truncated file)",
    "reading the raw samples failed: ",
    "the raw samples end before the end the file gives them (truncated file)",
};

// `length` bytes at offset `at` of the file `fd` into `bytes`, with positioned reads (the file
// offset is left alone, so that several threads read at once).
void readFileBytes(int fd, void* bytes, std::size_t length, std::uint64_t at, const std::string& path,
                   const SourceWords& words);

// Frames of `data` through the library, one block at a time under its lock: any layout, any
// stored type the library converts to 16 bits. `data` is one-dimensional (frame after frame)
// or frames x channels.
std::unique_ptr<RawSource> librarySource(H5::DataSet data, std::size_t channels, std::string path,
                                         const SourceWords& words);

// Frames stored plainly as little-endian 16-bit codes, frame after frame from `offset` of the
// file `fd` (the library's own descriptor of it), read by several threads at once.
std::unique_ptr<RawSource> directSource(int fd, std::uint64_t offset, std::size_t channels, std::string path,
                                        const SourceWords& words);

// Frames per block of one read: about `bytes` of raw samples, at least one frame.
std::int64_t framesPerBlock(std::size_t channels, std::size_t bytes);

// The raw samples `raw` of `file` (`samples` values, `channels` to a frame), read straight from
// the file where they lie in it exactly as they are read, else through the library. Call under
// hdf5Mutex(); destroy the source under it too.
std::unique_ptr<RawSource> openRawSource(const H5::H5File& file, const H5::DataSet& raw, std::uint64_t samples,
                                         std::size_t channels, const std::string& path);

}  // namespace korvane::engine
