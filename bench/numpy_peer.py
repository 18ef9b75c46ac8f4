"""The detector as a NumPy user would write it: the yardstick of the benchmark, nothing more.

Reads a recording with h5py, converts every channel to millivolts and removes its mean, then
runs the same per-channel detector as korvane (baseline search, amplitude and moving-variance
thresholds, discharge confirmation, classification into seizure-like, discharge and
status-epilepticus-like events) with whole-array NumPy operations, on one thread.

It is written to be straightforward, not bit-exact: means are NumPy's pairwise sums and the
moving variance comes from cumulative sums, so values may differ from korvane's in the last
bits. bench/run.py reports how many channels agree exactly and how many within a tolerance.

    python bench/numpy_peer.py RECORDING.h5      # prints one line per channel with events
"""

from __future__ import annotations

import math
import sys

import numpy as np

EMPTY = ([], [], [])


def read_channels(path):
    """(rows, cols, channels as a (C, F) float64 array, sampling rate) of a recording."""
    import h5py

    with h5py.File(path, "r") as h5:
        table = h5["/3BRecInfo/3BMeaStreams/Raw/Chs"][()]
        rec_vars = h5["/3BRecInfo/3BRecVars"]
        frames = int(float(rec_vars["NRecFrames"][()].reshape(-1)[0]))
        fs = float(rec_vars["SamplingRate"][()].reshape(-1)[0])
        attrs = h5["/"].attrs
        names = ("MinAnalogValue", "MaxAnalogValue", "MinDigitalValue", "MaxDigitalValue")
        if all(name in attrs for name in names):
            amin, amax, dmin, dmax = (float(np.asarray(attrs[name]).reshape(-1)[0]) for name in names)
            scale = (amax - amin) / (dmax - dmin)
            coefficient, constant, divisor = scale, amin - dmin * scale, 1000.0
        else:
            scalar = {k: float(rec_vars[k][()].reshape(-1)[0])
                      for k in ("SignalInversion", "MaxVolt", "MinVolt", "BitDepth")}
            levels = 2.0 ** math.trunc(scalar["BitDepth"])
            coefficient = ((scalar["MaxVolt"] - scalar["MinVolt"]) / levels) * scalar["SignalInversion"]
            constant, divisor = scalar["SignalInversion"] * scalar["MinVolt"], 1e6
        raw = h5["/3BData/Raw"][()]
    n_ch = table.size
    frames = min(frames, raw.size // n_ch) if n_ch else 0
    x = raw[: frames * n_ch].reshape(frames, n_ch).T.astype(np.float64)
    x = (x * coefficient + constant) / divisor
    x -= x.mean(axis=1, keepdims=True)
    return table["Row"].astype(int), table["Col"].astype(int), x, fs


def _fill_ranges(n, first, last):
    """Boolean mask of n samples with every [first[k], last[k]] set (inclusive, clipped)."""
    marks = np.zeros(n + 1, np.int64)
    np.add.at(marks, np.minimum(first, n), 1)
    np.add.at(marks, np.minimum(last + 1, n), -1)
    return np.cumsum(marks[:-1]) > 0


def _runs(mask):
    """Start (inclusive) and end (exclusive) of every run of set samples."""
    edges = np.diff(np.concatenate(([0], mask.astype(np.int8), [0])))
    return np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)


def _run_scan(mask, minimum):
    start, end = _runs(mask)
    keep = end - start >= minimum
    return _fill_ranges(mask.size, start[keep], end[keep] - 1)


def _chains(d, n, gap):
    close = np.diff(d) <= gap
    return _fill_ranges(n, d[:-1][close], d[1:][close])


def _intervals(mask, a, t):
    start, end = _runs(mask)
    return [[float(t[r]), float(t[j - 1]), float(a[r:j].mean())] for r, j in zip(start, end, strict=True)]


