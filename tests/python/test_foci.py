"""Foci of an episode, screened onsets and the fronts fitted to them, on small planted latency maps."""

import math
from dataclasses import dataclass

import numpy as np
import pytest

from korvane_tools.episodes import foci_csv, group_episodes, read_foci_csv
from korvane_tools.files import json_safe
from korvane_tools.foci import FOCI_COLUMNS, describe_foci, robust_onsets
from korvane_tools.fronts import fit_front

FS = 1000.0
PITCH = 42.0


@dataclass(frozen=True)
class Ev:
    row: int
    col: int
    kind: str
    start_s: float
    end_s: float


def _events(latency):
    """One seizure-like event per electrode, starting at 100 s plus its latency (whole samples)."""
    return [Ev(r, c, "seizure", round((100.0 + t) * FS) / FS, 150.0) for (r, c), t in latency.items()]


def _block(rows, cols):
    return [(r, c) for r in rows for c in cols]


def _planar(cells, speed=0.5, direction=30.0, offset=0.0):
    u = math.radians(direction)
    r0 = min(r for r, _ in cells)
    c0 = min(c for _, c in cells)
    along = {(r, c): ((c - c0) * math.cos(u) + (r - r0) * math.sin(u)) * PITCH / 1000 / speed for r, c in cells}
    first = min(along.values())
    return {p: offset + t - first for p, t in along.items()}


def _radial(cells, centre, speed=0.5, offset=0.0):
    return {(r, c): offset + math.hypot(r - centre[0], c - centre[1]) * PITCH / 1000 / speed for r, c in cells}


LEFT = _block(range(10, 18), range(10, 18))
RIGHT = _block(range(10, 18), range(20, 28))
# Beside LEFT across one column (18) of electrodes and across two.
NEXT = _block(range(10, 18), range(19, 27))
FAR = _block(range(10, 18), range(20, 28))
GRID = _block(range(1, 65), range(1, 65))


def _without(cells, drop):
    return [p for p in cells if p not in set(drop)]


@dataclass(frozen=True)
class FociCase:
    name: str
    latency: dict
    positions: list | None
    masked: frozenset
    foci: list          # per focus: (number of electrodes, onset (row, col))


FOCI_CASES = [
    FociCase("one front is one focus", _planar(LEFT), None, frozenset(), [(64, (10, 10))]),
    FociCase("two fronts apart on the grid at the same time are two foci",
             {**_planar(LEFT), **_planar(RIGHT, direction=180.0)}, None, frozenset(),
             [(64, (10, 10)), (64, (13, 27))]),
    FociCase("neighbouring groups whose onsets are 14 s apart are two foci",
             {**_radial(LEFT, (13, 13)), **_radial(NEXT, (14, 22), offset=14.0)}, None, frozenset(),
             [(64, (13, 13)), (64, (14, 22))]),
    FociCase("a column without channels between two groups is bridged",
             {**_planar(LEFT), **_planar(NEXT, offset=_planar(LEFT)[(10, 17)] + 0.1)},
             _without(GRID, [(r, 18) for r in range(1, 65)]), frozenset(), [(128, (10, 10))]),
    FociCase("a masked column is bridged too",
             {**_planar(LEFT), **_planar(NEXT, offset=_planar(LEFT)[(10, 17)] + 0.1)}, None,
             frozenset((r, 18) for r in range(1, 65)), [(128, (10, 10))]),
    FociCase("a recorded column that was not recruited is not bridged",
             {**_planar(LEFT), **_planar(NEXT, offset=_planar(LEFT)[(10, 17)] + 0.1)}, None, frozenset(),
             [(64, (10, 10)), (64, (10, 19))]),
    FociCase("two columns without channels are not bridged",
             {**_planar(LEFT), **_planar(FAR, offset=_planar(LEFT)[(10, 17)] + 0.1)},
             _without(GRID, [(r, c) for r in range(1, 65) for c in (18, 19)]), frozenset(),
             [(64, (10, 10)), (64, (10, 20))]),
]


