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
import multiprocessing
import os
import socket
import subprocess
import sys
import tempfile
import threading
from dataclasses import asdict
from pathlib import Path

from .events import KIND_NAMES
from .page_policy import as_text, header_transform
from .recording import RecordingError
from .channel_figure import ChannelReview, analyze_channel, frame_range, trace_segment, variance_segment

READ_TIMEOUT_S = 300.0
# A session token is needed only to open the page's connection: it lives long enough for a page to
# load, and its signing secret is made for this run, so no token outlives the server.
SESSION_TOKEN_S = 300
# Above this raw size the first view of a channel is a stretch of it, not the whole recording.
WHOLE_VIEW_LIMIT_BYTES = 512 * 2**20
FIRST_VIEW_S = 300.0


class ReaderError(RecordingError):
    """The child process could not read: a one-line reason."""


def _one_line(exc: BaseException) -> str:
    text = str(exc).strip().splitlines()
    return text[0] if text else type(exc).__name__


def _reader_main(conn, path: str) -> None:
    """The child: opens the recording once and answers requests until the pipe closes."""
    from .engine import Recording

    recording = None
    while True:
        try:
            op, args = conn.recv()
        except (EOFError, OSError):
            return
        try:
            if recording is None:
                recording = Recording(path)
            if op == "facts":
                value = {"rows": [int(r) for r in recording.rows], "cols": [int(c) for c in recording.cols],
                         "sampling_rate": float(recording.sampling_rate), "frames": int(recording.frames),
                         "channels": int(recording.channel_count), "pid": os.getpid()}
            elif op == "warm":
                # Every read removes the channel's mean, which takes one pass over the whole file
                # (all channels at once); done once, ahead of the first click.
                recording.means()
                value = None
            elif op == "segment":
                value = trace_segment(recording, *args)
            elif op == "variance":
                value = variance_segment(recording, *args)
            elif op == "analyze":
                index, baseline = args
                row, col = recording.positions[index]
                value = asdict(analyze_channel(recording, row, col, baseline=baseline))
            else:
                raise ValueError(f"unknown request {op!r}")
            conn.send(("ok", value))
        except Exception as exc:  # every failure goes back to the server as one line
            conn.send(("error", _one_line(exc)))


class ReaderChild:
    """A child process holding the recording open; a crash or hang of it becomes ReaderError."""

    def __init__(self, path: str, timeout: float = READ_TIMEOUT_S):
        self.path = path
        self.timeout = timeout
        self._process = None
        self._conn = None
        self._lock = threading.Lock()
        self.reads = 0

    @property
    def pid(self) -> int | None:
        return self._process.pid if self._process is not None and self._process.is_alive() else None

    def _start(self) -> None:
        context = multiprocessing.get_context("spawn")
        parent, child = context.Pipe()
        process = context.Process(target=_reader_main, args=(child, self.path), name="korvane-view-reader",
                                  daemon=True)
        process.start()
        child.close()
        self._process, self._conn = process, parent

    def _stop(self) -> None:
        if self._process is not None:
            if self._process.is_alive():
                self._process.kill()
            self._process.join(5)
        if self._conn is not None:
            self._conn.close()
        self._process = self._conn = None

    def call(self, op: str, *args):
        with self._lock:
            if self._process is None or not self._process.is_alive():
                self._stop()
                self._start()
            try:
                self._conn.send((op, args))
                if not self._conn.poll(self.timeout):
                    self._stop()
                    raise ReaderError(f"reading {Path(self.path).name} took longer than {self.timeout:g} s; "
                                      "the reading process was stopped")
                status, value = self._conn.recv()
            except (EOFError, OSError, BrokenPipeError):
                code = None
                if self._process is not None:
                    # The pipe closes as the child dies, a moment before it can be reaped.
                    self._process.join(5)
                    code = self._process.exitcode
                self._stop()
                how = f"signal {-code}" if code is not None and code < 0 else f"status {code}"
                raise ReaderError(f"the process reading {Path(self.path).name} ended ({how}); "
                                  "the file may be damaged") from None
            if op in ("segment", "variance"):
                self.reads += 1
            if status == "error":
                raise ReaderError(value)
            return value

    def close(self) -> None:
        with self._lock:
            self._stop()


