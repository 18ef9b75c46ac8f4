#include "korvane/detect/lanes.hpp"

#include <algorithm>

// Four-wide vectors are passed between the helpers below, which are always inlined: no call
// carries one across the ABI, so the note that the vector ABI differs without AVX is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvane::detect_detail {

namespace {

using Vec = double __attribute__((vector_size(32)));
using Bits = long long __attribute__((vector_size(32)));
static_assert(sizeof(Vec) == kLanes * sizeof(double));

__attribute__((always_inline)) inline Vec gather(const double* const* x, std::size_t i) {
    return Vec{x[0][i], x[1][i], x[2][i], x[3][i]};
}

__attribute__((always_inline)) inline void scatter(double* const* out, std::size_t i, Vec v) {
    out[0][i] = v[0];
    out[1][i] = v[1];
    out[2][i] = v[2];
    out[3][i] = v[3];
}

// |v|: the sign bit cleared, as fabs does, NaN payloads kept.
__attribute__((always_inline)) inline Vec absolute(Vec v) {
    const Bits magnitude = (Bits)v & Bits{0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                                          0x7fffffffffffffffLL};
    return (Vec)magnitude;
}

// (0 < v) ? v : 0 in every lane: cancellation below zero and NaN both become 0.
__attribute__((always_inline)) inline Vec clampVariance(Vec v) {
    const Vec zero{0.0, 0.0, 0.0, 0.0};
    return zero < v ? v : zero;
}

// The quietest-window sums of the lanes: s1 and s2 of |x| and |x|^2 over the current window,
// and the quietest start so far with its value.
struct QuietSums {
    Vec s1{0.0, 0.0, 0.0, 0.0};
    Vec s2{0.0, 0.0, 0.0, 0.0};
    Vec bestVariance{0.0, 0.0, 0.0, 0.0};
    Bits best{0, 0, 0, 0};
};

template <bool kLeaving>
__attribute__((always_inline)) inline void quietSample(const double* const* x, std::int64_t i, QuietSums& q) {
    const Vec v = absolute(gather(x, static_cast<std::size_t>(i)));
    if constexpr (kLeaving) {
        q.s1 -= v;
        q.s2 -= v * v;
    } else {
        q.s1 += v;
        q.s2 += v * v;
    }
}

// The window starting at s compared with the quietest so far; the first window is the first.
__attribute__((always_inline)) inline void quietCompare(QuietSums& q, std::int64_t s, std::int64_t first, double L) {
    const Vec mean = q.s1 / L;
    const Vec variance = q.s2 / L - mean * mean;
    if (s == first) {
        q.bestVariance = variance;
        q.best = Bits{s, s, s, s};
    } else {
        const Bits quieter = variance < q.bestVariance;
        q.best = quieter ? Bits{s, s, s, s} : q.best;
        q.bestVariance = quieter ? variance : q.bestVariance;
    }
}

// count samples from x[from] on, subtracted (kLeaving) or added in index order, two of them
// beside each step of `step` while it has steps left (`next` of `end`): the running sums of both
// walks then wait on their own additions side by side instead of one after the other.
template <bool kLeaving, class Step>
__attribute__((always_inline)) inline void quietRun(const double* const* x, std::int64_t from, std::int64_t count,
                                                    QuietSums& q, std::size_t& next, std::size_t end, Step& step) {
    std::int64_t i = 0;
    const auto pairs = std::min<std::int64_t>(count / 2, static_cast<std::int64_t>(end - next));
    for (std::int64_t p = 0; p < pairs; ++p, i += 2) {
        step(next++);
        quietSample<kLeaving>(x, from + i, q);
        quietSample<kLeaving>(x, from + i + 1, q);
    }
    for (; i < count; ++i) quietSample<kLeaving>(x, from + i, q);
}

// The mean and the variance of |x| in each lane, from the lanes' sum of |x| over all n samples:
// the variance as the mean square distance from that mean, in a second walk.
__attribute__((always_inline)) inline void finishAbsStats(const double* const* x, std::size_t n, Vec sum,
                                                          AbsStats* stats) {
    const double count = static_cast<double>(n);
    const Vec mean = sum / count;
    Vec spread{0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const Vec d = absolute(gather(x, i)) - mean;
        spread += d * d;
    }
    const Vec variance = spread / count;
    for (std::size_t k = 0; k < kLanes; ++k) stats[k] = {mean[k], variance[k]};
}

__attribute__((always_inline)) inline void statsAndMovvarBody(const double* const* x, std::size_t n, std::int32_t w,
                                                              AbsStats* stats, double* const* out,
                                                              const QuietGrid* quiet, std::int64_t* starts) {
    const auto width = static_cast<std::size_t>(w);
    const std::size_t m = n - width + 1;
    const double W = static_cast<double>(w);
    Vec S1{0.0, 0.0, 0.0, 0.0};
    Vec S2{0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < width; ++k) {
        const Vec v = gather(x, k);
        S1 += v;
        S2 += v * v;
    }
    scatter(out, 0, clampVariance(S2 / W - (S1 / W) * (S1 / W)));
    // |x| summed from 0.0 in index order: x[0 .. m-2] as they leave the window, then the rest.
    Vec sum{0.0, 0.0, 0.0, 0.0};
    const auto step = [&](std::size_t j) __attribute__((always_inline)) {
        const Vec leaving = gather(x, j);
        const Vec entering = gather(x, j + width);
        sum += absolute(leaving);
        S1 = (S1 - leaving) + entering;
        S2 = (S2 - leaving * leaving) + entering * entering;
        scatter(out, j + 1, clampVariance(S2 / W - (S1 / W) * (S1 / W)));
    };
    std::size_t j = 0;  // the next step: steps 0 .. m-2 move the window
    if (quiet) {
        // The quietest window's walk, exactly as quietestWindow takes it: the first window's
        // samples added, then for each later start the `step` samples that leave subtracted and
        // the `step` that enter added (step <= length: the ones leaving are inside the window).
        const std::int64_t first = quiet->first, P = quiet->step, L = quiet->length;
        const double length = static_cast<double>(L);
        QuietSums q;
        quietRun<false>(x, first, L, q, j, m - 1, step);
        quietCompare(q, first, first, length);
        for (std::int64_t s = first + P; s <= quiet->last; s += P) {
            quietRun<true>(x, s - P, P, q, j, m - 1, step);
            quietRun<false>(x, s - P + L, P, q, j, m - 1, step);
            quietCompare(q, s, first, length);
        }
        for (std::size_t k = 0; k < kLanes; ++k) starts[k] = q.best[k];
    }
    for (; j + 1 < m; ++j) step(j);
    for (std::size_t i = m - 1; i < n; ++i) sum += absolute(gather(x, i));
    finishAbsStats(x, n, sum, stats);
}

__attribute__((always_inline)) inline void absStatsBody(const double* const* x, std::size_t n, AbsStats* stats) {
    Vec sum{0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) sum += absolute(gather(x, i));
    finishAbsStats(x, n, sum, stats);
}

void absStatsGeneric(const double* const* x, std::size_t n, AbsStats* stats) { absStatsBody(x, n, stats); }

void statsAndMovvarGeneric(const double* const* x, std::size_t n, std::int32_t w, AbsStats* stats,
                           double* const* out, const QuietGrid* quiet, std::int64_t* starts) {
    statsAndMovvarBody(x, n, w, stats, out, quiet, starts);
}

#if defined(__x86_64__) || defined(__i386__)
#define KORVANE_HAVE_AVX2_LANES 1
__attribute__((target("avx2"))) void statsAndMovvarAvx2(const double* const* x, std::size_t n, std::int32_t w,
                                                        AbsStats* stats, double* const* out, const QuietGrid* quiet,
                                                        std::int64_t* starts) {
    statsAndMovvarBody(x, n, w, stats, out, quiet, starts);
}

__attribute__((target("avx2"))) void absStatsAvx2(const double* const* x, std::size_t n, AbsStats* stats) {
    absStatsBody(x, n, stats);
}
#endif

}  // namespace

LaneKernel bestLaneKernel() {
#ifdef KORVANE_HAVE_AVX2_LANES
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return LaneKernel::Avx2;
#endif
    return LaneKernel::Generic;
}

void statsAndMovvarLanes(const double* const* x, std::size_t n, std::int32_t w, AbsStats* stats, double* const* out,
                         LaneKernel kernel, const QuietGrid* quiet, std::int64_t* starts) {
#ifdef KORVANE_HAVE_AVX2_LANES
    if (kernel == LaneKernel::Avx2) return statsAndMovvarAvx2(x, n, w, stats, out, quiet, starts);
#endif
    (void)kernel;
    statsAndMovvarGeneric(x, n, w, stats, out, quiet, starts);
}

void absStatsLanes(const double* const* x, std::size_t n, AbsStats* stats, LaneKernel kernel) {
#ifdef KORVANE_HAVE_AVX2_LANES
    if (kernel == LaneKernel::Avx2) return absStatsAvx2(x, n, stats);
#endif
    (void)kernel;
    absStatsGeneric(x, n, stats);
}

}  // namespace korvane::detect_detail
