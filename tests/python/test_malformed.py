"""Recordings as they arrive from the instrument, the disk and the network: broken, truncated,
mistyped. Each gives a result or a clear exception with its lines, and the process goes on.

The cases the reader's own tests already pin down (each scalar missing, string and two-valued
scalars, a 2-D raw dataset or table, negative, NaN and overflowing frame counts, missing or
string attributes) are not repeated here.
"""

import json
import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from typing import Callable, Optional

import h5py
import numpy as np
import pytest

import korvane
from korvane_tools import layout
from korvane_tools.layout import convert_reference, write_recording

pytestmark = pytest.mark.sanitized

READ_FAILED = "Error reading HDF5 file"
STACK = "H5 Exception: HDF5-DIAG: Error detected in HDF5"
ROWS = [4, -1, 17]
COLS = [2, 9, 17]
C = len(ROWS)
FRAMES = 300
DERIVED = layout.derived_attributes(4125.0, -4125.0, 12)


def sample_raw(frames=FRAMES, channels=C):
    return np.random.default_rng(frames * 31 + channels).integers(-900, 900, size=(frames, channels), dtype=np.int16)


def getchs_lines(path, n):
    return f"getChs: Reading channel information from {path}\ngetChs: Successfully read {n} channels\n"


def driver_line(message):
    return f"Error in processAllChannels: {message}\n"


def fallback_lines(message):
    return (f"Standard exception in readAttr: {message}\n"
            f"Error reading attributes: {message}\n"
            "Reverting to original conversion method.\n")


def assert_bits_equal(actual, expected):
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    assert np.array_equal(actual.view(np.uint64), expected.view(np.uint64))


# --- builders: each writes one recording into a folder and returns its path ------------------


def standard(**options):
    raw_attributes = options.pop("raw_attributes", None)
    raw = options.pop("raw", None)
    rows = options.pop("rows", ROWS)
    cols = options.pop("cols", COLS)

    def build(folder):
        data = sample_raw(channels=len(rows)) if raw is None else raw
        path = write_recording(folder / "rec.h5", data, rows, cols, **options)
        if raw_attributes:
            with h5py.File(path, "a") as h5:
                h5[layout.RAW_PATH].attrs.update(raw_attributes)
        return path
    return build


def replaced(path_in_file, make):
    """A well-formed recording whose object at `path_in_file` is replaced by make(h5, path)."""
    name = path_in_file.rsplit("/", 1)[1]

    def build(folder):
        path = write_recording(folder / "rec.h5", sample_raw(), ROWS, COLS, omit=[name])
        with h5py.File(path, "a") as h5:
            if path_in_file in h5:
                del h5[path_in_file]
            make(h5, path_in_file)
        return path
    return build


def folder_itself(folder):
    return folder


def empty_file(folder):
    path = folder / "empty.h5"
    path.write_bytes(b"")
    return path


# --- expected outcomes ------------------------------------------------------------------------


@dataclass
class Case:
    build: Callable
    error: Optional[type] = None       # the exception, or None for a result
    message: str = ""
    out: Optional[str] = None          # exact stdout; "getchs" for the two getChs lines, "getchs-1" for the first
    err: Optional[str] = None          # exact stderr
    err_stack: Optional[tuple] = None  # (first part, last part) around a library error stack
    check: Optional[Callable] = None   # check(results) of a result
    analysis: bool = False
    channels: int = C                  # channels in the getChs line


def signals_are(expected_signals, positions=None):
    def check(results):
        assert [(r.Row, r.Col) for r in results] == (positions or list(zip(ROWS, COLS)))
        assert len(results) == len(expected_signals)
        for result, expected in zip(results, expected_signals):
            assert_bits_equal(result.signal, expected)
    return check


def converted(frames=FRAMES, raw=None, attributes=DERIVED, n_frames=None, channels=C):
    data = sample_raw(channels=channels) if raw is None else raw
    return convert_reference(data, channels, float(frames if n_frames is None else n_frames), attributes=attributes)


def no_events(results):
    assert results
    for r in results:
        assert (r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes) == ([], [], [])


def both(*checks):
    def check(results):
        for c in checks:
            c(results)
    return check


def compound_value():
    return np.array([(3, 2.5)], dtype=[("a", "<i4"), ("b", "<f8")])


def unopenable(build):
    return Case(build, RuntimeError, READ_FAILED, out="", err_stack=(STACK, driver_line(READ_FAILED)))


