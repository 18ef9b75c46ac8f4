"""Slice-wide episodes: per-electrode events grouped across the grid, their onset and spread.

The detector answers per electrode. An episode is what a scientist calls one seizure of the
slice: the seizure-like events of different electrodes that overlap in time, chained through
neighbours in time. Events are taken in order of their start; an event joins the open episode
when it starts no later than ``tolerance_s`` seconds after the latest end reached so far by the
episode's events, otherwise it opens the next episode. Status-epilepticus-like events are
grouped the same way, apart from the seizure-like ones; discharge events are not grouped.

Each episode has its start (the earliest start of its events) and end (the latest end), the
electrodes it recruited with their onset latency from the episode's start, the onset
electrode(s) (latency 0, ties kept), the interval since the end of the previous episode of the
same kind, and a propagation estimate: a least-squares plane fitted to latency over electrode
position, whose gradient gives the direction and speed of spread.

Positions: Col is x and Row is y, both times the electrode pitch. A direction of 0 degrees
points toward increasing Col, 90 degrees toward increasing Row (down the grid as it is drawn,
Row 1 at the top).
"""

from __future__ import annotations

import csv
import dataclasses
import io
import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

# Seizure-like kinds that form episodes, in the order their episodes are reported.
EPISODE_KINDS = ("seizure", "status_epilepticus")
DEFAULT_TOLERANCE_S = 2.0
# The electrode pitch of 64 x 64 high-density arrays; set the pitch of yours.
DEFAULT_PITCH_UM = 42.0

EPISODE_COLUMNS = ("episode", "kind", "start_s", "end_s", "duration_s", "electrodes", "onset",
                   "interval_s", "speed_mm_s", "direction_deg", "fit_r2", "fit_rms_s", "fit_electrodes")
RECRUITMENT_COLUMNS = ("episode", "row", "col", "latency_s", "start_s", "end_s", "events")


def channel_label(row: int, col: int) -> str:
    """The usual name of an electrode: R{row}C{col}."""
    return f"R{int(row)}C{int(col)}"


@dataclass(frozen=True)
class Propagation:
    """Spread of one episode from a plane t = gx * x + gy * y + c fitted to onset latency.

    ``gradient`` is (gx, gy) in seconds per millimetre along Col and Row. Speed is 1 / |gradient|
    in mm/s and the direction that of the gradient. All NaN when fewer than three electrodes,
    electrodes on one line, or no difference in latency leave the plane undetermined.
    """

    speed_mm_s: float
    direction_deg: float
    fit_r2: float
    fit_rms_s: float
    fit_electrodes: int
    gradient: tuple[float, float]

    @classmethod
    def undetermined(cls, electrodes: int) -> Propagation:
        nan = math.nan
        return cls(nan, nan, nan, nan, electrodes, (nan, nan))


@dataclass(frozen=True)
class Recruit:
    """One electrode of an episode: its onset latency and the span of its events in it."""

    episode: int
    row: int
    col: int
    latency_s: float
    start_s: float
    end_s: float
    events: int


@dataclass
class Episode:
    episode: int
    kind: str
    start_s: float
    end_s: float
    onset: tuple[tuple[int, int], ...]
    interval_s: float
    recruitment: list[Recruit] = field(repr=False)
    propagation: Propagation

    @property
    def duration_s(self) -> float:
        return self.end_s - self.start_s

    @property
    def electrodes(self) -> int:
        return len(self.recruitment)

    def row(self) -> dict:
        """The episode as one row of episodes.csv (onset electrodes as labels, space-separated)."""
        p = self.propagation
        return {"episode": self.episode, "kind": self.kind, "start_s": self.start_s, "end_s": self.end_s,
                "duration_s": self.duration_s, "electrodes": self.electrodes,
                "onset": " ".join(channel_label(r, c) for r, c in self.onset), "interval_s": self.interval_s,
                "speed_mm_s": p.speed_mm_s, "direction_deg": p.direction_deg, "fit_r2": p.fit_r2,
                "fit_rms_s": p.fit_rms_s, "fit_electrodes": p.fit_electrodes}

    def as_dict(self) -> dict:
        """The JSON form: the row, the onset as positions, and the recruitment."""
        return {**self.row(), "onset": [{"row": r, "col": c} for r, c in self.onset],
                "gradient_s_per_mm": list(self.propagation.gradient),
                "recruitment": [{"row": r.row, "col": r.col, "latency_s": r.latency_s, "start_s": r.start_s,
                                 "end_s": r.end_s, "events": r.events} for r in self.recruitment]}


