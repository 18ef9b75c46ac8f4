"""Export of a recording's analysis to an NWB file (pynwb, the ``nwb`` extra).

What goes in:

* the electrodes table, one row per channel in channel-table order, with columns ``row``,
  ``col`` and ``label`` (R{row}C{col}) and the position within the grid in micrometres
  (``rel_x`` = Col x pitch, ``rel_y`` = Row x pitch);
* the events, one TimeIntervals table per kind (``seizure_events``, ``discharge_events``,
  ``status_epilepticus_events``; a kind without events has no table), each row with its
  electrode (a reference into the electrodes table), its mean variance and every statistic
  column of events.csv, and ``source`` (detector, or review for an event the reviewer added or
  changed) and ``verdict``. When the analysis folder holds a review.json, the events and
  episodes are the reviewed ones (see reviewed.py). ``stop_time`` is the time of the event's last sample;
* the episodes (``episodes``, a TimeIntervals table) with their onset and recruited electrodes
  as references, the onset latency of each recruited electrode and the fitted spread;
* the provenance of the analysis (summary.json) as ``source_script`` and in ``notes``;
* optionally the traces as an ElectricalSeries ``traces``: korvane's converted, mean-removed
  values, read through the engine a block at a time, written in compressed chunks, so the
  recording is never held in memory.

The file's session start is not stored in recordings; the recording file's modification time
stands in for it, and the session description says so.
"""

from __future__ import annotations

import csv
import datetime
import json
import math
import uuid
from pathlib import Path

from .files import atomic_path, display_path
from .episodes import DEFAULT_PITCH_UM, channel_label, read_episodes_csv, read_recruitment_csv
from .reviewed import reviewed_export

KIND_TABLES = {"seizure": "seizure_events", "discharge": "discharge_events",
               "status_epilepticus": "status_epilepticus_events"}
EVENT_DESCRIPTIONS = {
    "seizure": "Seizure-like events: discharge trains of 10 s or more, carried over trains within 10 s",
    "discharge": "Discharge events: trains of discharges at most 2 s apart, shorter than seizure-like events",
    "status_epilepticus": "Status-epilepticus-like events: chains of discharges with gaps up to 25 s, "
                          "lasting 5 minutes or more",
}
# events.csv columns and how they are stored: the ones not listed are floats.
_INT_COLUMNS = {"row", "col", "discharges", "episode"}
_TEXT_COLUMNS = {"kind", "label", "source", "verdict"}
_KEY_COLUMNS = ("row", "col", "kind", "start_s", "end_s")
COLUMN_DESCRIPTIONS = {
    "duration_s": "end minus start, in seconds",
    "mean_variance": "mean of the aligned moving variance over the event, in the squared unit of the signal",
    "discharges": "confirmed discharges inside the event (-1: not known)",
    "discharge_rate_hz": "discharges per second of the event",
    "peak_abs": "largest absolute value over the event, in the signal's unit",
    "line_length": "sum of absolute differences of neighbouring samples over the event, in the signal's unit",
    "episode": "number of the episode the event belongs to (-1: none)",
    "label": "electrode label R{row}C{col}",
    "source": "detector: the detector's event; review: added or changed by the reviewer",
    "verdict": "the reviewer's verdict: unreviewed, accepted, changed or added",
}


# Recordings hold nothing about the animal; these defaults say so until the user fills them in.
DEFAULT_SUBJECT = {"subject_id": "unknown", "sex": "U",
                   "description": "not stored in the recording; give species, age and sex before sharing"}


class ExportError(RuntimeError):
    """An analysis folder or recording that cannot be exported, with the reason as its message."""


def _parse_event(row: dict) -> dict:
    event = {}
    for key, text in row.items():
        if key in _TEXT_COLUMNS:
            event[key] = text
        elif key in _INT_COLUMNS:
            event[key] = int(text) if text not in ("", None) else -1
        else:
            event[key] = float(text) if text not in ("", None) else math.nan
    return event


