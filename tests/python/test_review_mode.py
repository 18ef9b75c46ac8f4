"""The detection review: stratified windows, and precision and recall with their intervals."""

import math
from types import SimpleNamespace

import pytest

from korvane_tools.review_mode import empty_windows_in, estimates, sample_windows

pytest.importorskip("statsmodels", reason="the intervals come from statsmodels")


def _event(row, col, start, end, kind="seizure"):
    return SimpleNamespace(row=row, col=col, kind=kind, start_s=start, end_s=end)


EVENTS = [_event(1, 1, 100.0, 130.0), _event(1, 1, 300.0, 301.0, "discharge"), _event(1, 2, 50.0, 80.0),
          _event(2, 1, 500.0, 560.0)]
POSITIONS = [(1, 1), (1, 2), (2, 1), (2, 2)]


def test_windows_are_drawn_over_events_and_over_time_without_events():
    windows = sample_windows(EVENTS, POSITIONS, 600.0, n_events=3, n_empty=25, window_s=20.0, seed=3)
    assert windows == sample_windows(EVENTS, POSITIONS, 600.0, n_events=3, n_empty=25, window_s=20.0, seed=3)
    events = [w for w in windows if w["stratum"] == "event"]
    empty = [w for w in windows if w["stratum"] == "empty"]
    assert len(events) == 3 and len(empty) == 25
    assert [w["id"] for w in windows] == list(range(1, 29))
    # Mixed, so that the order does not tell the stratum.
    assert [w["stratum"] for w in windows] != sorted(w["stratum"] for w in windows)
    for w in events:
        # Each event window shows its whole event with context around a short one.
        assert w["start_s"] <= w["event"]["start_s"] and w["event"]["end_s"] <= w["end_s"]
        assert w["end_s"] - w["start_s"] >= min(20.0, 600.0)
    for w in empty:
        assert w["end_s"] - w["start_s"] == pytest.approx(20.0) and 0.0 <= w["start_s"] <= 580.0
        assert not any(e.row == w["row"] and e.col == w["col"] and e.start_s <= w["end_s"] and w["start_s"] <= e.end_s
                       for e in EVENTS)
    assert len({(w["row"], w["col"]) for w in empty}) > 1


def test_estimates_with_exact_binomial_intervals():
    from statsmodels.stats.proportion import proportion_confint

    windows = [{"id": i, "stratum": "event"} for i in range(10)] + [{"id": 10 + i, "stratum": "empty"} for i in range(20)]
    verdicts = {i: "hit" if i < 8 else "false_alarm" for i in range(10)}
    verdicts.update({10 + i: "missed" if i < 2 else "nothing_missed" for i in range(20)})
    found = estimates(windows, verdicts, detected=100, empty_in_recording=400.0)
    assert found["precision"] == 0.8
    assert found["precision_ci95"] == list(proportion_confint(8, 10, alpha=0.05, method="beta"))
    # TP = 100 x 0.8 = 80, FN = 400 x 0.1 = 40.
    assert found["recall"] == pytest.approx(80 / 120)
    lo, hi = found["recall_ci95"]
    assert lo < found["recall"] < hi
    p_lo, p_hi = proportion_confint(8, 10, alpha=0.025, method="beta")
    q_lo, q_hi = proportion_confint(2, 20, alpha=0.025, method="beta")
    assert lo == pytest.approx(100 * p_lo / (100 * p_lo + 400 * q_hi))
    assert hi == pytest.approx(100 * p_hi / (100 * p_hi + 400 * q_lo))
    # Windows without a verdict count for nothing; no verdict at all gives no estimate.
    assert estimates(windows, {}, 100, 400.0)["precision"] is None
    assert estimates(windows, {0: "hit"}, 100, 400.0)["recall"] is None


def test_empty_windows_count_the_event_free_electrode_time():
    assert empty_windows_in(EVENTS, POSITIONS, 600.0, 20.0) == pytest.approx((4 * 600.0 - 30 - 1 - 30 - 60) / 20.0)
    assert math.isclose(empty_windows_in([], POSITIONS, 600.0, 30.0), 80.0)
