"""The commands that show what the detector made of a recording: ``korvane view`` and ``korvane review``."""

from __future__ import annotations

import argparse
import math
from pathlib import Path


def parse_baseline(text: str) -> tuple[float, float]:
    """``START:END`` in seconds, START < END, both finite and not negative."""
    try:
        start_text, end_text = text.split(":")
        start, end = float(start_text), float(end_text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--baseline takes START:END in seconds, not {text!r}") from None
    if not (math.isfinite(start) and math.isfinite(end) and 0 <= start < end):
        raise argparse.ArgumentTypeError(f"--baseline needs 0 <= START < END, not {text!r}")
    return start, end


def cmd_review(args) -> int:
    import matplotlib

    from .cli import UsageError
    from .engine import Recording
    from .recording import inspect_recording
    from .review import figure_format, plot_channel, save_figure

    matplotlib.use("Agg")
    out = Path(args.out) if args.out else Path(f"{Path(args.recording).stem}-r{args.row}c{args.col}.png")
    # An unknown extension is refused before anything is read.
    try:
        figure_format(out)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    if out.is_dir():
        raise IsADirectoryError(f"{out}: is a folder; --out names the figure file")
    if args.start is not None and args.end is not None and not args.end > args.start:
        raise UsageError("--end must be after --start")
    # The same inspection as every other command first: a file it refuses never reaches the
    # engine's reader.
    inspect_recording(args.recording)
    with Recording(args.recording) as recording:
        try:
            fig = plot_channel(recording, args.row, args.col, start=args.start, end=args.end,
                               baseline=args.baseline)
        except ValueError as exc:  # no such electrode, or no samples in the stretch
            raise LookupError(str(exc)) from None
    save_figure(fig, out)
    from .files import terminal_text

    print(terminal_text(f"wrote       {out}"), flush=True)
    return 0


def cmd_view(args) -> int:
    from .viewer import view

    def announce(address: str) -> None:
        print(f"korvane view: open {address}", flush=True)
        print("             (only this address opens the page; Ctrl-C stops the viewer)", flush=True)

    view(args.recording, args.analysis, port=args.port, quiet=args.quiet, on_address=announce)
    return 0


def add_review_parsers(sub, parents) -> None:
    p = sub.add_parser("review", parents=parents, help="draw one electrode's trace with its events",
                       description="Draw one channel's trace with its events shaded, the baseline window, the "
                                   "amplitude threshold at +H and -H, and the moving variance with thrV, into a "
                                   "PNG, SVG or PDF file (by its extension).")
    p.add_argument("recording", metavar="RECORDING.h5")
    p.add_argument("--row", type=int, required=True, metavar="R")
    p.add_argument("--col", type=int, required=True, metavar="C")
    p.add_argument("--start", type=float, metavar="T0", help="first second shown (default: the start)")
    p.add_argument("--end", type=float, metavar="T1", help="last second shown (default: the end)")
    p.add_argument("--baseline", type=parse_baseline, metavar="START:END",
                   help="pin the baseline window, as in 'korvane analyze --baseline'")
    p.add_argument("--out", metavar="FILE", help="figure file, .png, .svg or .pdf (default: ./<name>-rRcC.png)")
    p.set_defaults(func=cmd_review)

    p = sub.add_parser("view", parents=parents, help="review the events electrode by electrode in a browser",
                       description="Start a local web page (127.0.0.1 only) showing the electrode grid; a click "
                                   "on an electrode shows its trace with its events, baseline window and "
                                   "thresholds. Without --analysis the recording is analysed first.")
    p.add_argument("recording", metavar="RECORDING.h5")
    p.add_argument("--analysis", metavar="DIR", help="an output folder of 'korvane analyze' for this recording")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    p.set_defaults(func=cmd_view)


__all__ = ["add_review_parsers", "parse_baseline"]
