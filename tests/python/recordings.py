"""Test support: recordings of every shape the reader must cope with, and what it returns for them.

``write_recording`` writes a whole recording at once and can build every malformed variant;
``convert_reference`` and ``expected_channels`` compute, in plain float64 arithmetic and in the
reader's order, what korvane returns for a recording; the expected lines the reader and the
driver print; and the bit-for-bit comparison of two arrays.

Numbers are written by korvane_tools.layout's type rule: a plain Python ``int`` or ``float`` is
stored as a 64-bit float, a NumPy scalar or array keeps its dtype and shape (``np.int32(12)``
gives an integer-typed dataset), and a ``str`` is stored as a string. That rule is how the tests
build integer-typed and string-typed objects.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from korvane_tools.layout import (ATTRIBUTE_DIVISOR, ATTRIBUTE_NAMES, CHS, CHS_PATH, COL, DERIVED,
                                  FALLBACK_DIVISOR, MAX_VOLT, MIN_VOLT, NREC_FRAMES, RAW, RAW_PATH,
                                  REC_INFO, ROW, SAMPLING_RATE, SCALAR_NAMES, SCALAR_PATHS,
                                  SIGNAL_INVERSION, BIT_DEPTH, _channel_table, _resolve_attributes,
                                  _write_attributes, _write_scalars)


def assert_bits_equal(actual, expected) -> None:
    """The same shape and the same bits in every element (NaN equals NaN of the same bits)."""
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    mismatch = np.flatnonzero(actual.view(np.uint64) != expected.view(np.uint64))
    assert mismatch.size == 0, f"{mismatch.size} values differ, first at {mismatch[:5]}"


# What the reader and the driver print, line by line.

def getchs_lines(path, n: int) -> str:
    return f"getChs: Reading channel information from {path}\ngetChs: Successfully read {n} channels\n"


def driver_line(message: str) -> str:
    return f"Error in processAllChannels: {message}\n"


def fallback_lines(message: str) -> str:
    return (f"Standard exception in readAttr: {message}\n"
            f"Error reading attributes: {message}\n"
            "Reverting to original conversion method.\n")


# Writing recordings.

def grid_channels(n_rows: int, n_cols: int, first: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """Row and Col lists of a full grid, row after row, numbered from ``first``."""
    rows = np.repeat(np.arange(first, first + n_rows, dtype=np.int32), n_cols)
    cols = np.tile(np.arange(first, first + n_cols, dtype=np.int32), n_rows)
    return rows, cols


def write_recording(path, raw, rows, cols, sampling_rate: Any = 1000.0, *, n_frames: Any = None,
                    signal_inversion: Any = 1.0, max_volt: Any = 4125.0, min_volt: Any = -4125.0,
                    bit_depth: Any = 12, attributes=DERIVED, omit: Iterable[str] = (),
                    raw_shape: tuple[int, ...] | None = None, chs_dtype=None,
                    chs_extra: Mapping[str, Any] | None = None,
                    chs_shape: tuple[int, ...] | None = None) -> Path:
    """Writes a whole recording; every option below builds one kind of malformed file.

    raw          int16 samples: shape (frames, C) is stored flat, frame after frame; a flat array
                 is stored as it is (so it may be longer or shorter than frames x C).
    n_frames     NRecFrames; default: frames of a 2-D ``raw``, or len(raw) // C for a flat one
                 (0 when C is 0). Any value of the type rule: 10.7, np.int32(5), "ten", nan.
    scalars      sampling_rate, signal_inversion, max_volt, min_volt, bit_depth likewise.
    attributes   DERIVED, None (no attributes) or a mapping name -> value (any type, any names).
    omit         names to leave out: scalar names ("NRecFrames", ...), "Raw", "Chs" or attribute
                 names.
    raw_shape    store the raw samples reshaped to this shape (e.g. (F, C) for a 2-D dataset).
    chs_dtype    compound dtype of the stored channel table, e.g. with int16 members or further
                 members; chs_extra fills further members; chs_shape reshapes the table.
    """
    import h5py

    omit = set(omit)
    table = _channel_table(rows, cols, chs_dtype, chs_extra)
    n_channels = table.size
    data = np.asarray(raw)
    if data.dtype != np.int16:
        raise TypeError(f"raw samples must be int16, not {data.dtype}")
    if n_frames is None:
        if data.ndim == 2:
            n_frames = int(data.shape[0])
        else:
            n_frames = int(data.size // n_channels) if n_channels else 0
    if data.ndim == 2:
        data = np.ascontiguousarray(data).reshape(-1)
    if raw_shape is not None:
        data = data.reshape(raw_shape)
    scalars = {
        NREC_FRAMES: n_frames, SAMPLING_RATE: sampling_rate, SIGNAL_INVERSION: signal_inversion,
        MAX_VOLT: max_volt, MIN_VOLT: min_volt, BIT_DEPTH: bit_depth,
    }
    path = Path(path)
    with h5py.File(path, "w") as h5:
        h5.require_group(REC_INFO)
        if CHS not in omit:
            h5.create_dataset(CHS_PATH, data=table if chs_shape is None else table.reshape(chs_shape))
        _write_scalars(h5, scalars, omit)
        _write_attributes(h5, _resolve_attributes(attributes, max_volt, min_volt, bit_depth), omit)
        if RAW not in omit:
            h5.create_dataset(RAW_PATH, data=data)
    return path



# The reference conversion.

def _sequential_mean(values: np.ndarray) -> float:
    # The reader adds from first to last starting at 0.0; np.sum would sum pairwise and differ
    # in the last bits, while an accumulation is strictly sequential.
    if values.size == 0:
        return 0.0
    return float(np.add.accumulate(values)[-1]) / values.size


def attribute_coefficients(min_analog: float, max_analog: float, min_digital: float,
                           max_digital: float) -> tuple[float, float]:
    """Scale and offset of the attribute conversion, in the reader's order of operations."""
    with np.errstate(divide="ignore", invalid="ignore"):
        scale = np.float64(max_analog - min_analog) / np.float64(max_digital - min_digital)
        offset = np.float64(min_analog) - np.float64(min_digital) * scale
    return float(scale), float(offset)


