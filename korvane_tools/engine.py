"""Recordings of any size: open once, read only what is asked, analyse within a memory budget.

    from korvane_tools.engine import Recording

    with Recording("recording.h5") as rec:
        print(rec.channel_count, rec.sampling_rate, rec.duration)
        window = rec.read([(12, 30), (12, 31)], start=0, stop=int(rec.sampling_rate))
        results = rec.analyze(max_memory=4 << 30)

The values read are exactly those ``korvane.processAllChannels`` gives the same channels
(converted, with the mean over the whole recording removed), and ``analyze`` gives exactly its
events. Channels are given as indices into the channel table or as (row, col) pairs; frame
ranges are half-open, ``start <= frame < stop``.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import Callable, Iterable, Optional, Sequence, Union

import numpy as np

from . import _engine
from ._engine import MemoryBudgetError, RecordingError

__all__ = ["ChannelResult", "MemoryBudgetError", "Recording", "RecordingError", "default_max_memory", "inspect_header",
           "usable_cpus"]

Channel = Union[int, Sequence[int]]


def usable_cpus() -> int:
    """CPUs this process may run on: its affinity mask, capped by the CPU quotas of its cgroup's path."""
    return _engine.usable_cpus()


def default_max_memory() -> int:
    """The budget of ``analyze`` when none is given: half the memory available now."""
    available = _engine.available_memory()
    return available // 2 if available else 4 << 30


def inspect_header(path: Union[str, bytes, os.PathLike]) -> "_engine.RecordingHeader":
    """The header of the recording at ``path`` as the tools inspect it before any work: channel
    table, frame count, sampling rate, raw extent and item size, conversion and why. The file is
    opened, its header read and the file closed; no sample is read. Raises RecordingError whose
    message is the reason alone, in the tools' words (the caller names the file)."""
    # As bytes: a name that is not valid UTF-8 (a str holding lone surrogates) would not convert.
    return _engine.inspect_recording(os.fsencode(os.path.expanduser(os.fsdecode(os.fspath(path)))))


@dataclass
class ChannelResult:
    """One channel's events, per-event statistics and the detector's diagnostics."""

    index: int
    row: int
    col: int
    SzTimes: list = field(default_factory=list)
    DischargeTimes: list = field(default_factory=list)
    SETimes: list = field(default_factory=list)
    SzStats: list = field(default_factory=list)
    DischargeStats: list = field(default_factory=list)
    SEStats: list = field(default_factory=list)
    diagnostics: dict = field(default_factory=dict)
    # With analyze(alternative=True): the events with the channel's quietest full baseline window
    # pinned, {"baseline_start", "baseline_end", "SzTimes", "DischargeTimes", "SETimes"}; None
    # when not asked for, with a pinned baseline, or when the channel has no full window.
    alternative: Optional[dict] = None

    # The names of korvane's records, so the event tables and figures take these results too.
    @property
    def Row(self) -> int:  # noqa: N802
        return self.row

    @property
    def Col(self) -> int:  # noqa: N802
        return self.col

    @property
    def result(self) -> "ChannelResult":
        return self


