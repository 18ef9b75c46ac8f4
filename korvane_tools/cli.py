"""The korvane command: analyse recordings, make synthetic ones, inspect them, look at peaks.

Exit status: 0 success, 1 the work failed (bad file, analysis error), 2 usage error. A failure is
one line on standard error; --debug adds the traceback and what the native module printed.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import traceback
from pathlib import Path

PROG = "korvane"

DEMO_CHANNELS = 324
DEMO_FS = 100.0
DEMO_SECONDS = 420.0
DEMO_SEED = 2024


class UsageError(Exception):
    """Arguments that parse but make no sense together; exits with status 2."""


_SIZE_UNITS = {"": 1, "B": 1, "K": 2**10, "M": 2**20, "G": 2**30, "T": 2**40}


def parse_size(text: str) -> int:
    """A memory size: bytes, or a number with K, M, G or T (powers of 1024), e.g. 4G or 1.5G."""
    value = text.strip().upper().removesuffix("IB").removesuffix("B")
    unit = value[-1:] if value[-1:] in _SIZE_UNITS else ""
    number = value[: len(value) - len(unit)]
    try:
        size = float(number) * _SIZE_UNITS[unit]
    except ValueError:
        size = float("nan")
    if not math.isfinite(size) or size < 1:
        raise argparse.ArgumentTypeError(f"not a memory size: {text!r} (for example 4G, 512M or 1073741824)")
    return int(size)


def _say(*parts, file=None) -> None:
    from .files import terminal_text

    print(*(terminal_text(str(p)) for p in parts), file=file or sys.stdout, flush=True)


def _use_agg() -> None:
    import matplotlib

    matplotlib.use("Agg")


def _show_progress(args) -> bool:
    return not args.quiet and sys.stderr.isatty()


def _warn(summary: dict) -> None:
    from .checks import format_warning

    for warning in summary.get("warnings", []):
        text = format_warning(warning) if isinstance(warning, dict) else warning
        _say(f"korvane: warning: {text}", file=sys.stderr)


def _format_summary(summary: dict) -> list[str]:
    events = summary["events"]
    lines = [
        f"recording   {summary['recording']}",
        f"channels    {summary['channels']} ({summary['positions']} positions), {summary['frames']} frames "
        f"at {summary['sampling_rate']:g} Hz ({summary['duration_s']:.1f} s), {summary['conversion']} conversion",
        "events      " + ", ".join(f"{events[k]} {k.replace('_', '-')}" for k in events),
    ]
    if not summary["do_analysis"]:
        lines[-1] += " (analysis switched off)"
    episodes = summary.get("episodes")
    if episodes:
        lines.append(f"episodes    {episodes.get('seizure', 0)} seizure-like, "
                     f"{episodes.get('status_epilepticus', 0)} status-epilepticus-like (slice-wide)")
    active = summary["most_active"]
    if active:
        lines.append("most active (Row, Col): " + "; ".join(
            f"({e['row']}, {e['col']}) {e['seizure_like_s']:.1f} s seizure-like, {e['events']} events"
            for e in active))
    lines.append(f"took        {summary['seconds']:.1f} s (korvane {summary['analysis_seconds']:.1f} s)")
    lines.append(f"wrote       {', '.join(summary['files'])} in {summary['out_dir']}")
    return lines


def cmd_analyze(args) -> int:
    from .run import analyze_recording, default_out_dir

    _use_agg()
    out = Path(args.out) if args.out else default_out_dir(args.recording)
    if not (math.isfinite(args.pitch_um) and args.pitch_um > 0):
        raise UsageError("--pitch-um must be a positive number of micrometres")
    if not (math.isfinite(args.episode_tolerance) and args.episode_tolerance >= 0):
        raise UsageError("--episode-tolerance must be zero or more seconds")
    from .segments import SegmentError, plan_from_args, summary_lines

    both = (args.keep_electrodes or set()) & (args.mask_electrodes or set())
    if both:
        raise UsageError("electrodes both kept and masked: " + ", ".join(f"R{r}C{c}" for r, c in sorted(both)))

    try:
        segments = plan_from_args(args)
    except SegmentError as exc:
        raise UsageError(str(exc)) from None
    summary = analyze_recording(args.recording, out, do_analysis=not args.no_analysis,
                                keep_markers=args.keep_markers, progress=_show_progress(args),
                                pitch_um=args.pitch_um, episode_tolerance_s=args.episode_tolerance,
                                animate=args.animate,
                                max_memory=args.max_memory, baseline=args.baseline, segments=segments,
                                keep_electrodes=args.keep_electrodes or (), mask_electrodes=args.mask_electrodes or ())
    for line in _format_summary(summary) + (summary_lines(summary["segments"]) if "segments" in summary else []):
        _say(line)
    _warn(summary)
    return 0


def cmd_demo(args) -> int:
    from .run import analyze_recording
    from .synth import make_recording

    _use_agg()
    out = Path(args.out) if args.out else Path.cwd() / "korvane-demo"
    out.mkdir(parents=True, exist_ok=True)
    recording = out / "demo.h5"
    planted = make_recording(recording, DEMO_CHANNELS, DEMO_FS, DEMO_SECONDS, DEMO_SEED)
    _say(f"demo        {recording}: {DEMO_CHANNELS} channels, {DEMO_SECONDS:g} s at {DEMO_FS:g} Hz, "
         f"{len(planted['events'])} planted events")
    summary = analyze_recording(recording, out, progress=_show_progress(args))
    for line in _format_summary(summary):
        _say(line)
    return 0


def cmd_make_recording(args) -> int:
    from .synth import SynthError, make_recording, planted_path

    if args.channels < 1 or not math.isfinite(args.fs) or args.fs < 2 or not math.isfinite(args.seconds) \
            or args.seconds <= 0:
        raise UsageError("--channels must be at least 1, --fs at least 2 and --seconds positive")
    bar = None
    progress = None
    if _show_progress(args):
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
                                 early_bursts=args.early_bursts, bad_electrodes=args.bad_electrodes,
                                 progress=progress)
    except SynthError as exc:
        raise UsageError(str(exc)) from None
    finally:
        if bar is not None:
            bar.close()
    kinds: dict[str, int] = {}
    for event in summary["events"]:
        kinds[event["kind"]] = kinds.get(event["kind"], 0) + 1
    planted = ", ".join(f"{n} {k.replace('_', '-')}" for k, n in sorted(kinds.items())) or "none"
    _say(f"wrote       {args.out}: {summary['channels']} channels, {summary['frames']} frames at "
         f"{summary['sampling_rate']:g} Hz ({summary['duration_s']:.1f} s), {summary['conversion']} conversion")
    _say(f"planted     {planted}; {summary['isolated_spikes']} isolated spikes -> {planted_path(args.out)}")
    if spread is not None:
        _say(f"spreading   {len(summary.get('episodes', []))} episodes at {spread.speed_mm_s:g} mm/s toward "
             f"{spread.direction_deg % 360.0:g} degrees (0 toward increasing Col, 90 toward increasing Row), "
             f"pitch {spread.pitch_um:g} um")
    return 0


def _spread(args):
    """The --propagation SPEED[,DIRECTION] setting as a synth.Spread, or None."""
    from .synth import Spread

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


def cmd_info(args) -> int:
    from .files import display_path
    from .recording import inspect_recording

    info = inspect_recording(args.recording)
    raw = f"{info.raw_samples} samples ({info.raw_samples * info.raw_itemsize / 2**20:.1f} MiB)"
    if info.size_mismatch:
        raw += f", expected {info.expected_samples} ({info.frames} frames x {info.channels} channels)"
    lines = [
        ("recording", display_path(info.path)),
        ("channels", f"{info.channels} ({info.positions} distinct positions)"),
        ("frames", str(info.frames)),
        ("sampling rate", f"{info.sampling_rate:g} Hz"),
        ("duration", f"{info.duration_s:.3f} s"),
        ("conversion", f"{info.conversion} ({info.conversion_reason})"),
        ("raw size", raw),
    ]
    for name, value in lines:
        _say(f"{name:<14}{value}")
    return 0


def _window_frames(start: float, end: float, fs: float, frames: int) -> tuple[int, int]:
    """[first, last): the frames j with start <= j / fs < end, the times tavrel compares."""
    import numpy as np

    def first_at_or_after(bound: float) -> int:
        with np.errstate(all="ignore"):
            guess = bound * fs
        j = min(max(0, math.ceil(guess)), frames) if math.isfinite(guess) else (0 if guess < 0 else frames)
        while j > 0 and (j - 1) / fs >= bound:
            j -= 1
        while j < frames and j / fs < bound:
            j += 1
        return j

    return first_at_or_after(start), first_at_or_after(end)


def cmd_peaks(args) -> int:
    import numpy as np

    import tavrel

    from .engine import Recording, RecordingError as EngineRecordingError
    from .recording import check_analysable, inspect_recording
    from .run import AnalysisError

    if not args.end > args.start:
        raise UsageError("--end must be after --start")
    if args.plot:
        from .review import figure_format

        # The figure's format comes from its extension, checked before anything is read.
        try:
            figure_format(args.plot)
        except ValueError as exc:
            raise UsageError(str(exc)) from None
    info = inspect_recording(args.recording)
    for warning in check_analysable(info):
        _say(f"korvane: warning: {warning}", file=sys.stderr)
    if not any(r == args.row and c == args.col for r, c in zip(info.rows, info.cols, strict=True)):
        shown = ", ".join(f"({r}, {c})" for r, c in list(zip(info.rows.tolist(), info.cols.tolist(), strict=True))[:12])
        more = f" and {info.channels - 12} more" if info.channels > 12 else ""
        raise LookupError(f"{info.path}: no channel at Row {args.row}, Col {args.col}; "
                          f"the recording has {shown}{more}")
    # Only the window is read, and only this channel's mean needs a pass over the file, unless
    # the analysis folder keeps the means: the exact samples korvane analyses, converted and
    # mean-removed as the module does.
    from .means_cache import means_for
    from .run import default_out_dir

    try:
        with Recording(info.path) as rec:
            # The channel's mean from the analysis folder when it holds this file's means.
            means_for(rec, args.analysis if args.analysis is not None else default_out_dir(info.path))
            first, last = _window_frames(args.start, args.end, rec.sampling_rate, rec.frames)
            if last <= first:
                raise LookupError(f"the window [{args.start:g}, {args.end:g}) s holds no samples "
                                  f"(the recording lasts {rec.duration:.3f} s)")
            signal = rec.read([rec.index_of(args.row, args.col)], first, last)[0]
            fs = rec.sampling_rate
    except EngineRecordingError as exc:
        raise AnalysisError(str(exc)) from exc
    times = np.arange(first, last, dtype=np.float64) / fs
    inside = signal.size
    analyzer = tavrel.Tavrel(times, n_std_dev=args.n_std_dev, distance=args.distance,
                             sampling_rate=info.sampling_rate)
    if args.baseline_window is not None:
        analyzer.baseline_window = args.baseline_window
    if args.snr_threshold is not None:
        analyzer.snr_threshold = args.snr_threshold
    peak_t, peak_v, step_t, step_v = analyzer.analyze_signal(signal, args.start, args.end)

    _say(f"channel     Row {args.row}, Col {args.col}: {inside} samples in [{args.start:g}, {args.end:g}) s")
    _say(f"settings    n_std_dev {analyzer.n_std_dev:g}, distance {analyzer.distance}, "
         f"baseline_window {analyzer.baseline_window}, snr_threshold {analyzer.snr_threshold:g}")
    if peak_t.size == 0:
        _say("peaks       none (window below the power threshold, or nothing beyond the thresholds)")
    else:
        _say(f"peaks       {peak_t.size}")
        _say(f"{'time_s':>12} {'value':>12}")
        for t, v in zip(peak_t, peak_v, strict=True):
            _say(f"{t:12.4f} {v:12.6g}")
        _say(f"steepest steps {step_t.size}")
        for t, v in zip(step_t, step_v, strict=True):
            _say(f"{t:12.4f} {v:12.6g}")
    if args.plot:
        _plot_peaks(args, times, signal, (peak_t, peak_v, step_t, step_v))
        _say(f"wrote       {args.plot}")
    return 0


def cmd_export(args) -> int:
    from .nwb import export_nwb

    if args.pitch_um is not None and not (math.isfinite(args.pitch_um) and args.pitch_um > 0):
        raise UsageError("--pitch-um must be a positive number of micrometres")
    subject = {}
    for item in args.subject:
        field, sep, value = item.partition("=")
        if not sep or not field.strip():
            raise UsageError(f"--subject takes FIELD=VALUE, not {item!r}")
        subject[field.strip()] = value
    written = export_nwb(args.recording, args.analysis, args.nwb, traces=args.traces, pitch_um=args.pitch_um,
                         subject=subject, overwrite=args.force)
    events = written["events"]
    _say(f"wrote       {args.nwb}: {written['electrodes']} electrodes, "
         + ", ".join(f"{n} {k.replace('_', '-')}" for k, n in events.items())
         + f" events, {written['episodes']} episodes" + (", traces" if written["traces"] else ""))
    return 0


def _plot_peaks(args, times, signal, found) -> None:
    import numpy as np
    from matplotlib.figure import Figure

    _use_agg()
    peak_t, peak_v, step_t, step_v = found
    window = (times >= args.start) & (times < args.end)
    fig = Figure(figsize=(10, 3.6), layout="constrained")
    ax = fig.add_subplot()
    ax.plot(times[window], signal[window], lw=0.7, color="#444444", label="signal")
    ax.plot(peak_t, peak_v, "v", color="#d62728", ms=6, label="peaks")
    ax.plot(step_t, step_v, "o", color="#2ca02c", ms=4, label="steepest steps")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("signal (mV)")
    ax.set_title(f"Row {args.row}, Col {args.col}")
    ax.legend(loc="upper right", fontsize=8)
    ax.set_xlim(args.start, min(args.end, float(np.max(times[window]))))
    from .review import save_figure

    save_figure(fig, args.plot)


def _version() -> str:
    from . import __version__

    return __version__


def build_parser() -> argparse.ArgumentParser:
    from .segments import add_segment_arguments

    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--debug", action="store_true", help="show tracebacks and the native module's output")
    common.add_argument("--quiet", action="store_true", help="no progress bar")

    parser = argparse.ArgumentParser(
        prog=PROG, parents=[common],
        description="Seizure-like event detection on multi-electrode-array recordings. "
                    "Without a command, runs the demo.")
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    from .provenance import DETECTION_RULES
    from .review_commands import parse_baseline

    p = sub.add_parser("analyze", parents=[common], help="detect events in a recording",
                       description="Detect seizure-like, discharge and status-epilepticus-like events on "
                                   "every channel, group the seizure-like ones into slice-wide episodes; write "
                                   "events.csv, events.json, episodes.csv, recruitment.csv, summary.json, "
                                   "figure.png, episodes.png.",
                       epilog=DETECTION_RULES, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("recording", metavar="RECORDING.h5")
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
    add_segment_arguments(p)
    from .quality_options import add_electrode_options

    add_electrode_options(p)
    p.set_defaults(func=cmd_analyze)

    p = sub.add_parser("demo", parents=[common], help="generate a demo recording and analyse it",
                       description=f"Write a synthetic recording ({DEMO_CHANNELS} channels, {DEMO_SECONDS:g} s "
                                   f"at {DEMO_FS:g} Hz) with planted events and analyse it.")
    p.add_argument("--out", metavar="DIR", help="output folder (default: ./korvane-demo)")
    p.set_defaults(func=cmd_demo)

    p = sub.add_parser("make-recording", parents=[common], help="write a synthetic recording",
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
    p.add_argument("--pitch-um", type=float, default=42.0, metavar="UM",
                   help="electrode pitch for --propagation, in micrometres (42)")
    p.add_argument("--bad-electrodes", action="store_true",
                   help="plant dead, stuck, clipped, noisy and off-tissue electrodes, and a field potential "
                        "shared by the electrodes under the slice")
    p.set_defaults(func=cmd_make_recording)

    p = sub.add_parser("info", parents=[common], help="describe a recording",
                       description="Channels, frames, sampling rate, duration, conversion method and raw size.")
    p.add_argument("recording", metavar="RECORDING.h5")
    p.set_defaults(func=cmd_info)

    p = sub.add_parser("peaks", parents=[common], help="peaks and steepest steps of one channel",
                       description="Run tavrel on one channel's converted samples in a time window.")
    p.add_argument("recording", metavar="RECORDING.h5")
    p.add_argument("--row", type=int, required=True, metavar="R")
    p.add_argument("--col", type=int, required=True, metavar="C")
    p.add_argument("--start", type=float, required=True, metavar="T0", help="window start (s)")
    p.add_argument("--end", type=float, required=True, metavar="T1", help="window end (s), exclusive")
    p.add_argument("--n-std-dev", type=float, default=3.0, help="peak threshold in standard deviations (3)")
    p.add_argument("--distance", type=int, default=50, help="minimum spacing of peaks in samples (50)")
    p.add_argument("--baseline-window", type=int, default=None,
                   help="samples searched for the steepest step (default: a tenth of the sampling rate)")
    p.add_argument("--snr-threshold", type=float, default=None, help="power gate (default 35)")
    p.add_argument("--plot", metavar="FILE", help="save a PNG of the window with its peaks")
    p.add_argument("--analysis", metavar="DIR",
                   help="output folder of 'korvane analyze' on this recording, whose saved channel means spare a "
                        "pass over the whole file (default: ./<recording name>-analysis when it holds them)")
    p.set_defaults(func=cmd_peaks)

    p = sub.add_parser("export", parents=[common], help="write a recording's analysis as an NWB file",
                       description="Write the electrodes, the events of each kind with their statistics, the "
                                   "episodes and the analysis's provenance from DIR into an NWB file "
                                   "(needs pynwb: the nwb extra).")
    p.add_argument("recording", metavar="RECORDING.h5")
    p.add_argument("--analysis", required=True, metavar="DIR", help="output folder of korvane analyze")
    p.add_argument("--nwb", required=True, metavar="OUT.nwb", help="NWB file to write")
    p.add_argument("--traces", action="store_true",
                   help="also write every channel's values as an ElectricalSeries (compressed, read a block at a "
                        "time)")
    p.add_argument("--pitch-um", type=float, default=None, metavar="UM",
                   help="electrode pitch in micrometres (default: the analysis's, else 42)")
    p.add_argument("--subject", action="append", default=[], metavar="FIELD=VALUE",
                   help="a field of the NWB subject, for example species='Mus musculus', age=P21D, sex=M, "
                        "subject_id=slice3 (repeatable)")
    p.add_argument("--force", action="store_true", help="overwrite OUT.nwb")
    p.set_defaults(func=cmd_export)

    from .study import add_batch_parser
    add_batch_parser(sub, parents=[common])
    from .review_commands import add_review_parsers
    add_review_parsers(sub, parents=[common])
    return parser


class _ShownError(Exception):
    """An error's message as it is shown."""


