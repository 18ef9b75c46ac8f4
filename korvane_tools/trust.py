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
    Judged by what the detector itself does, not by ratios of the window's statistics: every
    channel is also detected with its quietest full two-minute window (on the search's grid of
    starts) pinned as the baseline (``ChannelResult.alternative``). The warning names the
    channels where the two results differ materially: events appear or vanish (one finds no
    seizure-like event, the other some; or one finds no event, the other at least ``APPEARING``),
    or the seizure-like time (seizure-like and status-epilepticus-like seconds)
    changes by more than ``TIME_SHARE`` of the larger of the two. A channel busy all through the
    recording has no quiet window to compare with; it is named as well when at least
    ``EVIDENCE_CHANNELS`` other channels, flagged by that comparison, find events of their
    quiet-baseline detection inside its baseline window (``activity_evidence``). A channel whose searched window
    is the quietest one gives the same result by construction. Results without the alternative
    (``korvane.processAllChannels``, a pinned --baseline) give no such warning.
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

# A change of seizure-like time above this share of the larger of the two results is material.
TIME_SHARE = 0.25
# Events of any kind that appear or vanish materially (seizure-like ones count from one).
APPEARING = 2
# Other channels whose quiet-baseline detection finds events inside a channel's baseline window
# that make it suspect too (two, so that one odd electrode cannot flag the grid).
EVIDENCE_CHANNELS = 2
# From this pass on the coefficient exceeds 10**4 (0.5 * 1.2**63).
LATE_PASS = 7

MESSAGES = {
    "recording-too-short": "the recording is too short for a baseline window ({duration:g} s; "
                           "more than about 15 s are needed), so no event can be found",
    "baseline-may-hold-activity": "the baseline window of {n} channel(s) may hold activity: with the "
                                  "channel's quietest two-minute window as baseline the detector finds "
                                  "events where it found none, or none where it found some, or a "
                                  "seizure-like time more than 25% different, or other channels find "
                                  "events inside it that way (channels.csv, columns alt_*); look at them with 'korvane view' and consider --baseline START:END",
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


def _seizure_like_s(events: dict) -> float:
    return float(sum(e[1] - e[0] for key in ("SzTimes", "SETimes") for e in events.get(key, [])))


def _count(events: dict) -> int:
    return sum(len(events.get(key, [])) for key in ("SzTimes", "DischargeTimes", "SETimes"))


def alternative_outcome(result) -> dict | None:
    """The searched and the alternative result of one channel side by side, or None without an
    alternative: events and seizure-like seconds of each, and whether they differ materially."""
    alternative = getattr(result, "alternative", None)
    if not alternative:
        return None
    searched = {key: getattr(result, key) for key in ("SzTimes", "DischargeTimes", "SETimes")}
    n, n_alt = _count(searched), _count(alternative)
    s, s_alt = _seizure_like_s(searched), _seizure_like_s(alternative)
    top = max(s, s_alt)
    long_n = len(searched["SzTimes"]) + len(searched["SETimes"])
    long_alt = len(alternative["SzTimes"]) + len(alternative["SETimes"])
    # Events appear or vanish: seizure-like ones, or at least APPEARING events of any kind where
    # the other result has none (one discharge more or less on a quiet channel is the noise at
    # the threshold, not activity in the baseline).
    appear = (long_n == 0) != (long_alt == 0) or (min(n, n_alt) == 0 and max(n, n_alt) >= APPEARING)
    material = appear or (top > 0 and abs(s - s_alt) > TIME_SHARE * top)
    return {"alt_baseline_start": alternative["baseline_start"], "alt_baseline_end": alternative["baseline_end"],
            "alt_seizure": len(alternative["SzTimes"]), "alt_discharge": len(alternative["DischargeTimes"]),
            "alt_status_epilepticus": len(alternative["SETimes"]), "alt_seizure_like_s": s_alt,
            "seizure_like_s": s, "alt_differs": material}


def holds_activity(result) -> bool:
    """Whether the detection of this channel changes materially with its quietest window pinned."""
    outcome = alternative_outcome(result)
    return bool(outcome and outcome["alt_differs"])


def activity_evidence(results: Sequence) -> list[int]:
    """Per result: how many other channels, whose own detection changed materially with their
    quietest window pinned, find events of that detection inside their own searched baseline
    window and inside this channel's.

    A channel busy all through the recording has no quiet full window of its own, so its
    alternative keeps thresholds as high as the searched one and cannot show anything. The
    channels that do have a quiet window show where activity hid in a baseline: when such an
    alternative finds events inside its own baseline window that also lie inside this channel's,
    this window held activity too.
    """
    import numpy as np

    starts, ends, owners = [], [], []
    for k, result in enumerate(results):
        if not holds_activity(result):
            continue
        diag = result.diagnostics
        # Only what the quiet baseline finds inside the channel's own searched window: activity
        # that window held (events elsewhere in time say nothing about other windows).
        lo, hi = diag["baseline_start"], diag["baseline_end"]
        for key in ("SzTimes", "DischargeTimes", "SETimes"):
            for event in result.alternative[key]:
                if event[0] <= hi and event[1] >= lo:
                    starts.append(event[0])
                    ends.append(event[1])
                    owners.append(k)
    counts = [0] * len(results)
    if not owners:
        return counts
    starts_a, ends_a, owners_a = np.asarray(starts), np.asarray(ends), np.asarray(owners)
    by_window: dict[tuple[float, float], np.ndarray] = {}
    for k, result in enumerate(results):
        diag = getattr(result, "diagnostics", None) or {}
        if not diag.get("has_baseline") or getattr(result, "alternative", None) is None:
            continue
        window = (diag["baseline_start"], diag["baseline_end"])
        if window not in by_window:
            inside = (starts_a <= window[1]) & (ends_a >= window[0])
            by_window[window] = np.unique(owners_a[inside])
        found = by_window[window]
        counts[k] = int(found.size - np.count_nonzero(found == k))
    return counts


def _warning(code: str, channels: Sequence[tuple[int, int]], **values) -> dict:
    return {"code": code, "message": MESSAGES[code].format(n=len(channels), **values),
            "channels": [[int(r), int(c)] for r, c in channels]}


def analysis_warnings(results: Iterable, frames: int, fs: float) -> list[dict]:
    """Warnings for the results of one analysis (objects with row, col and diagnostics)."""
    results = list(results)
    positions = [(int(r.row if hasattr(r, "row") else r.Row), int(r.col if hasattr(r, "col") else r.Col))
                 for r in results]
    if not baseline_possible(frames, fs):
        return [_warning("recording-too-short", positions, duration=round(frames / fs, 6) if fs > 0 else 0)]
    found: dict[str, list[tuple[int, int]]] = {code: [] for code in MESSAGES}
    evidence = activity_evidence(results)
    for result, position, seen in zip(results, positions, evidence, strict=True):
        diag = getattr(result, "diagnostics", None) or {}
        if not diag.get("has_baseline"):
            continue
        if holds_activity(result) or seen >= EVIDENCE_CHANNELS:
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
