"""Spectral features of every event and of a matched stretch of its channel's baseline.

For each event, over its samples (the first ``MAX_EVENT_SECONDS`` of a longer one), and over a
stretch of the same length from the start of the channel's baseline window (the whole window
when the event is longer):

* band power in each band of ``BANDS`` (delta 1-4, theta 4-8, alpha 8-13, beta 13-30, gamma
  30-80, ripple 80-250 and fast ripple 250-500 Hz; a band whose upper edge is above the Nyquist
  frequency, half the sampling rate, is left empty), in the signal's unit squared;
* each band's share of the power from 1 Hz to the top of the highest band used (``_share``),
  and the event's band power over the baseline's (``_vs_baseline``);
* the peak frequency (the frequency of the largest power at or above 1 Hz), the spectral
  entropy (Shannon entropy of the normalised spectrum from 1 Hz up, in bits, over the log2 of
  its number of frequencies: 0 for a pure tone, 1 for white noise) and the line length (sum of
  absolute differences of neighbouring samples).

The spectrum is Welch's estimate (``scipy.signal.welch``: Hann windows of 4 s, or the whole
stretch when shorter, half overlap, mean removed, one-sided density), and a band's power is
the spectrum summed over its frequencies f, lo <= f < hi, times the frequency step. A sine of
amplitude A inside a band gives A^2 / 2, within 2 % when the stretch lasts at least 8 / (hi - lo)
seconds (2.7 s for delta, 2 s for theta; shorter stretches resolve the band too coarsely, and
the window's lobe leaks past the band's edges).
"""

from __future__ import annotations

import csv
import functools
import io
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, Sequence

import numpy as np

BANDS = (("delta", 1.0, 4.0), ("theta", 4.0, 8.0), ("alpha", 8.0, 13.0), ("beta", 13.0, 30.0),
         ("gamma", 30.0, 80.0), ("ripple", 80.0, 250.0), ("fast_ripple", 250.0, 500.0))
BAND_NAMES = tuple(b[0] for b in BANDS)
WINDOW_SECONDS = 4.0
MAX_EVENT_SECONDS = 60.0
FEATURES_FILE = "event_features.csv"
# Reads of the stretches are gathered into windows of at most this many values at once.
READ_BUDGET_VALUES = 16 << 20


def bands_within(fs: float) -> list[tuple[str, float, float]]:
    """The bands whose upper edge is at most the Nyquist frequency of ``fs``."""
    return [b for b in BANDS if b[2] <= 0.5 * fs]


@functools.lru_cache(maxsize=64)
def hann(n: int) -> np.ndarray:
    """scipy.signal.get_window("hann", n), the window that ``window="hann"`` gives Welch's
    method, made once per length (read-only): every event of a recording asks for one of a few
    lengths, and making the window anew each time costs more than a seventh of the spectrum."""
    from scipy import signal

    window = signal.get_window("hann", n)
    window.flags.writeable = False
    return window


def spectrum(x: np.ndarray, fs: float) -> tuple[np.ndarray, np.ndarray]:
    """(frequencies, one-sided power density) of x by Welch's method; x may hold rows."""
    from scipy import signal

    n = x.shape[-1]
    nperseg = max(1, min(n, int(round(WINDOW_SECONDS * fs))))
    return signal.welch(x, fs=fs, window=hann(nperseg), nperseg=nperseg, noverlap=nperseg // 2,
                        detrend="constant", scaling="density", axis=-1)


def band_powers(f: np.ndarray, p: np.ndarray, bands: Sequence[tuple[float, float]], *,
                mean: bool = False) -> np.ndarray:
    """The Welch spectrum ``p`` (a density over the ascending frequencies ``f``, on its last
    axis; rows of spectra too) in each band (lo, hi) of ``bands``, on a new last axis.

    A band's power is the density summed over its frequencies lo <= f < hi times the frequency
    step, every band from one cumulative sum of the spectrum. With ``mean`` it is the mean
    density over lo <= f <= hi instead, the band's edges included (electrode quality's
    measures), NaN for a band without a frequency."""
    if mean:
        means = [p[..., (f >= lo) & (f <= hi)].mean(axis=-1) for lo, hi in bands]
        return np.stack(means, axis=-1) if means else np.zeros(p.shape[:-1] + (0,))
    step = f[1] - f[0] if f.size > 1 else 0.0
    running = np.concatenate((np.zeros(p.shape[:-1] + (1,)), np.cumsum(p, axis=-1)), axis=-1)
    lo_at = np.searchsorted(f, [lo for lo, _ in bands])
    hi_at = np.searchsorted(f, [hi for _, hi in bands])
    return (running[..., hi_at] - running[..., lo_at]) * step


