"""Synthetic recordings with planted events, written in the layout korvane reads.

A recording holds quiet background noise on every channel, isolated single spikes, and on the
channels of a few foci (discs on the electrode grid) seizure-like bursts, short discharge trains
and, on request, one status-epilepticus-like chain. Or, on request, seizure-like episodes that
start at a focus and spread over the whole block as a straight front at a known speed and
direction (``plan_propagation``). Everything follows from the seed.

Electrode positions: Row and Col run from 1 to 64 on the 64 x 64 grid; the channels fill a square
block in the middle of the grid, row after row, in channel-table order.

How the timeline is laid out so that the detector finds what is planted:

* The first ``QUIET_END_S`` seconds are noise only. The detector takes as its baseline the first
  two-minute window, from 15 s on, without a strict local maximum above a threshold that grows
  from pass to pass; the window at 15 s is tried first in every pass, so once the threshold
  clears the noise it wins, and the thresholds derive from noise alone.
* Until then every other window must hold a peak above the threshold: windows over events hold
  their spikes, and the windows cut short by the end of the signal all contain one tall
  transient in the last second. That transient is never confirmed itself, because the aligned
  moving variance is zero over the last second.
* Events of one channel are at least ``MIN_GAP_S`` apart (more than the 25 s a
  status-epilepticus chain bridges, and more than the 10 s a seizure-like event reaches forward),
  so each is reported on its own. Inside a status-epilepticus chain the gaps stay well below 25 s.
* Isolated spikes are too small to lift the two-second moving variance over its threshold and
  stand far from every event, so they are never reported.
"""

from __future__ import annotations

import json
import math
import os
from dataclasses import asdict, dataclass, field
from pathlib import Path

import numpy as np

# The constants sit below synth, shared with the planting modules that synth hands its plan to.
from .synth_constants import (DISCHARGE, EARLY_BURST_SECONDS, EARLY_BURST_STARTS_S, EARLY_BURSTS, END_MARGIN_S,
                              GRID_SIZE, MAX_CODE, MID_CODE, MIN_GAP_S, NOISE_SD, QUIET_END_S, SE_MAX_SECONDS,
                              SE_MIN_SECONDS, SEIZURE, SPIKE_CLEARANCE_S, STATUS_EPILEPTICUS, SynthError)


@dataclass(frozen=True)
class PlantedEvent:
    row: int
    col: int
    kind: str
    start_s: float
    end_s: float


@dataclass
class Plan:
    """Everything generated for one recording besides the noise."""

    rows: np.ndarray
    cols: np.ndarray
    sampling_rate: float
    n_frames: int
    seed: int
    events: list[PlantedEvent] = field(default_factory=list)
    # Spikes as parallel arrays: channel index, sample position, amplitude in codes (signed).
    spike_channel: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))
    spike_position: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))
    spike_amplitude: np.ndarray = field(default_factory=lambda: np.zeros(0, np.float64))
    isolated_spikes: int = 0
    transient_position: int = -1
    foci: list[dict] = field(default_factory=list)
    # Planted propagating episodes (plan_propagation), each with its onset, speed and direction.
    episodes: list[dict] = field(default_factory=list)
    # The bursts of plant_early_bursts: {"polarity", "channels", "bursts": [[start_s, end_s], ...] per channel}.
    early_bursts: dict | None = None
    # What korvane_tools.planting adds (bad electrodes, oscillations, high-frequency bursts): each
    # planter's add(f0, block, rng) runs on a block's values, fix(f0, codes, rng) on its codes, and
    # summary() gives its entry of the planted summary under its name.
    planters: list = field(default_factory=list)


