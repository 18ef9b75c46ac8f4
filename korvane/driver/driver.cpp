#include "korvane/driver/driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "korvane/resources/resources.hpp"
#include "korvane/reader/reader.hpp"
#include "korvane/workers/workers.hpp"

namespace korvane {

namespace {

void createMarkerFile(const std::string& folder, const ChannelDetectionResult& record) {
    // An empty file that says the channel is finished; failing to create it is not an error.
    // Created or truncated as a file stream would, with the same mode, but a symbolic link in
    // its place is never followed (a planted link would otherwise truncate its target), and a
    // FIFO there fails at once instead of waiting for a reader.
    const std::string path = createFilePath(folder, record);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
}

// Runs the channels [first, end) of one worker.
class processChannelRange {
public:
    processChannelRange(std::vector<ChannelDetectionResult>& records, const double& fs, const bool& do_analysis,
                        std::mutex& resultLock, const std::string& temp_data_path, const ChannelDetector* detector,
                        std::span<const double> sharedAxis)
        : records_(records), fs_(fs), doAnalysis_(do_analysis), resultLock_(resultLock), tempDataPath_(temp_data_path),
          detector_(detector), sharedAxis_(sharedAxis) {}

    void operator()(std::size_t first, std::size_t end) const {
        // The time axis depends on the sample count and fs alone: the shared one serves every
        // channel of its length, and a channel of another length gets one of the worker's own,
        // kept for the next channel of that length. The workspace keeps the detector's
        // buffers for the whole block.
        std::vector<double> t;
        DetectorWorkspace workspace;
        // The standard detector takes the channels of the shared axis's length in groups, whose
        // sample-to-sample chains run side by side in vector lanes. The lanes need a buffer of a
        // whole channel each, paged in on first use: a worker with fewer than two groups of
        // channels would spend more on those pages than the lanes save, and goes one by one.
        const bool grouped = !detector_ && end - first >= kLanesWorthIt;
        for (std::size_t i = first; i < end;) {
            std::size_t group = 0;
            while (grouped && group < kGroup && i + group < end &&
                   records_[i + group].signal.size() == sharedAxis_.size() && !sharedAxis_.empty()) {
                ++group;
            }
            if (group > 1) {
                processGroup(i, group, workspace);
                i += group;
            } else {
                processChannel(i, t, workspace);
                ++i;
            }
        }
    }

private:
    void processChannel(std::size_t i, std::vector<double>& t, DetectorWorkspace& workspace) const {
        // The record holds the channel's samples already (moved in by the conversion), and the
        // detector reads them there: no copy, as the detector never changes them.
        ChannelDetectionResult& record = records_[i];
        const std::size_t n = record.signal.size();
        std::span<const double> axis = sharedAxis_;
        if (n != sharedAxis_.size()) {
            if (t.size() != n) {
                t.resize(n);
                for (std::size_t j = 0; j < n; ++j) {
                    t[j] = static_cast<double>(j) / fs_;  // a division per element, as the time axis is defined
                }
            }
            axis = t;
        }
        DetectionResult result = detector_ ? (*detector_)(record.signal, fs_, axis, doAnalysis_, workspace)
                                           : standardDetector(record.signal, fs_, axis, doAnalysis_, workspace);
        store(i, std::move(result));
    }

    void processGroup(std::size_t first, std::size_t count, DetectorWorkspace& workspace) const {
        std::array<std::span<const double>, kGroup> signals;
        std::array<DetectionResult, kGroup> found;
        for (std::size_t k = 0; k < count; ++k) signals[k] = records_[first + k].signal;
        detectChannels(std::span(signals.data(), count), fs_, sharedAxis_, doAnalysis_, DetectorSettings{}, workspace,
                       std::span(found.data(), count));
        for (std::size_t k = 0; k < count; ++k) store(first + k, std::move(found[k]));
    }

    // The result moves into its record under the result lock; the channel's marker follows.
    void store(std::size_t i, DetectionResult result) const {
        ChannelDetectionResult& record = records_[i];
        {
            std::lock_guard<std::mutex> guard(resultLock_);
            record.result = std::move(result);
        }
        createMarkerFile(tempDataPath_, record);
    }

    static constexpr std::size_t kGroup = 16;
    static constexpr std::size_t kLanesWorthIt = 2 * detect_detail::kLanes;

