#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvane/detect/bitmask.hpp"
#include "korvane/records/records.hpp"

namespace korvane {

// Per event: the confirmed discharges among its samples, the largest |x| over them (from 0.0)
// and its line length, the sum of |x[i+1] - x[i]| over neighbouring samples in index order
// from 0.0. An event's samples are its run of the mask, t[first] to t[last].
struct EventStats {
    std::int64_t discharges = 0;
    double peakAbs = 0.0;
    double lineLength = 0.0;
};

// EventStats of every event of a DetectionResult, list by list and in the lists' order.
struct EventStatistics {
    std::vector<EventStats> sz, discharge, se;
};

// Groups confirmed discharges (non-empty, ascending sample positions) into trains and
// classifies them into seizure-like, discharge and status-epilepticus-like events.
// Input it cannot use (n < 1, t or a not of length n, fs not finite, positions out of
// [0, n) or descending) gives three empty lists. With stats, and the channel's samples x (n of
// them), every event's EventStats too, summed in the walk that forms the event's mean of a.
DetectionResult classifyEvents(std::span<const std::int32_t> D, std::int32_t n, double fs,
                               std::span<const double> t, std::span<const double> a,
                               std::span<const double> x = {}, EventStatistics* stats = nullptr);

// One event per run of set bits: [t[first], t[last], mean of a over the run]. Bits past the
// end of t or a are ignored. With stats, and x at least as long as the runs, each run's
// EventStats over x with the discharges D (ascending) inside it.
EventList maskToIntervals(const Bitmask& mask, std::span<const double> a, std::span<const double> t,
                          std::span<const double> x = {}, std::span<const std::int32_t> D = {},
                          std::vector<EventStats>* stats = nullptr);

}  // namespace korvane
