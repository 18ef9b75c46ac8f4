"""Foci of an episode: where on the grid a seizure starts, and how each start spreads.

An episode (events chained in time, see episodes.py) may hold several independent starts. Its
recruited electrodes are split into foci: groups connected on the grid whose onsets also chain
in time. Two recruited electrodes are linked when they are 8-neighbours, or two apart with an
unrecorded or masked electrode between them (a gap of one electrode is bridged, a recorded
electrode that was not recruited is not), and when their first starts in the episode are at
most the episode tolerance apart, counted in whole samples. The foci are the connected groups,
numbered from 1 in order of onset.

Robust onsets. The events keep the starts the detector gives them; for the maps and the fits
each electrode's onset latency is screened against its neighbours. An isolated early crossing
(one noise sample above the amplitude threshold whose moving-variance window already reaches
the burst starts an event up to a second early) makes an electrode earlier than its
surroundings explain. For each electrode the recruited electrodes of its focus within two
electrodes are fitted, by least squares, both as a plane and as a cone centred on the electrode
(a spread outward from it); the shape with the smaller residual variance predicts the
electrode's latency. An electrode earlier than that prediction by more than ``ONSET_AGREEMENT_S``
(or three samples), and by more than four times the neighbours' own scatter about their fit,
takes the prediction as its onset; where the neighbours disagree among themselves nothing is
changed. A true onset is where the cone fits,
so it keeps its time; an early noise crossing, on a front or at its very start, does not. The
focus's onset is its earliest electrode after this screening (of tied electrodes, the one
nearest their centre), and its spread is fitted to the screened latencies (fronts.fit_front).
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike

from .fronts import Front, fit_front

# Onsets that agree with their neighbours within this time are left as they are.
ONSET_AGREEMENT_S = 0.05
SCREEN_RADIUS = 2
SCREEN_PASSES = 3
# An onset counts as isolated when it is this many times the neighbours' own scatter about
# their fit earlier than they predict.
OUTLIER_SCATTERS = 4.0
MIN_SCREEN_NEIGHBOURS = 5

FOCI_COLUMNS = ("episode", "focus", "onset", "onset_row", "onset_col", "start_s", "electrodes", "speed_mm_s",
                "speed_ci_low", "speed_ci_high", "direction_deg", "direction_ci_deg", "fit_r2", "fit_p", "front")


@dataclass(frozen=True)
class Focus:
    """One focus of an episode: its onset electrode and time, its electrodes and its front."""

    episode: int
    focus: int
    onset_row: int
    onset_col: int
    start_s: float
    positions: tuple[tuple[int, int], ...]
    front: Front

    @property
    def electrodes(self) -> int:
        return len(self.positions)

    @property
    def onset(self) -> str:
        return f"R{self.onset_row}C{self.onset_col}"

    def row(self) -> dict:
        f = self.front
        return {"episode": self.episode, "focus": self.focus, "onset": self.onset, "onset_row": self.onset_row,
                "onset_col": self.onset_col, "start_s": self.start_s, "electrodes": self.electrodes,
                "speed_mm_s": f.speed_mm_s, "speed_ci_low": f.speed_ci_low, "speed_ci_high": f.speed_ci_high,
                "direction_deg": f.direction_deg, "direction_ci_deg": f.direction_ci_deg, "fit_r2": f.fit_r2,
                "fit_p": f.fit_p, "front": f.front}


def _linked(a: tuple[int, int], b: tuple[int, int], absent: Callable[[tuple[int, int]], bool]) -> bool:
    """Grid adjacency: 8-neighbours, or two apart across an electrode that is absent."""
    dr, dc = abs(a[0] - b[0]), abs(a[1] - b[1])
    reach = max(dr, dc)
    if reach <= 1:
        return reach == 1
    if reach > 2:
        return False
    # Cells next to both: the electrode(s) a link of two would bridge.
    rows = range(max(a[0], b[0]) - 1, min(a[0], b[0]) + 2)
    cols = range(max(a[1], b[1]) - 1, min(a[1], b[1]) + 2)
    return any(absent((r, c)) for r in rows for c in cols)


def split_foci(positions: Sequence[tuple[int, int]], onsets: Sequence[int], tolerance: int, *,
               recorded: Iterable[tuple[int, int]] | None = None,
               masked: Iterable[tuple[int, int]] = ()) -> list[list[int]]:
    """Indices of ``positions`` grouped into foci, each group in the order given.

    ``onsets`` are the electrodes' first starts in whole samples (or any integer clock) and
    ``tolerance`` the most two linked electrodes' onsets may differ. ``recorded`` are the
    electrodes with a channel (every grid position when not given); ``masked`` are left out
    of the recording. Groups are ordered by their earliest onset, then position.
    """
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    positions = [(int(r), int(c)) for r, c in positions]
    masked = frozenset((int(r), int(c)) for r, c in masked)
    recorded_set = None if recorded is None else frozenset((int(r), int(c)) for r, c in recorded)

    def absent(cell):
        return cell in masked or (recorded_set is not None and cell not in recorded_set)

    index = {p: i for i, p in enumerate(positions)}
    a_list, b_list = [], []
    for i, (r, c) in enumerate(positions):
        for dr in range(-2, 3):
            for dc in range(-2, 3):
                j = index.get((r + dr, c + dc))
                if j is None or j <= i or abs(onsets[i] - onsets[j]) > tolerance:
                    continue
                if _linked((r, c), positions[j], absent):
                    a_list.append(i)
                    b_list.append(j)
    n = len(positions)
    if n == 0:
        return []
    graph = coo_matrix((np.ones(len(a_list)), (a_list, b_list)), shape=(n, n))
    _, labels = connected_components(graph, directed=False)
    groups: dict[int, list[int]] = {}
    for i, label in enumerate(labels):
        groups.setdefault(int(label), []).append(i)
    return sorted(groups.values(), key=lambda g: min((onsets[i], positions[i]) for i in g))


def _prediction(dx: np.ndarray, dy: np.ndarray, t: np.ndarray) -> tuple[float, float]:
    """(latency at the centre (0, 0), residual standard deviation) of the better of a plane and a
    cone through the neighbours."""
    n = t.size
    best, prediction = math.inf, math.nan
    for design, k in ((np.column_stack([np.ones(n), dx, dy]), 3),
                      (np.column_stack([np.ones(n), np.hypot(dx, dy)]), 2)):
        coef, _, rank, _ = np.linalg.lstsq(design, t, rcond=None)
        if rank < k:
            continue
        residual = t - design @ coef
        variance = float(residual @ residual) / (n - k)
        if variance < best:
            best, prediction = variance, float(coef[0])
    return prediction, math.sqrt(best)


def robust_onsets(positions: Sequence[tuple[int, int]], onset_s: ArrayLike, *,
                  sampling_rate: float | None = None, agreement_s: float = ONSET_AGREEMENT_S) -> np.ndarray:
    """Each electrode's onset with isolated early crossings replaced by what its neighbours predict."""
    times = np.asarray(onset_s, dtype=np.float64)
    if times.size == 0:
        return times.copy()
    origin = float(times.min())
    t = times - origin
    rows = np.array([p[0] for p in positions], dtype=np.float64)
    cols = np.array([p[1] for p in positions], dtype=np.float64)
    slack = max(agreement_s, 3.0 / sampling_rate if sampling_rate else 0.0)
    screened = times.copy()
    current = t.copy()
    # Passes until nothing changes: two early crossings near each other hide each other at first.
    for _ in range(SCREEN_PASSES):
        changed = False
        for i in range(t.size):
            near = (np.abs(rows - rows[i]) <= SCREEN_RADIUS) & (np.abs(cols - cols[i]) <= SCREEN_RADIUS)
            near[i] = False
            if np.count_nonzero(near) < MIN_SCREEN_NEIGHBOURS:
                continue
            predicted, scatter = _prediction(cols[near] - cols[i], rows[near] - rows[i], current[near])
            # Only where the neighbours agree among themselves: in a disordered map nothing stands out.
            if math.isfinite(predicted) and t[i] < predicted - max(slack, OUTLIER_SCATTERS * scatter) \
                    and current[i] != predicted:
                current[i] = predicted
                screened[i] = predicted + origin
                changed = True
        if not changed:
            break
    return screened


