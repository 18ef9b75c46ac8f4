#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvane/api.hpp"
#include "korvane/detect/detector.hpp"
#include "korvane/reader/extraction.hpp"
#include "korvane/reader/reader.hpp"
#include "korvane/records/records.hpp"

namespace korvane {

// Analyses one recording: reads every channel, converts and runs the detector on every CPU this
// process may use, and returns one record per channel in channel-table order. A recording whose
// samples cannot fit in the memory available is refused before they are read (an allocation
// failure naming both amounts).
KORVANE_API std::vector<ChannelDetectionResult> processAllChannels(const std::string& filename,
                                                                   bool do_analysis,
                                                                   const std::string& temp_data_path);

// A leading "~" replaced by the home folder ("HOME", else the user database).
KORVANE_API std::string expandTilde(const std::string& path);

// folder + "/channel_<Row>_<Col>.txt"
KORVANE_API std::string createFilePath(const std::string& folder, const ChannelDetectionResult& record);

// The per-channel detector as the workers call it: samples and time axis read in place, the
// sampling rate, the analysis flag and the worker's own workspace.
using ChannelDetector = std::function<DetectionResult(std::span<const double> x, double fs, std::span<const double> t,
                                                      bool analysis, DetectorWorkspace& workspace)>;

// The standard detector: detectChannel with the default settings.
DetectionResult standardDetector(std::span<const double> x, double fs, std::span<const double> t, bool analysis,
                                 DetectorWorkspace& workspace);

// The conversion stage of processAllChannels: `workers` threads (0 counts as 1) over contiguous
// channel blocks, each converting its own channels of the raw buffer into their records (Row,
// Col and signal set, result empty), in channel-table order.
std::vector<ChannelDetectionResult> convertAllChannels(const reader_detail::RawRecording& recording, unsigned workers);

// The worker stage of processAllChannels: `workers` threads (0 counts as 1) over contiguous
// blocks of the records, each channel's detector run on its record's signal in place, its
// result stored in its record and its marker file created in temp_data_path. A failure in any
// worker is rethrown after every worker has been joined.
std::vector<ChannelDetectionResult> detectAllChannels(std::vector<ChannelDetectionResult> records, double fs,
                                                      bool do_analysis, const std::string& temp_data_path,
                                                      const ChannelDetector& detector, unsigned workers);

// The same stage with the standard detector, whose channels of the recording's length a worker
// hands over in groups (detectChannels).
std::vector<ChannelDetectionResult> detectAllChannels(std::vector<ChannelDetectionResult> records, double fs,
                                                      bool do_analysis, const std::string& temp_data_path,
                                                      unsigned workers);

}  // namespace korvane
