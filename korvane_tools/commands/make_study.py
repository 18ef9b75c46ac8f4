"""``korvane make-study``: a generated study with a planted drug effect."""

from __future__ import annotations

import argparse
import sys

NAME = "make-study"


def _fail(exc: Exception) -> int:
    print(f"korvane {NAME}: error: {exc}", file=sys.stderr)
    return 1


def add_parser(subparsers, parents=()) -> argparse.ArgumentParser:
    from ..condition_planting import StudyDesign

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
    p.set_defaults(func=run)
    return p


def run(args) -> int:
    from ..condition_planting import StudyDesign, make_study

    try:
        planted = make_study(args.out, StudyDesign(animals=args.animals, slices=args.slices, effect=args.effect),
                             seed=args.seed)
    except ValueError as exc:
        return _fail(exc)
    print(f"wrote       {len(planted['slices_planted'])} recordings, study-sheet.csv and study.planted.json in "
          f"{args.out} (planted: drug {100 * args.effect:.0f} % fewer events)")
    return 0
