"""The detector of processAllChannels against a literal Python transcription of its rules.

The transcription follows the rules step by step in plain float64 arithmetic (explicit loops for
every sum, so the order is the documented one), and must agree with the native detector value
for value: start time, end time and mean moving variance of every event on every channel.
"""

import math
import zlib

import numpy as np
import pytest

import korvane
from recordings import write_recording

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def seq_sum(values):
    total = 0.0
    for v in values:
        total += v
    return total


def larger_or_zero(v):
    # max(v, 0) where a NaN first operand gives the second one
    return v if 0.0 < v else 0.0


def findpeaks(x, threshold):
    x = np.asarray(x, dtype=np.float64)
    if x.size < 3:
        return []
    mid = x[1:-1]
    hit = (mid > x[:-2]) & (mid >= threshold) & (mid > x[2:])
    return (np.nonzero(hit)[0] + 1).tolist()


def movvar(x, w):
    n = len(x)
    m = n - w + 1
    out = [0.0] * m
    s1 = s2 = 0.0
    for k in range(w):
        s1 += x[k]
        s2 += x[k] * x[k]
    W = float(w)
    q = s1 / W
    out[0] = larger_or_zero(s2 / W - q * q)
    for j in range(m - 1):
        s1 = (s1 - x[j]) + x[j + w]
        s2 = (s2 - x[j] * x[j]) + x[j + w] * x[j + w]
        q = s1 / W
        out[j + 1] = larger_or_zero(s2 / W - q * q)
    return out


def lower_bound(values, target):
    lo, hi = 0, len(values)
    while lo < hi:
        mid = (lo + hi) // 2
        if values[mid] < target:
            lo = mid + 1
        else:
            hi = mid
    return lo


def set_range(mask, p, q):
    for i in range(max(p, 0), min(q, len(mask) - 1) + 1):
        mask[i] = True


def run_scan(source, minimum):
    n = len(source)
    target = [False] * n
    r = -1
    for j in range(n):
        if source[j] and r == -1:
            r = j
        elif not source[j] and r != -1:
            if j - r >= minimum:
                set_range(target, r, j - 1)
            r = -1
    if r != -1 and n - r >= minimum:
        set_range(target, r, n - 1)
    return target


def mask_to_intervals(mask, a, t):
    events = []
    r = -1
    for j in range(len(mask)):
        if mask[j] and r == -1:
            r = j
        elif not mask[j] and r != -1:
            events.append([t[r], t[j - 1], seq_sum(a[r:j]) / float(j - r)])
            r = -1
    if r != -1 and r < len(t):
        events.append([t[r], t[-1], seq_sum(a[r:]) / float(len(t) - r)])
    return events


def classify(D, n, fs, t, a):
    gT = int(math.ceil(2 * fs))
    minZ = int(10 * fs)
    lookX = int(math.ceil(10 * fs))
    gU = int(25 * fs)
    minS = int(math.ceil(300 * fs))
    T = [False] * n
    for j in range(1, len(D)):
        if D[j] - D[j - 1] <= gT:
            set_range(T, D[j - 1], D[j])
    Z = run_scan(T, minZ)
    ends = [j for j in range(n - 1) if Z[j] and not Z[j + 1]]
    X = [False] * n
    for e in ends:
        J = e
        while J < n:
            hi = min(n - 1, J + lookX - 1)
            p = next((q for q in range(J, hi + 1) if T[q]), None)
            if p is None:
                break
            set_range(X, J - 1, p)
            J = p + 1
    U = [False] * n
    for j in range(1, len(D)):
        if D[j] - D[j - 1] <= gU:
            set_range(U, D[j - 1], D[j])
    S = run_scan(U, minS)
    Z = [z or x for z, x in zip(Z, X, strict=True)]
    Z = [z and not s for z, s in zip(Z, S, strict=True)]
    T = [tr and not (z or s) for tr, z, s in zip(T, Z, S, strict=True)]
    return mask_to_intervals(Z, a, t), mask_to_intervals(T, a, t), mask_to_intervals(S, a, t)