def load_analysis(folder) -> dict:
    """The channels of an analysis folder's events.json, keyed by (row, col)."""
    path = Path(folder) / "events.json"
    try:
        data = json.loads(path.read_text())
    except FileNotFoundError:
        raise FileNotFoundError(f"{folder}: no events.json (run 'korvane analyze' into it first)") from None
    except ValueError as exc:
        raise ValueError(f"{path}: not readable as JSON ({exc})") from None
    channels = {}
    for index, entry in enumerate(data.get("channels", [])):
        channels.setdefault((int(entry["row"]), int(entry["col"])), {**entry, "index": index})
    return {"recording": data.get("recording", {}), "channels": channels,
            "baseline": (data.get("provenance") or {}).get("detector", {}).get("baseline"),
            "episodes": data.get("episodes") or []}


def run_analysis(recording: str, out_dir: str, *, quiet: bool = False) -> None:
    """``korvane analyze`` in a child process (with its progress bar), into ``out_dir``."""
    command = [sys.executable, "-m", "korvane_tools", "analyze", recording, "--out", out_dir]
    if quiet:
        command.append("--quiet")
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=None)
    if done.returncode != 0:
        raise ReaderError(f"the analysis of {recording} failed (status {done.returncode})")


class Viewer:
    """The state shared by every page of one ``korvane view`` run."""

    def __init__(self, recording: str, analysis: dict):
        self.recording = recording
        self.analysis = analysis
        self.reader = ReaderChild(recording)
        self.facts = self.reader.call("facts")
        analysed = set(analysis["channels"])
        present = set(zip(self.facts["rows"], self.facts["cols"], strict=True))
        if analysed != present:
            self.reader.close()
            raise LookupError(f"the analysis is of another recording: {len(analysed)} electrode positions, "
                              f"{len(analysed & present)} of them among the {len(present)} of {Path(recording).name}")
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
        starts = [e[0] for k in KIND_NAMES for e in review.events.get(k, [])]
        centre = min(starts) if starts else (review.diagnostics.get("baseline_start") or 0.0)
        t0 = max(0.0, centre - FIRST_VIEW_S / 3)
        return t0, min(duration, t0 + FIRST_VIEW_S)

    def close(self) -> None:
        self.reader.close()


def grid_data(viewer: Viewer) -> dict:
    rows, cols, seconds, counts = [], [], [], []
    for (row, col), entry in viewer.analysis["channels"].items():
        events = entry.get("events", {})
        # Seizure-like time is the time in seizure-like events only; status-epilepticus-like
        # time is its own kind and shown in the hover.
        seconds.append(sum(e[1] - e[0] for e in events.get("seizure", [])))
        counts.append({k: len(events.get(k, [])) for k in KIND_NAMES})
        rows.append(row)
        cols.append(col)
    return {"row": rows, "col": cols, "seizure_s": seconds,
            **{k: [c[k] for c in counts] for k in KIND_NAMES},
            "se_s": [sum(e[1] - e[0] for e in entry.get("events", {}).get("status_epilepticus", []))
                     for entry in viewer.analysis["channels"].values()]}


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


