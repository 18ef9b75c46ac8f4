"""Warnings about an analysis whose results deserve a second look.

Each warning is a dict ``{"code", "message", "channels"}``, channels as [Row, Col] pairs, built
from the recording's length and sampling rate and from the per-channel diagnostics of the
detector (the dicts of ``ChannelResult.diagnostics``). The criteria:

``recording-too-short``
    No channel can have a baseline window: the first window start, ceil(15 fs), must lie before
    the last sample and within the scan bound floor(60 fs floor(0.25 t[n-1])) - L + 1, with
    L = ceil(120 fs). With the detector's time axis this takes more than about 15 s of signal.
    Without a baseline nothing can be detected.
``baseline-may-hold-activity``
    The chosen baseline window does not look like background noise, by either test:
    its variance of |x| is more than ``QUIET_RATIO`` times that of the quietest full two-minute
    window of the same channel on the search's grid of starts (a much quieter stretch exists);
    or the variance of |x| over the window exceeds ``SHAPE_LIMIT`` times the square of its mean.
    For Gaussian noise that ratio is pi/2 - 1 = 0.57, for Laplacian noise 1.0; spikes inside
    the window make |x| heavier-tailed and lift it above 1.
``baseline-after-first-pass``
    Every pass of the search up to coefficient 0.5 * 1.2**31 (about 143 whole-signal standard
    deviations above the mean, pass 6) found a peak in every window, so the window was
    accepted at a threshold so high that its peak test no longer says it is quiet. Passes 2 to
    6 are the ordinary case: the first pass's threshold lies inside the noise of any window.
``baseline-in-cut-short-window``
    The baseline window is shorter than two minutes: it was cut short by the end of the signal.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence

QUIET_RATIO = 4.0
SHAPE_LIMIT = 1.0
# From this pass on the coefficient exceeds 10**4 (0.5 * 1.2**63).
LATE_PASS = 7

MESSAGES = {
    "recording-too-short": "the recording is too short for a baseline window ({duration:g} s; "
                           "more than about 15 s are needed), so no event can be found",
    "baseline-may-hold-activity": "the baseline window of {n} channel(s) looks like it holds activity "
                                  "(its variance is far above the quietest two-minute stretch, or its "
                                  "amplitudes are spike-like); thresholds may be too high: look at them "
                                  "with 'korvane view' and consider --baseline START:END",
    "baseline-after-first-pass": "the baseline of {n} channel(s) came from pass 7 of the search or "
                                 "later, where the peak test no longer shows the window is quiet",
    "baseline-in-cut-short-window": "the baseline of {n} channel(s) is a window cut short by the end "
                                    "of the recording (less than two minutes)",
}


def baseline_possible(frames: int, fs: float) -> bool:
    """Whether a channel of ``frames`` samples at ``fs`` has at least one usable window start."""
    if frames < 2 or not (math.isfinite(fs) and fs >= 1.0):
        return False
    window = int(math.ceil(60.0 * fs + 60.0 * fs))
    first = int(math.ceil(15.0 * fs))
    last_time = (frames - 1) / fs
    bound = math.floor(60.0 * fs * math.floor(0.25 * last_time))
    if bound <= 2**31 - 1 and first > int(bound) - window + 1:
        return False
    return first < frames - 1


def holds_activity(diagnostics: dict) -> bool:
    variance, mean = diagnostics.get("baseline_variance"), diagnostics.get("baseline_mean")
    if not diagnostics.get("has_baseline") or variance is None or mean is None:
        return False
    quietest = diagnostics.get("quietest_variance")
    if quietest is not None and variance > QUIET_RATIO * quietest:
        return True
    return mean > 0 and variance > SHAPE_LIMIT * mean * mean


def _warning(code: str, channels: Sequence[tuple[int, int]], **values) -> dict:
    return {"code": code, "message": MESSAGES[code].format(n=len(channels), **values),
            "channels": [[int(r), int(c)] for r, c in channels]}


def analysis_warnings(results: Iterable, frames: int, fs: float) -> list[dict]:
    """Warnings for the results of one analysis (objects with row, col and diagnostics)."""
    results = list(results)
    positions = [(int(getattr(r, "row", None) if hasattr(r, "row") else r.Row),
                  int(getattr(r, "col", None) if hasattr(r, "col") else r.Col)) for r in results]
    if not baseline_possible(frames, fs):
        return [_warning("recording-too-short", positions, duration=round(frames / fs, 6) if fs > 0 else 0)]
    found: dict[str, list[tuple[int, int]]] = {code: [] for code in MESSAGES}
    for result, position in zip(results, positions, strict=True):
        diag = getattr(result, "diagnostics", None) or {}
        if not diag.get("has_baseline"):
            continue
        if holds_activity(diag):
            found["baseline-may-hold-activity"].append(position)
        if (diag.get("baseline_pass") or 0) >= LATE_PASS:
            found["baseline-after-first-pass"].append(position)
        if diag.get("baseline_cut_short"):
            found["baseline-in-cut-short-window"].append(position)
    return [_warning(code, chans) for code, chans in found.items() if chans]


def format_warning(warning: dict, limit: int = 8) -> str:
    """One line: the message and the first channels."""
    chans = warning["channels"]
    if not chans or warning["code"] == "recording-too-short":
        return f"{warning['code']}: {warning['message']}"
    shown = ", ".join(f"({r}, {c})" for r, c in chans[:limit])
    more = f" and {len(chans) - limit} more" if len(chans) > limit else ""
    return f"{warning['code']}: {warning['message']}; (Row, Col) {shown}{more}"
