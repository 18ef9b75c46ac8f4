"""Accuracy of korvane stats on simulated nested studies (./dev bench stats).

Each simulated study has animals x slices, every slice measured in two segments (control and
drug), and a value per electrode:

    value = mu * (1 - effect * drug) + animal + slice + slice-by-segment + electrode noise

with animal and slice intercepts holding 30 % of the variance of a slice's value in one segment
(animal 0.15, slice 0.15, slice-by-segment residual 0.70 of which the mean of the electrode noise
is 0.10), mu = 2. The slice's value is the mean over its electrodes, as in study.csv. Measured:

* false-positive rate at alpha 0.05 with no effect: korvane_tools.stats.fit (the mixed model of
  korvane stats, its p-value from the t distribution with between-within degrees of freedom, and
  statsmodels' Wald p-value for comparison) on the slice values, 1,000 studies of 8 animals x 3
  slices;
* the same studies analysed wrongly, electrodes as independent samples (Welch's t-test of the
  electrode values of drug against control), for contrast;
* a planted 30 % reduction: how often the model's 95 % interval of the difference covers the
  planted -0.3 mu, and how often its interval of the relative change covers -30 %.

Unit tests use a few fixed seeds only; this is where the rates are measured.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
import warnings
from multiprocessing import get_context
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
MU = 2.0
VAR_ANIMAL, VAR_SLICE, VAR_RESIDUAL = 0.15, 0.15, 0.70
ELECTRODES = 16
VAR_ELECTRODE = 1.6          # its mean over 16 electrodes adds 0.10 to the residual
MARKS = {"false-positive rate": (0.03, 0.07), "coverage of a 30 % reduction": (0.90, 0.99)}


def simulate(seed: int, animals: int, slices: int, effect: float):
    """(slice table as a DataFrame, electrode values of control, of drug)."""
    import pandas as pd

    rng = np.random.default_rng([seed, 2718])
    rows, control, drug = [], [], []
    var_u = VAR_RESIDUAL - VAR_ELECTRODE / ELECTRODES
    for a in range(animals):
        animal = rng.normal(0.0, math.sqrt(VAR_ANIMAL))
        for s in range(slices):
            own = rng.normal(0.0, math.sqrt(VAR_SLICE))
            for segment, factor, store in (("control", 1.0, control), ("drug", 1.0 - effect, drug)):
                level = MU * factor + animal + own + rng.normal(0.0, math.sqrt(var_u))
                electrodes = level + rng.normal(0.0, math.sqrt(VAR_ELECTRODE), ELECTRODES)
                store.append(electrodes)
                rows.append({"animal": f"A{a}", "slice": f"S{s}", "segment": segment,
                             "seizure_rate": float(electrodes.mean())})
    return pd.DataFrame(rows), np.concatenate(control), np.concatenate(drug)


def one_study(job):
    seed, animals, slices, effect = job
    from scipy import stats

    from korvane_tools.stats import StatsError, fit

    table, control, drug = simulate(seed, animals, slices, effect)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = fit(table, "seizure_rate", "segment", "control")
        except StatsError as exc:
            return {"seed": seed, "refused": str(exc)}
    level = result.levels[0]
    truth = -effect * MU
    return {"seed": seed, "p": level.p, "covered": level.ci_low <= truth <= level.ci_high,
            "relative_covered": level.relative_low <= -effect <= level.relative_high,
            "p_wald": level.wald_p, "wald_covered": level.wald_low <= truth <= level.wald_high,
            "p_paired": result.paired.get("p_t", math.nan),
            "p_electrodes": float(stats.ttest_ind(drug, control, equal_var=False).pvalue),
            "notes": len(result.warnings)}


def run(studies: int, animals: int, slices: int, effect: float, workers: int, first_seed: int):
    jobs = [(first_seed + k, animals, slices, effect) for k in range(studies)]
    with get_context("spawn").Pool(workers) as pool:
        return pool.map(one_study, jobs, chunksize=max(1, studies // (8 * workers)))


def proportion(hits: int, n: int) -> tuple[float, float, float]:
    from scipy.stats import binomtest

    ci = binomtest(hits, n).proportion_ci(0.95, method="exact")
    return hits / n, ci.low, ci.high


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="./dev bench stats", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--studies", type=int, default=1000)
    parser.add_argument("--animals", type=int, default=8)
    parser.add_argument("--slices", type=int, default=3)
    parser.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--json", type=Path, default=ROOT / "build" / "bench-stats.json")
    args = parser.parse_args(argv)
    # One BLAS thread per process: the fits are small, and the machine is shared.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = "1"
    load = os.getloadavg()[0]
    started = time.perf_counter()
    null = run(args.studies, args.animals, args.slices, 0.0, args.workers, 1)
    planted = run(args.studies, args.animals, args.slices, 0.3, args.workers, 100_001)
    seconds = time.perf_counter() - started
    rows = []

    def row(name, results, key, test, mark=None):
        usable = [r for r in results if key in r and not (isinstance(r[key], float) and math.isnan(r[key]))]
        hits = sum(1 for r in usable if test(r[key]))
        rate, low, high = proportion(hits, len(usable))
        met = None if mark is None else mark[0] <= rate <= mark[1]
        rows.append({"row": name, "rate": rate, "ci": [low, high], "studies": len(usable),
                     "refused": sum(1 for r in results if "refused" in r), "mark": mark, "met": met})

    design = f"{args.animals} animals x {args.slices} slices"
    row(f"false-positive rate, mixed model, {design}, ICC 0.3, no effect", null, "p", lambda p: p < 0.05,
        MARKS["false-positive rate"])
    row("the same, the model's Wald (normal) p-value instead of t", null, "p_wald", lambda p: p < 0.05)
    row("the same, electrodes wrongly as the unit (Welch t-test)", null, "p_electrodes", lambda p: p < 0.05)
    row("the same, paired t-test over slices", null, "p_paired", lambda p: p < 0.05)
    row(f"30 % reduction, {design}: 95 % interval of the difference covers it", planted, "covered", bool,
        MARKS["coverage of a 30 % reduction"])
    row("30 % reduction: the Wald (normal) interval covers it", planted, "wald_covered", bool)
    row("30 % reduction: 95 % interval of the relative change covers -30 %", planted, "relative_covered", bool)
    row("30 % reduction: power (mixed model p < 0.05)", planted, "p", lambda p: p < 0.05)

    print(f"load average {load:.1f} at the start, {seconds:.0f} s for {2 * args.studies} simulated studies "
          f"on {args.workers} processes")
    print("| row | figure (95 % interval) | mark | met |")
    print("|---|---|---|---|")
    for r in rows:
        mark = f"{100 * r['mark'][0]:.0f} to {100 * r['mark'][1]:.0f} %" if r["mark"] else "report it"
        met = "" if r["met"] is None else ("yes" if r["met"] else "**no**")
        print(f"| {r['row']} | {100 * r['rate']:.1f} % ({100 * r['ci'][0]:.1f} to {100 * r['ci'][1]:.1f}), "
              f"{r['studies']} studies | {mark} | {met} |")
    not_met = [r["row"] for r in rows if r["met"] is False]
    print("marks not met: " + ("; ".join(not_met) if not_met else "none"))
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps({"load": load, "seconds": seconds, "rows": rows}, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
