"""Reading recordings: channel extraction, both conversions, and every failure as a caller sees it."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from korvane_tools import layout
from recordings import (assert_bits_equal, convert_reference, driver_line, expected_channels,
                        fallback_lines, getchs_lines, write_recording)

ROWS = np.array([5, 1, 64, -2, 5, 30, 7], dtype=np.int32)
COLS = np.array([1, 1, 64, 9, 3, 30, 100], dtype=np.int32)
C = ROWS.size
DERIVED = layout.derived_attributes(4125.0, -4125.0, 12)
STACK = "HDF5-DIAG: Error detected in HDF5"
READ_FAILED = "Error reading HDF5 file"


@pytest.fixture
def raw():
    rng = np.random.default_rng(2024)
    return rng.integers(-2048, 2048, size=(1500, C), dtype=np.int16)


def signals(results):
    return [np.asarray(r.signal, dtype=np.float64) for r in results]


def assert_matches_reference(results, path):
    expected = expected_channels(path)
    assert [(r.Row, r.Col) for r in results] == [(row, col) for row, col, _ in expected]
    for result, (_, _, signal) in zip(results, expected, strict=True):
        assert_bits_equal(result.signal, signal)


# --- extraction and conversion -----------------------------------------------------------------


@pytest.mark.parametrize("conversion", ["attributes", "fallback"])
def test_channel_c_holds_every_c_th_sample_converted_and_mean_free(tmp_path, analyse, raw, conversion):
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS,
                           attributes=layout.DERIVED if conversion == "attributes" else None)
    results, out, err = analyse(path)
    assert out == getchs_lines(path, C)
    assert ("Reverting to original conversion method." in err) == (conversion == "fallback")
    assert_matches_reference(results, path)
    for result in results:
        assert abs(np.mean(result.signal)) < 1e-12


def test_reference_mean_is_the_sequential_sum(tmp_path, analyse):
    # Values whose pairwise and sequential sums differ in the last bits.
    frames = 4099
    rng = np.random.default_rng(5)
    raw = rng.integers(-32768, 32767, size=(frames, 1), dtype=np.int16)
    path = write_recording(tmp_path / "r.h5", raw, [0], [0],
                           attributes={"MinAnalogValue": -1e3 / 3, "MaxAnalogValue": 7e3 / 3,
                                       "MinDigitalValue": 1.0, "MaxDigitalValue": 3.0})
    results, _, _ = analyse(path)
    scale = (7e3 / 3 - -1e3 / 3) / (3.0 - 1.0)
    offset = -1e3 / 3 - 1.0 * scale
    values = [(float(r) * scale + offset) / 1000.0 for r in raw[:, 0]]
    total = 0.0
    for v in values:
        total += v
    mean = total / len(values)
    assert_bits_equal(results[0].signal, [v - mean for v in values])


def test_fallback_of_a_12_bit_recording_divides_the_range_by_4096(tmp_path, analyse):
    raw = np.array([[0], [4095], [-7], [2048]], dtype=np.int16)
    path = write_recording(tmp_path / "r.h5", raw, [1], [2], attributes=None, max_volt=4125.0,
                           min_volt=-4125.0, bit_depth=np.int32(12))
    results, _, _ = analyse(path)
    gain = 8250.0 / 4096.0
    values = [(float(r) * gain + -4125.0) / 1000000.0 for r in raw[:, 0]]
    mean = (((0.0 + values[0]) + values[1]) + values[2] + values[3]) / 4.0
    assert_bits_equal(results[0].signal, [v - mean for v in values])


@pytest.mark.parametrize("conversion", ["attributes", "fallback"])
def test_signal_inversion_flips_only_the_fallback(tmp_path, analyse, raw, conversion):
    attributes = layout.DERIVED if conversion == "attributes" else None
    upright = write_recording(tmp_path / "up.h5", raw, ROWS, COLS, attributes=attributes)
    inverted = write_recording(tmp_path / "inv.h5", raw, ROWS, COLS, attributes=attributes, signal_inversion=-1.0)
    up, _, _ = analyse(upright)
    inv, _, _ = analyse(inverted)
    sign = -1.0 if conversion == "fallback" else 1.0
    for a, b in zip(signals(up), signals(inv), strict=True):
        assert_bits_equal(b, sign * a)
    assert_matches_reference(inv, inverted)


def test_integer_attributes_select_the_attribute_conversion(tmp_path, analyse, raw):
    attributes = {"MinAnalogValue": np.int32(-4125), "MaxAnalogValue": np.int16(4125),
                  "MinDigitalValue": np.uint8(0), "MaxDigitalValue": np.int64(4095)}
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS, attributes=attributes)
    float_path = write_recording(tmp_path / "f.h5", raw, ROWS, COLS)
    results, _, err = analyse(path)
    assert err == ""
    floats, _, _ = analyse(float_path)
    for a, b in zip(signals(results), signals(floats), strict=True):
        assert_bits_equal(a, b)


def test_integer_scalars_read_as_floats_of_the_same_value(tmp_path, analyse, raw):
    options = dict(attributes=None, max_volt=4125.0, min_volt=-4125.0, bit_depth=12.0, signal_inversion=-1.0)
    floats = write_recording(tmp_path / "f.h5", raw, ROWS, COLS, n_frames=1500.0, **options)
    options.update(max_volt=np.int32(4125), min_volt=np.int16(-4125), bit_depth=np.uint8(12),
                   signal_inversion=np.int8(-1))
    integers = write_recording(tmp_path / "i.h5", raw, ROWS, COLS, n_frames=np.int64(1500),
                               sampling_rate=np.int32(1000), **options)
    a, _, _ = analyse(floats)
    b, _, _ = analyse(integers)
    for x, y in zip(signals(a), signals(b), strict=True):
        assert_bits_equal(x, y)


@pytest.mark.parametrize("digital", [(0.0, 0.0), (5.0, 5.0)])
def test_equal_digital_bounds_give_non_finite_values(tmp_path, analyse, raw, digital):
    attributes = {"MinAnalogValue": -4125.0, "MaxAnalogValue": 4125.0,
                  "MinDigitalValue": digital[0], "MaxDigitalValue": digital[1]}
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS, attributes=attributes)
    results, _, err = analyse(path)
    assert err == ""
    assert len(results) == C
    for signal in signals(results):
        assert signal.size == raw.shape[0]
        assert not np.isfinite(signal).any()
    assert_matches_reference(results, path)


def test_channel_table_members_match_by_name(tmp_path, analyse, raw):
    dtype = np.dtype([("Extra", "<f8"), ("Col", "<i2"), ("Flags", "u1"), ("Row", "<i8")])
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS, chs_dtype=dtype,
                           chs_extra={"Extra": np.arange(C) * 0.5, "Flags": np.full(C, 255)})
    results, _, _ = analyse(path)
    assert [(r.Row, r.Col) for r in results] == list(zip(ROWS.tolist(), COLS.tolist(), strict=True))


@pytest.mark.parametrize("n_frames, frames", [(1500.9, 1500), (10.7, 10), (np.float32(3.5), 3), (0.0, 0)])
def test_frame_count_is_truncated_toward_zero(tmp_path, analyse, raw, n_frames, frames):
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS, n_frames=n_frames)
    results, _, err = analyse(path)
    assert [len(r.signal) for r in results] == [frames] * C
    assert [(r.Row, r.Col) for r in results] == list(zip(ROWS.tolist(), COLS.tolist(), strict=True))
    if frames * C != raw.size:
        assert f"Warning: Data size mismatch. Expected size: {frames * C}, Actual size: {raw.size}\n" in err
    convert = convert_reference(raw, C, float(n_frames), attributes=DERIVED)
    for result, expected in zip(results, convert, strict=True):
        assert_bits_equal(result.signal, expected)


@pytest.mark.parametrize("raw_size, n_frames, warned", [(0, 0.0, False), (12, 0.0, True), (12, -4.0, True)])
def test_no_channels_gives_an_empty_list_after_the_size_check(tmp_path, analyse, raw_size, n_frames, warned):
    path = write_recording(tmp_path / "r.h5", np.arange(raw_size, dtype=np.int16), [], [], n_frames=n_frames)
    results, out, err = analyse(path)
    assert results == []
    assert out == getchs_lines(path, 0)
    expected_line = f"Warning: Data size mismatch. Expected size: 0, Actual size: {raw_size}\n"
    assert err == (expected_line if warned else "")


def test_raw_larger_than_the_frames_uses_only_the_first_frames(tmp_path, analyse, raw):
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS, n_frames=1000)
    results, _, err = analyse(path)
    assert err == f"Warning: Data size mismatch. Expected size: {1000 * C}, Actual size: {raw.size}\n"
    assert_matches_reference(results, path)
    assert {len(r.signal) for r in results} == {1000}


@pytest.mark.parametrize("extra", [0, 1, C - 1])
def test_raw_smaller_than_the_frames_cuts_every_channel_to_the_whole_frames_held(tmp_path, analyse, raw, extra):
    # 1200 whole frames and `extra` samples of an incomplete frame, while NRecFrames says 1500.
    flat = raw.reshape(-1)[: 1200 * C + extra]
    path = write_recording(tmp_path / "r.h5", flat, ROWS, COLS, n_frames=1500)
    results, _, err = analyse(path)
    assert err == f"Warning: Data size mismatch. Expected size: {1500 * C}, Actual size: {flat.size}\n"
    assert {len(r.signal) for r in results} == {1200}
    for result, expected in zip(results, convert_reference(raw[:1200], C, 1200, attributes=DERIVED), strict=True):
        assert_bits_equal(result.signal, expected)


# --- the attribute block ------------------------------------------------------------------------


def attributes_without(name):
    attributes = dict(DERIVED)
    del attributes[name]
    return attributes


@pytest.mark.parametrize("attributes, message", [
    (None, "Attribute 'MinAnalogValue' does not exist in root"),
    (attributes_without("MaxDigitalValue"), "Attribute 'MaxDigitalValue' does not exist in root"),
    ({**DERIVED, "MaxAnalogValue": "4125"}, "Unsupported attribute data type"),
    ({**DERIVED, "MinDigitalValue": np.zeros(2)},
     "Attribute 'MinDigitalValue' does not hold exactly one value"),
], ids=["none", "last-missing", "string", "two-values"])
def test_unusable_attribute_reverts_to_the_fallback(tmp_path, analyse, raw, attributes, message):
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS, attributes=attributes)
    results, out, err = analyse(path)
    assert out == getchs_lines(path, C)
    assert err == fallback_lines(message)
    for result, expected in zip(results, convert_reference(raw, C, 1500, attributes=None), strict=True):
        assert_bits_equal(result.signal, expected)


# --- failures -----------------------------------------------------------------------------------


@pytest.mark.parametrize("omit", ["NRecFrames", "SamplingRate", "SignalInversion", "MaxVolt", "MinVolt", "BitDepth"])
def test_missing_scalar_fails_before_anything_else_is_read(tmp_path, analyse, raw, omit):
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS, omit=[omit])
    with pytest.raises(RuntimeError, match=f"^{READ_FAILED}$"):
        analyse(path)
    assert analyse.out == ""
    assert analyse.err.startswith("H5 Exception: " + STACK)
    assert f"object '{omit}' doesn't exist" in analyse.err
    assert analyse.err.endswith("\n" + driver_line(READ_FAILED))
    assert "readAttr" not in analyse.err


def test_unopenable_file_reports_the_library_stack(tmp_path, analyse):
    not_hdf5 = tmp_path / "notes.h5"
    not_hdf5.write_text("not a recording")
    for path in (tmp_path / "missing.h5", not_hdf5):
        with pytest.raises(RuntimeError, match=f"^{READ_FAILED}$"):
            analyse(path)
        assert analyse.out == ""
        assert analyse.err.startswith("H5 Exception: " + STACK)
        assert analyse.err.endswith("\n" + driver_line(READ_FAILED))


def test_missing_raw_dataset_fails_after_the_channel_table(tmp_path, analyse, raw):
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS, omit=["Raw"])
    with pytest.raises(RuntimeError, match=f"^{READ_FAILED}$"):
        analyse(path)
    assert analyse.out == getchs_lines(path, C)
    assert analyse.err.startswith("H5 Exception: " + STACK)
    assert analyse.err.endswith("\n" + driver_line(READ_FAILED))


def test_missing_channel_table_fails_through_getchs(tmp_path, analyse, raw):
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS, omit=["Chs"])
    with pytest.raises(RuntimeError, match=f"^{READ_FAILED}$"):
        analyse(path)
    assert analyse.out == f"getChs: Reading channel information from {path}\n"
    assert analyse.err.startswith("getChs: H5 Exception: " + STACK)
    assert analyse.err.endswith(f"\nStandard exception: {READ_FAILED}\n" + driver_line(READ_FAILED))
    assert "\nH5 Exception" not in analyse.err


STANDARD_FAILURES = [
    ("string-scalar", dict(bit_depth="12"), RuntimeError, "Unsupported data type", ""),
    ("two-value-scalar", dict(max_volt=np.array([1.0, 2.0])), RuntimeError,
     "Dataset '/3BRecInfo/3BRecVars/MaxVolt' does not hold exactly one value", ""),
    ("raw-2d", dict(raw_shape=(1500, C)), RuntimeError, "Unexpected number of dimensions in raw data", ""),
    ("chs-2d", dict(chs_shape=(1, C)), RuntimeError, "Channel table is not one-dimensional",
     "getChs: Standard exception: Channel table is not one-dimensional\n"),
    ("negative-frames", dict(n_frames=-3.0), ValueError, "vector::reserve",
     f"Warning: Data size mismatch. Expected size: {-3 * C}, Actual size: {1500 * C}\n"),
    ("nan-frames", dict(n_frames=float("nan")), RuntimeError, "Invalid frame count", ""),
    ("huge-frames", dict(n_frames=1e19), RuntimeError, "Invalid frame count", ""),
    ("overflowing-frames", dict(n_frames=2.0 ** 62), RuntimeError, "Invalid frame count", ""),
]


@pytest.mark.parametrize("options, error, message, before", [case[1:] for case in STANDARD_FAILURES],
                         ids=[case[0] for case in STANDARD_FAILURES])
def test_standard_failures_reach_the_caller_unchanged(tmp_path, analyse, raw, options, error, message, before):
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS, **options)
    with pytest.raises(error) as caught:
        analyse(path)
    assert str(caught.value) == message
    assert analyse.err == before + f"Standard exception: {message}\n" + driver_line(message)


def test_fixtures_written_in_process_read_as_in_a_process_without_h5py(tmp_path, analyse, raw):
    # h5py brings its own copy of the HDF5 library; korvane links the system one. A fresh
    # interpreter that never imports h5py must see the very same channels.
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS)
    results, _, _ = analyse(path)
    dump = tmp_path / "fresh.npy"
    script = textwrap.dedent(f"""
        import sys, numpy as np, korvane
        results = korvane.processAllChannels({str(path)!r}, False, {str(tmp_path)!r})
        assert "h5py" not in sys.modules
        np.save({str(dump)!r}, np.array([r.signal for r in results]))
    """)
    subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, cwd=tmp_path,
                   env={"PYTHONPATH": ":".join(p for p in sys.path if p)})
    fresh = np.load(dump)
    assert_bits_equal(np.array(signals(results)), fresh)
