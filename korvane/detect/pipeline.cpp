#include "korvane/detect/pipeline.hpp"

#include "korvane/detect/detector.hpp"

namespace korvane {

DetectionResult KorvaneLEGIT(std::vector<double> signal, double fs, const std::vector<double>& t, bool analysis) {
    // One workspace per thread: repeated calls on a thread reuse its buffers, and threads never
    // share one.
    thread_local DetectorWorkspace workspace;
    return detectChannel(signal, fs, t, analysis, DetectorSettings{}, workspace);
}

}  // namespace korvane
