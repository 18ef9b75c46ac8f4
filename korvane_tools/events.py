"""Event tables of korvane's results and their file forms: CSV, JSON and a pandas DataFrame.

The helpers work on any list of ``ChannelDetectionResult`` (or objects with the same attributes:
``Row``, ``Col`` and ``result`` with ``SzTimes``, ``DischargeTimes`` and ``SETimes``).
"""

from __future__ import annotations

import csv
import io
from collections.abc import Iterable, Sequence
from dataclasses import asdict, dataclass, fields
from pathlib import Path

from .extras import require
from .files import atomic_write

# Event kinds in the order of the result lists, with the field each comes from.
KINDS = (("seizure", "SzTimes"), ("discharge", "DischargeTimes"), ("status_epilepticus", "SETimes"))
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


EVENT_COLUMNS = tuple(f.name for f in fields(Event))


def events_table(results: Iterable) -> list[Event]:
    """One Event per detected event: channels in result order, then kind, then time."""
    table = []
    for channel in results:
        row, col = int(channel.Row), int(channel.Col)
        detection = channel.result
        for kind, attribute in KINDS:
            for event in getattr(detection, attribute):
                if len(event) != 3:
                    raise ValueError(f"event of channel ({row}, {col}) in {attribute} has "
                                     f"{len(event)} values, not start, end and mean variance")
                start, end, variance = (float(v) for v in event)
                table.append(Event(row, col, kind, start, end, end - start, variance))
    return table


def events_dataframe(results: Iterable):
    """The events as a pandas DataFrame with the columns of Event (pandas is optional)."""
    pd = require("pandas", "events_dataframe")
    return pd.DataFrame([asdict(e) for e in events_table(results)], columns=list(EVENT_COLUMNS))


def events_per_kind(events: Sequence[Event]) -> dict[str, int]:
    counts = dict.fromkeys(KIND_NAMES, 0)
    for event in events:
        counts[event.kind] += 1
    return counts


def electrode_activity(results: Iterable) -> dict[tuple[int, int], dict]:
    """Per grid position: seizure-like seconds and events per kind (positions shared add up)."""
    activity: dict[tuple[int, int], dict] = {}
    for channel in results:
        activity.setdefault((int(channel.Row), int(channel.Col)),
                            {"seizure_like_s": 0.0, **dict.fromkeys(KIND_NAMES, 0)})
    for event in events_table(results):
        entry = activity[(event.row, event.col)]
        entry[event.kind] += 1
        if event.kind in SEIZURE_LIKE:
            entry["seizure_like_s"] += event.duration_s
    return activity


def most_active(results: Iterable, top: int = TOP_ELECTRODES) -> list[dict]:
    """Electrodes ranked by seizure-like time, then by event count; inactive ones left out."""
    ranked = []
    for (row, col), entry in electrode_activity(results).items():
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
        # repr keeps every bit of the doubles, so the file reads back to the very values.
        writer.writerow([e.row, e.col, e.kind, repr(e.start_s), repr(e.end_s), repr(e.duration_s),
                         repr(e.mean_variance)])
    atomic_write(target, lambda h: h.write(buffer.getvalue().encode()))


def read_events_csv(path) -> list[Event]:
    with open(path, newline="") as handle:
        return [Event(int(r["row"]), int(r["col"]), r["kind"], float(r["start_s"]), float(r["end_s"]),
                      float(r["duration_s"]), float(r["mean_variance"])) for r in csv.DictReader(handle)]


def events_json(results, recording: dict) -> dict:
    channels = []
    for channel in results:
        detection = channel.result
        channels.append({
            "row": int(channel.Row), "col": int(channel.Col),
            "events": {kind: [list(map(float, e)) for e in getattr(detection, attribute)]
                       for kind, attribute in KINDS},
        })
    return {"recording": recording, "event_fields": ["start_s", "end_s", "mean_variance"],
            "channels": channels}
