#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvane/api.hpp"

namespace korvane {

// Positions of the strict local maxima of x that reach threshold, ascending.
// Inputs of 2^31 samples or more raise std::length_error (positions are 32-bit).
KORVANE_API std::vector<std::int32_t> findpeaks(const std::vector<double>& x, double threshold);

// Population variance of every run of w consecutive samples; element k covers x[k .. k+w-1].
// w <= 0 raises std::invalid_argument, w > x.size() std::length_error.
KORVANE_API std::vector<double> movvar(const std::vector<double>& x, std::int32_t w);

// The same values as movvar(x, w), written to out[0 .. n-w]; the caller provides the room.
// Lets the detector place the moving variance straight into its aligned buffer.
void movvarInto(std::span<const double> x, std::int32_t w, double* out);

}  // namespace korvane
