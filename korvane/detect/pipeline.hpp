#pragma once

#include <vector>

#include "korvane/api.hpp"
#include "korvane/records/records.hpp"

namespace korvane {

// Per-channel seizure-like event detector: baseline search, amplitude and variance
// thresholds, discharge confirmation, classification. Reentrant.
KORVANE_API DetectionResult KorvaneLEGIT(std::vector<double> signal, double fs,
                                         const std::vector<double>& t, bool analysis);

}  // namespace korvane
