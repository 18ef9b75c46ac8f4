/*
 * Adapts NumPy arrays to the trace arithmetic and holds the settings between calls. Each analysis
 * checks the shapes, reads both arrays through views without copying samples, and copies the
 * resulting vectors into new arrays. Setters store their value without checking it or recomputing
 * another setting.
 */
#include "tavrel/analyzer/analyzer.hpp"

#include <stdexcept>
#include <utility>

#include "tavrel/analyzer/trace.hpp"

namespace tavrel {

namespace {

// The view borrows the array's memory, so the array must outlive it. NumPy strides are in bytes,
// as the view expects.
ElementView viewOf(const py::array_t<double>& array) {
    return ElementView(array.data(), static_cast<std::size_t>(array.shape(0)), array.strides(0));
}

py::array_t<double> toArray(const std::vector<double>& values) {
    return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

}  // namespace

// The baseline window is derived only here: a rate of 100 gives 10 samples.
Tavrel::Tavrel(py::array_t<double> time_vector_, double n_std_dev_, std::int32_t distance_,
               double slope_threshold_, double sampling_rate_)
    : time_vector(std::move(time_vector_)),
      n_std_dev(n_std_dev_),
      distance(distance_),
      slope_threshold(slope_threshold_),
      sampling_rate(sampling_rate_),
      baseline_window(baselineWindowFromRate(sampling_rate_)),
      snr_threshold(35.0) {}

Tavrel::ResultArrays Tavrel::analyze_signal(py::array_t<double> signal, double start_time, double end_time) {
    // Must come before the length test, since shape(0) throws on a zero-dimensional array.
    if (time_vector.ndim() != 1 || signal.ndim() != 1) {
        throw std::runtime_error("Number of dimensions must be one");
    }
    // Window indices found in the time array are applied to the signal unchecked, so the lengths
    // must agree.
    if (time_vector.shape(0) != signal.shape(0)) {
        throw std::runtime_error("Input shapes must match");
    }
    // Filled by position: swapping the two integers would still compile.
    const TraceSettings settings{n_std_dev, distance, baseline_window, snr_threshold};
    const TraceAnalysis analysis = analyzeTrace(viewOf(time_vector), viewOf(signal), start_time, end_time, settings);
    // The slope lists can be shorter than the peak lists.
    return {toArray(analysis.peakTimes), toArray(analysis.peakValues), toArray(analysis.maxSlopeTimes),
            toArray(analysis.maxSlopeValues)};
}

// The values 4, 1, 3, 2 give 3; an empty list throws.
double Tavrel::find_baseline(const std::vector<double>& values) { return medianEstimate(values); }

std::vector<std::uint64_t> Tavrel::find_peaks(const std::vector<double>& data, double threshold,
                                              std::int32_t distance_) {
    // Uses the spacing passed in, not the stored one: 0, 5, 0, 4, 0 with threshold 1 and spacing 3
    // gives only index 1.
    return findPeakIndices(ElementView(data.data(), data.size()), threshold, distance_);
}

double Tavrel::get_n_std_dev() const { return n_std_dev; }
void Tavrel::set_n_std_dev(double value) { n_std_dev = value; }
std::int32_t Tavrel::get_distance() const { return distance; }
void Tavrel::set_distance(std::int32_t value) { distance = value; }
double Tavrel::get_slope_threshold() const { return slope_threshold; }
void Tavrel::set_slope_threshold(double value) { slope_threshold = value; }
double Tavrel::get_sampling_rate() const { return sampling_rate; }
void Tavrel::set_sampling_rate(double value) { sampling_rate = value; }
std::int32_t Tavrel::get_baseline_window() const { return baseline_window; }
void Tavrel::set_baseline_window(std::int32_t value) { baseline_window = value; }
double Tavrel::get_snr_threshold() const { return snr_threshold; }
void Tavrel::set_snr_threshold(double value) { snr_threshold = value; }

}  // namespace tavrel
