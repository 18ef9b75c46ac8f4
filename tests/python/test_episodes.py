"""Slice-wide episodes: grouping of per-electrode events, onset and latency, plane fit of the spread."""

import math
from dataclasses import dataclass

import numpy as np
import pytest

from korvane_tools.episodes import (
    Recruit, channel_label, episodes_csv, fit_plane, group_episodes, read_episodes_csv, read_recruitment_csv,
    recruitment_csv,
)


@dataclass(frozen=True)
class Ev:
    row: int
    col: int
    kind: str
    start_s: float
    end_s: float


def _sz(row, col, start, end):
    return Ev(row, col, "seizure", start, end)


@dataclass(frozen=True)
class GroupCase:
    name: str
    events: list
    tolerance_s: float
    # Per episode: (kind, start, end, electrodes, onset positions)
    episodes: list
    membership: list


GROUP_CASES = [
    GroupCase("overlapping events of different electrodes form one episode",
              [_sz(1, 1, 10.0, 30.0), _sz(1, 2, 12.0, 31.0), _sz(2, 1, 11.0, 29.0)], 0.0,
              [("seizure", 10.0, 31.0, 3, ((1, 1),))], [1, 1, 1]),
    GroupCase("a chain through neighbours in time joins events that do not overlap each other",
              [_sz(1, 1, 0.0, 10.0), _sz(1, 2, 9.0, 20.0), _sz(1, 3, 19.5, 30.0)], 0.0,
              [("seizure", 0.0, 30.0, 3, ((1, 1),))], [1, 1, 1]),
    GroupCase("a gap equal to the tolerance still joins; a larger gap opens the next episode",
              [_sz(1, 1, 0.0, 10.0), _sz(1, 2, 12.0, 20.0), _sz(1, 3, 22.5, 30.0)], 2.0,
              [("seizure", 0.0, 20.0, 2, ((1, 1),)), ("seizure", 22.5, 30.0, 1, ((1, 3),))], [1, 1, 2]),
    GroupCase("the episode reaches as far as its longest event, not its last one",
              [_sz(1, 1, 0.0, 50.0), _sz(1, 2, 5.0, 8.0), _sz(1, 3, 45.0, 60.0)], 0.0,
              [("seizure", 0.0, 60.0, 3, ((1, 1),))], [1, 1, 1]),
    GroupCase("equal earliest starts are all onset electrodes",
              [_sz(3, 4, 5.0, 20.0), _sz(1, 2, 5.0, 18.0), _sz(2, 2, 5.5, 21.0)], 0.0,
              [("seizure", 5.0, 21.0, 3, ((1, 2), (3, 4)))], [1, 1, 1]),
    GroupCase("kinds are grouped apart and discharges not at all; numbering follows start",
              [Ev(1, 1, "status_epilepticus", 100.0, 500.0), _sz(1, 2, 150.0, 170.0),
               Ev(1, 3, "discharge", 160.0, 162.0), _sz(1, 1, 20.0, 40.0)], 0.0,
              [("seizure", 20.0, 40.0, 1, ((1, 1),)), ("status_epilepticus", 100.0, 500.0, 1, ((1, 1),)),
               ("seizure", 150.0, 170.0, 1, ((1, 2),))], [2, 3, None, 1]),
    GroupCase("two events of one electrode in one episode count it once, from its first start",
              [_sz(1, 1, 0.0, 10.0), _sz(1, 2, 2.0, 30.0), _sz(1, 1, 11.0, 25.0)], 2.0,
              [("seizure", 0.0, 30.0, 2, ((1, 1),))], [1, 1, 1]),
    GroupCase("no events, no episodes", [], 2.0, [], []),
]


@pytest.mark.parametrize("case", GROUP_CASES, ids=lambda c: c.name)
def test_grouping(case):
    episodes, membership = group_episodes(case.events, tolerance_s=case.tolerance_s)
    got = [(e.kind, e.start_s, e.end_s, e.electrodes, e.onset) for e in episodes]
    assert got == case.episodes
    assert [e.episode for e in episodes] == list(range(1, len(episodes) + 1))
    assert membership == case.membership


@pytest.mark.parametrize("fs", [100.0, 250.0, 1000.0, 10000.0, 333.3])
@pytest.mark.parametrize("end_sample", [25404, 7, 1234567])
@pytest.mark.parametrize("extra, joins", [(-1, True), (0, True), (1, False)], ids=["below", "exactly", "above"])
def test_the_tolerance_is_decided_in_whole_samples(fs, end_sample, extra, joins):
    # Times as the detector gives them: a sample number over the rate (254.04 + 2.0 < 256.04 in doubles).
    tolerance = round(2.0 * fs)
    start = end_sample + tolerance + extra
    events = [_sz(1, 1, (end_sample - 500) / fs, end_sample / fs), _sz(1, 2, start / fs, (start + 300) / fs)]
    episodes, membership = group_episodes(events, tolerance_s=2.0, sampling_rate=fs)
    assert membership == ([1, 1] if joins else [1, 2])


def test_a_tolerance_between_samples_is_rounded_once():
    # 0.0149 s at 100 Hz is one sample: a gap of one sample joins, two do not.
    events = [_sz(1, 1, 0.0, 1.0), _sz(1, 2, 1.01, 2.0), _sz(1, 3, 2.02, 3.0)]
    _, membership = group_episodes(events, tolerance_s=0.0149, sampling_rate=100.0)
    assert membership == [1, 1, 2]
    with pytest.raises(ValueError, match="sampling rate"):
        group_episodes(events, sampling_rate=0.0)