class Recording:
    """One recording, opened and checked; its facts are read without reading a sample."""

    def __init__(self, path: Union[str, bytes, os.PathLike]) -> None:
        name = os.path.expanduser(os.fsdecode(os.fspath(path)))
        # The native side takes the name as bytes: a name that is not valid UTF-8 (a str holding
        # lone surrogates) would not convert as a str.
        # NWB files by their suffix, without importing anything for the others (nwb_input.is_nwb).
        if name.lower().endswith(".nwb"):
            self._native = _open_series(name)
        else:
            self._native = _engine.Recording(os.fsencode(name))
        self.path: str = name
        self.rows: np.ndarray = self._native.rows
        self.cols: np.ndarray = self._native.cols
        self.channel_count: int = self._native.channel_count
        self.sampling_rate: float = self._native.sampling_rate
        self.frames: int = self._native.frames
        self.declared_frames: int = self._native.declared_frames
        self.raw_samples: int = self._native.raw_samples
        self.conversion: tuple[float, float, float] = self._native.conversion
        self.attribute_conversion: bool = self._native.attribute_conversion
        self.warnings: list[str] = list(self._native.warnings)
        self.positions: list[tuple[int, int]] = list(zip(self.rows.tolist(), self.cols.tolist(), strict=True))
        self._index: dict[tuple[int, int], int] = {}
        for i, position in enumerate(self.positions):
            self._index.setdefault(position, i)

    # --- life -------------------------------------------------------------------------------
    def close(self) -> None:
        self._native.close()

    @property
    def closed(self) -> bool:
        return self._native.closed

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return (f"Recording({self.path!r}: {self.channel_count} channels, {self.frames} frames "
                f"at {self.sampling_rate:g} Hz)")

    # --- facts ------------------------------------------------------------------------------
    @property
    def duration(self) -> float:
        """frames / sampling rate, in seconds."""
        with np.errstate(all="ignore"):
            return float(np.float64(self.frames) / np.float64(self.sampling_rate))

    def index_of(self, row: int, col: int) -> int:
        """The channel-table index of the electrode at (row, col); the first such entry."""
        try:
            return self._index[(int(row), int(col))]
        except KeyError:
            shown = ", ".join(f"({r}, {c})" for r, c in self.positions[:12])
            more = f" and {len(self.positions) - 12} more" if len(self.positions) > 12 else ""
            raise ValueError(f"{self.path}: no channel at Row {row}, Col {col}; the recording has "
                             f"{shown or 'no channels'}{more}") from None

    def _indices(self, channels: Optional[Iterable[Channel]]) -> list[int]:
        if channels is None:
            return list(range(self.channel_count))
        if isinstance(channels, (int, np.integer)) or (
                isinstance(channels, tuple) and len(channels) == 2
                and all(isinstance(v, (int, np.integer)) for v in channels)):
            raise TypeError("channels is a list: of indices, or of (row, col) pairs")
        indices = []
        for channel in channels:
            if isinstance(channel, (int, np.integer)) and not isinstance(channel, bool):
                index = int(channel)
                if not 0 <= index < self.channel_count:
                    raise IndexError(f"channel index {index} is outside 0..{self.channel_count - 1}")
                indices.append(index)
            elif not isinstance(channel, (bool, int, np.integer)) and len(channel) == 2:
                indices.append(self.index_of(*channel))
            else:
                raise TypeError(f"a channel is an index or a (row, col) pair, not {channel!r}")
        return indices

    def _range(self, start: int, stop: Optional[int]) -> tuple[int, int]:
        stop = self.frames if stop is None else int(stop)
        start = int(start)
        if not 0 <= start <= stop <= self.frames:
            raise ValueError(f"frame range [{start}, {stop}) is not inside the recording's {self.frames} frames")
        return start, stop

    # --- samples ----------------------------------------------------------------------------
    def read(self, channels: Iterable[Channel], start: int = 0, stop: Optional[int] = None, *,
             workers: Optional[int] = None) -> np.ndarray:
        """(len(channels), stop - start) float64: the values processAllChannels gives them."""
        indices = self._indices(channels)
        start, stop = self._range(start, stop)
        return self._native.read(indices, start, stop, workers)

    def codes(self, start: int = 0, stop: Optional[int] = None) -> np.ndarray:
        """(stop - start, channel_count) int16: the stored codes of every channel, unconverted.

        ``(code * c + k) / d`` with ``(c, k, d) = conversion`` is the converted value the
        analysis takes before removing each channel's mean.
        """
        start, stop = self._range(start, stop)
        return self._native.codes(start, stop)

    def envelope(self, channel: Channel, start: int, stop: int, bins: int, *,
                 workers: Optional[int] = None) -> tuple[np.ndarray, np.ndarray]:
        """(mins, maxs) of the mean-removed values in `bins` equal parts of [start, stop)."""
        (index,) = self._indices([channel])
        start, stop = self._range(start, stop)
        bins = int(bins)
        if not 1 <= bins <= stop - start:
            raise ValueError(f"bins must be between 1 and the {stop - start} frames of the range, not {bins}")
        return self._native.envelope(index, start, stop, bins, workers)

    def means(self, channels: Optional[Iterable[Channel]] = None, *, workers: Optional[int] = None) -> np.ndarray:
        """The mean of each channel's converted values over the whole recording."""
        return self._native.means(self._indices(channels), workers)

    def set_means(self, means, channels: Optional[Iterable[Channel]] = None) -> None:
        """Takes ``means`` (one per channel, every channel by default) as the channels' means, so
        that reads need no pass over the file for them. They must be this file's own, as
        ``means()`` gives them (the analysis folder's means cache checks that)."""
        indices = self._indices(channels)
        values = np.asarray(means, dtype=np.float64).reshape(-1)
        if values.size != len(indices):
            raise ValueError(f"{values.size} means given for {len(indices)} channels")
        self._native.set_means(indices, values.tolist())

    def means_known(self, channels: Optional[Iterable[Channel]] = None) -> bool:
        """Whether the means of the channels (every channel by default) are known without a pass."""
        return all(self._native.means_known(self._indices(channels)))

    # --- analysis ---------------------------------------------------------------------------
    def analyze(self, channels: Optional[Iterable[Channel]] = None, *, do_analysis: bool = True,
                max_memory: Optional[int] = None, workers: Optional[int] = None,
                baseline: Optional[tuple[float, float]] = None,
                progress: Optional[Callable[[str, int, int], None]] = None,
                alternative: bool = False) -> list[ChannelResult]:
        """The events processAllChannels gives the chosen channels, within `max_memory` bytes.

        The raw data is read in passes of frame blocks, each serving a group of channels whose
        samples fit the budget. ``progress(stage, done, total)`` is called on this thread:
        stage "reading" (frames read, over all passes) and "detecting" (channels finished).
        ``baseline=(start_s, end_s)`` pins the baseline window instead of searching for it.
        ``alternative`` also detects each channel with its quietest full two-minute window pinned
        (ChannelResult.alternative), for the check of a baseline window that holds activity.
        """
        indices = sorted(set(self._indices(channels)))
        if max_memory is None:
            max_memory = default_max_memory()
        max_memory = int(max_memory)
        if max_memory <= 0:
            raise ValueError(f"max_memory must be a positive number of bytes, not {max_memory}")
        if baseline is not None:
            start_s, end_s = (float(v) for v in baseline)
            if not (math.isfinite(start_s) and math.isfinite(end_s) and start_s <= end_s):
                raise ValueError(f"baseline must be (start_s, end_s) with start_s <= end_s, not {baseline!r}")
            baseline = (start_s, end_s)
        raw = _engine.analyze(self._native, indices, bool(do_analysis), max_memory, workers, baseline, progress,
                              bool(alternative))
        return [_channel_result(item) for item in raw]

    def plan(self, channels: Optional[Iterable[Channel]] = None, *, max_memory: Optional[int] = None,
             workers: Optional[int] = None) -> dict:
        """How ``analyze`` would divide these channels into passes within `max_memory` bytes.

        Keys: workers, channels_per_pass, passes, bytes_per_channel, bytes_per_worker,
        shared_bytes, peak_bytes. Raises MemoryBudgetError (a MemoryError) when not even one
        channel fits.
        """
        count = len(set(self._indices(channels)))
        max_memory = default_max_memory() if max_memory is None else int(max_memory)
        return _engine.plan(self._native, count, max_memory, workers)