def fallback_coefficients(max_volt: float, min_volt: float, signal_inversion: float,
                          bit_depth: float) -> tuple[float, float]:
    """Gain and base of the fallback conversion; the bit depth is truncated toward zero first."""
    with np.errstate(all="ignore"):
        levels = np.power(np.float64(2.0), np.trunc(np.float64(bit_depth)))
        gain = ((np.float64(max_volt) - np.float64(min_volt)) / levels) * np.float64(signal_inversion)
        base = np.float64(signal_inversion) * np.float64(min_volt)
    return float(gain), float(base)


def convert_reference(raw, n_channels: int, n_frames: float, *, attributes: Mapping[str, float] | None = None,
                      max_volt: float = 4125.0, min_volt: float = -4125.0, signal_inversion: float = 1.0,
                      bit_depth: float = 12) -> list[np.ndarray]:
    """The converted, mean-removed channels korvane builds from these values.

    ``attributes`` with all four conversion attributes selects the attribute conversion,
    ``None`` the fallback. The frame count is truncated toward zero; a raw array shorter than
    frames x channels gives every channel only the whole frames it holds.
    """
    flat = np.asarray(raw).reshape(-1).astype(np.float64)
    if n_channels <= 0:
        return []
    frames = max(0, math.trunc(n_frames)) if math.isfinite(n_frames) else 0
    frames = min(frames, flat.size // n_channels)
    if attributes is not None:
        scale, offset = attribute_coefficients(*(float(attributes[name]) for name in ATTRIBUTE_NAMES))
        coefficient, constant, divisor = scale, offset, ATTRIBUTE_DIVISOR
    else:
        coefficient, constant = fallback_coefficients(float(max_volt), float(min_volt),
                                                      float(signal_inversion), float(bit_depth))
        divisor = FALLBACK_DIVISOR
    used = flat[: frames * n_channels].reshape(frames, n_channels)
    channels = []
    with np.errstate(all="ignore"):
        for c in range(n_channels):
            values = (used[:, c] * coefficient + constant) / divisor
            channels.append(values - _sequential_mean(values))
    return channels


def _read_number(obj) -> float | None:
    """The value as the reader takes it: integers through int32, floats as float64, else None."""
    import h5py

    array = np.asarray(obj[()] if isinstance(obj, h5py.Dataset) else obj)
    if array.dtype.kind in "iu":
        info = np.iinfo(np.int32)
        return float(np.clip(array.reshape(-1)[0], info.min, info.max))
    if array.dtype.kind == "f":
        return float(array.reshape(-1)[0])
    return None


def expected_channels(path) -> list[tuple[int, int, np.ndarray]]:
    """(Row, Col, signal) of every channel korvane reads from a well-formed recording."""
    import h5py

    with h5py.File(Path(path), "r") as h5:
        table = h5[CHS_PATH][()]
        raw = h5[RAW_PATH][()]
        scalars = {name: _read_number(h5[SCALAR_PATHS[name]]) for name in SCALAR_NAMES}
        attributes: dict[str, float] | None = {}
        for name in ATTRIBUTE_NAMES:
            value = _read_number(h5.attrs[name]) if name in h5.attrs else None
            if value is None:
                attributes = None
                break
            attributes[name] = value
    signals = convert_reference(raw, int(table.size), scalars[NREC_FRAMES], attributes=attributes,
                                max_volt=scalars[MAX_VOLT], min_volt=scalars[MIN_VOLT],
                                signal_inversion=scalars[SIGNAL_INVERSION], bit_depth=scalars[BIT_DEPTH])
    return [(int(r), int(c), s) for r, c, s in zip(table[ROW], table[COL], signals, strict=True)]
