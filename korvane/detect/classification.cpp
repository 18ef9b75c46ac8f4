#include "korvane/detect/classification.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace korvane {

namespace {

// A duration in samples, already rounded as its formula states. Values in the 32-bit range
// convert exactly as a 32-bit truncation would; beyond it the count saturates far past any
// channel (channels are shorter than 2^31 samples), so a limit too large for 32 bits acts as
// unlimited instead of wrapping or overflowing.
std::int64_t sampleCount(double rounded) {
    constexpr double kLimit = 4611686018427387904.0;  // 2^62
    if (std::isnan(rounded)) return 0;
    if (rounded >= kLimit) return std::int64_t{1} << 62;
    if (rounded <= -kLimit) return -(std::int64_t{1} << 62);
    return static_cast<std::int64_t>(rounded);
}

// Sets [D[j-1], D[j]] for every pair of neighbouring discharges at most maxGap apart; the
// limit is inclusive, so a gap of exactly maxGap still joins the pair.
void fillNeighbourPairs(std::span<const std::int32_t> D, std::int64_t maxGap, Bitmask& target) {
    for (std::size_t j = 1; j < D.size(); ++j) {
        if (std::int64_t{D[j]} - D[j - 1] <= maxGap) target.setRange(D[j - 1], D[j]);
    }
}

// Copies into target every run of source at least minLength samples long. A run still open
// at the last sample counts with its length up to and including that sample.
void keepLongRuns(const Bitmask& source, std::int64_t minLength, Bitmask& target) {
    const std::int64_t n = source.size();
    for (std::int64_t r = source.nextSet(0); r < n;) {
        const std::int64_t j = source.nextClear(r);
        if (j - r >= minLength) target.setRange(r, j - 1);
        r = source.nextSet(j);
    }
}

// Carries each seizure-like core forward through every train whose first sample lies at most
// lookX samples past the last sample reached, filling the gaps. Sample by sample the walk
// from J sets [J-1, p] and moves to p+1; through a run of T that is one fill up to the run's
// last sample, and only the first sample of each run needs the lookX test. A walk that
// reaches a later core's end continues exactly as that core's own walk would, so such ends
// add nothing and are skipped: every sample is walked once.
void extendForward(const Bitmask& Z, const Bitmask& T, std::int64_t lookX, Bitmask& X) {
    if (lookX < 1) return;  // the search range [J, J + lookX - 1] is empty
    const std::int64_t n = Z.size();
    std::int64_t reached = -1;
    for (std::int64_t r = Z.nextSet(0); r < n;) {
        const std::int64_t runEnd = Z.nextClear(r);
        if (runEnd >= n) break;  // a core running into the last sample has no end
        const std::int64_t e = runEnd - 1;
        r = Z.nextSet(runEnd);
        if (e <= reached) continue;
        for (std::int64_t J = e; J < n;) {
            const std::int64_t hi = std::min(n - 1, J + lookX - 1);
            const std::int64_t p = T.nextSet(J);
            if (p > hi) break;
            const std::int64_t q = T.nextClear(p);
            X.setRange(J - 1, q - 1);
            reached = q - 1;
            J = q;
        }
    }
}

bool usableDischarges(std::span<const std::int32_t> D, std::int32_t n) {
    for (std::size_t j = 0; j < D.size(); ++j) {
        if (D[j] < 0 || D[j] >= n) return false;
        if (j > 0 && D[j] < D[j - 1]) return false;
    }
    return true;
}

}  // namespace

EventList maskToIntervals(const Bitmask& mask, std::span<const double> a, std::span<const double> t,
                          std::span<const double> x, std::span<const std::int32_t> D, std::vector<EventStats>* stats) {
    EventList events;
    if (stats) stats->clear();
    const std::int64_t length =
        std::min({mask.size(), static_cast<std::int64_t>(a.size()), static_cast<std::int64_t>(t.size())});
    const bool withStats = stats && static_cast<std::int64_t>(x.size()) >= length;
    for (std::int64_t r = mask.nextSet(0); r < length;) {
        const std::int64_t j = std::min(mask.nextClear(r), length);
        // The mean is summed from 0 in index order, then divided by the count.
        double sum = 0.0;
        if (withStats) {
            // The same walk takes the largest |x| and the line length, each from 0.0 in index
            // order: the event's samples are read once for its three sums.
            EventStats s;
            for (std::int64_t k = r; k + 1 < j; ++k) {
                const auto i = static_cast<std::size_t>(k);
                sum += a[i];
                s.peakAbs = std::max(s.peakAbs, std::fabs(x[i]));
                s.lineLength += std::fabs(x[i + 1] - x[i]);
            }
            const auto last = static_cast<std::size_t>(j - 1);
            sum += a[last];
            s.peakAbs = std::max(s.peakAbs, std::fabs(x[last]));
            const auto lo = std::lower_bound(D.begin(), D.end(), r);
            s.discharges = std::lower_bound(lo, D.end(), j) - lo;
            stats->push_back(s);
        } else {
            for (std::int64_t k = r; k < j; ++k) sum += a[static_cast<std::size_t>(k)];
        }
        events.push_back({t[static_cast<std::size_t>(r)], t[static_cast<std::size_t>(j - 1)],
                          sum / static_cast<double>(j - r)});
        r = mask.nextSet(j);
    }
    return events;
}

DetectionResult classifyEvents(std::span<const std::int32_t> D, std::int32_t n, double fs,
                               std::span<const double> t, std::span<const double> a, std::span<const double> x,
                               EventStatistics* stats) {
    if (stats) *stats = EventStatistics{};
    if (stats && x.size() != static_cast<std::size_t>(n)) stats = nullptr;
    if (n < 1 || t.size() != static_cast<std::size_t>(n) || a.size() != static_cast<std::size_t>(n) ||
        !std::isfinite(fs) || !usableDischarges(D, n)) {
        return {};
    }
    // Some limits are rounded up, others truncated: the inclusive comparisons below depend on it.
    const std::int64_t gT = sampleCount(std::ceil(2.0 * fs));
    const std::int64_t minZ = sampleCount(std::trunc(10.0 * fs));
    const std::int64_t lookX = sampleCount(std::ceil(10.0 * fs));
    const std::int64_t gU = sampleCount(std::trunc(25.0 * fs));
    const std::int64_t minS = sampleCount(std::ceil(300.0 * fs));

    Bitmask T(n), Z(n), X(n), U(n), S(n);
    fillNeighbourPairs(D, gT, T);
    keepLongRuns(T, minZ, Z);
    extendForward(Z, T, lookX, X);
    fillNeighbourPairs(D, gU, U);
    keepLongRuns(U, minS, S);

    // The order matters: status-epilepticus-like stretches win over seizure-like ones, and
    // discharge events are what is left of the trains outside both.
    Z |= X;
    Z.clearWhere(S);
    T.clearWhere(Z);
    T.clearWhere(S);

    DetectionResult result;
    result.SzTimes = maskToIntervals(Z, a, t, x, D, stats ? &stats->sz : nullptr);
    result.DischargeTimes = maskToIntervals(T, a, t, x, D, stats ? &stats->discharge : nullptr);
    result.SETimes = maskToIntervals(S, a, t, x, D, stats ? &stats->se : nullptr);
    return result;
}

}  // namespace korvane
