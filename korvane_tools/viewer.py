"""``korvane view``: a local web page to review what the detector found, electrode by electrode.

The page shows the electrode grid coloured by seizure-like time; a click on an electrode shows
its trace with its events shaded, the baseline window, the amplitude threshold at +H and -H,
and below it the moving variance with the variance threshold thrV. Panning and zooming read the
samples in view from the file: at full resolution when few enough, else as a min/max envelope.

Two rules keep it safe on a shared machine with untrusted files:

* Only its owner can use it. The server listens on 127.0.0.1 only, on a free port unless one is
  asked for, and every session id must be signed with a secret made for this run; the printed
  address carries one such id. A request without it, or with one not signed by this run, is
  refused, so another local account that finds the port can neither open nor drive the page.
* The file is read in a child process. A recording that crashes or hangs the HDF5 library
  ends that child, not the server: the page shows the error, and the next read starts a new
  child.
* Nothing from outside becomes markup. File names, attributes, labels and error messages are
  shown as text, and every page carries a Content-Security-Policy that runs only the server's own
  scripts and lets the page talk to this server alone (``page_policy``).
"""

from __future__ import annotations

import json
import math
import os
import socket
import subprocess
import sys
import threading
from dataclasses import asdict
from multiprocessing.connection import Connection
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypedDict, cast

from .events import KIND_NAMES
from .files import display_path
from .isolation import Child, ChildDied, ChildFailed, ChildTimedOut, serve
from .page_policy import as_text, header_transform
from .recording import RecordingError
from .channel_figure import ChannelReview, analyze_channel, frame_range, trace_segment, variance_segment

if TYPE_CHECKING:
    from bokeh.models import Plot
    from bokeh.models.annotations.labels import Title
    from bokeh.models.renderers.glyph_renderer import GlyphRenderer
    from bokeh.server.callbacks import PeriodicCallback

    from .reviewed import ReviewedEvent

READ_TIMEOUT_S = 300.0
# A session token is needed only to open the page's connection: it lives long enough for a page to
# load, and its signing secret is made for this run, so no token outlives the server.
SESSION_TOKEN_S = 300
# Above this raw size the first view of a channel is a stretch of it, not the whole recording.
WHOLE_VIEW_LIMIT_BYTES = 512 * 2**20
FIRST_VIEW_S = 300.0


class ReaderError(RecordingError):
    """The child process could not read: a one-line reason."""


def _reader_main(conn: Connection, path: str, analysis_dir: str | None = None) -> None:
    """The child: opens the recording once and answers requests until the pipe closes.

    With an analysis folder whose means cache is this recording's, the channels' means come
    from there and no read ever needs the pass over the whole file for them."""
    from .engine import Recording
    from .means_cache import means_for

    opened: dict[str, Any] = {}

    def answer(request: tuple[str, tuple[Any, ...]]) -> object:
        op, args = request
        if "recording" not in opened:
            recording = Recording(path)
            cached = analysis_dir is not None and means_for(recording, analysis_dir)
            opened.update(recording=recording, cached=cached)
        recording = opened["recording"]
        if op == "facts":
            return {"rows": [int(r) for r in recording.rows], "cols": [int(c) for c in recording.cols],
                    "sampling_rate": float(recording.sampling_rate), "frames": int(recording.frames),
                    "channels": int(recording.channel_count), "pid": os.getpid(), "means_cached": opened["cached"]}
        if op == "warm":
            # Every read removes the channel's mean. Without the analysis's means cache that
            # takes one pass over the whole file (all channels at once), done once ahead of
            # the first click; with it, nothing is read.
            if not recording.means_known():
                recording.means()
            return None
        if op == "view":
            return view_segment(recording, *args)
        if op == "segment":
            return trace_segment(recording, *args)
        if op == "variance":
            return variance_segment(recording, *args)
        if op == "spectrogram":
            return spectrogram_segment(recording, *args)
        if op == "analyze":
            index, baseline = args
            row, col = recording.positions[index]
            return asdict(analyze_channel(recording, row, col, baseline=baseline))
        raise ValueError(f"unknown request {op!r}")

    serve(conn, answer)


class ReaderChild:
    """A child process holding the recording open; a crash or hang of it becomes ReaderError."""

    def __init__(self, path: str, timeout: float = READ_TIMEOUT_S, analysis_dir: str | None = None):
        self.path = path
        self.analysis_dir = analysis_dir
        self.timeout = timeout
        self._child: Child | None = None
        self._lock = threading.Lock()
        self.reads = 0

    @property
    def pid(self) -> int | None:
        return self._child.pid if self._child is not None and self._child.alive else None

    def call(self, op: str, *args: Any) -> Any:
        with self._lock:
            if self._child is None or not self._child.alive:
                if self._child is not None:
                    self._child.stop()
                self._child = Child.spawn(_reader_main, self.path, self.analysis_dir, name="korvane-view-reader")
            try:
                value = self._child.ask((op, args), self.timeout)
            except ChildTimedOut:
                self._child = None
                raise ReaderError(f"reading {Path(self.path).name} took longer than {self.timeout:g} s; "
                                  "the reading process was stopped") from None
            except ChildDied as died:
                self._child = None
                code = died.ended.returncode
                how = f"signal {-code}" if code is not None and code < 0 else f"status {code}"
                raise ReaderError(f"the process reading {Path(self.path).name} ended ({how}); "
                                  "the file may be damaged") from None
            except ChildFailed as failed:
                if op in ("segment", "variance", "view"):
                    self.reads += 1
                raise ReaderError(failed.first_line) from None
            if op in ("segment", "variance", "view"):
                self.reads += 1
            return value

    def close(self) -> None:
        with self._lock:
            if self._child is not None:
                self._child.stop()
            self._child = None


def load_analysis(folder) -> dict:
    """The channels of an analysis folder's events.json, keyed by (row, col)."""
    path = Path(folder) / "events.json"
    try:
        data = json.loads(path.read_text())
    except FileNotFoundError:
        raise FileNotFoundError(f"{folder}: no events.json (run 'korvane analyze' into it first)") from None
    except ValueError as exc:
        raise ValueError(f"{path}: not readable as JSON ({exc})") from None
    channels: dict[tuple[int, int], dict[str, Any]] = {}
    for index, entry in enumerate(data.get("channels", [])):
        channels.setdefault((int(entry["row"]), int(entry["col"])), {**entry, "index": index})
    from .quality import electrode_verdicts
    from .reviewed import REVIEW_NAME, analysis_events

    episodes = data.get("episodes") or []
    if (Path(folder) / REVIEW_NAME).is_file() and (Path(folder) / "events.csv").is_file():
        # The episodes of the reviewed events, as every other consumer of the folder takes them.
        episodes = [e.as_dict() for e in analysis_events(folder)[1]]

    return {"recording": data.get("recording", {}), "channels": channels, "hfo": _hfos_by_electrode(folder),
            "baseline": (data.get("provenance") or {}).get("detector", {}).get("baseline"),
            "episodes": episodes, "folder": str(folder),
            "input": (data.get("provenance") or {}).get("input") or {}, "quality": electrode_verdicts(folder)}


def _hfos_by_electrode(folder) -> dict:
    """The HFOs of the folder's hfo.csv (written by ``analyze --hfo``) keyed by (row, col); empty
    without one."""
    from .hfo import HFO_FILE, read_hfo_csv

    path = Path(folder) / HFO_FILE
    found: dict = {}
    if path.is_file():
        for h in read_hfo_csv(path):
            found.setdefault((h.row, h.col), []).append(h)
    return found


