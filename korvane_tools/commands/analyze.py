"""``korvane analyze``: detect the events of every channel of one recording."""

from __future__ import annotations

import argparse
import contextlib
import math
from pathlib import Path

from ..provenance import DETECTION_RULES
from ..summary_lines import summary_lines
from .common import (UsageError, add_recording_argument, add_tls_arguments, parse_baseline, parse_size, say,
                     show_progress, use_agg, warn)


def run(args) -> int:
    from ..run import default_out_dir

    use_agg()
    out = Path(args.out) if args.out else default_out_dir(args.recording)
    if not (math.isfinite(args.pitch_um) and args.pitch_um > 0):
        raise UsageError("--pitch-um must be a positive number of micrometres")
    if not (math.isfinite(args.episode_tolerance) and args.episode_tolerance >= 0):
        raise UsageError("--episode-tolerance must be zero or more seconds")
    if args.animate and args.no_figures:
        raise UsageError("--animate draws figures; it does not go with --no-figures")
    from ..segments import SegmentError, plan_from_args, summary_lines as segment_lines

    both = (args.keep_electrodes or set()) & (args.mask_electrodes or set())
    if both:
        raise UsageError("electrodes both kept and masked: " + ", ".join(f"R{r}C{c}" for r, c in sorted(both)))

    try:
        segments = plan_from_args(args)
    except SegmentError as exc:
        raise UsageError(str(exc)) from None
    tls = (args.security_file, args.tls_ca_file, args.tls_cert, args.tls_key)
    if any(tls) and not args.scheduler:
        raise UsageError("the TLS options go with --scheduler")
    with contextlib.ExitStack() as stack:
        cluster = None
        if args.scheduler:
            from ..batch import _dask_client, scheduler_security
            from ..extras import require

            require("batch", "korvane analyze --scheduler")
            # Connected as batch connects to a running scheduler.
            cluster = stack.enter_context(_dask_client(args.scheduler, None, 1, False,
                                                       security=scheduler_security(*tls)))
        summary = _analyze(args, out, segments, cluster)
    for line in summary_lines(summary) + (segment_lines(summary["segments"]) if "segments" in summary else []):
        say(line)
    warn(summary)
    return 0


def _analyze(args, out, segments, cluster):
    from ..run import analyze_recording

    return analyze_recording(args.recording, out, do_analysis=not args.no_analysis,
                             keep_markers=args.keep_markers, progress=show_progress(args),
                             pitch_um=args.pitch_um, episode_tolerance_s=args.episode_tolerance,
                             animate=args.animate, figure=not args.no_figures,
                             max_memory=args.max_memory, baseline=args.baseline, segments=segments,
                             keep_electrodes=args.keep_electrodes or (), mask_electrodes=args.mask_electrodes or (),
                             hfo=args.hfo, cluster=cluster)


def add_parser(sub, parents) -> None:
    from ..segments import add_segment_arguments

    p = sub.add_parser("analyze", parents=parents, help="detect events in a recording",
                       description="Detect seizure-like, discharge and status-epilepticus-like events on "
                                   "every channel, group the seizure-like ones into slice-wide episodes; write "
                                   "events.csv, events.json, episodes.csv, recruitment.csv, foci.csv, waves.csv, summary.json, "
                                   "figure.png, episodes.png, quality.csv, quality.png, event_features.csv, "
                                   "fast_activity.csv (and with --hfo hfo.csv, hfo.png).",
                       epilog=DETECTION_RULES, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_recording_argument(p)
    p.add_argument("--out", metavar="DIR", help="output folder (default: ./<recording name>-analysis)")
    p.add_argument("--no-analysis", action="store_true", help="read and convert only; no detection")
    p.add_argument("--keep-markers", action="store_true", help="keep the per-channel marker files in DIR/markers")
    p.add_argument("--baseline", type=parse_baseline, metavar="START:END",
                   help="pin every channel's baseline window to this stretch (seconds) instead of searching "
                        "for it; a deviation from the standard detector, recorded in the outputs")
    p.add_argument("--max-memory", type=parse_size, metavar="SIZE",
                   help="peak memory of the analysis, e.g. 4G; a recording larger than that is read in "
                        "several passes (default: half the memory available)")
    p.add_argument("--pitch-um", type=float, default=42.0, metavar="UM",
                   help="electrode pitch in micrometres, for the speed of spread (42)")
    p.add_argument("--episode-tolerance", type=float, default=2.0, metavar="S",
                   help="an event joins an episode when it starts at most S seconds after the latest end of "
                        "the episode's events so far (2)")
    p.add_argument("--animate", action="store_true",
                   help="also write episode-N.gif, the recruitment of each episode shown in episodes.png")
    p.add_argument("--no-figures", action="store_true",
                   help="write the tables only: no figure.png, episodes.png or other figures (for batch use)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="analyse the channels in groups on the running Dask cluster at ADDRESS (e.g. "
                        "tls://host:8786); the recording must be reachable under the same path from every worker")
    add_tls_arguments(p)
    add_segment_arguments(p)
    from ..quality_options import add_electrode_options

    add_electrode_options(p)
    p.set_defaults(func=run)