def library_failure_after_the_table(build):
    return Case(build, RuntimeError, READ_FAILED, out="getchs", err_stack=(STACK, driver_line(READ_FAILED)))


def standard_failure(build, error, message, out="", before="", channels=C):
    return Case(build, error, message, out=out, err=before + f"Standard exception: {message}\n" + driver_line(message),
                channels=channels)


CASES = {
    # Not a recording at all.
    "folder": unopenable(folder_itself),
    "empty-file": unopenable(empty_file),

    # Scalars of the wrong kind.
    "nrecframes-compound": standard_failure(standard(n_frames=compound_value()), RuntimeError,
                                            "Unsupported data type"),
    "bitdepth-boolean": standard_failure(standard(bit_depth=np.bool_(True)), RuntimeError, "Unsupported data type"),
    "nrecframes-no-value": standard_failure(
        standard(n_frames=np.zeros(0)), RuntimeError,
        "Dataset '/3BRecInfo/3BRecVars/NRecFrames' does not hold exactly one value"),
    "samplingrate-two-values": standard_failure(
        standard(sampling_rate=np.array([1000.0, 2000.0])), RuntimeError,
        "Dataset '/3BRecInfo/3BRecVars/SamplingRate' does not hold exactly one value"),
    "nrecframes-one-value-in-2d": Case(standard(n_frames=np.array([[float(FRAMES)]])), out="getchs", err="",
                                       check=signals_are(converted())),
    "bitdepth-is-a-group": Case(replaced("/3BRecInfo/3BRecVars/BitDepth", lambda h5, p: h5.create_group(p)),
                                RuntimeError, READ_FAILED, out="", err_stack=(STACK, driver_line(READ_FAILED))),

    # Frame counts the raw data does not back.
    "nrecframes-infinite": standard_failure(standard(n_frames=float("inf")), RuntimeError, "Invalid frame count",
                                            out="getchs"),
    "nrecframes-minus-infinite": standard_failure(standard(n_frames=float("-inf")), RuntimeError,
                                                  "Invalid frame count", out="getchs"),
    "nrecframes-far-beyond-raw": Case(
        standard(n_frames=1e9), out="getchs",
        err=f"Warning: Data size mismatch. Expected size: {C * 10**9}, Actual size: {C * FRAMES}\n",
        check=signals_are(converted())),
    # An integer beyond 32 bits goes through a 32-bit read, which the library saturates.
    "nrecframes-int64": Case(
        standard(n_frames=np.int64(2**40)), out="getchs",
        err=f"Warning: Data size mismatch. Expected size: {C * (2**31 - 1)}, Actual size: {C * FRAMES}\n",
        check=signals_are(converted())),
    "nrecframes-negative-fraction": Case(
        standard(n_frames=-0.5), out="getchs",
        err=f"Warning: Data size mismatch. Expected size: 0, Actual size: {C * FRAMES}\n",
        check=signals_are([np.zeros(0)] * C)),

    # Channel tables.
    "one-channel": Case(standard(rows=[7], cols=[-3]), out="getchs", err="", channels=1,
                        check=signals_are(converted(channels=1), positions=[(7, -3)])),
    "chs-scalar": standard_failure(standard(rows=[7], cols=[3], raw=sample_raw(channels=1), chs_shape=()),
                                   RuntimeError, "Channel table is not one-dimensional", out="getchs-1",
                                   before="getChs: Standard exception: Channel table is not one-dimensional\n"),
    "chs-plain-integers": Case(
        replaced(layout.CHS_PATH, lambda h5, p: h5.create_dataset(p, data=np.arange(C, dtype=np.int32))),
        RuntimeError, READ_FAILED, out="getchs-1",
        err_stack=("getChs: H5 Exception: HDF5-DIAG",
                   f"Standard exception: {READ_FAILED}\n" + driver_line(READ_FAILED))),
    # Members are matched by name: a table without "Row" leaves every Row at 0.
    "chs-without-row": Case(standard(chs_dtype=np.dtype([("Col", "<i4"), ("Gain", "<f4")])), out="getchs", err="",
                            check=signals_are(converted(), positions=[(0, c) for c in COLS])),

    # Raw data.
    "raw-odd-length": Case(
        standard(raw=sample_raw(channels=2).reshape(-1)[:-1], rows=[1, 2], cols=[1, 2]), out="getchs",
        err=f"Warning: Data size mismatch. Expected size: {2 * (FRAMES - 1)}, Actual size: {2 * FRAMES - 1}\n",
        channels=2,
        check=signals_are(convert_reference(sample_raw(channels=2)[:-1], 2, FRAMES - 1, attributes=DERIVED),
                          positions=[(1, 1), (2, 2)])),
    "raw-scalar": standard_failure(standard(raw=np.int16(5), rows=[1], cols=[1], n_frames=1.0), RuntimeError,
                                   "Unexpected number of dimensions in raw data", out="getchs", channels=1),
    "raw-strings": library_failure_after_the_table(
        replaced(layout.RAW_PATH, lambda h5, p: h5.create_dataset(p, data=np.array([b"ab"] * (C * FRAMES))))),
    "raw-compound": library_failure_after_the_table(
        replaced(layout.RAW_PATH, lambda h5, p: h5.create_dataset(p, data=np.repeat(compound_value(), C * FRAMES)))),
    "raw-is-a-group": library_failure_after_the_table(
        replaced(layout.RAW_PATH, lambda h5, p: h5.create_group(p))),
    "raw-dangling-link": library_failure_after_the_table(
        replaced(layout.RAW_PATH, lambda h5, p: h5.__setitem__(p, h5py.SoftLink("/nowhere")))),
    "raw-link-to-a-missing-file": library_failure_after_the_table(
        replaced(layout.RAW_PATH, lambda h5, p: h5.__setitem__(p, h5py.ExternalLink("no-such-file.h5", "/x")))),
    # Floats beyond the 16-bit range are saturated by the library's conversion.
    "raw-floats-out-of-range": Case(
        replaced(layout.RAW_PATH, lambda h5, p: h5.create_dataset(p, data=np.full(C * FRAMES, 1e10))),
        out="getchs", err="", check=signals_are(converted(raw=np.full((FRAMES, C), 32767, dtype=np.int16)))),

    # Conversion attributes: the first unusable one selects the fallback.
    "attribute-compound": Case(standard(attributes={**DERIVED, "MinAnalogValue": compound_value()}), out="getchs",
                               err=fallback_lines("Unsupported attribute data type"),
                               check=signals_are(converted(attributes=None))),
    "attribute-boolean": Case(standard(attributes={**DERIVED, "MaxAnalogValue": np.bool_(False)}), out="getchs",
                              err=fallback_lines("Unsupported attribute data type"),
                              check=signals_are(converted(attributes=None))),
    "attribute-no-value": Case(standard(attributes={**DERIVED, "MinDigitalValue": np.zeros(0)}), out="getchs",
                               err=fallback_lines("Attribute 'MinDigitalValue' does not hold exactly one value"),
                               check=signals_are(converted(attributes=None))),
    "attributes-only-the-first-two": Case(
        standard(attributes={k: DERIVED[k] for k in ("MinAnalogValue", "MaxAnalogValue")}), out="getchs",
        err=fallback_lines("Attribute 'MinDigitalValue' does not exist in root"),
        check=signals_are(converted(attributes=None))),
    "attributes-all-strings": Case(standard(attributes={k: str(v) for k, v in DERIVED.items()}), out="getchs",
                                   err=fallback_lines("Unsupported attribute data type"),
                                   check=signals_are(converted(attributes=None))),
    "attributes-on-another-group": Case(
        standard(attributes=None, raw_attributes=DERIVED),
        out="getchs", err=fallback_lines("Attribute 'MinAnalogValue' does not exist in root"),
        check=signals_are(converted(attributes=None))),
}

