"""The manifest of a study and its combined event table.

    OUT/manifest.json   one entry per recording: status, reason, counts, size, mtime
    OUT/events.csv      the events of every finished recording, recording column first

Both are rewritten whole (temporary file, then rename) after every finished recording, so an
interrupted study keeps everything it had finished. An entry stays valid for a rerun while its
recording keeps its size and modification time and its result folder holds its events.csv.
"""
from __future__ import annotations

import csv
import datetime as _dt
import json
import os
import sys
from pathlib import Path

from .events import EVENT_COLUMNS
from .reviewed import REVIEW_NAME, reviewed_rows
from .files import atomic_write, error_line

MANIFEST_NAME = "manifest.json"
EVENTS_NAME = "events.csv"
MANIFEST_FORMAT = 1
FINISHED = ("done", "skipped")


class ManifestError(Exception):
    """A manifest that exists but cannot be read."""


def _now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds")


def load_manifest(out_dir: Path, force: bool) -> dict[str, dict]:
    path = out_dir / MANIFEST_NAME
    if not path.exists():
        return {}
    try:
        with open(path) as f:
            data = json.load(f)
        entries = data["recordings"]
        return {entry["path"]: entry for entry in entries}
    except (OSError, ValueError, KeyError, TypeError) as exc:
        if force:
            return {}
        raise ManifestError(f"cannot read {path} ({error_line(exc)}); move it away or use --force "
                            "to analyse every recording again") from exc


def _manifest(entries: dict[str, dict]) -> dict:
    from .provenance import provenance

    return {"format": MANIFEST_FORMAT, "updated": _now(), "provenance": provenance(),
            "recordings": list(entries.values())}


def save_manifest(out_dir: Path, entries: dict[str, dict]) -> dict:
    manifest = _manifest(entries)
    atomic_write(out_dir / MANIFEST_NAME, lambda f: json.dump(manifest, f, indent=2), text=True)
    return manifest


def _count(value) -> int | None:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def summary_counts(summary: dict | None) -> tuple[int | None, dict | None, float | None]:
    """Channel count, events per kind and duration from analyze_recording's summary (its keys
    "channels", "events" and "duration_s"); None for what a summary lacks or holds in another form."""
    if not isinstance(summary, dict):
        return None, None, None
    channels = _count(summary.get("channels"))
    value = summary.get("events")
    events = {str(kind): _count(n) for kind, n in value.items()} if isinstance(value, dict) else None
    value = summary.get("duration_s")
    duration = float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None
    return channels, events, duration


def manifest_entry(path: Path, folder: str, stat: os.stat_result, do_analysis: bool,
                   outcome: dict) -> dict:
    channels, events, duration = summary_counts(outcome.get("summary"))
    return {
        "path": str(path),
        "folder": folder,
        "status": outcome["status"],
        "reason": outcome.get("reason"),
        "channels": channels,
        "events": events,
        "duration_s": duration,
        "size": stat.st_size,
        "mtime": stat.st_mtime,
        "mtime_ns": stat.st_mtime_ns,
        "do_analysis": do_analysis,
        "analysed_at": _now(),
        "elapsed_s": outcome.get("elapsed_s"),
        "host": outcome.get("host"),
    }


def still_valid(entry: dict | None, stat: os.stat_result, do_analysis: bool,
                out_dir: Path) -> bool:
    return (entry is not None
            and entry.get("status") in FINISHED
            and entry.get("size") == stat.st_size
            and entry.get("mtime_ns") == stat.st_mtime_ns
            and entry.get("do_analysis") == do_analysis
            and (out_dir / entry.get("folder", "") / EVENTS_NAME).is_file())


def write_events_table(out_dir: Path, entries: dict[str, dict]) -> None:
    """Concatenate the finished recordings' event tables; values are copied as text, unchanged.

    When a recording's folder holds a review.json, that recording contributes its reviewed events
    instead, and the table gets a last column, ``source``: "detector" for the detector's events,
    "review" for those the reviewer added or changed."""
    def write(f) -> None:
        writer = csv.writer(f, lineterminator="\n")
        finished = [e for e in entries.values() if e.get("status") in FINISHED]
        reviewed_any = any((out_dir / e["folder"] / REVIEW_NAME).is_file() for e in finished)
        tail = ("source",) if reviewed_any else ()
        writer.writerow(("recording",) + EVENT_COLUMNS + tail)
        for entry in finished:
            source = out_dir / entry["folder"] / EVENTS_NAME
            try:
                reviewed = reviewed_rows(source.parent) if reviewed_any else None
                if reviewed is not None:
                    # A folder with a review.json: its reviewed events, regrouped into episodes.
                    for row in reviewed:
                        writer.writerow([entry["path"]] + [row[c] for c in EVENT_COLUMNS + tail])
                    continue
                with open(source, newline="") as g:
                    for row in csv.DictReader(g):
                        writer.writerow([entry["path"]] + [row.get(c, "") for c in EVENT_COLUMNS]
                                        + ["detector"] * len(tail))
            except (OSError, ValueError) as exc:
                print(f"korvane batch: skipping events of {entry['path']}: {error_line(exc)}",
                      file=sys.stderr)

    atomic_write(out_dir / EVENTS_NAME, write, text=True)