def fit_plane(recruitment: Sequence[Recruit], pitch_um: float = DEFAULT_PITCH_UM) -> Propagation:
    """Least-squares plane of latency over position; the gradient gives direction and speed."""
    import numpy as np

    if not (math.isfinite(pitch_um) and pitch_um > 0):
        raise ValueError(f"electrode pitch must be a positive number of micrometres, not {pitch_um}")
    n = len(recruitment)
    if n < 3:
        return Propagation.undetermined(n)
    pitch_mm = pitch_um / 1000.0
    x = np.array([r.col for r in recruitment], dtype=np.float64) * pitch_mm
    y = np.array([r.row for r in recruitment], dtype=np.float64) * pitch_mm
    t = np.array([r.latency_s for r in recruitment], dtype=np.float64)
    # Centred positions keep the system well conditioned far from the grid's origin.
    design = np.column_stack([x - x.mean(), y - y.mean(), np.ones(n)])
    coef, _, rank, _ = np.linalg.lstsq(design, t, rcond=None)
    if rank < 3:
        return Propagation.undetermined(n)
    gx, gy = float(coef[0]), float(coef[1])
    residual = t - design @ coef
    ss_res = float(residual @ residual)
    spread = t - t.mean()
    ss_tot = float(spread @ spread)
    slope = math.hypot(gx, gy)
    if ss_tot == 0.0 or slope == 0.0:
        return Propagation.undetermined(n)
    return Propagation(speed_mm_s=1.0 / slope,
                       direction_deg=math.degrees(math.atan2(gy, gx)) % 360.0,
                       fit_r2=1.0 - ss_res / ss_tot,
                       fit_rms_s=math.sqrt(ss_res / n),
                       fit_electrodes=n,
                       gradient=(gx, gy))


def _spans(events: Iterable, kind: str, masked: frozenset) -> list[tuple[float, float, int, int, int]]:
    spans = []
    for index, e in enumerate(events):
        if e.kind != kind or (int(e.row), int(e.col)) in masked:
            continue
        start, end = float(e.start_s), float(e.end_s)
        if not (math.isfinite(start) and math.isfinite(end)) or end < start:
            raise ValueError(f"event of electrode ({e.row}, {e.col}) has start {start} and end {end}")
        spans.append((start, end, int(e.row), int(e.col), index))
    spans.sort()
    return spans


def _sample_clock(sampling_rate: float | None):
    """A function giving a time in whole samples, or in nanoseconds when the rate is unknown.

    Event times are sample numbers divided by the rate, so comparing them in seconds is at the
    mercy of rounding: 254.04 + 2.0 falls below 256.04 at 100 Hz. In samples a gap of exactly
    the tolerance joins at every rate.
    """
    if sampling_rate is None:
        return lambda t: round(t * 1e9)
    if not (math.isfinite(sampling_rate) and sampling_rate > 0):
        raise ValueError(f"sampling rate must be a positive number of hertz, not {sampling_rate}")
    return lambda t: round(t * sampling_rate)


def _group_spans(spans: list, tolerance: int, clock) -> list[list]:
    """Spans chained in time: each joins the open group when its start (in samples) is at most
    ``tolerance`` samples after the latest end of the group so far."""
    groups: list[list] = []
    current: list = []
    reach = 0
    for span in spans:
        start, end = clock(span[0]), clock(span[1])
        if current and start - reach > tolerance:
            groups.append(current)
            current = []
        reach = end if not current else max(reach, end)
        current.append(span)
    if current:
        groups.append(current)
    return groups


