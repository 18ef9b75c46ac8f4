"""Accuracy of the electrode quality, the spectral features and the HFO detector against planted
truth, and the cost of quality and features beside the analysis.

    ./dev bench quality [--size small|large] [--repeats N] [--rows quality,bands,hfo,cost]

Rows (bench/README.md says what each measures):

* bad electrodes flagged, good electrodes flagged: planted dead, stuck, clipped, noisy and
  off-tissue electrodes (make-recording --bad-electrodes) against the verdicts, with exact
  (Clopper-Pearson) 95 % intervals;
* band power error of planted bursts: the sine and chirp bursts of make-recording
  --oscillations, the band power over each burst's stretch less that of a baseline stretch of
  the same length, against A^2 / 2;
* planted HFOs found (onset within 10 ms), false HFOs per electrode-minute on clean coloured
  noise (an exact Poisson interval);
* quality and features / analyze: the engine's analysis of 4096 channels x 10 min x 1 kHz with
  quality and features after it, over the analysis alone, each in a fresh process, interleaved,
  the median of the rounds' ratios; and, without a mark, the HFO detection's cost the same way
  on the planted HFO recording.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(ROOT))
PYTHON = sys.executable
GiB = 1 << 30

MARKS = {
    "bad electrodes flagged": (">=", 0.98),
    "good electrodes flagged": ("<=", 0.01),
    "band power error of planted bursts": ("<=", 0.02),
    "planted HFOs found (onset within 10 ms)": (">=", 0.90),
    "false HFOs per electrode-minute, clean noise": ("<=", 0.1),
    "quality and features / analyze, 4096 ch": ("<=", 1.3),
}
SIZES = {
    # (channels, seconds, rate, seeds) of the bad-electrode recordings; (channels, seconds) of the
    # oscillation and HFO recordings, at 1 kHz; clean noise (channels, seconds); the big recording.
    "small": {"bad": [(256, 300.0, 100.0, (1, 2)), (256, 200.0, 1000.0, (3,))], "osc": (144, 400.0),
              "hfo": (144, 400.0), "clean": (64, 150.0), "big": (1024, 300.0)},
    "large": {"bad": [(1024, 300.0, 100.0, (1, 2, 3)), (1024, 300.0, 1000.0, (4, 5))], "osc": (576, 600.0),
              "hfo": (576, 600.0), "clean": (256, 150.0), "big": (4096, 600.0)},
}
FOLDER = Path(os.environ.get("KORVANE_QUALITY_BENCH_DATA", "/work/bench-data/quality"))


def say(*parts):
    print("==>", *parts, file=sys.stderr, flush=True)


def made(name: str, channels: int, fs: float, seconds: float, seed: int, **options) -> tuple[Path, dict]:
    from korvane_tools import synth

    FOLDER.mkdir(parents=True, exist_ok=True)
    path = FOLDER / name
    planted = synth.planted_path(path)
    if not (path.exists() and planted.exists()):
        say(f"generating {path} ({channels} ch, {seconds:g} s at {fs:g} Hz)")
        synth.make_recording(path, channels, fs, seconds, seed, **options)
    return path, json.loads(planted.read_text())


def proportion(k: int, n: int) -> tuple[float, float, float]:
    from scipy.stats import binomtest

    if n == 0:
        return float("nan"), float("nan"), float("nan")
    ci = binomtest(k, n).proportion_ci(0.95, method="exact")
    return k / n, ci.low, ci.high


def poisson_rate(k: int, exposure: float) -> tuple[float, float, float]:
    from scipy.stats import chi2

    low = chi2.ppf(0.025, 2 * k) / 2 if k else 0.0
    high = chi2.ppf(0.975, 2 * k + 2) / 2
    return k / exposure, low / exposure, high / exposure


def quality_rows(size: dict) -> list[tuple]:
    from korvane_tools import quality
    from korvane_tools.engine import Recording
    from korvane_tools.planting import planted_verdicts

    bad = flagged_bad = good = flagged_good = exact = 0
    per_kind: dict[str, list[int]] = {}
    for channels, seconds, fs, seeds in size["bad"]:
        for seed in seeds:
            path, summary = made(f"bad-{channels}-{fs:g}-{seed}.h5", channels, fs, seconds, seed, bad_electrodes=True)
            truth = planted_verdicts(summary)
            kinds = {(r, c): kind for kind, entry in summary["bad_electrodes"].items() for r, c in entry["electrodes"]}
            with Recording(path) as rec:
                rec.analyze(max_memory=3 * GiB)
                table, _ = quality.assess(rec)
            for q in table:
                p = (q.row, q.col)
                if p in truth:
                    bad += 1
                    flagged_bad += q.verdict != "good"
                    exact += q.verdict == truth[p]
                    per_kind.setdefault(kinds[p], [0, 0])
                    per_kind[kinds[p]][0] += q.verdict == truth[p]
                    per_kind[kinds[p]][1] += 1
                else:
                    good += 1
                    flagged_good += q.verdict != "good"
    share, lo, hi = proportion(flagged_bad, bad)
    kinds_text = ", ".join(f"{k} {a}/{n}" for k, (a, n) in sorted(per_kind.items()))
    rows = [("bad electrodes flagged", share,
             f"{flagged_bad}/{bad} (95 % CI {lo:.3f} to {hi:.3f}); with the planted verdict {exact}/{bad}: {kinds_text}")]
    share, lo, hi = proportion(flagged_good, good)
    rows.append(("good electrodes flagged", share, f"{flagged_good}/{good} (95 % CI {lo:.4f} to {hi:.4f})"))
    return rows


def band_power_rows(size: dict) -> list[tuple]:
    from korvane_tools import spectral
    from korvane_tools.engine import Recording

    channels, seconds = size["osc"]
    path, summary = made(f"osc-{channels}.h5", channels, 1000.0, seconds, 11, oscillations=True)
    errors = []
    with Recording(path) as rec:
        rec.means()
        scale = rec.conversion[0] / rec.conversion[2]
        fs = rec.sampling_rate
        for b in summary["oscillations"]:
            first = round(b["start_s"] * fs)
            count = round((b["end_s"] - b["start_s"]) * fs) + 1
            ch = rec.index_of(b["row"], b["col"])
            key = f"{b['band']}_power"
            burst = spectral.features(rec.read([ch], first, first + count)[0], fs)[key]
            quiet = spectral.features(rec.read([ch], 20_000, 20_000 + count)[0], fs)[key]
            errors.append(abs((burst - quiet) / ((b["amplitude_codes"] * scale) ** 2 / 2) - 1))
    e = np.array(errors)
    return [("band power error of planted bursts", float(e.max()),
             f"largest of {e.size} bursts (sines and chirps in all 7 bands); median {np.median(e):.4f}, "
             f"95th percentile {np.percentile(e, 95):.4f}; within 2 %: {int((e <= 0.02).sum())}/{e.size}")]


def _clean_noise(path: Path, channels: int, seconds: float) -> None:
    from korvane_tools import layout, planting, synth

    if path.exists():
        return
    plan = synth.plan_recording(channels, 1000.0, seconds, 13)
    plan.spike_position = plan.spike_position[:0]
    plan.spike_channel = plan.spike_channel[:0]
    plan.spike_amplitude = plan.spike_amplitude[:0]
    plan.transient_position = -1
    noise = planting.HfoBursts(plan)
    noise.bursts = []
    plan.planters.append(noise)
    tmp = path.with_name(path.name + ".tmp")
    with layout.RecordingWriter(tmp, plan.rows, plan.cols, plan.sampling_rate, plan.n_frames) as out:
        for _, block in synth.generate_blocks(plan):
            out.write_frames(block)
    os.replace(tmp, path)


def hfo_rows(size: dict) -> list[tuple]:
    from korvane_tools import hfo
    from korvane_tools.engine import Recording

    channels, seconds = size["hfo"]
    path, summary = made(f"hfo-{channels}.h5", channels, 1000.0, seconds, 12, hfo_bursts=True)
    with Recording(path) as rec:
        rec.means()
        found = hfo.detect(rec)
    by: dict = {}
    for h in found:
        by.setdefault((h.row, h.col, h.band), []).append(h)
    planted = summary["hfo_bursts"]
    hits, errors, offsets = 0, [], []
    for b in planted:
        over = [h for h in by.get((b["row"], b["col"], b["band"]), [])
                if h.onset_s <= b["offset_s"] and h.offset_s >= b["onset_s"]]
        if not over:
            continue
        h = min(over, key=lambda h: abs(h.onset_s - b["onset_s"]))
        errors.append(h.onset_s - b["onset_s"])
        offsets.append(h.offset_s - b["offset_s"])
        hits += abs(errors[-1]) <= 0.010
    share, lo, hi = proportion(hits, len(planted))
    e = np.array(errors) * 1000
    o = np.array(offsets) * 1000
    rows = [("planted HFOs found (onset within 10 ms)", share,
             f"{hits}/{len(planted)} (95 % CI {lo:.3f} to {hi:.3f}); onset error 5/50/95th percentiles "
             f"{np.percentile(e, 5):.1f}/{np.median(e):.1f}/{np.percentile(e, 95):.1f} ms, offset "
             f"{np.percentile(o, 5):.1f}/{np.median(o):.1f}/{np.percentile(o, 95):.1f} ms; {len(found)} detections")]
    channels, seconds = size["clean"]
    clean = FOLDER / f"clean-{channels}.h5"
    _clean_noise(clean, channels, seconds)
    with Recording(clean) as rec:
        rec.means()
        false = hfo.detect(rec)
        exposure = rec.channel_count * rec.frames / rec.sampling_rate / 60.0
    rate, lo, hi = poisson_rate(len(false), exposure)
    rows.append(("false HFOs per electrode-minute, clean noise", rate,
                 f"{len(false)} in {exposure:.0f} electrode-minutes of coloured noise (95 % CI {lo:.4f} to {hi:.4f})"))
    return rows


def measure(mode: str, path: Path, budget: int) -> dict:
    done = subprocess.run([PYTHON, str(BENCH / "measure_quality.py"), mode, str(path), str(budget)],
                          capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(ROOT)})
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-4000:])
        raise SystemExit(f"measurement failed: {mode}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def cost_rows(size: dict, repeats: int) -> list[tuple]:
    channels, seconds = size["big"]
    path, _ = made(f"big-{channels}.h5", channels, 1000.0, seconds, 7)
    budget = 4 * GiB
    ratios, alone, extras = [], [], []
    for _ in range(repeats):
        a = measure("analyze", path, budget)
        b = measure("extras", path, budget)
        alone.append(a["total_s"])
        extras.append(b["total_s"])
        ratios.append(b["total_s"] / a["total_s"])
    rows = [(f"quality and features / analyze, {channels} ch", statistics.median(ratios),
             f"{statistics.median(extras):.1f} s vs {statistics.median(alone):.1f} s ({channels} ch x "
             f"{seconds / 60:g} min at 1 kHz, 4 GiB budget; {b['events']} events)")]
    hfo_path, _ = made(f"hfo-{size['hfo'][0]}.h5", size["hfo"][0], 1000.0, size["hfo"][1], 12, hfo_bursts=True)
    h = measure("hfo", hfo_path, budget)
    rows.append(("HFO detection / analyze (no mark)", h["extra_s"] / h["analyze_s"],
                 f"{h['extra_s']:.1f} s after an analysis of {h['analyze_s']:.1f} s, {hfo_path.name}"))
    return rows


def met(name: str, value: float) -> str:
    if name not in MARKS:
        return "-"
    op, bound = MARKS[name]
    ok = value >= bound if op == ">=" else value <= bound
    return "yes" if ok else "NO"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), default="small")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rows", default="quality,bands,hfo,cost",
                        help="which rows, comma-separated: quality, bands, hfo, cost (default all)")
    args = parser.parse_args(argv)
    size = SIZES[args.size]
    print(f"load average {os.getloadavg()[0]:.1f} at the start; {os.cpu_count()} cores", flush=True)
    chosen = set(args.rows.split(","))
    rows = []
    for name, make in (("quality", quality_rows), ("bands", band_power_rows), ("hfo", hfo_rows)):
        if name in chosen:
            rows += make(size)
    if "cost" in chosen:
        rows += cost_rows(size, max(3, args.repeats))
    print(f"{'row':48} {'figure':>9}  {'mark':9} {'met':4} detail")
    for name, value, detail in rows:
        mark = " ".join(map(str, MARKS[name])) if name in MARKS else ""
        print(f"{name:48} {value:9.4f}  {mark:9} {met(name, value):4} {detail}")
    missed = [name for name, value, _ in rows if met(name, value) == "NO"]
    print(f"load average {os.getloadavg()[0]:.1f} at the end")
    print("marks not met: " + (", ".join(missed) if missed else "none"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
