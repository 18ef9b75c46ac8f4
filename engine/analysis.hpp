#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <stdexcept>
#include <vector>

#include "engine/recording.hpp"
#include "korvane/detect/detector.hpp"
#include "korvane/records/records.hpp"

namespace korvane::engine {


struct AnalysisRequest {
    std::vector<std::size_t> channels;  // channel-table indices, ascending and distinct
    bool doAnalysis = true;
    std::uint64_t maxMemory = 0;        // bytes the process may hold at its peak
    unsigned workers = 1;
    DetectorSettings settings;
    // Also detect every channel with its quietest full-length window pinned as the baseline
    // (ChannelAnalysis::alternative); only when the baseline is searched for.
    bool alternative = false;
};

// Per event: confirmed discharges inside it, the largest |x| over it and its line length
// (sum of |x[i+1] - x[i]| over its samples).
using korvane::EventStats;

struct ChannelAnalysis {
    std::size_t index = 0;
    std::int32_t row = 0, col = 0;
    DetectionResult events;
    std::vector<EventStats> szStats, dischargeStats, seStats;
    ChannelDiagnostics diagnostics;
    // The smallest variance of |x| over the full-length baseline windows on the search's grid
    // of starts; NaN when there is none.
    double quietestVariance = std::numeric_limits<double>::quiet_NaN();
    // With AnalysisRequest::alternative: the events with that quietest window [start, end]
    // (seconds) pinned as the baseline; the searched result itself when it chose that window.
    bool hasAlternative = false;
    double alternativeStart = std::numeric_limits<double>::quiet_NaN();
    double alternativeEnd = std::numeric_limits<double>::quiet_NaN();
    DetectionResult alternative;
};

// How an analysis divides its channels into passes over the raw data.
struct AnalysisPlan {
    unsigned workers = 1;
    std::size_t channelsPerPass = 0;
    std::size_t passes = 0;
    std::uint64_t bytesPerChannel = 0;  // one channel's samples held between reading and detection
    std::uint64_t bytesPerWorker = 0;   // a worker's signal, detector workspace and read buffer
    std::uint64_t sharedBytes = 0;      // the time axis and what is already resident
    std::uint64_t peakBytes = 0;        // expected peak of the process
};

// The plan for `channels` channels of `facts` within `maxMemory`, starting from `resident` bytes
// already held. Fewer workers are used when that lets channels fit; BudgetError when not even
// one channel with one worker fits.
AnalysisPlan planAnalysis(const RecordingFacts& facts, std::size_t channels, std::uint64_t maxMemory, unsigned workers,
                          std::uint64_t resident);

// The chosen channels' events, identical to those of processAllChannels, in the order of
// request.channels, read in the passes of planAnalysis. Reports "reading" (frames read over all
// passes) and "detecting" (channels finished).
std::vector<ChannelAnalysis> analyzeRecording(Recording& recording, const AnalysisRequest& request,
                                              const Control& control);

// The statistics of each event of `events` over the channel's samples x, each on its own walk:
// the samples from the first with t >= start to the last with t <= end. The analysis takes them
// from the detector's walk over the events' runs of samples (ChannelStatistics), the same
// samples on its strictly increasing time axis, so the same values.
std::vector<EventStats> eventStats(const EventList& events, std::span<const double> x, std::span<const double> t,
                                   const std::vector<std::int32_t>& discharges);

// The quietest full-length window of the baseline search's grid (see ChannelAnalysis), on a walk
// of its own; the analysis takes it from the detector's walks (ChannelStatistics).
double quietestVariance(std::span<const double> x, double fs, std::span<const double> t);

// That window's first and last sample positions; none when the grid has no full window.
using korvane::QuietestWindow;
using korvane::quietestWindow;

}  // namespace korvane::engine
