#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/api.hpp"
#include "korvane/reader/reader.hpp"
#include "korvane/records/records.hpp"

namespace korvane {

// Analyses one recording: reads every channel, runs the detector on all hardware threads and
// returns one record per channel in channel-table order. Releases the interpreter lock.
KORVANE_API std::vector<ChannelDetectionResult> processAllChannels(const std::string& filename,
                                                                   bool do_analysis,
                                                                   const std::string& temp_data_path);

// A leading "~" replaced by the home folder ("HOME", else the user database).
KORVANE_API std::string expandTilde(const std::string& path);

// folder + "/channel_<Row>_<Col>.txt"
KORVANE_API std::string createFilePath(const std::string& folder, const ChannelDetectionResult& record);

// The per-channel detector as the workers call it: samples (a copy), sampling rate, time axis,
// analysis flag.
using ChannelDetector =
    std::function<DetectionResult(std::vector<double>, double, const std::vector<double>&, bool)>;

// The worker stage of processAllChannels: `workers` threads (0 counts as 1) over contiguous
// channel blocks, each channel's record stored in its slot and its marker file created in
// temp_data_path. A failure in any worker is rethrown after every worker has been joined.
std::vector<ChannelDetectionResult> detectAllChannels(const std::vector<ChannelData>& channels, double fs,
                                                      bool do_analysis, const std::string& temp_data_path,
                                                      const ChannelDetector& detector, unsigned workers);

// The contiguous channel blocks of the workers: worker k gets [first, end) of entry k.
std::vector<std::pair<std::size_t, std::size_t>> channelBlocks(std::size_t channels, unsigned workers);

}  // namespace korvane
