"""Ground truth for electrode quality, spectra and high-frequency oscillations in generated recordings.

``plant(plan, ...)`` adds the planters of ``synth.Plan.planters``; each writes its part into the
blocks ``synth.generate_blocks`` makes and lists it in the planted summary.

**Bad electrodes** (``BadElectrodes``) spoil some electrodes of a planned recording the way real
arrays fail, and give the tissue a shared field potential that an electrode outside it lacks:

* ``dead``: one flat code;
* ``stuck``: a code that sticks, flipping to its neighbour on about 1 % of the samples;
* ``clipped``: an offset that drives the amplifier against its upper rail (about a third of the
  samples sit at the highest code);
* ``noisy``: white noise of three times the background's standard deviation on top;
* ``off_tissue``: a corner of the block outside the slice: without the shared field potential,
  and with the amplifier noise alone (0.6 times the background's).

The tissue's field potential is one slow signal (noise low-passed at 20 Hz, or a fifth of the
sampling rate) of 0.8 times the background's standard deviation, scaled per electrode, on every
electrode of the slice. Spoiled electrodes are chosen among those without planted events and
apart from each other; the planted summary lists them per kind with the verdict each should get.

**Oscillations** (``Oscillations``): a 4-s sine or linear chirp of 50 to 70 noise standard
deviations in every planted seizure-like event of at least 6 s, its band taken in turn from the
spectral bands the sampling rate allows (a sine in the middle half of its band, a chirp across
the middle 60 %).

**High-frequency bursts** (``HfoBursts``): Gabor bursts of known frequency and cycle count in
coloured noise, at 1 kHz and above (its docstring says how they are placed).
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from .synth_constants import END_MARGIN_S, MAX_CODE, MID_CODE, NOISE_SD, QUIET_END_S, SEIZURE, SynthError

BAD_KINDS = ("dead", "stuck", "clipped", "noisy", "off_tissue")
EXPECTED_VERDICT = {"dead": "dead", "stuck": "dead", "clipped": "saturated", "noisy": "noisy",
                    "off_tissue": "off-tissue"}
SCATTERED_SHARE = 0.01
OFF_TISSUE_SIDE = 0.3
TISSUE_SD = 0.8
OFF_TISSUE_SCALE = 0.6
NOISY_SD = 3.0


def _event_channels(plan) -> set[int]:
    where = {(int(r), int(c)): i for i, (r, c) in enumerate(zip(plan.rows, plan.cols, strict=True))}
    return {where[(e.row, e.col)] for e in plan.events if (e.row, e.col) in where}


class BadElectrodes:
    """The spoiled electrodes of a plan and the tissue's shared field potential."""

    name = "bad_electrodes"

    def __init__(self, plan) -> None:
        from scipy import signal

        self.plan = plan
        n = int(plan.rows.size)
        rng = np.random.default_rng([plan.seed, 0xBAD])
        busy = _event_channels(plan)
        rows = plan.rows.astype(np.int64) - int(plan.rows.min())
        cols = plan.cols.astype(np.int64) - int(plan.cols.min())
        side = int(max(rows.max(), cols.max())) + 1
        leg = max(2, int(round(OFF_TISSUE_SIDE * side)))
        off: list[int] = []
        for flip_r, flip_c in ((False, False), (False, True), (True, False), (True, True)):
            r = (side - 1 - rows) if flip_r else rows
            c = (side - 1 - cols) if flip_c else cols
            corner = np.flatnonzero(r + c < leg)
            if corner.size and not (set(corner.tolist()) & busy):
                off = corner.tolist()
                break
        per_kind = max(1, int(round(SCATTERED_SHARE * n)))
        taken = np.zeros(n, dtype=bool)
        taken[off] = True
        chosen: dict[str, list[int]] = {k: [] for k in BAD_KINDS}
        chosen["off_tissue"] = off
        near_off = np.zeros(n, dtype=bool)
        for i in off:
            near_off |= (np.abs(rows - rows[i]) <= 1) & (np.abs(cols - cols[i]) <= 1)
        for kind in BAD_KINDS[:-1]:
            for i in rng.permutation(n):
                if len(chosen[kind]) == per_kind:
                    break
                if i in busy or near_off[i]:
                    continue
                near = (np.abs(rows - rows[i]) <= 1) & (np.abs(cols - cols[i]) <= 1)
                if taken[near].any():
                    continue
                chosen[kind].append(int(i))
                taken[i] = True
            if len(chosen[kind]) < per_kind:
                raise SynthError(f"too few electrodes without planted events to spoil {per_kind} as {kind}")
        self.channels = chosen
        self.tissue = np.ones(n, dtype=bool)
        self.tissue[off] = False
        fs = plan.sampling_rate
        white = np.random.default_rng([plan.seed, 0x7155]).standard_normal(plan.n_frames)
        cutoff = min(20.0, 0.2 * fs)
        slow = signal.sosfiltfilt(signal.butter(4, cutoff, fs=fs, output="sos"), white) if plan.n_frames > 30 else white
        sd = float(slow.std()) or 1.0
        self.gain = rng.uniform(0.8, 1.2, size=n).astype(np.float32)
        self.signal = (slow * (TISSUE_SD * NOISE_SD / sd)).astype(np.float32)
        self.stuck_codes = rng.integers(1500, 2600, size=len(chosen["stuck"]))

    def add(self, f0: int, block: np.ndarray, rng: np.random.Generator) -> None:
        ch = self.channels
        frames = block.shape[0]
        block[:, self.tissue] += self.signal[f0:f0 + frames, None] * self.gain[None, self.tissue]
        if ch["off_tissue"]:
            block[:, ch["off_tissue"]] *= np.float32(OFF_TISSUE_SCALE)
        if ch["noisy"]:
            block[:, ch["noisy"]] += rng.standard_normal((frames, len(ch["noisy"])), dtype=np.float32) * np.float32(
                NOISY_SD * NOISE_SD)
        if ch["clipped"]:
            block[:, ch["clipped"]] += np.float32(MAX_CODE - MID_CODE - 0.45 * NOISE_SD)

    def fix(self, f0: int, codes: np.ndarray, rng: np.random.Generator) -> None:
        ch = self.channels
        if ch["dead"]:
            codes[:, ch["dead"]] = MID_CODE
        if ch["stuck"]:
            flips = rng.random((codes.shape[0], len(ch["stuck"]))) < 0.01
            codes[:, ch["stuck"]] = (self.stuck_codes[None, :] + flips).astype(np.int16)

    def summary(self) -> dict:
        """Each kind's electrodes as [row, col] and the verdict they should get."""
        plan = self.plan
        return {kind: {"verdict": EXPECTED_VERDICT[kind],
                       "electrodes": [[int(plan.rows[i]), int(plan.cols[i])] for i in self.channels[kind]]}
                for kind in BAD_KINDS}