def grid_positions(n_channels: int) -> tuple[np.ndarray, np.ndarray]:
    """Row and Col (1-based) of ``n_channels`` electrodes filling a centred square block."""
    if not 1 <= n_channels <= GRID_SIZE * GRID_SIZE:
        raise SynthError(f"channels must be between 1 and {GRID_SIZE * GRID_SIZE}, not {n_channels}")
    side = math.isqrt(n_channels - 1) + 1
    first = (GRID_SIZE - side) // 2 + 1
    index = np.arange(n_channels)
    rows = (first + index // side).astype(np.int32)
    cols = (first + index % side).astype(np.int32)
    return rows, cols


def _last_window_fix(n_frames: int, fs: float) -> tuple[int, int]:
    """Frame count and the start of the shortest baseline-search window at the end.

    The search tries windows from ceil(15 fs) in steps of floor(fs); the last one tried ends at
    the last sample. A window of two samples can never hold a peak, so the count is trimmed
    until the shortest window has at least three.
    """
    first = math.ceil(15.0 * fs)
    step = math.floor(fs)
    if step < 2:
        # Windows start at every sample, so a two-sample window at the end is always tried.
        raise SynthError(f"sampling rate must be at least 2 Hz, not {fs:g}")
    while True:
        if n_frames - 1 <= first:
            return n_frames, -1
        last_start = first + ((n_frames - 2 - first) // step) * step
        if n_frames - last_start >= 3:
            return n_frames, last_start
        n_frames -= 1


def _spike_kernel(fs: float) -> tuple[np.ndarray, np.ndarray]:
    """Offsets and unit shape of a spike: a sharp negative deflection and a slow small rebound."""
    tau = max(0.003 * fs, 0.6)
    half = int(math.ceil(4.0 * tau))
    offsets = np.arange(-half, 3 * half + 1)
    j = offsets.astype(np.float64)
    shape = -np.exp(-0.5 * (j / tau) ** 2) + 0.25 * np.exp(-0.5 * ((j - 3.0 * tau) / (2.0 * tau)) ** 2)
    return offsets, shape / -shape[half]


def _burst_spikes(rng: np.random.Generator, start: float, duration: float, interval: tuple[float, float],
                  amplitude: tuple[float, float]) -> tuple[np.ndarray, np.ndarray]:
    """Spike times (seconds from ``start``) filling ``duration`` exactly at both ends."""
    times = [0.0]
    while True:
        nxt = times[-1] + rng.uniform(*interval)
        if nxt >= duration:
            break
        times.append(nxt)
    times[-1] = duration if len(times) > 1 else times[-1]
    t = start + np.asarray(times)
    amps = rng.uniform(*amplitude, size=t.size) * NOISE_SD
    return t, amps


def _focus_schedule(rng: np.random.Generator, begin: float, end: float, status_epilepticus: bool):
    """Focus-wide events as (kind, start, end, spike times, spike amplitudes)."""
    events = []
    t = begin
    se_done = not status_epilepticus
    seizure_next = rng.random() < 0.5
    while True:
        if not se_done:
            length = rng.uniform(SE_MIN_SECONDS, SE_MAX_SECONDS)
            if t + length > end:
                raise SynthError("no room for the status-epilepticus-like chain")
            times, amps = [], []
            u = t
            while u < t + length:
                # Alternating short bursts and trains with pauses far below the chain's 25 s.
                kind_len = rng.uniform(3.0, 8.0) if rng.random() < 0.6 else rng.uniform(12.0, 20.0)
                kind_len = min(kind_len, t + length - u)
                st, sa = _burst_spikes(rng, u, max(kind_len, 0.5), (0.15, 0.35), (12.0, 25.0))
                times.append(st)
                amps.append(sa)
                u = st[-1] + rng.uniform(5.0, 12.0)
            st = np.concatenate(times)
            sa = np.concatenate(amps)
            events.append((STATUS_EPILEPTICUS, float(st[0]), float(st[-1]), st, sa))
            t = float(st[-1]) + rng.uniform(MIN_GAP_S, MIN_GAP_S + 15.0)
            se_done = True
            continue
        # Mostly alternating, so that even a short recording shows both kinds.
        seizure_next = (not seizure_next) if rng.random() < 0.8 else seizure_next
        if seizure_next:
            kind, length = SEIZURE, rng.uniform(14.0, 35.0)
            interval = (0.15, 0.4)
        else:
            kind, length = DISCHARGE, rng.uniform(1.5, 5.0)
            interval = (0.3, 0.7)
        if t + length > end:
            break
        st, sa = _burst_spikes(rng, t, length, interval, (12.0, 25.0))
        events.append((kind, float(st[0]), float(st[-1]), st, sa))
        t = float(st[-1]) + rng.uniform(MIN_GAP_S, MIN_GAP_S + 15.0)
    return events


def _pick_centres(rng: np.random.Generator, rows: np.ndarray, cols: np.ndarray, n_foci: int,
                  radius: float) -> list[int]:
    """Focus centres away from the block's edge and, where the block allows, apart from each other."""
    margin = 0.6 * radius
    inner = np.flatnonzero((rows - rows.min() >= margin) & (rows.max() - rows >= margin)
                           & (cols - cols.min() >= margin) & (cols.max() - cols >= margin))
    candidates = rng.permutation(inner if inner.size else np.arange(rows.size))
    centres: list[int] = []
    for c in candidates:
        if all(math.hypot(rows[c] - rows[k], cols[c] - cols[k]) > 2.0 * radius for k in centres):
            centres.append(int(c))
            if len(centres) == n_foci:
                break
    return centres or [int(candidates[0])]


def required_seconds(status_epilepticus: bool) -> float:
    """Shortest recording that can hold at least one planted event (a chain when asked for)."""
    return QUIET_END_S + END_MARGIN_S + (SE_MAX_SECONDS if status_epilepticus else 6.0) + 2.0


def _finish_plan(plan: Plan, rng: np.random.Generator, busy: list[list[tuple[float, float]]], spikes,
                 begin: float, end: float, last_start: int) -> None:
    """Adds the isolated spikes and the end transient, and stores every spike in time order."""
    spikes_c, spikes_p, spikes_a = spikes
    fs = plan.sampling_rate
    # Isolated spikes: about one every 40 s per channel, each clear of events and of each other.
    iso = 0
    for ch in range(plan.rows.size):
        t = begin + rng.uniform(0.0, 20.0)
        while t < end:
            if all(t < s - SPIKE_CLEARANCE_S or t > e + SPIKE_CLEARANCE_S for s, e in busy[ch]):
                spikes_c.append(np.array([ch]))
                spikes_p.append(np.array([int(round(t * fs))]))
                spikes_a.append(np.array([rng.uniform(5.0, 5.5) * NOISE_SD]))
                iso += 1
                t += SPIKE_CLEARANCE_S + rng.uniform(5.0, 20.0)
            else:
                t += 5.0
    plan.isolated_spikes = iso

    if spikes_c:
        plan.spike_channel = np.concatenate(spikes_c).astype(np.int64)
        plan.spike_position = np.concatenate(spikes_p).astype(np.int64)
        plan.spike_amplitude = np.concatenate(spikes_a).astype(np.float64)
        order = np.argsort(plan.spike_position, kind="stable")
        plan.spike_channel = plan.spike_channel[order]
        plan.spike_position = plan.spike_position[order]
        plan.spike_amplitude = plan.spike_amplitude[order]
    if last_start >= 0:
        plan.transient_position = last_start + (plan.n_frames - last_start) // 2


def plan_recording(n_channels: int, fs: float, seconds: float, seed: int, *,
                   status_epilepticus: bool = False, early_bursts: str | None = None,
                   early_fraction: float | None = None) -> Plan:
    """Decides every event, spike and the end transient; no samples yet.

    ``early_bursts`` ("negative" or "positive") adds the bursts of ``plant_early_bursts``, filling
    ``early_fraction`` of the first baseline window when given.
    """
    if early_fraction is not None and early_bursts is None:
        raise SynthError("a fraction of the first window is filled with early bursts: give their polarity too")
    if early_bursts is not None and early_bursts not in EARLY_BURSTS:
        raise SynthError(f"early bursts are {' or '.join(EARLY_BURSTS)}, not {early_bursts!r}")
    if not (math.isfinite(fs) and fs >= 2.0):
        raise SynthError(f"sampling rate must be at least 2 Hz, not {fs:g}")
    if not (math.isfinite(seconds) and seconds > 0):
        raise SynthError(f"duration must be positive, not {seconds}")
    if status_epilepticus and seconds < required_seconds(True):
        raise SynthError(f"a status-epilepticus-like chain needs at least {required_seconds(True):.0f} s")
    rows, cols = grid_positions(n_channels)
    n_frames = int(round(seconds * fs))
    if n_frames * n_channels >= 2**63 // 2:
        raise SynthError("recording too large")
    n_frames, last_start = _last_window_fix(n_frames, fs)
    rng = np.random.default_rng(seed)
    plan = Plan(rows=rows, cols=cols, sampling_rate=float(fs), n_frames=n_frames, seed=int(seed))
    duration = n_frames / fs

    begin, end = QUIET_END_S + 2.0, duration - END_MARGIN_S
    n_foci = 1 + int(n_channels >= 150) + int(n_channels >= 600)
    side = int(rows.max() - rows.min()) + 1
    radius = max(1.0, 0.22 * side)
    centres = _pick_centres(rng, rows, cols, n_foci, radius)
    focus_of = np.full(n_channels, -1)
    best = np.full(n_channels, np.inf)
    for k, c in enumerate(centres):
        dist = np.hypot(rows - rows[c], cols - cols[c]).astype(np.float64)
        take = (dist <= radius) & (dist < best)
        focus_of[take] = k
        best[take] = dist[take]

    spikes_c, spikes_p, spikes_a = [], [], []
    busy: list[list[tuple[float, float]]] = [[] for _ in range(n_channels)]
    for k, c in enumerate(centres):
        schedule = _focus_schedule(rng, begin, end, status_epilepticus and k == 0) if end > begin else []
        plan.foci.append({"row": int(rows[c]), "col": int(cols[c]), "radius": radius,
                          "events": [[kind, s, e] for kind, s, e, _, _ in schedule]})
        members = np.flatnonzero(focus_of == k)
        for ch in members:
            # Activity spreads outward from the centre, 50 ms per electrode.
            delay = 0.05 * best[ch]
            scale = rng.uniform(0.8, 1.2)
            for kind, s, e, times, amps in schedule:
                pos = np.round((times + delay) * fs).astype(np.int64)
                spikes_c.append(np.full(pos.size, ch))
                spikes_p.append(pos)
                spikes_a.append(amps * scale)
                plan.events.append(PlantedEvent(int(rows[ch]), int(cols[ch]), kind,
                                                float(pos[0] / fs), float(pos[-1] / fs)))
                busy[ch].append((s + delay, e + delay))

    if early_bursts is not None:
        bc, bp, ba = plant_early_bursts(plan, early_bursts, early_fraction)
        spikes_c.append(bc)
        spikes_p.append(bp)
        spikes_a.append(ba)
    _finish_plan(plan, rng, busy, (spikes_c, spikes_p, spikes_a), begin, end, last_start)
    plan.events.sort(key=lambda ev: (ev.start_s, ev.row, ev.col))
    return plan


@dataclass(frozen=True)
class Spread:
    """A planted wave of recruitment: speed in mm/s, direction in degrees, electrode pitch in um.

    Direction 0 points toward increasing Col, 90 toward increasing Row. Each electrode is
    recruited when a straight front moving at ``speed_mm_s`` reaches it; the front starts at the
    focus, the electrode of the block farthest upstream.
    """

    speed_mm_s: float = 0.2
    direction_deg: float = 30.0
    pitch_um: float = 42.0

    def check(self) -> None:
        if not (math.isfinite(self.speed_mm_s) and self.speed_mm_s > 0):
            raise SynthError(f"propagation speed must be positive, not {self.speed_mm_s:g} mm/s")
        if not math.isfinite(self.direction_deg):
            raise SynthError(f"propagation direction must be a number of degrees, not {self.direction_deg}")
        if not (math.isfinite(self.pitch_um) and self.pitch_um > 0):
            raise SynthError(f"electrode pitch must be positive, not {self.pitch_um:g} um")


def spread_latencies(rows: np.ndarray, cols: np.ndarray, spread: Spread) -> np.ndarray:
    """Seconds after the focus at which each electrode is reached by the planted front."""
    angle = math.radians(spread.direction_deg)
    # Distance along the direction of travel, in electrodes, from the upstream-most electrode.
    along = (cols - cols.min()) * math.cos(angle) + (rows - rows.min()) * math.sin(angle)
    along = along - along.min()
    return along * (spread.pitch_um / 1000.0) / spread.speed_mm_s


def plan_propagation(n_channels: int, fs: float, seconds: float, seed: int, spread: Spread) -> Plan:
    """Seizure-like episodes over the whole channel block, each spreading as ``spread`` says.

    Every episode is one spike train, the same on every electrode but for a per-electrode
    amplitude scale, shifted by the electrode's latency (rounded to the nearest sample). The
    planted onset of an episode is the set of electrodes whose first spike comes first; the
    planted summary lists each episode with its onset, speed and direction.
    """
    if not (math.isfinite(fs) and fs >= 2.0):
        raise SynthError(f"sampling rate must be at least 2 Hz, not {fs:g}")
    if not (math.isfinite(seconds) and seconds > 0):
        raise SynthError(f"duration must be positive, not {seconds}")
    spread.check()
    rows, cols = grid_positions(n_channels)
    latency = spread_latencies(rows, cols, spread)
    n_frames, last_start = _last_window_fix(int(round(seconds * fs)), fs)
    rng = np.random.default_rng(seed)
    plan = Plan(rows=rows, cols=cols, sampling_rate=float(fs), n_frames=n_frames, seed=int(seed))
    begin = QUIET_END_S + 2.0
    end = n_frames / fs - END_MARGIN_S - float(latency.max())
    scale = rng.uniform(0.8, 1.2, size=n_channels)

    spikes_c, spikes_p, spikes_a = [], [], []
    busy: list[list[tuple[float, float]]] = [[] for _ in range(n_channels)]
    t = begin
    while True:
        length = rng.uniform(14.0, 35.0)
        if t + length > end:
            break
        times, amps = _burst_spikes(rng, t, length, (0.15, 0.4), (12.0, 25.0))
        firsts = []
        for ch in range(n_channels):
            pos = np.round((times + latency[ch]) * fs).astype(np.int64)
            spikes_c.append(np.full(pos.size, ch))
            spikes_p.append(pos)
            spikes_a.append(amps * scale[ch])
            plan.events.append(PlantedEvent(int(rows[ch]), int(cols[ch]), SEIZURE,
                                            float(pos[0] / fs), float(pos[-1] / fs)))
            busy[ch].append((times[0] + latency[ch], times[-1] + latency[ch]))
            firsts.append(int(pos[0]))
        first = min(firsts)
        plan.episodes.append({
            "kind": SEIZURE, "start_s": first / fs, "end_s": float(max(p[-1] for p in spikes_p[-n_channels:]) / fs),
            "onset": [{"row": int(rows[ch]), "col": int(cols[ch])} for ch in range(n_channels) if firsts[ch] == first],
            "speed_mm_s": spread.speed_mm_s, "direction_deg": spread.direction_deg % 360.0,
            "pitch_um": spread.pitch_um,
        })
        t = float(times[-1]) + float(latency.max()) + rng.uniform(MIN_GAP_S, MIN_GAP_S + 15.0)

    _finish_plan(plan, rng, busy, (spikes_c, spikes_p, spikes_a), begin, n_frames / fs - END_MARGIN_S,
                 last_start)
    plan.events.sort(key=lambda ev: (ev.start_s, ev.row, ev.col))
    return plan


def plant_early_bursts(plan: Plan, polarity: str,
                       fraction: float | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Bursts on every channel at 20, 55 and 90 s, inside the first windows of the baseline search.

    They are what a recording may hold before the quiet stretch the detector expects: with
    "negative" the spikes point down and their small rebound stays under the noise's own peaks,
    so the first window passes the search's peak test with the bursts inside it; with "positive"
    they point up, but stay below the peaks of the later events, so the threshold that admits
    the first window comes before any window free of both. Either way the bursts become the
    baseline. Returns spikes as (channel, position, signed amplitude) arrays; a negative
    amplitude turns the spike shape upside down. Drawn from a generator of their own, so the
    rest of the plan is the same as without them.

    With ``fraction`` (0 < fraction <= 1) the bursts fill that share of the first window of the
    search instead ([15 s, 135 s)): three bursts of fraction x 40 s each, centred in its thirds,
    joining into one at 1.
    """
    if fraction is not None and not (0.0 < fraction <= 1.0):
        raise SynthError(f"early bursts fill a fraction of the first window in (0, 1], not {fraction}")
    window_s = 120.0
    first_s = 15.0
    rng = np.random.default_rng([plan.seed, 0xB0257])
    fs = plan.sampling_rate
    sign, amplitude, interval = ((1.0, (14.0, 22.0), (0.15, 0.35)) if polarity == "negative"
                                 else (-1.0, (5.0, 7.0), (0.08, 0.2)))
    chans, pos, amps = [], [], []
    spans: list[list[list[float]]] = []
    for ch in range(plan.rows.size):
        spans.append([])
        for k, start in enumerate(EARLY_BURST_STARTS_S):
            length = EARLY_BURST_SECONDS if fraction is None else fraction * window_s / 3
            begin = start + rng.uniform(0.0, 2.0) if fraction is None else \
                first_s + (k + 0.5) * window_s / 3 - length / 2
            if (begin + length) * fs >= plan.n_frames:
                continue
            times, a = _burst_spikes(rng, begin, length, interval, amplitude)
            chans.append(np.full(times.size, ch))
            pos.append(np.round(times * fs).astype(np.int64))
            amps.append(sign * a)
            spans[-1].append([float(pos[-1][0] / fs), float(pos[-1][-1] / fs)])
    plan.early_bursts = {"polarity": polarity, "bursts": spans,
                         **({"fraction": float(fraction)} if fraction is not None else {})}
    if not chans:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0, np.float64)
    return np.concatenate(chans), np.concatenate(pos), np.concatenate(amps)


def _frames_per_block(n_channels: int, budget_samples: int = 1 << 22) -> int:
    return max(1, budget_samples // max(1, n_channels))


def generate_blocks(plan: Plan, block_frames: int | None = None):
    """Yields (first_frame, int16 block of shape (frames, C)) covering the whole recording."""
    n_ch = plan.rows.size
    step = block_frames or _frames_per_block(n_ch)
    offsets, shape = _spike_kernel(plan.sampling_rate)
    lo_reach, hi_reach = -int(offsets[0]), int(offsets[-1])
    seeds = np.random.SeedSequence([plan.seed, 0x5EED]).spawn((plan.n_frames + step - 1) // step or 1)
    for b, f0 in enumerate(range(0, plan.n_frames, step)):
        f1 = min(plan.n_frames, f0 + step)
        rng = np.random.default_rng(seeds[b])
        block = rng.standard_normal((f1 - f0, n_ch), dtype=np.float32) * np.float32(NOISE_SD)
        first = np.searchsorted(plan.spike_position, f0 - hi_reach, side="left")
        last = np.searchsorted(plan.spike_position, f1 + lo_reach, side="right")
        if last > first:
            pos = plan.spike_position[first:last, None] + offsets[None, :]
            val = plan.spike_amplitude[first:last, None] * shape[None, :]
            chan = np.broadcast_to(plan.spike_channel[first:last, None], pos.shape)
            inside = (pos >= f0) & (pos < f1)
            flat = (pos[inside] - f0) * n_ch + chan[inside]
            block += np.bincount(flat, weights=val[inside], minlength=block.size).reshape(block.shape).astype(np.float32)
        if f0 <= plan.transient_position < f1:
            block[plan.transient_position - f0, :] += np.float32(40.0 * NOISE_SD)
        for planter in plan.planters:
            planter.add(f0, block, rng)
        codes = np.clip(np.rint(block) + MID_CODE, 0, MAX_CODE).astype(np.int16)
        for planter in plan.planters:
            planter.fix(f0, codes, rng)
        yield f0, codes


def planted_path(path: str | os.PathLike) -> Path:
    """Where the planted events of a generated recording are stored: OUT.planted.json."""
    p = Path(path)
    return p.with_name(p.name[:-3] + ".planted.json" if p.name.endswith(".h5") else p.name + ".planted.json")


def planted_summary(plan: Plan, attributes: bool) -> dict:
    return {
        "seed": plan.seed,
        "channels": int(plan.rows.size),
        "sampling_rate": plan.sampling_rate,
        "frames": plan.n_frames,
        "duration_s": plan.n_frames / plan.sampling_rate,
        "positions": "Row and Col from 1 to 64",
        "conversion": "attribute" if attributes else "fallback",
        "isolated_spikes": plan.isolated_spikes,
        "transient_s": plan.transient_position / plan.sampling_rate if plan.transient_position >= 0 else None,
        "foci": plan.foci,
        **({"early_bursts": plan.early_bursts} if plan.early_bursts else {}),
        **({"episodes": plan.episodes} if plan.episodes else {}),
        **{planter.name: planter.summary() for planter in plan.planters},
        "events": [asdict(ev) for ev in plan.events],
    }


def make_recording(path: str | os.PathLike, n_channels: int, fs: float, seconds: float, seed: int, *,
                   attributes: bool = True, status_epilepticus: bool = False,
                   propagation: Spread | None = None, early_bursts: str | None = None,
                   early_fraction: float | None = None, bad_electrodes: bool = False, oscillations: bool = False,
                   hfo_bursts: bool = False, progress=None, adjust_plan=None, scenario=None) -> dict:
    """Writes the recording and OUT.planted.json beside it; returns the planted summary.

    ``early_bursts`` adds the bursts of ``plant_early_bursts``; ``bad_electrodes``,
    ``oscillations`` and ``hfo_bursts`` the spoiled electrodes, the sine and chirp bursts inside
    seizure-like events and the high-frequency bursts in coloured noise of ``planting``. With ``propagation``, the recording holds propagating episodes over the whole block
    (``plan_propagation``) instead of foci. ``progress``, if given, is called with the number of
    frames written so far. ``adjust_plan``, if given, is called with the plan before any sample is
    made and may change it (condition_planting thins events by segment this way). With
    ``scenario`` (a foci_planting.Scenario, which makes its own plan) the recording holds
    independent foci with known fronts.
    """
    from . import layout
    from .files import atomic_path, atomic_write

    if scenario is not None:
        plan = scenario.plan(n_channels, fs, seconds, seed)
    elif propagation is not None:
        if status_epilepticus or early_bursts or bad_electrodes or oscillations or hfo_bursts:
            raise SynthError("propagating episodes cannot be combined with a status-epilepticus-like chain, "
                             "early bursts, bad electrodes, oscillations or high-frequency bursts")
        plan = plan_propagation(n_channels, fs, seconds, seed, propagation)
    else:
        plan = plan_recording(n_channels, fs, seconds, seed, status_epilepticus=status_epilepticus,
                              early_bursts=early_bursts, early_fraction=early_fraction)
    if adjust_plan is not None:
        adjust_plan(plan)
    from .planting import plant

    plant(plan, bad_electrodes=bad_electrodes, oscillations=oscillations, hfo_bursts=hfo_bursts)
    path = Path(path)
    with atomic_path(path) as tmp:
        with layout.RecordingWriter(tmp, plan.rows, plan.cols, plan.sampling_rate, plan.n_frames,
                                    attributes=layout.DERIVED if attributes else None) as rec:
            for f0, block in generate_blocks(plan):
                rec.write_frames(block)
                if progress is not None:
                    progress(f0 + block.shape[0])
    summary = planted_summary(plan, attributes)
    target = planted_path(path)
    text = json.dumps(summary, indent=2) + "\n"
    atomic_write(target, lambda h: h.write(text.encode()))
    return summary
