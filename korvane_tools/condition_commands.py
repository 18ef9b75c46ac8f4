"""The commands of conditions and studies: korvane stats, korvane report, korvane make-study, and
the --sheet form of korvane batch."""

from __future__ import annotations

import argparse
import os
import sys


def _fail(command: str, exc: Exception) -> int:
    print(f"korvane {command}: error: {exc}", file=sys.stderr)
    return 1


# ---------------------------------------------------------------------------------------------
# korvane stats


def add_stats_parser(subparsers, parents=()) -> argparse.ArgumentParser:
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
    p.set_defaults(func=run_stats_command)
    return p


def run_stats_command(args) -> int:
    import matplotlib

    matplotlib.use("Agg")
    from .stats import StatsError, report_lines, stats_files

    levels = [x.strip() for x in args.levels.split(",") if x.strip()] if args.levels else None
    try:
        result, written = stats_files(args.study, args.metric, args.effect, args.reference, levels=levels,
                                      include_control=args.include_control, out_dir=args.out,
                                      figure=not args.no_figure, segment=args.segment)
    except StatsError as exc:
        return _fail("stats", exc)
    for line in report_lines(result):
        print(line)
    for text in result.warnings:
        print(f"korvane stats: warning: {text}", file=sys.stderr)
    print("wrote       " + ", ".join(os.fspath(p) for p in written))
    return 0


# ---------------------------------------------------------------------------------------------
# korvane report


def add_report_parser(subparsers, parents=()) -> argparse.ArgumentParser:
    p = subparsers.add_parser(
        "report", parents=list(parents), help="one self-contained HTML page of a study",
        description="Write STUDY_DIR/report.html: the study table, the statistics and figures, the "
                    "provenance of every recording and every warning, in one file that needs no network.")
    p.add_argument("study_dir", metavar="STUDY_DIR", help="the --out folder of korvane batch --sheet")
    p.add_argument("--out", metavar="FILE", help="where to write the page (default: STUDY_DIR/report.html)")
    p.set_defaults(func=run_report_command)
    return p


def run_report_command(args) -> int:
    from .report import ReportError, write_report

    try:
        target = write_report(args.study_dir, args.out)
    except ReportError as exc:
        return _fail("report", exc)
    print(f"wrote       {target}")
    return 0


# ---------------------------------------------------------------------------------------------
# korvane make-study


def add_make_study_parser(subparsers, parents=()) -> argparse.ArgumentParser:
    from .condition_planting import StudyDesign

    d = StudyDesign()
    p = subparsers.add_parser(
        "make-study", parents=list(parents), help="write a generated study with a planted drug effect",
        description="Write ANIMALS x SLICES synthetic recordings of one protocol (segments "
                    + ", ".join(f"{s.name} {s.start_s:g}-{s.end_s:g} s" for s in d.segments)
                    + ") whose seizure-like and discharge rates are reduced by EFFECT in the drug segment, "
                      "with a study sheet for korvane batch --sheet and the truth in study.planted.json.")
    p.add_argument("out", metavar="DIR")
    p.add_argument("--animals", type=int, default=d.animals)
    p.add_argument("--slices", type=int, default=d.slices, help="slices per animal")
    p.add_argument("--effect", type=float, default=d.effect, help=f"relative reduction in the drug segment ({d.effect:g})")
    p.add_argument("--seed", type=int, default=1)
    p.set_defaults(func=run_make_study_command)
    return p


def run_make_study_command(args) -> int:
    from .condition_planting import StudyDesign, make_study

    try:
        planted = make_study(args.out, StudyDesign(animals=args.animals, slices=args.slices, effect=args.effect),
                             seed=args.seed)
    except ValueError as exc:
        return _fail("make-study", exc)
    print(f"wrote       {len(planted['slices_planted'])} recordings, study-sheet.csv and study.planted.json in "
          f"{args.out} (planted: drug {100 * args.effect:.0f} % fewer events)")
    return 0


# ---------------------------------------------------------------------------------------------
# korvane batch --sheet


def add_sheet_arguments(parser) -> None:
    from .segments import add_segment_arguments

    parser.add_argument("--sheet", metavar="STUDY.csv",
                        help="a study sheet (columns recording, slice, animal, condition or treatment, optionally "
                             "segments) instead of INPUTS; writes study.csv, one row per slice and segment")
    add_segment_arguments(parser)


def sheet_options(args):
    """The StudyOptions of batch's arguments (SegmentError for bad ones)."""
    from .segments import DEFAULT_BIN_S, check_segments, parse_bin, parse_segment, read_segments_csv
    from .study_sheet import StudyOptions

    segments = [parse_segment(t) for t in args.segment] + (read_segments_csv(args.segments) if args.segments else [])
    segments = check_segments(segments)
    return StudyOptions(tuple(segments) or None, parse_bin(args.bin) if args.bin else DEFAULT_BIN_S,
                        args.reference, args.control)


def run_sheet_batch(args, **batch) -> int:
    """korvane batch --sheet: analyse the sheet's recordings (``batch``: analyze_study's keyword
    arguments), then write the study table. Exit status as korvane batch."""
    from .segments import SegmentError
    from .study_sheet import SheetError, analyze_sheet

    try:
        options = sheet_options(args)
        manifest, study = analyze_sheet(args.sheet, args.out, options, **batch)
    except (SheetError, SegmentError) as exc:
        print(f"korvane batch: {exc}", file=sys.stderr)
        return 2
    failed = [e for e in manifest["recordings"] if e.get("status") == "failed"]
    print(f"{len(manifest['recordings']) - len(failed)} analysed, {len(failed)} failed; study.csv: {study['rows']} rows "
          f"from {study['slices']} slices of {study['animals']} animals in {os.path.abspath(args.out)}")
    for text in study["warnings"]:
        print(f"korvane batch: warning: {text}", file=sys.stderr)
    for entry in failed:
        print(f"  failed: {entry['path']}: {entry['reason']}", file=sys.stderr)
    return 1 if failed else 0
