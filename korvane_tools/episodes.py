"""Slice-wide episodes: per-electrode events grouped across the grid, their onset and spread.

The detector answers per electrode. An episode is what a scientist calls one seizure of the
slice: the seizure-like events of different electrodes that overlap in time, chained through
neighbours in time. Events are taken in order of their start; an event joins the open episode
when it starts no later than ``tolerance_s`` seconds after the latest end reached so far by the
episode's events, otherwise it opens the next episode. Status-epilepticus-like events are
grouped the same way, apart from the seizure-like ones; discharge events are not grouped.

Each episode has its start (the earliest start of its events) and end (the latest end), the
electrodes it recruited with their onset latency from the episode's start, its foci (groups of
neighbouring electrodes whose onsets chain in time, see foci.py, each with its own onset and
front), the onset electrode(s) (the earliest after the foci's screening of onsets, ties kept),
the interval since the end of the previous episode of the same kind, and the spread of its
earliest focus (fronts.py): a front only where a fit supports one, with its interval and p-value.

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

from .fronts import Front, fit_front

# Seizure-like kinds that form episodes, in the order their episodes are reported.
EPISODE_KINDS = ("seizure", "status_epilepticus")
DEFAULT_TOLERANCE_S = 2.0
# The electrode pitch of 64 x 64 high-density arrays; set the pitch of yours.
DEFAULT_PITCH_UM = 42.0

EPISODE_COLUMNS = ("episode", "kind", "start_s", "end_s", "duration_s", "electrodes", "onset",
                   "interval_s", "speed_mm_s", "direction_deg", "fit_r2", "fit_rms_s", "fit_electrodes",
                   "foci", "front", "fit_p", "speed_ci_low", "speed_ci_high", "direction_ci_deg")
RECRUITMENT_COLUMNS = ("episode", "row", "col", "latency_s", "start_s", "end_s", "events", "focus", "onset_s")


def channel_label(row: int, col: int) -> str:
    """The usual name of an electrode: R{row}C{col}."""
    return f"R{int(row)}C{int(col)}"


# The spread of an episode is the front of its earliest focus (fronts.Front).
Propagation = Front


@dataclass(frozen=True)
class Recruit:
    """One electrode of an episode: its onset latency and the span of its events in it.

    ``latency_s`` and ``start_s`` are the detector's (its first event start in the episode);
    ``onset_s`` is the onset after screening against the neighbours (foci.robust_onsets), the
    one the maps and fits use, and ``focus`` the number of its focus in the episode.
    """

    episode: int
    row: int
    col: int
    latency_s: float
    start_s: float
    end_s: float
    events: int
    focus: int = 1
    onset_s: float = math.nan

    @property
    def onset_latency_s(self) -> float:
        """Screened onset from the episode's start (the detector's latency where not screened)."""
        return self.latency_s if math.isnan(self.onset_s) else self.latency_s + (self.onset_s - self.start_s)


@dataclass
class Episode:
    episode: int
    kind: str
    start_s: float
    end_s: float
    onset: tuple[tuple[int, int], ...]
    interval_s: float
    recruitment: list[Recruit] = field(repr=False)
    propagation: Front
    foci: list = field(default_factory=list)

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
                "fit_rms_s": p.fit_rms_s, "fit_electrodes": p.fit_electrodes, "foci": len(self.foci),
                "front": p.front, "fit_p": p.fit_p, "speed_ci_low": p.speed_ci_low,
                "speed_ci_high": p.speed_ci_high, "direction_ci_deg": p.direction_ci_deg}

    def as_dict(self) -> dict:
        """The JSON form: the row, the onset as positions, and the recruitment."""
        return {**self.row(), "onset": [{"row": r, "col": c} for r, c in self.onset],
                "gradient_s_per_mm": list(self.propagation.gradient),
                "foci_table": [f.row() for f in self.foci],
                "recruitment": [{"row": r.row, "col": r.col, "latency_s": r.latency_s, "start_s": r.start_s,
                                 "end_s": r.end_s, "events": r.events, "focus": r.focus, "onset_s": r.onset_s}
                                for r in self.recruitment]}


def fit_plane(recruitment: Sequence[Recruit], pitch_um: float = DEFAULT_PITCH_UM) -> Front:
    """The front (fronts.fit_front) of the recruited electrodes' screened onset latencies."""
    return fit_front([r.row for r in recruitment], [r.col for r in recruitment],
                     [r.onset_latency_s for r in recruitment], pitch_um)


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
    if not (math.isfinite(pitch_um) and pitch_um > 0):
        raise ValueError(f"electrode pitch must be a positive number of micrometres, not {pitch_um}")
    from .foci import find_foci

    clock = _sample_clock(sampling_rate)
    tolerance = clock(tolerance_s)
    masked = frozenset((int(r), int(c)) for r, c in masked)
    recorded = None if positions is None else [(int(r), int(c)) for r, c in positions]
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
        recruits = [(row, col, min(a for a, _ in spans_), max(b for _, b in spans_), len(spans_))
                    for (row, col), spans_ in per_electrode.items()]
        foci, focus_of, screened = find_foci(
            number, [(r, c) for r, c, _, _, _ in recruits], [first for _, _, first, _, _ in recruits], tolerance,
            clock, pitch_um, sampling_rate=sampling_rate, recorded=recorded, masked=masked)
        recruitment = sorted(
            (Recruit(number, row, col, first - start, first, last, count, focus, float(onset_s))
             for (row, col, first, last, count), focus, onset_s in zip(recruits, focus_of, screened, strict=True)),
            key=lambda r: (r.latency_s, r.row, r.col))
        earliest = min(r.onset_s for r in recruitment)
        onset = tuple(sorted((r.row, r.col) for r in recruitment if r.onset_s == earliest))
        interval = start - previous_end[kind] if kind in previous_end else math.nan
        previous_end[kind] = end
        episodes.append(Episode(number, kind, start, end, onset, interval, recruitment, foci[0].front, foci))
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