def _screened_front(members: list[tuple[int, int]], times: np.ndarray, pitch_um: float,
                    sampling_rate: float | None) -> tuple[Front, np.ndarray]:
    """The focus's front, fitted again once without the electrodes its first fit finds isolated early.

    Near the edge of a focus an electrode has too few neighbours for the local screening, and
    where many electrodes cross early their neighbourhoods disagree; the robust fit over the
    whole focus still sees them as far earlier than the front. Those more than the agreement
    time and ``OUTLIER_SCATTERS`` robust residual deviations early take the front's latency.
    """
    rows = [r for r, _ in members]
    cols = [c for _, c in members]
    front = fit_front(rows, cols, times, pitch_um)
    if not front.accepted:
        return front, times
    residual = times - front.predict(rows, cols, pitch_um)
    scale = 1.4826 * float(np.median(np.abs(residual - np.median(residual))))
    slack = max(ONSET_AGREEMENT_S, 3.0 / sampling_rate if sampling_rate else 0.0, OUTLIER_SCATTERS * scale)
    early = residual < -slack
    if not early.any():
        return front, times
    times = np.where(early, times - residual, times)
    return fit_front(rows, cols, times, pitch_um), times


def onset_electrode(positions: Sequence[tuple[int, int]], onset_s: np.ndarray) -> tuple[int, int]:
    """The earliest electrode; of several at the same time, the one nearest their centre."""
    first = float(onset_s.min())
    tied = [p for p, t in zip(positions, onset_s, strict=True) if t == first]
    centre_r = sum(r for r, _ in tied) / len(tied)
    centre_c = sum(c for _, c in tied) / len(tied)
    return min(tied, key=lambda p: (math.hypot(p[0] - centre_r, p[1] - centre_c), p))


