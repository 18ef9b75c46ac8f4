#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace korvane {

// The candidate starts of the baseline window: first, first + step, ... up to last (inclusive),
// each window `length` samples long unless cut short by the end of the signal.
struct BaselineStarts {
    std::int64_t first = 0;
    std::int64_t step = 1;
    std::int64_t last = 0;
    std::int64_t length = 0;
};

// last when the scan bound exceeds the 32-bit range: only the end of the signal ends a pass.
inline constexpr std::int64_t kUnlimitedStart = std::numeric_limits<std::int64_t>::max();

// First and last sample (inclusive) of the baseline window.
struct BaselineWindow {
    std::int32_t s = 0;
    std::int32_t e = 0;
};

// Mean of |x| and mean of (|x| - mean)^2 over x[from .. to], summed in index order from 0.
struct AbsStats {
    double mean = 0.0;
    double variance = 0.0;
};
AbsStats absStats(const std::vector<double>& x, std::size_t from, std::size_t to);

// The window starts for a channel with sampling rate fs (>= 1) and time axis t, or nothing
// when no window can be used: no start at all, or the first start at or beyond the last sample.
std::optional<BaselineStarts> baselineStarts(double fs, const std::vector<double>& t);

// The first window without a peak above m + a*sqrt(v), over passes of growing a. Nothing when
// the starts hold no usable window. O(n) for all passes together.
std::optional<BaselineWindow> findBaselineWindow(const std::vector<double>& x, const BaselineStarts& starts);

// The same search done literally: every window copied and handed to findpeaks. Slow; the
// reference for the fast search.
std::optional<BaselineWindow> findBaselineWindowLiteral(const std::vector<double>& x, const BaselineStarts& starts);

}  // namespace korvane