def planted_verdicts(summary: dict) -> dict[tuple[int, int], str]:
    """(row, col) -> expected verdict of the bad electrodes of a planted summary."""
    out = {}
    for entry in summary.get("bad_electrodes", {}).values():
        for r, c in entry["electrodes"]:
            out[(int(r), int(c))] = entry["verdict"]
    return out


# --- oscillations inside seizure-like events -------------------------------------------------

OSCILLATION_SECONDS = 4.0
OSCILLATION_AMPLITUDE = (50.0, 70.0)  # in noise standard deviations: far above the spikes around them


class Oscillations:
    """A sine or linear chirp burst of known amplitude and frequency inside every planted
    seizure-like event of at least 6 s, the bands taken in turn."""

    name = "oscillations"

    def __init__(self, plan) -> None:
        from .spectral import bands_within

        rng = np.random.default_rng([plan.seed, 0x05C1])
        fs = plan.sampling_rate
        bands = bands_within(fs)
        where = {(int(r), int(c)): i for i, (r, c) in enumerate(zip(plan.rows, plan.cols, strict=True))}
        self.bursts: list[dict[str, Any]] = []
        for event in plan.events:
            length = event.end_s - event.start_s
            if event.kind != SEIZURE or length < OSCILLATION_SECONDS + 2.0 or not bands:
                continue
            band, lo, hi = bands[len(self.bursts) % len(bands)]
            first = int(round((event.start_s + rng.uniform(1.0, length - OSCILLATION_SECONDS - 1.0)) * fs))
            count = int(round(OSCILLATION_SECONDS * fs))
            width = hi - lo
            burst = {"row": event.row, "col": event.col, "band": band, "start_s": first / fs,
                     "end_s": (first + count - 1) / fs, "first": first, "count": count,
                     "channel": where[(event.row, event.col)],
                     "amplitude_codes": float(rng.uniform(*OSCILLATION_AMPLITUDE) * NOISE_SD)}
            if rng.random() < 2.0 / 3.0:
                burst.update(shape="sine", frequency_hz=float(rng.uniform(lo + 0.25 * width, hi - 0.25 * width)))
            else:
                burst.update(shape="chirp", f0_hz=float(lo + 0.2 * width), f1_hz=float(hi - 0.2 * width))
            self.bursts.append(burst)
        self.fs = fs

    def _values(self, burst, offsets: np.ndarray) -> np.ndarray:
        from scipy.signal import chirp

        t = offsets / self.fs
        if burst["shape"] == "sine":
            return burst["amplitude_codes"] * np.sin(2.0 * np.pi * burst["frequency_hz"] * t)
        return burst["amplitude_codes"] * chirp(t, burst["f0_hz"], (burst["count"] - 1) / self.fs, burst["f1_hz"],
                                                method="linear", phi=-90.0)

    def add(self, f0: int, block: np.ndarray, rng: np.random.Generator) -> None:
        f1 = f0 + block.shape[0]
        for burst in self.bursts:
            a, b = max(f0, burst["first"]), min(f1, burst["first"] + burst["count"])
            if a < b:
                block[a - f0:b - f0, burst["channel"]] += self._values(burst, np.arange(a, b) - burst["first"]).astype(
                    np.float32)

    def fix(self, f0: int, codes: np.ndarray, rng: np.random.Generator) -> None:
        pass

    def summary(self) -> list:
        hidden = ("first", "count", "channel")
        return [{k: v for k, v in b.items() if k not in hidden} for b in self.bursts]


