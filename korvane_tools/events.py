"""Event tables of korvane's results and their file forms: CSV, JSON and a pandas DataFrame.

The helpers work on any list of ``ChannelDetectionResult`` (or objects with the same attributes:
``Row``, ``Col`` and ``result`` with ``SzTimes``, ``DischargeTimes`` and ``SETimes``) and on the
engine's ``ChannelResult`` (``row``, ``col``, the three lists and, per event, ``SzStats``,
``DischargeStats``, ``SEStats``: [discharges, peak absolute value, line length]). Where the
results carry those statistics, every event gets them; otherwise those columns stay empty.
The table itself and events.csv are event_table's, available here too.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import asdict
from typing import Any

from .episodes import channel_label
from .event_table import (EVENT_COLUMNS, KIND_NAMES, KINDS, STAT_COLUMNS, STATS_OF, Event, _lists, _position,
                          events_table, read_events_csv, write_events_csv)
from .extras import require

# Seizure-like time per electrode counts both long-lasting kinds.
SEIZURE_LIKE = ("seizure", "status_epilepticus")
TOP_ELECTRODES = 5


def events_dataframe(results: Iterable, *, tolerance_s: float | None = None, review: dict | None = None):
    """The events as a pandas DataFrame with the columns of Event (pandas is optional).

    The episode column is filled by grouping the events as ``korvane analyze`` does
    (``tolerance_s``: see episodes.group_episodes). With a ``review`` (reviewed.load_review of the
    analysis folder) the frame holds the reviewed events, with the columns ``source`` and
    ``verdict`` added, and ``frame.attrs["review"]`` says what the review changed.
    """
    from .episodes import DEFAULT_TOLERANCE_S, events_with_episodes

    pd = require("pandas", "events_dataframe")
    table: Sequence[Event] = events_table(results)
    columns, text = list(EVENT_COLUMNS), ""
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
        entry: dict[str, Any] = {"row": row, "col": col, "label": channel_label(row, col), "events": {}}
        statistics = {}
        for kind, attribute in KINDS:
            events, stats = _lists(channel, attribute)
            entry["events"][kind] = [list(map(float, e)) for e in events]
            if stats is not None:
                statistics[kind] = [[int(s[0]), float(s[1]), float(s[2])] for s in stats]
        if statistics:
            entry["statistics"] = statistics
        channels.append(entry)
    data: dict[str, Any] = {"recording": recording, "event_fields": ["start_s", "end_s", "mean_variance"],
            "statistic_fields": STATISTIC_FIELDS, "units": UNITS, "channels": channels}
    if episodes is not None:
        data["episode_settings"] = episode_settings or {}
        data["episodes"] = [e.as_dict() for e in episodes]
    return data


__all__ = ["EVENT_COLUMNS", "KINDS", "KIND_NAMES", "SEIZURE_LIKE", "STATISTIC_FIELDS", "STATS_OF", "STAT_COLUMNS",
           "TOP_ELECTRODES", "UNITS", "Event", "electrode_activity", "events_dataframe", "events_json",
           "events_per_kind", "events_table", "events_to_mne_annotations", "most_active", "read_events_csv",
           "write_events_csv"]
