"""NWB files as recordings: an ElectricalSeries of 16-bit codes on an electrode grid.

``korvane analyze FILE.nwb`` (and every tool that opens a recording through the engine) reads
the series' dataset through the engine, a block of frames at a time within the memory budget,
exactly as it reads the acquisition layout's raw samples. What the series needs:

* data: frames x channels, 16-bit signed integers (the codes as acquired);
* a constant rate (``starting_time`` with its ``rate``), not timestamps;
* an electrodes table with the grid position of every column: ``row`` and ``col``, or ``x`` and
  ``y`` (else ``rel_x`` and ``rel_y``) with the electrode pitch in their unit (micrometres by
  default), numbered from 1 at the smallest coordinate;
* the conversion of codes: ``conversion`` and ``offset`` (and ``channel_conversion``, one value for
  all channels) give volts; the tools analyse millivolts, (code x conversion + offset) / 0.001.
  A file written by ``korvane export --traces`` holds the exact conversion of the recording it
  came from (processing/korvane/trace_conversion), so its analysis gives the very events of
  that recording.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from .recording_info import RecordingInfo

# The electrode pitch of 64 x 64 high-density arrays, as episodes.DEFAULT_PITCH_UM (not imported:
# opening a recording stays light).
DEFAULT_PITCH_UM = 42.0

NWB_SUFFIXES = (".nwb",)
_KORVANE_CONVERSION = "processing/korvane/trace_conversion"
PREFERRED_SERIES = "traces"


class NwbInputError(Exception):
    """An NWB file the tools cannot analyse, with the reason as its message."""


@dataclass
class SeriesLayout:
    dataset: str
    rows: np.ndarray
    cols: np.ndarray
    sampling_rate: float
    frames: int
    conversion: tuple[float, float, float]   # (coefficient, constant, divisor)
    exact: bool                                # the conversion of the recording it was exported from


def is_nwb(path) -> bool:
    return os.fsdecode(os.fspath(path)).lower().endswith(NWB_SUFFIXES)


def _text(value) -> str:
    return value.decode() if isinstance(value, bytes) else str(value)


def _series(h5, path) -> str:
    import h5py

    acquisition = h5.get("acquisition")
    found = []
    if isinstance(acquisition, h5py.Group):
        for name, item in acquisition.items():
            if isinstance(item, h5py.Group) and _text(item.attrs.get("neurodata_type", "")) == "ElectricalSeries":
                found.append(name)
    if not found:
        raise NwbInputError(f"{path}: no ElectricalSeries in /acquisition (export with --traces writes one)")
    if PREFERRED_SERIES in found:
        return PREFERRED_SERIES
    if len(found) > 1:
        raise NwbInputError(f"{path}: several ElectricalSeries in /acquisition ({', '.join(found)}); the tools "
                            f"analyse one, named '{PREFERRED_SERIES}'")
    return found[0]


def _positions(table, indices, pitch_um: float, path) -> tuple[np.ndarray, np.ndarray]:
    names = set(table.keys())
    if {"row", "col"} <= names:
        rows, cols = table["row"][()], table["col"][()]
        return np.asarray(rows)[indices].astype(np.int32), np.asarray(cols)[indices].astype(np.int32)
    for x, y in (("x", "y"), ("rel_x", "rel_y")):
        if {x, y} <= names:
            xs = np.asarray(table[x][()], dtype=np.float64)[indices]
            ys = np.asarray(table[y][()], dtype=np.float64)[indices]
            if not (np.isfinite(xs).all() and np.isfinite(ys).all()):
                continue
            cols = np.rint(xs / pitch_um)
            rows = np.rint(ys / pitch_um)
            if len(xs) and (np.abs(cols * pitch_um - xs).max() > 0.25 * pitch_um
                            or np.abs(rows * pitch_um - ys).max() > 0.25 * pitch_um):
                raise NwbInputError(f"{path}: the electrodes' {x} and {y} do not lie on a grid of pitch "
                                    f"{pitch_um:g} (give the pitch with --pitch-um)")
            cols = cols - (cols.min() if len(cols) else 0) + 1
            rows = rows - (rows.min() if len(rows) else 0) + 1
            return rows.astype(np.int32), cols.astype(np.int32)
    raise NwbInputError(f"{path}: the electrodes table gives no grid position (columns row and col, or x and y)")


def series_layout(path, *, pitch_um: float = DEFAULT_PITCH_UM) -> SeriesLayout:
    """Where the samples of an NWB file are and what they mean; NwbInputError says what is missing."""
    import h5py

    path = Path(os.path.expanduser(os.fspath(path)))
    try:
        h5 = h5py.File(path, "r")
    except OSError as exc:
        raise NwbInputError(f"{path}: cannot be opened as an NWB file ({exc})") from None
    with h5:
        name = _series(h5, path)
        group = h5[f"acquisition/{name}"]
        data = group.get("data")
        if not isinstance(data, h5py.Dataset) or data.ndim != 2:
            raise NwbInputError(f"{path}: the series {name} is not frames x channels")
        if data.dtype != np.dtype("<i2") and data.dtype != np.dtype(">i2"):
            raise NwbInputError(f"{path}: the series {name} holds {data.dtype} values, not 16-bit integer codes; "
                                f"the tools analyse recordings as acquired")
        start = group.get("starting_time")
        rate = float(start.attrs.get("rate", math.nan)) if isinstance(start, h5py.Dataset) else math.nan
        if not (math.isfinite(rate) and rate > 0):
            raise NwbInputError(f"{path}: the series {name} has timestamps, not a constant rate")
        region = group.get("electrodes")
        if not isinstance(region, h5py.Dataset):
            raise NwbInputError(f"{path}: the series {name} names no electrodes")
        table = h5[region.attrs["table"]] if "table" in region.attrs else h5["general/extracellular_ephys/electrodes"]
        indices = np.asarray(region[()], dtype=np.int64)
        if indices.size != data.shape[1]:
            raise NwbInputError(f"{path}: the series {name} has {data.shape[1]} columns but {indices.size} electrodes")
        rows, cols = _positions(table, indices, pitch_um, path)
        if _KORVANE_CONVERSION in h5 and name == PREFERRED_SERIES:
            exact = h5[_KORVANE_CONVERSION]
            coefficient, constant, divisor = (float(exact[n][0]) for n in ("coefficient", "constant", "divisor"))
            return SeriesLayout(data.name, rows, cols, rate, int(data.shape[0]), (coefficient, constant, divisor),
                                True)
        scale = float(data.attrs.get("conversion", 1.0))
        offset = float(data.attrs.get("offset", 0.0))
        per_channel = group.get("channel_conversion")
        if isinstance(per_channel, h5py.Dataset):
            factors = np.unique(np.asarray(per_channel[()], dtype=np.float64))
            if factors.size > 1:
                raise NwbInputError(f"{path}: the series {name} has a conversion per channel; the tools take one "
                                    f"for all channels")
            if factors.size == 1:
                scale *= float(factors[0])
        return SeriesLayout(data.name, rows, cols, rate, int(data.shape[0]), (scale, offset, 1e-3), False)


def inspect_nwb(path) -> RecordingInfo:
    """The RecordingInfo of an NWB file, as inspect_recording gives it for the acquisition layout."""
    from .recording_info import RecordingError, RecordingInfo

    path = Path(os.path.expanduser(os.fspath(path)))
    if not path.exists():
        raise RecordingError(f"{path}: no such file")
    try:
        layout = series_layout(path)
    except NwbInputError as exc:
        raise RecordingError(str(exc)) from None
    positions = len(set(zip(layout.rows.tolist(), layout.cols.tolist(), strict=True)))
    return RecordingInfo(
        path=str(path), channels=int(layout.rows.size), positions=positions, rows=layout.rows.astype(np.int64),
        cols=layout.cols.astype(np.int64), frames=layout.frames, sampling_rate=layout.sampling_rate,
        conversion="exported" if layout.exact else "nwb",
        conversion_reason="the conversion of the recording it was exported from" if layout.exact else
                          "the series' conversion and offset, in millivolts",
        raw_samples=layout.frames * int(layout.rows.size), raw_itemsize=2)


__all__ = ["NwbInputError", "SeriesLayout", "inspect_nwb", "is_nwb", "series_layout"]
