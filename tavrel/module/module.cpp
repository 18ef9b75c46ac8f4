// Python face of tavrel: the class Tavrel with its settings as properties. Binding only.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tavrel/analyzer/analyzer.hpp"

namespace py = pybind11;
using tavrel::Tavrel;

PYBIND11_MODULE(tavrel, m) {
    // Defaults are Python ints, converted like passed values (3 -> 3.0 for the float settings).
    // analyze_signal and find_baseline take their arguments by position only.
    py::class_<Tavrel>(m, "Tavrel")
        .def(py::init<py::array_t<double>, double, std::int32_t, double, double>(), py::arg("time_vector"),
             py::arg("n_std_dev") = 3, py::arg("distance") = 50, py::arg("slope_threshold") = 2,
             py::arg("sampling_rate") = 100)
        .def("analyze_signal", &Tavrel::analyze_signal)
        .def_static("find_baseline", &Tavrel::find_baseline)
        .def_property("n_std_dev", &Tavrel::get_n_std_dev, &Tavrel::set_n_std_dev)
        .def_property("distance", &Tavrel::get_distance, &Tavrel::set_distance)
        .def_property("slope_threshold", &Tavrel::get_slope_threshold, &Tavrel::set_slope_threshold)
        .def_property("sampling_rate", &Tavrel::get_sampling_rate, &Tavrel::set_sampling_rate)
        .def_property("baseline_window", &Tavrel::get_baseline_window, &Tavrel::set_baseline_window)
        .def_property("snr_threshold", &Tavrel::get_snr_threshold, &Tavrel::set_snr_threshold);
}
