"""A few electrodes' traces with their events as an EDF+ file (edfio), checked by reading it back.

EDF holds a handful of signals, each stored as 16-bit numbers over its physical range, and the
events as EDF+ annotations: the text ``KIND@@R{row}C{col}`` (the form MNE reads as an
annotation of that channel), its onset and its duration. The traces are the analysed values
(converted, mean removed) in millivolts for a recording whose analog values are microvolts,
read through the engine; EDF's 16 bits over each channel's range make them an approximation
(one step of the range).

EDF's limits can lose annotations without a word: readers drop what the annotation signal of
a data record cannot hold, and what lies outside the recording. So the file is written to a
temporary name, read back with MNE, and kept only when every annotation came back with its
onset, duration, text and channel; otherwise nothing is written and ExportError says how many
would be lost and why.
"""

from __future__ import annotations

import math
import re
from pathlib import Path

from .episodes import channel_label
from .events import read_events_csv
from .files import atomic_path

LABEL_LIMIT = 16           # characters of an EDF signal label
MOST_SIGNALS = 256         # a practical bound: EDF readers hold every signal of a record at once
_ELECTRODE = re.compile(r"\s*(?:R(\d+)C(\d+)|(\d+)\s*:\s*(\d+))\s*", re.IGNORECASE)


def parse_electrodes(text: str) -> list[tuple[int, int]]:
    """'R12C30,R12C31' or '12:30, 12:31' as [(12, 30), (12, 31)]; ValueError names a wrong item."""
    electrodes = []
    for item in str(text).split(","):
        match = _ELECTRODE.fullmatch(item)
        if not match:
            raise ValueError(f"--electrodes: {item.strip()!r} is not an electrode (R12C30 or 12:30)")
        row, col = (match.group(1), match.group(2)) if match.group(1) else (match.group(3), match.group(4))
        electrodes.append((int(row), int(col)))
    if len(set(electrodes)) != len(electrodes):
        raise ValueError("--electrodes: an electrode is named twice")
    return electrodes


def annotation_text(kind: str, label: str) -> str:
    return f"{kind}@@{label}"


def export_edf(recording, analysis_dir, out, electrodes, *, overwrite: bool = False, metadata=None) -> dict:
    """Writes the traces of ``electrodes`` [(row, col), ...] and their events into the EDF+ file ``out``.

    Returns {"signals": n, "annotations": n}. Raises ExportError when EDF cannot hold the
    events (checked by reading the file back with MNE), for unknown electrodes and for a file
    that exists (unless ``overwrite``). Needs edfio and MNE.
    """
    import numpy as np

    from .engine import Recording
    from .nwb import ExportError

    from .extras import require

    edfio = require("edf", "korvane export --edf")
    analysis = Path(analysis_dir)
    out = Path(out)
    if not (analysis / "events.csv").is_file():
        raise ExportError(f"{analysis}: no events.csv (run korvane analyze first)")
    if out.exists() and not overwrite:
        raise ExportError(f"{out} exists; give another name, or --force to overwrite it")
    if not electrodes:
        raise ExportError("EDF: no electrodes chosen")
    if len(electrodes) > MOST_SIGNALS:
        raise ExportError(f"EDF: {len(electrodes)} electrodes are more than the {MOST_SIGNALS} an EDF file holds "
                          f"here; export the whole grid as NWB")
    wanted = set(electrodes)
    events = [e for e in read_events_csv(analysis / "events.csv") if (e.row, e.col) in wanted]
    with Recording(recording) as rec:
        indices = []
        for row, col in electrodes:
            try:
                indices.append(rec.index_of(row, col))
            except ValueError as exc:
                raise ExportError(str(exc)) from None
        values = rec.read(indices)
        fs = float(rec.sampling_rate)
        duration = rec.duration
    if not (math.isfinite(fs) and fs > 0):
        raise ExportError(f"EDF: the sampling rate {fs:g} Hz is not a rate EDF can store")
    labels = [channel_label(r, c) for r, c in electrodes]
    too_long = [label for label in labels if len(label) > LABEL_LIMIT]
    if too_long:
        raise ExportError(f"EDF: labels longer than {LABEL_LIMIT} characters: {', '.join(too_long)}")
    outside = [e for e in events if not (0 <= e.start_s and e.end_s <= duration)]
    if outside:
        raise ExportError(f"EDF: {len(outside)} of {len(events)} events lie outside the {duration:g} s of the "
                          f"recording, where readers drop annotations (is the analysis of another recording?)")

    signals = []
    for label, trace in zip(labels, values, strict=True):
        if not np.isfinite(trace).all():
            raise ExportError(f"EDF: the trace of {label} holds values that are not numbers")
        # edfio rounds the physical range outward to EDF's 8-character fields; a flat trace needs one.
        flat = trace.size == 0 or float(trace.min()) == float(trace.max())
        level = float(trace[0]) if trace.size else 0.0
        signals.append(edfio.EdfSignal(trace, sampling_frequency=fs, label=label, physical_dimension="mV",
                                       physical_range=(level - 1.0, level + 1.0) if flat else None))
    annotations = [edfio.EdfAnnotation(onset=e.start_s, duration=e.duration_s,
                                       text=annotation_text(e.kind, e.label)) for e in events]
    recording_field = None
    if metadata is not None and metadata.session_start is not None and hasattr(metadata.session_start, "date"):
        recording_field = edfio.Recording(startdate=metadata.session_start.date())
    edf = edfio.Edf(signals, annotations=annotations, recording=recording_field)
    with atomic_path(out, suffix=".edf") as tmp:
        edf.write(tmp)
        lost = _lost_annotations(tmp, events, labels, fs)
        if lost:
            raise ExportError(f"EDF: {lost} of {len(events)} annotations would be lost (EDF+ cannot hold so many "
                              f"events of {len(labels)} electrodes in its data records); nothing written, export "
                              f"fewer electrodes or the whole analysis as NWB")
    return {"signals": len(signals), "annotations": len(annotations)}


def _lost_annotations(path, events, labels, fs: float) -> int:
    """How many of ``events`` MNE does not read back from the file, with onset, duration and channel."""
    import mne

    raw = mne.io.read_raw_edf(str(path), preload=False, verbose="error")
    tolerance = 0.5 / fs
    found: dict[tuple[str, str], list[tuple[float, float]]] = {}
    for annotation in raw.annotations:
        channels = annotation.get("ch_names") or ()
        for channel in channels or ("",):
            found.setdefault((annotation["description"], channel), []).append(
                (float(annotation["onset"]), float(annotation["duration"])))
    lost = 0
    for e in events:
        candidates = found.get((e.kind, e.label), [])
        match = next((i for i, (onset, length) in enumerate(candidates)
                      if abs(onset - e.start_s) <= tolerance and abs(length - e.duration_s) <= tolerance), None)
        if match is None:
            lost += 1
        else:
            candidates.pop(match)
    return lost


__all__ = ["annotation_text", "export_edf", "parse_electrodes"]
