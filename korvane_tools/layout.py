"""Writing recordings in the layout korvane reads, and the expected result of reading one.

The layout: a channel table "/3BRecInfo/3BMeaStreams/Raw/Chs" (compound, members "Row" and
"Col"), six single-valued datasets under "/3BRecInfo/3BRecVars", four conversion attributes on
the root group and the raw samples "/3BData/Raw", one-dimensional, frame after frame (all
channels of frame 0, then frame 1, ...), 16-bit signed integers.

Value types follow one rule wherever a number is written (scalars and attributes): a plain
Python ``int`` or ``float`` is stored as a 64-bit float, a NumPy scalar or array keeps its dtype
and shape (``np.int32(12)`` gives an integer-typed dataset), and a ``str`` is stored as a
string. That rule is how tests build integer-typed and string-typed objects.

``RecordingWriter`` streams large recordings block by block; ``write_recording`` writes a whole
recording at once and can build every malformed variant the reader has to cope with.
``convert_reference`` and ``expected_channels`` compute, in plain float64 arithmetic and in the
reader's order, what korvane returns for a recording.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

# Paths and names of the layout.
REC_INFO = "/3BRecInfo"
REC_VARS = "/3BRecInfo/3BRecVars"
CHS_PATH = "/3BRecInfo/3BMeaStreams/Raw/Chs"
RAW_PATH = "/3BData/Raw"

NREC_FRAMES = "NRecFrames"
SAMPLING_RATE = "SamplingRate"
SIGNAL_INVERSION = "SignalInversion"
MAX_VOLT = "MaxVolt"
MIN_VOLT = "MinVolt"
BIT_DEPTH = "BitDepth"
SCALAR_NAMES = (NREC_FRAMES, SAMPLING_RATE, SIGNAL_INVERSION, MAX_VOLT, MIN_VOLT, BIT_DEPTH)
SCALAR_PATHS = {name: f"{REC_VARS}/{name}" for name in SCALAR_NAMES}

MIN_ANALOG = "MinAnalogValue"
MAX_ANALOG = "MaxAnalogValue"
MIN_DIGITAL = "MinDigitalValue"
MAX_DIGITAL = "MaxDigitalValue"
# The order in which the reader reads them; the first one missing or unusable stops the block.
ATTRIBUTE_NAMES = (MIN_ANALOG, MAX_ANALOG, MIN_DIGITAL, MAX_DIGITAL)

ROW = "Row"
COL = "Col"
RAW = "Raw"
CHS = "Chs"
CHS_DTYPE = np.dtype([(ROW, "<i4"), (COL, "<i4")])

# Divisors of the two conversions: analog values in the attributes are in microvolts and the
# result in millivolts; the fallback works from the voltage range in nanovolt-scaled units.
ATTRIBUTE_DIVISOR = 1000.0
FALLBACK_DIVISOR = 1000000.0


class _Derived:
    """Marker: conversion attributes derived from the voltage range and bit depth."""

    def __repr__(self) -> str:
        return "DERIVED"


DERIVED = _Derived()


def derived_attributes(max_volt: float, min_volt: float, bit_depth: int) -> dict[str, float]:
    """Attributes that map the digital codes 0 .. 2**bit_depth - 1 onto [min_volt, max_volt]."""
    return {
        MIN_ANALOG: float(min_volt),
        MAX_ANALOG: float(max_volt),
        MIN_DIGITAL: 0.0,
        MAX_DIGITAL: float(2 ** int(bit_depth) - 1),
    }


def grid_channels(n_rows: int, n_cols: int, first: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """Row and Col lists of a full grid, row after row, numbered from ``first``."""
    rows = np.repeat(np.arange(first, first + n_rows, dtype=np.int32), n_cols)
    cols = np.tile(np.arange(first, first + n_cols, dtype=np.int32), n_rows)
    return rows, cols


def _stored(value: Any) -> np.ndarray:
    """The array written for a scalar or attribute value (see the module's type rule)."""
    if isinstance(value, str):
        return np.array(value.encode(), dtype=np.bytes_)
    if isinstance(value, (bool, int, float)) and not isinstance(value, np.generic):
        return np.array([float(value)], dtype=np.float64)
    if isinstance(value, np.generic):
        return np.array([value], dtype=value.dtype)
    return np.asarray(value)


def _channel_table(rows: Iterable[int], cols: Iterable[int], dtype: np.dtype | None,
                   extra: Mapping[str, Any] | None) -> np.ndarray:
    rows = np.asarray(list(rows) if not isinstance(rows, np.ndarray) else rows)
    cols = np.asarray(list(cols) if not isinstance(cols, np.ndarray) else cols)
    if rows.shape != cols.shape or rows.ndim != 1:
        raise ValueError("rows and cols must be one-dimensional and of equal length")
    table = np.zeros(rows.size, dtype=CHS_DTYPE if dtype is None else np.dtype(dtype))
    if ROW in table.dtype.names:
        table[ROW] = rows
    if COL in table.dtype.names:
        table[COL] = cols
    for name, values in (extra or {}).items():
        table[name] = values
    return table


def _write_scalars(h5, values: Mapping[str, Any], omit: set[str]) -> None:
    rec_vars = h5.require_group(REC_VARS)
    for name in SCALAR_NAMES:
        if name not in omit:
            rec_vars.create_dataset(name, data=_stored(values[name]))


def _write_attributes(h5, attributes: Mapping[str, Any] | None, omit: set[str]) -> None:
    for name, value in (attributes or {}).items():
        if name not in omit:
            h5.attrs.create(name, _stored(value))


def _number_or(value: Any, default: float) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        return default


def _resolve_attributes(attributes, max_volt, min_volt, bit_depth):
    if attributes is DERIVED:
        # Scalars made malformed on purpose still leave well-formed attributes.
        depth = _number_or(bit_depth, 12.0)
        return derived_attributes(_number_or(max_volt, 4125.0), _number_or(min_volt, -4125.0),
                                  int(depth) if math.isfinite(depth) else 12)
    return attributes


class RecordingWriter:
    """Writes one recording frame block by frame block, never holding it whole in memory.

    ``rows`` and ``cols`` are the channel table (C entries, in the order of the samples within a
    frame). ``n_frames`` is stored as NRecFrames; with ``None`` the number of frames written is
    stored when the writer closes. On a clean close a given ``n_frames`` must match the frames
    written. ``attributes``: ``DERIVED`` (default) derives the four conversion attributes from the
    voltage range, ``None`` writes none (the reader then uses its fallback conversion), a mapping
    writes exactly those attributes.

        with RecordingWriter(path, rows, cols, 1000.0, n_frames) as rec:
            for block in blocks:          # int16 arrays of shape (frames, C)
                rec.write_frames(block)
    """

    def __init__(self, path, rows, cols, sampling_rate: float, n_frames: int | float | None = None, *,
                 signal_inversion: float = 1.0, max_volt: float = 4125.0, min_volt: float = -4125.0,
                 bit_depth: int = 12, attributes=DERIVED, compression: str | None = None,
                 chs_dtype=None) -> None:
        import h5py

        self._table = _channel_table(rows, cols, chs_dtype, None)
        self.n_channels = int(self._table.size)
        self.n_frames = n_frames
        self.frames_written = 0
        self._scalars = {
            NREC_FRAMES: n_frames, SAMPLING_RATE: sampling_rate, SIGNAL_INVERSION: signal_inversion,
            MAX_VOLT: max_volt, MIN_VOLT: min_volt, BIT_DEPTH: bit_depth,
        }
        self._h5 = h5py.File(Path(path), "w")
        try:
            self._h5.create_dataset(CHS_PATH, data=self._table)
            _write_scalars(self._h5, self._scalars, {NREC_FRAMES} if n_frames is None else set())
            _write_attributes(self._h5, _resolve_attributes(attributes, max_volt, min_volt, bit_depth), set())
            # About 128 KiB chunks of whole frames keep appends cheap for any channel count.
            chunk = max(1, self.n_channels) * max(1, 65536 // max(1, self.n_channels))
            self._raw = self._h5.create_dataset(RAW_PATH, shape=(0,), maxshape=(None,), dtype=np.int16,
                                                chunks=(chunk,), compression=compression)
        except BaseException:
            self._h5.close()
            raise

    def write_frames(self, block) -> None:
        """Appends frames: an array of shape (frames, C), or a flat array of whole frames."""
        block = np.asarray(block)
        if block.dtype != np.int16:
            raise TypeError(f"raw samples must be int16, not {block.dtype}")
        if block.ndim == 2:
            if block.shape[1] != self.n_channels:
                raise ValueError(f"block has {block.shape[1]} channels, the table {self.n_channels}")
            frames = block.shape[0]
        elif block.ndim == 1:
            if self.n_channels == 0 or block.size % self.n_channels:
                raise ValueError("a flat block must hold whole frames")
            frames = block.size // self.n_channels
        else:
            raise ValueError("a block is (frames, channels) or flat")
        flat = np.ascontiguousarray(block).reshape(-1)
        start = self._raw.shape[0]
        self._raw.resize((start + flat.size,))
        self._raw[start:] = flat
        self.frames_written += frames

    def close(self, *, check: bool = True) -> None:
        if self._h5 is None:
            return
        try:
            if self.n_frames is None:
                self._h5[REC_VARS].create_dataset(NREC_FRAMES, data=_stored(float(self.frames_written)))
            elif check and self.frames_written != self.n_frames:
                raise ValueError(f"wrote {self.frames_written} frames, NRecFrames is {self.n_frames}")
        finally:
            self._h5.close()
            self._h5 = None

    def __enter__(self) -> "RecordingWriter":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close(check=exc_type is None)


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
    return [(int(r), int(c), s) for r, c, s in zip(table[ROW], table[COL], signals)]
