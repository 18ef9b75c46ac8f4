"""Planted foci for accuracy checks: independent seizure foci whose fronts are known exactly.

A scenario holds several foci, discs of electrodes on the grid well apart from each other. In
every planted episode each focus has its own seizure-like burst, starting a few seconds after
the episode's first focus (independent starts that overlap in time, so they fall into one
episode). Inside a focus every discharge of the burst travels as a wave with the focus's front:
``planar`` (a straight front at a known speed toward a known direction, starting at the disc's
upstream-most electrode) or ``radial`` (outward from the centre at a known speed). Each spike of
each electrode is moved by its own timing jitter. On top of that, a fraction of the recruited
electrodes of each episode get one early noise sample above the detector's amplitude threshold
shortly before their burst (the single early crossing that can start a channel's event up to a
second early), and a fraction of all electrodes are dead (flat). Everything goes into
OUT.planted.json: each focus with its centre, front, speed and direction (``foci``), per episode
each focus's planted onset electrode and start and the early-noise samples (``episodes``), and
the scenario's settings with the dead electrodes (``foci_scenario``).
"""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass
from typing import Any

import numpy as np

from . import synth

FRONTS = ("planar", "radial")
# One early sample, in noise standard deviations: above the amplitude threshold (about 4.4 for
# Gaussian noise) yet far below the bursts' spikes (12 to 25).
EARLY_NOISE_SD = 7.0
EARLY_NOISE_LEAD_S = (0.2, 0.9)


@dataclass(frozen=True)
class PlantedFocus:
    row: int
    col: int
    radius: float
    front: str
    speed_mm_s: float
    direction_deg: float = math.nan


@dataclass(frozen=True)
class Scenario:
    foci: tuple[PlantedFocus, ...]
    pitch_um: float = 42.0
    jitter_s: float = 0.002
    early_noise: float = 0.01
    dead: float = 0.01
    # Start of each further focus after the episode's first, seconds (drawn per episode).
    stagger_s: tuple[float, float] = (3.0, 15.0)

    def check(self) -> None:
        if not self.foci:
            raise synth.SynthError("a scenario needs at least one focus")
        for f in self.foci:
            if f.front not in FRONTS:
                raise synth.SynthError(f"a focus's front is {' or '.join(FRONTS)}, not {f.front!r}")
            if not (math.isfinite(f.speed_mm_s) and f.speed_mm_s > 0):
                raise synth.SynthError(f"a focus's speed must be positive, not {f.speed_mm_s:g} mm/s")
        if not 0.0 <= self.early_noise <= 1.0 or not 0.0 <= self.dead < 1.0:
            raise synth.SynthError("early noise and dead electrodes are fractions of the electrodes")

    def plan(self, n_channels: int, fs: float, seconds: float, seed: int) -> synth.Plan:
        """The plan of a recording of this scenario (plan_foci): what synth.make_recording writes."""
        return plan_foci(n_channels, fs, seconds, seed, self)


def focus_latencies(rows: np.ndarray, cols: np.ndarray, focus: PlantedFocus, pitch_um: float):
    """(members, latency in seconds of each member, planted onset (row, col)) of one focus."""
    dist = np.hypot(rows - focus.row, cols - focus.col)
    members = np.flatnonzero(dist <= focus.radius)
    per_pitch = pitch_um / 1000.0 / focus.speed_mm_s
    if focus.front == "radial":
        return members, dist[members] * per_pitch, (focus.row, focus.col)
    angle = math.radians(focus.direction_deg)
    along = (cols[members] - focus.col) * math.cos(angle) + (rows[members] - focus.row) * math.sin(angle)
    along = along - along.min()
    first = members[np.isclose(along, 0.0, atol=1e-9)]
    mid_r, mid_c = rows[first].mean(), cols[first].mean()
    onset = min(((int(rows[i]), int(cols[i])) for i in first),
                key=lambda p: (math.hypot(p[0] - mid_r, p[1] - mid_c), p))
    return members, along * per_pitch, onset


