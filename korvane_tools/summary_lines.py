"""The lines that tell what an analysis found, as ``korvane analyze`` prints them and as a batch
child writes them into its log."""

from __future__ import annotations

from .trust import format_warning


def summary_lines(summary: dict) -> list[str]:
    """The report of one analysis's summary (run.analyze_recording's return value)."""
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


def warning_lines(summary: dict) -> list[str]:
    """One ``korvane: warning: ...`` line per warning of the summary."""
    return [f"korvane: warning: {format_warning(w) if isinstance(w, dict) else w}"
            for w in summary.get("warnings", [])]
