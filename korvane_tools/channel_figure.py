"""One electrode's trace with what the detector made of it: events, baseline window, thresholds.

``plot_channel`` draws the trace of one channel with its seizure-like, discharge and
status-epilepticus-like events shaded, the baseline window marked, the amplitude threshold H
drawn at +H and -H (a sample is a candidate when |x| > H), and below it the aligned moving
variance with the variance threshold thrV. The samples come from the engine, exactly those
korvane analyses; a long stretch is drawn as its min/max envelope. The same pieces serve the
interactive viewer.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .events import KIND_NAMES, KINDS
from .figures import KIND_COLOURS

FIGURE_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
# Above this many samples in view, a trace is drawn as a min/max envelope of this many bins.
FULL_RESOLUTION_LIMIT = 20000
ENVELOPE_BINS = 2000
# The moving variance needs the samples themselves; beyond this span it is not drawn.
VARIANCE_LIMIT = 2_000_000


def figure_format(path) -> str:
    """The format of a figure file named by its extension; ValueError for any other."""
    suffix = Path(os.fspath(path)).suffix.lower()
    if suffix not in FIGURE_FORMATS:
        known = ", ".join(sorted(FIGURE_FORMATS))
        raise ValueError(f"{path}: unknown figure extension {suffix or '(none)'!r}; use one of {known}")
    return FIGURE_FORMATS[suffix]


@dataclass
class ChannelReview:
    """What is drawn for one channel: its events (per kind) and detector diagnostics."""

    row: int
    col: int
    index: int
    sampling_rate: float
    frames: int
    events: dict = field(default_factory=dict)      # kind -> list of [start_s, end_s, mean_variance]
    diagnostics: dict = field(default_factory=dict)

    @classmethod
    def from_result(cls, result, sampling_rate: float, frames: int) -> "ChannelReview":
        events = {kind: [list(map(float, e)) for e in getattr(result, attribute)] for kind, attribute in KINDS}
        return cls(int(result.row), int(result.col), int(result.index), float(sampling_rate), int(frames),
                   events, dict(result.diagnostics or {}))


def analyze_channel(recording, row: int, col: int, *, baseline=None) -> ChannelReview:
    """Runs the detector on one channel of an open engine Recording."""
    index = recording.index_of(row, col)
    [result] = recording.analyze([index], baseline=baseline)
    return ChannelReview.from_result(result, recording.sampling_rate, recording.frames)


def frame_range(start_s, end_s, fs: float, frames: int) -> tuple[int, int]:
    """Frames [first, stop) with first / fs >= start_s and (stop - 1) / fs <= end_s, clipped."""
    first = 0 if start_s is None else max(0, math.ceil(float(start_s) * fs - 1e-9))
    stop = frames if end_s is None else min(frames, math.floor(float(end_s) * fs + 1e-9) + 1)
    return int(min(first, frames)), int(max(min(first, frames), stop))


def trace_segment(recording, index: int, first: int, stop: int, *, limit: int = FULL_RESOLUTION_LIMIT,
                  bins: int = ENVELOPE_BINS) -> dict:
    """Samples of frames [first, stop): full resolution up to ``limit`` samples, else an envelope.

    Returns {"t": times, "x": values} or {"t": bin centres, "lo": mins, "hi": maxs}.
    """
    fs = recording.sampling_rate
    count = stop - first
    if count <= 0:
        return {"t": np.zeros(0), "x": np.zeros(0)}
    if count <= limit:
        x = recording.read([index], first, stop)[0]
        return {"t": np.arange(first, stop) / fs, "x": x}
    bins = min(bins, count)
    lo, hi = recording.envelope(index, first, stop, bins)
    edges = first + (np.arange(bins + 1) * count) // bins
    return {"t": (edges[:-1] + edges[1:] - 1) / 2.0 / fs, "lo": np.asarray(lo), "hi": np.asarray(hi)}


def aligned_moving_variance(x: np.ndarray, fs: float) -> np.ndarray:
    """a[i] = variance of x[i - h + 1 .. i + h], h = ceil(fs), zero where the window leaves x.

    For display: computed with running sums in float64, not the detector's own arithmetic.
    """
    x = np.asarray(x, dtype=np.float64)
    h = int(math.ceil(fs))
    w = 2 * h
    a = np.zeros(x.size)
    if x.size < w:
        return a
    c1 = np.concatenate([[0.0], np.cumsum(x)])
    c2 = np.concatenate([[0.0], np.cumsum(x * x)])
    mean = (c1[w:] - c1[:-w]) / w
    mv = np.maximum((c2[w:] - c2[:-w]) / w - mean * mean, 0.0)
    a[h - 1:h - 1 + mv.size] = mv
    return a


def variance_segment(recording, index: int, first: int, stop: int) -> dict | None:
    """The aligned moving variance over frames [first, stop), or None when the span is too long."""
    if stop - first > VARIANCE_LIMIT or stop <= first:
        return None
    fs = recording.sampling_rate
    h = int(math.ceil(fs))
    lo, hi = max(0, first - h), min(recording.frames, stop + h)
    x = recording.read([index], lo, hi)[0]
    a = aligned_moving_variance(x, fs)
    # Zero where the window reaches past the recording, as in the detector; inside, the margin
    # makes the values at the edges of the view complete.
    if lo > 0:
        a[:h - 1] = np.nan
    if hi < recording.frames:
        a[a.size - h:] = np.nan
    a = a[first - lo:first - lo + (stop - first)]
    t = np.arange(first, stop) / fs
    if a.size > FULL_RESOLUTION_LIMIT:
        step = int(math.ceil(a.size / ENVELOPE_BINS))
        usable = (a.size // step) * step
        a = np.nanmax(a[:usable].reshape(-1, step), axis=1)
        t = t[:usable].reshape(-1, step)[:, 0]
    return {"t": t, "v": a}


def _event_spans(review: ChannelReview, t0: float, t1: float):
    for kind in KIND_NAMES:
        for start, end, _ in review.events.get(kind, []):
            if end >= t0 and start <= t1:
                # A one-sample event still gets a visible width of one sample period.
                yield kind, start, max(end, start + 1.0 / review.sampling_rate)


def plot_channel(recording, row: int, col: int, *, start=None, end=None, review: ChannelReview | None = None,
                 baseline=None, fig=None, title: str | None = None):
    """Figure of one channel: trace, events, baseline window, +-H; moving variance and thrV below.

    ``recording`` is a path or an open engine Recording; ``review`` the channel's events and
    diagnostics (when absent, the detector is run on that channel, with ``baseline`` pinned if
    given). ``start`` and ``end`` bound the shown stretch in seconds. Returns a matplotlib Figure.
    """
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    from .engine import Recording

    own = not hasattr(recording, "read")
    rec = Recording(recording) if own else recording
    try:
        index = rec.index_of(row, col)
        if review is None:
            review = analyze_channel(rec, row, col, baseline=baseline)
        first, stop = frame_range(start, end, rec.sampling_rate, rec.frames)
        if stop <= first:
            raise ValueError(f"the stretch [{start}, {end}] s holds no samples "
                             f"(the recording lasts {rec.duration:.3f} s)")
        trace = trace_segment(rec, index, first, stop)
        variance = variance_segment(rec, index, first, stop)
    finally:
        if own:
            rec.close()

    fs = review.sampling_rate
    t0, t1 = first / fs, (stop - 1) / fs
    if fig is None:
        fig = Figure(figsize=(11, 5.2), layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=[2.2, 1])
    for ax in (top, bottom):
        for kind, s, e in _event_spans(review, t0, t1):
            ax.axvspan(s, e, color=KIND_COLOURS[kind], alpha=0.22, lw=0)
    diag = review.diagnostics
    if "x" in trace:
        top.plot(trace["t"], trace["x"], lw=0.6, color="#333333")
    else:
        top.fill_between(trace["t"], trace["lo"], trace["hi"], color="#333333", lw=0.4, step="mid")
    if diag.get("has_baseline") and diag.get("baseline_start") is not None:
        for ax in (top, bottom):
            ax.axvspan(diag["baseline_start"], diag["baseline_end"], facecolor="none", edgecolor="#2ca02c",
                       hatch="//", lw=0.8, alpha=0.6)
    if diag.get("H") is not None:
        for sign in (1, -1):
            top.axhline(sign * diag["H"], color="#ff7f0e", lw=1.0, ls="--")
    if variance is not None:
        bottom.plot(variance["t"], variance["v"], lw=0.6, color="#555555")
        if diag.get("thrV") is not None:
            bottom.axhline(diag["thrV"], color="#9467bd", lw=1.0, ls="--")
    else:
        bottom.text(0.5, 0.5, "zoom in to see the moving variance", transform=bottom.transAxes,
                    ha="center", va="center", color="#777777")
    top.set_xlim(t0, max(t1, t0 + 1.0 / fs))
    top.set_ylabel("signal (mV)")
    bottom.set_ylabel("moving variance (mV²)")
    bottom.set_xlabel("time (s)")
    top.set_title(title or f"Row {row}, Col {col}")
    counts = {k: len(v) for k, v in review.events.items()}
    handles: list = [Patch(color=KIND_COLOURS[k], alpha=0.4, label=f"{k.replace('_', ' ')} ({counts.get(k, 0)})")
                     for k in KIND_NAMES]
    handles.append(Patch(facecolor="none", edgecolor="#2ca02c", hatch="//", label="baseline window"))
    from matplotlib.lines import Line2D

    handles.append(Line2D([], [], color="#ff7f0e", ls="--", label="±H (amplitude threshold)"))
    handles.append(Line2D([], [], color="#9467bd", ls="--", label="thrV (variance threshold)"))
    # The legend goes outside the axes, so it never hides an event.
    fig.legend(handles=handles, loc="outside right upper", fontsize=8)
    return fig


def save_figure(fig, path) -> None:
    """Writes the figure in the format its extension names (checked first by ``figure_format``)."""
    from .files import atomic_write

    fmt = figure_format(path)
    import io

    buffer = io.BytesIO()
    fig.savefig(buffer, format=fmt, dpi=120)
    atomic_write(Path(path), lambda h: h.write(buffer.getvalue()))