def random_scenario(n_channels: int, seed: int, n_foci: int, *, pitch_um: float = 42.0, radius: float | None = None,
                    speeds: tuple[float, float] = (0.3, 1.5), **options) -> Scenario:
    """Foci at random places of the block, at least two electrodes apart beyond their radii,
    their fronts alternating planar and radial, speeds and directions drawn from the seed."""
    rows, cols = synth.grid_positions(n_channels)
    if radius is None:
        # Discs of 3.5 electrodes, smaller on small blocks (3 on 18 x 18).
        radius = min(3.5, (int(rows.max() - rows.min()) + 1) / 6.0)
    rng = np.random.default_rng([seed, 0xF0C1])
    margin = radius + 1
    inner = np.flatnonzero((rows - rows.min() >= margin) & (rows.max() - rows >= margin)
                           & (cols - cols.min() >= margin) & (cols.max() - cols >= margin))
    centres: list[int] = []
    # Greedy placement in a random order, tried again in other orders when it runs out of room.
    for _ in range(200):
        centres = []
        for c in rng.permutation(inner):
            if all(math.hypot(rows[c] - rows[k], cols[c] - cols[k]) > 2 * radius + 3 for k in centres):
                centres.append(int(c))
                if len(centres) == n_foci:
                    break
        if len(centres) == n_foci:
            break
    if len(centres) < n_foci:
        raise synth.SynthError(f"{n_channels} channels hold no {n_foci} foci of radius {radius:g} apart")
    foci = []
    for k, c in enumerate(centres):
        front = FRONTS[(k + seed) % 2]
        foci.append(PlantedFocus(int(rows[c]), int(cols[c]), radius, front, float(rng.uniform(*speeds)),
                                 float(rng.uniform(0.0, 360.0)) if front == "planar" else math.nan))
    return Scenario(tuple(foci), pitch_um=pitch_um, **options)


class _Planter:
    """The early noise samples and the dead electrodes of a scenario, on the blocks of synth."""

    name = "foci_scenario"

    def __init__(self, summary: dict, dead: np.ndarray, channels: np.ndarray, positions: np.ndarray):
        self._summary, self.dead, self.channels, self.positions = summary, dead, channels, positions

    def add(self, f0: int, block: np.ndarray, rng: np.random.Generator) -> None:
        here = (self.positions >= f0) & (self.positions < f0 + block.shape[0])
        np.add.at(block, (self.positions[here] - f0, self.channels[here]), np.float32(EARLY_NOISE_SD * synth.NOISE_SD))
        if self.dead.size:
            block[:, self.dead] = 0.0

    def fix(self, f0: int, codes: np.ndarray, rng: np.random.Generator) -> None:
        pass

    def summary(self) -> dict:
        return self._summary


