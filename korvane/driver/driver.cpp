#include "korvane/driver/driver.hpp"

#include <H5Cpp.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "korvane/detect/pipeline.hpp"
#include "korvane/reader/reader.hpp"

namespace korvane {

std::vector<std::pair<std::size_t, std::size_t>> channelBlocks(std::size_t channels, unsigned workers) {
    const std::size_t n = workers;
    const std::size_t chunk = channels / n;
    const std::size_t rest = channels % n;
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    blocks.reserve(n);
    std::size_t first = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t end = first + chunk + (k < rest ? 1 : 0);
        blocks.emplace_back(first, end);
        first = end;
    }
    return blocks;
}

namespace {

double readSamplingRate(const std::string& path) {
    // The handle is closed right after the read, so the library lock is never held while
    // the workers detect.
    std::lock_guard<std::mutex> hdf5(hdf5Mutex());
    H5::H5File file(path, H5F_ACC_RDONLY, H5::FileCreatPropList::DEFAULT, H5::FileAccPropList::DEFAULT);
    H5::DataSet rate = file.openDataSet("/3BRecInfo/3BRecVars/SamplingRate");
    double fs = 0.0;
    rate.read(&fs, H5::PredType::NATIVE_DOUBLE);
    return fs;
}

void createMarkerFile(const std::string& folder, const ChannelDetectionResult& record) {
    // An empty file that says the channel is finished; failing to create it is not an error.
    std::ofstream marker(createFilePath(folder, record), std::ios::out | std::ios::trunc);
    marker.close();
}

// Runs the channels [first, end) of one worker. A failure is kept for the driver, which
// reports and rethrows the first one after every worker has been joined.
class processChannelRange {
public:
    processChannelRange(const std::vector<ChannelData>& channels, const double& fs, const bool& do_analysis,
                        std::mutex& resultLock, std::vector<ChannelDetectionResult>& results,
                        const std::string& temp_data_path, const ChannelDetector& detector, std::mutex& failureLock,
                        std::exception_ptr& failure)
        : channels_(channels), fs_(fs), doAnalysis_(do_analysis), resultLock_(resultLock), results_(results),
          tempDataPath_(temp_data_path), detector_(detector), failureLock_(failureLock), failure_(failure) {}

    void operator()(std::size_t first, std::size_t end) const {
        try {
            // The time axis depends on the sample count and fs alone: one serves every channel
            // of the block with as many samples, instead of being divided out and paged in
            // again for each.
            std::vector<double> t;
            for (std::size_t i = first; i < end; ++i) {
                processChannel(i, t);
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(failureLock_);
            if (!failure_) {
                failure_ = std::current_exception();
            }
        }
    }

private:
    void processChannel(std::size_t i, std::vector<double>& t) const {
        const ChannelData& channel = channels_[i];
        ChannelDetectionResult local;
        local.Row = channel.position[0];
        local.Col = channel.position[1];
        local.signal = channel.signal;

        const std::size_t n = channel.signal.size();
        if (t.size() != n) {
            t.resize(n);
            for (std::size_t j = 0; j < n; ++j) {
                t[j] = static_cast<double>(j) / fs_;  // a division per element, as the time axis is defined
            }
        }
        local.result = detector_(channel.signal, fs_, t, doAnalysis_);
        {
            std::lock_guard<std::mutex> guard(resultLock_);
            results_[i] = std::move(local);
        }
        createMarkerFile(tempDataPath_, local);  // Row and Col survive the move
    }

    const std::vector<ChannelData>& channels_;
    const double& fs_;
    const bool& doAnalysis_;
    std::mutex& resultLock_;
    std::vector<ChannelDetectionResult>& results_;
    const std::string& tempDataPath_;
    const ChannelDetector& detector_;
    std::mutex& failureLock_;
    std::exception_ptr& failure_;
};

void joinAll(std::vector<std::thread>& workers) {
    for (std::thread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

}  // namespace

std::vector<ChannelDetectionResult> detectAllChannels(const std::vector<ChannelData>& channels, double fs,
                                                      bool do_analysis, const std::string& temp_data_path,
                                                      const ChannelDetector& detector, unsigned workerCount) {
    // The platform may not know its thread count (0): one worker then does everything.
    if (workerCount == 0) {
        workerCount = 1;
    }
    std::vector<ChannelDetectionResult> results(channels.size());
    std::mutex resultLock;
    std::mutex failureLock;
    std::exception_ptr failure;
    const processChannelRange work(channels, fs, do_analysis, resultLock, results, temp_data_path, detector,
                                   failureLock, failure);
    std::vector<std::thread> workers;
    workers.reserve(workerCount);
    try {
        for (const auto& [first, end] : channelBlocks(channels.size(), workerCount)) {
            workers.emplace_back(work, first, end);
        }
    } catch (...) {
        joinAll(workers);  // never leave running threads behind an exception
        throw;
    }
    joinAll(workers);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return results;
}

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
        const std::vector<ChannelData> channels = get_cat_envelop(path);
        const double fs = readSamplingRate(path);
        results = detectAllChannels(channels, fs, do_analysis, temp_data_path, KorvaneLEGIT,
                                    std::thread::hardware_concurrency());
    } catch (const std::exception& e) {
        results.clear();
        std::cerr << "Error in processAllChannels: " << e.what() << std::endl;
        throw;
    }
    return results;
}

}  // namespace korvane