def read_events(path) -> list[dict]:
    """events.csv as dicts, every column kept: integers, text, and floats (NaN where empty)."""
    with open(path, newline="") as handle:
        reader = csv.DictReader(handle)
        missing = [c for c in _KEY_COLUMNS if c not in (reader.fieldnames or [])]
        if missing:
            raise ExportError(f"{path}: not an events table (no column {', '.join(missing)})")
        return [_parse_event(row) for row in reader]


def _session_start(recording: Path) -> datetime.datetime:
    return datetime.datetime.fromtimestamp(recording.stat().st_mtime, tz=datetime.timezone.utc)


def _provenance(analysis: Path) -> dict:
    summary = analysis / "summary.json"
    if not summary.exists():
        return {}
    with open(summary) as handle:
        data = json.load(handle)
    return data if isinstance(data, dict) else {}


def _engine_traces(recording, buffer_gb: float):
    """A chunk iterator over korvane's values of every channel of an open engine Recording."""
    import numpy as np
    from hdmf.data_utils import GenericDataChunkIterator

    class Traces(GenericDataChunkIterator):
        def _get_data(self, selection):
            frames, channels = selection
            start, stop, _ = frames.indices(recording.frames)
            first, last, _ = channels.indices(recording.channel_count)
            return recording.read(list(range(first, last)), start, stop).T

        def _get_maxshape(self):
            return (int(recording.frames), int(recording.channel_count))

        def _get_dtype(self):
            return np.dtype(np.float64)

    return Traces(buffer_gb=buffer_gb, chunk_mb=4.0)


