#pragma once

#include <cstdint>
#include <vector>

#include "korvane/records/records.hpp"

namespace korvane {

// Groups confirmed discharges (non-empty, ascending sample positions) into trains and
// classifies them into seizure-like, discharge and status-epilepticus-like events.
DetectionResult classifyEvents(const std::vector<std::int32_t>& D, std::int32_t n, double fs,
                               const std::vector<double>& t, const std::vector<double>& a);

}  // namespace korvane
