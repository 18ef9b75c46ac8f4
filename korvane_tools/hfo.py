"""High-frequency oscillations (ripples and fast ripples) per electrode, at 1 kHz and above.

The detector, per electrode and band (ripple 80-250 Hz, fast ripple 250-500 Hz; the upper edge
held at 0.45 of the sampling rate):

1. Band-pass: a 4th-order Butterworth band-pass (``scipy.signal.butter``, second-order
   sections), run forward and backward (``scipy.signal.sosfilt`` both ways: zero phase), over
   windows of the recording read through the engine with ``PAD_SECONDS`` of samples on both
   sides so that the filter's start-up never reaches the part kept.
2. Energy: the RMS of the band-passed signal over a centred sliding window of two periods of
   the band's lower edge (25 ms for ripples, 8 ms for fast ripples).
3. Baseline: the median and the MAD (scaled by 1.4826 to a standard deviation) of that RMS over
   ``BASELINE_BLOCKS`` one-second blocks spread over the recording, and the same robust
   standard deviation of the band-passed signal itself. Oscillations and events take a small
   share of the time, so these robust figures describe the background.
4. Events: stretches where the RMS exceeds median + ``HIGH_SD`` robust SDs, each widened to
   where it falls back under median + ``LOW_SD`` SDs (its onset and offset); stretches less
   than ``MERGE_SECONDS`` apart are joined. One is kept when the band-passed signal has at least
   ``MIN_CYCLES`` positive peaks above ``PEAK_SD`` robust SDs within it (the minimum number of
   cycles).

Each event gives its onset, offset, frequency (peaks counted over their time span), cycle count
and peak amplitude, and whether it lies inside one of the electrode's detected events
(``in_event``: seizure, discharge, status_epilepticus) and within ``ONSET_WINDOW_S`` seconds after
the start of a seizure-like event (``at_onset``).
"""

from __future__ import annotations

import csv
import io
import math
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict, dataclass
from typing import Iterable, Optional, Sequence

import numpy as np

from .recording import RecordingError

MIN_RATE = 1000.0
HFO_BANDS = (("ripple", 80.0, 250.0), ("fast_ripple", 250.0, 500.0))
TOP_FRACTION = 0.45
ORDER = 4
PAD_SECONDS = 0.25
BASELINE_BLOCKS = 16
HIGH_SD = 5.0
LOW_SD = 2.0
PEAK_SD = 2.75
MIN_CYCLES = 4
RMS_PERIODS = 2.0
MERGE_SECONDS = 0.010
ONSET_WINDOW_S = 2.0
HFO_FILE = "hfo.csv"
READ_BUDGET_VALUES = 8 << 20


class RateTooLow(RecordingError):
    """The recording's sampling rate is below the 1 kHz the bands need."""


@dataclass
class Hfo:
    row: int
    col: int
    band: str
    onset_s: float
    offset_s: float
    duration_s: float
    frequency_hz: float
    cycles: int
    peak_amplitude: float
    in_event: str = ""
    at_onset: bool = False


def check_rate(fs: float, what: str = "high-frequency oscillations") -> None:
    if not fs >= MIN_RATE:
        raise RateTooLow(f"{what} need a sampling rate of at least 1 kHz; this recording is at {fs:g} Hz")


def band_edges(fs: float) -> list[tuple[str, float, float]]:
    return [(name, lo, min(hi, TOP_FRACTION * fs)) for name, lo, hi in HFO_BANDS]


def _filters(fs: float):
    from scipy import signal

    return [(name, lo, hi, signal.butter(ORDER, [lo, hi], btype="bandpass", fs=fs, output="sos"),
             max(3, int(round(RMS_PERIODS * fs / lo))))
            for name, lo, hi in band_edges(fs)]


def _zero_phase(sos, x: np.ndarray) -> np.ndarray:
    from scipy import signal

    y = signal.sosfilt(sos, x, axis=-1)
    return signal.sosfilt(sos, y[..., ::-1], axis=-1)[..., ::-1]


