#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvane/detect/baseline.hpp"
#include "korvane/detect/classification.hpp"
#include "korvane/detect/lanes.hpp"
#include "korvane/records/records.hpp"

namespace korvane {

struct DetectorSettings {
    // Baseline window pinned to [start, end] in seconds instead of searched for: the first sample with
    // t >= start to the last sample with t <= end. Not the standard detector; unset by default.
    std::optional<std::pair<double, double>> baselineWindow;
};

// What the detector found on its way to one channel's events. Fields stay at their defaults
// when the detector stopped before computing them.
struct ChannelDiagnostics {
    static constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    bool hasBaseline = false;
    std::int32_t baselineFirst = -1, baselineLast = -1;  // sample positions s, e (inclusive)
    double baselineStart = NaN, baselineEnd = NaN;        // t[s], t[e] in seconds
    std::int32_t baselinePass = 0;    // 1-based pass of the search that accepted the window; 0 when pinned or none
    bool baselineCutShort = false;    // the window is shorter than L, cut short by the end of the signal
    double thr = NaN;                 // m + a*sqrt(v) of the accepting pass (NaN when pinned)
    double baselineMean = NaN, baselineVariance = NaN;  // mb and vb of |x| over the window
    double H = NaN, thrV = NaN;
    std::int64_t amplitudeCandidates = 0;  // positions with |x[i]| > H
    std::int64_t discharges = 0;           // confirmed discharges (size of D)
};

// What the detector's walks over a channel's samples give beside its events, when asked.
struct ChannelStatistics {
    // One per event of SzTimes, DischargeTimes and SETimes; empty when there are none.
    EventStatistics events;
    // The quietest full-length window of the baseline search's grid (quietestWindow) and the
    // variance of |x| over it (absStats); none and NaN when the grid has no full window.
    QuietestWindow quietest;
    double quietestVariance = std::numeric_limits<double>::quiet_NaN();
};

// Per-thread working memory of the detector, reused across channels: the aligned moving
// variance, the discharge positions and the baseline search's buffers keep their capacity, so a
// worker running channel after channel allocates and pages them in once. Holds no result.
namespace detect_detail {
struct WorkspaceAccess;

// Doubles that keep their room from call to call and grow without being cleared: a fresh
// buffer is paged in by its first writes, not by a fill that is then written over.
class ScratchBuffer {
public:
    double* room(std::size_t n) {
        if (n > capacity_) {
            data_ = std::make_unique_for_overwrite<double[]>(n);
            capacity_ = n;
        }
        return data_.get();
    }

private:
    std::unique_ptr<double[]> data_;
    std::size_t capacity_ = 0;
};
}  // namespace detect_detail

class DetectorWorkspace {
public:
    DetectorWorkspace() = default;
    DetectorWorkspace(DetectorWorkspace&&) noexcept = default;
    DetectorWorkspace& operator=(DetectorWorkspace&&) noexcept = default;
    DetectorWorkspace(const DetectorWorkspace&) = delete;
    DetectorWorkspace& operator=(const DetectorWorkspace&) = delete;

private:
    friend struct detect_detail::WorkspaceAccess;
    std::array<detect_detail::ScratchBuffer, detect_detail::kLanes> aligned_;  // aligned moving variance a, one per lane
    std::vector<std::int32_t> discharges_;
    BaselineScratch baseline_;
};

// The per-channel detector: baseline window, amplitude and variance thresholds, discharge
// confirmation, classification. Reads x and t in place and changes neither. With the default
// settings the result is the standard detector's, bit for bit. Reentrant with one workspace per
// thread. diagnostics and dischargePositions, when given, receive what the detector found;
// statistics, when given, the channel's statistics (computed whatever the settings and even
// when the detector finds nothing).
DetectionResult detectChannel(std::span<const double> x, double fs, std::span<const double> t, bool analysis,
                              const DetectorSettings& settings, DetectorWorkspace& workspace,
                              ChannelDiagnostics* diagnostics = nullptr,
                              std::vector<std::int32_t>* dischargePositions = nullptr,
                              ChannelStatistics* statistics = nullptr);

// Channels of one length that share fs and t: results[k] is what detectChannel gives
// channels[k]. The passes whose running sums chain every sample to the one before run for four
// channels at a time in vector lanes (AVX2 where the processor has it, else two SSE2 halves);
// the rest, and the last channels of a count not divisible by four, run channel by channel.
// diagnostics, dischargePositions and statistics, when not empty (one per channel), receive for
// each channel what detectChannel's would; the quietest windows are found in the lanes' walk.
void detectChannels(std::span<const std::span<const double>> channels, double fs, std::span<const double> t,
                    bool analysis, const DetectorSettings& settings, DetectorWorkspace& workspace,
                    std::span<DetectionResult> results, std::span<ChannelDiagnostics> diagnostics = {},
                    std::span<std::vector<std::int32_t>> dischargePositions = {},
                    std::span<ChannelStatistics> statistics = {});

namespace detect_detail {
// detectChannels with the lane code chosen by the caller, so that every kind can be checked on
// a processor that has them.
void detectChannelsWith(std::span<const std::span<const double>> channels, double fs, std::span<const double> t,
                        bool analysis, const DetectorSettings& settings, DetectorWorkspace& workspace,
                        std::span<DetectionResult> results, LaneKernel kernel,
                        std::span<ChannelDiagnostics> diagnostics = {},
                        std::span<std::vector<std::int32_t>> dischargePositions = {},
                        std::span<ChannelStatistics> statistics = {});
}  // namespace detect_detail

}  // namespace korvane
