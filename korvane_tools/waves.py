"""Travelling waves of single discharges inside seizure-like episodes.

Inside a seizure every discharge can travel over the focus on its own. For each focus of a
seizure-like episode (with enough electrodes for a front) the discharges are the negative peaks
of the focus's onset electrode (scipy.signal.find_peaks: deeper than six robust standard
deviations of its signal over the episode, at least ``MIN_SEPARATION_S`` apart). For each
discharge every electrode of the focus gives its delay: the time of its deepest sample within
``WINDOW_S`` of where the discharge is expected on it (the discharge's time on the onset
electrode plus the electrode's screened onset latency relative to it), provided that sample is
deeper than the electrode's own threshold. The delay map is fitted as a front (fronts.fit_front:
robust plane or radial fit, F-test) and a wave is kept only when its front is accepted
(p < 0.05). Samples are read through the engine, one focus and one stretch of the episode at a
time, so memory stays bounded.

Interictal discharges (discharge events outside every seizure) seen on five electrodes or more,
their events chained in time within half a second, are fitted the same way, each electrode's
delay the time of its deepest sample within ``WINDOW_S`` of its event's start (the event's first
spike); they are listed with episode and focus 0.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass

import numpy as np

from .fronts import MIN_PLANAR, Front, fit_front

WINDOW_S = 0.06
MIN_SEPARATION_S = 0.1
DEPTH_SDS = 6.0
# Samples read at once per focus (channels x frames), about 64 MB of float64.
READ_SAMPLES = 8_000_000
MAX_EPISODES = 50
# Discharge events of different electrodes at most this far apart are one interictal discharge.
DISCHARGE_TOLERANCE_S = 0.5

WAVE_COLUMNS = ("episode", "focus", "wave", "time_s", "electrodes", "speed_mm_s", "speed_ci_low", "speed_ci_high",
                "direction_deg", "direction_ci_deg", "fit_p", "front")


@dataclass(frozen=True)
class Wave:
    episode: int
    focus: int
    wave: int
    time_s: float
    electrodes: int
    front: Front

    def row(self) -> dict:
        f = self.front
        return {"episode": self.episode, "focus": self.focus, "wave": self.wave, "time_s": self.time_s,
                "electrodes": self.electrodes, "speed_mm_s": f.speed_mm_s, "speed_ci_low": f.speed_ci_low,
                "speed_ci_high": f.speed_ci_high, "direction_deg": f.direction_deg,
                "direction_ci_deg": f.direction_ci_deg, "fit_p": f.fit_p, "front": f.front}


def _robust_sd(x: np.ndarray) -> float:
    return 1.4826 * float(np.median(np.abs(x - np.median(x))))


def delay_maps(signals: np.ndarray, fs: float, reference: int, expected: np.ndarray,
               first_frame: int) -> list[tuple[float, np.ndarray]]:
    """(time of the discharge on the reference electrode in s, delay per electrode in s or NaN) per discharge.

    ``signals`` is (electrodes, frames) from ``first_frame``; ``expected`` each electrode's lag
    behind the reference electrode in seconds.
    """
    from scipy.signal import find_peaks

    depth = np.array([DEPTH_SDS * _robust_sd(s) for s in signals])
    peaks, _ = find_peaks(-signals[reference], height=depth[reference],
                          distance=max(1, int(round(MIN_SEPARATION_S * fs))))
    half = max(1, int(round(WINDOW_S * fs)))
    frames = signals.shape[1]
    maps = []
    for p in peaks:
        delays = np.full(signals.shape[0], np.nan)
        for e in range(signals.shape[0]):
            centre = p + int(round(expected[e] * fs))
            lo, hi = max(0, centre - half), min(frames, centre + half + 1)
            if hi - lo < 2:
                continue
            k = lo + int(np.argmin(signals[e, lo:hi]))
            if -signals[e, k] > depth[e] and lo < k < hi - 1:
                delays[e] = (k - p) / fs
        maps.append(((first_frame + p) / fs, delays))
    return maps


@dataclass(frozen=True)
class WaveBlock:
    """One stretch of one focus of a seizure-like episode, read and searched for discharges at
    once: discharges on the onset electrode in frames [first, last), read up to ``read_stop``."""

    episode: int
    focus: int
    members: tuple[tuple[int, int], ...]
    reference: int
    lag: np.ndarray
    first: int
    last: int
    read_stop: int


def wave_blocks(recording, episodes: Sequence, *, kinds: Iterable[str] = ("seizure",)) -> list[WaveBlock]:
    """The stretches find_waves reads, in its order: episode, focus, then time."""
    fs = float(recording.sampling_rate)
    kinds = tuple(kinds)
    blocks: list[WaveBlock] = []
    for episode in [e for e in episodes if e.kind in kinds][:MAX_EPISODES]:
        onset_of = {(r.row, r.col): r.onset_s for r in episode.recruitment}
        for focus in episode.foci:
            members = list(focus.positions)
            if len(members) < MIN_PLANAR:
                continue
            reference = members.index((focus.onset_row, focus.onset_col))
            lag = np.array([onset_of[p] - onset_of[members[reference]] for p in members])
            start = max(0, int(math.floor((focus.start_s - 0.5) * fs)))
            stop = min(recording.frames, int(math.ceil((episode.end_s + max(0.0, float(lag.max()))) * fs)) + 1)
            step = max(int(fs), READ_SAMPLES // len(members))
            margin = int(math.ceil((max(0.0, float(lag.max())) + 2 * WINDOW_S) * fs))
            f0 = start
            while f0 < stop:
                f1 = min(stop, f0 + step)
                blocks.append(WaveBlock(episode.episode, focus.focus, tuple(members), reference, lag, f0, f1,
                                        min(stop, f1 + margin)))
                f0 = f1
    return blocks


def block_fronts(recording, block: WaveBlock, pitch_um: float, *, part: int = 0,
                 parts: int = 1) -> list[tuple[int, float, int, Front]]:
    """(discharge number in the block, time in s, electrodes, front) of every accepted front of
    the block's discharges; with ``parts`` only those whose number is ``part`` modulo ``parts``."""
    fs = float(recording.sampling_rate)
    members = list(block.members)
    signals = recording.read(members, start=block.first, stop=block.read_stop)
    found = []
    for k, (time_s, delays) in enumerate(delay_maps(signals, fs, block.reference, block.lag, block.first)):
        if k % parts != part or time_s * fs >= block.last:
            continue
        seen = np.isfinite(delays)
        if np.count_nonzero(seen) < MIN_PLANAR:
            continue
        front = fit_front([members[i][0] for i in np.flatnonzero(seen)],
                          [members[i][1] for i in np.flatnonzero(seen)], delays[seen], pitch_um)
        if front.accepted:
            found.append((k, time_s, int(seen.sum()), front))
    return found


