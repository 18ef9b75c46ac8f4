#pragma once

#include <cstdint>
#include <vector>

#include "korvane/api.hpp"

namespace korvane {

// Positions of the strict local maxima of x that reach threshold, ascending.
KORVANE_API std::vector<std::int32_t> findpeaks(const std::vector<double>& x, double threshold);

// Population variance of every run of w consecutive samples; element k covers x[k .. k+w-1].
KORVANE_API std::vector<double> movvar(const std::vector<double>& x, std::int32_t w);

}  // namespace korvane
