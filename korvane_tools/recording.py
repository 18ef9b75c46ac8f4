"""Looking inside a recording before handing it to korvane.

korvane reports an unreadable file as "Error reading HDF5 file" after the library's error stack;
the inspection here names the actual reason (a missing dataset, a string where a number belongs,
a raw dataset of the wrong shape) so that the command line can print one clear line. The engine
reads the header, through the same reader as korvane's, in the tools' words.
"""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np

# One error for a recording the tools cannot read or analyse, whichever reader found the reason.
from .engine import RecordingError, inspect_header
from .files import display_path
from .recording_info import RecordingInfo
from .resources import available_memory


def inspect_recording(path: str | os.PathLike) -> RecordingInfo:
    """Reads the header of a recording; raises RecordingError with a one-line reason.

    The engine reads it (an NWB file's, h5py), without reading a sample, and closes the file.
    """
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
        header = inspect_header(path)
    except RecordingError as exc:
        raise RecordingError(f"{shown}: {exc}") from None
    rows = np.asarray(header.rows).astype(np.int64)
    cols = np.asarray(header.cols).astype(np.int64)
    positions = len(set(zip(rows.tolist(), cols.tolist(), strict=True)))
    return RecordingInfo(
        path=str(path), channels=int(rows.size), positions=positions, rows=rows, cols=cols,
        frames=int(header.declared_frames), sampling_rate=float(header.sampling_rate),
        conversion="attribute" if header.attribute_conversion else "fallback",
        conversion_reason=header.conversion_reason, raw_samples=int(header.raw_samples),
        raw_itemsize=int(header.raw_itemsize),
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
