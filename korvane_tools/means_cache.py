"""Every channel's mean, kept in the analysis folder so that nothing needs a pass over the file for it.

Mean removal needs each channel's mean over the whole recording, and finding it means reading
every sample of the file. The analysis has every channel's mean when it is done, so it keeps
them in ``means.npz`` of its output folder, with what identifies the file they belong to: its
size, its modification time (in nanoseconds) and its channel count. ``load_means`` gives them
back only while all three still match; a recording rewritten, replaced or touched since then
gets None, and its means are computed again.

The means are stored as the 64-bit floats the engine computed, so reads that take them
(``Recording.set_means``) give values bit for bit identical to reads that compute them.
"""

from __future__ import annotations

import os
import zipfile
from pathlib import Path

import numpy as np

from .files import atomic_write

MEANS_NAME = "means.npz"
_FORMAT = 1


def _identity(stat: os.stat_result) -> tuple[int, int]:
    return int(stat.st_size), int(stat.st_mtime_ns)


def save_means(out_dir, recording_path, means, *, stat: os.stat_result | None = None) -> Path:
    """Writes ``means`` (one float per channel, in channel-table order) as out_dir/means.npz.

    ``stat`` is the recording's os.stat taken before its samples were read (default: now), so
    that a file changed while it was analysed is not taken for the one analysed.
    """
    values = np.ascontiguousarray(np.asarray(means, dtype=np.float64).reshape(-1))
    size, mtime_ns = _identity(stat if stat is not None else os.stat(recording_path))
    target = Path(out_dir) / MEANS_NAME

    def write(handle) -> None:
        np.savez(handle, format=np.int64(_FORMAT), means=values, size=np.int64(size),
                 mtime_ns=np.int64(mtime_ns), channels=np.int64(values.size))

    atomic_write(target, write)
    return target


def load_means(out_dir, recording_path, *, channels: int | None = None) -> np.ndarray | None:
    """The means saved in out_dir for the recording, or None: no cache there, an unreadable one,
    or one made for another file (its size, modification time or channel count differ).

    ``channels`` is the recording's channel count when the caller knows it (an open
    Recording's); otherwise the recording's header is read for it.
    """
    if out_dir is None:
        return None
    target = Path(out_dir) / MEANS_NAME
    try:
        stat = os.stat(recording_path)
        with open(target, "rb") as handle, np.load(handle, allow_pickle=False) as saved:
            if int(saved["format"]) != _FORMAT:
                return None
            means = np.array(saved["means"], dtype=np.float64)
            identity = (int(saved["size"]), int(saved["mtime_ns"]))
            count = int(saved["channels"])
    except (OSError, ValueError, KeyError, TypeError, EOFError, zipfile.BadZipFile):
        return None
    if identity != _identity(stat) or means.ndim != 1 or means.size != count:
        return None
    if channels is None:
        from .engine import Recording, RecordingError

        try:
            with Recording(recording_path) as rec:
                channels = rec.channel_count
        except RecordingError:
            return None
    return means if channels == count else None


def means_for(recording, out_dir) -> bool:
    """Gives an open engine Recording the means cached in out_dir, when they are its own (same
    size, modification time and channel count). Returns whether it took them."""
    means = load_means(out_dir, recording.path, channels=recording.channel_count)
    if means is None:
        return False
    recording.set_means(means)
    return True
