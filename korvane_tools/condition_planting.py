"""Planted conditions: recordings whose event rates depend on the segment, and whole generated
studies of several animals and slices with a known drug effect.

A recording of synth.plan_recording holds focus-wide events (every electrode of a focus takes
part in each). ``thin_plan`` keeps each focus-wide seizure-like or discharge event with a
share set by the segment where it starts (and by the slice's and animal's own excitability),
and removes the others with all their spikes, so the expected rate in a segment is the base rate
times that share. Events starting outside every segment are kept.

``make_study`` writes such recordings, a study sheet for ``korvane batch --sheet`` and
study.planted.json, the truth: every slice's keep probabilities per segment and every kept and
removed event.
"""

from __future__ import annotations

import csv
import io
import json
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .segments import Segment, check_segments

THINNED_KINDS = ("seizure", "discharge")
# How far an electrode's copy of a focus event can lag the focus (50 ms per electrode of
# distance, well below a second) and the margin kept around its spikes when removing them.
MAX_LAG_S = 2.0
SPIKE_MARGIN_S = 0.5


def thin_plan(plan, segments: Sequence[Segment], keep: Mapping[str, float], rng: np.random.Generator) -> dict:
    """Removes focus events from ``plan`` in place: of the events of one kind starting in segment
    S, a share keep[S] (0 to 1; a segment not in ``keep`` keeps all) stays. Returns the record of
    kept and removed focus seizure-like events per segment."""
    for name, p in keep.items():
        if not 0.0 <= p <= 1.0:
            raise ValueError(f"keep probability of segment {name} must lie between 0 and 1, not {p}")
    fs = plan.sampling_rate
    removed_spans: list[tuple[int, int, int]] = []   # channel, first and last sample to clear
    dropped: set[int] = set()
    record: dict[str, dict[str, int]] = {s.name: {"kept": 0, "removed": 0} for s in segments}
    index_of = {(int(r), int(c)): i for i, (r, c) in enumerate(zip(plan.rows.tolist(), plan.cols.tolist(), strict=True))}
    for focus in plan.foci:
        members = {(int(r), int(c)) for r, c in zip(plan.rows.tolist(), plan.cols.tolist(), strict=True)
                   if math.hypot(r - focus["row"], c - focus["col"]) <= focus["radius"] + 1e-9}
        # Per segment and kind, round(p * n) of the n events stay, chosen at random (the rounding
        # itself random, so the expected share is exactly p): far less scatter than a coin per
        # event, with the same expected rate.
        drop: set[int] = set()
        for segment in segments:
            for kind in THINNED_KINDS:
                inside = [i for i, (k, start, _) in enumerate(focus["events"]) if k == kind and segment.holds(start)]
                p = keep.get(segment.name, 1.0)
                stay = min(len(inside), int(math.floor(p * len(inside) + rng.random())))
                chosen = set(rng.choice(len(inside), size=stay, replace=False).tolist()) if inside else set()
                gone = [i for n, i in enumerate(inside) if n not in chosen]
                drop.update(gone)
                if kind == "seizure":
                    record[segment.name]["kept"] += stay
                    record[segment.name]["removed"] += len(gone)
        for i in sorted(drop):
            kind, start, _ = focus["events"][i]
            for n, ev in enumerate(plan.events):
                if (n not in dropped and ev.kind == kind and (ev.row, ev.col) in members
                        and start - 1.0 / fs <= ev.start_s <= start + MAX_LAG_S):
                    dropped.add(n)
                    removed_spans.append((index_of[(ev.row, ev.col)], int(math.floor((ev.start_s - SPIKE_MARGIN_S) * fs)),
                                          int(math.ceil((ev.end_s + SPIKE_MARGIN_S) * fs))))
        focus["events"] = [e for i, e in enumerate(focus["events"]) if i not in drop]
    if removed_spans:
        remove = np.zeros(plan.spike_channel.size, dtype=bool)
        for channel, first, last in removed_spans:
            remove |= (plan.spike_channel == channel) & (plan.spike_position >= first) & (plan.spike_position <= last)
        plan.spike_channel = plan.spike_channel[~remove]
        plan.spike_position = plan.spike_position[~remove]
        plan.spike_amplitude = plan.spike_amplitude[~remove]
    plan.events = [ev for n, ev in enumerate(plan.events) if n not in dropped]
    return record


