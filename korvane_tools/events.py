"""Event tables of korvane's results and their file forms: CSV, JSON and a pandas DataFrame.

The helpers work on any list of ``ChannelDetectionResult`` (or objects with the same attributes:
``Row``, ``Col`` and ``result`` with ``SzTimes``, ``DischargeTimes`` and ``SETimes``) and on the
engine's ``ChannelResult`` (``row``, ``col``, the three lists and, per event, ``SzStats``,
``DischargeStats``, ``SEStats``: [discharges, peak absolute value, line length]). Where the
results carry those statistics, every event gets them; otherwise those columns stay empty.
"""

from __future__ import annotations

import csv
import io
from collections.abc import Iterable, Sequence
from dataclasses import asdict, dataclass, field, fields
from pathlib import Path

from .episodes import channel_label

from .extras import require
from .files import atomic_write

# Event kinds in the order of the result lists, with the field each comes from.
KINDS = (("seizure", "SzTimes"), ("discharge", "DischargeTimes"), ("status_epilepticus", "SETimes"))
STATS_OF = {"SzTimes": "SzStats", "DischargeTimes": "DischargeStats", "SETimes": "SEStats"}
KIND_NAMES = tuple(kind for kind, _ in KINDS)
# Seizure-like time per electrode counts both long-lasting kinds.
SEIZURE_LIKE = ("seizure", "status_epilepticus")
TOP_ELECTRODES = 5


@dataclass(frozen=True)
class Event:
    row: int
    col: int
    kind: str
    start_s: float
    end_s: float
    duration_s: float
    mean_variance: float
    # Per-event statistics, None where the results do not carry them: confirmed discharges inside
    # the event, discharges per second of its duration, the largest |x| over it and its line length
    # (sum of |x[i+1] - x[i]|), both in the signal's unit.
    discharges: int | None = None
    discharge_rate_hz: float | None = None
    peak_abs: float | None = None
    line_length: float | None = None
    # The slice-wide episode the event belongs to (see episodes.py), once grouped.
    episode: int | None = None
    label: str = field(default="")

    def __post_init__(self) -> None:
        if not self.label:
            object.__setattr__(self, "label", channel_label(self.row, self.col))


EVENT_COLUMNS = tuple(f.name for f in fields(Event))
STAT_COLUMNS = EVENT_COLUMNS[7:]


def _position(channel) -> tuple[int, int]:
    if hasattr(channel, "Row"):
        return int(channel.Row), int(channel.Col)
    return int(channel.row), int(channel.col)


def _lists(channel, attribute: str):
    """(events, statistics or None) of one kind for a korvane result or an engine result."""
    detection = getattr(channel, "result", channel)
    stats = getattr(detection, STATS_OF[attribute], None)
    return getattr(detection, attribute), stats


def _statistics(stats, duration: float) -> dict:
    discharges, peak_abs, line_length = stats
    discharges = int(discharges)
    return {"discharges": discharges,
            "discharge_rate_hz": discharges / duration if duration > 0 else None,
            "peak_abs": float(peak_abs), "line_length": float(line_length)}


def events_table(results: Iterable) -> list[Event]:
    """One Event per detected event: channels in result order, then kind, then time."""
    table = []
    for channel in results:
        row, col = _position(channel)
        for kind, attribute in KINDS:
            events, stats = _lists(channel, attribute)
            if stats is not None and len(stats) != len(events):
                raise ValueError(f"channel ({row}, {col}) has {len(events)} events in {attribute} but "
                                 f"{len(stats)} in {STATS_OF[attribute]}")
            for i, event in enumerate(events):
                if len(event) != 3:
                    raise ValueError(f"event of channel ({row}, {col}) in {attribute} has "
                                     f"{len(event)} values, not start, end and mean variance")
                start, end, variance = (float(v) for v in event)
                # The difference of two sample times carries rounding noise (2.3299999999999983
                # for 12.34 - 10.01); a nanosecond is far below any sample period.
                duration = round(end - start, 9)
                extra = _statistics(stats[i], duration) if stats is not None else {}
                table.append(Event(row, col, kind, start, end, duration, variance, **extra))
    return table


def events_dataframe(results: Iterable, *, tolerance_s: float | None = None, review: dict | None = None):
    """The events as a pandas DataFrame with the columns of Event (pandas is optional).

    The episode column is filled by grouping the events as ``korvane analyze`` does
    (``tolerance_s``: see episodes.group_episodes). With a ``review`` (reviewed.load_review of the
    analysis folder) the frame holds the reviewed events, with the columns ``source`` and
    ``verdict`` added, and ``frame.attrs["review"]`` says what the review changed.
    """
    from .episodes import DEFAULT_TOLERANCE_S, events_with_episodes

    pd = require("pandas", "events_dataframe")
    table, columns, text = events_table(results), list(EVENT_COLUMNS), ""
    if review is not None:
        from .reviewed import REVIEWED_COLUMNS, reviewed_events

        table, text = reviewed_events(table, review)
        columns = list(REVIEWED_COLUMNS)
    events, _ = events_with_episodes(table, tolerance_s=DEFAULT_TOLERANCE_S if tolerance_s is None else tolerance_s)
    frame = pd.DataFrame([asdict(e) for e in events], columns=columns)
    if text:
        frame.attrs["review"] = text
    return frame


