#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "korvane/api.hpp"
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

// The contiguous channel blocks of the workers: worker k gets [first, end) of entry k.
std::vector<std::pair<std::size_t, std::size_t>> channelBlocks(std::size_t channels, unsigned workers);

}  // namespace korvane
