"""Detection review: how often the detector invents or misses events, estimated from a sample.

The reviewer is shown random windows of the recording, drawn in two strata:

* **event windows**: detected events drawn uniformly at random (without replacement), each
  shown with some context; the reviewer says *hit* (a real event) or *false alarm*;
* **empty windows**: stretches of ``window_s`` seconds of a random electrode, drawn uniformly
  over the electrode-time where the detector reported nothing; the reviewer says *missed* (an
  event the detector missed lies in it) or *nothing missed*.

Precision is the share of hits among the reviewed event windows, with its Clopper-Pearson
(exact binomial) 95 % interval (statsmodels ``proportion_confint``, method "beta"). Recall is
estimated as TP / (TP + FN): TP = detected events x precision, FN = empty windows in the
recording x the share of reviewed empty windows holding a missed event (at most one missed event
per window is counted). Its interval combines the 97.5 % intervals of both shares, lower with
upper and upper with lower, so it covers the recall with at least 95 % probability (Bonferroni).

The windows and verdicts are kept in review.json (``"detection_review"``) beside the edits, so a
review can be stopped and taken up again; summary.json records the estimates.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from typing import Any

VERDICTS = {"event": ("hit", "false_alarm"), "empty": ("missed", "nothing_missed")}
DEFAULT_WINDOW_S = 30.0


def sample_windows(events: Sequence, positions: Sequence[tuple[int, int]], duration: float, *, n_events: int = 20,
                   n_empty: int = 20, window_s: float = DEFAULT_WINDOW_S, seed: int = 0) -> list[dict]:
    """The windows to review: up to ``n_events`` event windows and ``n_empty`` empty ones.

    ``events`` are the (reviewed or detected) events (row, col, kind, start_s, end_s);
    ``positions`` every electrode; ``duration`` the recording's length in seconds.
    """
    import numpy as np

    rng = np.random.default_rng(seed)
    windows = []
    chosen: Iterable[int] = (rng.choice(len(events), size=min(n_events, len(events)), replace=False)
                             if len(events) else [])
    for i in sorted(int(k) for k in chosen):
        e = events[i]
        margin = max(window_s - (e.end_s - e.start_s), 0.0) / 2
        windows.append({"stratum": "event", "row": int(e.row), "col": int(e.col),
                        "start_s": max(0.0, e.start_s - margin), "end_s": min(duration, e.end_s + margin),
                        "event": {"kind": e.kind, "start_s": e.start_s, "end_s": e.end_s}})
    busy: dict[tuple[int, int], list[tuple[float, float]]] = {}
    for e in events:
        busy.setdefault((int(e.row), int(e.col)), []).append((e.start_s, e.end_s))
    tries = 0
    found = 0
    while found < n_empty and positions and duration > window_s and tries < 100 * max(n_empty, 1):
        tries += 1
        row, col = positions[int(rng.integers(len(positions)))]
        start = float(rng.uniform(0.0, duration - window_s))
        end = start + window_s
        if any(s <= end and start <= e for s, e in busy.get((row, col), [])):
            continue
        windows.append({"stratum": "empty", "row": int(row), "col": int(col), "start_s": start, "end_s": end,
                        "event": None})
        found += 1
    # Shown in random order, so that the reviewer cannot tell the stratum from the position.
    windows = [windows[int(k)] for k in rng.permutation(len(windows))]
    for k, w in enumerate(windows, start=1):
        w["id"] = k
    return windows


def empty_windows_in(events: Sequence, positions: Sequence[tuple[int, int]], duration: float,
                     window_s: float) -> float:
    """How many empty windows of ``window_s`` the recording holds: event-free electrode-time / window_s."""
    busy: dict[tuple[int, int], float] = {}
    for e in events:
        busy[(int(e.row), int(e.col))] = busy.get((int(e.row), int(e.col)), 0.0) + (e.end_s - e.start_s)
    free = sum(max(duration - busy.get(p, 0.0), 0.0) for p in positions)
    return free / window_s if window_s > 0 else 0.0


def _interval(k: int, n: int, alpha: float) -> tuple[float, float]:
    from statsmodels.stats.proportion import proportion_confint

    lo, hi = proportion_confint(k, n, alpha=alpha, method="beta")
    return float(lo), float(hi)


def estimates(windows: Sequence[dict], verdicts: dict, detected: int, empty_in_recording: float) -> dict:
    """Precision and recall with their intervals from the verdicts given so far.

    ``verdicts`` maps a window id (int or str) to its verdict; ``detected`` is the number of
    events the detector reported; ``empty_in_recording`` what ``empty_windows_in`` gives.
    """
    said = {int(k): v for k, v in verdicts.items()}
    hits = sum(1 for w in windows if w["stratum"] == "event" and said.get(w["id"]) == "hit")
    alarms = sum(1 for w in windows if w["stratum"] == "event" and said.get(w["id"]) == "false_alarm")
    missed = sum(1 for w in windows if w["stratum"] == "empty" and said.get(w["id"]) == "missed")
    clean = sum(1 for w in windows if w["stratum"] == "empty" and said.get(w["id"]) == "nothing_missed")
    out: dict[str, Any] = {"event_windows": hits + alarms, "hits": hits, "false_alarms": alarms,
                           "empty_windows": missed + clean, "missed": missed, "nothing_missed": clean,
                           "precision": None, "precision_ci95": None, "recall": None, "recall_ci95": None,
                           "interval_method": "Clopper-Pearson (statsmodels proportion_confint, beta); recall: 97.5 % "
                                              "intervals of both shares combined (Bonferroni, at least 95 %)"}
    if hits + alarms:
        out["precision"] = hits / (hits + alarms)
        out["precision_ci95"] = list(_interval(hits, hits + alarms, 0.05))
    if hits + alarms and missed + clean:
        p, q = hits / (hits + alarms), missed / (missed + clean)
        p_lo, p_hi = _interval(hits, hits + alarms, 0.025)
        q_lo, q_hi = _interval(missed, missed + clean, 0.025)

        def recall(pp: float, qq: float) -> float:
            tp, fn = detected * pp, empty_in_recording * qq
            return tp / (tp + fn) if tp + fn > 0 else math.nan

        out["recall"] = recall(p, q)
        out["recall_ci95"] = [recall(p_lo, q_hi), recall(p_hi, q_lo)]
    return out


def describe(found: dict) -> str:
    """One line for the page: precision and recall with their intervals."""
    def pct(v):
        return "n/a" if v is None or (isinstance(v, float) and math.isnan(v)) else f"{100 * v:.0f} %"

    parts = [f"{found['event_windows']} event windows ({found['hits']} hit, {found['false_alarms']} false alarm), "
             f"{found['empty_windows']} empty windows ({found['missed']} with a missed event)"]
    if found["precision"] is not None:
        lo, hi = found["precision_ci95"]
        parts.append(f"precision {pct(found['precision'])} (95 % interval {pct(lo)} to {pct(hi)})")
    if found["recall"] is not None:
        lo, hi = found["recall_ci95"]
        parts.append(f"recall {pct(found['recall'])} (95 % interval {pct(lo)} to {pct(hi)})")
    return "; ".join(parts)


__all__ = ["DEFAULT_WINDOW_S", "VERDICTS", "describe", "empty_windows_in", "estimates", "sample_windows"]
