"""The tools' inspection of a recording's header, read by the engine: each fault in the tools'
own line, the first one met when a file has several, the facts of a well-formed header as h5py
reads them, and commands that run with h5py's file opening out of order."""

from __future__ import annotations

import os

import h5py
import numpy as np
import pytest

from korvane_tools.commands import main
from korvane_tools.layout import (BIT_DEPTH, CHS, CHS_PATH, MAX_VOLT, MIN_ANALOG, MIN_VOLT, NREC_FRAMES, RAW,
                                  RAW_PATH, SAMPLING_RATE, SCALAR_PATHS)
from korvane_tools.recording import RecordingError, inspect_recording
from recordings import write_recording

ROWS, COLS = [4, 5, 6], [2, 2, 3]
C, FRAMES = len(ROWS), 40


def raw(frames=FRAMES):
    return np.random.default_rng(5).integers(-900, 900, size=(frames, C), dtype=np.int16)


def external_raw(folder, **options):
    """The raw samples kept in another file, which the inspection never reads."""
    path = write_recording(folder / "r.h5", raw(), ROWS, COLS, omit=[RAW, *options.pop("omit", [])], **options)
    (folder / "elsewhere").write_bytes(bytes(2 * C * FRAMES))
    with h5py.File(path, "a") as h5:
        h5.create_dataset(RAW_PATH, shape=(C * FRAMES,), dtype="<i2", external=[(str(folder / "elsewhere"), 0, 2 * C * FRAMES)])
    return path


def fifo(folder):
    os.mkfifo(folder / "r.h5")
    return folder / "r.h5"


def rewritten(path, name, data):
    with h5py.File(path, "a") as h5:
        del h5[name]
        h5.create_dataset(name, data=data)
    return path


# (label, builder of the file in a folder, the reason after "<path>: ")
FAULTS = [
    ("missing-variable", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, omit=[BIT_DEPTH]),
     f"missing dataset {SCALAR_PATHS[BIT_DEPTH]}"),
    ("variable-of-text", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, max_volt="high"),
     f"{SCALAR_PATHS[MAX_VOLT]} is not a number"),
    ("variable-of-two-values", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS,
                                                         sampling_rate=np.array([1000.0, 2000.0])),
     f"{SCALAR_PATHS[SAMPLING_RATE]} holds 2 values, not one"),
    ("variable-beyond-32-bits", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, min_volt=np.int64(1 << 40)),
     f"{SCALAR_PATHS[MIN_VOLT]} is outside the 32-bit integer range"),
    ("negative-frame-count", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, n_frames=-5.0),
     "frame count -5 is not a count"),
    ("frame-count-nan", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, n_frames=float("nan")),
     "frame count nan is not a count"),
    ("missing-table", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, omit=[CHS]),
     f"missing channel table {CHS_PATH}"),
    ("table-of-integers", lambda d: rewritten(write_recording(d / "r.h5", raw(), ROWS, COLS), CHS_PATH,
                                              np.arange(C, dtype=np.int32)),
     f"channel table {CHS_PATH} has no Row and Col members"),
    ("table-without-col", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS,
                                                    chs_dtype=[("Row", "<i4"), ("Column", "<i4")]),
     f"channel table {CHS_PATH} has no Row and Col members"),
    ("table-of-two-dimensions", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, chs_shape=(1, C)),
     f"channel table {CHS_PATH} is not one-dimensional"),
    ("missing-raw", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, omit=[RAW]),
     f"missing raw samples {RAW_PATH}"),
    ("raw-of-two-dimensions", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, raw_shape=(FRAMES, C)),
     f"raw samples {RAW_PATH} have 2 dimensions, not one"),
    ("raw-of-text", lambda d: rewritten(write_recording(d / "r.h5", raw(), ROWS, COLS), RAW_PATH,
                                        np.array([b"ab", b"cd"])),
     f"raw samples {RAW_PATH} are not numbers"),
    ("not-hdf5", lambda d: (d / "r.h5").write_bytes(b"no recording here\n" * 100) and d / "r.h5",
     "not an HDF5 file"),
    ("a-fifo", fifo, "not an HDF5 file"),
    # Of several faults, the one the inspection meets first: the storage of every object before
    # anything is read, the table before the variables, the variables before the frame count,
    # the frame count before the raw samples.
    ("raw-elsewhere-then-variable", lambda d: external_raw(d, omit=[BIT_DEPTH]),
     f"dataset {RAW_PATH} keeps its data in external files"),
    ("table-then-variable", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, omit=[BIT_DEPTH],
                                                      chs_shape=(1, C)),
     f"channel table {CHS_PATH} is not one-dimensional"),
    ("variable-then-frame-count", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, n_frames=-5.0,
                                                            max_volt="high"),
     f"{SCALAR_PATHS[MAX_VOLT]} is not a number"),
    ("frame-count-then-raw", lambda d: write_recording(d / "r.h5", raw(), ROWS, COLS, n_frames=-5.0, omit=[RAW]),
     "frame count -5 is not a count"),
]


