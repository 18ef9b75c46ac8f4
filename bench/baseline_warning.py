"""Accuracy of the baseline-may-hold-activity warning over a generated table.

    ./dev bench baseline-warning [--channels N] [--seeds K]

Recordings with early bursts filling 5 % to 100 % of the first baseline window, in both
polarities, and clean recordings of the same generator without them. Against the planted
truth, a channel is *silenced* by the early activity when the analysis (searched baseline)
recovers less than half of the planted events it recovers on the clean twin recording (the same
seed without the bursts); the marks are on the share of
silenced channels that are warned (at least 95 %) and the share of clean channels warned (at
most 1 %), each with its Clopper-Pearson 95 % interval.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

FRACTIONS = (0.05, 0.1, 0.25, 0.5, 0.75, 1.0)
POLARITIES = ("negative", "positive")
FS = 100.0
SECONDS = 420.0
MARK_WARNED = 0.95
MARK_CLEAN = 0.01


def planted_by_channel(planted: dict) -> dict[tuple[int, int], list[tuple[float, float]]]:
    found: dict[tuple[int, int], list[tuple[float, float]]] = {}
    for event in planted["events"]:
        found.setdefault((event["row"], event["col"]), []).append((event["start_s"], event["end_s"]))
    return found


def recovered(planted: list[tuple[float, float]], result) -> int:
    """How many planted events overlap an event the detector reported on the channel."""
    detected = [tuple(e[:2]) for key in ("SzTimes", "DischargeTimes", "SETimes") for e in getattr(result, key)]
    return sum(any(s <= pe and ps <= e for s, e in detected) for ps, pe in planted)


def analysed(path: Path):
    """The results, each with ``warned``: named by the baseline-may-hold-activity warning."""
    from korvane_tools import trust
    from korvane_tools.engine import Recording

    with Recording(path) as rec:
        results = rec.analyze(alternative=True, max_memory=1 << 30)
        frames, fs = rec.frames, rec.sampling_rate
    named = {tuple(c) for w in trust.analysis_warnings(results, frames, fs)
             if w["code"] == "baseline-may-hold-activity" for c in w["channels"]}
    for r in results:
        r.warned = (r.row, r.col) in named
    return results


def generated(folder: Path, name: str, channels: int, fs: float, seed: int, **bursts):
    """(results, planted) of one generated recording, removed once analysed."""
    from korvane_tools import synth

    path = folder / f"{name}.h5"
    planted = synth.make_recording(path, channels, fs, SECONDS, seed, **bursts)
    try:
        return analysed(path), planted
    finally:
        path.unlink()
        synth.planted_path(path).unlink()


def measure(channels: int, seeds: int, folder: Path, fractions=FRACTIONS, fs: float = FS,
            extra_clean: int = 0) -> dict:
    """Per case (polarity, fraction, seed) the rows (silenced, warned) of its channels, and the
    warned flags of the clean recordings (the twins of every seed, and ``extra_clean`` more).

    A channel is silenced by the early activity when the detection on the recording with bursts
    recovers less than half of the planted events that it recovers on the clean twin: the same
    seed without the bursts (the bursts come from a generator of their own, so everything else
    is identical)."""
    table, clean = {}, []
    for seed in range(1, seeds + 1):
        twin, planted = generated(folder, f"clean-{seed}", channels, fs, seed)
        truth = planted_by_channel(planted)
        baseline = {(r.row, r.col): recovered(truth.get((r.row, r.col), []), r) for r in twin}
        clean += [r.warned for r in twin]
        for polarity in POLARITIES:
            for fraction in fractions:
                results, _ = generated(folder, f"early-{polarity}-{fraction:g}-{seed}", channels, fs, seed,
                                       early_bursts=polarity, early_fraction=fraction)
                rows = []
                for r in results:
                    found = recovered(truth.get((r.row, r.col), []), r)
                    rows.append((found < 0.5 * baseline[(r.row, r.col)], r.warned))
                table[(polarity, fraction, seed)] = rows
    for k in range(extra_clean):
        results, _ = generated(folder, f"clean-extra-{k}", channels, fs, 1000 + k)
        clean += [r.warned for r in results]
    return {"table": table, "clean": [(False, w) for w in clean]}


def interval(k: int, n: int) -> tuple[float, float]:
    from statsmodels.stats.proportion import proportion_confint

    if n == 0:
        return (float("nan"), float("nan"))
    lo, hi = proportion_confint(k, n, alpha=0.05, method="beta")
    return float(lo), float(hi)


def report(found: dict) -> list[str]:
    lines = ["| polarity | fill of the first window | channels | silenced | silenced and warned | warned, not silenced |",
             "|---|---|---|---|---|---|"]
    total_silenced = total_warned = 0
    by_case: dict[tuple[str, float], list] = {}
    for (polarity, fraction, _seed), rows in found["table"].items():
        by_case.setdefault((polarity, fraction), []).extend(rows)
    for (polarity, fraction), rows in by_case.items():
        silenced = sum(s for s, _ in rows)
        warned = sum(s and w for s, w in rows)
        total_silenced += silenced
        total_warned += warned
        lines.append(f"| {polarity} | {fraction:.0%} | {len(rows)} | {silenced} | {warned} | "
                     f"{sum(w and not s for s, w in rows)} |")
    clean = found["clean"]
    clean_warned = sum(w for _, w in clean)
    share = total_warned / total_silenced if total_silenced else float("nan")
    lo, hi = interval(total_warned, total_silenced)
    clean_share = clean_warned / len(clean) if clean else float("nan")
    clo, chi = interval(clean_warned, len(clean))
    lines += ["",
              f"silenced channels warned: {total_warned}/{total_silenced} = {share:.1%} "
              f"(95 % interval {lo:.1%} to {hi:.1%}); mark >= {MARK_WARNED:.0%}: "
              f"{'met' if share >= MARK_WARNED else 'NOT met'}",
              f"clean channels warned: {clean_warned}/{len(clean)} = {clean_share:.2%} "
              f"(95 % interval {clo:.2%} to {chi:.2%}); mark <= {MARK_CLEAN:.0%}: "
              f"{'met' if clean_share <= MARK_CLEAN else 'NOT met'}"]
    return lines


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="bench baseline-warning")
    parser.add_argument("--channels", type=int, default=100)
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--extra-clean", type=int, default=10, help="clean recordings besides the twins")
    args = parser.parse_args(argv)
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="korvane-bench-warning-") as scratch:
        found = measure(args.channels, args.seeds, Path(scratch), extra_clean=args.extra_clean)
    print(f"baseline-may-hold-activity over {args.channels}-channel recordings of {SECONDS:.0f} s at {FS:.0f} Hz, "
          f"{args.seeds} seed(s) per case; load average {load:.1f} at the start")
    print("\n".join(report(found)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