def make_document(viewer: Viewer):
    """The Bokeh application of one page."""
    from bokeh.layouts import column, row as layout_row
    from bokeh.models import (BoxAnnotation, ColorBar, ColumnDataSource, Div, HoverTool, LinearColorMapper, Range1d,
                              Span, TapTool)
    from bokeh.palettes import Magma256
    from bokeh.plotting import figure

    from .figures import KIND_COLOURS

    def build(doc) -> None:
        grid = ColumnDataSource(grid_data(viewer), name="grid-source")
        top = max([1.0] + list(grid.data["seizure_s"]))
        mapper = LinearColorMapper(palette=Magma256, low=0.0, high=top)
        size = max([64] + grid.data["row"] + grid.data["col"])
        grid_fig = figure(name="grid", width=460, height=430, title="Seizure-like time per electrode (s)",
                          x_range=(0.5, size + 0.5), y_range=(size + 0.5, 0.5), tools="tap,reset",
                          x_axis_label="Col", y_axis_label="Row", match_aspect=True)
        grid_fig.rect("col", "row", 1, 1, source=grid, fill_color={"field": "seizure_s", "transform": mapper},
                      line_color=None, selection_line_color="#00c0ff", selection_line_width=2,
                      nonselection_fill_alpha=1.0)
        grid_fig.add_layout(ColorBar(color_mapper=mapper, title="s"), "right")
        grid_fig.add_tools(HoverTool(tooltips=[("Row, Col", "@row, @col"), ("seizure-like", "@seizure_s{0.0} s"),
                                               ("events", "@seizure seizure, @discharge discharge, "
                                                          "@status_epilepticus SE"), ("SE-like", "@se_s{0.0} s")]))
        grid_fig.select_one(TapTool).mode = "replace"

        line = ColumnDataSource({"t": [], "x": []}, name="trace-line")
        envelope = ColumnDataSource({"t": [], "lo": [], "hi": []}, name="trace-envelope")
        variance = ColumnDataSource({"t": [], "v": []}, name="variance-line")
        spans = ColumnDataSource({"left": [], "right": [], "kind": [], "color": []}, name="event-spans")
        tools = "xpan,xwheel_zoom,xbox_zoom,reset"
        duration = max((viewer.facts["frames"] - 1) / viewer.facts["sampling_rate"], 1.0)
        trace = figure(name="trace", height=320, sizing_mode="stretch_width", tools=tools,
                       x_range=Range1d(0.0, duration, bounds=(0.0, duration)), y_range=Range1d(-1.0, 1.0),
                       active_scroll="xwheel_zoom", x_axis_label="time (s)", y_axis_label="signal (mV)",
                       title="Click an electrode")
        trace.line("t", "x", source=line, color="#333333", line_width=0.8)
        trace.varea("t", "lo", "hi", source=envelope, color="#333333")
        mv = figure(name="variance", height=180, sizing_mode="stretch_width", tools=tools, x_range=trace.x_range,
                    y_range=Range1d(0.0, 1.0),
                    active_scroll="xwheel_zoom", x_axis_label="time (s)", y_axis_label="moving variance (mV²)")
        mv.line("t", "v", source=variance, color="#555555", line_width=0.8)
        trace.vstrip(x0="left", x1="right", source=spans, color="color", alpha=0.25, line_color=None,
                     legend_field="kind", name="event-strips")
        mv.vstrip(x0="left", x1="right", source=spans, color="color", alpha=0.25, line_color=None)
        trace.legend.location = "top_left"
        baseline = [BoxAnnotation(left=0, right=0, fill_color="#2ca02c", fill_alpha=0.12, hatch_pattern="/",
                                  hatch_color="#2ca02c", hatch_alpha=0.4, visible=False) for _ in range(2)]
        trace.add_layout(baseline[0])
        mv.add_layout(baseline[1])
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
        state = {"review": None, "pending": False, "shown": ""}

        def show_error(message: str) -> None:
            error.text = f"<b>Could not read:</b> {as_text(message)}" if message else ""

        def refresh() -> None:
            state["pending"] = False
            review = state["review"]
            if review is None or trace.x_range.start is None:
                return
            fs, frames = review.sampling_rate, review.frames
            first, stop = frame_range(max(0.0, trace.x_range.start), trace.x_range.end, fs, frames)
            try:
                segment = viewer.reader.call("segment", review.index, first, stop)
                var = viewer.reader.call("variance", review.index, first, stop)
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
            variance.data = {"t": var["t"], "v": var["v"]} if var is not None else {"t": [], "v": []}
            fit_y(segment, var, review.diagnostics)
            status.text = describe(review) + f"<br>shown: {state['shown']} (read {viewer.reader.reads})"

        def fit_y(segment, var, d) -> None:
            import numpy as np

            values = [np.asarray(segment[k], dtype=float) for k in ("x", "lo", "hi") if k in segment]
            values = [v[np.isfinite(v)] for v in values]
            lo = min([float(v.min()) for v in values if v.size] + [-(d.get("H") or 0.0)])
            hi = max([float(v.max()) for v in values if v.size] + [d.get("H") or 0.0])
            pad = 0.05 * (hi - lo) or 1.0
            trace.y_range.start, trace.y_range.end = lo - pad, hi + pad
            top_v = d.get("thrV") or 0.0
            if var is not None:
                v = np.asarray(var["v"], dtype=float)
                v = v[np.isfinite(v)]
                if v.size:
                    top_v = max(top_v, float(v.max()))
            mv.y_range.start, mv.y_range.end = 0.0, (top_v or 1.0) * 1.05

        def schedule(attr, old, new) -> None:
            if not state["pending"]:
                state["pending"] = True
                doc.add_timeout_callback(refresh, 150)

        def describe(review: ChannelReview) -> str:
            counts = ", ".join(f"{len(review.events.get(k, []))} {k.replace('_', '-')}" for k in KIND_NAMES)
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
            trace.title.text = f"Row {row}, Col {col}"
            fs = review.sampling_rate
            left, right, kinds, colours = [], [], [], []
            for kind in KIND_NAMES:
                for start, end, _ in review.events.get(kind, []):
                    left.append(start)
                    right.append(max(end, start + 1.0 / fs))
                    kinds.append(kind.replace("_", " "))
                    colours.append(KIND_COLOURS[kind])
            spans.data = {"left": left, "right": right, "kind": kinds, "color": colours}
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
            if (trace.x_range.start, trace.x_range.end) == (t0, t1):
                schedule(None, None, None)
            trace.x_range.start, trace.x_range.end = t0, t1

        # The onset-latency map of a chosen episode, beside the grid.
        from bokeh.models import Select
        from bokeh.palettes import Viridis256

        episodes = viewer.analysis.get("episodes", [])
        recruited = ColumnDataSource(episode_data(None)[0], name="episode-source")
        onset = ColumnDataSource(episode_data(None)[1], name="episode-onset")
        latency_mapper = LinearColorMapper(palette=Viridis256, low=0.0, high=1.0)
        map_fig = figure(name="episode-map", width=460, height=430, title="Onset latency (s)",
                         x_range=grid_fig.x_range, y_range=grid_fig.y_range, tools="reset",
                         x_axis_label="Col", y_axis_label="Row", match_aspect=True)
        map_fig.rect("col", "row", 1, 1, source=grid, fill_color="#b0b0b0", line_color=None)
        map_fig.rect("col", "row", 1, 1, source=recruited, line_color=None,
                     fill_color={"field": "latency_s", "transform": latency_mapper})
        map_fig.scatter("col", "row", source=onset, marker="star", size=14, fill_color="#ff2d2d",
                        line_color="white")
        map_fig.add_layout(ColorBar(color_mapper=latency_mapper, title="s"), "right")
        map_fig.add_tools(HoverTool(tooltips=[("Row, Col", "@row, @col"), ("latency", "@latency_s{0.000} s")]))
        choices = [(str(i), _episode_label(e)) for i, e in enumerate(episodes)]
        chooser = Select(name="episode-select", title="Episode", options=choices or [("", "no episodes")],
                         value=choices[0][0] if choices else "", width=460)

        def show_episode(attr, old, new) -> None:
            episode = episodes[int(new)] if new else None
            recruited.data, onset.data = episode_data(episode)
            top = max(recruited.data["latency_s"], default=0.0)
            latency_mapper.high = top if top > 0 else 1.0
            map_fig.title.text = f"Onset latency (s), episode {episode['episode']}" if episode else "No episodes"

        chooser.on_change("value", show_episode)
        show_episode(None, None, chooser.value)

        grid.selected.on_change("indices", select)
        trace.x_range.on_change("start", schedule)
        trace.x_range.on_change("end", schedule)
        title = Div(name="title", text=f"<h3 style='margin:4px 0'>{as_text(Path(viewer.recording).name)}</h3>")
        doc.add_root(column(title, layout_row(grid_fig, column(status, error, sizing_mode="stretch_width"),
                                              sizing_mode="stretch_width"),
                            trace, mv, column(chooser, map_fig), sizing_mode="stretch_width"))
        doc.title = f"korvane view: {Path(viewer.recording).name}"

    return build


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(viewer: Viewer, port: int = 0):
    """A Bokeh server on 127.0.0.1 that accepts only session ids signed with a fresh secret.

    Returns (server, address); the address carries one signed session id.
    """
    from bokeh.application import Application
    from bokeh.application.handlers import FunctionHandler
    from bokeh.server.server import Server
    from bokeh.util.token import generate_secret_key, generate_session_id

    secret = generate_secret_key()
    chosen = port or _free_port()
    server = Server({"/": Application(FunctionHandler(make_document(viewer)))}, address="127.0.0.1", port=chosen,
                    allow_websocket_origin=[f"127.0.0.1:{chosen}", f"localhost:{chosen}"],
                    sign_sessions=True, secret_key=secret, generate_session_ids=False,
                    session_token_expiration=SESSION_TOKEN_S, num_procs=1,
                    transforms=[header_transform(chosen)])
    session = generate_session_id(secret_key=secret.encode(), signed=True)
    return server, f"http://127.0.0.1:{server.port}/?bokeh-session-id={session}"


def view(recording: str, analysis_dir: str | None = None, *, port: int = 0, quiet: bool = False,
         on_address=None) -> None:
    """Runs the viewer until interrupted: analyses first when no analysis folder is given."""
    from .extras import require

    require("view", "korvane view")
    recording = os.path.abspath(os.path.expanduser(recording))
    with tempfile.TemporaryDirectory(prefix="korvane-view-") as scratch:
        if analysis_dir is None:
            analysis_dir = os.path.join(scratch, "analysis")
            run_analysis(recording, analysis_dir, quiet=quiet)
        viewer = Viewer(recording, load_analysis(analysis_dir))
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



__all__ = ["ReaderChild", "ReaderError", "Viewer", "load_analysis", "start_server", "view"]
