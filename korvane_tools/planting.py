"""Ground truth for electrode quality in generated recordings.

``plant_bad_electrodes(plan)`` spoils some electrodes of a planned recording the way real
arrays fail, and gives the tissue a shared field potential that an electrode outside it lacks:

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
"""

from __future__ import annotations

import numpy as np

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


def plant_bad_electrodes(plan) -> None:
    """Chooses the spoiled electrodes of ``plan`` (a synth Plan, from plan_recording) and its
    tissue signal; generate_blocks then writes them. Raises SynthError when the block has too
    few electrodes without events."""
    from .synth import NOISE_SD, SynthError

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
    tissue = np.ones(n, dtype=bool)
    tissue[off] = False
    fs = plan.sampling_rate
    from scipy import signal

    white = np.random.default_rng([plan.seed, 0x7155]).standard_normal(plan.n_frames)
    cutoff = min(20.0, 0.2 * fs)
    slow = signal.sosfiltfilt(signal.butter(4, cutoff, fs=fs, output="sos"), white) if plan.n_frames > 30 else white
    sd = float(slow.std()) or 1.0
    plan.bad = {
        "channels": chosen,
        "tissue": tissue,
        "gain": rng.uniform(0.8, 1.2, size=n).astype(np.float32),
        "signal": (slow * (TISSUE_SD * NOISE_SD / sd)).astype(np.float32),
        "stuck_codes": rng.integers(1500, 2600, size=len(chosen["stuck"])),
    }


def spoil_block(plan, f0: int, block: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """The int16 codes of one block (frames x channels, float32 values around 0) with the
    tissue signal and the spoiled electrodes of ``plan.bad``."""
    from .synth import MAX_CODE, MID_CODE, NOISE_SD

    bad = plan.bad
    ch = bad["channels"]
    frames = block.shape[0]
    tissue = bad["tissue"]
    block[:, tissue] += bad["signal"][f0:f0 + frames, None] * bad["gain"][None, tissue]
    if ch["off_tissue"]:
        block[:, ch["off_tissue"]] *= np.float32(OFF_TISSUE_SCALE)
    if ch["noisy"]:
        block[:, ch["noisy"]] += rng.standard_normal((frames, len(ch["noisy"])), dtype=np.float32) * np.float32(
            NOISY_SD * NOISE_SD)
    if ch["clipped"]:
        block[:, ch["clipped"]] += np.float32(MAX_CODE - MID_CODE - 0.45 * NOISE_SD)
    codes = np.clip(np.rint(block) + MID_CODE, 0, MAX_CODE).astype(np.int16)
    if ch["dead"]:
        codes[:, ch["dead"]] = MID_CODE
    if ch["stuck"]:
        flips = rng.random((frames, len(ch["stuck"]))) < 0.01
        codes[:, ch["stuck"]] = (bad["stuck_codes"][None, :] + flips).astype(np.int16)
    return codes


def bad_summary(plan) -> dict:
    """The planted summary's entry: each kind's electrodes as [row, col] and their verdict."""
    bad = plan.bad
    return {kind: {"verdict": EXPECTED_VERDICT[kind],
                   "electrodes": [[int(plan.rows[i]), int(plan.cols[i])] for i in bad["channels"][kind]]}
            for kind in BAD_KINDS}


def planted_verdicts(summary: dict) -> dict[tuple[int, int], str]:
    """(row, col) -> expected verdict of the bad electrodes of a planted summary."""
    out = {}
    for entry in summary.get("bad_electrodes", {}).values():
        for r, c in entry["electrodes"]:
            out[(int(r), int(c))] = entry["verdict"]
    return out