def group_episodes(events: Sequence, *, tolerance_s: float = DEFAULT_TOLERANCE_S,
                   pitch_um: float = DEFAULT_PITCH_UM, sampling_rate: float | None = None,
                   positions: Iterable[tuple[int, int]] | None = None,
                   masked: Iterable[tuple[int, int]] = ()) -> tuple[list[Episode], list[int | None]]:
    """Episodes of the seizure-like and status-epilepticus-like events of one recording.

    ``events`` holds objects with row, col, kind, start_s and end_s (the event table). Returns
    the episodes, numbered from 1 in order of start (seizure-like before status-epilepticus-like
    on equal starts), and for each event the number of its episode (None for discharges).
    With ``sampling_rate`` every comparison is made in whole samples (the tolerance rounded to
    samples once); without it, in nanoseconds. ``positions`` are the recorded electrodes (all
    of the grid when not given) and ``masked`` those to leave out: their events belong to no
    episode.
    """
    if not (math.isfinite(tolerance_s) and tolerance_s >= 0):
        raise ValueError(f"episode tolerance must be zero or more seconds, not {tolerance_s}")
    clock = _sample_clock(sampling_rate)
    tolerance = clock(tolerance_s)
    masked = frozenset((int(r), int(c)) for r, c in masked)
    events = list(events)
    groups: list[tuple[str, list]] = []
    for kind in EPISODE_KINDS:
        groups += [(kind, g) for g in _group_spans(_spans(events, kind, masked), tolerance, clock)]
    groups.sort(key=lambda g: (g[1][0][0], EPISODE_KINDS.index(g[0])))

    membership: list[int | None] = [None] * len(events)
    episodes: list[Episode] = []
    previous_end: dict[str, float] = {}
    for number, (kind, spans) in enumerate(groups, start=1):
        start = spans[0][0]
        end = max(s[1] for s in spans)
        per_electrode: dict[tuple[int, int], list] = {}
        for s_start, s_end, row, col, index in spans:
            membership[index] = number
            per_electrode.setdefault((row, col), []).append((s_start, s_end))
        recruitment = sorted(
            (Recruit(number, row, col, min(a for a, _ in spans_) - start, min(a for a, _ in spans_),
                     max(b for _, b in spans_), len(spans_))
             for (row, col), spans_ in per_electrode.items()),
            key=lambda r: (r.latency_s, r.row, r.col))
        onset = tuple((r.row, r.col) for r in recruitment if r.start_s == start)
        interval = start - previous_end[kind] if kind in previous_end else math.nan
        previous_end[kind] = end
        episodes.append(Episode(number, kind, start, end, onset, interval, recruitment,
                                fit_plane(recruitment, pitch_um)))
    return episodes, membership


def events_with_episodes(events: Sequence, *, tolerance_s: float = DEFAULT_TOLERANCE_S,
                         pitch_um: float = DEFAULT_PITCH_UM, **options) -> tuple[list, list[Episode]]:
    """The events with their ``episode`` field set (a dataclass each), and the episodes.

    ``options`` are those of group_episodes (sampling_rate, positions, masked)."""
    episodes, membership = group_episodes(events, tolerance_s=tolerance_s, pitch_um=pitch_um, **options)
    return [dataclasses.replace(e, episode=m) for e, m in zip(events, membership, strict=True)], episodes


def recruitment_rows(episodes: Iterable[Episode]) -> list[Recruit]:
    return [r for episode in episodes for r in episode.recruitment]


def _cell(value) -> str:
    # repr keeps every bit of a double, so the files read back to the very values.
    return repr(float(value)) if isinstance(value, float) else str(value)


def _csv_text(columns: Sequence[str], rows: Iterable[Sequence]) -> str:
    buffer = io.StringIO(newline="")
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([_cell(v) for v in row])
    return buffer.getvalue()


def episodes_csv(episodes: Iterable[Episode]) -> str:
    """The text of episodes.csv: one row per episode, onset electrodes as space-separated labels."""
    return _csv_text(EPISODE_COLUMNS, ([e.row()[c] for c in EPISODE_COLUMNS] for e in episodes))


def recruitment_csv(episodes: Iterable[Episode]) -> str:
    """The text of recruitment.csv: one row per recruited electrode of each episode."""
    return _csv_text(RECRUITMENT_COLUMNS, ([getattr(r, c) for c in RECRUITMENT_COLUMNS]
                                           for r in recruitment_rows(episodes)))


_EPISODE_TYPES = {"episode": int, "kind": str, "electrodes": int, "onset": str, "fit_electrodes": int}


def read_episodes_csv(path) -> list[dict]:
    """episodes.csv as dicts with the written types (floats exact, NaN where written so)."""
    with open(path, newline="") as handle:
        return [{k: _EPISODE_TYPES.get(k, float)(v) for k, v in row.items()} for row in csv.DictReader(handle)]


def read_recruitment_csv(path) -> list[Recruit]:
    with open(path, newline="") as handle:
        return [Recruit(int(r["episode"]), int(r["row"]), int(r["col"]), float(r["latency_s"]),
                        float(r["start_s"]), float(r["end_s"]), int(r["events"])) for r in csv.DictReader(handle)]


__all__ = ["DEFAULT_PITCH_UM", "DEFAULT_TOLERANCE_S", "EPISODE_COLUMNS", "EPISODE_KINDS", "Episode",
           "Propagation", "RECRUITMENT_COLUMNS", "Recruit", "channel_label", "episodes_csv", "events_with_episodes",
           "fit_plane",
           "group_episodes", "read_episodes_csv", "read_recruitment_csv", "recruitment_csv", "recruitment_rows"]
