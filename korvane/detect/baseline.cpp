#include "korvane/detect/baseline.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>


namespace korvane {

namespace {

// By the 13th pass the coefficient a is infinite, so thr is +inf or NaN: +inf only when every
// sample is finite (an infinite sample makes v NaN), and then no sample reaches it. Either way
// the first usable window ends the search in that pass; the limit only makes that evident.
constexpr int kPassLimit = 64;

// Starts that can be tried: up to `last`, and before the last sample (a window starting at or
// beyond it has e <= s and ends the pass). Nothing when there is none.
std::optional<std::int64_t> usableStartCount(std::size_t n, const BaselineStarts& b) {
    if (n < 2 || n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    if (b.first < 0 || b.step < 1 || b.length < 2) return std::nullopt;
    const std::int64_t bound = std::min(b.last, static_cast<std::int64_t>(n) - 2);
    if (b.first > bound) return std::nullopt;
    return (bound - b.first) / b.step + 1;
}

std::int64_t windowEnd(std::size_t n, const BaselineStarts& b, std::int64_t s) {
    return std::min(static_cast<std::int64_t>(n) - 1, s + b.length - 1);
}

BaselineWindow windowAt(std::size_t n, const BaselineStarts& b, std::int64_t s, int pass, double thr) {
    return {static_cast<std::int32_t>(s), static_cast<std::int32_t>(windowEnd(n, b, s)), pass + 1, thr};
}

}  // namespace

AbsStats absStats(std::span<const double> x, std::size_t from, std::size_t to) {
    const double count = static_cast<double>(to - from + 1);
    double sum = 0.0;
    for (std::size_t i = from; i <= to; ++i) sum += std::fabs(x[i]);
    const double mean = sum / count;
    double spread = 0.0;
    for (std::size_t i = from; i <= to; ++i) {
        const double d = std::fabs(x[i]) - mean;
        spread += d * d;
    }
    return {mean, spread / count};
}

std::optional<BaselineStarts> baselineStarts(double fs, std::span<const double> t) {
    if (t.size() < 2 || !std::isfinite(fs) || fs < 1.0) return std::nullopt;
    const double n = static_cast<double>(t.size());
    const double firstStart = std::ceil(15.0 * fs);
    // Checked before any conversion: past this point fs < 2^31 / 15, so every count below
    // fits a 64-bit integer exactly.
    if (!(firstStart < n - 1.0)) return std::nullopt;
    BaselineStarts b;
    b.first = static_cast<std::int64_t>(firstStart);
    b.step = static_cast<std::int64_t>(std::floor(fs));
    b.length = static_cast<std::int64_t>(std::ceil(60.0 * fs + 60.0 * fs));
    constexpr double k2pow31 = 2147483648.0;
    const double product = std::floor(60.0 * fs * std::floor(0.25 * t.back()));
    if (product >= k2pow31) {
        b.last = kUnlimitedStart;
    } else if (product >= -k2pow31) {
        // In 64 bits the subtraction cannot wrap; where 32 bits would not wrap either, the
        // value is the same.
        b.last = static_cast<std::int64_t>(product) - b.length + 1;
    } else {
        return std::nullopt;  // NaN time, or a bound far below every start
    }
    if (b.last < b.first) return std::nullopt;
    return b;
}

std::optional<QuietGrid> quietGrid(std::size_t n, double fs, std::span<const double> t) {
    if (n == 0 || n != t.size() || !std::isfinite(fs) || fs < 1.0) return std::nullopt;
    const auto starts = baselineStarts(fs, t);
    if (!starts || starts->length <= 0) return std::nullopt;
    const std::int64_t L = starts->length;
    const std::int64_t last = std::min(starts->last, static_cast<std::int64_t>(n) - L);
    if (last < starts->first) return std::nullopt;
    return QuietGrid{starts->first, starts->step, last, L};
}

QuietestWindow quietestWindow(std::span<const double> x, double fs, std::span<const double> t) {
    const auto grid = quietGrid(x.size(), fs, t);
    if (!grid) return std::nullopt;
    const std::int64_t L = grid->length;
    // The window is found with running sums (one pass over the signal).
    double s1 = 0.0, s2 = 0.0;
    std::int64_t from = grid->first, to = grid->first;  // sums over [from, to)
    std::int64_t best = -1;
    double bestVariance = 0.0;
    for (std::int64_t s = grid->first; s <= grid->last; s += grid->step) {
        while (from < s) {
            if (from < to) {
                const double v = std::fabs(x[static_cast<std::size_t>(from)]);
                s1 -= v;
                s2 -= v * v;
            }
            ++from;
        }
        to = std::max(to, from);
        while (to < s + L) {
            const double v = std::fabs(x[static_cast<std::size_t>(to)]);
            s1 += v;
            s2 += v * v;
            ++to;
        }
        const double mean = s1 / static_cast<double>(L);
        const double variance = s2 / static_cast<double>(L) - mean * mean;
        if (best < 0 || variance < bestVariance) {
            best = s;
            bestVariance = variance;
        }
        if (s > grid->last - grid->step) break;
    }
    if (best < 0) return std::nullopt;
    return std::make_pair(best, best + L - 1);
}

namespace {

struct SignalStats {
    double m;
    double sqrtV;
};

SignalStats wholeSignalStats(std::span<const double> x) {
    const AbsStats s = absStats(x, 0, x.size() - 1);
    return {s.mean, std::sqrt(s.variance)};
}

}  // namespace

std::optional<BaselineWindow> findBaselineWindow(std::span<const double> x, const BaselineStarts& b,
                                                 BaselineScratch* scratch, const AbsStats* wholeSignal) {
    const auto count = usableStartCount(x.size(), b);
    if (!count) return std::nullopt;
    BaselineScratch own;
    BaselineScratch& work = scratch ? *scratch : own;
    const std::size_t n = x.size();

    // findpeaks on the copy of x[s .. e] reports exactly the strict local maxima of x at
    // s+1 .. e-1: their neighbours lie inside the window and are the signal's own. So a window
    // has a peak at threshold thr iff the largest of those maxima is >= thr, and that largest
    // value does not depend on the pass. A NaN sample is never a local maximum and blocks its
    // neighbours, as the ordered comparisons fail; -inf marks a window without any maximum.
    //
    // The windows start `step` samples apart, so the inner positions are cut into blocks of
    // `step` from the first window's inner start: window k's inner range is blocks k .. k+q-1
    // and the first r positions of block k+q (q, r: inner length over step), and a window cut
    // short by the end of the signal takes every block from k on. One branch-free pass gives
    // each block's maximum and the maximum of its first r positions; a sliding maximum over
    // the few block maxima does the rest. Maxima are exact, so the result is the same value as
    // the maximum over the window itself, whatever the order in which it is formed.
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    const auto step = static_cast<std::size_t>(b.step);
    const auto base = static_cast<std::size_t>(b.first) + 1;
    const auto inner = static_cast<std::size_t>(b.length) - 2;
    const std::size_t q = inner / step;
    const std::size_t r = inner % step;
    const std::size_t lastInner = n - 2;
    const std::size_t blocks = base <= lastInner ? (lastInner - base) / step + 1 : 0;
    std::vector<double>& headMax = work.headMax;
    std::vector<double>& blockMax = work.blockMax;
    headMax.resize(blocks);
    blockMax.resize(blocks);
    // Selected through a bit mask rather than a conditional, which the compiler turns into a
    // branch that noise mispredicts at every other sample.
    const auto noneBits = std::bit_cast<std::uint64_t>(kNone);
    auto localMax = [&](std::size_t i) {
        const double v = x[i];
        const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>((v > x[i - 1]) & (v > x[i + 1]));
        return std::bit_cast<double>((std::bit_cast<std::uint64_t>(v) & keep) | (noneBits & ~keep));
    };
    // The largest of localMax over [from, to) and `start`, in four running maxima that do not
    // wait on each other. The grouping cannot change the outcome: maxima are exact, localMax is
    // never NaN, and the only values that compare equal with different bits, +0 and -0, are
    // only ever compared with thr afterwards, where they are the same.
    auto rangeMax = [&](std::size_t from, std::size_t to, double start) {
        double m0 = start, m1 = kNone, m2 = kNone, m3 = kNone;
        std::size_t i = from;
        for (; i + 4 <= to; i += 4) {
            m0 = std::max(m0, localMax(i));
            m1 = std::max(m1, localMax(i + 1));
            m2 = std::max(m2, localMax(i + 2));
            m3 = std::max(m3, localMax(i + 3));
        }
        for (; i < to; ++i) m0 = std::max(m0, localMax(i));
        return std::max(std::max(m0, m1), std::max(m2, m3));
    };
    for (std::size_t j = 0; j < blocks; ++j) {
        const std::size_t p0 = base + j * step;
        const std::size_t p1 = std::min(p0 + step - 1, lastInner);
        const std::size_t headEnd = std::min(p0 + r, p1 + 1);
        headMax[j] = rangeMax(p0, headEnd, kNone);
        blockMax[j] = rangeMax(headEnd, p1 + 1, headMax[j]);
    }
    std::vector<double>& fromBlock = work.fromBlock;  // largest over blocks j .. end
    fromBlock.assign(blocks + 1, kNone);
    for (std::size_t j = blocks; j-- > 0;) {
        fromBlock[j] = blockMax[j] > fromBlock[j + 1] ? blockMax[j] : fromBlock[j + 1];
    }
    // Largest over blocks k .. k+q-1, for every k where those blocks exist (monotonic deque).
    std::vector<double>& spanMax = work.spanMax;
    spanMax.assign(blocks >= q && q > 0 ? blocks - q + 1 : 0, kNone);
    // Block indices, maxima strictly decreasing from front to back: a deque held in a reused
    // vector, whose front is candidates[head] and which never holds more than `blocks` entries.
    std::vector<std::size_t>& candidates = work.candidates;
    candidates.resize(blocks);
    std::size_t head = 0;
    std::size_t tail = 0;
    for (std::size_t j = 0; j < blocks && q > 0; ++j) {
        while (tail > head && blockMax[candidates[tail - 1]] <= blockMax[j]) --tail;
        candidates[tail++] = j;
        if (j + 1 >= q) {
            const std::size_t k = j + 1 - q;
            while (candidates[head] < k) ++head;
            spanMax[k] = blockMax[candidates[head]];
        }
    }
    std::vector<double>& largestMax = work.largestMax;
    largestMax.resize(static_cast<std::size_t>(*count));
    for (std::size_t k = 0; k < largestMax.size(); ++k) {
        const std::int64_t s = b.first + static_cast<std::int64_t>(k) * b.step;
        double largest = kNone;
        if (windowEnd(n, b, s) == s + b.length - 1) {
            if (q > 0) largest = spanMax[k];
            if (r > 0 && headMax[k + q] > largest) largest = headMax[k + q];
        } else {
            largest = fromBlock[std::min(k, blocks)];
        }
        largestMax[k] = largest;
    }

    const SignalStats stats =
        wholeSignal ? SignalStats{wholeSignal->mean, std::sqrt(wholeSignal->variance)} : wholeSignalStats(x);
    double a = 0.5;
    double growth = 1.2;
    for (int pass = 0; pass < kPassLimit; ++pass) {
        const double thr = stats.m + a * stats.sqrtV;
        for (std::size_t k = 0; k < largestMax.size(); ++k) {
            const bool hasPeak = largestMax[k] > kNone && largestMax[k] >= thr;
            if (!hasPeak) return windowAt(n, b, b.first + static_cast<std::int64_t>(k) * b.step, pass, thr);
        }
        a = a * growth;
        growth = growth * growth;
    }
    return std::nullopt;
}

}  // namespace korvane
