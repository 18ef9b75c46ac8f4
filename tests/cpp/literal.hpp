/*
 * Gives slow reference results for the baseline search, the whole detector and the channel
 * extraction. In literalDetector a quiet window, searched for or pinned, yields the amplitude
 * limit H, then the same window yields the moving-variance limit thrV, and a sample must exceed
 * both to enter D. Each stage needs the one before it, so an early return leaves the later
 * diagnostics at their reset values. The steps findpeaks, movvar and classifyEvents are called
 * from the library and not rewritten here, so these references do not check them independently.
 */
#pragma once

// The detector's steps written out literally, as references for the fast forms: window copies
// handed to findpeaks, 32-bit counts, a separate moving variance, a copied trimmed axis,
// std::lower_bound and a plain discharge mask. Slow; test use only.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "korvane/detect/baseline.hpp"
#include "korvane/detect/classification.hpp"
#include "korvane/detect/detector.hpp"
#include "korvane/detect/primitives.hpp"
#include "korvane/reader/extraction.hpp"
#include "korvane/reader/reader.hpp"

namespace korvane_test {

// The baseline search done literally: every window copied and handed to findpeaks, pass after
// pass of growing a, until a window has no peak.
inline std::optional<korvane::BaselineWindow> findBaselineWindowLiteral(const std::vector<double>& x,
                                                                         const korvane::BaselineStarts& b) {
    const auto n = static_cast<std::int64_t>(x.size());
    if (n < 2 || b.first < 0 || b.step < 1) return std::nullopt;
    // Mean and variance are taken over |x| for the whole signal, and the variance divides by n,
    // not n - 1. Every pass reuses both and only the factor a changes.
    double m = 0.0;
    for (double v : x) m = m + std::fabs(v);
    m = m / static_cast<double>(n);
    double v2 = 0.0;
    for (double v : x) v2 = v2 + (std::fabs(v) - m) * (std::fabs(v) - m);
    v2 = v2 / static_cast<double>(n);
    double a = 0.5;
    double growth = 1.2;
    for (int pass = 1; pass <= 64; ++pass) {
        const double thr = m + a * std::sqrt(v2);
        // The 64-bit s lets b.last lie far beyond the signal; the break on e <= s then ends the
        // pass. A window near the end is clipped to the last sample but must keep at least two
        // samples.
        for (std::int64_t s = b.first; s <= b.last; s += b.step) {
            const std::int64_t e = std::min(n - 1, s + b.length - 1);
            if (e <= s) break;
            const std::vector<double> window(x.begin() + s, x.begin() + e + 1);
            if (korvane::findpeaks(window, thr).empty()) {
                return korvane::BaselineWindow{static_cast<std::int32_t>(s), static_cast<std::int32_t>(e), pass, thr};
            }
        }
        // The factor rises faster and faster because growth is squared after each use: a is 0.5,
        // 0.6, 0.864, then about 1.79. Updating growth first would give another sequence of
        // thresholds and possibly another window.
        a = a * growth;
        growth = growth * growth;
    }
    return std::nullopt;
}

// The whole detector transcribed literally; `pinned` replaces the search by a window given in
// seconds (first sample with t >= start to last sample with t <= end). Fills `diagnostics` as
// detectChannel documents it and `discharges` with D.
inline korvane::DetectionResult literalDetector(const std::vector<double>& x, double fs, const std::vector<double>& t,
                                                std::optional<std::pair<double, double>> pinned = std::nullopt,
                                                korvane::ChannelDiagnostics* diagnostics = nullptr,
                                                std::vector<std::int32_t>* discharges = nullptr) {
    // Stands in when the caller passes no diagnostics, so the code below can write through d
    // without null checks.
    korvane::ChannelDiagnostics unused;
    korvane::ChannelDiagnostics& d = diagnostics ? *diagnostics : unused;
    d = {};
    if (discharges) discharges->clear();
    const auto n = static_cast<std::int32_t>(x.size());
    const auto L = static_cast<std::int32_t>(std::ceil(60 * fs + 60 * fs));
    std::optional<korvane::BaselineWindow> window;
    if (pinned) {
        // With times 0, 1, 2, 3 and pinned {0.5, 2.2}, s becomes 1 and e becomes 2. If no sample
        // lies inside the span, window stays empty and the result is empty too. A pinned window
        // records pass 0 and a NaN threshold, since no search took place.
        std::int32_t s = 0;
        while (s < n && !(t[static_cast<std::size_t>(s)] >= pinned->first)) ++s;
        std::int32_t e = -1;
        for (std::int32_t i = 0; i < n; ++i) {
            if (t[static_cast<std::size_t>(i)] <= pinned->second) e = i;
        }
        if (s < n && e >= s) window = korvane::BaselineWindow{s, e, 0, std::numeric_limits<double>::quiet_NaN()};
    } else {
        const auto sFirst = static_cast<std::int32_t>(std::ceil(15 * fs));
        const auto step = static_cast<std::int32_t>(std::floor(fs));
        // The last start is derived from a quarter of the recording's duration and may exceed the
        // signal: 900 samples at fs = 1 give floor(224.75) = 224, then 60 * 224 - 120 + 1 = 13321.
        // The search's own bounds stop it earlier. Under 4 s the product is 0 and sLast is
        // negative, so there are no starts. Products too large for 32 bits are not cast, because
        // that conversion would be undefined.
        const double product = std::floor(60 * fs * std::floor(0.25 * t[static_cast<std::size_t>(n - 1)]));
        const std::int64_t sLast = product > 2147483647.0 ? korvane::kUnlimitedStart
                                                          : static_cast<std::int32_t>(product) - L + 1;
        window = findBaselineWindowLiteral(x, korvane::BaselineStarts{sFirst, step, sLast, L});
    }
    if (!window) return {};
    const auto s = static_cast<std::size_t>(window->s), e = static_cast<std::size_t>(window->e);
    const double tStart = t[s], tEnd = t[e];
    double mb = 0, vb = 0;
    for (std::size_t i = s; i <= e; ++i) mb = mb + std::fabs(x[i]);
    mb = mb / static_cast<double>(e - s + 1);
    for (std::size_t i = s; i <= e; ++i) vb = vb + (std::fabs(x[i]) - mb) * (std::fabs(x[i]) - mb);
    vb = vb / static_cast<double>(e - s + 1);
    const double H = 6 * std::sqrt(vb) + mb;
    std::vector<std::int32_t> candidates;
    for (std::int32_t i = 0; i < n; ++i) {
        if (std::fabs(x[static_cast<std::size_t>(i)]) > H) candidates.push_back(i);
    }
    d.hasBaseline = true;
    d.baselineFirst = window->s;
    d.baselineLast = window->e;
    d.baselineStart = tStart;
    d.baselineEnd = tEnd;
    d.baselinePass = window->pass;
    d.thr = window->thr;
    // True only when the signal's end shortened the window. At fs = 1, L is 120, so a window
    // 15..99 of a 100-sample signal holds 85 samples and counts as cut short.
    d.baselineCutShort = window->e == n - 1 && window->e - window->s + 1 < L;
    d.baselineMean = mb;
    d.baselineVariance = vb;
    d.H = H;
    d.amplitudeCandidates = static_cast<std::int64_t>(candidates.size());
    const auto w = static_cast<std::int32_t>(2 * std::ceil(fs));
    const std::int32_t h = w / 2;
    if (w > n - 1) return {};
    const auto mv = korvane::movvar(x, w);
    // tt drops h samples at each end, so tt[k] is t[k + h], and iS and iE found in it serve as
    // indices into mv.
    const std::vector<double> tt(t.begin() + h, t.begin() + (n - h));
    const auto iS = std::lower_bound(tt.begin(), tt.end(), tStart) - tt.begin();
    const auto iE = std::lower_bound(tt.begin(), tt.end(), tEnd) - tt.begin();
    // The range is half-open, so the value at tEnd is left out. At fs = 1 with window 15..134, iS
    // is 14 and iE is 133, giving 119 values. A one-sample window has iS == iE and ends at the
    // empty check.
    std::vector<double> g;
    for (auto k = iS; k < iE; ++k) g.push_back(mv[static_cast<std::size_t>(k)]);
    if (g.empty()) return {};
    double S = 0, Q = 0;
    for (double v : g) S = S + v;
    // Distances are squared from the first value g[0], not from the mean: g = {1, 3} gives S = 4,
    // Q = 4 and thrV = 6 * sqrt(2) + 2.
    for (double v : g) Q = Q + (v - g[0]) * (v - g[0]);
    const double c = static_cast<double>(g.size());
    const double thrV = 6 * std::sqrt(Q / c) + S / c;
    d.thrV = thrV;
    std::vector<double> a(static_cast<std::size_t>(n), 0.0);
    // Places mv[0] one sample before the time tt[0], or at 0 if there is no earlier sample. At fs
    // = 2.5, h is 3 and p0 is 2. Cells that mv does not cover stay 0.
    const auto p0 = std::max<std::int32_t>(
        static_cast<std::int32_t>(std::lower_bound(t.begin(), t.end(), tt[0]) - t.begin()) - 1, 0);
    for (std::size_t k = 0; k < mv.size(); ++k) a[static_cast<std::size_t>(p0) + k] = mv[k];
    std::vector<bool> mask(static_cast<std::size_t>(n), false);
    for (std::int32_t i : candidates) {
        // (fs + fs) * 0.5 equals fs, so positions up to fs are skipped: at fs = 2.5 the first
        // usable index is 3.
        if (!(i > (fs + fs) * 0.5)) continue;
        if (i < n && a[static_cast<std::size_t>(i)] > thrV) mask[static_cast<std::size_t>(i)] = true;
    }
    std::vector<std::int32_t> D;
    for (std::int32_t i = 0; i < n; ++i) {
        if (mask[static_cast<std::size_t>(i)]) D.push_back(i);
    }
    d.discharges = static_cast<std::int64_t>(D.size());
    // Copied before the empty check so that the caller's list matches d.discharges on that path as
    // well.
    if (discharges) *discharges = D;
    if (D.empty()) return {};
    return korvane::classifyEvents(D, n, fs, t, a);
}

// Channel c of the frame-ordered buffer walked on its own: converted value by value, then its
// mean (summed from 0.0 in frame order) subtracted in place.
inline std::vector<korvane::ChannelData> straightforwardExtraction(const std::vector<std::int16_t>& raw, std::size_t frames,
                                                   std::size_t channels, const korvane::reader_detail::Conversion& k,
                                                   const std::vector<std::int32_t>& rows,
                                                   const std::vector<std::int32_t>& cols) {
    std::vector<korvane::ChannelData> out;
    for (std::size_t c = 0; c < channels; ++c) {
        korvane::ChannelData channel;
        for (std::size_t f = 0; f < frames; ++f) {
            // Frames are interleaved: with 3 channels, channel 1 of frame 2 is raw[7]. The order
            // multiply, add, divide matters for exact comparisons, since regrouping could round
            // differently.
            channel.signal.push_back((static_cast<double>(raw[f * channels + c]) * k.coefficient + k.constant) /
                                     k.divisor);
        }
        if (!channel.signal.empty()) {
            double sum = 0.0;
            for (double v : channel.signal) {
                sum += v;
            }
            const double mean = sum / static_cast<double>(channel.signal.size());
            for (double& v : channel.signal) {
                v -= mean;
            }
        }
        channel.position = {rows[c], cols[c]};
        out.push_back(std::move(channel));
    }
    return out;
}

}  // namespace korvane_test
