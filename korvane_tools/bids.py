"""The events of an analysis as BIDS events: events.tsv and its JSON sidecar.

The layout is that of the BIDS proposal for microelectrode electrophysiology (datatype
``ecephys``): ``DIR/sub-<label>/[ses-<label>/]ecephys/sub-<label>[_ses-<label>]_task-<label>_events.tsv``
beside ``..._events.json``, and ``DIR/dataset_description.json``. One row per event, sorted by
onset: ``onset`` and ``duration`` in seconds, ``trial_type`` the kind of event (seizure,
discharge, status_epilepticus), ``channel`` the electrode's label R{row}C{col}, then the
electrode's ``row`` and ``col`` and the event's statistics. A value the analysis does not
have is ``n/a``. The sidecar describes every column, with its unit and the levels of
``trial_type``.
"""

from __future__ import annotations

import json
import math
import re
from pathlib import Path

from .events import read_events_csv
from .files import atomic_write

DATATYPE = "ecephys"
BIDS_VERSION = "1.10.0"
TSV_COLUMNS = ("onset", "duration", "trial_type", "channel", "row", "col", "end_time", "mean_variance",
               "discharges", "discharge_rate_hz", "peak_abs", "line_length", "episode")
KIND_LEVELS = {
    "seizure": "Seizure-like event: discharge trains of 10 s or more, carried over trains within 10 s",
    "discharge": "Discharge event: a train of discharges at most 2 s apart, shorter than a seizure-like event",
    "status_epilepticus": "Status-epilepticus-like event: chains of discharges with gaps up to 25 s, lasting 5 "
                          "minutes or more",
}
SIGNAL_UNIT = "mV"


def _sidecar() -> dict:
    # Values in the signal's unit: millivolts for a recording whose analog values are microvolts.
    return {
        "onset": {"LongName": "Event onset", "Description": "Time of the event's first sample from the start of "
                  "the recording", "Units": "s"},
        "duration": {"LongName": "Event duration", "Description": "Time from the event's first sample to its "
                     "last sample", "Units": "s"},
        "trial_type": {"LongName": "Event kind", "Description": "Kind of event found by the korvane detector",
                       "Levels": KIND_LEVELS},
        "channel": {"LongName": "Electrode", "Description": "Label R{row}C{col} of the electrode the event was "
                    "found on"},
        "row": {"Description": "Row of the electrode on the grid"},
        "col": {"Description": "Col of the electrode on the grid"},
        "end_time": {"Description": "Time of the event's last sample from the start of the recording",
                     "Units": "s"},
        "mean_variance": {"Description": "Mean of the aligned moving variance over the event",
                          "Units": f"{SIGNAL_UNIT}^2"},
        "discharges": {"Description": "Confirmed discharges inside the event"},
        "discharge_rate_hz": {"Description": "Discharges per second of the event", "Units": "Hz"},
        "peak_abs": {"Description": "Largest absolute value over the event", "Units": SIGNAL_UNIT},
        "line_length": {"Description": "Sum of absolute differences of neighbouring samples over the event",
                        "Units": SIGNAL_UNIT},
        "episode": {"Description": "Number of the slice-wide episode the event belongs to (n/a: none)"},
    }


def bids_label(text: str) -> str:
    """A BIDS label: letters and digits only (others dropped); ValueError when none is left."""
    label = re.sub(r"[^A-Za-z0-9]", "", str(text))
    if not label:
        raise ValueError(f"{text!r} has no letters or digits to make a BIDS label of")
    return label


def _cell(value, *, integer=False) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    if integer:
        return str(int(value))
    return repr(float(value))


def events_tsv(events) -> str:
    lines = ["\t".join(TSV_COLUMNS)]
    for e in sorted(events, key=lambda e: (e.start_s, e.row, e.col, e.kind)):
        episode = None if e.episode is None or e.episode < 0 else e.episode
        lines.append("\t".join([
            repr(float(e.start_s)), repr(float(e.duration_s)), e.kind, e.label, str(e.row), str(e.col),
            repr(float(e.end_s)), _cell(e.mean_variance), _cell(e.discharges, integer=True),
            _cell(e.discharge_rate_hz), _cell(e.peak_abs), _cell(e.line_length), _cell(episode, integer=True)]))
    return "\n".join(lines) + "\n"


def bids_paths(out_dir, subject: str, session: str | None, task: str) -> tuple[Path, Path]:
    """(events.tsv, events.json) of the layout, for the given labels."""
    sub = f"sub-{bids_label(subject)}"
    ses = f"ses-{bids_label(session)}" if session else None
    stem = "_".join(p for p in (sub, ses, f"task-{bids_label(task)}") if p)
    folder = Path(out_dir) / sub / (ses or "") / DATATYPE
    return folder / f"{stem}_events.tsv", folder / f"{stem}_events.json"


def export_bids(recording, analysis_dir, out_dir, *, subject: dict | str | None = None, session: str | None = None,
                task: str = "slice", overwrite: bool = False) -> dict:
    """Writes the events of ``analysis_dir`` as BIDS events under ``out_dir``.

    ``subject`` is the subject's label, or a subject dict whose ``subject_id`` gives it (default
    "01"). Returns {"events_tsv": path, "events_json": path, "events": n}. Refuses (FileExistsError)
    to replace an events file unless ``overwrite``.
    """
    from .nwb import ExportError

    analysis = Path(analysis_dir)
    if not (analysis / "events.csv").is_file():
        raise ExportError(f"{analysis}: no events.csv (run korvane analyze first)")
    if isinstance(subject, dict):
        subject = subject.get("subject_id")
    try:
        tsv, sidecar = bids_paths(out_dir, subject or "01", session, task)
    except ValueError as exc:
        raise ExportError(f"BIDS: {exc}") from None
    if tsv.exists() and not overwrite:
        raise ExportError(f"{tsv} exists; give another folder, or --force to overwrite it")
    events = read_events_csv(analysis / "events.csv")
    tsv.parent.mkdir(parents=True, exist_ok=True)
    text = events_tsv(events)
    atomic_write(tsv, lambda h: h.write(text.encode()))
    document = json.dumps(_sidecar(), indent=2) + "\n"
    atomic_write(sidecar, lambda h: h.write(document.encode()))
    description = Path(out_dir) / "dataset_description.json"
    if not description.exists():
        from . import __version__

        body = json.dumps({"Name": "korvane events", "BIDSVersion": BIDS_VERSION, "DatasetType": "derivative",
                           "GeneratedBy": [{"Name": "korvane", "Version": str(__version__)}]}, indent=2) + "\n"
        atomic_write(description, lambda h: h.write(body.encode()))
    return {"events_tsv": tsv, "events_json": sidecar, "events": len(events)}


__all__ = ["TSV_COLUMNS", "bids_label", "bids_paths", "events_tsv", "export_bids"]