@pytest.mark.parametrize("case", FOCI_CASES, ids=lambda c: c.name)
def test_foci_are_grouped_on_the_grid_and_in_time(case):
    (episode,), membership = group_episodes(_events(case.latency), sampling_rate=FS, pitch_um=PITCH,
                                            positions=case.positions, masked=case.masked)
    assert [(f.electrodes, (f.onset_row, f.onset_col)) for f in episode.foci] == case.foci
    assert [f.focus for f in episode.foci] == list(range(1, len(case.foci) + 1))
    assert episode.propagation == episode.foci[0].front
    by_focus = {f.focus: set(f.positions) for f in episode.foci}
    assert all((r.row, r.col) in by_focus[r.focus] for r in episode.recruitment)
    assert episode.row()["foci"] == len(case.foci)


def test_two_foci_each_have_their_own_front_and_none_between_them():
    (episode,), _ = group_episodes(_events({**_planar(LEFT, 0.5, 30.0), **_planar(RIGHT, 1.2, 200.0)}),
                                   sampling_rate=FS, pitch_um=PITCH)
    first, second = episode.foci
    assert (first.front.front, second.front.front) == ("planar", "planar")
    assert first.front.speed_ci_low < 0.5 < first.front.speed_ci_high
    assert second.front.speed_mm_s == pytest.approx(1.2, rel=0.05)
    assert abs((second.front.direction_deg - 200.0 + 180) % 360 - 180) < 3.0


CENTRE = (13, 14)


@dataclass(frozen=True)
class OnsetCase:
    name: str
    latency: dict
    early: dict         # electrode: seconds early its detector start comes
    onset: tuple


ONSET_CASES = [
    OnsetCase("an early crossing on a front", _planar(LEFT, 1.2, 30.0), {(14, 15): 0.6}, (10, 10)),
    OnsetCase("an early crossing beside the front's start", _planar(LEFT, 1.2, 30.0), {(11, 11): 0.3}, (10, 10)),
    OnsetCase("several early crossings", _planar(LEFT, 0.3, 0.0), {(12, 15): 0.9, (16, 11): 0.4, (10, 16): 0.2},
              (13, 10)),   # the middle of the first column, all reached at once
    OnsetCase("early crossings at the focus's edge", _planar(LEFT, 1.2, 30.0), {(17, 12): 0.5, (10, 17): 0.3},
              (10, 10)),
    OnsetCase("one electrode in ten crossing early",
              _planar(LEFT, 0.5, 300.0), {p: 0.2 + 0.1 * k for k, p in enumerate(LEFT[3::10])}, (17, 10)),
    OnsetCase("a radial start keeps its time", _radial(LEFT, CENTRE, 0.2), {}, CENTRE),
    OnsetCase("an early crossing at a radial start", _radial(LEFT, CENTRE, 0.2), {CENTRE: 0.5}, CENTRE),
    OnsetCase("an early crossing away from a radial start", _radial(LEFT, CENTRE, 0.5), {(16, 11): 0.8}, CENTRE),
]


@pytest.mark.parametrize("case", ONSET_CASES, ids=lambda c: c.name)
def test_an_isolated_early_crossing_does_not_become_the_onset(case):
    seen = {p: t - case.early.get(p, 0.0) for p, t in case.latency.items()}
    (episode,), _ = group_episodes(_events(seen), sampling_rate=FS, pitch_um=PITCH)
    (focus,) = episode.foci
    assert (focus.onset_row, focus.onset_col) == case.onset
    # The events keep the detector's starts; the screened onsets are those of the front.
    by_position = {(r.row, r.col): r for r in episode.recruitment}
    for p in case.early:
        assert by_position[p].start_s == round((100.0 + seen[p]) * FS) / FS
        assert by_position[p].onset_latency_s - min(r.onset_latency_s for r in episode.recruitment) == \
            pytest.approx(case.latency[p] - min(case.latency.values()), abs=0.02)
    assert focus.front.accepted


def test_screening_leaves_a_disordered_map_alone():
    rng = np.random.default_rng(11)
    times = rng.uniform(0.0, 1.5, len(LEFT))
    assert np.array_equal(robust_onsets(LEFT, times, sampling_rate=FS), times)


def test_foci_csv_has_its_columns_and_reads_back():
    (episode,), _ = group_episodes(_events({**_planar(LEFT), **_radial(RIGHT, (13, 24), offset=5.0)}),
                                   sampling_rate=FS, pitch_um=PITCH)
    text = foci_csv([episode])
    assert text.splitlines()[0] == ",".join(FOCI_COLUMNS) == (
        "episode,focus,onset,onset_row,onset_col,start_s,electrodes,speed_mm_s,speed_ci_low,speed_ci_high,"
        "direction_deg,direction_ci_deg,fit_r2,fit_p,front")


