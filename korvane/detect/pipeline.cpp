#include "korvane/detect/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "korvane/detect/baseline.hpp"
#include "korvane/detect/classification.hpp"
#include "korvane/detect/primitives.hpp"

namespace korvane {

namespace {

// First index k in [lo, hi) with t[k] >= value, or hi. Bounded whatever t holds (a NaN or an
// unsorted axis gives some index in range, never a read outside it).
std::size_t lowerBound(const std::vector<double>& t, std::size_t lo, std::size_t hi, double value) {
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (t[mid] < value) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

DetectionResult KorvaneLEGIT(std::vector<double> signal, double fs, const std::vector<double>& t, bool analysis) {
    const std::vector<double>& x = signal;
    if (!analysis || x.empty() || t.empty() || x.size() != t.size()) return {};
    // Sample positions are 32-bit, and the window start step floor(fs) must be at least 1.
    if (x.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return {};
    if (!std::isfinite(fs) || fs < 1.0) return {};

    // A channel without a usable baseline window (about 15 s or less) has nothing to compare
    // against: it reports no events.
    const auto starts = baselineStarts(fs, t);
    if (!starts) return {};
    const auto baseline = findBaselineWindow(x, *starts);
    if (!baseline) return {};

    const auto n = static_cast<std::int32_t>(x.size());
    const auto N = x.size();
    const auto s = static_cast<std::size_t>(baseline->s);
    const auto e = static_cast<std::size_t>(baseline->e);
    const double tStart = t[s];
    const double tEnd = t[e];
    const AbsStats quiet = absStats(x, s, e);
    const double H = 6.0 * std::sqrt(quiet.variance) + quiet.mean;

    // fs < 2^31 / 15 here (the first window start lies inside the channel), so w fits and
    // w < n - 1.
    const auto w = static_cast<std::int32_t>(2.0 * std::ceil(fs));
    const std::int32_t h = w / 2;
    if (w > n - 1) return {};
    const auto H0 = static_cast<std::size_t>(h);
    const std::size_t trimmed = N - 2 * H0;  // length of tt = t[h .. n-h-1]
    const std::size_t iS = lowerBound(t, H0, H0 + trimmed, tStart) - H0;
    const std::size_t iE = lowerBound(t, H0, H0 + trimmed, tEnd) - H0;

    // The moving variance goes straight into the aligned buffer at p0: a[p0 + k] = mv[k].
    // With an axis whose lower bound lands late, mv would reach past the last sample; the
    // buffer holds it until the variance baseline is read, and the overhang is then dropped.
    const auto p0 = static_cast<std::size_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(lowerBound(t, 0, N, t[H0])) - 1, 0));
    const std::size_t mvLength = N - static_cast<std::size_t>(w) + 1;
    std::vector<double> a(std::max(N, p0 + mvLength), 0.0);
    movvarInto(x, w, a.data() + p0);

    // An empty variance baseline makes thrV NaN, and nothing can be confirmed.
    if (iE <= iS) return {};
    const double* g = a.data() + p0 + iS;
    const std::size_t c = iE - iS;
    double S = 0.0;
    for (std::size_t k = 0; k < c; ++k) S += g[k];
    // The spread is taken from the segment's first value, not from its mean.
    double Q = 0.0;
    for (std::size_t k = 0; k < c; ++k) {
        const double d = g[k] - g[0];
        Q += d * d;
    }
    const double count = static_cast<double>(c);
    const double thrV = 6.0 * std::sqrt(Q / count) + S / count;
    a.resize(N);

    // Candidates in the first second are never discharges; the bound is (fs + fs) * 0.5 as a
    // double, which equals fs.
    const double firstSecond = (fs + fs) * 0.5;
    std::vector<std::int32_t> D;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (std::fabs(x[k]) > H && static_cast<double>(i) > firstSecond && a[k] > thrV) D.push_back(i);
    }
    if (D.empty()) return {};
    return classifyEvents(D, n, fs, t, a);
}

}  // namespace korvane
