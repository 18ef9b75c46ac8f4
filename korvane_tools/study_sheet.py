"""A study sheet: which recording is which slice of which animal under which condition, and the
study table built from the analyses, one row per slice and segment.

The sheet is a CSV with the columns ``recording`` (a path, relative to the sheet's folder unless
absolute), ``slice``, ``animal``, ``condition`` (or ``treatment``) and optionally ``segments``:
either ``control=0:600;drug=900:1800`` or the path of a segments CSV. A row without segments
takes the segments given to the command (--segment, --segments), else the whole recording is one
segment named ``all``. A slice belongs to one animal; it may come in several recordings, one per
condition (the slice's rows then share its intercept in korvane stats, which compares the
conditions within slices).

``korvane batch --sheet`` analyses the recordings as any study, then writes, beside the manifest:

    OUT/study.csv      one row per slice x segment: keys, then every slice-wide metric of
                       segments.SLICE_METRICS and the negative control's false-alarm rate;
                       the events are the reviewed ones where a recording's folder holds a
                       review.json (column events: reviewed or detector)
    OUT/study.json     the sheet, each recording's folder, status and warnings, the study's warnings

and into each recording's folder its segments.csv, bins.csv and segments.png.
"""

from __future__ import annotations

import csv
import io
import json
import math
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

from .segments import (SLICE_METRICS, Segment, SegmentError, SegmentPlan, check_segments, csv_text, load_analysis, parse_segment_list,
                       read_segments_csv, write_segment_outputs)

KEY_COLUMNS = ("recording", "animal", "slice", "condition", "segment", "start_s", "end_s", "reference", "control",
               "events")
CONTROL_COLUMNS = ("false_alarms_per_hour", "false_alarms_low", "false_alarms_high", "false_alarms_per_electrode_hour")
STUDY_COLUMNS = KEY_COLUMNS + SLICE_METRICS + CONTROL_COLUMNS + ("masked_electrodes",)
WHOLE = "all"


class SheetError(ValueError):
    """A study sheet that cannot be used; str() is one line."""


@dataclass(frozen=True)
class SheetRow:
    recording: Path
    slice: str
    animal: str
    condition: str
    segments: tuple[Segment, ...] | None = None
    line: int = 0


@dataclass
class StudyOptions:
    segments: tuple[Segment, ...] | None = None
    bin_s: float = 60.0
    reference: str | None = None
    control: str | None = None
    masked: dict = field(default_factory=dict)   # recording path -> set of (row, col)


def read_sheet(path: str | os.PathLike) -> list[SheetRow]:
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8-sig")
    except OSError as exc:
        raise SheetError(f"{path}: cannot read the study sheet: {exc.strerror or exc}") from None
    reader = csv.DictReader(io.StringIO(text))
    columns = [c.strip() for c in reader.fieldnames or []]
    reader.fieldnames = columns
    condition = "condition" if "condition" in columns else "treatment" if "treatment" in columns else None
    missing = [c for c in ("recording", "slice", "animal") if c not in columns] + ([] if condition else ["condition"])
    if missing:
        raise SheetError(f"{path}: the study sheet needs the columns recording, slice, animal and condition (or "
                         f"treatment); missing: {', '.join(missing)}")
    rows: list[SheetRow] = []
    animal_of: dict[str, str] = {}
    # One slice may come in several recordings, one per condition (a control file, then a drug
    # file); its rows then share the slice's random intercept in korvane stats.
    seen: set[tuple[str, str]] = set()
    for n, raw in enumerate(reader, start=2):
        cells = {k: (v or "").strip() for k, v in raw.items() if k is not None}
        if not any(cells.values()):
            continue
        for column in ("recording", "slice", "animal"):
            if not cells.get(column):
                raise SheetError(f"{path} line {n}: empty {column}")
        recording = Path(os.path.expanduser(cells["recording"]))
        if not recording.is_absolute():
            recording = path.parent / recording
        recording = recording.absolute()
        if not recording.is_file():
            raise SheetError(f"{path} line {n}: no recording at {recording}")
        slice_id, animal = cells["slice"], cells["animal"]
        condition_value = cells.get(condition, "")
        if slice_id in animal_of and animal_of[slice_id] != animal:
            raise SheetError(f"{path} line {n}: slice {slice_id} is listed under animals {animal_of[slice_id]} "
                             f"and {animal}; a slice comes from one animal")
        if (slice_id, condition_value) in seen:
            raise SheetError(f"{path} line {n}: slice {slice_id} is listed twice under condition "
                             f"{condition_value or '(none)'}; give its segments in one row, or each recording "
                             "its own condition")
        animal_of[slice_id] = animal
        seen.add((slice_id, condition_value))
        segments = None
        spec = cells.get("segments", "")
        try:
            if spec.lower().endswith(".csv"):
                target = Path(spec) if Path(spec).is_absolute() else path.parent / spec
                segments = tuple(read_segments_csv(target))
            elif spec:
                segments = tuple(parse_segment_list(spec))
            if segments is not None:
                segments = tuple(check_segments(segments))
        except SegmentError as exc:
            raise SheetError(f"{path} line {n}: {exc}") from None
        rows.append(SheetRow(recording, slice_id, animal, condition_value, segments, n))
    if not rows:
        raise SheetError(f"{path}: the study sheet lists no recording")
    recordings = [r.recording for r in rows]
    if len(set(recordings)) != len(recordings):
        twice = next(r for r in recordings if recordings.count(r) > 1)
        raise SheetError(f"{path}: recording {twice} is listed twice")
    return rows