def number_waves(blocks: Sequence[WaveBlock], fronts: Sequence[Sequence[tuple[int, float, int, Front]]]) -> list[Wave]:
    """The waves of every block's accepted fronts (block_fronts, every part of a block
    together), numbered from 1 within each focus of each episode in order of time."""
    waves: list[Wave] = []
    numbers: dict[tuple[int, int], int] = {}
    for block, found in zip(blocks, fronts, strict=True):
        for _, time_s, electrodes, front in sorted(found, key=lambda item: item[0]):
            key = (block.episode, block.focus)
            numbers[key] = numbers.get(key, 0) + 1
            waves.append(Wave(block.episode, block.focus, numbers[key], time_s, electrodes, front))
    return waves


def find_waves(recording, episodes: Sequence, pitch_um: float, *, kinds: Iterable[str] = ("seizure",)) -> list[Wave]:
    """The accepted waves of every focus of the seizure-like episodes (recording: an engine Recording)."""
    blocks = wave_blocks(recording, episodes, kinds=kinds)
    return number_waves(blocks, [block_fronts(recording, block, pitch_um) for block in blocks])


def discharge_groups(events: Sequence, fs: float, *, tolerance_s: float = DISCHARGE_TOLERANCE_S,
                     masked: Iterable[tuple[int, int]] = ()) -> list[dict[tuple[int, int], tuple[int, int]]]:
    """The interictal discharges of discharge_waves seen on enough electrodes: for each, every
    electrode's first event (start, end) in frames."""
    masked = frozenset((int(r), int(c)) for r, c in masked)
    spans = sorted((int(round(float(e.start_s) * fs)), int(round(float(e.end_s) * fs)), int(e.row), int(e.col))
                   for e in events if e.kind == "discharge" and (int(e.row), int(e.col)) not in masked)
    tolerance = int(round(tolerance_s * fs))
    groups: list[list] = []
    reach = 0
    for span in spans:
        if not groups or span[0] - reach > tolerance:
            groups.append([])
            reach = span[1]
        groups[-1].append(span)
        reach = max(reach, span[1])
    chosen = []
    for group in groups:
        first: dict[tuple[int, int], tuple[int, int]] = {}
        for start, end, row, col in group:
            first.setdefault((row, col), (start, end))
        if len(first) >= MIN_PLANAR:
            chosen.append(first)
    return chosen


