// Python face of the engine (korvane_tools._engine). Binding only: conversions, the interpreter
// lock, and handing interrupts and progress between Python and the engine's threads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>

#include "engine/analysis.hpp"
#include "engine/job.hpp"
#include "engine/recording.hpp"
#include "korvane/resources/resources.hpp"

namespace py = pybind11;
using namespace korvane::engine;

namespace {

// Runs `work` on a thread of its own while this thread, lock released, waits for it; every
// tenth of a second it takes the lock back to pass progress on and to look for an interrupt
// (Ctrl-C), which stops the work and is raised here once the work has ended.
void runWatched(std::function<void(const Control&)> work, const py::object& progress) {
    // The work usually refers to locals of the caller. If a progress callback throws, this
    // object's destructor cancels the work and joins the thread during unwinding, so those locals
    // outlive every use of them.
    BackgroundJob job(std::move(work));
    const auto deliver = [&](const std::vector<ProgressReport>& reports) {
        if (progress.is_none()) return;
        for (const ProgressReport& r : reports) progress(r.stage, r.done, r.total);
    };
    for (;;) {
        std::vector<ProgressReport> reports;
        bool finished = false;
        {
            // The interpreter lock is given up for this block only: the wait may last the full 100
            // ms, and other Python threads can run meanwhile. It is held again before any callback
            // is made below.
            const py::gil_scoped_release release;
            reports = job.wait(std::chrono::milliseconds(100));
            finished = job.finished();
        }
        if (finished) {
            // What arrived before the end, then the outcome.
            {
                const py::gil_scoped_release release;
                // The work may report and finish after the first wait has returned but before
                // finished() is asked. This second wait, with no timeout, collects such late
                // reports so that the final progress is not lost.
                const auto rest = job.wait(std::chrono::milliseconds(0));
                reports.insert(reports.end(), rest.begin(), rest.end());
                // Rethrows the failure of the work, if there was one. In that case the reports
                // gathered here are not delivered, and the lock is taken back while the exception
                // leaves the block.
                job.join();
            }
            deliver(reports);
            return;
        }
        deliver(reports);
        // Python only records a signal when it arrives; this call runs the handlers, and a nonzero
        // result means one of them raised. The Python error it leaves set is the one thrown at the
        // end of this branch.
        if (PyErr_CheckSignals() != 0) {
            job.cancel();
            {
                // Joining can take as long as the work needs to notice the cancel flag, so the
                // lock is released again here.
                const py::gil_scoped_release release;
                try {
                    job.join();
                } catch (...) {  // the interrupt is what the caller gets
                }
            }
            throw py::error_already_set();
        }
    }
}

// The workers of one call: those asked for, else one per usable CPU; under an address-space
// limit, no more than have room for their threads' stacks and malloc arenas (an arena kept by
// a thread of an earlier pass would otherwise take the room of a later pass's stack). The count
// never changes a result.
unsigned workerCount(const py::object& workers) {
    unsigned n = 0;
    if (workers.is_none()) {
        n = korvane::resources::usableCpuCount();
    } else {
        const long asked = workers.cast<long>();
        if (asked < 1) throw py::value_error("workers must be at least 1");
        n = static_cast<unsigned>(asked);
    }
    return korvane::resources::workersFittingAddressSpace(n);
}

// NaN marks a missing value on the C++ side and becomes None in Python; infinities pass through as
// floats.
py::object number(double value) { return std::isnan(value) ? py::object(py::none()) : py::object(py::float_(value)); }

// Python reads these tuples by position, so their order is part of the interface: discharges,
// peak, line length.
py::list statsList(const std::vector<EventStats>& stats) {
    py::list out;
    for (const EventStats& s : stats) out.append(py::make_tuple(s.discharges, s.peakAbs, s.lineLength));
    return out;
}

// The quietest variance comes from the channel's analysis itself, all other entries from its
// diagnostics. Figures that were never computed and stayed NaN show up as None.
py::dict diagnosticsDict(const ChannelAnalysis& a) {
    const korvane::ChannelDiagnostics& d = a.diagnostics;
    py::dict out;
    out["has_baseline"] = d.hasBaseline;
    out["baseline_start"] = number(d.baselineStart);
    out["baseline_end"] = number(d.baselineEnd);
    out["baseline_pass"] = d.baselinePass;
    out["baseline_cut_short"] = d.baselineCutShort;
    out["thr"] = number(d.thr);
    out["H"] = number(d.H);
    out["thrV"] = number(d.thrV);
    out["baseline_mean"] = number(d.baselineMean);
    out["baseline_variance"] = number(d.baselineVariance);
    out["quietest_variance"] = number(a.quietestVariance);
    out["amplitude_candidates"] = d.amplitudeCandidates;
    out["discharges"] = d.discharges;
    return out;
}

template <class T>
py::array_t<T> arrayOf(const std::vector<T>& values) {
    // The array owns a fresh copy, so Python may keep or change it without touching the vector it
    // came from.
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "Native engine of korvane_tools: recordings opened once, read in parts, analysed within a memory budget.";
    py::register_exception<RecordingError>(m, "RecordingError", PyExc_RuntimeError);
    m.def("usable_cpus", &korvane::resources::usableCpuCount,
          "CPUs this process may run on (affinity mask and the CPU quotas of its cgroup's path).");
    m.def("available_memory", [] { return korvane::resources::availableMemory().value_or(0); },
          "Memory this process may still take, in bytes (0: unknown): MemAvailable, the memory limits of its "
          "cgroup's path and its address-space limit.");

    static py::exception<BudgetError> budget(m, "MemoryBudgetError", PyExc_MemoryError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const BudgetError& e) {
            py::set_error(budget, e.what());
        }
    });

    py::class_<RecordingFacts>(m, "RecordingHeader")
        .def_property_readonly("rows", [](const RecordingFacts& f) { return arrayOf(f.rows); })
        .def_property_readonly("cols", [](const RecordingFacts& f) { return arrayOf(f.cols); })
        .def_property_readonly("sampling_rate", [](const RecordingFacts& f) { return f.samplingRate; })
        .def_property_readonly("declared_frames", [](const RecordingFacts& f) { return f.declaredFrames; })
        .def_property_readonly("raw_samples", [](const RecordingFacts& f) { return f.rawSamples; })
        .def_property_readonly("raw_itemsize", [](const RecordingFacts& f) { return f.rawItemSize; })
        .def_property_readonly("attribute_conversion", [](const RecordingFacts& f) { return f.attributeConversion; })
        .def_property_readonly("conversion_reason", [](const RecordingFacts& f) { return f.conversionReason; });
    // The reason alone: the caller shows the name its own way (a name need not be UTF-8).
    m.def(
        "inspect_recording",
        [](const std::string& path) {
            try {
                return inspectRecording(path);
            } catch (const RecordingError& e) {
                const std::string message = e.what();
                if (message.rfind(path + ": ", 0) != 0) throw;
                throw RecordingError(message.substr(path.size() + 2));
            }
        },
        py::arg("path"), py::call_guard<py::gil_scoped_release>());

    py::class_<Recording>(m, "Recording")
        .def(py::init<const std::string&>(), py::arg("path"), py::call_guard<py::gil_scoped_release>())
        .def(py::init([](const std::string& path, const std::string& dataset, std::vector<std::int32_t> rows,
                         std::vector<std::int32_t> cols, double samplingRate, double coefficient, double constant,
                         double divisor) {
                 SeriesLayout layout;
                 layout.dataset = dataset;
                 layout.rows = std::move(rows);
                 layout.cols = std::move(cols);
                 layout.samplingRate = samplingRate;
                 layout.conversion = {coefficient, constant, divisor};
                 return std::make_unique<Recording>(path, layout);
             }),
             py::arg("path"), py::arg("dataset"), py::arg("rows"), py::arg("cols"), py::arg("sampling_rate"),
             py::arg("coefficient"), py::arg("constant"), py::arg("divisor"), py::call_guard<py::gil_scoped_release>())
        .def("close", &Recording::close, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("closed", &Recording::closed)
        .def_property_readonly("path", [](const Recording& r) { return r.facts().path; })
        .def_property_readonly("rows", [](const Recording& r) { return arrayOf(r.facts().rows); })
        .def_property_readonly("cols", [](const Recording& r) { return arrayOf(r.facts().cols); })
        .def_property_readonly("channel_count", [](const Recording& r) { return r.facts().channelCount(); })
        .def_property_readonly("sampling_rate", [](const Recording& r) { return r.facts().samplingRate; })
        .def_property_readonly("frames", [](const Recording& r) { return r.facts().frames; })
        .def_property_readonly("declared_frames", [](const Recording& r) { return r.facts().declaredFrames; })
        .def_property_readonly("raw_samples", [](const Recording& r) { return r.facts().rawSamples; })
        .def_property_readonly("conversion",
                               [](const Recording& r) {
                                   const auto& c = r.facts().conversion;
                                   return py::make_tuple(c.coefficient, c.constant, c.divisor);
                               })
        .def_property_readonly("attribute_conversion", [](const Recording& r) { return r.facts().attributeConversion; })
        .def_property_readonly("warnings", [](const Recording& r) { return r.facts().warnings; })
        .def(
            "means",
            [](Recording& r, const std::vector<std::size_t>& channels, const py::object& workers) {
                const unsigned n = workerCount(workers);
                std::vector<double> result;
                runWatched([&](const Control& control) { result = r.means(channels, control, n); }, py::none());
                return arrayOf(result);
            },
            py::arg("channels"), py::arg("workers") = py::none())
        .def("set_means", &Recording::setMeans, py::arg("channels"), py::arg("values"),
             py::call_guard<py::gil_scoped_release>())
        .def("means_known", &Recording::meansKnown, py::arg("channels"), py::call_guard<py::gil_scoped_release>())
        .def(
            "read",
            [](Recording& r, const std::vector<std::size_t>& channels, std::int64_t start, std::int64_t stop,
               const py::object& workers) {
                const unsigned n = workerCount(workers);
                const std::int64_t length = std::max<std::int64_t>(stop - start, 0);
                py::array_t<double> out({static_cast<py::ssize_t>(channels.size()), static_cast<py::ssize_t>(length)});
                double* data = out.mutable_data();
                runWatched([&](const Control& control) { r.read(channels, start, stop, data, control, n); },
                           py::none());
                return out;
            },
            py::arg("channels"), py::arg("start"), py::arg("stop"), py::arg("workers") = py::none())
        .def(
            "codes",
            [](Recording& r, std::int64_t start, std::int64_t stop) {
                const std::int64_t length = std::max<std::int64_t>(stop - start, 0);
                py::array_t<std::int16_t> out(
                    {static_cast<py::ssize_t>(length), static_cast<py::ssize_t>(r.facts().channelCount())});
                std::int16_t* data = out.mutable_data();
                runWatched([&](const Control& control) { r.readCodes(start, stop, data, control); }, py::none());
                return out;
            },
            py::arg("start"), py::arg("stop"))
        .def(
            "envelope",
            [](Recording& r, std::size_t channel, std::int64_t start, std::int64_t stop, std::size_t bins,
               const py::object& workers) {
                const unsigned n = workerCount(workers);
                py::array_t<double> mins(static_cast<py::ssize_t>(bins)), maxs(static_cast<py::ssize_t>(bins));
                double* lo = mins.mutable_data();
                double* hi = maxs.mutable_data();
                runWatched(
                    [&](const Control& control) { r.envelope(channel, start, stop, bins, lo, hi, control, n); },
                    py::none());
                return py::make_tuple(mins, maxs);
            },
            py::arg("channel"), py::arg("start"), py::arg("stop"), py::arg("bins"), py::arg("workers") = py::none());

    m.def(
        "plan",
        [](Recording& r, std::size_t channels, std::uint64_t maxMemory, const py::object& workers) {
            const AnalysisPlan p = planAnalysis(r.facts(), channels, maxMemory, workerCount(workers), korvane::resources::residentMemory());
            py::dict out;
            out["workers"] = p.workers;
            out["channels_per_pass"] = p.channelsPerPass;
            out["passes"] = p.passes;
            out["bytes_per_channel"] = p.bytesPerChannel;
            out["bytes_per_worker"] = p.bytesPerWorker;
            out["shared_bytes"] = p.sharedBytes;
            out["peak_bytes"] = p.peakBytes;
            return out;
        },
        py::arg("recording"), py::arg("channels"), py::arg("max_memory"), py::arg("workers") = py::none());

    m.def(
        "analyze",
        [](Recording& r, const std::vector<std::size_t>& channels, bool doAnalysis, std::uint64_t maxMemory,
           const py::object& workers, const py::object& baseline, const py::object& progress, bool alternative) {
            AnalysisRequest request;
            request.channels = channels;
            request.doAnalysis = doAnalysis;
            request.maxMemory = maxMemory;
            request.workers = workerCount(workers);
            request.alternative = alternative;
            if (!baseline.is_none()) request.settings.baselineWindow = baseline.cast<std::pair<double, double>>();
            std::vector<ChannelAnalysis> results;
            runWatched([&](const Control& control) { results = analyzeRecording(r, request, control); }, progress);
            py::list out;
            for (const ChannelAnalysis& a : results) {
                py::dict item;
                item["index"] = a.index;
                item["row"] = a.row;
                item["col"] = a.col;
                item["SzTimes"] = a.events.SzTimes;
                item["DischargeTimes"] = a.events.DischargeTimes;
                item["SETimes"] = a.events.SETimes;
                item["SzStats"] = statsList(a.szStats);
                item["DischargeStats"] = statsList(a.dischargeStats);
                item["SEStats"] = statsList(a.seStats);
                item["diagnostics"] = diagnosticsDict(a);
                if (a.hasAlternative) {
                    py::dict alt;
                    alt["baseline_start"] = a.alternativeStart;
                    alt["baseline_end"] = a.alternativeEnd;
                    alt["SzTimes"] = a.alternative.SzTimes;
                    alt["DischargeTimes"] = a.alternative.DischargeTimes;
                    alt["SETimes"] = a.alternative.SETimes;
                    item["alternative"] = alt;
                } else {
                    item["alternative"] = py::none();
                }
                out.append(item);
            }
            return out;
        },
        py::arg("recording"), py::arg("channels"), py::arg("do_analysis"), py::arg("max_memory"), py::arg("workers"),
        py::arg("baseline"), py::arg("progress"), py::arg("alternative") = false);
}
