#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvane/detect/bitmask.hpp"
#include "korvane/records/records.hpp"

namespace korvane {

// Groups confirmed discharges (non-empty, ascending sample positions) into trains and
// classifies them into seizure-like, discharge and status-epilepticus-like events.
// Input it cannot use (n < 1, t or a not of length n, fs not finite, positions out of
// [0, n) or descending) gives three empty lists.
DetectionResult classifyEvents(std::span<const std::int32_t> D, std::int32_t n, double fs,
                               std::span<const double> t, std::span<const double> a);

// One event per run of set bits: [t[first], t[last], mean of a over the run]. Bits past the
// end of t or a are ignored.
EventList maskToIntervals(const Bitmask& mask, std::span<const double> a, std::span<const double> t);

}  // namespace korvane