# Sampling rates the detector cannot work with: the channels come back whole and without events.
for rate in (0.0, 0.5, 1.0, -250.0, float("nan"), float("inf"), 1e300, np.int32(0)):
    CASES[f"sampling-rate-{rate!r}"] = Case(
        standard(sampling_rate=rate, raw=sample_raw(frames=4000)), out="getchs", err="", analysis=True,
        check=both(signals_are(converted(frames=4000, raw=sample_raw(frames=4000))), no_events))


@pytest.fixture
def good_recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("good")
    return write_recording(folder / "good.h5", sample_raw(), ROWS, COLS), converted()


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.mark.parametrize("name", list(CASES))
def test_malformed_recording(name, tmp_path, capfd, good_recording):
    case = CASES[name]
    path = case.build(tmp_path)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    before = files_under(tmp_path)
    cwd_before = sorted(os.listdir("."))

    capfd.readouterr()
    if case.error is None:
        results = korvane.processAllChannels(str(path), case.analysis, str(scratch))
    else:
        with pytest.raises(case.error) as caught:
            korvane.processAllChannels(str(path), case.analysis, str(scratch))
        assert str(caught.value) == case.message
    out, err = capfd.readouterr()

    expected_out = {"getchs": lambda: getchs_lines(path, case.channels),
                    "getchs-1": lambda: getchs_lines(path, 0).splitlines(keepends=True)[0]}
    if case.out in expected_out:
        assert out == expected_out[case.out]()
    elif case.out is not None:
        assert out == case.out
    if case.err is not None:
        assert err == case.err
    if case.err_stack is not None:
        head, tail = case.err_stack
        assert err.startswith(head), err
        assert err.endswith("\n" + tail), err
    if case.check is not None:
        case.check(results)

    # Nothing written but the markers of the channels returned, and only in the scratch folder.
    markers = sorted(f"scratch/channel_{r.Row}_{r.Col}.txt" for r in results) if case.error is None else []
    assert files_under(tmp_path) == sorted(set(before) | set(markers))
    assert sorted(os.listdir(".")) == cwd_before

    # The interpreter and the module are still fine.
    good, expected = good_recording
    again = korvane.processAllChannels(str(good), False, str(scratch))
    signals_are(expected)(again)


