"""``korvane peaks``: tavrel's peaks and steepest steps in a window of one channel."""

from __future__ import annotations

import math
import sys

from .common import UsageError, add_electrode_arguments, add_recording_argument, say, use_agg, window_frames


def run(args) -> int:
    import numpy as np

    import tavrel

    from ..engine import Recording, RecordingError as EngineRecordingError
    from ..engine import usable_cpus
    from ..recording import check_analysable, inspect_recording, window_memory
    from ..run import AnalysisError

    if not args.end > args.start:
        raise UsageError("--end must be after --start")
    if args.plot:
        from ..channel_figure import figure_format

        # The figure's format comes from its extension, checked before anything is read.
        try:
            figure_format(args.plot)
        except ValueError as exc:
            raise UsageError(str(exc)) from None
    info = inspect_recording(args.recording)
    # Only one channel's window is held: the check is of that, never of the whole recording.
    # (A sampling rate below 1 Hz is refused by the check itself.)
    held = 0
    if math.isfinite(info.sampling_rate) and info.sampling_rate >= 1.0:
        first, last = window_frames(args.start, args.end, info.sampling_rate, info.frames)
        held = window_memory(last - first, usable_cpus())
    for warning in check_analysable(info, needed=held):
        say(f"korvane: warning: {warning}", file=sys.stderr)
    if not any(r == args.row and c == args.col for r, c in zip(info.rows, info.cols, strict=True)):
        shown = ", ".join(f"({r}, {c})" for r, c in list(zip(info.rows.tolist(), info.cols.tolist(), strict=True))[:12])
        more = f" and {info.channels - 12} more" if info.channels > 12 else ""
        raise LookupError(f"{info.path}: no channel at Row {args.row}, Col {args.col}; "
                          f"the recording has {shown}{more}")
    # Only the window is read, and only this channel's mean needs a pass over the file, unless
    # the analysis folder keeps the means: the exact samples korvane analyses, converted and
    # mean-removed as the module does.
    from ..means_cache import means_for
    from ..run import default_out_dir

    try:
        with Recording(info.path) as rec:
            # The channel's mean from the analysis folder when it holds this file's means.
            means_for(rec, args.analysis if args.analysis is not None else default_out_dir(info.path))
            first, last = window_frames(args.start, args.end, rec.sampling_rate, rec.frames)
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

    say(f"channel     Row {args.row}, Col {args.col}: {inside} samples in [{args.start:g}, {args.end:g}) s")
    say(f"settings    n_std_dev {analyzer.n_std_dev:g}, distance {analyzer.distance}, "
         f"baseline_window {analyzer.baseline_window}, snr_threshold {analyzer.snr_threshold:g}")
    if peak_t.size == 0:
        say("peaks       none (window below the power threshold, or nothing beyond the thresholds)")
    else:
        say(f"peaks       {peak_t.size}")
        say(f"{'time_s':>12} {'value':>12}")
        for t, v in zip(peak_t, peak_v, strict=True):
            say(f"{t:12.4f} {v:12.6g}")
        say(f"steepest steps {step_t.size}")
        for t, v in zip(step_t, step_v, strict=True):
            say(f"{t:12.4f} {v:12.6g}")
    if args.plot:
        _plot_peaks(args, times, signal, (peak_t, peak_v, step_t, step_v))
        say(f"wrote       {args.plot}")
    return 0


def _plot_peaks(args, times, signal, found) -> None:
    import numpy as np
    from matplotlib.figure import Figure

    use_agg()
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
    from ..channel_figure import save_figure

    save_figure(fig, args.plot)


def add_parser(sub, parents) -> None:
    p = sub.add_parser("peaks", parents=parents, help="peaks and steepest steps of one channel",
                       description="Run tavrel on one channel's converted samples in a time window.")
    add_recording_argument(p)
    add_electrode_arguments(p)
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
    p.set_defaults(func=run)