def foci_csv(episodes: Iterable[Episode]) -> str:
    """The text of foci.csv: one row per focus of each episode."""
    from .foci import FOCI_COLUMNS

    return _csv_text(FOCI_COLUMNS, ([f.row()[c] for c in FOCI_COLUMNS] for e in episodes for f in e.foci))


_EPISODE_TYPES = {"episode": int, "kind": str, "electrodes": int, "onset": str, "fit_electrodes": int, "foci": int,
                  "front": str}
_FOCUS_TYPES = {"episode": int, "focus": int, "onset": str, "onset_row": int, "onset_col": int, "electrodes": int,
                "front": str}


def read_episodes_csv(path) -> list[dict]:
    """episodes.csv as dicts with the written types (floats exact, NaN where written so)."""
    with open(path, newline="") as handle:
        return [{k: _EPISODE_TYPES.get(k, float)(v) for k, v in row.items()} for row in csv.DictReader(handle)]


def read_recruitment_csv(path) -> list[Recruit]:
    with open(path, newline="") as handle:
        return [Recruit(int(r["episode"]), int(r["row"]), int(r["col"]), float(r["latency_s"]),
                        float(r["start_s"]), float(r["end_s"]), int(r["events"]), int(r.get("focus") or 1),
                        float(r.get("onset_s") or "nan")) for r in csv.DictReader(handle)]


def read_foci_csv(path) -> list[dict]:
    """foci.csv as dicts with the written types."""
    with open(path, newline="") as handle:
        return [{k: _FOCUS_TYPES.get(k, float)(v) for k, v in row.items()} for row in csv.DictReader(handle)]


__all__ = ["DEFAULT_PITCH_UM", "DEFAULT_TOLERANCE_S", "EPISODE_COLUMNS", "EPISODE_KINDS", "Episode",
           "Propagation", "RECRUITMENT_COLUMNS", "Recruit", "channel_label", "episodes_csv", "events_with_episodes",
           "fit_plane", "foci_csv", "group_episodes", "read_episodes_csv", "read_foci_csv", "read_recruitment_csv",
           "recruitment_csv", "recruitment_rows"]