def _plan(row: SheetRow, options: StudyOptions, duration_s: float) -> SegmentPlan:
    segments = row.segments or options.segments or (Segment(WHOLE, 0.0, duration_s),)
    names = {s.name for s in segments}
    return SegmentPlan(tuple(segments), options.bin_s,
                       options.reference if options.reference in names else None,
                       options.control if options.control in names else None).checked(duration_s)


def build_study_table(rows: Sequence[SheetRow], folders: dict[Path, Path | None], out_dir: str | os.PathLike,
                      options: StudyOptions | None = None, *, figures: bool = True) -> dict:
    """Writes study.csv and study.json into out_dir from the analysis folders of the sheet's
    recordings (``folders``: recording -> its analysis folder, None when its analysis failed),
    and segments.csv, bins.csv (and segments.png) into each folder. Returns study.json."""
    from .files import atomic_write, display_path, write_json

    options = options or StudyOptions()
    out = Path(out_dir)
    table: list[dict] = []
    recordings: list[dict] = []
    warnings: list[str] = []
    for row in rows:
        entry = {"recording": display_path(row.recording), "slice": row.slice, "animal": row.animal,
                 "condition": row.condition, "line": row.line}
        folder = folders.get(row.recording)
        if folder is None or not (Path(folder) / "summary.json").is_file():
            entry["status"] = "failed"
            warnings.append(f"{display_path(row.recording)} (slice {row.slice}) was not analysed; it is left out "
                            "of the study table")
            recordings.append(entry)
            continue
        folder = Path(folder)
        from .reviewed import ReviewError

        try:
            events, episodes, positions, summary = load_analysis(folder)
        except ReviewError as exc:
            entry.update(folder=os.path.relpath(folder, out), status="refused")
            warnings.append(f"{display_path(row.recording)} (slice {row.slice}): its review.json cannot be used "
                            f"({exc}); it is left out of the study table")
            recordings.append(entry)
            continue
        entry.update(folder=os.path.relpath(folder, out), status="done", warnings=summary.get("warnings", []),
                     provenance=summary.get("provenance"), review=summary.get("review", ""))
        from .quality import masked_electrodes

        # The electrodes the analysis's quality.csv masks, and any the caller adds.
        masked = set(options.masked.get(row.recording, ())) | masked_electrodes(folder)
        try:
            plan = _plan(row, options, float(summary["duration_s"]))
        except SegmentError as exc:
            entry["status"] = "refused"
            warnings.append(f"{display_path(row.recording)} (slice {row.slice}): {exc}; it is left out of the study table")
            recordings.append(entry)
            continue
        if options.control and plan.control is None:
            warnings.append(f"slice {row.slice} has no segment {options.control}, so no false-alarm rate")
        _, part = write_segment_outputs(folder, events, episodes, positions, float(summary["duration_s"]), plan,
                                        masked=masked, figure=figures, title=f"{row.slice} ({row.animal})")
        entry["segments"] = part
        alarms = part.get("false_alarms") or {}
        for s in part["per_segment"]:
            table.append({
                "events": "reviewed" if summary.get("review") else "detector",
                "recording": display_path(row.recording), "animal": row.animal, "slice": row.slice,
                "condition": row.condition, "segment": s["segment"], "start_s": s["start_s"], "end_s": s["end_s"],
                "reference": int(s["segment"] == plan.reference_name), "control": int(s["segment"] == plan.control),
                **{m: s[m] for m in SLICE_METRICS},
                "false_alarms_per_hour": alarms.get("per_hour", math.nan),
                "false_alarms_low": alarms.get("per_hour_low", math.nan),
                "false_alarms_high": alarms.get("per_hour_high", math.nan),
                "false_alarms_per_electrode_hour": alarms.get("per_electrode_hour", math.nan),
                "masked_electrodes": len(masked),
            })
        recordings.append(entry)
    text = csv_text(STUDY_COLUMNS, table).encode()
    atomic_write(out / "study.csv", lambda h: h.write(text))
    document = {"rows": len(table), "slices": len({r["slice"] for r in table}),
                "animals": len({r["animal"] for r in table}), "recordings": recordings, "warnings": warnings,
                "rule": "an event counts in the segment where it starts; rates are per electrode and minute"}
    write_json(out / "study.json", document)
    return document


def load_study_json(out_dir: str | os.PathLike) -> dict:
    return json.loads((Path(out_dir) / "study.json").read_text())


def analyze_sheet(sheet: str | os.PathLike, out_dir: str | os.PathLike, options: StudyOptions | None = None,
                  **batch) -> tuple[dict, dict]:
    """korvane batch --sheet: the sheet's recordings analysed as a study (study.analyze_study,
    with ``batch`` its keyword arguments), then the study table. Returns (manifest, study.json)."""
    from .batch import analyze_study
    from .output_lock import OutputBusy, OutputLock

    rows = read_sheet(sheet)
    out = Path(os.path.expanduser(os.fspath(out_dir))).absolute()
    manifest = analyze_study([str(r.recording) for r in rows], out, **batch)
    folders: dict[Path, Path | None] = {}
    for entry in manifest["recordings"]:
        if entry.get("status") in ("done", "skipped"):
            folders[Path(entry["path"])] = out / entry["folder"]
    try:
        with OutputLock(out):
            return manifest, build_study_table(rows, folders, out, options)
    except OutputBusy as exc:
        raise SheetError(str(exc)) from None
