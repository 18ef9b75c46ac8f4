"""The event table of korvane's results: one Event per detected event, and events.csv.

``events_table`` takes any list of ``ChannelDetectionResult`` (or objects with the same
attributes: ``Row``, ``Col`` and ``result`` with ``SzTimes``, ``DischargeTimes`` and ``SETimes``)
or the engine's ``ChannelResult`` (``row``, ``col``, the three lists and, per event, ``SzStats``,
``DischargeStats``, ``SEStats``: [discharges, peak absolute value, line length]). Where the
results carry those statistics, every event gets them; otherwise those fields stay None.
events.py builds the table's other forms on it (JSON, DataFrame, MNE annotations, rankings).
"""

from __future__ import annotations

import csv
import io
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field, fields
from pathlib import Path

from .episodes import channel_label
from .files import atomic_write

# Event kinds in the order of the result lists, with the field each comes from.
KINDS = (("seizure", "SzTimes"), ("discharge", "DischargeTimes"), ("status_epilepticus", "SETimes"))
STATS_OF = {"SzTimes": "SzStats", "DischargeTimes": "DischargeStats", "SETimes": "SEStats"}
KIND_NAMES = tuple(kind for kind, _ in KINDS)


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