def find_foci(episode: int, positions: Sequence[tuple[int, int]], onset_s: Sequence[float], tolerance: int,
              clock: Callable[[float], int], pitch_um: float, *, sampling_rate: float | None = None,
              recorded: Iterable[tuple[int, int]] | None = None,
              masked: Iterable[tuple[int, int]] = ()) -> tuple[list[Focus], list[int], np.ndarray]:
    """(foci, focus number of each electrode, screened onset of each electrode) of one episode."""
    positions = [(int(r), int(c)) for r, c in positions]
    onsets = np.asarray(onset_s, dtype=np.float64)
    groups = split_foci(positions, [clock(t) for t in onsets], tolerance, recorded=recorded, masked=masked)
    focus_of = [0] * len(positions)
    screened = onsets.copy()
    found = []
    for number, group in enumerate(groups, start=1):
        members = [positions[i] for i in group]
        times = robust_onsets(members, onsets[group], sampling_rate=sampling_rate)
        front, times = _screened_front(members, times, pitch_um, sampling_rate)
        for i, t in zip(group, times, strict=True):
            focus_of[i] = number
            screened[i] = t
        row, col = onset_electrode(members, times)
        found.append(Focus(episode, number, row, col, float(times.min()), tuple(members), front))
    # Renumber by the screened onset: screening can move a focus's start later.
    order = sorted(range(len(found)), key=lambda k: (found[k].start_s, found[k].onset_row, found[k].onset_col))
    renumber = {found[k].focus: n for n, k in enumerate(order, start=1)}
    foci = [Focus(f.episode, renumber[f.focus], f.onset_row, f.onset_col, f.start_s, f.positions, f.front)
            for f in (found[k] for k in order)]
    return foci, [renumber[n] for n in focus_of], screened


def _number(value) -> float:
    return math.nan if value is None else float(value)


def describe_foci(episode: dict) -> str:
    """The foci of one episode of events.json in a line: each onset with its front, interval and p."""
    parts = []
    for row in episode.get("foci_table") or []:
        speed, low, high, direction, half_width, r2, p = (_number(row.get(k)) for k in (
            "speed_mm_s", "speed_ci_low", "speed_ci_high", "direction_deg", "direction_ci_deg", "fit_r2", "fit_p"))
        front = Front(str(row.get("front") or "none"), speed, low, high, direction, half_width, r2, p, math.nan,
                      int(row.get("electrodes") or 0))
        parts.append(f"focus {row['focus']} at {row['onset']}: {front.describe()}")
    return "; ".join(parts)


__all__ = ["FOCI_COLUMNS", "describe_foci", "Focus", "ONSET_AGREEMENT_S", "find_foci", "onset_electrode", "robust_onsets",
           "split_foci"]