def run_analysis(recording: str, out_dir: str, *, quiet: bool = False) -> None:
    """``korvane analyze`` in a child process (with its progress bar), into ``out_dir``."""
    command = ["-m", "korvane_tools", "analyze", recording, "--out", out_dir]
    if quiet:
        command.append("--quiet")
    ended = Child.command(command, stdout=subprocess.DEVNULL).wait()
    if ended.returncode != 0:
        raise ReaderError(f"the analysis of {recording} failed (status {ended.returncode})")


class Viewer:
    """The state shared by every page of one ``korvane view`` run."""

    def __init__(self, recording: str, analysis: dict, *, reviewer: str | None = None):
        from .reviewed import ReviewStore

        self.recording = recording
        self.analysis = analysis
        self.reader = ReaderChild(recording, analysis_dir=analysis.get("folder"))
        self.facts = self.reader.call("facts")
        analysed = set(analysis["channels"])
        present = set(zip(self.facts["rows"], self.facts["cols"], strict=True))
        if analysed != present:
            self.reader.close()
            raise LookupError(f"the analysis is of another recording: {len(analysed)} electrode positions, "
                              f"{len(analysed & present)} of them among the {len(present)} of {Path(recording).name}")
        self.store = ReviewStore(analysis["folder"], reviewer) if analysis.get("folder") else None
        if self.store is not None:
            self.store.positions = sorted(present)
        self.duration = max((self.facts["frames"] - 1) / self.facts["sampling_rate"], 0.0)
        self._warming = threading.Thread(target=self._warm, name="korvane-view-warm", daemon=True)
        self._warming.start()

    def _warm(self) -> None:
        try:
            self.reader.call("warm")
        except ReaderError:
            pass  # the first read reports it

    def review(self, row: int, col: int) -> ChannelReview:
        entry = self.analysis["channels"].get((row, col))
        fs, frames = self.facts["sampling_rate"], self.facts["frames"]
        if entry is not None and entry.get("diagnostics") is not None:
            return ChannelReview(row, col, entry["index"], fs, frames,
                                 {k: entry["events"].get(k, []) for k in KIND_NAMES}, entry["diagnostics"])
        index = entry["index"] if entry is not None else self._index(row, col)
        return ChannelReview(**self.reader.call("analyze", index, self.analysis.get("baseline")))

    def _index(self, row: int, col: int) -> int:
        for i, (r, c) in enumerate(zip(self.facts["rows"], self.facts["cols"], strict=True)):
            if (r, c) == (row, col):
                return i
        raise ReaderError(f"no channel at Row {row}, Col {col}")

    def first_view(self, review: ChannelReview) -> tuple[float, float]:
        duration = (self.facts["frames"] - 1) / self.facts["sampling_rate"]
        if self.facts["frames"] * self.facts["channels"] * 2 <= WHOLE_VIEW_LIMIT_BYTES:
            return 0.0, duration
        # A channel's samples lie spread over the whole file (frame after frame): the first view
        # is as long as reading at most WHOLE_VIEW_LIMIT_BYTES of the file allows, 300 s at most.
        span = min(FIRST_VIEW_S, WHOLE_VIEW_LIMIT_BYTES / (2 * self.facts["channels"]) / self.facts["sampling_rate"])
        starts = [e[0] for k in KIND_NAMES for e in review.events.get(k, [])]
        centre = min(starts) if starts else (review.diagnostics.get("baseline_start") or 0.0)
        t0 = max(0.0, centre - span / 3)
        return t0, min(duration, t0 + span)

    def replay(self, bins: int):
        """replay_matrix, computed once per state of the review (every page shows the same)."""
        key = (bins, len(self.store.review["edits"]) if self.store is not None else 0)
        if getattr(self, "_replay", (None,))[0] != key:
            self._replay = (key, replay_matrix(self, bins))
        return self._replay[1]

    def close(self) -> None:
        self.reader.close()


class _PageState(TypedDict):
    """What one page (one browser tab) shows and is doing."""

    review: ChannelReview | None        # the electrode shown
    pending: bool                       # a read of the view is scheduled
    shown: str                          # what the trace shows, in words
    events: list[ReviewedEvent]         # the shown electrode's events
    selected: ReviewedEvent | None      # the event being edited
    drawing: bool                       # a missed event is being drawn
    edits: list[int]                    # the ids of this page's edits, for its undo


class _PageStateWhileUsed(_PageState, total=False):
    window: dict[str, Any] | None       # the detection review's window shown
    player: PeriodicCallback            # the replay's timer while it plays


def _channel_activity(events) -> tuple[float, dict, float]:
    """(seizure-like seconds, events per kind, status-epilepticus-like seconds) of a channel."""
    counts = {k: 0 for k in KIND_NAMES}
    seizure = se = 0.0
    for e in events:
        counts[e.kind] += 1
        if e.kind == "seizure":
            seizure += e.end_s - e.start_s
        elif e.kind == "status_epilepticus":
            se += e.end_s - e.start_s
    return seizure, counts, se


def grid_data(viewer: Viewer) -> dict:
    """One entry per electrode: seizure-like time, events per kind, status-epilepticus-like time;
    the reviewed events where a reviewer has edited the electrode."""
    store = viewer.store
    edited = store.edited_channels() if store is not None else set()
    rows, cols, seconds, counts, se_s = [], [], [], [], []
    for (row, col), entry in viewer.analysis["channels"].items():
        if store is not None and (row, col) in edited:
            seizure, count, se = _channel_activity(store.channel_events(row, col))
        else:
            events = entry.get("events", {})
            # Seizure-like time is the time in seizure-like events only; status-epilepticus-like
            # time is its own kind and shown beside it.
            seizure = sum(e[1] - e[0] for e in events.get("seizure", []))
            count = {k: len(events.get(k, [])) for k in KIND_NAMES}
            se = sum(e[1] - e[0] for e in events.get("status_epilepticus", []))
        rows.append(row)
        cols.append(col)
        seconds.append(seizure)
        counts.append(count)
        se_s.append(se)
    verdicts = viewer.analysis.get("quality") or {}
    return {"row": rows, "col": cols, "seizure_s": seconds,
            "quality": [verdicts.get(p, ("", False))[0] for p in zip(rows, cols, strict=True)],
            "masked": [verdicts.get(p, ("", False))[1] for p in zip(rows, cols, strict=True)],
            **{k: [c[k] for c in counts] for k in KIND_NAMES}, "se_s": se_s}


def episode_data(episode: dict | None) -> tuple[dict, dict]:
    """(recruited electrodes with latency, onset electrodes) of one episode of events.json."""
    recruits = episode["recruitment"] if episode else []
    onset = episode["onset"] if episode else []
    return ({"row": [r["row"] for r in recruits], "col": [r["col"] for r in recruits],
             "latency_s": [r["latency_s"] for r in recruits]},
            {"row": [o["row"] for o in onset], "col": [o["col"] for o in onset]})


def _episode_label(episode: dict) -> str:
    from .foci import describe_foci

    foci = describe_foci(episode)
    return (f"{episode['episode']}: {episode['kind'].replace('_', '-')} at {episode['start_s']:.1f} s, "
            f"{episode['electrodes']} electrodes" + (f"; {foci}" if foci else ""))


def visible_spans(events, t0: float, t1: float, fs: float) -> dict:
    """The data of the event strips: only the events overlapping [t0, t1], so that a channel with
    thousands of events sends and draws only what is on screen."""
    from .figures import KIND_COLOURS

    left, right, kinds, colours, sources, keys = [], [], [], [], [], []
    for i, e in enumerate(events):
        end = max(e.end_s, e.start_s + 1.0 / fs)
        if end < t0 or e.start_s > t1:
            continue
        left.append(e.start_s)
        right.append(end)
        kinds.append(e.kind.replace("_", " "))
        colours.append(KIND_COLOURS[e.kind])
        sources.append(e.source)
        keys.append(i)
    return {"left": left, "right": right, "kind": kinds, "color": colours, "source": sources, "event": keys}


