"""Analysing a recording with korvane and turning the results into tables, files and figures.

``analyze_recording`` is the whole job for one file: it checks the file, runs
``korvane.processAllChannels`` on a worker thread while counting the channels finished from
their marker files, and writes events.csv, events.json, summary.json and figure.png. The other
helpers work on any list of ``ChannelDetectionResult`` (or objects with the same attributes).
"""

from __future__ import annotations

import contextlib
import csv
import io
import json
import math
import os
import shutil
import tempfile
import threading
import time
from collections.abc import Iterable, Sequence
from dataclasses import asdict, dataclass, fields
from pathlib import Path

from .extras import require
from .recording import RecordingError, check_analysable, inspect_recording

# Event kinds in the order of the result lists, with the field each comes from.
KINDS = (("seizure", "SzTimes"), ("discharge", "DischargeTimes"), ("status_epilepticus", "SETimes"))
KIND_NAMES = tuple(kind for kind, _ in KINDS)
# Seizure-like time per electrode counts both long-lasting kinds.
SEIZURE_LIKE = ("seizure", "status_epilepticus")
TOP_ELECTRODES = 5
OUTPUT_FILES = ("events.csv", "events.json", "summary.json", "figure.png")


class AnalysisError(RuntimeError):
    """korvane failed on a recording; ``native_output`` holds what the module wrote meanwhile."""

    def __init__(self, message: str, native_output: str = "") -> None:
        super().__init__(message)
        self.native_output = native_output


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


# ---------------------------------------------------------------------------------------------
# Figures. They are built on matplotlib.figure.Figure, outside pyplot's global state, so that
# they work the same in a notebook, a headless worker process and the command line.

KIND_COLOURS = {"seizure": "#d62728", "discharge": "#1f77b4", "status_epilepticus": "#6a1b9a"}
GRID_SIZE = 64


def _grid_origin(positions: Iterable[tuple[int, int]]) -> int:
    """Row and Col from 1 to 64 (the usual numbering), or from 0 when a 0 occurs."""
    return 0 if any(r == 0 or c == 0 for r, c in positions) else 1


def plot_grid(results, ax=None, *, grid_size: int = GRID_SIZE):
    """The electrode grid coloured by seizure-like seconds; positions without a channel blank."""
    import numpy as np
    from matplotlib.figure import Figure

    activity = electrode_activity(results)
    origin = _grid_origin(activity)
    size = max([grid_size] + [max(r, c) - origin + 1 for r, c in activity])
    image = np.full((size, size), np.nan)
    for (row, col), entry in activity.items():
        if row >= origin and col >= origin:
            image[row - origin, col - origin] = entry["seizure_like_s"]
    if ax is None:
        fig = Figure(figsize=(5.2, 4.6), layout="constrained")
        ax = fig.add_subplot()
    fig = ax.figure
    cmap = _colormap("magma")
    vmax = np.nanmax(image) if np.isfinite(image).any() else 1.0
    shown = ax.imshow(image, cmap=cmap, vmin=0.0, vmax=max(vmax, 1e-9), origin="upper",
                      extent=(origin - 0.5, origin + size - 0.5, origin + size - 0.5, origin - 0.5),
                      interpolation="nearest")
    ax.set_facecolor("#e8e8e8")
    ax.set_xlabel("Col")
    ax.set_ylabel("Row")
    ax.set_title("Seizure-like time per electrode")
    fig.colorbar(shown, ax=ax, label="seconds", shrink=0.85)
    return fig


def _colormap(name: str):
    import matplotlib

    cmap = matplotlib.colormaps[name].copy()
    cmap.set_bad("#e8e8e8")
    return cmap


