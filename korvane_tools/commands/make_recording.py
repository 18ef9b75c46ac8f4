"""``korvane make-recording``: write a synthetic recording with planted events."""

from __future__ import annotations

import math
import sys

from .common import UsageError, say, show_progress


def run(args) -> int:
    from ..synth import SynthError, make_recording, planted_path

    if args.channels < 1 or not math.isfinite(args.fs) or args.fs < 2 or not math.isfinite(args.seconds) \
            or args.seconds <= 0:
        raise UsageError("--channels must be at least 1, --fs at least 2 and --seconds positive")
    bar = None
    progress = None
    if show_progress(args):
        from tqdm import tqdm

        total = int(round(args.seconds * args.fs))
        bar = tqdm(total=total, unit="frame", unit_scale=True, desc="writing", file=sys.stderr)

        def progress(done: int) -> None:
            bar.n = min(done, total)
            bar.refresh()
    try:
        spread = _spread(args)
        summary = make_recording(args.out, args.channels, args.fs, args.seconds, args.seed,
                                 attributes=not args.no_attributes,
                                 status_epilepticus=args.status_epilepticus, propagation=spread,
                                 early_bursts=args.early_bursts, early_fraction=args.early_fraction,
                                 bad_electrodes=args.bad_electrodes, oscillations=args.oscillations,
                                 hfo_bursts=args.hfo_bursts, progress=progress, scenario=_scenario(args))
    except SynthError as exc:
        raise UsageError(str(exc)) from None
    finally:
        if bar is not None:
            bar.close()
    kinds: dict[str, int] = {}
    for event in summary["events"]:
        kinds[event["kind"]] = kinds.get(event["kind"], 0) + 1
    planted = ", ".join(f"{n} {k.replace('_', '-')}" for k, n in sorted(kinds.items())) or "none"
    say(f"wrote       {args.out}: {summary['channels']} channels, {summary['frames']} frames at "
         f"{summary['sampling_rate']:g} Hz ({summary['duration_s']:.1f} s), {summary['conversion']} conversion")
    say(f"planted     {planted}; {summary['isolated_spikes']} isolated spikes -> {planted_path(args.out)}")
    for focus in summary.get("foci", []) if args.foci else []:
        toward = f" toward {focus['direction_deg']:.0f} degrees" if focus["direction_deg"] is not None else ""
        say(f"focus       ({focus['row']}, {focus['col']}): {focus['front']} front at {focus['speed_mm_s']:.3g} mm/s"
             f"{toward}, {len(focus['electrodes'])} electrodes")
    if spread is not None:
        say(f"spreading   {len(summary.get('episodes', []))} episodes at {spread.speed_mm_s:g} mm/s toward "
             f"{spread.direction_deg % 360.0:g} degrees (0 toward increasing Col, 90 toward increasing Row), "
             f"pitch {spread.pitch_um:g} um")
    return 0


def _scenario(args):
    """The --foci N setting as a foci_planting.Scenario, or None."""
    if args.foci is None:
        return None
    from ..foci_planting import random_scenario

    if args.foci < 1:
        raise UsageError("--foci must be at least 1")
    if args.propagation is not None:
        raise UsageError("--foci and --propagation plant different recordings; choose one")
    return random_scenario(args.channels, args.seed, args.foci, pitch_um=args.pitch_um)


def _spread(args):
    """The --propagation SPEED[,DIRECTION] setting as a synth.Spread, or None."""
    from ..synth import Spread

    if args.propagation is None:
        return None
    parts = args.propagation.split(",")
    try:
        if len(parts) > 2:
            raise ValueError
        numbers = [float(p) for p in parts]
    except ValueError:
        raise UsageError(f"--propagation takes SPEED_MM_S or SPEED_MM_S,DIRECTION_DEG, not {args.propagation!r}") \
            from None
    defaults = Spread()
    return Spread(speed_mm_s=numbers[0], direction_deg=numbers[1] if len(numbers) > 1 else defaults.direction_deg,
                  pitch_um=args.pitch_um)


def add_parser(sub, parents) -> None:
    p = sub.add_parser("make-recording", parents=parents, help="write a synthetic recording",
                       description="Write a synthetic recording with planted events, and OUT.planted.json "
                                   "listing them. Row and Col run from 1 to 64.")
    p.add_argument("out", metavar="OUT.h5")
    p.add_argument("--channels", type=int, required=True, metavar="N")
    p.add_argument("--fs", type=float, required=True, metavar="HZ", help="sampling rate")
    p.add_argument("--seconds", type=float, required=True, metavar="S")
    p.add_argument("--seed", type=int, required=True, metavar="K")
    p.add_argument("--no-attributes", action="store_true",
                   help="leave out the root conversion attributes (the fallback conversion is used)")
    p.add_argument("--status-epilepticus", action="store_true",
                   help="plant one status-epilepticus-like chain (needs about 8.5 minutes)")
    p.add_argument("--propagation", metavar="SPEED[,DIRECTION]",
                   help="plant seizure-like episodes that start at a focus and spread over the whole block as a "
                        "straight front: speed in mm/s, direction in degrees (0 toward increasing Col, 90 toward "
                        "increasing Row; default 30)")
    p.add_argument("--early-bursts", choices=("negative", "positive"),
                   help="add bursts at 20, 55 and 90 s on every channel, inside the first windows of the "
                        "baseline search (they end up in the baseline; 'korvane analyze' warns about them)")
    p.add_argument("--early-fraction", type=float, metavar="F",
                   help="with --early-bursts: the bursts fill this share (0 < F <= 1) of the first baseline "
                        "window, 15 to 135 s, as three bursts centred in its thirds")
    p.add_argument("--pitch-um", type=float, default=42.0, metavar="UM",
                   help="electrode pitch for --propagation and --foci, in micrometres (42)")
    p.add_argument("--foci", type=int, metavar="N",
                   help="plant N independent foci whose seizures start a few seconds apart in every episode, "
                        "with planar and radial fronts at speeds of 0.3 to 1.5 mm/s, 2 ms timing jitter, one "
                        "early noise sample on 1 %% of their electrodes per episode and 1 %% dead electrodes "
                        "(all in OUT.planted.json)")
    p.add_argument("--bad-electrodes", action="store_true",
                   help="plant dead, stuck, clipped, noisy and off-tissue electrodes, and a field potential "
                        "shared by the electrodes under the slice")
    p.add_argument("--oscillations", action="store_true",
                   help="plant a sine or chirp burst of known amplitude and frequency in every seizure-like event")
    p.add_argument("--hfo-bursts", action="store_true",
                   help="plant high-frequency oscillations (Gabor bursts of known frequency and cycle count) in "
                        "coloured noise; needs --fs 1000 or more")
    p.set_defaults(func=run)
