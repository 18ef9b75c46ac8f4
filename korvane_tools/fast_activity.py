"""Onset fast activity: does a rise of fast activity lead each electrode's seizure-like onset,
and by how much; and an index ranking electrodes by how early and how strong it is.

For each seizure-like episode and each recruited electrode outside the mask, over the stretch
from ``PRE_S`` before to ``POST_S`` after the electrode's first start in the episode:

* the power spectrum in windows of ``WINDOW_S`` every ``STEP_S`` (``scipy.signal.spectrogram``,
  Hann windows), summed over the fast band (gamma and above: 30 Hz to 0.45 of the sampling rate,
  at most 500 Hz) and over the slow band (theta and alpha: 4 to 13 Hz);
* the same over the first ``BASELINE_S`` of the electrode's baseline window: the mean and
  standard deviation of log10 fast power there;
* the fast onset: the centre of the first window from which log10 fast power stays at least
  ``Z`` baseline standard deviations above the baseline mean for ``RUN`` windows in a row;
  ``lead_s`` is the electrode's start minus that time (positive: the fast activity leads);
* the energy ratio ER (fast over slow power) and, in the spirit of the epileptogenicity index,
  ``ei`` = the mean ER over the ``H_S`` after the electrode's fast onset, divided by (its fast
  onset minus the episode's earliest fast onset + ``TAU_S``), normalised to 1 for the
  episode's highest electrode. Early and strong fast activity ranks high. The change point is a
  plain threshold on the baseline's own spread, not a Page-Hinkley test.
"""

from __future__ import annotations

import csv
import io
import math
from dataclasses import asdict, dataclass
from typing import Iterable, Sequence

import numpy as np

from .spectral import hann

PRE_S = 10.0
POST_S = 5.0
WINDOW_S = 0.5
STEP_S = 0.25
BASELINE_S = 30.0
Z = 3.0
RUN = 2
H_S = 2.0
TAU_S = 1.0
SLOW_HZ = (4.0, 13.0)
FAST_FILE = "fast_activity.csv"


@dataclass
class FastOnset:
    episode: int
    row: int
    col: int
    start_s: float
    fast_onset_s: float
    lead_s: float
    peak_z: float
    energy_ratio: float
    ei: float


def fast_band(fs: float) -> tuple[float, float]:
    return 30.0, min(500.0, 0.45 * fs)