def plot_raster(results, ax=None, *, top: int = 20, duration_s: float | None = None):
    """Events over time for the most active electrodes, one line per electrode."""
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    if ax is None:
        fig = Figure(figsize=(7, 4.6), layout="constrained")
        ax = fig.add_subplot()
    fig = ax.figure
    chosen = [(e["row"], e["col"]) for e in most_active(results, top)]
    line = {pos: i for i, pos in enumerate(chosen)}
    for event in events_table(results):
        i = line.get((event.row, event.col))
        if i is None:
            continue
        # A discharge can be a few samples long; a minimum width keeps it visible.
        width = max(event.duration_s, 0.4)
        ax.broken_barh([(event.start_s, width)], (i - 0.4, 0.8), facecolors=KIND_COLOURS[event.kind])
    ax.set_yticks(range(len(chosen)), [f"({r}, {c})" for r, c in chosen], fontsize=7)
    ax.set_ylim(max(len(chosen), 1) - 0.5, -0.5)
    if duration_s:
        ax.set_xlim(0, duration_s)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("electrode (Row, Col)")
    ax.set_title(f"Events of the {len(chosen)} most active electrodes" if chosen else "No events detected")
    ax.legend(handles=[Patch(color=KIND_COLOURS[k], label=k.replace("_", " ")) for k in KIND_NAMES],
              loc="lower right", fontsize=7, framealpha=0.8)
    return fig


def plot_summary(results, *, title: str | None = None, duration_s: float | None = None, top: int = 20):
    """Grid and raster side by side in one figure."""
    from matplotlib.figure import Figure

    results = list(results)
    fig = Figure(figsize=(13, 5.2), layout="constrained")
    grid_ax, raster_ax = fig.subplots(1, 2, width_ratios=[1, 1.35])
    plot_grid(results, grid_ax)
    plot_raster(results, raster_ax, top=top, duration_s=duration_s)
    if title:
        fig.suptitle(title)
    return fig


# ---------------------------------------------------------------------------------------------
# Output files, each written under a temporary name in its folder and then renamed into place,
# so that a reader (or a batch run that was killed) never sees half a file.

def _atomic_write(target: Path, write) -> None:
    fd, tmp = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as handle:
            write(handle)
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


