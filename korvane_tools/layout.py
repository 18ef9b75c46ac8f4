"""Writing recordings in the layout korvane reads.

The layout: a channel table "/3BRecInfo/3BMeaStreams/Raw/Chs" (compound, members "Row" and
"Col"), six single-valued datasets under "/3BRecInfo/3BRecVars", four conversion attributes on
the root group and the raw samples "/3BData/Raw", one-dimensional, frame after frame (all
channels of frame 0, then frame 1, ...), 16-bit signed integers.

Value types follow one rule wherever a number is written (scalars and attributes): a plain
Python ``int`` or ``float`` is stored as a 64-bit float, a NumPy scalar or array keeps its dtype
and shape (``np.int32(12)`` gives an integer-typed dataset), and a ``str`` is stored as a
string.

``RecordingWriter`` streams a recording to disk block by block. (The tests' own writer of
malformed variants and their reference conversion live with the tests.)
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
    names = table.dtype.names or ()
    if ROW in names:
        table[ROW] = rows
    if COL in names:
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
