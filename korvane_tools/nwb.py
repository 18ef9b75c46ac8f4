"""Export of a recording's analysis to an NWB file (pynwb, the ``nwb`` extra).

What goes in:

* the electrodes table, one row per channel in channel-table order, with columns ``row``,
  ``col`` and ``label`` (R{row}C{col}), the position within the grid in micrometres
  (``rel_x`` = Col x pitch, ``rel_y`` = Row x pitch) and the detector's diagnostics of each
  channel from channels.csv (baseline window, thresholds H and thrV, ...);
* the events as core EventsTables under ``/events``, one per kind (``seizure_events``,
  ``discharge_events``, ``status_epilepticus_events``; a kind without events has no table):
  ``timestamp`` (the event's first sample), ``duration``, ``electrode`` (a reference into the
  electrodes table), ``end_time`` (its last sample), the mean variance and every statistic
  column of events.csv, with ``source_description`` naming the detector;
* the same events as TimeIntervals tables under ``/intervals`` (same names), for readers that
  predate EventsTable; ``stop_time`` is the time of the event's last sample. Both carry
  ``source`` (detector, or review for an event the reviewer added or changed) and ``verdict``;
  when the analysis folder holds a review.json, the events and episodes are the reviewed ones
  (see reviewed.py);
* the episodes (``episodes``, a TimeIntervals table) with their onset and recruited electrodes
  as references, the onset latency of each recruited electrode and the fitted spread;
* the provenance of the analysis (summary.json) as ``source_script`` and in ``notes``;
* optionally the traces as an ElectricalSeries ``traces``: the recording's stored 16-bit codes,
  unchanged, with ``conversion`` and ``offset`` giving volts, chunked by time and channel and
  compressed, read through the engine a block at a time. The exact conversion the analysis
  applies and every channel's mean are stored beside them (``processing/korvane``), so that
  ``read_traces`` rebuilds the analysed values bit for bit.

The tables are built a column at a time: adding rows one by one costs a third of a millisecond
per row, minutes for the hundreds of thousands of events of a full grid.
"""

from __future__ import annotations

import csv
import datetime
import json
import math
import re
import uuid
from dataclasses import dataclass, field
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
SOURCE_DESCRIPTION = ("korvane detector: per electrode, discharges pass an amplitude threshold H and a "
                      "moving-variance threshold thrV, both derived from a quiet baseline window of the same "
                      "channel; discharges are classified into seizure-like, discharge and "
                      "status-epilepticus-like events")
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
# channels.csv columns as electrodes columns: name -> (type, description).
DIAGNOSTIC_COLUMNS = {
    "has_baseline": (bool, "the detector found a baseline window on this channel"),
    "baseline_start": (float, "start of the channel's baseline window, s (NaN: none)"),
    "baseline_end": (float, "end of the channel's baseline window, s (NaN: none)"),
    "baseline_pass": (int, "pass of the baseline search that accepted the window (0: pinned, -1: none)"),
    "baseline_cut_short": (bool, "the baseline window is shorter than 2 minutes, cut by the end of the signal"),
    "thr": (float, "threshold m + a sqrt(v) of the accepting pass of the baseline search"),
    "H": (float, "amplitude threshold H of the channel, in the signal's unit"),
    "thrV": (float, "moving-variance threshold thrV of the channel, in the squared unit of the signal"),
    "baseline_mean": (float, "mean of |x| over the baseline window"),
    "baseline_variance": (float, "variance of |x| over the baseline window"),
    "quietest_variance": (float, "variance of |x| of the quietest full 2-minute window"),
    "amplitude_candidates": (int, "samples with |x| > H (-1: not known)"),
    "discharges": (int, "confirmed discharges of the channel (-1: not known)"),
}
TRACES_NAME = "traces"
PROCESSING_NAME = "korvane"
CONVERSION_TABLE = "trace_conversion"
MEANS_COLUMN = "korvane_mean"
# NWB stores volts; korvane's values are millivolts for a file whose analog values are microvolts.
VOLTS_PER_UNIT = 1e-3


class ExportError(RuntimeError):
    """An analysis folder or recording that cannot be exported, with the reason as its message."""


# --- metadata -----------------------------------------------------------------------------

