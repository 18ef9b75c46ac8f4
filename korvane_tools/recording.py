"""Looking inside a recording with h5py before handing it to korvane.

korvane reports an unreadable file as "Error reading HDF5 file" after the library's error stack;
this module names the actual reason (a missing dataset, a string where a number belongs, a raw
dataset of the wrong shape) so that the command line can print one clear line.
"""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np

from . import layout
# One error for a recording the tools cannot read or analyse, whichever reader found the reason.
from .engine import RecordingError
from .files import display_path
from .h5py_guard import MAX_CHANNELS, UnsafeRecording, disable_filter_plugins, require_stored_in_file
from .recording_info import RecordingInfo
from .resources import available_memory


def _type_class(obj):
    import h5py

    return obj.id.get_type().get_class() if isinstance(obj, h5py.Dataset) else obj.get_type().get_class()


def _numeric_class(type_class) -> bool:
    import h5py

    return type_class in (h5py.h5t.INTEGER, h5py.h5t.FLOAT)


def _read_scalar(h5, name: str) -> float:
    import h5py

    path = layout.SCALAR_PATHS[name]
    obj = h5.get(path)
    if not isinstance(obj, h5py.Dataset):
        raise RecordingError(f"missing dataset {path}")
    if not _numeric_class(_type_class(obj)):
        raise RecordingError(f"{path} is not a number")
    if obj.size != 1:
        raise RecordingError(f"{path} holds {obj.size} values, not one")
    value = np.asarray(obj[()]).reshape(-1)[0]
    if value.dtype.kind in "iu":
        info = np.iinfo(np.int32)
        if not info.min <= int(value) <= info.max:
            raise RecordingError(f"{path} is outside the 32-bit integer range")
    return float(value)


def _conversion(h5) -> tuple[str, str]:
    for name in layout.ATTRIBUTE_NAMES:
        if name not in h5.attrs:
            return "fallback", f"root attribute {name} missing"
        attr = h5.attrs.get_id(name)
        if not _numeric_class(attr.get_type().get_class()):
            return "fallback", f"root attribute {name} is not a number"
        if attr.shape and int(np.prod(attr.shape)) != 1:
            return "fallback", f"root attribute {name} holds more than one value"
    return "attribute", "all four conversion attributes present"


def inspect_recording(path: str | os.PathLike) -> RecordingInfo:
    """Reads the header of a recording; raises RecordingError with a one-line reason."""
    import h5py

    from .nwb_input import inspect_nwb, is_nwb

    if is_nwb(path):
        return inspect_nwb(path)
    path = Path(os.path.expanduser(os.fspath(path)))
    # The name as the messages show it: one line, whatever bytes it holds.
    shown = display_path(path)
    if not path.exists():
        raise RecordingError(f"{shown}: no such file")
    if path.is_dir():
        raise RecordingError(f"{shown}: is a folder, not a recording")
    try:
        is_hdf5 = h5py.is_hdf5(path)
    except OSError as exc:
        raise RecordingError(f"{shown}: cannot be read ({exc.strerror or exc})") from None
    if not is_hdf5:
        raise RecordingError(f"{shown}: not an HDF5 file")
    disable_filter_plugins()
    try:
        with h5py.File(path, "r") as h5:
            for name in (layout.CHS_PATH, *layout.SCALAR_PATHS.values(), layout.RAW_PATH):
                require_stored_in_file(h5, name)
            return _inspect_open(h5, path)
    except (RecordingError, UnsafeRecording) as exc:
        raise RecordingError(f"{shown}: {exc}") from None
    except (OSError, KeyError, ValueError, TypeError, RuntimeError) as exc:
        # h5py raises RuntimeError for some damaged structures (a bad B-tree, a bad heap).
        raise RecordingError(f"{shown}: unreadable HDF5 content ({exc})") from None