def _open_series(name: str):
    """The engine's recording of an NWB file's ElectricalSeries (see nwb_input)."""
    from .nwb_input import NwbInputError, series_layout

    try:
        layout = series_layout(name)
    except NwbInputError as exc:
        raise RecordingError(str(exc)) from None
    return _engine.Recording(os.fsencode(name), layout.dataset, layout.rows.tolist(), layout.cols.tolist(),
                             layout.sampling_rate, *layout.conversion)


_DIAGNOSTIC_KEYS = ("has_baseline", "baseline_start", "baseline_end", "baseline_pass", "baseline_cut_short", "thr",
                    "H", "thrV", "baseline_mean", "baseline_variance", "quietest_variance",
                    "amplitude_candidates", "discharges")


def _channel_result(item: dict) -> ChannelResult:
    diagnostics = {}
    for key in _DIAGNOSTIC_KEYS:
        value = item["diagnostics"].get(key)
        if isinstance(value, float) and math.isnan(value):
            value = None
        diagnostics[key] = value
    return ChannelResult(index=item["index"], row=item["row"], col=item["col"], SzTimes=item["SzTimes"],
                         DischargeTimes=item["DischargeTimes"], SETimes=item["SETimes"],
                         SzStats=[list(s) for s in item["SzStats"]],
                         DischargeStats=[list(s) for s in item["DischargeStats"]],
                         SEStats=[list(s) for s in item["SEStats"]], diagnostics=diagnostics,
                         alternative=item.get("alternative"))