# ISO 8601 durations (P21D, P3W, P1Y2M, PT36H, P2.5D) and the ranges NWB allows (P20D/P23D, P20D/).
_NUMBER = r"\d+(?:[.,]\d+)?"
_DURATION = (rf"P(?!$)(?:{_NUMBER}Y)?(?:{_NUMBER}M)?(?:{_NUMBER}W)?(?:{_NUMBER}D)?"
             rf"(?:T(?=\d)(?:{_NUMBER}H)?(?:{_NUMBER}M)?(?:{_NUMBER}S)?)?")
_AGE = re.compile(rf"{_DURATION}|{_DURATION}/(?:{_DURATION})?|/{_DURATION}")
# A Latin binomial (optionally with a subspecies) or an NCBI taxonomy term.
_BINOMIAL = re.compile(r"[A-Z][a-z]+ [a-z]+(?: [a-z]+)?")
_TAXON = re.compile(r"https?://purl\.obolibrary\.org/obo/NCBITaxon_\d+")
KNOWN_SPECIES = {
    "mouse": "Mus musculus", "rat": "Rattus norvegicus", "human": "Homo sapiens",
    "zebrafish": "Danio rerio", "macaque": "Macaca mulatta", "rhesus macaque": "Macaca mulatta",
    "ferret": "Mustela putorius furo", "guinea pig": "Cavia porcellus", "pig": "Sus scrofa",
    "marmoset": "Callithrix jacchus", "chicken": "Gallus gallus", "cat": "Felis catus",
}
SEXES = {"M": "male", "F": "female", "U": "unknown", "O": "other"}
SUBJECT_FIELDS = ("subject_id", "species", "age", "sex", "strain", "genotype", "description",
                  "date_of_birth", "weight")
# The subject fields nwbinspector calls critical when missing, with the option that fills each.
CRITICAL_SUBJECT = {"subject_id": "--subject subject_id=slice1", "age": "--subject age=P21D",
                    "sex": "--subject sex=M"}


def check_subject(subject: dict | None) -> dict:
    """The subject's fields checked and put in the forms NWB wants; ExportError names a wrong one.

    ``age`` is an ISO 8601 duration ("P21D", "P3W") or a range of them ("P20D/P23D");
    ``species`` a Latin binomial ("Mus musculus"), an NCBI taxonomy term or a common name that
    has one ("mouse" becomes "Mus musculus"); ``sex`` one of M, F, U, O.
    """
    checked = {}
    for key, value in (subject or {}).items():
        if key not in SUBJECT_FIELDS:
            raise ExportError(f"subject: unknown field {key!r} (fields: {', '.join(SUBJECT_FIELDS)})")
        if not isinstance(value, str):
            checked[key] = value
            continue
        value = value.strip()
        if key == "age" and not _AGE.fullmatch(value):
            raise ExportError(f"subject: age {value!r} is not an ISO 8601 duration: P21D for 21 days, P3W for "
                              f"3 weeks, P1Y2M for 14 months, P20D/P23D for a range")
        if key == "species":
            value = KNOWN_SPECIES.get(value.lower(), value)
            if not (_BINOMIAL.fullmatch(value) or _TAXON.fullmatch(value)):
                raise ExportError(f"subject: species {value!r} is neither a Latin binomial ('Mus musculus', "
                                  f"'Rattus norvegicus'), an NCBI taxonomy term nor a known name "
                                  f"({', '.join(sorted(KNOWN_SPECIES))})")
        if key == "sex":
            value = value.upper()
            if value not in SEXES:
                raise ExportError(f"subject: sex {value!r} is not one of M, F, U (unknown), O (other)")
        if key == "date_of_birth":
            value = parse_time(value, "subject: date_of_birth")
        checked[key] = value
    return checked


