#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/source.hpp"
#include "korvane/reader/extraction.hpp"

namespace korvane::engine {

// What identifies the state of a recording file: the file a name leads to, its size and when
// it was last written.
struct FileIdentity {
    unsigned long long device = 0, inode = 0;
    long long size = 0, modifiedSeconds = 0, modifiedNanoseconds = 0;
    bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    bool sameState(const FileIdentity& other) const {
        return sameFile(other) && size == other.size && modifiedSeconds == other.modifiedSeconds &&
               modifiedNanoseconds == other.modifiedNanoseconds;
    }
};

// What the header of a recording says, read without touching a sample.
struct RecordingFacts {
    std::string path;
    std::vector<std::int32_t> rows, cols;  // channel-table order
    double samplingRate = 0.0;             // SamplingRate as the analysis reads it (a 64-bit float)
    std::int64_t declaredFrames = 0;       // NRecFrames truncated toward zero
    std::int64_t frames = 0;               // whole frames the raw data holds, at most declaredFrames
    std::uint64_t rawSamples = 0;          // extent of the raw dataset
    reader_detail::Conversion conversion;
    bool attributeConversion = false;      // the four root attributes fix the conversion
    std::string conversionReason;          // why the first unusable one is not used, or that all are (inspectRecording)
    std::size_t rawItemSize = 0;           // bytes of one stored raw sample
    std::vector<std::string> warnings;

    std::size_t channelCount() const { return rows.size(); }
};

// Where a recording kept in another layout holds its samples: a two-dimensional dataset of
// 16-bit integer codes, frames x channels (an NWB ElectricalSeries), and what the file says
// around it: the grid position of each column, the sampling rate and the code conversion.
struct SeriesLayout {
    std::string dataset;
    std::vector<std::int32_t> rows, cols;
    double samplingRate = 0.0;
    reader_detail::Conversion conversion;
};

// The facts of the header of the recording at `path` as the tools inspect it before any work
// (InspectionPolicy's lines): the file is opened, its header read and the file closed; no
// sample is read and no raw source opened (`frames` is the declared count, `warnings` empty).
// Throws RecordingError.
RecordingFacts inspectRecording(const std::string& path);

// One open recording: facts at once, samples only on request. The file stays open (every
// library call under hdf5Mutex()) until close() or destruction. Operations on one Recording
// are serialised; channel means, once computed, are kept.
class Recording {
public:
    explicit Recording(const std::string& path);
    // A recording whose samples are the series `layout` names (series.cpp).
    Recording(const std::string& path, const SeriesLayout& layout);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const RecordingFacts& facts() const { return facts_; }
    void close();
    bool closed() const;

    // The table of the converted value of every 16-bit code, indexed by code + 32768.
    const std::vector<double>& conversionTable() const { return table_; }

    // Mean-removed values of `channels` over frames [start, stop), row after row into `out`
    // (channels.size() x (stop - start) values). Computes and keeps the means it lacks.
    void read(const std::vector<std::size_t>& channels, std::int64_t start, std::int64_t stop, double* out,
              const Control& control, unsigned workers);

    // The stored 16-bit codes of every channel over frames [start, stop), frame after frame into
    // `out` ((stop - start) x channels codes): the samples before any conversion.
    void readCodes(std::int64_t start, std::int64_t stop, std::int16_t* out, const Control& control);

    // Minimum and maximum of the mean-removed values of one channel in each of `bins` equal
    // parts of [start, stop) (bin b covers frames start + floor(b * n / bins) up to the next).
    void envelope(std::size_t channel, std::int64_t start, std::int64_t stop, std::size_t bins, double* mins,
                  double* maxs, const Control& control, unsigned workers);

    // Means of the channels, computing those not yet known in one streaming pass.
    std::vector<double> means(const std::vector<std::size_t>& channels, const Control& control, unsigned workers);

    // Takes the means of `channels` as known (values kept from an earlier pass over this very
    // file), so that reads of them need no pass of their own.
    void setMeans(const std::vector<std::size_t>& channels, const std::vector<double>& values);

    // Whether each channel's mean is known already (computed or given).
    std::vector<bool> meansKnown(const std::vector<std::size_t>& channels);

    // Used by the analysis: the raw data and the per-channel sums it may complete in passing.
    RawSource& raw();
    std::unique_lock<std::mutex> lock();
    bool meanKnown(std::size_t channel) const { return meanKnown_[channel] != 0; }
    double mean(std::size_t channel) const { return means_[channel]; }
    void setSum(std::size_t channel, double sum);

private:
    // The file opened once, as every recording file is (its descriptor in fd_, its identity in
    // opened_), with the caller's refusals of a folder and of a file the library cannot open.
    H5::H5File openFile(const std::string& path, const char* folder, const char* unopenable);
    void requireOpen() const;
    void prepareTables();
    void ensureMeans(const std::vector<std::size_t>& channels, const Control& control, unsigned workers);

    RecordingFacts facts_;
    std::vector<double> table_;
    std::vector<double> means_;
    std::vector<unsigned char> meanKnown_;
    std::unique_ptr<RawSource> raw_;
    std::unique_ptr<H5::H5File> file_;
    // The engine's own descriptor of the file, opened once: the library opens this very file
    // through it, and every operation first checks that it is still what was opened (-1 for a
    // recording opened another way, which is not checked).
    int fd_ = -1;
    FileIdentity opened_;
    std::mutex operation_;
};

}  // namespace korvane::engine
