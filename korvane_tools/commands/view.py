"""``korvane view``: review the events electrode by electrode in a browser."""

from __future__ import annotations

from .common import add_recording_argument


def run(args) -> int:
    from ..viewer import view

    def announce(address: str) -> None:
        print(f"korvane view: open {address}", flush=True)
        print("             (only this address opens the page; Ctrl-C stops the viewer)", flush=True)

    view(args.recording, args.analysis, port=args.port, quiet=args.quiet, on_address=announce,
         reviewer=args.reviewer)
    return 0



def add_parser(sub, parents) -> None:
    p = sub.add_parser("view", parents=parents, help="review the events electrode by electrode in a browser",
                       description="Start a local web page (127.0.0.1 only) showing the electrode grid; a click "
                                   "on an electrode shows its trace with its events, baseline window and "
                                   "thresholds, and lets a reviewer accept, reject, relabel, redraw and add events (saved "
                                   "to review.json in the analysis folder). Without --analysis the recording is "
                                   "analysed into ./NAME-analysis first (or that folder's analysis is taken).")
    add_recording_argument(p)
    p.add_argument("--analysis", metavar="DIR", help="an output folder of 'korvane analyze' for this recording")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    p.add_argument("--reviewer", metavar="NAME", help="the name recorded with each edit (default: the login name)")
    p.set_defaults(func=run)