# HFOs are shaded in colours of their own, apart from the detector's kinds.
HFO_COLOURS = {"ripple": "#17becf", "fast_ripple": "#e6a100"}


def visible_hfos(hfos, t0: float, t1: float, fs: float) -> dict:
    """The data of the HFO strips: only the HFOs overlapping [t0, t1], as for the event strips."""
    left, right, labels, colours = [], [], [], []
    for h in hfos:
        end = max(h.offset_s, h.onset_s + 1.0 / fs)
        if end < t0 or h.onset_s > t1:
            continue
        left.append(h.onset_s)
        right.append(end)
        labels.append(f"HFO, {h.band.replace('_', ' ')}")
        colours.append(HFO_COLOURS.get(h.band, "#17becf"))
    return {"left": left, "right": right, "label": labels, "color": colours}


def band_marks(fs: float) -> dict:
    """The analysis's frequency bands below the Nyquist frequency of ``fs``, for the spectrogram's
    boundary lines: lower and upper edge and a label per band."""
    from .spectral import bands_within

    bands = bands_within(fs)
    return {"lo": [b[1] for b in bands], "hi": [b[2] for b in bands],
            "label": [f"{b[0].replace('_', ' ')} {b[1]:g}-{b[2]:g} Hz" for b in bands]}


def shown_share(t0: float, t1: float, duration: float) -> str:
    """How much of the recording the trace shows, in words."""
    if duration <= 0:
        return "the whole recording"
    share = max(0.0, min(t1, duration) - max(t0, 0.0)) / duration
    if share >= 0.9995:
        return f"the whole recording (0–{duration:.1f} s)"
    return f"{max(t0, 0.0):.1f}–{min(t1, duration):.1f} s of {duration:.1f} s ({100 * share:.3g} % of the recording)"


