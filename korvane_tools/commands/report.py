"""``korvane report``: one self-contained HTML page of a study."""

from __future__ import annotations

import argparse

from .common import fail


def add_parser(subparsers, parents=()) -> argparse.ArgumentParser:
    p = subparsers.add_parser(
        "report", parents=list(parents), help="one self-contained HTML page of a study",
        description="Write STUDY_DIR/report.html: the study table, the statistics and figures, the "
                    "provenance of every recording and every warning, in one file that needs no network.")
    p.add_argument("study_dir", metavar="STUDY_DIR", help="the --out folder of korvane batch --sheet")
    p.add_argument("--out", metavar="FILE", help="where to write the page (default: STUDY_DIR/report.html)")
    p.set_defaults(func=run)
    return p


def run(args) -> int:
    from ..report import ReportError, write_report

    try:
        target = write_report(args.study_dir, args.out)
    except ReportError as exc:
        return fail("report", exc)
    print(f"wrote       {target}")
    return 0