# --- files that may upset the library itself: one fresh interpreter per file --------------------

RUNNER = textwrap.dedent("""
    import json, sys, korvane
    try:
        results = korvane.processAllChannels(sys.argv[1], True, sys.argv[2])
        outcome = {"channels": len(results)}
    except Exception as e:
        outcome = {"error": type(e).__name__, "message": str(e)}
    print("OUTCOME " + json.dumps(outcome))
""")


def run_isolated(path, scratch):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", RUNNER, str(path), str(scratch)], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-3000:]}"
    outcome_lines = [line for line in done.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert len(outcome_lines) == 1, done.stdout
    return json.loads(outcome_lines[0][len("OUTCOME "):]), done.stdout, done.stderr


@pytest.fixture(scope="module")
def whole_recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("whole")
    path = write_recording(folder / "whole.h5", sample_raw(frames=2000, channels=4), [1, 2, 3, 4], [1, 1, 1, 1])
    return path.read_bytes()


def truncated(fraction):
    def make(data):
        return data[: int(len(data) * fraction)]
    return make


def corrupted(seed, count):
    def make(data):
        rng = np.random.default_rng(seed)
        buffer = bytearray(data)
        # Overwrite runs of bytes in the first 4 KiB, where the superblock and object headers are.
        for start in rng.integers(0, min(len(buffer), 4096) - 16, size=count):
            buffer[start:start + 8] = rng.integers(0, 256, size=8, dtype=np.uint8).tobytes()
        return bytes(buffer)
    return make


def random_bytes(data):
    return np.random.default_rng(11).integers(0, 256, size=len(data), dtype=np.uint8).tobytes()


def superblock_then_noise(data):
    return data[:96] + random_bytes(data)[96:]


BROKEN = {
    "random-bytes": random_bytes,
    "superblock-then-noise": superblock_then_noise,
    **{f"truncated-at-{f:g}": truncated(f) for f in (0.0005, 0.01, 0.1, 0.5, 0.9, 0.999)},
    "one-byte-short": lambda data: data[:-1],
    **{f"corrupted-{seed}": corrupted(seed, 3) for seed in range(4)},
}


@pytest.mark.parametrize("name", list(BROKEN))
def test_broken_file_fails_cleanly_in_a_fresh_interpreter(name, tmp_path, whole_recording):
    path = tmp_path / "broken.h5"
    path.write_bytes(BROKEN[name](whole_recording))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    outcome, out, err = run_isolated(path, scratch)
    if name.startswith("corrupted"):
        # Damage inside the headers may still leave a readable file; either way the caller gets
        # a list or a clear error.
        assert "channels" in outcome or outcome["error"] in ("RuntimeError", "ValueError", "MemoryError"), outcome
    else:
        # The library checks the file's signature and its stored end against its size on open.
        assert outcome == {"error": "RuntimeError", "message": READ_FAILED}
        assert out.startswith("OUTCOME ")
        assert err.startswith(STACK)
        assert err.endswith("\n" + driver_line(READ_FAILED))
    assert all(p.name.startswith("channel_") for p in scratch.iterdir())