def parse_time(text: str, what: str = "--session-start") -> datetime.datetime:
    """An ISO 8601 date and time with its time zone (2026-03-01T14:30:00+01:00, ...Z)."""
    try:
        value = datetime.datetime.fromisoformat(text.strip().replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        raise ExportError(f"{what}: {text!r} is not an ISO 8601 date and time, such as "
                          f"2026-03-01T14:30:00+01:00") from None
    if value.tzinfo is None:
        raise ExportError(f"{what}: {text!r} has no time zone; add it, as in {value.isoformat()}+01:00 or "
                          f"{value.isoformat()}Z for UTC")
    return value


def missing_critical(subject: dict | None) -> str | None:
    """One line naming the subject fields whose absence nwbinspector calls critical, or None."""
    subject = subject or {}
    missing = [name for name in CRITICAL_SUBJECT if subject.get(name) in (None, "")]
    if "age" in missing and subject.get("date_of_birth"):
        missing.remove("age")
    if not missing:
        return None
    return (f"nwbinspector will call the file critical: no subject {', '.join(missing)} "
            f"(give {' '.join(CRITICAL_SUBJECT[name] for name in missing)})")


@dataclass
class Metadata:
    """What recordings do not hold about a session; the defaults say so."""

    experimenter: list[str] = field(default_factory=list)
    institution: str | None = None
    lab: str | None = None
    location: str | None = None        # of the electrodes: a brain area, slice region, ...
    session_start: datetime.datetime | str | None = None  # default: the recording file's modification time
    subject: dict = field(default_factory=dict)


# --- reading the analysis -----------------------------------------------------------------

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


def read_event_columns(path) -> dict:
    """events.csv as NumPy columns: integers (-1 where empty), text (object) and floats (NaN where empty)."""
    import numpy as np

    with open(path, newline="") as handle:
        reader = csv.reader(handle)
        header = next(reader, None) or []
        missing = [c for c in _KEY_COLUMNS if c not in header]
        if missing:
            raise ExportError(f"{path}: not an events table (no column {', '.join(missing)})")
        cells = list(zip(*reader, strict=True)) or [()] * len(header)
    columns = {}
    for name, values in zip(header, cells, strict=True):
        if name in _TEXT_COLUMNS:
            columns[name] = np.array(values, dtype=object)
        elif name in _INT_COLUMNS:
            columns[name] = np.array([int(v) if v else -1 for v in values], dtype=np.int64)
        else:
            columns[name] = np.array([float(v) if v else math.nan for v in values], dtype=np.float64)
    return columns


def _columns_of(rows: list[dict], names: list[str]) -> dict:
    """Event dicts (reviewed_export's) as the columns read_event_columns gives, plus source and verdict."""
    import numpy as np

    names = [n for n in names if n not in ("source", "verdict")] + ["source", "verdict"]
    columns = {}
    for name in names:
        values = [r.get(name) for r in rows]
        if name in _TEXT_COLUMNS:
            columns[name] = np.array([v if v is not None else "" for v in values], dtype=object)
        elif name in _INT_COLUMNS:
            columns[name] = np.array([-1 if v is None else int(v) for v in values], dtype=np.int64)
        else:
            columns[name] = np.array([math.nan if v is None else float(v) for v in values], dtype=np.float64)
    return columns


def _electrode_indices(rows, cols, grid_rows, grid_cols, events_path, name):
    """The electrodes-table index of each (row, col): the first channel at that position."""
    import numpy as np

    keys = grid_rows * (1 << 32) + grid_cols
    order = np.argsort(keys, kind="stable")
    wanted = rows * (1 << 32) + cols
    found = np.searchsorted(keys[order], wanted)
    found = np.minimum(found, max(len(keys) - 1, 0))
    hit = (keys[order][found] == wanted) if len(keys) else np.zeros(len(wanted), dtype=bool)
    if not hit.all():
        i = int(np.flatnonzero(~hit)[0])
        raise ExportError(f"{events_path}: an event at Row {rows[i]}, Col {cols[i]}, where {name} "
                          f"has no channel (is it the analysis of another recording?)")
    return order[found].astype(np.int64)


def _diagnostic_value(kind, text: str):
    if kind is bool:
        return text == "true"
    if kind is int:
        return int(text) if text else -1
    return float(text) if text else math.nan


def read_channel_diagnostics(path, rows, cols) -> dict[str, list] | None:
    """channels.csv as columns in channel-table order; None without the file.

    Raises ExportError when its channels are not those of the recording, in its order.
    """
    path = Path(path)
    if not path.is_file():
        return None
    with open(path, newline="") as handle:
        table = list(csv.DictReader(handle))
    positions = [(int(r["row"]), int(r["col"])) for r in table]
    if positions != list(zip(rows, cols, strict=True)):
        raise ExportError(f"{path}: its channels are not those of the recording (another recording's analysis?)")
    names = [n for n in DIAGNOSTIC_COLUMNS if table and n in table[0]] if table else list(DIAGNOSTIC_COLUMNS)
    return {n: [_diagnostic_value(DIAGNOSTIC_COLUMNS[n][0], r[n]) for r in table] for n in names}


def _session_start(recording: Path) -> datetime.datetime:
    return datetime.datetime.fromtimestamp(recording.stat().st_mtime, tz=datetime.timezone.utc)


def _provenance(analysis: Path) -> dict:
    summary = analysis / "summary.json"
    if not summary.exists():
        return {}
    with open(summary) as handle:
        data = json.load(handle)
    return data if isinstance(data, dict) else {}


# --- traces -------------------------------------------------------------------------------

def trace_chunks(frames: int, channels: int) -> tuple[int, int]:
    """Chunk shape of the traces: 512 frames by up to 512 channels (512 KiB of codes at most).

    512 frames is the block the engine reads a 4096-channel recording in (4 MiB), so that a
    read of the series inflates no chunk for only part of its frames.
    """
    return max(1, min(frames, 512)), max(1, min(channels, 512))


def _write_codes(path, recording, chunk, level: int, progress, buffer_bytes: int, workers: int | None = None) -> None:
    """Fills the traces of the NWB file at ``path`` with the engine's codes, compressed in parallel.

    The dataset exists, chunked (shuffle, then deflate) and empty. Each block of frames is read
    through the engine once, cut into chunks that are shuffled and deflated by a pool of
    threads (zlib works outside the interpreter lock), and every chunk is stored as it is
    (direct chunk writes, in order), so compressing does not wait on one thread.
    """
    import zlib
    from concurrent.futures import ThreadPoolExecutor

    import h5py
    import numpy as np

    from .engine import usable_cpus

    frames, channels = int(recording.frames), int(recording.channel_count)
    rows, width = chunk
    block = rows * max(1, buffer_bytes // max(1, rows * channels * 2))  # whole chunks along time per read

    def pack(codes, f0, c0):
        piece = np.zeros((rows, width), dtype="<i2")
        part = codes[:, c0:c0 + width]
        piece[:part.shape[0], :part.shape[1]] = part
        # The shuffle filter's layout for 2-byte numbers: every low byte, then every high byte.
        return (f0, c0), zlib.compress(piece.view(np.uint8).reshape(-1, 2).T.tobytes(), level)

    with h5py.File(path, "r+") as h5, ThreadPoolExecutor(max_workers=workers or usable_cpus()) as pool:
        dataset = h5[f"acquisition/{TRACES_NAME}/data"]

        def store(jobs, stop):
            for job in jobs:
                offset, data = job.result()
                dataset.id.write_direct_chunk(offset, data)
            if progress is not None:
                progress(stop, frames)

        # One block is compressed while the one before it is written.
        pending = []
        for start in range(0, frames, block):
            stop = min(frames, start + block)
            codes = recording.codes(start, stop)
            pending.append(([pool.submit(pack, codes[f0 - start:min(f0 + rows, stop) - start], f0, c0)
                             for f0 in range(start, stop, rows) for c0 in range(0, channels, width)], stop))
            if len(pending) > 1:
                store(*pending.pop(0))
        for jobs, stop in pending:
            store(jobs, stop)


def read_traces(path, channels=None, start: int = 0, stop: int | None = None):
    """The analysed values of an NWB file written with traces: (frames, channels) float64.

    Bit for bit what the analysis of the original recording reads: (code x c + k) / d with the
    conversion stored beside the codes, minus each channel's stored mean. ``channels`` are
    indices into the electrodes table (default all); frames ``start <= f < stop``.
    """
    import h5py
    import numpy as np

    with h5py.File(path, "r") as h5:
        series = h5[f"acquisition/{TRACES_NAME}/data"]
        conversion = h5[f"processing/{PROCESSING_NAME}/{CONVERSION_TABLE}"]
        c, k, d = (float(conversion[name][0]) for name in ("coefficient", "constant", "divisor"))
        means = h5[f"general/extracellular_ephys/electrodes/{MEANS_COLUMN}"][()]
        columns = np.arange(series.shape[1]) if channels is None else np.asarray(channels, dtype=np.int64)
        stop = series.shape[0] if stop is None else stop
        codes = series[start:stop, :][:, columns]
    return (codes.astype(np.float64) * c + k) / d - means[columns]


# --- export -------------------------------------------------------------------------------

def export_nwb(recording, analysis_dir, out, *, traces: bool = False, pitch_um: float | None = None,
               subject: dict | None = None, metadata: Metadata | None = None, overwrite: bool = False,
               buffer_gb: float = 0.03125, progress=None, compression: int = 1) -> dict:
    """Writes the analysis in ``analysis_dir`` of ``recording`` into the NWB file ``out``.

    ``subject`` holds fields of the NWB Subject (subject_id, species, sex, age as an ISO 8601
    duration such as "P21D", description, ...), checked by ``check_subject``; ``metadata`` the
    session's experimenters, institution, lab, electrode location and start (its subject is
    used when ``subject`` is not given). ``progress(done, total)`` is told the frames of the
    traces written so far; ``buffer_gb`` bounds the codes read at once, ``compression`` is the
    deflate level of the traces.

    Returns what was written: {"electrodes": n, "events": {kind: n}, "episodes": n, "traces": bool}.
    Raises ExportError for a missing or foreign analysis folder, wrong metadata and a file that
    exists (unless ``overwrite``); needs pynwb (the ``nwb`` extra) and, with ``traces``, the engine.
    """
    from .extras import require

    require("nwb", "korvane export")
    import numpy as np
    from hdmf.backends.hdf5 import H5DataIO
    from hdmf.common import DynamicTable, DynamicTableRegion, VectorData
    from pynwb import NWBHDF5IO, NWBFile
    from pynwb.ecephys import ElectricalSeries, ElectrodesTable
    from pynwb.epoch import TimeIntervals
    from pynwb.event import DurationVectorData, EventsTable, TimestampVectorData
    from pynwb.file import Subject

    from .recording import inspect_recording

    metadata = metadata or Metadata()
    recording = Path(recording)
    analysis = Path(analysis_dir)
    out = Path(out)
    events_path = analysis / "events.csv"
    if not events_path.is_file():
        raise ExportError(f"{analysis}: no events.csv (run korvane analyze first)")
    if out.exists() and not overwrite:
        raise ExportError(f"{out} exists; give another name, or --force to overwrite it")
    subject = check_subject(subject if subject is not None else metadata.subject)
    start_time = metadata.session_start
    if isinstance(start_time, str):
        start_time = parse_time(start_time)
    if start_time is not None and start_time.tzinfo is None:
        raise ExportError("session start: give a time zone")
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
    rows, cols = info.rows.tolist(), info.cols.tolist()
    events = read_event_columns(events_path)
    diagnostics = read_channel_diagnostics(analysis / "channels.csv", rows, cols)
    episodes = read_episodes_csv(analysis / "episodes.csv") if (analysis / "episodes.csv").is_file() else []
    recruitment = read_recruitment_csv(analysis / "recruitment.csv") \
        if (analysis / "recruitment.csv").is_file() else []
    reviewed = reviewed_export(analysis)
    review_note = ""
    if reviewed is not None:
        # A review.json: the reviewed events, and episodes grouped from them.
        rows_reviewed, episodes, recruitment, review_note = reviewed
        events = _columns_of(rows_reviewed, list(events))
        review_note = f" The events are the reviewed ones (review.json), {review_note}."
    else:
        count = len(events["row"])
        events["source"] = np.array(["detector"] * count, dtype=object)
        events["verdict"] = np.array(["unreviewed"] * count, dtype=object)

    try:
        animal = Subject(**{"description": "not stored in the recording; given at export", **subject})
    except (TypeError, ValueError) as exc:
        raise ExportError(f"subject: {str(exc).splitlines()[0]}") from None
    location = metadata.location or "unknown"
    nwbfile = NWBFile(
        session_description=f"Seizure-like event analysis of {display_path(recording.name)} by korvane "
                            f"({info.channels} channels, {info.sampling_rate:g} Hz)."
                            + ("" if metadata.session_start is not None else
                               " The session start is the recording file's modification time; the recording "
                               "holds none."),
        identifier=str(uuid.uuid4()),
        session_start_time=start_time or _session_start(recording),
        experimenter=list(metadata.experimenter) or None,
        institution=metadata.institution,
        lab=metadata.lab,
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
                                           location=location, device=device)
    n = len(rows)
    row_array, col_array = np.asarray(rows, dtype=np.int64), np.asarray(cols, dtype=np.int64)
    # Built a column at a time; the ids are the channel-table indices.
    columns = [
        VectorData(name="location", description="location of the electrode", data=np.array([location] * n, dtype=object)),
        VectorData(name="group", description="the electrode's group", data=[group] * n),
        VectorData(name="group_name", description="name of the electrode's group",
                   data=np.array([group.name] * n, dtype=object)),
        VectorData(name="rel_x", description="position along Col within the grid, um (Col x pitch)",
                   data=col_array * float(pitch_um)),
        VectorData(name="rel_y", description="position along Row within the grid, um (Row x pitch)",
                   data=row_array * float(pitch_um)),
        VectorData(name="row", description="Row of the electrode on the grid (channel table)", data=row_array),
        VectorData(name="col", description="Col of the electrode on the grid (channel table)", data=col_array),
        VectorData(name="label", description="electrode label R{row}C{col}",
                   data=np.array([channel_label(r, c) for r, c in zip(rows, cols, strict=True)], dtype=object)),
    ]
    from .quality import electrode_verdicts

    verdicts = electrode_verdicts(analysis)
    if verdicts:
        judged = [verdicts.get(position, ("", False)) for position in zip(rows, cols, strict=True)]
        columns.append(VectorData(name="quality", description="electrode-quality verdict of quality.csv: good, "
                                  "dead, saturated, noisy or off-tissue",
                                  data=np.array([v for v, _ in judged], dtype=object)))
        columns.append(VectorData(name="masked", description="left out of episodes and maps (the verdict, or the "
                                  "analysis's --keep-electrodes / --mask-electrodes)",
                                  data=np.array([bool(m) for _, m in judged], dtype=np.bool_)))
    for name, values in (diagnostics or {}).items():
        value_type, description = DIAGNOSTIC_COLUMNS[name]
        columns.append(VectorData(name=name, description=description, data=np.array(
            values, dtype={bool: np.bool_, int: np.int64}.get(value_type, np.float64))))
    nwbfile.electrodes = ElectrodesTable(id=np.arange(n, dtype=np.int64), columns=columns)
    index_of: dict[tuple[int, int], int] = {}
    for i, position in enumerate(zip(rows, cols, strict=True)):
        index_of.setdefault(position, i)

    def electrode(row: int, col: int) -> int:
        try:
            return index_of[(row, col)]
        except KeyError:
            raise ExportError(f"{events_path}: an event at Row {row}, Col {col}, where {recording.name} "
                              f"has no channel (is it the analysis of another recording?)") from None

    events_written: dict[str, int] = {}
    written: dict[str, object] = {"electrodes": int(info.channels), "events": events_written, "episodes": 0,
                                  "traces": False}
    extra_columns = [c for c in events if c not in _KEY_COLUMNS]
    resolution = 1.0 / float(info.sampling_rate) if info.sampling_rate > 0 else None
    where_all = _electrode_indices(events["row"], events["col"], row_array, col_array, events_path, recording.name)

    def statistic_columns(take, skip=()):
        return [VectorData(name=column, description=COLUMN_DESCRIPTIONS.get(column, column),
                           data=events[column][take])
                for column in extra_columns if column not in skip]

    for kind, table_name in KIND_TABLES.items():
        # Ascending start times, as NWB expects of interval tables.
        chosen = np.flatnonzero(events["kind"] == kind)
        take = chosen[np.lexsort((events["col"][chosen], events["row"][chosen], events["start_s"][chosen]))]
        events_written[kind] = int(take.size)
        if not take.size:
            continue
        starts, ends, where = events["start_s"][take], events["end_s"][take], where_all[take]
        durations = events["duration_s"][take] if "duration_s" in events else ends - starts
        # The ids as an array too: a list is converted element by element when written.
        ids = np.arange(take.size, dtype=np.int64)
        nwbfile.add_events_table(EventsTable(
            name=table_name, description=EVENT_DESCRIPTIONS[kind], source_description=SOURCE_DESCRIPTION, id=ids,
            columns=[
                TimestampVectorData(name="timestamp", description="start of the event (its first sample), s",
                                    data=starts, resolution=resolution),
                DurationVectorData(name="duration", description="end minus start of the event, s (the end being "
                                   "the time of its last sample)", data=durations, resolution=resolution),
                DynamicTableRegion(name="electrode", description="the event's electrode", table=nwbfile.electrodes,
                                   data=where),
                VectorData(name="end_time", description="end of the event (its last sample), s", data=ends),
                *statistic_columns(take, skip=("duration_s",)),
            ]))
        nwbfile.add_time_intervals(TimeIntervals(name=table_name, description=EVENT_DESCRIPTIONS[kind], id=ids, columns=[
            VectorData(name="start_time", description="start of the event (its first sample), s", data=starts),
            VectorData(name="stop_time", description="end of the event (its last sample), s", data=ends),
            DynamicTableRegion(name="electrode", description="the event's electrode", table=nwbfile.electrodes,
                               data=where),
            *statistic_columns(take),
        ]))

    if episodes:
        _add_episodes(nwbfile, episodes, recruitment, electrode, TimeIntervals)
        written["episodes"] = len(episodes)
    from .nwb_foci import add_foci_tables

    written.update(add_foci_tables(nwbfile, analysis, electrode, {ep["episode"]: ep["end_s"] for ep in episodes}))

    source = None
    try:
        if traces:
            from .engine import Recording

            source = Recording(str(recording))
            coefficient, constant, divisor = source.conversion
            means = source.means()
            nwbfile.add_electrode_column(
                name=MEANS_COLUMN, data=np.asarray(means, dtype=np.float64),
                description="mean of the channel's converted values over the whole recording, in korvane's unit "
                            "(the analysed values are the converted codes minus it)")
            chunk = trace_chunks(int(source.frames), int(source.channel_count))
            # Written empty here and filled after, chunk by chunk (_write_codes).
            data = H5DataIO(shape=(int(source.frames), int(source.channel_count)), dtype=np.int16, chunks=chunk,
                            compression="gzip", compression_opts=compression, shuffle=True)
            region = nwbfile.create_electrode_table_region(list(range(info.channels)), "every channel")
            nwbfile.add_acquisition(ElectricalSeries(
                name=TRACES_NAME, data=data, electrodes=region, rate=float(info.sampling_rate), starting_time=0.0,
                conversion=coefficient / divisor * VOLTS_PER_UNIT, offset=constant / divisor * VOLTS_PER_UNIT,
                description="the recording's stored 16-bit codes, unchanged; data x conversion + offset is volts "
                            "(for a file whose analog values are microvolts). The analysis takes (code x "
                            "coefficient + constant) / divisor (processing/korvane/trace_conversion) minus the "
                            f"channel's {MEANS_COLUMN} (electrodes table)"))
            module = nwbfile.create_processing_module(name=PROCESSING_NAME,
                                                      description="what korvane needs to rebuild its analysed values")
            module.add(DynamicTable(
                name=CONVERSION_TABLE, description="the conversion of codes to korvane's values: "
                                                   "(code x coefficient + constant) / divisor, in 64-bit floats",
                columns=[VectorData(name=n, description=n, data=np.array([v], dtype=np.float64))
                         for n, v in (("coefficient", coefficient), ("constant", constant), ("divisor", divisor))]))
            written["traces"] = True

        # pynwb expects the .nwb ending on the file it writes, the temporary one included.
        with atomic_path(out, suffix=".nwb") as tmp:
            with NWBHDF5IO(str(tmp), "w") as io:
                io.write(nwbfile)
            if source is not None and source.frames > 0 and source.channel_count > 0:
                _write_codes(tmp, source, chunk, compression, progress, int(buffer_gb * (1 << 30)))
    finally:
        if source is not None:
            source.close()
    return written


def _add_episodes(nwbfile, episodes, recruitment, electrode, TimeIntervals) -> None:  # noqa: N803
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


__all__ = ["ExportError", "Metadata", "check_subject", "export_nwb", "missing_critical", "parse_time",
           "read_channel_diagnostics", "read_events", "read_traces"]
