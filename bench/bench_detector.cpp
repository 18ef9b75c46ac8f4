// Time of the per-channel detector on quiet noise at 1 kHz, per sample, for three recording
// lengths. The detector is O(n): the three figures should stay close to each other.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "korvane/detect/pipeline.hpp"

namespace {

std::vector<double> quietNoise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> x(n);
    for (auto& v : x) v = gauss(rng);
    return x;
}

}  // namespace

int main() {
    const double fs = 1000.0;
    std::printf("%-10s %12s %14s %10s\n", "minutes", "samples", "best ms", "ns/sample");
    for (int minutes : {10, 30, 60}) {
        const auto n = static_cast<std::size_t>(minutes * 60 * fs);
        const auto x = quietNoise(n, 42);
        std::vector<double> t(n);
        for (std::size_t j = 0; j < n; ++j) t[j] = static_cast<double>(j) / fs;
        double best = 1e300;
        std::size_t events = 0;
        for (int repeat = 0; repeat < 5; ++repeat) {
            const auto start = std::chrono::steady_clock::now();
            const auto result = korvane::KorvaneLEGIT(x, fs, t, true);
            const auto stop = std::chrono::steady_clock::now();
            events = result.SzTimes.size() + result.DischargeTimes.size() + result.SETimes.size();
            best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count());
        }
        std::printf("%-10d %12zu %14.2f %10.2f   (events: %zu)\n", minutes, n, best / 1e6,
                    best / static_cast<double>(n), events);
    }
    return 0;
}
