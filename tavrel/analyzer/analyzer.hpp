#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>

#include "tavrel/api.hpp"

namespace tavrel {

namespace py = pybind11;

// One time base and its detection settings; analyses one trace per call of analyze_signal.
// The time array is held as a shared reference: a caller that edits it in place changes the
// time base of later calls.
class Tavrel {
public:
    using ResultArrays =
        std::tuple<py::array_t<double>, py::array_t<double>, py::array_t<double>, py::array_t<double>>;

    TAVREL_API Tavrel(py::array_t<double> time_vector, double n_std_dev, std::int32_t distance,
                       double slope_threshold, double sampling_rate);

    // (peak_times, peak_values, max_slope_times, max_slope_values), each a new array.
    TAVREL_API ResultArrays analyze_signal(py::array_t<double> signal, double start_time, double end_time);
    TAVREL_API static double find_baseline(const std::vector<double>& values);
    TAVREL_API std::vector<std::uint64_t> find_peaks(const std::vector<double>& data, double threshold,
                                                      std::int32_t distance);

    TAVREL_API double get_n_std_dev() const;
    TAVREL_API void set_n_std_dev(double value);
    TAVREL_API std::int32_t get_distance() const;
    TAVREL_API void set_distance(std::int32_t value);
    TAVREL_API double get_slope_threshold() const;
    TAVREL_API void set_slope_threshold(double value);
    TAVREL_API double get_sampling_rate() const;
    TAVREL_API void set_sampling_rate(double value);
    TAVREL_API std::int32_t get_baseline_window() const;
    TAVREL_API void set_baseline_window(std::int32_t value);
    TAVREL_API double get_snr_threshold() const;
    TAVREL_API void set_snr_threshold(double value);

private:
    py::array_t<double> time_vector;
    double n_std_dev;
    std::int32_t distance;
    double slope_threshold;
    double sampling_rate;
    std::int32_t baseline_window;
    double snr_threshold;
};

}  // namespace tavrel