def plan_foci(n_channels: int, fs: float, seconds: float, seed: int, scenario: Scenario) -> synth.Plan:
    """Decides every burst, spike, early noise sample and dead electrode of a scenario."""
    scenario.check()
    if not (math.isfinite(fs) and fs >= 2.0):
        raise synth.SynthError(f"sampling rate must be at least 2 Hz, not {fs:g}")
    rows, cols = synth.grid_positions(n_channels)
    n_frames, last_start = synth._last_window_fix(int(round(seconds * fs)), fs)
    rng = np.random.default_rng(seed)
    plan = synth.Plan(rows=rows, cols=cols, sampling_rate=float(fs), n_frames=n_frames, seed=int(seed))
    shapes = [focus_latencies(rows, cols, f, scenario.pitch_um) for f in scenario.foci]
    longest = max(float(lat.max()) for _, lat, _ in shapes)
    dead = np.sort(rng.choice(n_channels, size=int(round(scenario.dead * n_channels)), replace=False))
    dead_set = set(dead.tolist())
    scale = rng.uniform(0.8, 1.2, size=n_channels)

    spikes_c, spikes_p, spikes_a = [], [], []
    noise_c, noise_p = [], []
    busy: list[list[tuple[float, float]]] = [[] for _ in range(n_channels)]
    begin = synth.QUIET_END_S + 2.0
    end = n_frames / fs - synth.END_MARGIN_S - longest
    t = begin
    while True:
        offsets = [0.0] + sorted(rng.uniform(*scenario.stagger_s, size=len(scenario.foci) - 1).tolist())
        order = rng.permutation(len(scenario.foci))
        lengths = rng.uniform(14.0, 25.0, size=len(scenario.foci))
        if t + max(o + length for o, length in zip(offsets, lengths, strict=True)) > end:
            break
        episode: dict[str, Any] = {"kind": synth.SEIZURE, "foci": [], "early_noise": []}
        last = t
        for slot, k in enumerate(order):
            focus = scenario.foci[k]
            members, latency, onset = shapes[k]
            times, amps = synth._burst_spikes(rng, t + offsets[slot], float(lengths[slot]), (0.15, 0.4), (12.0, 25.0))
            firsts = {}
            for ch, lat in zip(members, latency, strict=True):
                if ch in dead_set:
                    continue
                jitter = rng.normal(0.0, scenario.jitter_s, size=times.size) if scenario.jitter_s > 0 else 0.0
                pos = np.round((times + lat + jitter) * fs).astype(np.int64)
                pos = np.maximum.accumulate(pos)
                spikes_c.append(np.full(pos.size, ch))
                spikes_p.append(pos)
                spikes_a.append(amps * scale[ch])
                plan.events.append(synth.PlantedEvent(int(rows[ch]), int(cols[ch]), synth.SEIZURE,
                                                      float(pos[0] / fs), float(pos[-1] / fs)))
                busy[ch].append((pos[0] / fs - 1.0, pos[-1] / fs))
                firsts[int(ch)] = int(pos[0])
                last = max(last, float(pos[-1] / fs))
            live = sorted(firsts)
            noisy = [ch for ch, u in zip(live, rng.random(len(live)), strict=True) if u < scenario.early_noise]
            for ch in noisy:
                position = firsts[ch] - int(round(rng.uniform(*EARLY_NOISE_LEAD_S) * fs))
                noise_c.append(ch)
                noise_p.append(position)
                episode["early_noise"].append({"row": int(rows[ch]), "col": int(cols[ch]), "time_s": position / fs})
            episode["foci"].append({
                "focus": int(k) + 1, "onset": {"row": onset[0], "col": onset[1]},
                "start_s": min(firsts.values()) / fs if firsts else math.nan,
                "front": focus.front, "speed_mm_s": focus.speed_mm_s,
                "direction_deg": None if math.isnan(focus.direction_deg) else focus.direction_deg % 360.0})
        episode["start_s"] = min(f["start_s"] for f in episode["foci"])
        episode["end_s"] = last
        plan.episodes.append(episode)
        t = last + rng.uniform(synth.MIN_GAP_S, synth.MIN_GAP_S + 15.0)

    plan.foci = [{**asdict(f), "direction_deg": None if math.isnan(f.direction_deg) else f.direction_deg,
                  "electrodes": [[int(rows[i]), int(cols[i])] for i in shapes[k][0]]}
                 for k, f in enumerate(scenario.foci)]
    plan.planters.append(_Planter(
        {"pitch_um": scenario.pitch_um, "jitter_s": scenario.jitter_s, "early_noise": scenario.early_noise,
         "early_noise_sd": EARLY_NOISE_SD, "dead": [[int(rows[i]), int(cols[i])] for i in dead]},
        dead.astype(np.int64), np.asarray(noise_c, dtype=np.int64), np.asarray(noise_p, dtype=np.int64)))
    synth._finish_plan(plan, rng, busy, (spikes_c, spikes_p, spikes_a), begin, n_frames / fs - synth.END_MARGIN_S,
                       last_start)
    plan.events.sort(key=lambda ev: (ev.start_s, ev.row, ev.col))
    return plan


__all__ = ["EARLY_NOISE_SD", "FRONTS", "PlantedFocus", "Scenario", "focus_latencies", "plan_foci",
           "random_scenario"]