def view_segment(recording, index: int, first: int, stop: int):
    """(trace_segment, variance_segment) of frames [first, stop), from one read of the samples
    where the moving variance is drawn (a view of at most VARIANCE_LIMIT frames): the same values
    as the two reads, with half the file read."""
    import numpy as np

    from .channel_figure import ENVELOPE_BINS, FULL_RESOLUTION_LIMIT, VARIANCE_LIMIT, aligned_moving_variance

    count = stop - first
    if count <= 0 or count > VARIANCE_LIMIT:
        return trace_segment(recording, index, first, stop), variance_segment(recording, index, first, stop)
    fs = recording.sampling_rate
    h = int(math.ceil(fs))
    lo, hi = max(0, first - h), min(recording.frames, stop + h)
    x = recording.read([index], lo, hi)[0]
    inside = x[first - lo:first - lo + count]
    if count <= FULL_RESOLUTION_LIMIT:
        segment = {"t": np.arange(first, stop) / fs, "x": inside}
    else:
        bins = min(ENVELOPE_BINS, count)
        edges = (np.arange(bins + 1) * count) // bins
        segment = {"t": (first + edges[:-1] + first + edges[1:] - 1) / 2.0 / fs,
                   "lo": np.minimum.reduceat(inside, edges[:-1]), "hi": np.maximum.reduceat(inside, edges[:-1])}
    a = aligned_moving_variance(x, fs)
    if lo > 0:
        a[:h - 1] = np.nan
    if hi < recording.frames:
        a[a.size - h:] = np.nan
    a = a[first - lo:first - lo + count]
    t = np.arange(first, stop) / fs
    if a.size > FULL_RESOLUTION_LIMIT:
        step = int(math.ceil(a.size / ENVELOPE_BINS))
        usable = (a.size // step) * step
        a = np.nanmax(a[:usable].reshape(-1, step), axis=1)
        t = t[:usable].reshape(-1, step)[:, 0]
    return segment, {"t": t, "v": a}


# The spectrogram reads the samples in view; beyond this many it asks for a narrower view.
SPECTROGRAM_LIMIT = 4_000_000
SPECTROGRAM_COLUMNS = 600


def spectrogram_segment(recording, index: int, first: int, stop: int) -> dict | None:
    """The spectrogram (scipy.signal.spectrogram, power in dB) of frames [first, stop) of one
    channel, at most SPECTROGRAM_COLUMNS time columns; None when the stretch is too long or short."""
    import numpy as np
    from scipy.signal import spectrogram

    count = stop - first
    fs = float(recording.sampling_rate)
    if count > SPECTROGRAM_LIMIT or count < 64:
        return None
    x = recording.read([index], first, stop)[0]
    nperseg = int(min(256, max(16, count // 16)))
    step = max(nperseg // 2, count // SPECTROGRAM_COLUMNS)
    freqs, times, power = spectrogram(x, fs=fs, nperseg=nperseg, noverlap=max(0, nperseg - step))
    db = 10.0 * np.log10(np.maximum(power, np.finfo(float).tiny))
    return {"image": db.tolist(), "t0": first / fs + float(times[0]) - step / (2 * fs),
            "dt": float(times[-1] - times[0]) + step / fs if times.size > 1 else count / fs,
            "f1": float(freqs[-1]), "low": float(np.percentile(db, 5)), "high": float(np.percentile(db, 99.5))}


def replay_matrix(viewer, bins: int) -> tuple[list[float], list[list[float]]]:
    """Activity per electrode in ``bins`` time bins: the share of each bin covered by the
    electrode's seizure-like and status-epilepticus-like events, plus a tenth per discharge event
    in it (capped at 1). Rows follow the grid's electrodes; the reviewed events where edited."""
    import numpy as np

    duration = max(viewer.duration, 1e-9)
    width = duration / bins
    edges = np.arange(bins + 1) * width
    out = []
    edited = viewer.store.edited_channels() if viewer.store is not None else set()
    for (row, col), entry in viewer.analysis["channels"].items():
        a = np.zeros(bins)
        if (row, col) in edited:
            events = [(e.kind, e.start_s, e.end_s) for e in viewer.store.channel_events(row, col)]
        else:
            events = [(k, e[0], e[1]) for k in KIND_NAMES for e in entry.get("events", {}).get(k, [])]
        for kind, start, end in events:
            lo, hi = int(start // width), min(int(end // width), bins - 1)
            if kind == "discharge":
                a[lo] += 0.1
                continue
            for b in range(lo, hi + 1):
                a[b] += (min(end, edges[b + 1]) - max(start, edges[b])) / width
        out.append(np.minimum(a, 1.0))
    return (edges[:-1] + width / 2).tolist(), np.array(out).T.tolist() if out else []


def _title(plot: Plot) -> Title:
    """The title of a figure made with its text: figure() makes a Title of it."""
    return cast("Title", plot.title)


def make_document(viewer: Viewer):
    """The Bokeh application of one page: each browser tab gets a document of its own."""
    from bokeh.core.properties import field
    from bokeh.events import MouseMove, Tap
    from bokeh.layouts import column, row as layout_row
    from bokeh.models import ColumnDataSource, LinearColorMapper, Range1d, TapTool
    from bokeh.models.annotations.geometry import BoxAnnotation, Span
    from bokeh.models.annotations.legends import ColorBar, Legend
    from bokeh.models.widgets.buttons import Button
    from bokeh.models.widgets.inputs import Select
    from bokeh.models.widgets.markups import Div
    from bokeh.palettes import Magma256, Viridis256
    from bokeh.plotting import figure

    def build(doc) -> None:
        fs = viewer.facts["sampling_rate"]
        duration = max(viewer.duration, 1.0)
        grid = ColumnDataSource(grid_data(viewer), name="grid-source")
        top = max([1.0] + list(grid.data["seizure_s"]))
        mapper = LinearColorMapper(palette=Magma256, low=0.0, high=top)
        size = max([64] + list(grid.data["row"]) + list(grid.data["col"]))
        # Square cells: the frame itself is square, the colour bar sits outside it.
        grid_fig = figure(name="grid", frame_width=400, frame_height=400, title="Seizure-like time per electrode (s)",
                          x_range=Range1d(start=0.5, end=size + 0.5), y_range=Range1d(start=size + 0.5, end=0.5),
                          tools="tap,reset",
                          x_axis_label="Col", y_axis_label="Row")
        grid_fig.rect("col", "row", 1, 1, source=grid, fill_color={"field": "seizure_s", "transform": mapper},
                      line_color=None, selection_line_color="#00c0ff", selection_line_width=2,
                      nonselection_fill_alpha=1.0)
        grid_fig.add_layout(ColorBar(color_mapper=mapper, title="s"), "right")
        # Electrodes the quality mask leaves out (quality.csv) are hatched; the legend sits below
        # the grid, never over its cells.
        masked = {k: [v for v, m in zip(values, grid.data["masked"], strict=True) if m]
                  for k, values in (("row", grid.data["row"]), ("col", grid.data["col"]))}
        if masked["row"]:
            hatched = grid_fig.rect("col", "row", 1, 1, source=ColumnDataSource(masked, name="masked-source"),
                                    fill_color=None, line_color=None, hatch_pattern="x", hatch_color="#5f6b73")
            from bokeh.models.annotations.legends import LegendItem as _Item

            hatched_renderers: list[GlyphRenderer[Any]] = [hatched]
            masked_item = _Item(label=f"masked ({len(masked['row'])})", renderers=hatched_renderers)
            grid_fig.add_layout(Legend(items=[masked_item], orientation="horizontal"), "below")
        tap = grid_fig.toolbar.tools[0]
        assert isinstance(tap, TapTool)
        grid_fig.toolbar.active_tap = tap
        tap.mode = "replace"
        # What lies under the pointer is said beside the grid, not in a box over it.
        pointer = Div(name="pointer", text="Point at an electrode for its counts.", width=460)
        positions = {(r, c): k for k, (r, c) in enumerate(zip(grid.data["row"], grid.data["col"], strict=True))}

        line = ColumnDataSource({"t": [], "x": []}, name="trace-line")
        envelope = ColumnDataSource({"t": [], "lo": [], "hi": []}, name="trace-envelope")
        variance = ColumnDataSource({"t": [], "v": []}, name="variance-line")
        spans = ColumnDataSource(visible_spans([], 0, 0, fs), name="event-spans")
        hfo_spans = ColumnDataSource(visible_hfos([], 0, 0, fs), name="hfo-spans")
        tools = "xpan,xwheel_zoom,xbox_zoom,reset"
        # The trace's time range, shared by every figure below it, and the value ranges.
        time_range = Range1d(start=0.0, end=duration, bounds=(0.0, duration))
        trace_y, variance_y = Range1d(start=-1.0, end=1.0), Range1d(start=0.0, end=1.0)
        trace = figure(name="trace", height=320, sizing_mode="stretch_width", tools=tools,
                       x_range=time_range, y_range=trace_y,
                       active_scroll="xwheel_zoom", x_axis_label="time (s)", y_axis_label="signal (mV)",
                       title="Click an electrode")
        trace.line("t", "x", source=line, color="#333333", line_width=0.8)
        trace.varea("t", "lo", "hi", source=envelope, color="#333333")
        mv = figure(name="variance", height=180, sizing_mode="stretch_width", tools=tools, x_range=time_range,
                    y_range=variance_y,
                    active_scroll="xwheel_zoom", x_axis_label="time (s)", y_axis_label="moving variance (mV²)")
        mv.line("t", "v", source=variance, color="#555555", line_width=0.8)
        strips = trace.vstrip(x0="left", x1="right", source=spans, color="color", alpha=0.25, line_color=None,
                              name="event-strips")
        mv.vstrip(x0="left", x1="right", source=spans, color="color", alpha=0.25, line_color=None)
        hfo_strips = trace.vstrip(x0="left", x1="right", source=hfo_spans, color="color", alpha=0.45,
                                  line_color="color", line_alpha=0.8, name="hfo-strips")
        # The legend beside the trace, never over it.
        trace.add_layout(Legend(items=[], location="top_left", name="legend"), "right")
        from bokeh.models.annotations.legends import LegendItem

        strip_renderers: list[GlyphRenderer[Any]] = [strips]
        hfo_renderers: list[GlyphRenderer[Any]] = [hfo_strips]
        trace.legend[0].items = [LegendItem(label=field("kind"), renderers=strip_renderers),
                                 LegendItem(label=field("label"), renderers=hfo_renderers)]
        baseline = [BoxAnnotation(left=0, right=0, fill_color="#2ca02c", fill_alpha=0.12, hatch_pattern="/",
                                  hatch_color="#2ca02c", hatch_alpha=0.4, visible=False) for _ in range(2)]
        trace.add_layout(baseline[0])
        mv.add_layout(baseline[1])
        # The event being edited: its edges drag to new bounds.
        editor = BoxAnnotation(name="edit-box", left=0, right=0, fill_color="#00a8e8", fill_alpha=0.18,
                               line_color="#0077b6", line_width=2, editable=True, resizable="x", movable="x",
                               visible=False)
        trace.add_layout(editor)
        h_lines = [Span(location=0, dimension="width", line_color="#ff7f0e", line_dash="dashed", line_width=1.5,
                        visible=False) for _ in range(2)]
        for s in h_lines:
            trace.add_layout(s)
        thrv = Span(location=0, dimension="width", line_color="#9467bd", line_dash="dashed", line_width=1.5,
                    visible=False)
        mv.add_layout(thrv)
        status = Div(name="status", text="Click an electrode of the grid to see its trace.",
                     sizing_mode="stretch_width")
        error = Div(name="error", text="", styles={"color": "#b00020"}, sizing_mode="stretch_width")
        # This tab's own state: another tab has its own document and its own copy of all this.
        state: _PageStateWhileUsed = {"review": None, "pending": False, "shown": "", "events": [], "selected": None,
                                      "drawing": False, "edits": []}

        # --- editing ---------------------------------------------------------------------------
        kinds: list[str | tuple[Any, str]] = [(k, k.replace("_", "-") + "-like" if k != "discharge" else k)
                                              for k in KIND_NAMES]
        kind_select = Select(name="kind-select", title="Kind", value="seizure", options=kinds, width=180)
        buttons = {name: Button(name=name, label=label, width=150, disabled=name not in ("draw", "undo"))
                   for name, label in (("accept", "Accept"), ("reject", "Reject"), ("relabel", "Relabel as kind"),
                                       ("bounds", "Keep dragged bounds"), ("draw", "Draw a missed event"),
                                       ("add", "Add as kind"), ("undo", "Undo"), ("next-event", "Next event"),
                                       ("next-episode", "Next episode"))}
        buttons["next-event"].disabled = buttons["next-episode"].disabled = False
        selected_div = Div(name="selected", text="No event selected: click one on the trace.", sizing_mode="stretch_width")
        review_div = Div(name="review-status", text=_review_line(viewer), sizing_mode="stretch_width")

        def show_error(message: str) -> None:
            error.text = f"<b>Could not read:</b> {as_text(message)}" if message else ""

        def channel_events() -> list[ReviewedEvent]:
            review = state["review"]
            if review is None or viewer.store is None:
                return []
            return viewer.store.channel_events(review.row, review.col)

        def seconds_shown() -> tuple[float, float]:
            """The time range's bounds: seconds, as every setter of them gives."""
            return cast(float, time_range.start), cast(float, time_range.end)

        def draw_spans() -> None:
            t0, t1 = seconds_shown()
            spans.data = visible_spans(state["events"], t0 or 0.0, t1 or duration, fs)
            review = state["review"]
            hfos = viewer.analysis.get("hfo", {}).get((review.row, review.col), []) if review is not None else []
            hfo_spans.data = visible_hfos(hfos, t0 or 0.0, t1 or duration, fs)

        def set_selected(event) -> None:
            state["selected"], state["drawing"] = event, False
            editable = event is not None and viewer.store is not None
            for name in ("accept", "reject", "relabel", "bounds"):
                buttons[name].disabled = not editable
            buttons["add"].disabled = True
            editor.visible = event is not None
            if event is not None:
                editor.left, editor.right = event.start_s, max(event.end_s, event.start_s + 1.0 / fs)
                verdict = {"unreviewed": "not reviewed yet", "accepted": "accepted", "changed": "changed by review",
                           "added": "added by review"}[event.verdict]
                selected_div.text = (f"Selected: {as_text(event.kind.replace('_', '-'))} "
                                     f"{event.start_s:.3f}–{event.end_s:.3f} s ({verdict})")
            else:
                selected_div.text = "No event selected: click one on the trace."

        def snap(t: float) -> float:
            """A time on the sample grid, inside the recording."""
            return min(max(round(float(t) * fs), 0), viewer.facts["frames"] - 1) / fs

        def after_edit(edit, select_key=None) -> None:
            state["edits"].append(edit["id"]) if edit["op"] != "undo" else None
            review = state["review"]
            state["events"] = channel_events()
            draw_spans()
            chosen = None
            if select_key is not None:
                chosen = next((e for e in state["events"] if (e.row, e.col, e.kind, e.start_s, e.end_s) == select_key),
                              None)
            set_selected(chosen)
            assert review is not None   # an edit is of the electrode shown
            k = positions.get((review.row, review.col))
            if k is not None:
                seizure, counts, se = _channel_activity(state["events"])
                grid.patch({"seizure_s": [(k, seizure)], "se_s": [(k, se)],
                            **{kind: [(k, counts[kind])] for kind in KIND_NAMES}})
            review_div.text = _review_line(viewer, edit)
            status.text = describe(review) + f"<br>shown: {state['shown']}"

        def edit(op: str, event, change=None, select_key=None) -> None:
            if viewer.store is None:    # the edit buttons are disabled without a store
                return
            try:
                done = viewer.store.edit(op, event, change)
            except (OSError, ValueError) as exc:
                show_error(f"the edit was not saved: {exc}")
                return
            after_edit(done, select_key)

        def on_accept() -> None:
            e = state["selected"]
            if e is not None:
                edit("accept", e, select_key=(e.row, e.col, e.kind, e.start_s, e.end_s))

        def on_reject() -> None:
            if state["selected"] is not None:
                edit("reject", state["selected"])

        def on_relabel() -> None:
            e, kind = state["selected"], kind_select.value
            if e is not None and kind != e.kind:
                edit("relabel", e, {"kind": [e.kind, kind]}, select_key=(e.row, e.col, kind, e.start_s, e.end_s))

        def box_bounds() -> tuple[float, float]:
            a, b = snap(cast(float, editor.left)), snap(cast(float, editor.right))
            return (a, b) if a <= b else (b, a)

        def on_bounds() -> None:
            e = state["selected"]
            if e is None:
                return
            start, end = box_bounds()
            if (start, end) != (e.start_s, e.end_s):
                edit("bounds", e, {"start_s": [e.start_s, start], "end_s": [e.end_s, end]},
                     select_key=(e.row, e.col, e.kind, start, end))

        def on_draw() -> None:
            if state["review"] is None or viewer.store is None:
                return
            set_selected(None)
            t0, t1 = seconds_shown()
            editor.left, editor.right = t0 + (t1 - t0) / 3, t0 + 2 * (t1 - t0) / 3
            editor.visible = True
            state["drawing"] = True
            buttons["add"].disabled = False
            selected_div.text = "Drag the box's edges over the missed event, then add it as the kind chosen."

        def on_add() -> None:
            review = state["review"]
            if not state["drawing"] or review is None:
                return
            start, end = box_bounds()
            key = (review.row, review.col, kind_select.value, start, end)
            edit("add", dict(zip(("row", "col", "kind", "start_s", "end_s"), key, strict=True)), {}, select_key=key)

        def on_undo() -> None:
            store = viewer.store
            while store is not None and state["edits"]:   # a page edits only with a store
                target = state["edits"].pop()
                done = store.undo(target)
                if done is not None:
                    after_edit(done)
                    return
            selected_div.text = "Nothing of this page's to undo."

        def on_tap(event) -> None:
            if state["review"] is None or event.x is None:
                return
            hits = [e for e in state["events"] if e.start_s <= event.x <= max(e.end_s, e.start_s + 1.0 / fs)]
            if not hits:
                t0, t1 = seconds_shown()
                width = (t1 - t0) * 0.01
                hits = [e for e in state["events"] if e.start_s - width <= event.x <= e.end_s + width]
            set_selected(min(hits, key=lambda e: e.end_s - e.start_s) if hits else None)

        def jump(times) -> None:
            """Centres the view on the first of ``times`` after the view's centre."""
            t0, t1 = seconds_shown()
            centre = (t0 + t1) / 2
            later = sorted(t for t in times if t > centre + 1e-9)
            if not later:
                selected_div.text = "Nothing later in the recording."
                return
            half = (t1 - t0) / 2
            time_range.start, time_range.end = max(0.0, later[0] - half), min(duration, later[0] + half)

        for name, handler in (("accept", on_accept), ("reject", on_reject), ("relabel", on_relabel),
                              ("bounds", on_bounds), ("draw", on_draw), ("add", on_add), ("undo", on_undo)):
            buttons[name].on_click(handler)
        buttons["next-event"].on_click(lambda: jump([e.start_s for e in state["events"]]))
        buttons["next-episode"].on_click(lambda: jump([e["start_s"] for e in viewer.analysis.get("episodes", [])]))
        trace.on_event(Tap, on_tap)

        def on_pointer(event) -> None:
            if event.x is None or event.y is None:
                return
            k = positions.get((int(round(event.y)), int(round(event.x))))
            if k is None:
                pointer.text = "Point at an electrode for its counts."
                return
            d = grid.data
            quality = f", quality {as_text(d['quality'][k])}" if d["quality"][k] else ""
            pointer.text = (f"Row {d['row'][k]}, Col {d['col'][k]}: {d['seizure_s'][k]:.1f} s seizure-like, "
                            f"{d['seizure'][k]} seizure, {d['discharge'][k]} discharge, "
                            f"{d['status_epilepticus'][k]} SE ({d['se_s'][k]:.1f} s SE-like){quality}")

        grid_fig.on_event(MouseMove, on_pointer)

        # --- the trace -------------------------------------------------------------------------
        def refresh() -> None:
            state["pending"] = False
            review = state["review"]
            if review is None or time_range.start is None:
                return
            frames = review.frames
            t0, t1 = seconds_shown()
            first, stop = frame_range(max(0.0, t0), t1, fs, frames)
            try:
                segment, var = viewer.reader.call("view", review.index, first, stop)
            except ReaderError as exc:
                show_error(str(exc))
                return
            show_error("")
            if "x" in segment:
                line.data = {"t": segment["t"], "x": segment["x"]}
                envelope.data = {"t": [], "lo": [], "hi": []}
                state["shown"] = f"{len(segment['x'])} samples at full resolution"
            else:
                envelope.data = {"t": segment["t"], "lo": segment["lo"], "hi": segment["hi"]}
                line.data = {"t": [], "x": []}
                state["shown"] = f"{stop - first} samples as a min/max envelope of {len(segment['t'])} bins"
            state["shown"] += ", " + shown_share(*seconds_shown(), viewer.duration)
            variance.data = {"t": var["t"], "v": var["v"]} if var is not None else {"t": [], "v": []}
            draw_spans()
            fit_y(segment, var, review.diagnostics)
            try:
                draw_many(review, first, stop, segment)
            except ReaderError as exc:
                show_error(str(exc))
            status.text = describe(review) + f"<br>shown: {state['shown']} (read {viewer.reader.reads})"

        def fit_y(segment, var, d) -> None:
            import numpy as np

            values = [np.asarray(segment[k], dtype=float) for k in ("x", "lo", "hi") if k in segment]
            values = [v[np.isfinite(v)] for v in values]
            lo = min([float(v.min()) for v in values if v.size] + [-(d.get("H") or 0.0)])
            hi = max([float(v.max()) for v in values if v.size] + [d.get("H") or 0.0])
            pad = 0.05 * (hi - lo) or 1.0
            trace_y.start, trace_y.end = lo - pad, hi + pad
            top_v = d.get("thrV") or 0.0
            if var is not None:
                v = np.asarray(var["v"], dtype=float)
                v = v[np.isfinite(v)]
                if v.size:
                    top_v = max(top_v, float(v.max()))
            variance_y.start, variance_y.end = 0.0, (top_v or 1.0) * 1.05

        def schedule(attr, old, new) -> None:
            if not state["pending"]:
                state["pending"] = True
                doc.add_timeout_callback(refresh, 150)

        def describe(review: ChannelReview) -> str:
            counts = ", ".join(f"{sum(1 for e in state['events'] if e.kind == k)} {k.replace('_', '-')}"
                               for k in KIND_NAMES)
            d = review.diagnostics
            parts = [f"<b>Row {review.row}, Col {review.col}</b>: {counts}"]
            if d.get("has_baseline"):
                how = f"pass {as_text(d.get('baseline_pass'))}" if d.get("baseline_pass") else "pinned"
                cut = ", cut short by the end" if d.get("baseline_cut_short") else ""
                parts.append(f"baseline {d['baseline_start']:.2f}–{d['baseline_end']:.2f} s ({how}{cut})")
            else:
                parts.append("no baseline window")
            for key, unit in (("H", "mV"), ("thrV", "mV²")):
                if d.get(key) is not None:
                    parts.append(f"{key} = {d[key]:.4g} {unit}")
            return " · ".join(parts)

        def select(attr, old, new) -> None:
            if not new:
                return
            k = new[0]
            row, col = int(grid.data["row"][k]), int(grid.data["col"][k])
            try:
                review = viewer.review(row, col)
            except ReaderError as exc:
                show_error(str(exc))
                return
            state["review"] = review
            state["events"] = channel_events() if viewer.store is not None else _plain_events(review)
            set_selected(None)
            _title(trace).text = f"Row {row}, Col {col}"
            d = review.diagnostics
            for box in baseline:
                box.visible = bool(d.get("has_baseline"))
                if box.visible:
                    box.left, box.right = d["baseline_start"], d["baseline_end"]
            for sign, span in zip((1, -1), h_lines, strict=True):
                span.visible = d.get("H") is not None
                if span.visible:
                    span.location = sign * d["H"]
            thrv.visible = d.get("thrV") is not None
            if thrv.visible:
                thrv.location = d["thrV"]
            t0, t1 = viewer.first_view(review)
            # Read at once: the pause that gathers the steps of a pan or zoom is not needed here.
            state["pending"] = True
            time_range.start, time_range.end = t0, t1
            refresh()

        # --- detection review: random windows, stratified; hit / false alarm / missed -------------
        from .review_mode import VERDICTS, describe as describe_estimates

        window_box = BoxAnnotation(name="window-box", left=0, right=0, fill_alpha=0.0, line_color="#e07000",
                                   line_width=3, line_dash="dashed", visible=False)
        trace.add_layout(window_box)
        mode_div = Div(name="detection-review", sizing_mode="stretch_width",
                       text="Detection review: random windows, over detected events and over time without "
                            "events; say for each whether the detector was right.")
        mode_buttons = {name: Button(name=name, label=label, width=150, disabled=name != "next-window")
                        for name, label in (("next-window", "Next review window"), ("hit", "Hit"),
                                            ("false_alarm", "False alarm"), ("missed", "Missed event"),
                                            ("nothing_missed", "Nothing missed"))}
        if viewer.store is None:
            mode_buttons["next-window"].disabled = True

        def show_estimates(found) -> None:
            mode_div.text = "Detection review: " + as_text(describe_estimates(found))

        def next_window() -> None:
            if viewer.store is None:    # the button is disabled without a store
                return
            found = viewer.store.detection_review(list(positions), viewer.duration)
            done = set(found["verdicts"])
            window = next((w for w in found["windows"] if str(w["id"]) not in done), None)
            if window is None:
                show_estimates(viewer.store.estimates())
                mode_div.text += " · every window has its verdict"
                return
            state["window"] = window
            k = positions.get((window["row"], window["col"]))
            if k is not None:
                grid.selected.indices = [k]
            margin = 0.1 * (window["end_s"] - window["start_s"])
            time_range.start = max(0.0, window["start_s"] - margin)
            time_range.end = min(duration, window["end_s"] + margin)
            window_box.left, window_box.right, window_box.visible = window["start_s"], window["end_s"], True
            for name in ("hit", "false_alarm", "missed", "nothing_missed"):
                mode_buttons[name].disabled = name not in VERDICTS[window["stratum"]]
            what = ("a detected event: is it one?" if window["stratum"] == "event"
                    else "time without a detected event: is an event missed in it?")
            mode_div.text = (f"Detection review, window {window['id']} of {len(found['windows'])} "
                             f"(Row {window['row']}, Col {window['col']}, {window['start_s']:.1f}–"
                             f"{window['end_s']:.1f} s): {what}")

        def verdict(name: str) -> None:
            window = state.get("window")
            if window is None or viewer.store is None:  # a window is shown only with a store
                return
            try:
                found = viewer.store.give_verdict(window["id"], name)
            except (OSError, ValueError) as exc:
                show_error(f"the verdict was not saved: {exc}")
                return
            state["window"] = None
            for button in ("hit", "false_alarm", "missed", "nothing_missed"):
                mode_buttons[button].disabled = True
            window_box.visible = False
            show_estimates(found)

        mode_buttons["next-window"].on_click(next_window)
        def verdict_of(name: str):
            return lambda: verdict(name)

        for name in ("hit", "false_alarm", "missed", "nothing_missed"):
            mode_buttons[name].on_click(verdict_of(name))
        if viewer.store is not None and viewer.store.review.get("detection_review"):
            show_estimates(viewer.store.estimates())

        # --- many electrodes: neighbours stacked, a spectrogram, the grid replayed over time -------
        from bokeh.models import LinearColorMapper as _Mapper
        from bokeh.models.widgets.buttons import Toggle
        from bokeh.models.widgets.sliders import Slider

        stacked_source = ColumnDataSource({"xs": [], "ys": [], "label": [], "lx": [], "ly": []}, name="stacked-source")
        stacked = figure(name="stacked", height=360, sizing_mode="stretch_width", tools=tools, x_range=time_range,
                         active_scroll="xwheel_zoom", x_axis_label="time (s)", y_axis_label="electrodes (offset)",
                         title="The electrode and its neighbours", visible=False)
        stacked.multi_line("xs", "ys", source=stacked_source, color="#333333", line_width=0.7)
        stacked.text("lx", "ly", text="label", source=stacked_source, text_font_size="9pt", text_baseline="middle")
        stacked.yaxis.visible = False
        spectro_source = ColumnDataSource({"image": [], "x": [], "y": [], "dw": [], "dh": []}, name="spectrogram-source")
        spectro_mapper = _Mapper(palette=Viridis256, low=-60.0, high=0.0)
        spectro = figure(name="spectrogram", height=220, sizing_mode="stretch_width", tools=tools,
                         x_range=time_range, y_axis_label="frequency (Hz)", x_axis_label="time (s)",
                         title="Spectrogram of the shown trace (dB)", visible=False)
        spectro.image(image="image", x="x", y="y", dw="dw", dh="dh", source=spectro_source, color_mapper=spectro_mapper)
        spectro.add_layout(ColorBar(color_mapper=spectro_mapper, title="dB"), "right")
        # The analysis's frequency bands: a line at each edge, the band's name above its lower edge.
        from bokeh.models.annotations.labels import LabelSet

        bands = ColumnDataSource(band_marks(fs), name="spectrogram-bands")
        for edge in ("lo", "hi"):
            spectro.hspan(y=edge, source=bands, line_color="white", line_alpha=0.7, line_dash="dotted",
                          line_width=1)
        spectro.add_layout(LabelSet(x=4, y="lo", text="label", source=bands, x_units="screen", y_offset=2,
                                    text_color="white", text_font_size="8pt"))
        show_stacked = Toggle(name="show-stacked", label="Neighbours stacked", width=160)
        show_spectro = Toggle(name="show-spectrogram", label="Spectrogram", width=160)

        def neighbours(review) -> list[tuple[int, int]]:
            near = [(review.row + dr, review.col + dc) for dr in (-1, 0, 1) for dc in (-1, 0, 1)]
            return [p for p in near if p in positions]

        def draw_many(review, first: int, stop: int, segment) -> None:
            import numpy as np

            if show_stacked.active:
                traces = []
                for p in neighbours(review):
                    index = viewer.analysis["channels"][p]["index"]
                    seg = segment if p == (review.row, review.col) else viewer.reader.call("segment", index, first,
                                                                                               stop)
                    if "x" in seg:
                        xs, ys = list(seg["t"]), np.asarray(seg["x"], dtype=float)
                    else:   # an envelope: its band drawn as one line down and up each bin
                        xs = list(np.repeat(seg["t"], 2))
                        ys = np.ravel(np.column_stack([seg["lo"], seg["hi"]]))
                    traces.append((p, xs, ys))
                spread = max([float(np.nanmax(np.abs(y))) for _, _, y in traces if y.size] + [1e-9]) * 2.2
                data: dict[str, list[Any]] = {"xs": [], "ys": [], "label": [], "lx": [], "ly": []}
                for k, (p, xs, ys) in enumerate(traces):
                    offset = -k * spread
                    data["xs"].append(xs)
                    data["ys"].append((ys + offset).tolist())
                    data["label"].append(f"R{p[0]}C{p[1]}" + (" (shown)" if p == (review.row, review.col) else ""))
                    data["lx"].append(time_range.start)
                    data["ly"].append(offset)
                stacked_source.data = data
            stacked.visible = bool(show_stacked.active)
            if show_spectro.active:
                found = viewer.reader.call("spectrogram", review.index, first, stop)
                if found is None:
                    _title(spectro).text = "Spectrogram: zoom in to at most a few million samples"
                    spectro_source.data = {"image": [], "x": [], "y": [], "dw": [], "dh": []}
                else:
                    _title(spectro).text = "Spectrogram of the shown trace (dB)"
                    spectro_source.data = {"image": [np.asarray(found["image"])], "x": [found["t0"]], "y": [0.0],
                                           "dw": [found["dt"]], "dh": [found["f1"]]}
                    spectro_mapper.low, spectro_mapper.high = found["low"], found["high"]
            spectro.visible = bool(show_spectro.active)

        show_stacked.on_change("active", lambda attr, old, new: schedule(None, None, None))
        show_spectro.on_change("active", lambda attr, old, new: schedule(None, None, None))

        # The replay is built when asked for: a page opens without its grid of bins.
        replay_bins = 200
        replay_state: dict[str, list[Any]] = {"times": [], "values": []}
        replay = ColumnDataSource({"row": [], "col": [], "activity": []}, name="replay-source")
        show_replay = Toggle(name="show-replay", label="Grid replay", width=160)
        replay_mapper = LinearColorMapper(palette=Magma256, low=0.0, high=1.0)
        replay_fig = figure(name="replay", frame_width=400, frame_height=400, x_range=grid_fig.x_range,
                            y_range=grid_fig.y_range, tools="reset", x_axis_label="Col", y_axis_label="Row",
                            title="Activity per electrode over time", visible=False)
        replay_fig.rect("col", "row", 1, 1, source=replay, line_color=None,
                        fill_color={"field": "activity", "transform": replay_mapper})
        replay_fig.add_layout(ColorBar(color_mapper=replay_mapper, title="share"), "right")
        width_s = viewer.duration / replay_bins if replay_bins else 0.0
        slider = Slider(name="replay-slider", start=0, end=max(replay_bins - 1, 1), value=0, step=1, width=400,
                        title=f"Time bin ({width_s:.3g} s each)", visible=False)
        play = Toggle(name="replay-play", label="Play", width=100, visible=False)

        def open_replay(attr, old, new) -> None:
            for item in (replay_fig, slider, play):
                item.visible = bool(new)
            if new:
                replay_state["times"], replay_state["values"] = viewer.replay(replay_bins)
                replay.data = {"row": grid.data["row"], "col": grid.data["col"],
                               "activity": replay_state["values"][int(slider.value)] if replay_state["values"]
                               else [0.0] * len(positions)}
                show_bin(None, None, slider.value)
            elif play.active:
                play.active = False

        def show_bin(attr, old, new) -> None:
            replay_values, replay_times = replay_state["values"], replay_state["times"]
            if replay_values:
                replay.data["activity"] = replay_values[int(new)]    # the one column sent again
                t = replay_times[int(new)]
                _title(replay_fig).text = f"Activity per electrode, {t - width_s / 2:.1f}–{t + width_s / 2:.1f} s"

        def advance() -> None:
            slider.value = (slider.value + 1) % replay_bins

        def toggle_play(attr, old, new) -> None:
            if new:
                state["player"] = doc.add_periodic_callback(advance, 200)
                play.label = "Pause"
            elif state.get("player") is not None:
                doc.remove_periodic_callback(state.pop("player"))
                play.label = "Play"

        slider.on_change("value", show_bin)
        play.on_change("active", toggle_play)
        show_replay.on_change("active", open_replay)

        # The onset-latency map of a chosen episode, beside the grid.
        episodes = viewer.analysis.get("episodes", [])
        recruited = ColumnDataSource(episode_data(None)[0], name="episode-source")
        onset = ColumnDataSource(episode_data(None)[1], name="episode-onset")
        latency_mapper = LinearColorMapper(palette=Viridis256, low=0.0, high=1.0)
        map_fig = figure(name="episode-map", frame_width=400, frame_height=400, title="Onset latency (s)",
                         x_range=grid_fig.x_range, y_range=grid_fig.y_range, tools="reset",
                         x_axis_label="Col", y_axis_label="Row")
        map_fig.rect("col", "row", 1, 1, source=grid, fill_color="#b0b0b0", line_color=None)
        map_fig.rect("col", "row", 1, 1, source=recruited, line_color=None,
                     fill_color={"field": "latency_s", "transform": latency_mapper})
        map_fig.scatter("col", "row", source=onset, marker="star", size=14, fill_color="#ff2d2d",
                        line_color="white")
        map_fig.add_layout(ColorBar(color_mapper=latency_mapper, title="s"), "right")
        choices: list[str | tuple[Any, str]] = [(str(i), _episode_label(e)) for i, e in enumerate(episodes)]
        chooser = Select(name="episode-select", title="Episode", options=choices or [("", "no episodes")],
                         value=choices[0][0] if choices else "", width=460)

        def show_episode(attr, old, new) -> None:
            episode = episodes[int(new)] if new else None
            recruited.data, onset.data = episode_data(episode)
            top = max(recruited.data["latency_s"], default=0.0)
            latency_mapper.high = top if top > 0 else 1.0
            _title(map_fig).text = f"Onset latency (s), episode {episode['episode']}" if episode else "No episodes"
            if episode is not None and attr is not None:
                # A chosen episode brings its first focus's onset electrode and its time into the trace.
                first = (episode.get("foci_table") or [{}])[0]
                k = positions.get((first.get("onset_row"), first.get("onset_col")))
                if k is not None:
                    grid.selected.indices = [k]
                margin = 0.1 * (episode["end_s"] - episode["start_s"]) + 1.0
                time_range.start = max(0.0, episode["start_s"] - margin)
                time_range.end = min(duration, episode["end_s"] + margin)

        chooser.on_change("value", show_episode)
        show_episode(None, None, chooser.value)

        grid.selected.on_change("indices", select)
        time_range.on_change("start", schedule)
        time_range.on_change("end", schedule)
        title = Div(name="title", text=f"<h3 style='margin:4px 0'>{as_text(Path(viewer.recording).name)}</h3>")
        controls = column(review_div, selected_div,
                          layout_row(buttons["accept"], buttons["reject"], kind_select, buttons["relabel"]),
                          layout_row(buttons["bounds"], buttons["draw"], buttons["add"], buttons["undo"]),
                          layout_row(buttons["next-event"], buttons["next-episode"], show_stacked, show_spectro,
                                     show_replay),
                          mode_div, layout_row(*mode_buttons.values()), sizing_mode="stretch_width")
        doc.add_root(column(title, layout_row(column(grid_fig, pointer),
                                              column(status, error, controls, sizing_mode="stretch_width"),
                                              sizing_mode="stretch_width"),
                            trace, mv, stacked, spectro,
                            layout_row(column(chooser, map_fig), column(layout_row(slider, play), replay_fig)),
                            sizing_mode="stretch_width"))
        doc.title = f"korvane view: {Path(viewer.recording).name}"

    return build


def _plain_events(review: ChannelReview) -> list:
    """A channel's detector events as reviewed events (no review store: nothing to edit)."""
    from .reviewed import ReviewedEvent

    return [ReviewedEvent(review.row, review.col, kind, float(s), float(e), round(e - s, 9), float(v))
            for kind in KIND_NAMES for s, e, v in review.events.get(kind, [])]


def _review_line(viewer: Viewer, edit: dict | None = None) -> str:
    if viewer.store is None:
        return "Review: no analysis folder to save edits in."
    where = as_text(display_path(viewer.store.out / "review.json"))
    line = f"Review by {as_text(viewer.store.reviewer)}, saved to {where}: {as_text(viewer.store.text())}"
    if edit is not None:
        line += f" · last edit {as_text(edit['op'])} saved {as_text(edit['time'][11:19])} UTC"
    return line



def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


ACCESS_COOKIE = "korvane-view-access"


def _access_provider(key: str):
    """Who may use the page: the holder of this run's access key.

    The printed address opens ``/open?key=KEY``, which sets the key as an HttpOnly, same-site
    cookie and sends the browser on to the page. Every page load then gets a fresh signed session
    of its own, so two tabs (or a tab and its duplicate) never share one document's state; a
    request without the cookie is sent to ``/open`` and refused there without the key.
    """
    import hmac

    from bokeh.server.auth_provider import AuthProvider
    from tornado.web import HTTPError, RequestHandler

    def owns(value) -> bool:
        return hmac.compare_digest((value or "").encode(), key.encode())

    class Open(RequestHandler):
        def get(self) -> None:
            if not owns(self.get_argument("key", "")):
                raise HTTPError(403)
            self.set_cookie(ACCESS_COOKIE, key, httponly=True, samesite="Strict", path="/")
            self.redirect("/")

    class Access(AuthProvider):
        @property
        def get_user(self):
            return lambda handler: "owner" if owns(handler.get_cookie(ACCESS_COOKIE)) else None

        @property
        def login_url(self):
            return "/open"

        @property
        def login_handler(self):
            return Open

    return Access()


def start_server(viewer: Viewer, port: int = 0):
    """A Bokeh server on 127.0.0.1 for the holder of a key made for this run.

    Returns (server, address); the address carries the key. Sessions are signed with a secret
    made for this run too, so a session id from anywhere else is refused.
    """
    import secrets

    from bokeh.application import Application
    from bokeh.application.handlers import FunctionHandler
    from bokeh.server.server import Server
    from bokeh.util.token import generate_secret_key

    secret = generate_secret_key()
    key = secrets.token_urlsafe(32)
    chosen = port or _free_port()
    server = Server({"/": Application(FunctionHandler(make_document(viewer)))}, address="127.0.0.1", port=chosen,
                    allow_websocket_origin=[f"127.0.0.1:{chosen}", f"localhost:{chosen}"],
                    sign_sessions=True, secret_key=secret, generate_session_ids=True,
                    session_token_expiration=SESSION_TOKEN_S, num_procs=1, auth_provider=_access_provider(key),
                    transforms=[header_transform(chosen)])
    return server, f"http://127.0.0.1:{server.port}/open?key={key}"


def analysis_folder_for(recording: str) -> Path:
    """Where ``korvane view`` without --analysis keeps its analysis: ./<name>-analysis."""
    from .run import default_out_dir

    return default_out_dir(recording)


def _analysis_of(folder: Path, recording: str) -> bool:
    """Whether ``folder`` holds a finished analysis of this very file (size and mtime recorded)."""
    from .provenance import input_facts

    try:
        summary = json.loads((folder / "summary.json").read_text())
        recorded, now = summary["provenance"]["input"], input_facts(recording)
        return (folder / "events.json").is_file() and all(recorded.get(k) == now[k] for k in ("size", "mtime"))
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return False


def view(recording: str, analysis_dir: str | None = None, *, port: int = 0, quiet: bool = False,
         on_address=None, reviewer: str | None = None) -> None:
    """Runs the viewer until interrupted.

    Without an analysis folder the recording is analysed into ./<name>-analysis (said on
    standard error), or that folder is taken as it is when it already holds this file's analysis;
    either way the reviewer's edits are saved there.
    """
    from .extras import require

    require("view", "korvane view")
    recording = os.path.abspath(os.path.expanduser(recording))
    if analysis_dir is None:
        folder = analysis_folder_for(recording)
        if _analysis_of(folder, recording):
            print(f"korvane view: the analysis in {display_path(folder)} is taken", file=sys.stderr, flush=True)
        else:
            run_analysis(recording, str(folder), quiet=quiet)
            print(f"korvane view: analysis saved in {display_path(folder)}", file=sys.stderr, flush=True)
        analysis_dir = str(folder)
    viewer = Viewer(recording, load_analysis(analysis_dir), reviewer=reviewer)
    try:
        server, address = start_server(viewer, port)
        server.start()
        (on_address or print)(address)
        try:
            server.io_loop.start()
        except KeyboardInterrupt:
            pass
        finally:
            server.stop()
    finally:
        viewer.close()


__all__ = ["ReaderChild", "ReaderError", "Viewer", "analysis_folder_for", "load_analysis", "start_server", "view"]
