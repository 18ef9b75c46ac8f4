#pragma once

// The power gate's inputs in one pass over a window: the sum, the sum of squares (both in
// index order) and the element at position n/2 of the ascending order.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace tavrel {

struct SumsAndMiddle {
    double sum = 0.0;
    double sumSquares = 0.0;
    double middle = 0.0;  // the element at position n/2 of the ascending order
};

// The straightforward form: a full copy and std::nth_element at n/2. `values` is any view with
// `size` and operator[]; n must be at least 1.
template <class View>
SumsAndMiddle sumsAndMiddleLiteral(const View& values) {
    const std::size_t n = values.size;
    std::vector<double> scratch(n);
    SumsAndMiddle out;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        scratch[i] = v;
        out.sum += v;
        out.sumSquares += v * v;
    }
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    out.middle = *middle;
    return out;
}

// The same sums, bit for bit, and a middle element equal (==) to the literal one, without
// copying and selecting over the whole window. A sorted sample of the window gives two bounds
// that bracket position n/2 with near certainty; one pass adds the sums, counts the elements
// below the lower bound and keeps those between the bounds, and the selection then runs on
// that small bucket. The element at a given position of the ascending order is one value
// whatever the order of the input, so selecting it from the bucket gives the same number as
// selecting it from the whole window (only the sign of a zero may differ, as -0.0 == 0.0:
// callers use the middle squared). When the bounds miss, and for windows holding a NaN (for
// which std::nth_element's choice depends on the input order), the literal form decides.
template <class View>
SumsAndMiddle sumsAndMiddle(const View& window) {
    // A copy, so that the stores into the bucket cannot make the compiler reload the view.
    const View values = window;
    constexpr std::size_t kSample = 16384;
    // Five standard deviations of the sample rank of the middle element (sqrt(kSample) / 2).
    constexpr std::size_t kMargin = 320;
    const std::size_t n = values.size;
    if (n < 16 * kSample) {
        return sumsAndMiddleLiteral(values);
    }
    const std::size_t stride = n / kSample;
    std::vector<double> sample(kSample);
    for (std::size_t j = 0; j < kSample; ++j) {
        sample[j] = values[j * stride];
        if (std::isnan(sample[j])) {
            return sumsAndMiddleLiteral(values);
        }
    }
    std::sort(sample.begin(), sample.end());
    const std::size_t k = n / 2;
    const std::size_t rank = std::min(kSample - 1, k / stride);
    const double lo = sample[rank >= kMargin ? rank - kMargin : 0];
    const double hi = sample[std::min(kSample - 1, rank + kMargin)];

    // Locals, not fields of the result: the result may alias the bucket's storage as far as
    // the compiler knows, which would keep the running sums in memory.
    double sum = 0.0;
    double sumSquares = 0.0;
    std::size_t below = 0;
    bool unordered = false;
    // About 4 % of the elements fall between the bounds; room for 6.25 %, and one slot more for
    // the unconditional store below. Bounds that catch more have missed, and the literal form
    // decides.
    const std::size_t capacity = n / 16;
    const auto bucket = std::make_unique_for_overwrite<double[]>(capacity + 1);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        sum += v;
        sumSquares += v * v;
        // Half the elements lie below the lower bound and a few between the bounds, in random
        // order: both are counted without a branch, which would be mispredicted often. Every
        // element is stored at the bucket's end, and kept by advancing the end.
        below += static_cast<std::size_t>(v < lo);
        unordered |= std::isnan(v);
        bucket[kept] = v;
        kept += static_cast<std::size_t>((v >= lo) & (v <= hi));
        if (kept == capacity) {
            return sumsAndMiddleLiteral(values);
        }
    }
    if (unordered || k < below || k - below >= kept) {
        return sumsAndMiddleLiteral(values);
    }
    double* const middle = bucket.get() + (k - below);
    std::nth_element(bucket.get(), middle, bucket.get() + kept);
    return {sum, sumSquares, *middle};
}

}  // namespace tavrel