def _inspect_open(h5, path: Path) -> RecordingInfo:
    import h5py

    table = h5.get(layout.CHS_PATH)
    if not isinstance(table, h5py.Dataset):
        raise RecordingError(f"missing channel table {layout.CHS_PATH}")
    names = table.dtype.names or ()
    if layout.ROW not in names or layout.COL not in names:
        raise RecordingError(f"channel table {layout.CHS_PATH} has no Row and Col members")
    if table.ndim != 1:
        raise RecordingError(f"channel table {layout.CHS_PATH} is not one-dimensional")
    if table.shape[0] > MAX_CHANNELS:
        raise RecordingError(f"channel table {layout.CHS_PATH} has {table.shape[0]} entries, more than the "
                             f"{MAX_CHANNELS} the tools analyse (a 64 x 64 grid has 4096)")
    entries = table[()]
    rows = np.asarray(entries[layout.ROW]).astype(np.int64)
    cols = np.asarray(entries[layout.COL]).astype(np.int64)

    values = {name: _read_scalar(h5, name) for name in layout.SCALAR_NAMES}
    frames_value = values[layout.NREC_FRAMES]
    if not math.isfinite(frames_value) or frames_value < 0:
        raise RecordingError(f"frame count {frames_value:g} is not a count")
    fs = values[layout.SAMPLING_RATE]

    raw = h5.get(layout.RAW_PATH)
    if not isinstance(raw, h5py.Dataset):
        raise RecordingError(f"missing raw samples {layout.RAW_PATH}")
    if raw.ndim != 1:
        raise RecordingError(f"raw samples {layout.RAW_PATH} have {raw.ndim} dimensions, not one")
    if not _numeric_class(_type_class(raw)):
        raise RecordingError(f"raw samples {layout.RAW_PATH} are not numbers")
    conversion, reason = _conversion(h5)
    positions = len(set(zip(rows.tolist(), cols.tolist(), strict=True)))
    return RecordingInfo(
        path=str(path), channels=int(rows.size), positions=positions, rows=rows, cols=cols,
        frames=int(math.trunc(frames_value)), sampling_rate=fs, conversion=conversion,
        conversion_reason=reason, raw_samples=int(raw.shape[0]), raw_itemsize=int(raw.dtype.itemsize),
    )


def memory_needed(info: RecordingInfo) -> int:
    """Peak bytes of processAllChannels on the recording: the raw buffer of 2 bytes per stored
    sample, and every analysed sample twice as a float64 (the reader's channels and the results)."""
    present = info.frames
    if info.channels:
        present = min(present, info.raw_samples // info.channels)
    return 2 * info.raw_samples + 16 * info.channels * max(present, 0)


# What a one-channel read holds per sample of its window: the engine's float64 value, its time,
# and the working copies of both that tavrel and a figure make.
WINDOW_BYTES_PER_SAMPLE = 48
# The engine's pass over the file for a channel's mean reads blocks of about this size, one per
# worker at a time.
STREAM_BLOCK_BYTES = 4 << 20


def window_memory(window_frames: int, workers: int) -> int:
    """Peak bytes of reading one channel's window of ``window_frames`` frames with the engine,
    its mean included (a streaming pass over the file by ``workers`` workers)."""
    return WINDOW_BYTES_PER_SAMPLE * max(window_frames, 0) + STREAM_BLOCK_BYTES * max(workers, 1)


def _size_text(size: int) -> str:
    return f"{size / 1e9:.1f} GB" if size >= 1e9 else f"{size / 1e6:.1f} MB"


def check_analysable(info: RecordingInfo, *, whole_in_memory: bool = True, needed: int | None = None) -> list[str]:
    """Refuses recordings the detector has no meaning for, before any work starts.

    A recording is refused when what the caller will hold is more than the memory available:
    ``needed`` bytes when given (``window_memory`` for one channel's window), else with
    ``whole_in_memory`` the whole recording in memory (``memory_needed``). The engine's analysis
    reads in passes within its own budget and refuses only a channel that cannot fit, so it
    passes ``whole_in_memory=False``.

    Returns warnings about a recording that can be analysed only in part: raw samples shorter
    than the frame count (a transfer cut short) are analysed over the whole frames present.
    """
    if not (math.isfinite(info.sampling_rate) and info.sampling_rate >= 1.0):
        raise RecordingError(f"{info.path}: sampling rate {info.sampling_rate:g} Hz is below 1 Hz")
    if needed is None and whole_in_memory:
        needed = memory_needed(info)
    available = available_memory() if needed is not None else None
    if available is not None and needed is not None and needed > available:
        raise RecordingError(
            f"{info.path}: analysing it needs about {_size_text(needed)} of memory, more than the "
            f"{_size_text(available)} available ({info.raw_samples} raw samples, {info.channels} channels)")
    warnings = []
    if info.raw_samples < info.expected_samples:
        present = info.raw_samples // info.channels if info.channels else 0
        warnings.append(
            f"{info.path}: raw samples hold {info.raw_samples} values, fewer than "
            f"{info.frames} frames x {info.channels} channels; analysing the {present} whole frames present")
    return warnings
