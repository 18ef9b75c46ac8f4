"""Segments of one recording (control, drug, washout, ...) and the results split by them.

The detector always runs on the whole recording (its baseline search and thresholds need it);
segments only split what it found. The rules of the split:

* A segment is the half-open span ``start_s <= t < end_s``. Segments may leave gaps (a wash-in
  period belongs to none) but never overlap, and none may end after the recording does.
* An event counts in the segment where it starts, with all of its duration, even when it runs on
  past the segment's end; an event starting in a gap counts nowhere.
* Status-epilepticus-like time is the exception: it is a time, not a count, and such an event
  can outlast a segment, so each segment gets the part of it that lies inside the segment.
* Episodes and their foci count in the segment where they start (a focus by its own onset).
* Inter-event intervals are the spacings of consecutive seizure-like starts of one electrode
  that both lie in the segment.
* Rates are per minute of the segment's length. Slice-wide rates are per electrode: the count
  over the slice's electrodes divided by the electrodes and the minutes, so a slice is one value
  however many electrodes it has. Masked electrodes are left out of every count and average.

Time bins (default 60 s) cover the recording from 0 s; a bin belongs to the segment that holds
all of it. Their rates are also given relative to the reference segment (the first by default).
"""

from __future__ import annotations

import csv
import io
import math
import re
import statistics
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path

SEGMENT_COLUMNS = ("name", "start_s", "end_s")
NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*\Z")
DEFAULT_BIN_S = 60.0
SEIZURE, DISCHARGE, STATUS_EPILEPTICUS = "seizure", "discharge", "status_epilepticus"


class SegmentError(ValueError):
    """Segments that cannot be used; str() is one line naming the fault."""


@dataclass(frozen=True)
class Segment:
    name: str
    start_s: float
    end_s: float

    @property
    def length_s(self) -> float:
        return self.end_s - self.start_s

    def holds(self, t: float) -> bool:
        return self.start_s <= t < self.end_s

    def overlap_s(self, start: float, end: float) -> float:
        return max(0.0, min(end, self.end_s) - max(start, self.start_s))


