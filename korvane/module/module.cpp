// Python face of korvane: the two record classes and processAllChannels. Binding only.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "korvane/driver/driver.hpp"
#include "korvane/records/records.hpp"

namespace py = pybind11;
using korvane::ChannelDetectionResult;
using korvane::DetectionResult;

PYBIND11_MODULE(korvane, m) {
    // No constructors: records reach Python only inside the results of processAllChannels.
    py::class_<DetectionResult>(m, "DetectionResult")
        .def_readwrite("SzTimes", &DetectionResult::SzTimes)
        .def_readwrite("DischargeTimes", &DetectionResult::DischargeTimes)
        .def_readwrite("SETimes", &DetectionResult::SETimes);

    // `result` is returned with reference_internal: a view into the parent that keeps it alive.
    py::class_<ChannelDetectionResult>(m, "ChannelDetectionResult")
        .def_readwrite("Row", &ChannelDetectionResult::Row)
        .def_readwrite("Col", &ChannelDetectionResult::Col)
        .def_readwrite("signal", &ChannelDetectionResult::signal)
        .def_readwrite("result", &ChannelDetectionResult::result);

    // The interpreter lock is released for the whole analysis; the records are moved into
    // their Python objects when the list is converted.
    m.def("processAllChannels", &korvane::processAllChannels, "Process all channels in the given file",
          py::arg("filename"), py::arg("do_analysis") = true, py::arg("temp_data_path"),
          py::call_guard<py::gil_scoped_release>());
}
