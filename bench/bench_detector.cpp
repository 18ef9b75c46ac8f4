// Time of the per-channel detector on quiet noise at 1 kHz, per sample, for three recording
// lengths: one channel at a time (detectChannel, as KorvaneLEGIT runs it) and four channels of
// one length at a time in vector lanes (detectChannels, as the driver's workers run it). The
// detector is O(n): the figures of each row should stay close to each other.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "korvane/detect/detector.hpp"

namespace {

std::vector<double> quietNoise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> x(n);
    for (auto& v : x) v = gauss(rng);
    return x;
}

template <class Run>
double bestNanoseconds(const Run& run) {
    double best = 1e300;
    for (int repeat = 0; repeat < 5; ++repeat) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const auto stop = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count());
    }
    return best;
}

}  // namespace

int main() {
    const double fs = 1000.0;
    constexpr std::size_t kGroup = 4;
    std::printf("%-10s %12s %14s %10s %14s\n", "minutes", "samples", "best ms", "ns/sample", "lanes ns/sample");
    for (int minutes : {10, 30, 60}) {
        const auto n = static_cast<std::size_t>(minutes * 60 * fs);
        std::vector<std::vector<double>> xs;
        for (std::size_t k = 0; k < kGroup; ++k) xs.push_back(quietNoise(n, 42 + k));
        std::vector<double> t(n);
        for (std::size_t j = 0; j < n; ++j) t[j] = static_cast<double>(j) / fs;
        korvane::DetectorWorkspace workspace;
        std::size_t events = 0;
        const double one = bestNanoseconds([&] {
            const auto r = korvane::detectChannel(xs[0], fs, t, true, {}, workspace);
            events = r.SzTimes.size() + r.DischargeTimes.size() + r.SETimes.size();
        });
        const std::vector<std::span<const double>> spans(xs.begin(), xs.end());
        std::vector<korvane::DetectionResult> results(kGroup);
        const double group = bestNanoseconds([&] {
            korvane::detectChannels(spans, fs, t, true, {}, workspace, results);
        });
        std::printf("%-10d %12zu %14.2f %10.2f %14.2f   (events: %zu)\n", minutes, n, one / 1e6,
                    one / static_cast<double>(n), group / static_cast<double>(n * kGroup), events);
    }
    return 0;
}