def features(x: np.ndarray, fs: float) -> dict:
    """The features of one stretch of samples (see the module's description); NaN for a band
    above the Nyquist frequency and for a stretch of fewer than 8 samples."""
    x = np.asarray(x, dtype=np.float64)
    out: dict = {}
    usable = bands_within(fs)
    if x.size < 8:
        for name in BAND_NAMES:
            out[f"{name}_power"] = math.nan
            out[f"{name}_share"] = math.nan
        out.update(peak_frequency_hz=math.nan, spectral_entropy=math.nan,
                   line_length=float(np.abs(np.diff(x)).sum()) if x.size > 1 else math.nan)
        return out
    f, p = spectrum(x, fs)
    top = max(b[2] for b in usable) if usable else 0.5 * fs
    step = f[1] - f[0] if f.size > 1 else 0.0
    above = (f >= 1.0) & (f < top) if usable else f >= 1.0
    total = float(p[above].sum() * step)
    powers = dict(zip((b[0] for b in usable), band_powers(f, p, [(lo, hi) for _, lo, hi in usable]), strict=True))
    for name, lo, hi in BANDS:
        if (name, lo, hi) in usable:
            power = float(powers[name])
            out[f"{name}_power"] = power
            out[f"{name}_share"] = power / total if total > 0 else math.nan
        else:
            out[f"{name}_power"] = math.nan
            out[f"{name}_share"] = math.nan
    spectrum_above = p[f >= 1.0]
    if spectrum_above.size and spectrum_above.sum() > 0:
        out["peak_frequency_hz"] = float(f[f >= 1.0][int(np.argmax(spectrum_above))])
        q = spectrum_above / spectrum_above.sum()
        q = q[q > 0]
        out["spectral_entropy"] = float(-(q * np.log2(q)).sum() / math.log2(spectrum_above.size)) \
            if spectrum_above.size > 1 else 0.0
    else:
        out["peak_frequency_hz"] = math.nan
        out["spectral_entropy"] = math.nan
    out["line_length"] = float(np.abs(np.diff(x)).sum())
    return out


@dataclass
class Stretch:
    """A channel's frames [start, stop) to read."""

    channel: int
    start: int
    stop: int


def read_stretches(rec, stretches: Sequence[Stretch], budget_values: int = READ_BUDGET_VALUES) -> list[np.ndarray]:
    """The samples of every stretch, in order (see iter_stretches). Each is a copy: a view would
    keep the whole window it was read in alive, and with it every other window's."""
    values: list[np.ndarray] = [np.zeros(0)] * len(stretches)
    for i, x in iter_stretches(rec, stretches, budget_values):
        values[i] = x.copy()
    return values


def iter_stretches(rec, stretches: Sequence[Stretch], budget_values: int = READ_BUDGET_VALUES):
    """(index, samples) of every stretch, in order of start: read through ``rec`` in windows of
    frames shared by the stretches that overlap them (each window reads only the channels that
    need it, at most ``budget_values`` values), so that a recording whose samples lie in chunks
    of all channels is read about once per window, and only one window is held at a time."""
    order = sorted(range(len(stretches)), key=lambda i: (stretches[i].start, stretches[i].stop))
    k = 0
    while k < len(order):
        group = [order[k]]
        w0, w1 = stretches[order[k]].start, stretches[order[k]].stop
        channels = {stretches[order[k]].channel}
        k += 1
        while k < len(order):
            s = stretches[order[k]]
            if s.start > w1:
                break
            grown_w1 = max(w1, s.stop)
            if (grown_w1 - w0) * len(channels | {s.channel}) > budget_values:
                break
            w1 = grown_w1
            channels.add(s.channel)
            group.append(order[k])
            k += 1
        listed = sorted(channels)
        row = {c: i for i, c in enumerate(listed)}
        block = rec.read(listed, w0, w1) if w1 > w0 else np.zeros((len(listed), 0))
        for i in group:
            s = stretches[i]
            yield i, block[row[s.channel], s.start - w0:s.stop - w0]


COLUMNS_HEAD = ("row", "col", "kind", "start_s", "end_s", "analysed_s", "baseline_start_s")
FEATURE_NAMES = tuple([f"{n}_power" for n in BAND_NAMES] + [f"{n}_share" for n in BAND_NAMES]
                      + ["peak_frequency_hz", "spectral_entropy", "line_length"])
