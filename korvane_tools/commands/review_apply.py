"""``korvane review-apply``: the reviewed events of an analysis folder, for users of other tools."""

from __future__ import annotations


def run(args) -> int:
    import sys

    from ..reviewed import ReviewError, apply_review

    try:
        done = apply_review(args.analysis)
    except ReviewError as exc:
        print(f"korvane: error: {exc}", file=sys.stderr)
        return 1
    print(f"reviewed    {done['text']}", flush=True)
    print(f"wrote       {', '.join(done['files'])} in {args.analysis} ({done['events']} events, "
          f"{done['episodes']} episodes); summary.json records the review", flush=True)
    return 0


def add_parser(sub, parents) -> None:
    p = sub.add_parser("review-apply", parents=parents, help="write the reviewed events of an analysis folder",
                       description="Apply the edits of DIR/review.json to the detector's events of DIR/events.csv "
                                   "and write events_reviewed.csv (the columns of events.csv, then source and "
                                   "verdict), episodes_reviewed.csv and recruitment_reviewed.csv; summary.json "
                                   "records the review's counts. events.csv stays the detector's.")
    p.add_argument("analysis", metavar="DIR", help="an output folder of 'korvane analyze'")
    p.set_defaults(func=run)