def classify(d, n, fs, t, a):
    g_t = int(math.ceil(2 * fs))
    min_z = int(10 * fs)
    look_x = int(math.ceil(10 * fs))
    g_u = int(25 * fs)
    min_s = int(math.ceil(300 * fs))

    trains = _chains(d, n, g_t)
    seizure = _run_scan(trains, min_z)
    # Forward extension: from each seizure-like end, through every train that starts within
    # look_x samples of the last sample reached, and the gaps between them.
    extension = np.zeros(n, bool)
    t_start, t_end = _runs(trains)
    t_last = t_end - 1
    ends = np.flatnonzero(seizure[:-1] & ~seizure[1:])
    for e in ends:
        k = int(np.searchsorted(t_last, e))
        extension[max(e - 1, 0): e + 1] = True
        reach = int(e)
        while k + 1 < t_start.size and t_start[k + 1] <= reach + look_x:
            extension[reach: t_last[k + 1] + 1] = True
            reach = int(t_last[k + 1])
            k += 1
    status = _run_scan(_chains(d, n, g_u), min_s)
    seizure |= extension
    seizure &= ~status
    trains &= ~(seizure | status)
    return _intervals(seizure, a, t), _intervals(trains, a, t), _intervals(status, a, t)


def detect(x, fs, t):
    """The three event lists of one channel: seizure-like, discharge, status-epilepticus-like."""
    n = x.size
    if n == 0 or n != t.size or not math.isfinite(fs) or fs < 1:
        return EMPTY
    length = int(math.ceil(60 * fs + 60 * fs))
    first = int(math.ceil(15 * fs))
    step = int(math.floor(fs))
    product = math.floor(60 * fs * math.floor(0.25 * t[-1]))
    last = n if product >= 2**31 else int(product) - length + 1
    starts = np.arange(first, min(last, n - 2) + 1, step)
    if starts.size == 0:
        return EMPTY

    # Baseline search: the largest strict local maximum inside each window; a window qualifies
    # in a pass when that maximum stays below the pass's threshold.
    ax = np.abs(x)
    m = ax.mean()
    sd = math.sqrt(((ax - m) ** 2).mean())
    inner = x[1:-1]
    local_max = np.where((inner > x[:-2]) & (inner > x[2:]), inner, -np.inf)
    tail_max = np.maximum.accumulate(local_max[::-1])[::-1]
    window_max = np.empty(starts.size)
    for k, s in enumerate(starts):
        e = min(n - 1, s + length - 1)
        window_max[k] = local_max[s: e - 1].max() if e - 1 > s else -np.inf
        if e == n - 1:
            window_max[k:] = [tail_max[u] if u < n - 2 else -np.inf for u in starts[k:]]
            break
    a_coef, b_coef = 0.5, 1.2
    for _ in range(64):
        free = ~(window_max >= m + a_coef * sd)
        if free.any():
            s = int(starts[np.argmax(free)])
            break
        a_coef, b_coef = a_coef * b_coef, b_coef * b_coef
    else:
        return EMPTY
    e = min(n - 1, s + length - 1)

    quiet = ax[s: e + 1]
    mb = quiet.mean()
    high = 6 * math.sqrt(((quiet - mb) ** 2).mean()) + mb

    w = int(2 * math.ceil(fs))
    h = w // 2
    if w > n - 1:
        return EMPTY
    c1 = np.concatenate(([0.0], np.cumsum(x)))
    c2 = np.concatenate(([0.0], np.cumsum(x * x)))
    mean = (c1[w:] - c1[:-w]) / w
    mv = np.maximum(np.nan_to_num((c2[w:] - c2[:-w]) / w - mean * mean, nan=0.0), 0.0)
    tt = t[h: n - h]
    i_s = int(np.searchsorted(tt, t[s]))
    i_e = int(np.searchsorted(tt, t[e]))
    g = mv[i_s:i_e]
    if g.size == 0:
        return EMPTY
    thr_v = 6 * math.sqrt(((g - g[0]) ** 2).sum() / g.size) + g.sum() / g.size
    p0 = max(int(np.searchsorted(t, tt[0])) - 1, 0)
    a = np.zeros(n)
    a[p0: p0 + mv.size] = mv[: n - p0]

    index = np.arange(n)
    d = np.flatnonzero((ax > high) & (index > fs) & (a > thr_v))
    if d.size == 0:
        return EMPTY
    return classify(d, n, fs, t, a)


def analyze(path):
    """[(Row, Col, (seizure-like, discharge, status-epilepticus-like))] for every channel."""
    rows, cols, x, fs = read_channels(path)
    t = np.arange(x.shape[1]) / fs
    return [(int(r), int(c), detect(x[k], fs, t)) for k, (r, c) in enumerate(zip(rows, cols, strict=True))]


if __name__ == "__main__":
    for row, col, events in analyze(sys.argv[1]):
        if any(events):
            print(row, col, [len(kind) for kind in events])