    std::vector<ChannelDetectionResult>& records_;
    const double& fs_;
    const bool& doAnalysis_;
    std::mutex& resultLock_;
    const std::string& tempDataPath_;
    const ChannelDetector* detector_;  // null: the standard detector, channels in groups
    std::span<const double> sharedAxis_;
};

// Runs work(first, end) for the contiguous channel blocks of `workerCount` workers (0 counts as
// 1), the calling thread one of them, and returns once every one is joined; the first failure of
// a worker is rethrown after the last join, as is the error of a thread that could not start.
template <class Work>
void runOnWorkers(std::size_t channels, unsigned workerCount, const Work& work) {
    workers::Pool pool(workerCount);
    pool.run([&](unsigned k) {
        const auto [first, end] = workers::shareOf(channels, k, pool.size());
        work(first, end);
    });
}

}  // namespace

DetectionResult standardDetector(std::span<const double> x, double fs, std::span<const double> t, bool analysis,
                                 DetectorWorkspace& workspace) {
    return detectChannel(x, fs, t, analysis, DetectorSettings{}, workspace);
}

std::vector<ChannelDetectionResult> convertAllChannels(const reader_detail::RawRecording& recording, unsigned workers) {
    std::vector<ChannelDetectionResult> records(recording.channels);
    for (std::size_t c = 0; c < recording.channels; ++c) {
        records[c].Row = recording.rows[c];
        records[c].Col = recording.cols[c];
    }
    if (recording.channels == 0) return records;
    const std::vector<double> table = reader_detail::conversionTable(recording.conversion);
    // Each worker reads only its own channels' columns of the raw buffer and writes only its
    // own records, so the samples are converted and paged in on every CPU at once.
    runOnWorkers(recording.channels, workers, [&](std::size_t first, std::size_t end) {
        std::vector<std::vector<double>*> signals;
        for (std::size_t c = first; c < end; ++c) signals.push_back(&records[c].signal);
        reader_detail::extractChannelRange(recording.raw.get(), recording.frames, recording.channels,
                                           table.data() + 32768, first, end, signals.data());
    });
    return records;
}

namespace {

std::vector<ChannelDetectionResult> detectOnWorkers(std::vector<ChannelDetectionResult> records, double fs,
                                                    bool do_analysis, const std::string& temp_data_path,
                                                    const ChannelDetector* detector, unsigned workerCount) {
    // The channels of a recording all have its frame count: one time axis, t[j] = j / fs with
    // a division per element, is built for them by all workers at once (each its own range of
    // samples) and read by every worker, instead of being divided out and paged in by each.
    const std::size_t common = records.empty() ? 0 : records.front().signal.size();
    const auto axis = std::make_unique_for_overwrite<double[]>(std::max<std::size_t>(common, 1));
    runOnWorkers(common, workerCount, [&](std::size_t first, std::size_t end) {
        for (std::size_t j = first; j < end; ++j) axis[j] = static_cast<double>(j) / fs;
    });
    std::mutex resultLock;
    const processChannelRange work(records, fs, do_analysis, resultLock, temp_data_path, detector,
                                   std::span<const double>(axis.get(), common));
    runOnWorkers(records.size(), workerCount, work);
    return records;
}

}  // namespace

std::vector<ChannelDetectionResult> detectAllChannels(std::vector<ChannelDetectionResult> records, double fs,
                                                      bool do_analysis, const std::string& temp_data_path,
                                                      const ChannelDetector& detector, unsigned workers) {
    return detectOnWorkers(std::move(records), fs, do_analysis, temp_data_path, &detector, workers);
}

std::vector<ChannelDetectionResult> detectAllChannels(std::vector<ChannelDetectionResult> records, double fs,
                                                      bool do_analysis, const std::string& temp_data_path,
                                                      unsigned workers) {
    return detectOnWorkers(std::move(records), fs, do_analysis, temp_data_path, nullptr, workers);
}

namespace {

// "39.6 GB"
std::string formatBytes(std::uint64_t bytes) {
    char text[32];
    const double value = static_cast<double>(bytes);
    if (value >= 1e9) {
        std::snprintf(text, sizeof text, "%.1f GB", value / 1e9);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
    }
    return text;
}

// Refuses a recording whose raw samples and converted channels together exceed the memory this
// process can still have, before either is allocated.
void requireRoomFor(std::uint64_t rawElements, std::uint64_t samples) {
    const auto available = resources::availableMemory();
    if (!available) return;
    const long double bytes = static_cast<long double>(rawElements) * sizeof(std::int16_t) +
                              static_cast<long double>(samples) * sizeof(double);
    if (bytes <= static_cast<long double>(*available)) return;
    const auto needed = bytes >= 1.8e19L ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
    throw reader_detail::RecordingTooLarge("recording too large for memory: its samples need " +
                                           formatBytes(needed) + ", " +
                                           formatBytes(*available) + " available");
}

}  // namespace

std::vector<ChannelDetectionResult> processAllChannels(const std::string& filename, bool do_analysis,
                                                       const std::string& temp_data_path) {
    const std::string path = expandTilde(filename);
    std::vector<ChannelDetectionResult> results;
    try {
        // The HDF5 library and the file streams take C strings: a name with a null character
        // would silently open the file named by its first part.
        if (path.find('\0') != std::string::npos) {
            throw std::invalid_argument("file name contains a null character");
        }
        if (temp_data_path.find('\0') != std::string::npos) {
            throw std::invalid_argument("temp_data_path contains a null character");
        }
        const unsigned workers = resources::usableCpuCount();
        // The rate comes with the samples, from the same open file. The raw buffer lives only
        // until every channel is converted; the records then hold the only copy of the samples,
        // which the detector reads in place.
        reader_detail::RawReadSteps steps;
        steps.checkSize = requireRoomFor;
        // The library writes the raw buffer from this one thread; fresh memory is paged in on
        // first touch at a fraction of the speed at which it is then written, so the workers
        // touch one sample per page first, all at once. No library call is made by them.
        steps.prepareBuffer = [workers](std::int16_t* raw, std::size_t elements) {
            constexpr std::size_t kPage = 4096 / sizeof(std::int16_t);
            runOnWorkers((elements + kPage - 1) / kPage, workers, [&](std::size_t first, std::size_t end) {
                for (std::size_t page = first; page < end; ++page) raw[page * kPage] = 0;
            });
        };
        reader_detail::RawRecording recording = reader_detail::readRawRecording(path, steps);
        const double fs = recording.samplingRate;
        std::vector<ChannelDetectionResult> records = convertAllChannels(recording, workers);
        recording.raw.reset();
        results = detectAllChannels(std::move(records), fs, do_analysis, temp_data_path, workers);
    } catch (const std::exception& e) {
        results.clear();
        std::cerr << "Error in processAllChannels: " << e.what() << std::endl;
        throw;
    }
    return results;
}

}  // namespace korvane
