#pragma once

// Arithmetic of the trace analysis over plain element views. Knows nothing of Python, so the
// native tests can exercise it directly.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrel/analyzer/selection.hpp"

namespace tavrel {

// Read-only view of a sequence of 64-bit floats laid out with a fixed byte stride. NumPy
// arrays may be strided, reversed (negative stride) or even unaligned (a field of a packed
// record array), so elements are fetched with memcpy, which compiles to one plain load.
struct ElementView {
    const std::byte* base = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t strideBytes = static_cast<std::ptrdiff_t>(sizeof(double));

    ElementView() = default;
    ElementView(const double* data, std::size_t count)
        : base(reinterpret_cast<const std::byte*>(data)), size(count) {}
    ElementView(const void* data, std::size_t count, std::ptrdiff_t stride)
        : base(static_cast<const std::byte*>(data)), size(count), strideBytes(stride) {}

    double operator[](std::size_t i) const {
        double value;
        std::memcpy(&value, base + static_cast<std::ptrdiff_t>(i) * strideBytes, sizeof value);
        return value;
    }
    ElementView subview(std::size_t first, std::size_t count) const {
        return ElementView(base + static_cast<std::ptrdiff_t>(first) * strideBytes, count, strideBytes);
    }
};

struct TraceSettings {
    double nStdDev = 3.0;
    std::int32_t distance = 50;
    std::int32_t baselineWindow = 10;
    double snrThreshold = 35.0;
};

struct TraceAnalysis {
    std::vector<double> peakTimes;
    std::vector<double> peakValues;
    std::vector<double> maxSlopeTimes;
    std::vector<double> maxSlopeValues;
};

// A signed setting read as an unsigned count after sign extension: -1 becomes 2^64 - 1, so a
// negative spacing is never reached and a negative look-back window always starts at 0.
inline std::uint64_t asUnsignedCount(std::int32_t value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// First index i with !(values[i] < bound), probed exactly as std::lower_bound does (halving
// the remaining length, middle at first + len/2). With ascending values that is the first
// value not below the bound; a NaN bound fails every comparison and gives 0; unsorted values
// still give one fixed index, the same on every run.
inline std::size_t lowerBound(ElementView values, double bound) {
    std::size_t first = 0;
    std::size_t len = values.size;
    while (len > 0) {
        const std::size_t half = len / 2;
        const std::size_t middle = first + half;
        if (values[middle] < bound) {
            first = middle + 1;
            len -= half + 1;
        } else {
            len = half;
        }
    }
    return first;
}

// Element at position n/2 of the ascending order: the median for odd n, the upper of the two
// middle values for even n. Selection in expected linear time on the caller's scratch copy.
inline double medianEstimate(std::vector<double> scratch) {
    if (scratch.empty()) {
        throw std::invalid_argument("find_baseline: no values to take the median of");
    }
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    return *middle;
}

// Strict local maxima above `threshold`, never the first or last sample, greedy from the left
// with a minimum spacing of `distance` samples counted from the last accepted peak. With
// `downward` the same scan runs over the negated data; negation is exact, so -x > -y is
// evaluated as x < y without materialising the negated copy (NaN fails both forms alike).
inline std::vector<std::uint64_t> findPeakIndices(ElementView data, double threshold, std::int32_t distance,
                                                  bool downward = false) {
    std::vector<std::uint64_t> peaks;
    const std::size_t n = data.size;
    if (n < 3) {
        return peaks;
    }
    const std::uint64_t spacing = asUnsignedCount(distance);
    const double limit = downward ? -threshold : threshold;
    double previous = data[0];
    double current = data[1];
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double next = data[i + 1];
        const bool candidate = downward ? (current < limit && current < previous && current < next)
                                        : (current > limit && current > previous && current > next);
        if (candidate && (peaks.empty() || i - peaks.back() >= spacing)) {
            peaks.push_back(i);
        }
        previous = current;
        current = next;
    }
    return peaks;
}

// sampling_rate * 0.1 truncated toward zero. A NaN rate gives 0 and a tenth beyond the 32-bit
// range saturates at its ends, so the conversion is always defined.
inline std::int32_t baselineWindowFromRate(double samplingRate) {
    const double tenth = samplingRate * 0.1;
    if (std::isnan(tenth)) {
        return 0;
    }
    // Every value strictly inside (-2^31 - 1, 2^31) truncates into the int32 range.
    if (tenth >= 2147483648.0) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (tenth <= -2147483649.0) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(tenth);
}

// The windowed analysis of one trace: window by binary search, power gate, mean and spread,
// upward and downward peaks, the steepest preceding step of each peak and the spacing filter
// of those steps. Throws std::length_error when the window's end index lies before its start.
// An empty window gives four empty lists.
inline TraceAnalysis analyzeTrace(ElementView time, ElementView signal, double startTime, double endTime,
                                  const TraceSettings& settings) {
    TraceAnalysis result;
    const std::size_t s = lowerBound(time, startTime);
    const std::size_t e = lowerBound(time, endTime);
    if (e < s) {
        throw std::length_error("analyze_signal: the window ends before it starts (end index " +
                                std::to_string(e) + " < start index " + std::to_string(s) + ")");
    }
    const std::size_t n = e - s;
    if (n == 0) {
        return result;
    }
    const ElementView tw = time.subview(s, n);
    const ElementView sw = signal.subview(s, n);

    // Sums in index order: the gate and the statistics must round exactly as written.
    const SumsAndMiddle gate = sumsAndMiddle(sw);
    const double sum = gate.sum;
    const double sumSquares = gate.sumSquares;
    const double count = static_cast<double>(n);
    const double median = gate.middle;
    const double ratio = sumSquares / (median * median * count);
    // A NaN ratio (all-zero window, NaN samples) fails the comparison and is analysed.
    if (settings.snrThreshold > ratio) {
        return result;
    }

    const double mean = sum / count;
    // One-pass population variance; a slightly negative difference yields a NaN spread,
    // which admits no peak.
    const double sd = std::sqrt(sumSquares / count - mean * mean);
    const double offset = settings.nStdDev * sd;

    std::vector<std::uint64_t> peaks = findPeakIndices(sw, mean + offset, settings.distance);
    const std::vector<std::uint64_t> troughs = findPeakIndices(sw, -(mean - offset), settings.distance, true);
    if (peaks.empty() && troughs.empty()) {
        return result;
    }
    // Both lists are ascending and disjoint (a sample cannot be both above and below its
    // neighbours), so a merge gives the sorted union.
    std::vector<std::uint64_t> joined(peaks.size() + troughs.size());
    std::merge(peaks.begin(), peaks.end(), troughs.begin(), troughs.end(), joined.begin());

    const std::uint64_t lookBack = asUnsignedCount(settings.baselineWindow);
    result.peakTimes.reserve(joined.size());
    result.peakValues.reserve(joined.size());
    for (const std::uint64_t p : joined) {
        result.peakTimes.push_back(tw[p]);
        result.peakValues.push_back(sw[p]);
        const std::uint64_t b = p >= lookBack ? p - lookBack : 0;
        if (b + 1 >= p) {
            continue;
        }
        double best = 0.0;
        bool chosen = false;
        std::uint64_t bestIndex = 0;
        // The step into the peak itself (p - 1 to p) is not examined. Ties after the first
        // choice move on, so the latest of equally steep steps wins; a zero or NaN step never
        // starts a choice.
        for (std::uint64_t j = b + 1; j < p; ++j) {
            const double d = std::fabs(sw[j] - sw[j - 1]);
            if (d > best || (d == best && chosen)) {
                best = d;
                bestIndex = j;
                chosen = true;
            }
        }
        if (chosen) {
            result.maxSlopeTimes.push_back(tw[bestIndex]);
            result.maxSlopeValues.push_back(sw[bestIndex]);
        }
    }
    if (result.maxSlopeTimes.empty()) {
        return result;
    }

    // Spacing filter: each entry is measured against its immediate predecessor in the list,
    // retained or not, with positions recovered from the times by binary search in the window
    // and differences taken modulo 2^64.
    const std::uint64_t spacing = asUnsignedCount(settings.distance);
    std::size_t kept = 1;
    std::uint64_t previousPosition = lowerBound(tw, result.maxSlopeTimes[0]);
    for (std::size_t k = 1; k < result.maxSlopeTimes.size(); ++k) {
        const std::uint64_t position = lowerBound(tw, result.maxSlopeTimes[k]);
        if (position - previousPosition >= spacing) {
            result.maxSlopeTimes[kept] = result.maxSlopeTimes[k];
            result.maxSlopeValues[kept] = result.maxSlopeValues[k];
            ++kept;
        }
        previousPosition = position;
    }
    result.maxSlopeTimes.resize(kept);
    result.maxSlopeValues.resize(kept);
    return result;
}

}  // namespace tavrel
