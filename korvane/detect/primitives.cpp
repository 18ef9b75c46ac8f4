#include "korvane/detect/primitives.hpp"

#include <cstddef>
#include <limits>
#include <stdexcept>

namespace korvane {

std::vector<std::int32_t> findpeaks(const std::vector<double>& x, double threshold) {
    std::vector<std::int32_t> peaks;
    if (x.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("findpeaks: input of 2^31 samples or more");
    }
    const auto n = static_cast<std::int32_t>(x.size());
    if (n < 3) {
        return peaks;
    }
    // Ordered comparisons only: a NaN sample, neighbour or threshold fails them, so it
    // never makes or confirms a peak.
    for (std::int32_t i = 1; i <= n - 2; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (x[k] > x[k - 1] && x[k] >= threshold && x[k] > x[k + 1]) {
            peaks.push_back(i);
        }
    }
    return peaks;
}

namespace {

void checkWindow(std::size_t n, std::int32_t w) {
    if (w <= 0) {
        throw std::invalid_argument("movvar: window length must be at least 1");
    }
    if (static_cast<std::size_t>(w) > n) {
        throw std::length_error("movvar: window longer than the input");
    }
}

// max(v, 0) with the larger-of-two returning its second operand when v is NaN: small negative
// values from cancellation and NaN both become 0.
inline double clampVariance(double v) { return (0.0 < v) ? v : 0.0; }

}  // namespace

void movvarInto(std::span<const double> x, std::int32_t w, double* out) {
    checkWindow(x.size(), w);
    const std::size_t width = static_cast<std::size_t>(w);
    const std::size_t m = x.size() - width + 1;
    const double W = static_cast<double>(w);
    double S1 = 0.0;
    double S2 = 0.0;
    for (std::size_t k = 0; k < width; ++k) {
        S1 += x[k];
        S2 += x[k] * x[k];
    }
    out[0] = clampVariance(S2 / W - (S1 / W) * (S1 / W));
    // The running sums are only updated, never summed afresh: the rounding of every later
    // value depends on this exact sequence of subtractions and additions.
    for (std::size_t j = 0; j + 1 < m; ++j) {
        const double leaving = x[j];
        const double entering = x[j + width];
        S1 = (S1 - leaving) + entering;
        S2 = (S2 - leaving * leaving) + entering * entering;
        out[j + 1] = clampVariance(S2 / W - (S1 / W) * (S1 / W));
    }
}

std::vector<double> movvar(const std::vector<double>& x, std::int32_t w) {
    checkWindow(x.size(), w);
    std::vector<double> out(x.size() - static_cast<std::size_t>(w) + 1, 0.0);
    movvarInto(x, w, out.data());
    return out;
}

}  // namespace korvane
