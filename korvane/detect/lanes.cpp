#include "korvane/detect/lanes.hpp"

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

__attribute__((always_inline)) inline void statsAndMovvarBody(const double* const* x, std::size_t n, std::int32_t w,
                                                              AbsStats* stats, double* const* out) {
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
    for (std::size_t j = 0; j + 1 < m; ++j) {
        const Vec leaving = gather(x, j);
        const Vec entering = gather(x, j + width);
        sum += absolute(leaving);
        S1 = (S1 - leaving) + entering;
        S2 = (S2 - leaving * leaving) + entering * entering;
        scatter(out, j + 1, clampVariance(S2 / W - (S1 / W) * (S1 / W)));
    }
    for (std::size_t i = m - 1; i < n; ++i) sum += absolute(gather(x, i));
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

__attribute__((always_inline)) inline void quietestStartBody(const double* const* x, std::int64_t first,
                                                             std::int64_t step, std::int64_t last, std::int64_t length,
                                                             std::int64_t* starts) {
    const double L = static_cast<double>(length);
    Vec s1{0.0, 0.0, 0.0, 0.0};
    Vec s2{0.0, 0.0, 0.0, 0.0};
    Vec bestVariance{0.0, 0.0, 0.0, 0.0};
    Bits best{first, first, first, first};
    std::int64_t from = first, to = first;  // sums over [from, to)
    for (std::int64_t s = first;; s += step) {
        for (; from < s; ++from) {
            if (from < to) {
                const Vec v = absolute(gather(x, static_cast<std::size_t>(from)));
                s1 -= v;
                s2 -= v * v;
            }
        }
        if (to < from) to = from;
        for (; to < s + length; ++to) {
            const Vec v = absolute(gather(x, static_cast<std::size_t>(to)));
            s1 += v;
            s2 += v * v;
        }
        const Vec mean = s1 / L;
        const Vec variance = s2 / L - mean * mean;
        if (s == first) {
            bestVariance = variance;
        } else {
            const Bits quieter = variance < bestVariance;
            const std::int64_t at = s;
            best = quieter ? Bits{at, at, at, at} : best;
            bestVariance = quieter ? variance : bestVariance;
        }
        if (s > last - step) break;
    }
    for (std::size_t k = 0; k < kLanes; ++k) starts[k] = best[k];
}

__attribute__((always_inline)) inline void absStatsBody(const double* const* x, std::size_t n, AbsStats* stats) {
    Vec sum{0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) sum += absolute(gather(x, i));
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

void quietestStartGeneric(const double* const* x, std::int64_t first, std::int64_t step, std::int64_t last,
                          std::int64_t length, std::int64_t* starts) {
    quietestStartBody(x, first, step, last, length, starts);
}

void absStatsGeneric(const double* const* x, std::size_t n, AbsStats* stats) { absStatsBody(x, n, stats); }

void statsAndMovvarGeneric(const double* const* x, std::size_t n, std::int32_t w, AbsStats* stats,
                           double* const* out) {
    statsAndMovvarBody(x, n, w, stats, out);
}

#if defined(__x86_64__) || defined(__i386__)
#define KORVANE_HAVE_AVX2_LANES 1
__attribute__((target("avx2"))) void statsAndMovvarAvx2(const double* const* x, std::size_t n, std::int32_t w,
                                                        AbsStats* stats, double* const* out) {
    statsAndMovvarBody(x, n, w, stats, out);
}

__attribute__((target("avx2"))) void quietestStartAvx2(const double* const* x, std::int64_t first, std::int64_t step,
                                                       std::int64_t last, std::int64_t length, std::int64_t* starts) {
    quietestStartBody(x, first, step, last, length, starts);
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
                         LaneKernel kernel) {
#ifdef KORVANE_HAVE_AVX2_LANES
    if (kernel == LaneKernel::Avx2) return statsAndMovvarAvx2(x, n, w, stats, out);
#endif
    (void)kernel;
    statsAndMovvarGeneric(x, n, w, stats, out);
}

void quietestStartLanes(const double* const* x, std::int64_t first, std::int64_t step, std::int64_t last,
                        std::int64_t length, std::int64_t* starts, LaneKernel kernel) {
#ifdef KORVANE_HAVE_AVX2_LANES
    if (kernel == LaneKernel::Avx2) return quietestStartAvx2(x, first, step, last, length, starts);
#endif
    (void)kernel;
    quietestStartGeneric(x, first, step, last, length, starts);
}

void absStatsLanes(const double* const* x, std::size_t n, AbsStats* stats, LaneKernel kernel) {
#ifdef KORVANE_HAVE_AVX2_LANES
    if (kernel == LaneKernel::Avx2) return absStatsAvx2(x, n, stats);
#endif
    (void)kernel;
    absStatsGeneric(x, n, stats);
}

}  // namespace korvane::detect_detail
