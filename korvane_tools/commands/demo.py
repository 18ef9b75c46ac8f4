"""``korvane demo``: generate a recording with planted events and analyse it."""

from __future__ import annotations

from pathlib import Path

from ..summary_lines import summary_lines
from .common import say, show_progress, use_agg

DEMO_CHANNELS = 324
DEMO_FS = 100.0
DEMO_SECONDS = 420.0
DEMO_SEED = 2024


def run(args) -> int:
    from ..run import analyze_recording
    from ..synth import make_recording

    use_agg()
    out = Path(args.out) if args.out else Path.cwd() / "korvane-demo"
    out.mkdir(parents=True, exist_ok=True)
    recording = out / "demo.h5"
    planted = make_recording(recording, DEMO_CHANNELS, DEMO_FS, DEMO_SECONDS, DEMO_SEED)
    say(f"demo        {recording}: {DEMO_CHANNELS} channels, {DEMO_SECONDS:g} s at {DEMO_FS:g} Hz, "
         f"{len(planted['events'])} planted events")
    summary = analyze_recording(recording, out, progress=show_progress(args))
    for line in summary_lines(summary):
        say(line)
    return 0


def add_parser(sub, parents) -> None:
    p = sub.add_parser("demo", parents=parents, help="generate a demo recording and analyse it",
                       description=f"Write a synthetic recording ({DEMO_CHANNELS} channels, {DEMO_SECONDS:g} s "
                                   f"at {DEMO_FS:g} Hz) with planted events and analyse it.")
    p.add_argument("--out", metavar="DIR", help="output folder (default: ./korvane-demo)")
    p.set_defaults(func=run)