def _json_safe(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    return value


def _write_json(target: Path, data) -> None:
    text = json.dumps(_json_safe(data), indent=2, allow_nan=False) + "\n"
    _atomic_write(target, lambda h: h.write(text.encode()))


def write_events_csv(target: Path, events: Sequence[Event]) -> None:
    buffer = io.StringIO(newline="")
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(EVENT_COLUMNS)
    for e in events:
        # repr keeps every bit of the doubles, so the file reads back to the very values.
        writer.writerow([e.row, e.col, e.kind, repr(e.start_s), repr(e.end_s), repr(e.duration_s),
                         repr(e.mean_variance)])
    _atomic_write(target, lambda h: h.write(buffer.getvalue().encode()))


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


# ---------------------------------------------------------------------------------------------
# Running korvane.

@contextlib.contextmanager
def _native_output_captured():
    """Sends what native code writes to file descriptors 1 and 2 into a buffer file.

    korvane prints progress lines and, for a bad file, the HDF5 error stack; the command line
    shows them only on request. Yields a callable returning the captured text.
    """
    import sys

    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()
    log = tempfile.TemporaryFile(mode="w+b")
    saved = [os.dup(1), os.dup(2)]
    text = {"value": ""}
    try:
        os.dup2(log.fileno(), 1)
        os.dup2(log.fileno(), 2)

        def captured() -> str:
            return text["value"]

        try:
            yield captured
        finally:
            for stream in (sys.stdout, sys.stderr):
                with contextlib.suppress(Exception):
                    stream.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            log.seek(0)
            text["value"] = log.read().decode(errors="replace")
    finally:
        for fd in saved:
            os.close(fd)
        log.close()


def _count_markers(folder: str) -> int:
    with contextlib.suppress(FileNotFoundError):
        with os.scandir(folder) as entries:
            return sum(1 for e in entries if e.name.startswith("channel_") and e.name.endswith(".txt"))
    return 0


def run_korvane(path: str, do_analysis: bool, scratch: str, *, total: int, progress: bool = False,
                progress_stream=None, poll_s: float = 0.1):
    """processAllChannels on a worker thread, with a progress bar of finished positions.

    The marker files are named by position, so channels sharing a position share one file and
    ``total`` counts distinct positions. Returns (results, seconds, captured native output).
    """
    import korvane

    outcome: dict = {}

    def work() -> None:
        try:
            outcome["results"] = korvane.processAllChannels(path, do_analysis, scratch)
        except BaseException as exc:  # carried to the calling thread
            outcome["error"] = exc

    bar = None
    own_stream = None
    if progress:
        from tqdm import tqdm

        if progress_stream is None:
            # Descriptor 2 is captured during the call; the bar writes to a copy of it.
            progress_stream = own_stream = os.fdopen(os.dup(2), "w", buffering=1)
        bar = tqdm(total=total, unit="ch", desc="channels", file=progress_stream, leave=True)
    start = time.perf_counter()
    with _native_output_captured() as native_output:
        worker = threading.Thread(target=work, name="korvane-analysis", daemon=True)
        worker.start()
        while worker.is_alive():
            worker.join(poll_s)
            if bar is not None:
                bar.n = min(total, _count_markers(scratch))
                bar.refresh()
    seconds = time.perf_counter() - start
    if bar is not None:
        if "error" not in outcome:
            bar.n = total
        bar.refresh()
        bar.close()
    if own_stream is not None:
        own_stream.close()
    if "error" in outcome:
        exc = outcome["error"]
        if isinstance(exc, Exception):
            raise AnalysisError(f"{path}: {exc}", native_output()) from exc
        raise exc
    return outcome["results"], seconds, native_output()


def default_out_dir(recording) -> Path:
    """./<stem>-analysis in the current folder."""
    return Path.cwd() / f"{Path(recording).stem}-analysis"


def analyze_recording(path, out_dir, *, do_analysis: bool = True, keep_markers: bool = False,
                      progress: bool = False, figure: bool = True, progress_stream=None) -> dict:
    """Analyses one recording and writes events.csv, events.json, summary.json and figure.png.

    Returns the summary (also stored as summary.json). Raises RecordingError for a file that
    cannot be analysed (before any work) and AnalysisError when korvane fails on it. With
    ``keep_markers`` the per-channel marker files stay in out_dir/markers.
    """
    started = time.perf_counter()
    info = inspect_recording(path)
    warnings = check_analysable(info)
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)

    if keep_markers:
        scratch = tempfile.mkdtemp(prefix=".markers-", dir=out)
    else:
        scratch = tempfile.mkdtemp(prefix="korvane-markers-")
    try:
        results, native_seconds, _ = run_korvane(info.path, do_analysis, scratch, total=info.positions,
                                                 progress=progress, progress_stream=progress_stream)
        if keep_markers:
            final = out / "markers"
            if final.exists():
                shutil.rmtree(final)
            os.replace(scratch, final)
            scratch = None
    finally:
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)

    events = events_table(results)
    recording = {**info.as_dict(), "conversion_reason": info.conversion_reason}
    write_events_csv(out / "events.csv", events)
    _write_json(out / "events.json", events_json(results, recording))
    if figure:
        fig = plot_summary(results, title=Path(info.path).name, duration_s=info.duration_s)
        buffer = io.BytesIO()
        fig.savefig(buffer, format="png", dpi=110)
        _atomic_write(out / "figure.png", lambda h: h.write(buffer.getvalue()))
    summary = {
        "recording": info.path,
        "out_dir": str(out),
        "channels": info.channels,
        "positions": info.positions,
        "frames": info.frames,
        "sampling_rate": info.sampling_rate,
        "duration_s": info.duration_s,
        "conversion": info.conversion,
        "do_analysis": bool(do_analysis),
        "events": events_per_kind(events),
        "most_active": most_active(results),
        "analysis_seconds": native_seconds,
        "seconds": time.perf_counter() - started,
        "files": [name for name in OUTPUT_FILES if figure or name != "figure.png"],
        "warnings": warnings,
    }
    _write_json(out / "summary.json", summary)
    return summary


__all__ = [
    "AnalysisError", "Event", "RecordingError", "analyze_recording", "events_table", "events_dataframe",
    "electrode_activity", "most_active", "plot_grid", "plot_raster", "plot_summary", "read_events_csv",
]
