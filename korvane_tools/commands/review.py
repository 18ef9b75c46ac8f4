"""``korvane review``: draw one electrode's trace with what the detector made of it."""

from __future__ import annotations

from pathlib import Path

from .common import UsageError, add_electrode_arguments, add_recording_argument, parse_baseline


def run(args) -> int:
    import matplotlib

    from ..engine import Recording
    from ..recording import inspect_recording
    from ..channel_figure import figure_format, plot_channel, save_figure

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
    from ..files import terminal_text

    print(terminal_text(f"wrote       {out}"), flush=True)
    return 0


def add_parser(sub, parents) -> None:
    p = sub.add_parser("review", parents=parents, help="draw one electrode's trace with its events",
                       description="Draw one channel's trace with its events shaded, the baseline window, the "
                                   "amplitude threshold at +H and -H, and the moving variance with thrV, into a "
                                   "PNG, SVG or PDF file (by its extension).")
    add_recording_argument(p)
    add_electrode_arguments(p)
    p.add_argument("--start", type=float, metavar="T0", help="first second shown (default: the start)")
    p.add_argument("--end", type=float, metavar="T1", help="last second shown (default: the end)")
    p.add_argument("--baseline", type=parse_baseline, metavar="START:END",
                   help="pin the baseline window, as in 'korvane analyze --baseline'")
    p.add_argument("--out", metavar="FILE", help="figure file, .png, .svg or .pdf (default: ./<name>-rRcC.png)")
    p.set_defaults(func=run)