def events_to_mne_annotations(events, *, orig_time=None, review: dict | None = None):
    """The events as mne.Annotations, each on its electrode's channel label (MNE is optional).

    ``events`` is an event table, a DataFrame with events.csv's columns (events_dataframe) or a
    list of results. Each annotation's description is its
    kind ("seizure", "discharge", "status_epilepticus") and its channel is R{row}C{col}, the
    names to give the channels of an MNE Raw built from the same recording. With a ``review``
    (reviewed.load_review) the annotations are the reviewed events.
    """
    try:
        import mne
    except ImportError:
        raise ImportError('events_to_mne_annotations needs mne, which is not installed: pip install mne') from None
    from .mne_io import _as_events

    events = _as_events(events)
    if review is not None:
        from .reviewed import reviewed_events

        events, _ = reviewed_events(events, review)
    return mne.Annotations(onset=[e.start_s for e in events], duration=[e.duration_s for e in events],
                           description=[e.kind for e in events], orig_time=orig_time,
                           ch_names=[[e.label] for e in events])


def events_per_kind(events: Sequence[Event]) -> dict[str, int]:
    counts = dict.fromkeys(KIND_NAMES, 0)
    for event in events:
        counts[event.kind] += 1
    return counts


def electrode_activity(results: Iterable, *, events: Sequence[Event] | None = None) -> dict[tuple[int, int], dict]:
    """Per grid position: events per kind and seconds (positions shared add up).

    ``seizure_s`` counts seizure-like events only, ``status_epilepticus_s`` the
    status-epilepticus-like ones, and ``seizure_like_s`` both (the ranking's measure).
    ``events`` is ``events_table(results)`` when the caller has it already.
    """
    results = list(results)
    activity: dict[tuple[int, int], dict] = {}
    for channel in results:
        activity.setdefault(_position(channel), {"seizure_like_s": 0.0, "seizure_s": 0.0, "status_epilepticus_s": 0.0,
                                                 **dict.fromkeys(KIND_NAMES, 0)})
    for event in events_table(results) if events is None else events:
        entry = activity[(event.row, event.col)]
        entry[event.kind] += 1
        if event.kind in SEIZURE_LIKE:
            entry["seizure_like_s"] += event.duration_s
            entry[f"{event.kind}_s"] += event.duration_s
    return activity


def most_active(results: Iterable, top: int = TOP_ELECTRODES, *, events: Sequence[Event] | None = None) -> list[dict]:
    """Electrodes ranked by seizure-like time, then by event count; inactive ones left out.
    ``events`` is ``events_table(results)`` when the caller has it already."""
    ranked = []
    for (row, col), entry in electrode_activity(results, events=events).items():
        count = sum(entry[k] for k in KIND_NAMES)
        if count:
            ranked.append({"row": row, "col": col, "seizure_like_s": entry["seizure_like_s"],
                           "events": count, **{k: entry[k] for k in KIND_NAMES}})
    ranked.sort(key=lambda e: (-e["seizure_like_s"], -e["events"], e["row"], e["col"]))
    return ranked[:top]


def write_events_csv(target: Path, events: Sequence[Event]) -> None:
    buffer = io.StringIO(newline="")
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(EVENT_COLUMNS)
    for e in events:
        # repr keeps every bit of the doubles, so the file reads back to the very values; a
        # statistic the results did not carry is an empty cell.
        writer.writerow([e.row, e.col, e.kind, repr(e.start_s), repr(e.end_s), repr(e.duration_s),
                         repr(e.mean_variance)] + [_cell(getattr(e, c)) for c in STAT_COLUMNS])
    atomic_write(target, lambda h: h.write(buffer.getvalue().encode()))


def _cell(value) -> str:
    if value is None:
        return ""
    return repr(value) if isinstance(value, float) else str(value)


def _optional(text: str | None, kind):
    return None if text in (None, "") else kind(text)


def read_events_csv(path) -> list[Event]:
    """events.csv back as Events; files written before the statistic columns read too."""
    with open(path, newline="") as handle:
        return [Event(int(r["row"]), int(r["col"]), r["kind"], float(r["start_s"]), float(r["end_s"]),
                      float(r["duration_s"]), float(r["mean_variance"]),
                      discharges=_optional(r.get("discharges"), int),
                      discharge_rate_hz=_optional(r.get("discharge_rate_hz"), float),
                      peak_abs=_optional(r.get("peak_abs"), float), line_length=_optional(r.get("line_length"), float),
                      episode=_optional(r.get("episode"), int), label=r.get("label") or "")
                for r in csv.DictReader(handle)]


STATISTIC_FIELDS = ["discharges", "peak_abs", "line_length"]
UNITS = {"start_s": "s", "end_s": "s", "mean_variance": "signal unit squared", "peak_abs": "signal unit",
         "line_length": "signal unit", "discharge_rate_hz": "1/s", "latency_s": "s", "speed_mm_s": "mm/s",
         "direction_deg": "degrees: 0 toward increasing Col, 90 toward increasing Row",
         "signal unit": "korvane's converted values: millivolts for a file whose analog values are microvolts"}


def events_json(results, recording: dict, *, episodes=None, episode_settings: dict | None = None) -> dict:
    """The recording's facts, every channel's events (and their statistics where the results
    carry them) and, when given, the episodes with their recruitment."""
    channels = []
    for channel in results:
        row, col = _position(channel)
        entry = {"row": row, "col": col, "label": channel_label(row, col), "events": {}}
        statistics = {}
        for kind, attribute in KINDS:
            events, stats = _lists(channel, attribute)
            entry["events"][kind] = [list(map(float, e)) for e in events]
            if stats is not None:
                statistics[kind] = [[int(s[0]), float(s[1]), float(s[2])] for s in stats]
        if statistics:
            entry["statistics"] = statistics
        channels.append(entry)
    data = {"recording": recording, "event_fields": ["start_s", "end_s", "mean_variance"],
            "statistic_fields": STATISTIC_FIELDS, "units": UNITS, "channels": channels}
    if episodes is not None:
        data["episode_settings"] = episode_settings or {}
        data["episodes"] = [e.as_dict() for e in episodes]
    return data