def detect(x, fs, t):
    """Seizure-like, discharge and status-epilepticus-like events of one channel."""
    empty = ([], [], [])
    n = len(x)
    if n == 0 or n != len(t):
        return empty
    L = int(math.ceil(60 * fs + 60 * fs))
    s_first = int(math.ceil(15 * fs))
    step = int(math.floor(fs))
    product = math.floor(60 * fs * math.floor(0.25 * t[n - 1]))
    s_last = None if product > INT32_MAX else int(product) - L + 1
    if s_last is not None and s_last < s_first or s_first >= n - 1:
        return empty  # no usable baseline window
    starts = []
    s = s_first
    while (s_last is None or s <= s_last) and s < n - 1:
        starts.append(s)
        s += step

    absx = [abs(v) for v in x]
    m = seq_sum(absx) / float(n)
    v = seq_sum((q - m) * (q - m) for q in absx) / float(n)
    a_coef, b_coef = 0.5, 1.2
    baseline = None
    while baseline is None:
        thr = m + a_coef * math.sqrt(v)
        for s in starts:
            e = min(n - 1, s + L - 1)
            if e <= s:
                break
            if not findpeaks(x[s:e + 1], thr):
                baseline = (s, e)
                break
        a_coef, b_coef = a_coef * b_coef, b_coef * b_coef
    s, e = baseline
    t_start, t_end = t[s], t[e]
    count = float(e - s + 1)
    mb = seq_sum(absx[s:e + 1]) / count
    vb = seq_sum((q - mb) * (q - mb) for q in absx[s:e + 1]) / count
    H = 6 * math.sqrt(vb) + mb
    candidates = [i for i in range(n) if absx[i] > H]

    w = int(2 * math.ceil(fs))
    h = w // 2
    mv = movvar(x, w)
    tt = t[h:n - h]
    i_s = lower_bound(tt, t_start)
    i_e = lower_bound(tt, t_end)
    g = mv[i_s:i_e]
    if not g:
        return empty
    c = float(len(g))
    S = seq_sum(g)
    Q = seq_sum((gk - g[0]) * (gk - g[0]) for gk in g)
    thr_v = 6 * math.sqrt(Q / c) + S / c

    a = [0.0] * n
    p0 = max(lower_bound(t, tt[0]) - 1, 0)
    a[p0:p0 + len(mv)] = mv
    bound = (fs + fs) * 0.5
    D = [i for i in candidates if i > bound and i < n and a[i] > thr_v]
    if not D:
        return empty
    return classify(D, n, fs, t, a)


def planted_channel(rng, frames, fs, kind):
    """int16 samples of one channel: quiet noise with the given kind of activity after 3 minutes."""
    x = rng.integers(-4, 5, size=frames).astype(np.int64)

    def spikes(start_s, stop_s, every_s, amplitude):
        for ts in np.arange(start_s, stop_s, every_s):
            i = int(ts * fs)
            if i < frames:
                x[i] = amplitude * (1 if rng.random() < 0.7 else -1)

    if kind == "seizure":
        spikes(200, 200 + rng.uniform(12, 30), rng.uniform(0.3, 1.2), int(rng.integers(300, 900)))
        spikes(240, 246, 0.8, 500)  # a short train that the extension may join
    elif kind == "discharges":
        for start in (190, 230, 280):
            spikes(start, start + rng.uniform(2, 8), 0.6, int(rng.integers(300, 900)))
    elif kind == "status":
        ts = 190.0
        while ts < 190 + 330:
            spikes(ts, ts + rng.uniform(0.5, 12), 0.5, int(rng.integers(300, 900)))
            ts += rng.uniform(14, 24)
    elif kind == "busy":
        x += (rng.standard_normal(frames) * 40).astype(np.int64)
    elif kind == "everywhere":
        # spikes of growing height all through the recording: early passes find no quiet window
        for ts in np.arange(1.0, frames / fs, 9.0):
            x[int(ts * fs)] = int(60 + ts)
        spikes(300, 330, 0.7, 2000)
    elif kind == "late quiet":
        # every full window holds a spike, the windows cut short at the end do not
        for ts in np.arange(2.0, frames / fs - 40, 30.0):
            x[int(ts * fs)] = 200
        spikes(300, 330, 0.7, 2000)
        return np.clip(x, -32768, 32767).astype(np.int16)
    elif kind == "open end":
        # no transient before the end: a short final window may become the baseline
        spikes(150, 175, 0.5, 700)
        return np.clip(x, -32768, 32767).astype(np.int16)
    x[-2] = 900  # a brief transient before the end keeps the short final windows busy
    return np.clip(x, -32768, 32767).astype(np.int16)


CASES = {
    # fs, seconds, kinds per channel
    "integer rate": (10.0, 600, ["seizure", "discharges", "status", "quiet", "busy", "seizure", "everywhere",
                                 "open end", "late quiet"]),
    "fractional rate": (12.5, 560, ["seizure", "status", "discharges", "seizure", "late quiet"]),
    "odd rate": (7.3, 620, ["status", "seizure", "busy", "discharges", "everywhere", "open end"]),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_detector_matches_the_literal_rules(case, tmp_path):
    fs, seconds, kinds = CASES[case]
    rng = np.random.default_rng(zlib.crc32(case.encode()))
    frames = int(seconds * fs)
    raw = np.stack([planted_channel(rng, frames, fs, kind) for kind in kinds], axis=1)
    rows = np.arange(1, len(kinds) + 1, dtype=np.int32)
    path = write_recording(tmp_path / "rec.h5", raw, rows, rows, sampling_rate=fs)

    results = korvane.processAllChannels(str(path), True, str(tmp_path))
    assert len(results) == len(kinds)
    found_any = 0
    for kind, r in zip(kinds, results, strict=True):
        x = r.signal
        t = [j / fs for j in range(len(x))]
        sz, dis, se = detect(x, fs, t)
        assert r.result.SzTimes == sz, kind
        assert r.result.DischargeTimes == dis, kind
        assert r.result.SETimes == se, kind
        found_any += len(sz) + len(dis) + len(se)
    assert found_any > 0  # the planted activity is seen, so the comparison covers real events
