"""Accuracy of foci, onsets and fronts against planted truth (not a timing).

    ./dev bench accuracy [--quick] [--data DIR] [--seeds N]

Plants multi-focal recordings (foci_planting.py: independent foci with planar and radial fronts at
known speeds and directions, 2 ms timing jitter per spike, one early noise sample on 1 % of the
recruited electrodes of each episode, 1 % dead electrodes) at 100 Hz, 1 kHz and 10 kHz, analyses
them with the engine and the episodes of korvane analyze, and compares every episode's foci with
the planted ones. Also fits random latencies on planted-sized foci to count fronts reported where
there is none. Prints one table of figures against their marks.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

# (sampling rate, channels, seconds, seeds): small enough for minutes, large enough for several
# episodes of two or three foci each.
RECORDINGS = {
    100.0: (576, 600.0, 4),
    1000.0: (576, 600.0, 3),
    10000.0: (324, 330.0, 1),
}
QUICK = {100.0: (576, 330.0, 1), 1000.0: (576, 330.0, 1), 10000.0: (324, 220.0, 1)}
# Channels: (foci, radius in electrodes).
FOCI_PER_RECORDING = {576: (3, 3.5), 324: (2, 3.0)}
RANDOM_FITS = 1000
MARKS = {
    "foci found = planted": (">=", 0.95),
    "onset within 1 pitch": (">=", 0.95),
    "planar speed within 5 % and direction within 3 deg, 1 kHz": (">=", 0.95),
    "95 % intervals covering the planted speed": ("in", (0.90, 0.99)),
    "fronts reported on random latencies": ("<=", 0.07),
}


def say(*parts):
    print("==>", *parts, file=sys.stderr, flush=True)


def angle_between(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


def analyse(path: Path, fs: float, pitch_um: float, max_memory: int):
    from korvane_tools.engine import Recording
    from korvane_tools.episodes import group_episodes
    from korvane_tools.events import events_table

    with Recording(str(path)) as rec:
        results = rec.analyze(max_memory=max_memory)
        positions = list(rec.positions)
    episodes, _ = group_episodes(events_table(results), sampling_rate=fs, pitch_um=pitch_um, positions=positions)
    return episodes


def match(planted_episode: dict, episode) -> list[tuple[dict, object]]:
    """Each planted focus with the found focus nearest its planted onset (None when none)."""
    pairs = []
    for want in planted_episode["foci"]:
        onset = (want["onset"]["row"], want["onset"]["col"])
        best = min(episode.foci, key=lambda f: math.hypot(f.onset_row - onset[0], f.onset_col - onset[1]),
                   default=None) if episode is not None else None
        pairs.append((want, best))
    return pairs


def one_recording(fs: float, channels: int, seconds: float, seed: int, data: Path, max_memory: int) -> dict:
    from korvane_tools import foci_planting as planting, synth

    n_foci, radius = FOCI_PER_RECORDING[channels]
    scenario = planting.random_scenario(channels, seed, n_foci, radius=radius)
    path = data / f"foci-{channels}ch-{int(seconds)}s-{int(fs)}hz-seed{seed}.h5"
    if not path.exists():
        say(f"planting {path.name}")
        synth.make_recording(path, channels, fs, seconds, seed, scenario=scenario)
    import json

    planted = json.loads(synth.planted_path(path).read_text())
    episodes = analyse(path, fs, scenario.pitch_um, max_memory)
    rows = []
    for want in planted["episodes"]:
        # The found episode overlapping the planted one.
        found = [e for e in episodes if e.start_s <= want["end_s"] and e.end_s >= want["start_s"]]
        episode = found[0] if len(found) == 1 else None
        for focus_want, got in match(want, episode):
            rows.append({"fs": fs, "seed": seed, "episode_found": episode is not None,
                         "foci_equal": episode is not None and len(episode.foci) == len(want["foci"]),
                         "want": focus_want, "got": got})
    return {"rows": rows, "planted_episodes": len(planted["episodes"]), "found_episodes": len(episodes),
            "episode_foci": [(len(w["foci"]), len(e[0].foci) if len(e) == 1 else -1)
                             for w in planted["episodes"]
                             for e in [[x for x in episodes if x.start_s <= w["end_s"] and x.end_s >= w["start_s"]]]]}


def random_fronts(count: int, seed: int = 3) -> float:
    """Fraction of random-latency foci (planted disc shapes) that get a front."""
    from korvane_tools.fronts import fit_front

    rng = np.random.default_rng(seed)
    r, c = np.meshgrid(np.arange(-4, 5), np.arange(-4, 5), indexing="ij")
    disc = np.hypot(r, c) <= 3.5
    rows, cols = (r[disc] + 20).ravel(), (c[disc] + 20).ravel()
    reported = 0
    for _ in range(count):
        reported += fit_front(rows, cols, rng.uniform(0.0, 1.0, rows.size), 42.0).accepted
    return reported / count


def judge(name: str, value: float) -> str:
    op, bound = MARKS[name]
    if op == ">=":
        ok = value >= bound
        mark = f"at least {bound:.0%}"
    elif op == "<=":
        ok = value <= bound
        mark = f"at most {bound:.0%}"
    else:
        ok = bound[0] <= value <= bound[1]
        mark = f"{bound[0]:.0%} to {bound[1]:.0%}"
    return f"| {name} | {value:.1%} | {mark} | {'yes' if ok else '**no**'} |"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="one short recording per rate")
    parser.add_argument("--data", type=Path, default=ROOT / "build" / "bench-data" / "accuracy")
    parser.add_argument("--max-memory", default="3G")
    args = parser.parse_args(argv)
    from korvane_tools.commands.common import parse_size

    max_memory = parse_size(args.max_memory)
    args.data.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    load = os.getloadavg()[0]
    plan = QUICK if args.quick else RECORDINGS
    rows, episode_foci = [], []
    per_rate = {}
    for fs, (channels, seconds, seeds) in plan.items():
        for seed in range(1, seeds + 1):
            result = one_recording(fs, channels, seconds, seed, args.data, max_memory)
            rows += result["rows"]
            episode_foci += result["episode_foci"]
            per_rate.setdefault(fs, []).extend(result["rows"])

    foci_equal = sum(1 for want, got in episode_foci if want == got) / max(1, len(episode_foci))
    distances = np.array([math.hypot(r["got"].onset_row - r["want"]["onset"]["row"],
                                     r["got"].onset_col - r["want"]["onset"]["col"]) if r["got"] else math.inf
                          for r in rows])
    within = float(np.mean(distances <= 1.0 + 1e-9)) if distances.size else math.nan
    speed_errors, direction_errors, covered, intervals, planar_ok = [], [], 0, 0, []
    shapes = {"planar": [0, 0], "radial": [0, 0]}
    for r in rows:
        got, want = r["got"], r["want"]
        if got is None:
            continue
        shapes[want["front"]][1] += 1
        if got.front.front != want["front"]:
            if want["front"] == "planar" and r["fs"] == 1000.0:
                planar_ok.append(False)
            continue
        shapes[want["front"]][0] += 1
        error = got.front.speed_mm_s / want["speed_mm_s"] - 1.0
        speed_errors.append(abs(error))
        intervals += 1
        covered += got.front.speed_ci_low <= want["speed_mm_s"] <= got.front.speed_ci_high
        if want["front"] == "planar":
            d = abs(angle_between(got.front.direction_deg, want["direction_deg"]))
            direction_errors.append(d)
            if r["fs"] == 1000.0:
                planar_ok.append(abs(error) <= 0.05 and d <= 3.0)
    random_rate = random_fronts(RANDOM_FITS)
    coverage = {}
    for r in rows:
        got, want = r["got"], r["want"]
        if got is not None and got.front.front == want["front"]:
            key = (want["front"], r["fs"])
            hit = got.front.speed_ci_low <= want["speed_mm_s"] <= got.front.speed_ci_high
            coverage[key] = [coverage.get(key, [0, 0])[0] + hit, coverage.get(key, [0, 0])[1] + 1]

    print(f"Accuracy of foci, onsets and fronts (load average {load:.1f} at the start, "
          f"{time.perf_counter() - started:.0f} s)")
    print()
    for fs, rate_rows in per_rate.items():
        d = np.array([math.hypot(r["got"].onset_row - r["want"]["onset"]["row"],
                                 r["got"].onset_col - r["want"]["onset"]["col"]) if r["got"] else math.inf
                      for r in rate_rows])
        print(f"- {fs:g} Hz: {len(rate_rows)} planted foci; onset distance median {np.median(d):.2f}, "
              f"95th percentile {np.percentile(d, 95):.2f} pitches")
    print(f"- episodes: {len(episode_foci)} planted, foci found = planted in "
          f"{sum(1 for w, g in episode_foci if w == g)}")
    print(f"- onset distance (pitches) over all rates: median {np.median(distances):.2f}, "
          f"95th percentile {np.percentile(distances, 95):.2f}")
    if speed_errors:
        print(f"- speed error |found/planted - 1| over {len(speed_errors)} fronts of the planted shape: median "
              f"{np.median(speed_errors):.1%}, 95th percentile {np.percentile(speed_errors, 95):.1%}")
    if direction_errors:
        print(f"- direction error of planar fronts: median {np.median(direction_errors):.2f} deg, "
              f"95th percentile {np.percentile(direction_errors, 95):.2f} deg")
    print(f"- shape found as planted: planar {shapes['planar'][0]} of {shapes['planar'][1]}, "
          f"radial {shapes['radial'][0]} of {shapes['radial'][1]}")
    print("- speed intervals covering the planted speed: " + ", ".join(
        f"{front} at {fs:g} Hz {hit} of {n}" for (front, fs), (hit, n) in sorted(coverage.items())))
    print()
    print("| measure | figure | mark | met |")
    print("|---|---|---|---|")
    print(judge("foci found = planted", foci_equal))
    print(judge("onset within 1 pitch", within))
    print(judge("planar speed within 5 % and direction within 3 deg, 1 kHz",
                float(np.mean(planar_ok)) if planar_ok else math.nan))
    print(judge("95 % intervals covering the planted speed", covered / intervals if intervals else math.nan))
    print(judge("fronts reported on random latencies", random_rate))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