def _number(text: str, what: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise SegmentError(f"{what}: {text!r} is not a number of seconds")
    return value


def _segment(name: str, start: str, end: str, where: str) -> Segment:
    name = name.strip()
    if not NAME_PATTERN.match(name):
        raise SegmentError(f"{where}: segment name {name!r} must start with a letter or digit and hold only "
                           "letters, digits and _ . + -")
    first = _number(start.strip(), f"{where}: start of segment {name}")
    last = _number(end.strip(), f"{where}: end of segment {name}")
    if first < 0:
        raise SegmentError(f"{where}: segment {name} starts before the recording ({first:g} s)")
    if last <= first:
        raise SegmentError(f"{where}: segment {name} ends at {last:g} s, not after its start at {first:g} s")
    return Segment(name, first, last)


def parse_segment(text: str) -> Segment:
    """One ``NAME=START:END`` (seconds), as given to --segment."""
    name, eq, span = text.partition("=")
    start, colon, end = span.partition(":")
    if not (eq and colon):
        raise SegmentError(f"--segment {text!r}: expected NAME=START:END in seconds, e.g. control=0:600")
    return _segment(name, start, end, f"--segment {text}")


def parse_segment_list(text: str) -> list[Segment]:
    """Segments written in one cell: ``control=0:600;drug=900:1800`` (';' or whitespace between)."""
    return [parse_segment(part) for part in re.split(r"[;\s]+", text.strip()) if part]


def read_segments_csv(path: str | Path) -> list[Segment]:
    """A segments file: columns name, start_s, end_s (a header row; further columns ignored)."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8-sig")
    except OSError as exc:
        raise SegmentError(f"{path}: cannot read the segments file: {exc.strerror or exc}") from None
    reader = csv.DictReader(io.StringIO(text))
    missing = [c for c in SEGMENT_COLUMNS if c not in (reader.fieldnames or [])]
    if missing:
        raise SegmentError(f"{path}: the segments file needs the columns name, start_s, end_s "
                           f"(missing: {', '.join(missing)})")
    segments = [_segment(row["name"] or "", row["start_s"] or "", row["end_s"] or "", f"{path} line {n}")
                for n, row in enumerate(reader, start=2)]
    if not segments:
        raise SegmentError(f"{path}: the segments file names no segment")
    return segments


def check_segments(segments: Sequence[Segment], duration_s: float | None = None) -> list[Segment]:
    """The segments in time order; SegmentError for a repeated name, an overlap or a segment
    that ends after the recording (``duration_s``, when known)."""
    seen: set[str] = set()
    for s in segments:
        if s.name in seen:
            raise SegmentError(f"segment name {s.name} is used twice")
        seen.add(s.name)
    ordered = sorted(segments, key=lambda s: (s.start_s, s.end_s))
    for a, b in zip(ordered, ordered[1:], strict=False):
        if b.start_s < a.end_s:
            raise SegmentError(f"segments {a.name} ({a.start_s:g}-{a.end_s:g} s) and {b.name} "
                               f"({b.start_s:g}-{b.end_s:g} s) overlap")
    if duration_s is not None:
        for s in ordered:
            if s.end_s > duration_s + 1e-9:
                raise SegmentError(f"segment {s.name} ends at {s.end_s:g} s, after the recording's end at "
                                   f"{duration_s:g} s")
    return ordered


@dataclass(frozen=True)
class SegmentPlan:
    """What to split by: the segments, the time bin, the reference and the negative control."""

    segments: tuple[Segment, ...]
    bin_s: float = DEFAULT_BIN_S
    reference: str | None = None
    control: str | None = None

    def __post_init__(self) -> None:
        if not self.segments:
            raise SegmentError("no segments given")
        names = [s.name for s in self.segments]
        if not (math.isfinite(self.bin_s) and self.bin_s > 0):
            raise SegmentError(f"the time bin must be a positive number of seconds, not {self.bin_s:g}")
        for option, name in (("--reference", self.reference), ("--control", self.control)):
            if name is not None and name not in names:
                raise SegmentError(f"{option} {name}: no such segment (segments: {', '.join(names)})")
        if self.control is not None and all(n == self.control for n in names):
            raise SegmentError(f"segment {self.control} is the negative control; another segment is needed as the reference")
        if self.control is not None and self.control == self.reference_name:
            raise SegmentError(f"segment {self.control} cannot be both the reference and the negative control")

    @property
    def reference_name(self) -> str:
        if self.reference is not None:
            return self.reference
        return next(s.name for s in sorted(self.segments, key=lambda s: s.start_s) if s.name != self.control)

    def checked(self, duration_s: float) -> SegmentPlan:
        return SegmentPlan(tuple(check_segments(self.segments, duration_s)), self.bin_s, self.reference,
                           self.control)

    def as_dict(self) -> dict:
        return {"segments": [{"name": s.name, "start_s": s.start_s, "end_s": s.end_s} for s in self.segments],
                "bin_s": self.bin_s, "reference": self.reference_name, "control": self.control,
                "rule": "an event counts in the segment where it starts; status-epilepticus-like time is "
                        "split at segment edges"}


def parse_bin(text: str) -> float:
    """A time bin: seconds, with an optional unit s or min (``60s``, ``2min``, ``30``)."""
    match = re.fullmatch(r"\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*(s|sec|min|m)?\s*", text)
    if not match:
        raise SegmentError(f"--bin {text!r}: expected a length such as 60s or 2min")
    value = float(match.group(1)) * (60.0 if match.group(2) in ("min", "m") else 1.0)
    if value <= 0:
        raise SegmentError(f"--bin {text!r}: the bin must be longer than zero")
    return value


def segment_of(t: float, segments: Iterable[Segment]) -> Segment | None:
    """The segment holding time t (an event's start), None in a gap."""
    for s in segments:
        if s.holds(t):
            return s
    return None


# ---------------------------------------------------------------------------------------------
# Metrics


def _mean(values: Sequence[float]) -> float:
    return statistics.fmean(values) if values else math.nan


def _median(values: Sequence[float]) -> float:
    return statistics.median(values) if values else math.nan


def _per_minute(count: float, seconds: float, electrodes: int = 1) -> float:
    return count / (electrodes * seconds / 60.0) if seconds > 0 and electrodes > 0 else math.nan


def _electrode_values(events: Sequence, span: Segment) -> dict:
    """The metrics of one electrode's events (all its kinds) within one span."""
    seizures = sorted((e for e in events if e.kind == SEIZURE and span.holds(e.start_s)), key=lambda e: e.start_s)
    starts = [float(e.start_s) for e in seizures]
    intervals = [b - a for a, b in zip(starts, starts[1:], strict=False)]
    discharges = sum(1 for e in events if e.kind == DISCHARGE and span.holds(e.start_s))
    se_time = math.fsum(span.overlap_s(float(e.start_s), float(e.end_s)) for e in events if e.kind == STATUS_EPILEPTICUS)
    durations = [float(e.duration_s) for e in seizures]
    return {"seizure_count": len(seizures), "durations": durations, "intervals": intervals,
            "discharge_count": discharges, "se_time_s": se_time}


def _by_electrode(events: Iterable, positions: Sequence[tuple[int, int]], masked) -> dict:
    masked = set(masked or ())
    table: dict[tuple[int, int], list] = {(int(r), int(c)): [] for r, c in positions if (int(r), int(c)) not in masked}
    for e in events:
        key = (int(e.row), int(e.col))
        if key in table:
            table[key].append(e)
    return table


ELECTRODE_COLUMNS = ("segment", "start_s", "end_s", "row", "col", "label", "seizure_count", "seizure_rate_per_min",
                     "seizure_mean_duration_s", "seizure_total_duration_s", "iei_mean_s", "iei_median_s",
                     "iei_count", "discharge_count", "discharge_rate_per_min", "se_time_s", "focus_onsets",
                     "seizure_rate_change_per_min")


def _foci(episodes: Iterable, span: Segment) -> list:
    """The foci of seizure-like episodes that start in the span (a focus counts where it starts)."""
    return [f for e in episodes if e.kind == SEIZURE for f in (getattr(e, "foci", None) or ())
            if span.holds(float(f.start_s))]


def electrode_rows(events: Iterable, positions: Sequence[tuple[int, int]], plan: SegmentPlan,
                   masked=(), episodes: Iterable = ()) -> list[dict]:
    """One row per segment and unmasked electrode (ELECTRODE_COLUMNS); the change is the
    electrode's seizure-like rate minus its rate in the reference segment, the focus onsets the
    foci of the segment's seizure-like episodes whose onset electrode it is."""
    table = _by_electrode(events, positions, masked)
    episodes = list(episodes)
    rows = []
    reference_rate = {}
    reference = next(s for s in plan.segments if s.name == plan.reference_name)
    for key, evs in table.items():
        v = _electrode_values(evs, reference)
        reference_rate[key] = _per_minute(v["seizure_count"], reference.length_s)
    for span in plan.segments:
        onsets: dict[tuple[int, int], int] = {}
        for f in _foci(episodes, span):
            onsets[(int(f.onset_row), int(f.onset_col))] = onsets.get((int(f.onset_row), int(f.onset_col)), 0) + 1
        for (row, col), evs in table.items():
            v = _electrode_values(evs, span)
            rate = _per_minute(v["seizure_count"], span.length_s)
            rows.append({
                "segment": span.name, "start_s": span.start_s, "end_s": span.end_s, "row": row, "col": col,
                "label": f"R{row}C{col}", "seizure_count": v["seizure_count"], "seizure_rate_per_min": rate,
                "seizure_mean_duration_s": _mean(v["durations"]),
                "seizure_total_duration_s": math.fsum(v["durations"]),
                "iei_mean_s": _mean(v["intervals"]), "iei_median_s": _median(v["intervals"]),
                "iei_count": len(v["intervals"]), "discharge_count": v["discharge_count"],
                "discharge_rate_per_min": _per_minute(v["discharge_count"], span.length_s),
                "se_time_s": v["se_time_s"], "focus_onsets": onsets.get((row, col), 0),
                "seizure_rate_change_per_min": rate - reference_rate[(row, col)],
            })
    return rows


# The slice-wide metrics of one segment: every column of the study table after its keys.
SLICE_METRICS = ("length_s", "electrodes", "active_electrodes", "seizure_count", "seizure_rate",
                 "seizure_mean_duration_s", "seizure_time_s", "iei_mean_s", "iei_median_s", "discharge_count",
                 "discharge_rate", "se_time_s", "episodes", "episode_rate", "se_episodes", "foci")


def slice_values(table: dict, span: Segment, episodes: Iterable = ()) -> dict:
    """The slice-wide metrics (SLICE_METRICS) of one span, from the events by electrode."""
    per = [_electrode_values(evs, span) for evs in table.values()]
    n = len(per)
    durations = [d for v in per for d in v["durations"]]
    intervals = [i for v in per for i in v["intervals"]]
    seizures = sum(v["seizure_count"] for v in per)
    discharges = sum(v["discharge_count"] for v in per)
    episodes = list(episodes)
    seizure_episodes = sum(1 for e in episodes if e.kind == SEIZURE and span.holds(float(e.start_s)))
    return {
        "length_s": span.length_s, "electrodes": n,
        "active_electrodes": sum(1 for v in per if v["seizure_count"]),
        "seizure_count": seizures, "seizure_rate": _per_minute(seizures, span.length_s, n),
        "seizure_mean_duration_s": _mean(durations),
        "seizure_time_s": math.fsum(durations) / n if n else math.nan,
        "iei_mean_s": _mean(intervals), "iei_median_s": _median(intervals),
        "discharge_count": discharges, "discharge_rate": _per_minute(discharges, span.length_s, n),
        "se_time_s": math.fsum(v["se_time_s"] for v in per) / n if n else math.nan,
        "episodes": seizure_episodes, "episode_rate": _per_minute(seizure_episodes, span.length_s),
        "se_episodes": sum(1 for e in episodes if e.kind == STATUS_EPILEPTICUS and span.holds(float(e.start_s))),
        "foci": len(_foci(episodes, span)),
    }


def segment_summary(events: Iterable, episodes: Iterable, positions: Sequence[tuple[int, int]], plan: SegmentPlan,
                    masked=()) -> list[dict]:
    """One dict per segment: its name, start, end, and every slice-wide metric."""
    table = _by_electrode(events, positions, masked)
    episodes = list(episodes)
    return [{"segment": s.name, "start_s": s.start_s, "end_s": s.end_s, **slice_values(table, s, episodes)}
            for s in plan.segments]


BIN_COLUMNS = ("bin", "start_s", "end_s", "segment", "electrodes", "seizure_count", "seizure_rate", "discharge_count",
               "discharge_rate", "se_time_s", "seizure_rate_relative", "discharge_rate_relative")


def bin_rows(events: Iterable, positions: Sequence[tuple[int, int]], duration_s: float, plan: SegmentPlan,
             masked=()) -> list[dict]:
    """Slice-wide rates per time bin from 0 s (the last bin may be shorter), with each rate also
    divided by the reference segment's rate (nan when that rate is zero)."""
    table = _by_electrode(events, positions, masked)
    reference = next(s for s in plan.segments if s.name == plan.reference_name)
    ref = slice_values(table, reference)
    rows = []
    count = max(1, math.ceil(duration_s / plan.bin_s - 1e-9))
    for k in range(count):
        span = Segment(f"bin{k + 1}", k * plan.bin_s, min(duration_s, (k + 1) * plan.bin_s))
        if span.length_s <= 0:
            break
        v = slice_values(table, span)
        home = next((s.name for s in plan.segments if s.start_s <= span.start_s and span.end_s <= s.end_s), "")
        rows.append({
            "bin": k + 1, "start_s": span.start_s, "end_s": span.end_s, "segment": home, "electrodes": v["electrodes"],
            "seizure_count": v["seizure_count"], "seizure_rate": v["seizure_rate"],
            "discharge_count": v["discharge_count"], "discharge_rate": v["discharge_rate"], "se_time_s": v["se_time_s"],
            "seizure_rate_relative": v["seizure_rate"] / ref["seizure_rate"] if ref["seizure_rate"] > 0 else math.nan,
            "discharge_rate_relative": (v["discharge_rate"] / ref["discharge_rate"] if ref["discharge_rate"] > 0
                                        else math.nan),
        })
    return rows


def false_alarm_rate(events: Iterable, positions: Sequence[tuple[int, int]], plan: SegmentPlan,
                     masked=()) -> dict | None:
    """Events of every kind per hour in the negative-control segment (a blocker such as TTX,
    where nothing real can happen), slice-wide and per electrode, with exact Poisson 95 %
    intervals; None without a control segment."""
    if plan.control is None:
        return None
    from .extras import require

    require("stats", "--control")
    from statsmodels.stats.rates import confint_poisson

    table = _by_electrode(events, positions, masked)
    span = next(s for s in plan.segments if s.name == plan.control)
    count = sum(1 for evs in table.values() for e in evs if span.holds(float(e.start_s)))
    hours = span.length_s / 3600.0
    n = len(table)
    low, high = (float(v) for v in confint_poisson(count, hours, method="exact-c"))
    return {"segment": span.name, "events": count, "hours": hours, "electrodes": n,
            "per_hour": count / hours, "per_hour_low": low, "per_hour_high": high,
            "per_electrode_hour": count / hours / n if n else math.nan,
            "per_electrode_hour_low": low / n if n else math.nan,
            "per_electrode_hour_high": high / n if n else math.nan,
            "interval": "exact Poisson 95 %"}


# ---------------------------------------------------------------------------------------------
# Files


def _cell(value) -> str:
    if isinstance(value, float):
        return "nan" if math.isnan(value) else repr(value)
    return str(value)


def csv_text(columns: Sequence[str], rows: Iterable[dict]) -> str:
    buffer = io.StringIO(newline="")
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([_cell(row[c]) for c in columns])
    return buffer.getvalue()


@dataclass(frozen=True)
class LoadedEvent:
    row: int
    col: int
    kind: str
    start_s: float
    end_s: float
    duration_s: float


@dataclass(frozen=True)
class LoadedFocus:
    onset_row: int
    onset_col: int
    start_s: float


@dataclass(frozen=True)
class LoadedEpisode:
    kind: str
    start_s: float
    foci: tuple = ()


def load_analysis(folder: str | Path, *, reviewed: bool = True) -> tuple[list, list, list[tuple[int, int]], dict]:
    """Events, episodes, electrode positions and summary of an analysis folder (korvane analyze).

    With ``reviewed`` the events are the reviewed ones where the folder holds a review.json
    (reviewed.analysis_events: rejected events gone, added and changed ones in, episodes grouped
    again), and the summary gets ``"review"``, the review's one-line account ("" without one).
    A review.json that cannot be used raises reviewed.ReviewError.
    """
    import json

    folder = Path(folder)
    summary = json.loads((folder / "summary.json").read_text())
    with open(folder / "channels.csv", newline="") as f:
        positions = [(int(r["row"]), int(r["col"])) for r in csv.DictReader(f)]
    if reviewed:
        from .reviewed import analysis_events

        events, episodes, text = analysis_events(folder)
        return events, episodes, positions, {**summary, "review": text}
    with open(folder / "events.csv", newline="") as f:
        events = [LoadedEvent(int(r["row"]), int(r["col"]), r["kind"], float(r["start_s"]), float(r["end_s"]),
                              float(r["duration_s"])) for r in csv.DictReader(f)]
    foci: dict[str, list] = {}
    if (folder / "foci.csv").is_file():
        with open(folder / "foci.csv", newline="") as f:
            for r in csv.DictReader(f):
                foci.setdefault(r["episode"], []).append(LoadedFocus(int(r["onset_row"]), int(r["onset_col"]),
                                                                     float(r["start_s"])))
    episodes = []
    if (folder / "episodes.csv").is_file():
        with open(folder / "episodes.csv", newline="") as f:
            episodes = [LoadedEpisode(r["kind"], float(r["start_s"]), tuple(foci.get(r["episode"], ())))
                        for r in csv.DictReader(f)]
    return events, episodes, positions, summary


def write_segment_outputs(out: Path, events: Sequence, episodes: Sequence, positions: Sequence[tuple[int, int]],
                          duration_s: float, plan: SegmentPlan, *, masked=(), figure: bool = True,
                          title: str = "") -> tuple[list[str], dict]:
    """Writes segments.csv, bins.csv and (with ``figure``) segments.png into out; returns the
    names written and the part of summary.json about the segments."""
    from .files import atomic_write

    events = list(events)
    episodes = list(episodes)
    per_electrode = electrode_rows(events, positions, plan, masked, episodes)
    bins = bin_rows(events, positions, duration_s, plan, masked)
    names = ["segments.csv", "bins.csv"]
    for name, text in (("segments.csv", csv_text(ELECTRODE_COLUMNS, per_electrode)),
                       ("bins.csv", csv_text(BIN_COLUMNS, bins))):
        data = text.encode()
        atomic_write(out / name, lambda h, data=data: h.write(data))
    if figure:
        from .segment_figures import plot_segments

        fig = plot_segments(bins, per_electrode, plan, positions, masked=masked, title=title)
        buffer = io.BytesIO()
        fig.savefig(buffer, format="png", dpi=110)
        image = buffer.getvalue()
        atomic_write(out / "segments.png", lambda h: h.write(image))
        names.append("segments.png")
    part = {**plan.as_dict(), "masked": sorted([list(p) for p in masked or ()]),
            "per_segment": segment_summary(events, episodes, positions, plan, masked)}
    control = false_alarm_rate(events, positions, plan, masked)
    if control is not None:
        part["false_alarms"] = control
    return names, part


# ---------------------------------------------------------------------------------------------
# Command line


def add_segment_arguments(parser) -> None:
    """--segment, --segments, --bin, --reference and --control of a command's parser."""
    group = parser.add_argument_group("segments (conditions within one recording)")
    group.add_argument("--segment", action="append", default=[], metavar="NAME=START:END",
                       help="a segment in seconds, e.g. control=0:600 (repeatable; gaps allowed, no overlaps)")
    group.add_argument("--segments", metavar="FILE", help="a segments CSV with columns name, start_s, end_s")
    group.add_argument("--bin", default=None, metavar="LENGTH",
                       help=f"time bin of bins.csv, e.g. 60s or 2min (default {DEFAULT_BIN_S:g}s)")
    group.add_argument("--reference", metavar="NAME", help="segment the rates are normalised to (default: the first)")
    group.add_argument("--control", metavar="NAME",
                       help="negative-control segment (e.g. ttx): its events per hour are the detector's "
                            "false-alarm rate")


def plan_from_args(args) -> SegmentPlan | None:
    """The SegmentPlan of parsed arguments, None without segments; SegmentError for bad ones."""
    segments = [parse_segment(text) for text in args.segment]
    if args.segments:
        segments += read_segments_csv(args.segments)
    if not segments:
        for option in ("bin", "reference", "control"):
            if getattr(args, option) is not None:
                raise SegmentError(f"--{option} needs segments (--segment or --segments)")
        return None
    segments = check_segments(segments)
    return SegmentPlan(tuple(segments), parse_bin(args.bin) if args.bin is not None else DEFAULT_BIN_S,
                       args.reference, args.control)


def summary_lines(part: dict) -> list[str]:
    """The lines korvane analyze prints about the segments."""
    lines = []
    for s in part["per_segment"]:
        lines.append(f"segment     {s['segment']} {s['start_s']:g}-{s['end_s']:g} s: "
                     f"{s['seizure_count']} seizure-like ({s['seizure_rate']:.3g}/min per electrode), "
                     f"{s['discharge_count']} discharge, {s['episodes']} episodes")
    control = part.get("false_alarms")
    if control:
        lines.append(f"control     {control['segment']}: {control['events']} events, {control['per_hour']:.3g} per hour "
                     f"(95 % {control['per_hour_low']:.3g} to {control['per_hour_high']:.3g}) as false alarms")
    return lines