@pytest.mark.parametrize("build, reason", [case[1:] for case in FAULTS], ids=[case[0] for case in FAULTS])
def test_each_fault_is_named_in_the_tools_line(build, reason, tmp_path):
    path = build(tmp_path)
    with pytest.raises(RecordingError) as refused:
        inspect_recording(path)
    assert str(refused.value) == f"{path}: {reason}"


CONVERSIONS = [
    ("all-present", {}, "attribute", "all four conversion attributes present"),
    ("one-missing", {"omit": [MIN_ANALOG]}, "fallback", f"root attribute {MIN_ANALOG} missing"),
    ("one-of-text", {"attributes": {MIN_ANALOG: "low"}}, "fallback", f"root attribute {MIN_ANALOG} is not a number"),
    ("one-of-two-values", {"attributes": {MIN_ANALOG: np.array([1.0, 2.0])}}, "fallback",
     f"root attribute {MIN_ANALOG} holds more than one value"),
]


@pytest.mark.parametrize("options, conversion, reason", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_the_conversion_and_its_reason(options, conversion, reason, tmp_path):
    if "attributes" in options:
        path = write_recording(tmp_path / "r.h5", raw(), ROWS, COLS)
        with h5py.File(path, "a") as h5:
            for name, value in options["attributes"].items():
                del h5.attrs[name]
                h5.attrs[name] = value
    else:
        path = write_recording(tmp_path / "r.h5", raw(), ROWS, COLS, **options)
    info = inspect_recording(path)
    assert (info.conversion, info.conversion_reason) == (conversion, reason)


@pytest.mark.parametrize("options", [
    {},
    {"n_frames": 10.7, "sampling_rate": np.float32(20000.5)},         # truncated count, a 32-bit rate
    {"n_frames": np.int32(FRAMES + 3), "sampling_rate": np.int64(17)},  # a short raw dataset, integers
], ids=["plain", "fractional-count", "integers"])
def test_facts_are_those_h5py_reads(options, tmp_path):
    path = write_recording(tmp_path / "r.h5", raw(), ROWS, COLS, **options)
    info = inspect_recording(path)
    with h5py.File(path, "r") as h5:
        table = h5[CHS_PATH][()]
        assert info.rows.tolist() == table["Row"].tolist() and info.cols.tolist() == table["Col"].tolist()
        def value(name):
            return np.asarray(h5[SCALAR_PATHS[name]][()]).reshape(-1)[0]

        assert info.frames == int(value(NREC_FRAMES))
        assert info.sampling_rate == float(value(SAMPLING_RATE))
        assert (info.raw_samples, info.raw_itemsize) == (h5[RAW_PATH].shape[0], h5[RAW_PATH].dtype.itemsize)
    assert (info.channels, info.positions, info.path) == (C, C, str(path))


def test_commands_read_no_header_through_h5py(tmp_path, capsys, monkeypatch):
    path = write_recording(tmp_path / "r.h5", raw(400), ROWS, COLS, sampling_rate=100.0)

    def refused(*args, **kwargs):
        raise OSError("h5py may not open a recording here")

    monkeypatch.setattr(h5py, "File", refused)
    monkeypatch.setattr(h5py, "is_hdf5", refused)
    assert main(["info", str(path)]) == 0
    assert "channels      3 (3 distinct positions)" in capsys.readouterr().out
    assert main(["analyze", str(path), "--out", str(tmp_path / "out"), "--no-figures"]) == 0
    assert (tmp_path / "out" / "events.csv").exists()
    assert main(["peaks", str(path), "--row", "4", "--col", "2", "--start", "0", "--end", "1"]) == 0
