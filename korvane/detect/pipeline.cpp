// Placeholder until the detector lands.
#include "korvane/detect/pipeline.hpp"

namespace korvane {

DetectionResult KorvaneLEGIT(std::vector<double>, double, const std::vector<double>&, bool) { return {}; }

}  // namespace korvane