@dataclass(frozen=True)
class StudyDesign:
    """A generated study: animals x slices recordings of the same protocol."""

    animals: int = 4
    slices: int = 3
    effect: float = 0.4              # planted relative reduction of the rate in the drug segment
    washout: float = 0.15            # reduction left in washout
    channels: int = 16
    fs: float = 100.0
    segments: tuple[Segment, ...] = (Segment("control", 150.0, 1050.0), Segment("drug", 1200.0, 2100.0),
                                     Segment("washout", 2100.0, 2700.0), Segment("ttx", 2700.0, 2990.0))
    seconds: float = 3000.0
    # Each slice keeps a share of its focus events in every segment: its animal's excitability
    # times its own, drawn uniformly from these ranges, so that slices of one animal are alike.
    animal_range: tuple[float, float] = (0.55, 1.0)
    slice_range: tuple[float, float] = (0.75, 1.0)

    def factors(self) -> dict[str, float]:
        """The planted rate of each segment relative to the control."""
        values = {"control": 1.0, "drug": 1.0 - self.effect, "washout": 1.0 - self.washout, "ttx": 0.0}
        return {s.name: values.get(s.name, 1.0) for s in self.segments}


def make_study(out_dir: str | Path, design: StudyDesign = StudyDesign(), seed: int = 1) -> dict:
    """Writes OUT/recordings/A{a}-S{s}.h5, OUT/study-sheet.csv and OUT/study.planted.json."""
    from .synth import make_recording

    if design.animals < 1 or design.slices < 1:
        raise ValueError("a study needs at least one animal and one slice")
    if not 0.0 <= design.effect <= 1.0:
        raise ValueError(f"the planted effect is a reduction between 0 and 1, not {design.effect}")
    check_segments(design.segments, design.seconds)
    out = Path(out_dir)
    (out / "recordings").mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng([seed, 0xC0DE])
    factors = design.factors()
    spec = ";".join(f"{s.name}={s.start_s:g}:{s.end_s:g}" for s in design.segments)
    sheet_rows, truth = [], []
    for a in range(1, design.animals + 1):
        animal = float(rng.uniform(*design.animal_range))
        for s in range(1, design.slices + 1):
            own = float(rng.uniform(*design.slice_range))
            keep = {name: animal * own * factor for name, factor in factors.items()}
            name = f"A{a}-S{s}"
            path = out / "recordings" / f"{name}.h5"
            thin_seed = int(rng.integers(2**31))
            record: dict = {}

            def adjust(plan, keep=keep, thin_seed=thin_seed, record=record):
                record.update(thin_plan(plan, design.segments, keep, np.random.default_rng(thin_seed)))

            make_recording(path, design.channels, design.fs, design.seconds, int(rng.integers(2**31)),
                           adjust_plan=adjust)
            sheet_rows.append({"recording": f"recordings/{name}.h5", "slice": name, "animal": f"A{a}",
                               "condition": "drug", "segments": spec})
            truth.append({"recording": f"recordings/{name}.h5", "slice": name, "animal": f"A{a}",
                          "keep": keep, "focus_seizures": record})
    buffer = io.StringIO(newline="")
    writer = csv.DictWriter(buffer, fieldnames=["recording", "slice", "animal", "condition", "segments"],
                            lineterminator="\n")
    writer.writeheader()
    writer.writerows(sheet_rows)
    (out / "study-sheet.csv").write_text(buffer.getvalue())
    planted = {"seed": seed, "animals": design.animals, "slices": design.slices, "effect": design.effect,
               "relative_rate": factors, "segments": [[s.name, s.start_s, s.end_s] for s in design.segments],
               "control_segment": "ttx" if "ttx" in factors else None, "slices_planted": truth}
    (out / "study.planted.json").write_text(json.dumps(planted, indent=2) + "\n")
    return planted