def discharge_front(recording, first: dict[tuple[int, int], tuple[int, int]],
                    pitch_um: float) -> tuple[float, int, Front] | None:
    """(time in s, electrodes, front) of one discharge of discharge_groups, None unless accepted."""
    fs = float(recording.sampling_rate)
    members = sorted(first)
    half = max(1, int(round(WINDOW_S * fs)))
    f0 = max(0, min(a for a, _ in first.values()) - half)
    f1 = min(recording.frames, max(a for a, _ in first.values()) + half + 1)
    block = recording.read(members, start=f0, stop=f1)
    # The first spike of each electrode's event: its deepest sample near the event's start.
    delays = np.array([(max(0, first[p][0] - half - f0)
                        + int(np.argmin(block[i, max(0, first[p][0] - half - f0):first[p][0] + half - f0 + 1])))
                       / fs for i, p in enumerate(members)])
    front = fit_front([r for r, _ in members], [c for _, c in members], delays, pitch_um)
    if not front.accepted:
        return None
    return f0 / fs + float(delays.min()), len(members), front


def number_discharge_waves(found: Iterable[tuple[float, int, Front] | None]) -> list[Wave]:
    """The accepted discharge fronts (discharge_front of each group, in order) as numbered waves."""
    waves: list[Wave] = []
    for item in found:
        if item is not None:
            time_s, electrodes, front = item
            waves.append(Wave(0, 0, len(waves) + 1, time_s, electrodes, front))
    return waves


def discharge_waves(recording, events: Sequence, pitch_um: float, *, tolerance_s: float = DISCHARGE_TOLERANCE_S,
                    masked: Iterable[tuple[int, int]] = ()) -> list[Wave]:
    """Accepted waves of interictal discharges seen on several electrodes (episode and focus 0).

    Discharge events of different electrodes chained in time (each starting at most
    ``tolerance_s`` after the latest end so far, in whole samples) are one discharge; each of its
    electrodes gives the time of its deepest sample within ``WINDOW_S`` of its event's start.
    """
    groups = discharge_groups(events, float(recording.sampling_rate), tolerance_s=tolerance_s, masked=masked)
    return number_discharge_waves(discharge_front(recording, first, pitch_um) for first in groups)


def waves_csv(waves: Iterable[Wave]) -> str:
    from .episodes import _csv_text

    return _csv_text(WAVE_COLUMNS, ([w.row()[c] for c in WAVE_COLUMNS] for w in waves))


def plot_wave_directions(waves: Sequence[Wave], episodes: Sequence, *, max_panels: int = 8, title: str | None = None):
    """Direction of each accepted planar wave over time (with its interval), one panel per seizure;
    radial waves marked along the bottom."""
    from matplotlib.figure import Figure

    shown = [e for e in episodes if e.kind == "seizure"][:max_panels]
    if not shown:
        fig = Figure(figsize=(5.2, 2.0), layout="constrained")
        ax = fig.add_subplot()
        ax.axis("off")
        ax.text(0.5, 0.5, "No seizure-like episodes", ha="center", va="center")
        return fig
    fig = Figure(figsize=(7.5, 2.4 * len(shown)), layout="constrained")
    axes = fig.subplots(len(shown), 1, squeeze=False)[:, 0]
    colours = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"]
    for ax, episode in zip(axes, shown, strict=True):
        mine = [w for w in waves if w.episode == episode.episode]
        for focus in episode.foci:
            planar = [w for w in mine if w.focus == focus.focus and w.front.front == "planar"]
            radial = [w for w in mine if w.focus == focus.focus and w.front.front == "radial"]
            colour = colours[(focus.focus - 1) % len(colours)]
            if planar:
                ax.errorbar([w.time_s for w in planar], [w.front.direction_deg for w in planar],
                            yerr=[w.front.direction_ci_deg for w in planar], fmt="o", markersize=3, color=colour,
                            elinewidth=0.8, label=f"focus {focus.focus} ({focus.onset})")
            if radial:
                ax.plot([w.time_s for w in radial], [-15.0] * len(radial), "|", color=colour, markersize=8,
                        label=f"focus {focus.focus} radial")
        ax.set_ylim(-30, 370)
        ax.set_yticks([0, 90, 180, 270, 360])
        ax.set_xlim(episode.start_s, episode.end_s)
        ax.set_ylabel("direction (\u00b0)")
        ax.set_title(f"Episode {episode.episode}: {len(mine)} waves with a front (p < 0.05)", fontsize=9)
        if mine:
            ax.legend(fontsize=7, loc="upper right")
    axes[-1].set_xlabel("time (s)")
    if title:
        fig.suptitle(title)
    return fig


__all__ = ["WAVE_COLUMNS", "Wave", "WaveBlock", "block_fronts", "delay_maps", "discharge_front", "discharge_groups",
           "discharge_waves", "find_waves", "number_discharge_waves", "number_waves", "plot_wave_directions",
           "wave_blocks", "waves_csv"]
