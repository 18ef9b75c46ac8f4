#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane/reader/extraction.hpp"
#include "korvane/reader/safety.hpp"

namespace korvane::reader_detail {

inline constexpr const char* kRecVarsPath = "/3BRecInfo/3BRecVars/";
inline constexpr const char* kChannelTablePath = "/3BRecInfo/3BMeaStreams/Raw/Chs";
inline constexpr const char* kRawSamplesPath = "/3BData/Raw";

// What the "3BRecInfo" header of a recording says, and what the raw dataset declares, read
// without touching a sample.
struct Header {
    // The six recording variables as readScalarValue gives them.
    double nRecFrames = 0.0;
    double signalInversion = 0.0, maxVolt = 0.0, minVolt = 0.0, bitDepth = 0.0;
    // SamplingRate read whole as a native double (an integer rate keeps every digit).
    double samplingRate = 0.0;

    // The four root attributes fix the conversion when every one is usable; otherwise the
    // recording variables do, and `conversionReason` holds why the first unusable one is not.
    Conversion conversion;
    bool attributeConversion = false;
    std::string conversionReason;

    std::vector<std::int32_t> rows, cols;  // channel-table order

    std::uint64_t rawSamples = 0;          // extent of the raw dataset
    H5T_class_t rawClass = H5T_NO_CLASS;   // its stored type class and size
    std::size_t rawItemSize = 0;
};

// A header that is readable but not one a recording has. The message is the reader's own line;
// a policy may give `fault` in its own words.
class HeaderFault : public std::runtime_error {
public:
    enum class Kind {
        TableWithoutRowAndCol,
        TableNotOneDimensional,
        TableNotCompound,
        TooManyChannels,   // count: the table's entries
        RawNotOneDimensional,  // count: the dataset's dimensions
        RawNotNumbers,
    };
    HeaderFault(Kind kind, const std::string& message, std::uint64_t count = 0)
        : std::runtime_error(message), kind_(kind), count_(count) {}
    Kind kind() const { return kind_; }
    std::uint64_t count() const { return count_; }

private:
    Kind kind_;
    std::uint64_t count_;
};

// How a reader of the header reports what goes wrong: each caller keeps its own lines and
// exceptions, the reading itself is the same.
class HeaderPolicy {
public:
    // The step of the header read a failure happened in.
    enum class Step {
        ScalarStorage,  // the links and storage of a recording variable
        Scalar,         // reading a recording variable
        Attribute,      // a library failure reading a root conversion attribute
        TableStorage,   // the links and storage of the channel table
        Table,          // opening, checking and reading the channel table
        RawStorage,     // the links and storage of the raw samples
        Raw,            // opening the raw samples, and their shape and type
    };

    virtual ~HeaderPolicy() = default;

    // Called from inside a handler, with the failure in flight (a library exception, a
    // HeaderFault, or any other); `object` is the path of the dataset or attribute concerned.
    // It rethrows, or throws what the caller reports instead. A policy that reports every fault
    // of the header at once may return instead: the read then goes on without that part (a
    // recording variable left at 0, the channel table empty, the raw dataset's facts unread) and
    // the policy throws from finished().
    virtual void failed(Step step, const std::string& object) = 0;

    // The check that the object at `path` is stored in the file itself (requireStoredInFile),
    // before anything of it is read; a policy may check more of its storage.
    virtual void checkStorage(const H5::H5File& file, const std::string& path) { requireStoredInFile(file, path); }

    // A recording variable read without failure.
    virtual void variableRead(const std::string& path) { (void)path; }

    // A root conversion attribute that cannot be used (missing, not a number, not one value):
    // the conversion falls back to the recording variables. `reason` is the one-line cause.
    virtual void attributeUnusable(const char* name, const std::string& reason) {
        (void)name;
        (void)reason;
    }

    // Around the reading of the channel table.
    virtual void tableStarting() {}
    virtual void tableRead(std::size_t channels) { (void)channels; }

    // The whole header read, with `header` as it came out (parts that failed left unread).
    virtual void finished(const Header& header) { (void)header; }

    // Entries of the channel table above this count are refused before anything is allocated.
    virtual std::uint64_t mostChannels() const = 0;
    // Whether a channel table whose stored type lacks a member named Row or one named Col is
    // refused (TableWithoutRowAndCol) as soon as it is opened; otherwise a missing member reads as 0.
    virtual bool tableNeedsRowAndCol() const { return false; }
    // Whether a channel table that is not a compound type is refused (TableNotCompound) before
    // the read, rather than left to fail in the library's conversion.
    virtual bool tableMustBeCompound() const { return false; }
    // Whether raw samples that are neither integers nor floats are refused (RawNotNumbers)
    // rather than left to fail when they are read.
    virtual bool rawMustBeNumbers() const { return false; }
};

// The header of the open recording, step after step: the six recording variables (NRecFrames,
// SamplingRate, SignalInversion, MaxVolt, MinVolt, BitDepth, each checked to be stored in the
// file), the conversion, the channel table, the raw dataset's extent and type, then finished().
// Failures outside the policy's steps (the library failing on an object already opened) pass
// through. `raw`, when given, receives the open raw dataset (left closed when its part failed).
// Call under hdf5Mutex().
Header readHeader(const H5::H5File& file, HeaderPolicy& policy, H5::DataSet* raw = nullptr);

// The channel table alone, as readHeader reads it after tableStarting: its TableStorage and
// Table steps, then tableRead. Call under hdf5Mutex().
struct ChannelTable {
    std::vector<std::int32_t> rows, cols;
};
ChannelTable readChannelTable(const H5::H5File& file, HeaderPolicy& policy);

// NRecFrames truncated toward zero, or nothing for NaN, infinities and values beyond the 64-bit
// range, which have no such integer.
std::optional<std::int64_t> truncatedFrames(double nRecFrames);

}  // namespace korvane::reader_detail