def export_nwb(recording, analysis_dir, out, *, traces: bool = False, pitch_um: float | None = None,
               subject: dict | None = None, overwrite: bool = False, buffer_gb: float = 0.25) -> dict:
    """Writes the analysis in ``analysis_dir`` of ``recording`` into the NWB file ``out``.

    ``subject`` holds fields of the NWB Subject (subject_id, species, sex, age as an ISO 8601
    duration such as "P21D", description, ...); recordings store none, so the defaults say so.

    Returns what was written: {"electrodes": n, "events": {kind: n}, "episodes": n, "traces": bool}.
    Raises ExportError for a missing or foreign analysis folder and a file that exists (unless
    ``overwrite``); needs pynwb (the ``nwb`` extra) and, with ``traces``, the engine.
    """
    from .extras import require

    require("nwb", "korvane export")
    import numpy as np
    from hdmf.common import DynamicTableRegion, VectorData
    from hdmf.backends.hdf5 import H5DataIO
    from pynwb import NWBHDF5IO, NWBFile
    from pynwb.ecephys import ElectricalSeries
    from pynwb.epoch import TimeIntervals
    from pynwb.file import Subject

    from .recording import inspect_recording

    recording = Path(recording)
    analysis = Path(analysis_dir)
    out = Path(out)
    events_path = analysis / "events.csv"
    if not events_path.is_file():
        raise ExportError(f"{analysis}: no events.csv (run korvane analyze first)")
    if out.exists() and not overwrite:
        raise ExportError(f"{out} exists (give another name, or overwrite)")
    info = inspect_recording(recording)
    provenance = _provenance(analysis)
    # The analysis names the facts of the recording it came from; a folder of another recording
    # would pair its events with the wrong electrodes and traces.
    facts = {"channels": info.channels, "frames": info.frames, "sampling_rate": info.sampling_rate}
    differ = [f"{k} {provenance[k]} here {v}" for k, v in facts.items() if k in provenance and provenance[k] != v]
    if differ:
        raise ExportError(f"{analysis} is the analysis of another recording than {recording.name} "
                          f"({'; '.join(differ)})")
    if pitch_um is None:
        settings = provenance.get("episode_settings")
        pitch_um = float(settings.get("pitch_um", DEFAULT_PITCH_UM)) if isinstance(settings, dict) else DEFAULT_PITCH_UM
    events = read_events(events_path)
    episodes = read_episodes_csv(analysis / "episodes.csv") if (analysis / "episodes.csv").is_file() else []
    recruitment = read_recruitment_csv(analysis / "recruitment.csv") \
        if (analysis / "recruitment.csv").is_file() else []
    reviewed = reviewed_export(analysis)
    review_note = ""
    if reviewed is not None:
        # A review.json: the reviewed events, and episodes grouped from them.
        events, episodes, recruitment, review_note = reviewed
        review_note = f" The events are the reviewed ones (review.json), {review_note}."
    else:
        events = [{**e, "source": "detector", "verdict": "unreviewed"} for e in events]

    try:
        animal = Subject(**{**DEFAULT_SUBJECT, **(subject or {})})
    except (TypeError, ValueError) as exc:
        raise ExportError(f"subject: {str(exc).splitlines()[0]}") from None
    nwbfile = NWBFile(
        session_description=f"Seizure-like event analysis of {display_path(recording.name)} by korvane "
                            f"({info.channels} channels, {info.sampling_rate:g} Hz). The session start is "
                            f"the recording file's modification time; the recording holds none.",
        identifier=str(uuid.uuid4()),
        session_start_time=_session_start(recording),
        source_script=json.dumps(provenance, sort_keys=True, allow_nan=True),
        source_script_file_name="korvane",
        experiment_description="Seizure-like, discharge and status-epilepticus-like events detected per electrode, "
                               "grouped into slice-wide episodes",
        keywords=["seizure-like events", "multi-electrode array", "epileptiform discharges"],
        subject=animal,
        notes=f"Analysis folder {display_path(analysis)}; events from events.csv, episodes from episodes.csv and "
              f"recruitment.csv; electrode pitch {pitch_um:g} um.{review_note}",
    )
    device = nwbfile.create_device(name="array", description=f"multi-electrode array, pitch {pitch_um:g} um")
    group = nwbfile.create_electrode_group(name="grid", description="the electrode grid (Row, Col)",
                                           location="unknown", device=device)
    nwbfile.add_electrode_column(name="row", description="Row of the electrode on the grid (channel table)")
    nwbfile.add_electrode_column(name="col", description="Col of the electrode on the grid (channel table)")
    nwbfile.add_electrode_column(name="label", description="electrode label R{row}C{col}")
    index_of: dict[tuple[int, int], int] = {}
    for i, (row, col) in enumerate(zip(info.rows.tolist(), info.cols.tolist(), strict=True)):
        # The ids are the channel-table indices, unique by construction; the library's check of
        # each new id against all earlier ones would make 4096 electrodes take seconds.
        nwbfile.add_electrode(location="unknown", group=group, rel_x=col * pitch_um, rel_y=row * pitch_um,
                              row=int(row), col=int(col), label=channel_label(row, col), id=i,
                              enforce_unique_id=False)
        index_of.setdefault((int(row), int(col)), i)

    def electrode(row: int, col: int) -> int:
        try:
            return index_of[(row, col)]
        except KeyError:
            raise ExportError(f"{events_path}: an event at Row {row}, Col {col}, where {recording.name} "
                              f"has no channel (is it the analysis of another recording?)") from None

    written = {"electrodes": int(info.channels), "events": {}, "episodes": 0, "traces": False}
    extra_columns = [c for c in (events[0].keys() if events else []) if c not in _KEY_COLUMNS]
    for kind, table_name in KIND_TABLES.items():
        # Ascending start times, as NWB expects of interval tables.
        rows = sorted((e for e in events if e["kind"] == kind), key=lambda e: (e["start_s"], e["row"], e["col"]))
        written["events"][kind] = len(rows)
        if not rows:
            continue
        # Whole columns at once: a row at a time costs a third of a millisecond per event, minutes
        # for the hundreds of thousands of events of a full grid.
        columns = [
            VectorData(name="start_time", description="start of the event (its first sample), s",
                       data=np.array([e["start_s"] for e in rows], dtype=np.float64)),
            VectorData(name="stop_time", description="end of the event (its last sample), s",
                       data=np.array([e["end_s"] for e in rows], dtype=np.float64)),
            DynamicTableRegion(name="electrode", description="the event's electrode", table=nwbfile.electrodes,
                               data=np.array([electrode(e["row"], e["col"]) for e in rows], dtype=np.int64)),
        ]
        for column in extra_columns:
            values = [e[column] for e in rows]
            data = np.array(values, dtype=object if column in _TEXT_COLUMNS else
                            np.int64 if column in _INT_COLUMNS else np.float64)
            columns.append(VectorData(name=column, description=COLUMN_DESCRIPTIONS.get(column, column),
                                      data=data.tolist() if column in _TEXT_COLUMNS else data))
        table = TimeIntervals(name=table_name, description=EVENT_DESCRIPTIONS[kind], columns=columns)
        nwbfile.add_time_intervals(table)

    if episodes:
        by_episode: dict[int, list] = {}
        for r in recruitment:
            by_episode.setdefault(r.episode, []).append(r)
        table = TimeIntervals(name="episodes", description="Slice-wide episodes: events of different electrodes "
                                                           "overlapping in time, chained through neighbours in time")
        columns = {
            "episode": "number of the episode", "kind": "seizure or status_epilepticus",
            "electrodes_recruited": "number of electrodes recruited",
            "interval_s": "seconds since the end of the previous episode of the same kind",
            "speed_mm_s": "speed of spread from the fitted plane, mm/s",
            "direction_deg": "direction of spread, degrees: 0 toward increasing Col, 90 toward increasing Row",
            "fit_r2": "R squared of the plane fitted to onset latency", "fit_rms_s": "RMS residual of the fit, s",
        }
        for name, description in columns.items():
            table.add_column(name=name, description=description)
        table.add_column(name="onset", description="onset electrode(s)", table=nwbfile.electrodes, index=True)
        table.add_column(name="recruited", description="recruited electrodes, by latency",
                         table=nwbfile.electrodes, index=True)
        table.add_column(name="latency_s", description="onset latency of each recruited electrode, s", index=True)
        for ep in episodes:
            members = by_episode.get(ep["episode"], [])
            onset = [electrode(r.row, r.col) for r in members if r.latency_s == 0.0]
            table.add_interval(start_time=ep["start_s"], stop_time=ep["end_s"], episode=ep["episode"],
                               kind=ep["kind"], electrodes_recruited=ep["electrodes"], interval_s=ep["interval_s"],
                               speed_mm_s=ep["speed_mm_s"], direction_deg=ep["direction_deg"], fit_r2=ep["fit_r2"],
                               fit_rms_s=ep["fit_rms_s"], onset=onset,
                               recruited=[electrode(r.row, r.col) for r in members],
                               latency_s=[r.latency_s for r in members])
        nwbfile.add_time_intervals(table)
        written["episodes"] = len(episodes)

    source = None
    if traces:
        from .engine import Recording

        source = Recording(str(recording))
        data = H5DataIO(_engine_traces(source, buffer_gb), compression="gzip", compression_opts=4)
        region = nwbfile.create_electrode_table_region(list(range(info.channels)), "every channel")
        nwbfile.add_acquisition(ElectricalSeries(
            name="traces", data=data, electrodes=region, rate=float(info.sampling_rate), starting_time=0.0,
            conversion=1e-3,
            description="korvane's converted values with each channel's mean removed (millivolts for a file "
                        "whose analog values are microvolts)"))
        written["traces"] = True

    # pynwb expects the .nwb ending on the file it writes, the temporary one included.
    try:
        with atomic_path(out, suffix=".nwb") as tmp, NWBHDF5IO(str(tmp), "w") as io:
            io.write(nwbfile)
    finally:
        if source is not None:
            source.close()
    return written


__all__ = ["ExportError", "export_nwb", "read_events"]
