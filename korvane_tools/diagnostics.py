"""The detector's per-channel diagnostics as output: channels.csv and the entries of events.json.

One row per channel, in channel-table order: the baseline window (start and end in seconds, the
pass of the search that accepted it, 0 when pinned, whether it was cut short by the end of the
signal), the thresholds (thr of the accepting pass, H, thrV; empty when undefined), the baseline's
mean and variance of |x|, the variance of the quietest full two-minute window, and the counts of
amplitude candidates and confirmed discharges.
"""

from __future__ import annotations

import csv
import io
from collections.abc import Iterable
from pathlib import Path

from .trust import activity_evidence, alternative_outcome
from .files import atomic_write

DIAGNOSTIC_FIELDS = (
    "has_baseline", "baseline_start", "baseline_end", "baseline_pass", "baseline_cut_short",
    "thr", "H", "thrV", "baseline_mean", "baseline_variance", "quietest_variance",
    "amplitude_candidates", "discharges",
)
# The detection with the channel's quietest full window pinned as baseline (trust.py): that
# window, its events per kind and seizure-like seconds, the searched result's seizure-like
# seconds, whether the two differ materially, and how many other channels find events that way
# inside this channel's baseline window. Empty where there is no such result.
ALTERNATIVE_FIELDS = ("alt_baseline_start", "alt_baseline_end", "alt_seizure", "alt_discharge",
                      "alt_status_epilepticus", "alt_seizure_like_s", "seizure_like_s", "alt_differs",
                      "alt_evidence_channels")
CHANNEL_COLUMNS = ("row", "col", *DIAGNOSTIC_FIELDS, *ALTERNATIVE_FIELDS)


def channel_diagnostics(result) -> dict:
    """The diagnostics of one result in a fixed key order (None where a value is undefined)."""
    found = dict(getattr(result, "diagnostics", None) or {})
    return {key: found.get(key) for key in DIAGNOSTIC_FIELDS}


def _cell(value) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    # repr keeps every bit of a double, so the file reads back to the very values.
    return repr(float(value)) if isinstance(value, float) else str(value)


def write_channels_csv(target: Path, results: Iterable) -> None:
    buffer = io.StringIO(newline="")
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(CHANNEL_COLUMNS)
    results = list(results)
    for result, seen in zip(results, activity_evidence(results), strict=True):
        d = channel_diagnostics(result)
        alt = alternative_outcome(result) or {}
        if alt:
            alt["alt_evidence_channels"] = seen
        writer.writerow([int(_row(result)), int(_col(result)), *(_cell(d[k]) for k in DIAGNOSTIC_FIELDS),
                         *(_cell(alt.get(k)) for k in ALTERNATIVE_FIELDS)])
    atomic_write(target, lambda h: h.write(buffer.getvalue().encode()))


def _row(result):
    return result.row if hasattr(result, "row") else result.Row


def _col(result):
    return result.col if hasattr(result, "col") else result.Col


def add_diagnostics(events_document: dict, results: Iterable) -> dict:
    """Adds each channel's diagnostics to the channel entries of an events.json document."""
    for entry, result in zip(events_document["channels"], results, strict=True):
        entry["diagnostics"] = channel_diagnostics(result)
        alt = alternative_outcome(result)
        if alt is not None:
            entry["alternative"] = alt
    return events_document


__all__ = ["ALTERNATIVE_FIELDS", "CHANNEL_COLUMNS", "DIAGNOSTIC_FIELDS", "add_diagnostics", "channel_diagnostics", "write_channels_csv"]