COLUMNS = (COLUMNS_HEAD + FEATURE_NAMES + tuple(f"{n}_vs_baseline" for n in BAND_NAMES)
           + tuple(f"baseline_{n}" for n in FEATURE_NAMES))


def event_features(rec, results, events: Iterable) -> list[dict]:
    """One row of COLUMNS per event of ``events`` (the event table of ``results``), in order.

    ``rec`` is the engine Recording the results came from, ``results`` gives each channel's
    baseline window (its diagnostics)."""
    fs = float(rec.sampling_rate)
    events = list(events)
    index: dict[tuple[int, int], int] = {}
    baseline: dict[tuple[int, int], tuple[float, float]] = {}
    for r in results:
        key = (int(r.Row), int(r.Col))
        index.setdefault(key, int(getattr(r, "index", rec.index_of(*key))))
        d = getattr(r, "diagnostics", None) or {}
        if d.get("baseline_start") is not None and d.get("baseline_end") is not None:
            baseline[key] = (float(d["baseline_start"]), float(d["baseline_end"]))
    stretches: list[Stretch] = []
    plan: list[tuple[Any, int, int | None]] = []
    # Each stretch's features as its window is read; only the features are kept.
    owner: list[tuple[int, bool]] = []
    for e in events:
        key = (int(e.row), int(e.col))
        ch = index.get(key, None)
        if ch is None:
            ch = rec.index_of(*key)
        first = max(0, int(math.ceil(float(e.start_s) * fs - 1e-9)))
        last = min(int(rec.frames), int(math.floor(float(e.end_s) * fs + 1e-9)) + 1)
        last = min(last, first + int(round(MAX_EVENT_SECONDS * fs)))
        count = max(0, last - first)
        owner.append((len(plan), False))
        stretches.append(Stretch(ch, first, first + count))
        b = baseline.get(key)
        if b is not None:
            b0 = max(0, int(math.ceil(b[0] * fs - 1e-9)))
            b1 = min(int(rec.frames), int(math.floor(b[1] * fs + 1e-9)) + 1)
            owner.append((len(plan), True))
            stretches.append(Stretch(ch, b0, min(b1, b0 + count)))
            plan.append((e, count, b0))
        else:
            plan.append((e, count, None))
    measured: dict[tuple[int, bool], dict] = {}
    for i, x in iter_stretches(rec, stretches):
        measured[owner[i]] = features(x, fs)
    rows = []
    for k, (e, count, base_start) in enumerate(plan):
        row = {"row": int(e.row), "col": int(e.col), "kind": e.kind, "start_s": float(e.start_s),
               "end_s": float(e.end_s), "analysed_s": count / fs,
               "baseline_start_s": base_start / fs if base_start is not None else math.nan}
        row.update(measured[(k, False)])
        if base_start is not None:
            base = measured[(k, True)]
        else:
            base = {feature: math.nan for feature in FEATURE_NAMES}
        for name in BAND_NAMES:
            a, b = row[f"{name}_power"], base[f"{name}_power"]
            row[f"{name}_vs_baseline"] = a / b if (math.isfinite(a) and math.isfinite(b) and b > 0) else math.nan
        for feature in FEATURE_NAMES:
            row[f"baseline_{feature}"] = base[feature]
        rows.append(row)
    return rows


def _cell(value) -> str:
    if isinstance(value, float):
        return "" if not math.isfinite(value) else repr(value)
    return str(value)


def features_csv(rows: Iterable[dict]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(COLUMNS)
    for row in rows:
        writer.writerow([_cell(row[c]) for c in COLUMNS])
    return out.getvalue()


def read_features_csv(path) -> list[dict]:
    rows = []
    with open(path, newline="", encoding="utf-8") as handle:
        for raw in csv.DictReader(handle):
            row: dict = {}
            for k, v in raw.items():
                if k in ("row", "col"):
                    row[k] = int(v)
                elif k == "kind":
                    row[k] = v
                else:
                    row[k] = float(v) if v else math.nan
            rows.append(row)
    return rows


def event_features_dataframe(out_dir):
    """events.csv of an analysis joined with its event_features.csv, as a pandas DataFrame (one
    row per event, the events' columns first); needs pandas."""
    from .extras import require

    pd = require("pandas", "event_features_dataframe")
    out = Path(out_dir)
    events = pd.read_csv(out / "events.csv")
    feats = pd.read_csv(out / FEATURES_FILE)
    if len(events) != len(feats):
        raise ValueError(f"{out}: events.csv has {len(events)} rows, {FEATURES_FILE} {len(feats)}")
    return pd.concat([events, feats.drop(columns=["row", "col", "kind", "start_s", "end_s"])], axis=1)
