"""What produced a result: package version, detector settings, command line, input and libraries.

``provenance(...)`` is stored in summary.json, events.json and the batch manifest, so that a
methods section can be written from the output folder alone.
"""

from __future__ import annotations

import ctypes
import datetime as _dt
import os
import platform
import sys
from functools import lru_cache

try:
    from importlib.metadata import PackageNotFoundError, version as _dist_version
except ImportError:  # pragma: no cover
    _dist_version = None  # type: ignore[assignment]

# The detector's fixed constants, in the words of the README's "Detection rules" section.
DETECTOR_CONSTANTS = {
    "baseline_window_s": 120.0,
    "baseline_first_start_s": 15.0,
    "baseline_start_step": "floor(fs) samples",
    "baseline_search_coefficients": [0.5, 1.2],
    "baseline_search_rule": "first window without a local maximum >= m + a*sqrt(v); a <- a*b, b <- b*b per pass",
    "amplitude_threshold": "H = 6*sqrt(vb) + mb of |x| over the baseline window",
    "variance_threshold": "thrV = 6*sqrt(Q/c) + S/c of the moving variance over the baseline window",
    "moving_variance_window": "2*ceil(fs) samples",
    "first_second_excluded": True,
    "train_gap_s": 2.0,
    "seizure_min_s": 10.0,
    "seizure_extension_s": 10.0,
    "status_epilepticus_gap_s": 25.0,
    "status_epilepticus_min_s": 300.0,
}


def package_version() -> str:
    if _dist_version is not None:
        try:
            return _dist_version("korvane")
        except PackageNotFoundError:
            pass
    return "0+unknown"


def detector_settings(baseline: tuple[float, float] | None = None) -> dict:
    """The constants and the one choice a user can make: a pinned baseline window."""
    return {
        "standard": baseline is None,
        "baseline": None if baseline is None else [float(baseline[0]), float(baseline[1])],
        "baseline_choice": "searched" if baseline is None else "pinned by --baseline (not the standard detector)",
        **DETECTOR_CONSTANTS,
    }


def _loaded_hdf5_libraries() -> list[str]:
    seen = []
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split(maxsplit=5)[-1].strip() if line.count(" ") >= 5 else ""
                name = os.path.basename(path)
                if name.startswith("libhdf5") and "_hl" not in name and "cpp" not in name and path not in seen:
                    seen.append(path)
    except OSError:
        pass
    return seen


def _library_version(path: str) -> str | None:
    try:
        lib = ctypes.CDLL(path)
        major, minor, release = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if lib.H5get_libversion(ctypes.byref(major), ctypes.byref(minor), ctypes.byref(release)) < 0:
            return None
    except (OSError, AttributeError):
        return None
    return f"{major.value}.{minor.value}.{release.value}"


@lru_cache(maxsize=1)
def hdf5_versions() -> dict:
    """HDF5 library versions in this process: the one korvane reads with, and h5py's own."""
    versions: dict = {"korvane": None, "h5py": None}
    try:
        import korvane  # noqa: F401  (loads the library the module is linked against)
    except ImportError:
        pass
    try:
        import h5py

        versions["h5py"] = h5py.version.hdf5_version
    except ImportError:
        pass
    for path in _loaded_hdf5_libraries():
        found = _library_version(path)
        if found and "h5py" not in path:
            versions["korvane"] = found
            break
    return versions


def input_facts(path) -> dict:
    stat = os.stat(path)
    return {
        "path": os.path.abspath(os.fspath(path)),
        "size": stat.st_size,
        "mtime": _dt.datetime.fromtimestamp(stat.st_mtime, _dt.timezone.utc).isoformat(),
    }


def provenance(path=None, *, baseline: tuple[float, float] | None = None, argv: list[str] | None = None,
               started: _dt.datetime | None = None) -> dict:
    """Everything needed to say how a result came about."""
    return {
        "korvane_version": package_version(),
        "command_line": list(sys.argv if argv is None else argv),
        "detector": detector_settings(baseline),
        "input": None if path is None else input_facts(path),
        "hdf5": hdf5_versions(),
        "python": platform.python_version(),
        "started": (started or _dt.datetime.now(_dt.timezone.utc)).isoformat(timespec="seconds"),
    }


DETECTION_RULES = """\
detection rules (per channel; x is the converted signal with its mean removed, fs the sampling rate):
  baseline   2-minute windows start at 15 s and every floor(fs) samples after it (cut short at the
             end of the signal); the first without a local maximum >= m + a*sqrt(v) (m, v: mean and
             variance of |x| over the channel; a = 0.5, then a <- a*b, b <- b*b with b = 1.2 per pass)
             is the baseline window. About 15 s of signal or less: no window, no events.
  thresholds H = mb + 6*sqrt(vb) (mean and variance of |x| over the baseline window);
             thrV = S/c + 6*sqrt(Q/c) of the 2-s moving variance over the baseline window
             (sum S, count c, Q the squared differences from its first value)
  discharge  a sample with |x| > H and moving variance > thrV; the first second never counts
  train      discharges at most 2 s apart
  seizure    a train of at least 10 s, extended through every train starting within 10 s of its end
  status epilepticus
             discharges with gaps of at most 25 s lasting at least 300 s; takes precedence over
             seizure-like time
  discharge event
             a train outside every seizure-like and status-epilepticus-like event
  events are [start, end (time of the last sample), mean moving variance]; times in seconds.
  --baseline START:END pins the baseline window instead of searching for it: a deviation from the
  standard detector, recorded in the outputs.
"""