def _moving_rms(y: np.ndarray, width: int) -> np.ndarray:
    """Centred RMS over `width` samples, per row (the ends repeat the edge value: they fall in
    the padding that is never kept)."""
    from scipy.ndimage import uniform_filter1d

    return np.sqrt(np.maximum(uniform_filter1d(np.square(y), size=width, axis=1, mode="nearest"), 0.0))


def _map_rows(function, x: np.ndarray, workers: int) -> np.ndarray:
    """function over groups of rows of x on `workers` threads (SciPy's filters release the GIL)."""
    if workers <= 1 or x.shape[0] < 2 * workers:
        return function(x)
    parts = np.array_split(np.arange(x.shape[0]), workers)
    with ThreadPoolExecutor(workers) as pool:
        done = list(pool.map(lambda idx: function(x[idx]), parts))
    return np.concatenate(done, axis=0)


@dataclass
class Baseline:
    rms_median: np.ndarray
    rms_sd: np.ndarray
    signal_sd: np.ndarray


def _robust(v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    med = np.median(v, axis=1)
    mad = np.median(np.abs(v - med[:, None]), axis=1) * 1.4826
    return med, mad


def baselines(rec, channels: Sequence[int], filters, workers: int) -> list[Baseline]:
    from .quality import block_plan

    fs = float(rec.sampling_rate)
    length, starts = block_plan(int(rec.frames), fs, BASELINE_BLOCKS)
    pad = int(round(PAD_SECONDS * fs))
    rms_parts: list[list[np.ndarray]] = [[] for _ in filters]
    sig_parts: list[list[np.ndarray]] = [[] for _ in filters]
    for start in starts:
        a, b = max(0, start - pad), min(int(rec.frames), start + length + pad)
        x = rec.read(list(channels), a, b)
        for k, (_, _, _, sos, width) in enumerate(filters):
            y = _map_rows(lambda part, sos=sos: _zero_phase(sos, part), x, workers)
            keep = slice(start - a, min(b, start + length) - a)
            rms_parts[k].append(_moving_rms(y, width)[:, keep])
            sig_parts[k].append(y[:, keep])
    out = []
    for k in range(len(filters)):
        rms = np.concatenate(rms_parts[k], axis=1)
        med, sd = _robust(rms)
        _, ssd = _robust(np.concatenate(sig_parts[k], axis=1))
        out.append(Baseline(med, sd, ssd))
    return out


def _candidate_spans(rms: np.ndarray, high: np.ndarray, low: np.ndarray) -> list[tuple[int, int, int]]:
    """(row, start, stop) of every stretch of a row where rms > low that holds at least one
    sample with rms > high; all rows at once."""
    rows, n = rms.shape
    above = np.zeros((rows, n + 2), dtype=bool)
    above[:, 1:-1] = rms > low[:, None]
    strong = np.zeros((rows, n + 2), dtype=np.int64)
    strong[:, 1:-1] = rms > high[:, None]
    flat = above.ravel()
    d = np.diff(flat.view(np.int8))
    starts = np.flatnonzero(d == 1) + 1
    stops = np.flatnonzero(d == -1) + 1
    counts = np.concatenate(([0], np.cumsum(strong.ravel())))
    keep = counts[stops] - counts[starts] > 0
    width = n + 2
    return [(int(a // width), int(a % width) - 1, int(b % width) - 1 if b % width else n)
            for a, b in zip(starts[keep], stops[keep], strict=True)]


def _events(y: np.ndarray, rms: np.ndarray, base: Baseline, fs: float, offset: int,
            keep: tuple[int, int]) -> list[tuple[int, int, int, float, int, float]]:
    """(row, onset frame, offset frame (exclusive), frequency, cycles, peak) of the events whose
    onset lies in keep (frames relative to the window); frames in the result are absolute."""
    valid = (base.rms_sd > 0) & (base.signal_sd > 0)
    high = np.where(valid, base.rms_median + HIGH_SD * base.rms_sd, np.inf)
    low = np.where(valid, base.rms_median + LOW_SD * base.rms_sd, np.inf)
    gap = int(round(MERGE_SECONDS * fs))
    merged: list[list[int]] = []
    for i, a, b in _candidate_spans(rms, high, low):
        if merged and merged[-1][0] == i and a - merged[-1][2] <= gap:
            merged[-1][2] = b
        else:
            merged.append([i, a, b])
    found = []
    for i, a, b in merged:
        if not keep[0] <= a < keep[1]:
            continue
        seg = y[i, a:b]
        if seg.size < 3:
            continue
        inner = seg[1:-1]
        level = PEAK_SD * base.signal_sd[i]
        peaks = np.flatnonzero((inner > seg[:-2]) & (inner >= seg[2:]) & (inner > level)) + 1
        if peaks.size < MIN_CYCLES:
            continue
        frequency = (peaks.size - 1) * fs / (peaks[-1] - peaks[0]) if peaks[-1] > peaks[0] else math.nan
        found.append((i, a + offset, b + offset, float(frequency), int(peaks.size), float(np.abs(seg).max())))
    return found


def detect(rec, channels: Optional[Sequence[int]] = None, *, workers: Optional[int] = None,
           budget_values: int = READ_BUDGET_VALUES) -> list[Hfo]:
    """The HFOs of the chosen channels (all by default) of ``rec`` (an engine Recording), in
    order of onset. Raises RateTooLow below 1 kHz."""
    fs = float(rec.sampling_rate)
    check_rate(fs)
    channels = list(range(rec.channel_count)) if channels is None else list(channels)
    if not channels or rec.frames == 0:
        return []
    workers = workers or max(1, min(8, os.cpu_count() or 1))
    filters = _filters(fs)
    base = baselines(rec, channels, filters, workers)
    pad = int(round(PAD_SECONDS * fs))
    frames = int(rec.frames)
    step = max(4 * pad, budget_values // max(1, len(channels)) - 2 * pad)
    positions = [rec.positions[c] for c in channels]
    found: list[Hfo] = []
    for start in range(0, frames, step):
        stop = min(frames, start + step)
        a, b = max(0, start - pad), min(frames, stop + pad)
        x = rec.read(channels, a, b)
        for k, (name, _, _, sos, width) in enumerate(filters):
            y = _map_rows(lambda part, sos=sos: _zero_phase(sos, part), x, workers)
            rms = _map_rows(lambda part, width=width: _moving_rms(part, width), y, workers)
            for i, on, off, frequency, cycles, peak in _events(y, rms, base[k], fs, a, (start - a, stop - a)):
                row, col = positions[i]
                found.append(Hfo(int(row), int(col), name, on / fs, (off - 1) / fs, (off - on) / fs,
                                 frequency, cycles, peak))
    found.sort(key=lambda h: (h.onset_s, h.row, h.col, h.band))
    return found


def mark_coincidence(hfos: list[Hfo], events: Iterable) -> list[Hfo]:
    """Sets in_event and at_onset from the detected events of each electrode."""
    per: dict[tuple[int, int], list] = {}
    for e in events:
        per.setdefault((int(e.row), int(e.col)), []).append(e)
    for h in hfos:
        for e in per.get((h.row, h.col), []):
            if e.start_s <= h.onset_s <= e.end_s:
                h.in_event = e.kind
            if e.kind == "seizure" and e.start_s - ONSET_WINDOW_S / 4 <= h.onset_s <= e.start_s + ONSET_WINDOW_S:
                h.at_onset = True
    return hfos


COLUMNS = tuple(Hfo.__dataclass_fields__)


def hfo_csv(hfos: Iterable[Hfo]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(COLUMNS)
    for h in hfos:
        row = asdict(h)
        writer.writerow(["1" if v is True else "0" if v is False else
                         ("" if isinstance(v, float) and not math.isfinite(v) else repr(v) if isinstance(v, float)
                          else str(v)) for v in (row[c] for c in COLUMNS)])
    return out.getvalue()


def read_hfo_csv(path) -> list[Hfo]:
    hfos = []
    with open(path, newline="", encoding="utf-8") as handle:
        for r in csv.DictReader(handle):
            hfos.append(Hfo(int(r["row"]), int(r["col"]), r["band"], float(r["onset_s"]), float(r["offset_s"]),
                            float(r["duration_s"]), float(r["frequency_hz"]) if r["frequency_hz"] else math.nan,
                            int(r["cycles"]), float(r["peak_amplitude"]), r["in_event"], r["at_onset"] == "1"))
    return hfos


def rates(hfos: Iterable[Hfo], positions: Iterable[tuple[int, int]], minutes: float) -> dict:
    """(row, col) -> {band: HFOs per minute} for every position."""
    table = {(int(r), int(c)): {name: 0.0 for name, _, _ in HFO_BANDS} for r, c in positions}
    for h in hfos:
        if (h.row, h.col) in table and minutes > 0:
            table[(h.row, h.col)][h.band] += 1.0 / minutes
    return table


def coincidence(hfos: Sequence[Hfo]) -> dict:
    """Counts per band: all, inside a discharge, inside a seizure-like event, at a seizure-like onset."""
    out = {}
    for name, _, _ in HFO_BANDS:
        mine = [h for h in hfos if h.band == name]
        out[name] = {"hfos": len(mine), "in_discharge": sum(h.in_event == "discharge" for h in mine),
                     "in_seizure": sum(h.in_event == "seizure" for h in mine),
                     "in_status_epilepticus": sum(h.in_event == "status_epilepticus" for h in mine),
                     "at_seizure_onset": sum(h.at_onset for h in mine)}
    return out


def plot_rates(hfos: Sequence[Hfo], positions: Sequence[tuple[int, int]], minutes: float, *, grid_size: int = 64,
               masked=frozenset(), title: Optional[str] = None):
    """Ripple and fast-ripple rate maps side by side (events per minute); masked electrodes in
    slate grey, positions without a channel blank."""
    from matplotlib.colors import ListedColormap
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    from .quality import MASKED_COLOUR

    table = rates(hfos, positions, minutes)
    origin = 0 if any(r == 0 or c == 0 for r, c in positions) else 1
    fig = Figure(figsize=(11, 4.6), layout="constrained")
    axes = fig.subplots(1, 2)
    extent = (origin - 0.5, origin + grid_size - 0.5, origin + grid_size - 0.5, origin - 0.5)
    for ax, (name, _, _) in zip(axes, HFO_BANDS, strict=True):
        image = np.full((grid_size, grid_size), np.nan)
        cover = np.full((grid_size, grid_size), np.nan)
        for (r, c), per in table.items():
            if 0 <= r - origin < grid_size and 0 <= c - origin < grid_size:
                if (r, c) in masked:
                    cover[r - origin, c - origin] = 1.0
                else:
                    image[r - origin, c - origin] = per[name]
        vmax = np.nanmax(image) if np.isfinite(image).any() else 0.0
        shown = ax.imshow(image, cmap="viridis", vmin=0.0, vmax=vmax if vmax > 0 else 1.0, extent=extent,
                          interpolation="nearest")
        if np.isfinite(cover).any():
            ax.imshow(cover, cmap=ListedColormap([MASKED_COLOUR]), vmin=0, vmax=1, extent=extent,
                      interpolation="nearest")
            ax.legend(handles=[Patch(color=MASKED_COLOUR, label="masked electrodes")], loc="lower left",
                      bbox_to_anchor=(0.0, 1.06), fontsize=7, frameon=False)
        ax.set_facecolor("#f4f4f4")
        ax.set_title(f"{name.replace('_', ' ')}s per minute")
        ax.set_xlabel("Col")
        ax.set_ylabel("Row")
        fig.colorbar(shown, ax=ax, shrink=0.85, label="per minute")
    if title:
        fig.suptitle(title)
    return fig
