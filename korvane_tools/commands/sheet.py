"""The --sheet form of ``korvane batch``: the recordings of a study sheet, then the study table."""

from __future__ import annotations

import os
import sys


def add_sheet_arguments(parser) -> None:
    from ..segments import add_segment_arguments

    parser.add_argument("--sheet", metavar="STUDY.csv",
                        help="a study sheet (columns recording, slice, animal, condition or treatment, optionally "
                             "segments) instead of INPUTS; writes study.csv, one row per slice and segment")
    add_segment_arguments(parser)


def sheet_options(args):
    """The StudyOptions of batch's arguments (SegmentError for bad ones)."""
    from ..segments import DEFAULT_BIN_S, check_segments, parse_bin, parse_segment, read_segments_csv
    from ..study_sheet import StudyOptions

    segments = [parse_segment(t) for t in args.segment] + (read_segments_csv(args.segments) if args.segments else [])
    segments = check_segments(segments)
    return StudyOptions(tuple(segments) or None, parse_bin(args.bin) if args.bin else DEFAULT_BIN_S,
                        args.reference, args.control)


def run_sheet_batch(args, **batch) -> int:
    """korvane batch --sheet: analyse the sheet's recordings (``batch``: analyze_study's keyword
    arguments), then write the study table. Exit status as korvane batch."""
    from ..segments import SegmentError
    from ..study_sheet import SheetError, analyze_sheet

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