def test_foci_csv_reads_back(tmp_path):
    (episode,), _ = group_episodes(_events({**_planar(LEFT), **_radial(RIGHT, (13, 24), offset=5.0)}),
                                   sampling_rate=FS, pitch_um=PITCH)
    (tmp_path / "foci.csv").write_text(foci_csv([episode]))
    rows = read_foci_csv(tmp_path / "foci.csv")
    assert [(r["focus"], r["onset"], r["front"], r["electrodes"]) for r in rows] == [
        (1, "R10C10", "planar", 64), (2, "R13C24", "radial", 64)]
    assert rows[1]["start_s"] == episode.foci[1].start_s and math.isnan(rows[1]["direction_deg"])
    # The JSON form (NaN written as null) in a line, as the viewer lists it.
    line = describe_foci(json_safe(episode.as_dict()))
    assert line.startswith("focus 1 at R10C10: ") and "focus 2 at R13C24: radial " in line and line.count(", p ") == 2


# Fits: (name, rows, cols, latency, expected front)
_R, _C = np.meshgrid(np.arange(10, 19), np.arange(20, 29), indexing="ij")
_R, _C = _R.ravel(), _C.ravel()
_jitter = np.random.default_rng(5).normal(0.0, 0.002, _R.size)
FIT_CASES = [
    ("too few electrodes", [1, 2, 3, 1], [1, 2, 1, 3], [0.0, 0.1, 0.2, 0.3], "none"),
    ("collinear electrodes", [5] * 9, list(range(1, 10)), [0.1 * c for c in range(9)], "none"),
    ("tied electrodes", _R, _C, np.full(_R.size, 3.0), "none"),
    ("planar", _R, _C, (_C - 20) * 0.042 / 0.8 + _jitter, "planar"),
    ("radial", _R, _C, np.hypot(_R - 14, _C - 23.5) * 0.042 / 0.3 + _jitter, "radial"),
    ("random", _R, _C, np.random.default_rng(2).uniform(0, 1, _R.size), "none"),
]


@pytest.mark.parametrize("name, rows, cols, latency, front", FIT_CASES, ids=[c[0] for c in FIT_CASES])
def test_fronts_are_reported_only_where_the_fit_supports_them(name, rows, cols, latency, front):
    f = fit_front(rows, cols, latency, PITCH)
    assert f.front == front
    if front == "none":
        assert math.isnan(f.speed_mm_s) and math.isnan(f.direction_deg) and math.isnan(f.speed_ci_low)
        assert "no consistent front" in f.describe()
        return
    assert f.fit_p < 0.05 and f.speed_ci_low < f.speed_mm_s < f.speed_ci_high
    truth = 0.8 if front == "planar" else 0.3
    assert f.speed_ci_low <= truth <= f.speed_ci_high and f.speed_mm_s == pytest.approx(truth, rel=0.02)
    if front == "planar":
        assert abs((f.direction_deg + 180) % 360 - 180) < f.direction_ci_deg < 2.0
    else:
        assert f.centre == pytest.approx((14, 23.5), abs=0.1) and math.isnan(f.direction_deg)


def test_the_planar_interval_covers_the_speed_about_as_often_as_it_says():
    rng = np.random.default_rng(8)
    covered = 0
    for _ in range(100):
        latency = ((_C - 20) * math.cos(0.5) + (_R - 10) * math.sin(0.5)) * 0.042 / 1.2 + rng.normal(0, 0.004, _R.size)
        f = fit_front(_R, _C, latency, PITCH)
        covered += f.speed_ci_low <= 1.2 <= f.speed_ci_high
    assert 85 <= covered <= 100


def test_random_latencies_rarely_give_a_front():
    rng = np.random.default_rng(9)
    fronts = sum(fit_front(_R, _C, rng.uniform(0, 2, _R.size), PITCH).accepted for _ in range(100))
    assert fronts <= 12


def test_a_pitch_must_be_positive():
    with pytest.raises(ValueError, match="pitch"):
        fit_front(_R, _C, _C * 0.1, 0.0)