def _band_series(x: np.ndarray, fs: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(window centres in s from the stretch's start, fast power, slow power)."""
    from scipy import signal

    nperseg = max(8, int(round(WINDOW_S * fs)))
    step = max(1, int(round(STEP_S * fs)))
    if x.size < nperseg:
        return np.zeros(0), np.zeros(0), np.zeros(0)
    f, t, p = signal.spectrogram(x, fs=fs, window=hann(nperseg), nperseg=nperseg, noverlap=nperseg - step,
                                 detrend="constant", scaling="density")
    lo, hi = fast_band(fs)
    df = f[1] - f[0]
    fast = p[(f >= lo) & (f < hi)].sum(axis=0) * df
    slow = p[(f >= SLOW_HZ[0]) & (f < SLOW_HZ[1])].sum(axis=0) * df
    return t, fast, slow


def onset_of(x: np.ndarray, base: np.ndarray, fs: float, stretch_start_s: float) -> tuple[float, float, np.ndarray,
                                                                                         np.ndarray]:
    """(fast onset in s, peak z, window times in s, energy ratios) of one electrode's stretch x
    (starting at stretch_start_s) against its baseline stretch; NaN onset when none."""
    t, fast, slow = _band_series(x, fs)
    _, bfast, _ = _band_series(base, fs)
    times = stretch_start_s + t
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = np.where(slow > 0, fast / slow, np.nan)
        if bfast.size < 4 or not np.all(bfast > 0) or fast.size == 0:
            return math.nan, math.nan, times, ratio
        mean, sd = np.log10(bfast).mean(), np.log10(bfast).std(ddof=1)
        z = (np.log10(np.maximum(fast, 1e-300)) - mean) / sd if sd > 0 else np.zeros_like(fast)
    above = z >= Z
    onset = math.nan
    for k in range(above.size - RUN + 1):
        if above[k:k + RUN].all():
            onset = float(times[k])
            break
    return onset, float(np.nanmax(z)), times, ratio


def _paired_samples(rec, wanted: Sequence, keys: Sequence):
    """(keys[k], (event samples, baseline samples)) for every pair of stretches wanted[2k],
    wanted[2k + 1], read a batch of pairs at a time: an hour of a full grid recruits tens of
    thousands of electrodes, whose stretches together would not fit in memory."""
    from .spectral import READ_BUDGET_VALUES, read_stretches

    k0 = 0
    while k0 < len(keys):
        k1, size = k0, 0
        while k1 < len(keys):
            pair = sum(s.stop - s.start for s in wanted[2 * k1:2 * k1 + 2])
            if k1 > k0 and size + pair > READ_BUDGET_VALUES:
                break
            size += pair
            k1 += 1
        values = read_stretches(rec, wanted[2 * k0:2 * k1])
        for k in range(k0, k1):
            yield keys[k], (values[2 * (k - k0)], values[2 * (k - k0) + 1])
        k0 = k1


def plan_onsets(rec, results, episodes: Sequence, masked: Iterable[tuple[int, int]] = ()) -> tuple[list, list]:
    """(stretches, keys) of fast_onsets: for every recruited, unmasked electrode of every
    seizure-like episode its stretch and its baseline stretch (two Stretches), and its key
    (episode number, recruit, stretch start in s)."""
    from .spectral import Stretch

    fs = float(rec.sampling_rate)
    masked = {(int(r), int(c)) for r, c in masked}
    baseline = {}
    for r in results:
        d = getattr(r, "diagnostics", None) or {}
        if d.get("baseline_start") is not None:
            baseline[(int(r.Row), int(r.Col))] = float(d["baseline_start"])
    wanted, keys = [], []
    for episode in episodes:
        if episode.kind != "seizure":
            continue
        for recruit in episode.recruitment:
            key = (recruit.row, recruit.col)
            if key in masked or key not in baseline:
                continue
            ch = rec.index_of(*key)
            a = max(0, int(round((recruit.start_s - PRE_S) * fs)))
            b = min(int(rec.frames), int(round((recruit.start_s + POST_S) * fs)))
            b0 = max(0, int(round(baseline[key] * fs)))
            wanted += [Stretch(ch, a, b), Stretch(ch, b0, min(int(rec.frames), b0 + int(round(BASELINE_S * fs))))]
            keys.append((episode.episode, recruit, a / fs))
    return wanted, keys


def measure_onsets(rec, wanted: Sequence, keys: Sequence) -> list[FastOnset]:
    """The FastOnset of every key of plan_onsets (its ``ei`` still NaN: see rank_onsets)."""
    fs = float(rec.sampling_rate)
    out: list[FastOnset] = []
    for (number, recruit, stretch_start), (x, base) in _paired_samples(rec, wanted, keys):
        onset, peak, times, ratio = onset_of(x, base, fs, stretch_start)
        if math.isfinite(onset):
            after = (times >= onset) & (times <= onset + H_S)
            er = float(np.nanmean(ratio[after])) if after.any() else math.nan
        else:
            er = math.nan
        out.append(FastOnset(number, recruit.row, recruit.col, recruit.start_s, onset, recruit.start_s - onset, peak,
                             er, math.nan))
    return out


def rank_onsets(out: list[FastOnset]) -> list[FastOnset]:
    """Sets every onset's ``ei`` from the others of its episode; returns ``out``."""
    per_episode: dict[int, list] = {}
    for item in out:
        per_episode.setdefault(item.episode, []).append(item)
    for items in per_episode.values():
        found = [i for i in items if math.isfinite(i.fast_onset_s) and math.isfinite(i.energy_ratio)]
        if not found:
            continue
        first = min(i.fast_onset_s for i in found)
        raw = {id(i): i.energy_ratio / (i.fast_onset_s - first + TAU_S) for i in found}
        top = max(raw.values())
        for i in found:
            i.ei = raw[id(i)] / top if top > 0 else math.nan
    return out


def fast_onsets(rec, results, episodes: Sequence, masked: Iterable[tuple[int, int]] = ()) -> list[FastOnset]:
    """The fast onsets of every recruited, unmasked electrode of every seizure-like episode."""
    wanted, keys = plan_onsets(rec, results, episodes, masked)
    return rank_onsets(measure_onsets(rec, wanted, keys))


def summary(onsets: Sequence[FastOnset], episodes: Sequence) -> list[dict]:
    """Per seizure-like episode: how many electrodes show fast activity before their start, and
    the lead at the episode's onset electrodes (median, with its range)."""
    rows = []
    for episode in episodes:
        if episode.kind != "seizure":
            continue
        mine = [o for o in onsets if o.episode == episode.episode]
        leads = [o.lead_s for o in mine if math.isfinite(o.lead_s)]
        at_onset = [o.lead_s for o in mine if (o.row, o.col) in set(episode.onset) and math.isfinite(o.lead_s)]
        rows.append({"episode": episode.episode, "electrodes": len(mine), "with_fast_onset": len(leads),
                     "leading": sum(1 for v in leads if v > 0),
                     "median_lead_s": float(np.median(leads)) if leads else None,
                     "onset_electrodes_lead_s": [min(at_onset), float(np.median(at_onset)), max(at_onset)]
                     if at_onset else None,
                     "highest_ei": [f"R{o.row}C{o.col}" for o in sorted(
                         (o for o in mine if math.isfinite(o.ei)), key=lambda o: -o.ei)[:3]]})
    return rows


def fast_csv(onsets: Iterable[FastOnset]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    columns = tuple(FastOnset.__dataclass_fields__)
    writer.writerow(columns)
    for o in onsets:
        row = asdict(o)
        writer.writerow(["" if isinstance(row[c], float) and not math.isfinite(row[c]) else
                         repr(row[c]) if isinstance(row[c], float) else str(row[c]) for c in columns])
    return out.getvalue()