def _with_names_shown(text: str, args) -> str:
    """``text`` with every file name of the command line in it as it is shown: a name holding a
    newline or other control characters would otherwise break the one line, or print them raw."""
    from .files import display_path

    for value in vars(args).values():
        if isinstance(value, str):
            for form in {value, os.path.abspath(os.path.expanduser(value))}:
                shown = display_path(form)
                if shown != form:
                    text = text.replace(form, shown)
    return text


def main(argv: list[str] | None = None) -> int:
    from .blas_threads import limit_blas_threads

    limit_blas_threads()  # before anything loads NumPy
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        args = parser.parse_args(["demo", *(argv if argv is not None else sys.argv[1:])])
    from .engine import MemoryBudgetError, RecordingError as EngineRefusal
    from .extras import MissingExtra
    from .files import error_line
    from .nwb import ExportError
    from .recording import RecordingError
    from .run import AnalysisError, OutputError
    from .segments import SegmentError

    try:
        return args.func(args)
    except UsageError as exc:
        parser.exit(2, f"{PROG}: error: {exc}\n")
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except MissingExtra as exc:
        if args.debug:
            traceback.print_exc()
        _say(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1
    except Exception as exc:
        if args.debug:
            traceback.print_exc()
            native = getattr(exc, "native_output", "")
            if native:
                print("--- output of the native module ---", file=sys.stderr)
                print(native.rstrip(), file=sys.stderr)
        known = (RecordingError, EngineRefusal, MemoryBudgetError, AnalysisError, OutputError, ExportError, OSError,
                 LookupError, SegmentError)
        message = error_line(_ShownError(_with_names_shown(str(exc), args)), kind=False, limit=None) \
            if str(exc).strip() else type(exc).__name__
        if not isinstance(exc, known):
            message = f"unexpected {type(exc).__name__}: {message}"
        if not args.debug and not isinstance(exc, known):
            message += " (run with --debug for details)"
        _say(f"{PROG}: error: {message}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
