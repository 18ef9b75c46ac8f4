"""``korvane stats``: the mixed model of a study table, the slice as the unit."""

from __future__ import annotations

import argparse
import os
import sys

from .common import fail


def add_parser(subparsers, parents=()) -> argparse.ArgumentParser:
    p = subparsers.add_parser(
        "stats", parents=list(parents), help="mixed-model statistics of a study table, the slice as the unit",
        description="Fit METRIC ~ EFFECT over the rows of STUDY.csv (one row per slice and segment) with a "
                    "linear mixed model: random intercepts for animal and for slice within animal (statsmodels "
                    "MixedLM, REML). Prints each level's difference from the reference with its 95 %% interval "
                    "and p-value, and with two levels a paired test over slices. Electrodes and events are "
                    "never taken as independent samples. Writes stats-METRIC-by-EFFECT.json and .png.")
    p.add_argument("study", metavar="STUDY.csv", help="study.csv of korvane batch --sheet")
    p.add_argument("--metric", required=True, help="a column of the study table, e.g. seizure_rate")
    p.add_argument("--effect", default="segment", help="the factor compared: segment (default) or condition")
    p.add_argument("--reference", metavar="LEVEL", help="the level the others are compared with (default: the first)")
    p.add_argument("--levels", metavar="A,B,...", help="only these levels (e.g. control,drug for a paired test)")
    p.add_argument("--segment", metavar="NAME",
                   help="only the rows of this segment (to compare conditions between slices within it)")
    p.add_argument("--include-control", action="store_true",
                   help="keep the negative-control segment's rows (left out by default)")
    p.add_argument("--out", metavar="DIR", help="folder for the results (default: the study table's)")
    p.add_argument("--no-figure", action="store_true", help="no figure")
    p.set_defaults(func=run)
    return p


def run(args) -> int:
    import matplotlib

    matplotlib.use("Agg")
    from ..stats import StatsError, report_lines, stats_files

    levels = [x.strip() for x in args.levels.split(",") if x.strip()] if args.levels else None
    try:
        result, written = stats_files(args.study, args.metric, args.effect, args.reference, levels=levels,
                                      include_control=args.include_control, out_dir=args.out,
                                      figure=not args.no_figure, segment=args.segment)
    except StatsError as exc:
        return fail("stats", exc)
    for line in report_lines(result):
        print(line)
    for text in result.warnings:
        print(f"korvane stats: warning: {text}", file=sys.stderr)
    print("wrote       " + ", ".join(os.fspath(p) for p in written))
    return 0