# --- high-frequency oscillations in coloured noise ------------------------------------------

HFO_MIN_RATE = 1000.0
HFO_PER_MINUTE = 6.0
# In noise standard deviations: ripples 3 to 4.5, fast ripples 4 to 6 (their band holds more of
# the white noise); both below what the seizure detector confirms as a discharge.
HFO_AMPLITUDE = {"ripple": (3.0, 4.5), "fast_ripple": (4.0, 6.0)}
HFO_CYCLES = (6, 12)
HFO_SPACING_S = 0.6
COLOURED_POLE = 0.95


class HfoBursts:
    """Gabor bursts (a sine under a Gaussian envelope) of known frequency and cycle count, on
    every electrode, over a background made coloured by an AR(1) component (pole 0.95, the
    standard deviation of the white noise), after the quiet start the detector's baseline needs.

    A burst of n cycles at f Hz lasts D = n / f: its onset is the centre minus D / 2, its offset
    the centre plus D / 2, and the envelope's standard deviation is D / 4 (so the planted span
    holds the envelope above exp(-2) of its peak). Half are ripples (100 to 200 Hz), half fast
    ripples (280 to 420 Hz); the first seizure-like event of each electrode also carries one
    ripple within its first 1.5 s, the fast activity at an onset.
    """

    name = "hfo_bursts"

    def __init__(self, plan) -> None:
        fs = plan.sampling_rate
        if fs < HFO_MIN_RATE:
            raise SynthError(f"high-frequency bursts need a sampling rate of at least {HFO_MIN_RATE:g} Hz, "
                             f"not {fs:g}")
        rng = np.random.default_rng([plan.seed, 0x4F0])
        n = int(plan.rows.size)
        duration = plan.n_frames / fs
        begin, end = QUIET_END_S + 2.0, duration - END_MARGIN_S
        self.fs = fs
        self.bursts: list[dict[str, Any]] = []
        where = {(int(r), int(c)): i for i, (r, c) in enumerate(zip(plan.rows, plan.cols, strict=True))}
        onset_done: set[int] = set()
        centres: list[list[float]] = [[] for _ in range(n)]
        for event in plan.events:
            ch = where[(event.row, event.col)]
            if event.kind == SEIZURE and ch not in onset_done:
                onset_done.add(ch)
                centres[ch].append(event.start_s + rng.uniform(0.1, 1.5))
        if end > begin:
            for ch in range(n):
                count = rng.poisson(HFO_PER_MINUTE * (end - begin) / 60.0)
                for t in np.sort(rng.uniform(begin, end, size=count)):
                    if all(abs(t - u) >= HFO_SPACING_S for u in centres[ch]):
                        centres[ch].append(float(t))
        for ch in range(n):
            for k, t in enumerate(sorted(centres[ch])):
                fast = k % 2 == 1 and 0.42 * fs >= 280.0
                frequency = float(rng.uniform(280.0, min(420.0, 0.42 * fs)) if fast else rng.uniform(100.0, 200.0))
                cycles = int(rng.integers(HFO_CYCLES[0], HFO_CYCLES[1] + 1))
                span = cycles / frequency
                self.bursts.append({"row": int(plan.rows[ch]), "col": int(plan.cols[ch]), "channel": ch,
                                    "band": "fast_ripple" if fast else "ripple", "frequency_hz": frequency,
                                    "cycles": cycles, "onset_s": t - span / 2.0, "offset_s": t + span / 2.0,
                                    "centre_s": t, "amplitude_codes": float(
                                        rng.uniform(*HFO_AMPLITUDE["fast_ripple" if fast else "ripple"]) * NOISE_SD)})
        self.bursts.sort(key=lambda b: b["onset_s"])
        self._state: np.ndarray | None = None
        self._sd = NOISE_SD

    def add(self, f0: int, block: np.ndarray, rng: np.random.Generator) -> None:
        from scipy.signal import lfilter

        frames, n = block.shape
        if f0 == 0 or self._state is None:
            self._state = np.zeros((1, n))
        drive = rng.standard_normal((frames, n)) * (self._sd * math.sqrt(1.0 - COLOURED_POLE ** 2))
        coloured, self._state = lfilter([1.0], [1.0, -COLOURED_POLE], drive, axis=0, zi=self._state)
        block += coloured.astype(np.float32)
        f1 = f0 + frames
        for burst in self.bursts:
            span = burst["offset_s"] - burst["onset_s"]
            a = max(f0, int(math.floor((burst["centre_s"] - span) * self.fs)))
            b = min(f1, int(math.ceil((burst["centre_s"] + span) * self.fs)) + 1)
            if a >= b:
                continue
            t = np.arange(a, b) / self.fs - burst["centre_s"]
            envelope = np.exp(-0.5 * (t / (span / 4.0)) ** 2)
            wave = burst["amplitude_codes"] * envelope * np.sin(2.0 * np.pi * burst["frequency_hz"] * t)
            block[a - f0:b - f0, burst["channel"]] += wave.astype(np.float32)

    def fix(self, f0: int, codes: np.ndarray, rng: np.random.Generator) -> None:
        pass

    def summary(self) -> list:
        return [{k: v for k, v in b.items() if k != "channel"} for b in self.bursts]


def plant(plan, *, bad_electrodes: bool = False, oscillations: bool = False, hfo_bursts: bool = False) -> None:
    """Adds the chosen planters to ``plan`` (oscillations first, spoiled electrodes last)."""
    if oscillations:
        plan.planters.append(Oscillations(plan))
    if hfo_bursts:
        plan.planters.append(HfoBursts(plan))
    if bad_electrodes:
        plan.planters.append(BadElectrodes(plan))
