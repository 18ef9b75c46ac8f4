#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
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

// First and last sample (inclusive) of the baseline window, with the 1-based pass of the search
// that accepted it and that pass's threshold m + a*sqrt(v).
struct BaselineWindow {
    std::int32_t s = 0;
    std::int32_t e = 0;
    std::int32_t pass = 0;
    double thr = 0.0;
};

// Working memory of the fast search, kept by a caller that searches channel after channel so
// that its buffers are not allocated and paged in again for each.
struct BaselineScratch {
    std::vector<double> headMax, blockMax, fromBlock, spanMax, largestMax;
    std::vector<std::size_t> candidates;
};

// Mean of |x| and mean of (|x| - mean)^2 over x[from .. to], summed in index order from 0.
struct AbsStats {
    double mean = 0.0;
    double variance = 0.0;
};
AbsStats absStats(std::span<const double> x, std::size_t from, std::size_t to);

// The window starts for a channel with sampling rate fs (>= 1) and time axis t, or nothing
// when no window can be used: no start at all, or the first start at or beyond the last sample.
std::optional<BaselineStarts> baselineStarts(double fs, std::span<const double> t);

// The full-length windows of the search's grid: starts first, first + step, ... up to last
// (inclusive), each `length` samples long and inside the channel.
struct QuietGrid {
    std::int64_t first = 0;
    std::int64_t step = 1;
    std::int64_t last = 0;
    std::int64_t length = 0;
};

// That grid for a channel of n samples, or nothing when it holds no window (or n differs from
// the length of t).
std::optional<QuietGrid> quietGrid(std::size_t n, double fs, std::span<const double> t);

// First and last sample positions (inclusive) of a window; none when there is no window.
using QuietestWindow = std::optional<std::pair<std::int64_t, std::int64_t>>;

// The window of the grid whose |x| has the smallest s2 / length - (s1 / length)^2, the first of
// equal ones (the first window when every value is NaN), s1 and s2 being the sums of |x| and
// |x|^2 carried from one start to the next: the samples that leave the window subtracted in
// index order, then those that enter it added in index order.
QuietestWindow quietestWindow(std::span<const double> x, double fs, std::span<const double> t);

// The first window without a peak above m + a*sqrt(v), over passes of growing a. Nothing when
// the starts hold no usable window. O(n) for all passes together; scratch, when given, is reused.
// wholeSignal, when given, is absStats(x, 0, n - 1) computed beforehand.
std::optional<BaselineWindow> findBaselineWindow(std::span<const double> x, const BaselineStarts& starts,
                                                 BaselineScratch* scratch = nullptr,
                                                 const AbsStats* wholeSignal = nullptr);

}  // namespace korvane