def test_masked_electrodes_belong_to_no_episode():
    events = [_sz(1, 1, 0.0, 10.0), _sz(1, 2, 11.0, 20.0), _sz(1, 3, 19.0, 30.0)]
    episodes, membership = group_episodes(events, tolerance_s=0.5, masked={(1, 2)})
    assert membership == [1, None, 2] and [e.electrodes for e in episodes] == [1, 1]


def test_recruitment_latencies_spans_and_intervals():
    events = [_sz(1, 1, 10.0, 30.0), _sz(1, 2, 12.5, 31.0), _sz(1, 1, 31.5, 33.0),
              _sz(5, 5, 100.0, 120.0), _sz(5, 6, 101.0, 119.0)]
    (first, second), _ = group_episodes(events, tolerance_s=1.0)
    assert [(r.row, r.col, r.latency_s, r.start_s, r.end_s, r.events) for r in first.recruitment] == [
        (1, 1, 0.0, 10.0, 33.0, 2), (1, 2, 2.5, 12.5, 31.0, 1)]
    assert math.isnan(first.interval_s) and second.interval_s == 100.0 - 33.0
    row = first.row()
    assert row["onset"] == "R1C1" and row["duration_s"] == 23.0 and row["electrodes"] == 2


@pytest.mark.parametrize("events, tolerance, message", [
    ([_sz(1, 1, 5.0, 4.0)], 2.0, "start 5.0 and end 4.0"),
    ([_sz(1, 1, math.nan, 4.0)], 2.0, "start nan"),
    ([], -1.0, "tolerance"),
    ([], math.inf, "tolerance"),
])
def test_unusable_events_and_tolerances_are_refused(events, tolerance, message):
    with pytest.raises(ValueError, match=message):
        group_episodes(events, tolerance_s=tolerance)


def angle_between(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


def _recruits(latency_of, positions):
    return [Recruit(1, r, c, latency_of(r, c), 0.0, 1.0, 1) for r, c in positions]


BLOCK = [(r, c) for r in range(10, 18) for c in range(20, 28)]


@pytest.mark.parametrize("speed, direction", [(0.2, 30.0), (1.5, 135.0), (0.05, 270.0), (3.0, 0.0)])
def test_the_plane_of_a_straight_front_gives_its_speed_and_direction(speed, direction):
    pitch_um = 60.0
    ux, uy = math.cos(math.radians(direction)), math.sin(math.radians(direction))

    def latency(r, c):
        return ((c - 20) * ux + (r - 10) * uy) * pitch_um / 1000.0 / speed + 7.0

    p = fit_plane(_recruits(latency, BLOCK), pitch_um)
    assert p.speed_mm_s == pytest.approx(speed, rel=1e-9)
    assert angle_between(p.direction_deg, direction) == pytest.approx(0.0, abs=1e-7)
    assert p.fit_r2 == pytest.approx(1.0) and p.fit_rms_s < 1e-9 and p.fit_electrodes == len(BLOCK)


def test_the_fit_reports_its_quality_on_noisy_latencies():
    rng = np.random.default_rng(3)
    noise = dict(zip(BLOCK, rng.normal(0.0, 0.02, len(BLOCK)), strict=True))
    p = fit_plane(_recruits(lambda r, c: 0.1 * (c - 20) + noise[(r, c)], BLOCK), 100.0)
    assert p.speed_mm_s == pytest.approx(1.0, rel=0.05) and abs(angle_between(p.direction_deg, 0.0)) < 3.0
    assert 0.9 < p.fit_r2 < 1.0 and p.fit_rms_s == pytest.approx(0.02, rel=0.25)


@pytest.mark.parametrize("positions, latency", [
    ([(1, 1), (1, 2)], lambda r, c: float(c)),                      # two electrodes
    ([(1, 1), (1, 2), (1, 3), (1, 4)], lambda r, c: float(c)),      # all on one row
    ([(1, 1), (2, 5), (4, 2)], lambda r, c: 3.0),                   # simultaneous onset
])
def test_an_undetermined_plane_gives_nan(positions, latency):
    p = fit_plane(_recruits(latency, positions))
    assert math.isnan(p.speed_mm_s) and math.isnan(p.direction_deg) and math.isnan(p.fit_r2)
    assert p.fit_electrodes == len(positions)


@pytest.mark.parametrize("pitch", [0.0, -42.0, math.nan])
def test_a_pitch_must_be_positive(pitch):
    with pytest.raises(ValueError, match="pitch"):
        fit_plane(_recruits(lambda r, c: float(c), BLOCK), pitch)


def test_channel_labels():
    assert [channel_label(r, c) for r, c in [(1, 1), (64, 7), (np.int32(12), np.int32(30))]] == \
        ["R1C1", "R64C7", "R12C30"]


def test_episode_files_read_back_to_the_very_values(tmp_path):
    events = [_sz(1, 1, 0.1 + 0.2, 30.0), _sz(1, 2, 1 / 3, 31.0), _sz(2, 1, 0.7, 29.0), _sz(4, 4, 100.0, 120.0)]
    episodes, _ = group_episodes(events)
    (tmp_path / "episodes.csv").write_text(episodes_csv(episodes))
    (tmp_path / "recruitment.csv").write_text(recruitment_csv(episodes))
    rows = read_episodes_csv(tmp_path / "episodes.csv")
    for got, episode in zip(rows, episodes, strict=True):
        want = episode.row()
        assert got.keys() == want.keys()
        for key, value in want.items():
            assert got[key] == value or (math.isnan(got[key]) and math.isnan(value)), key
    assert read_recruitment_csv(tmp_path / "recruitment.csv") == [r for e in episodes for r in e.recruitment]
