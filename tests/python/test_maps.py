"""Onset-latency maps: where each electrode lands on the grid, what is marked, what is written."""

import math
from dataclasses import dataclass

import matplotlib
import numpy as np
import pytest

from korvane_tools.episodes import Episode, Recruit, fit_plane, group_episodes
from korvane_tools.maps import animate_recruitment, latency_grid, plot_episodes, plot_latency_map

matplotlib.use("Agg")


def _episode(recruits, number=1):
    recruitment = [Recruit(number, r, c, lat, 10.0 + lat, 30.0, 1) for r, c, lat in recruits]
    first = min(lat for _, _, lat in recruits)
    onset = tuple((r, c) for r, c, lat in recruits if lat == first)
    return Episode(number, "seizure", 10.0, 30.0, onset, math.nan, recruitment, fit_plane(recruitment))


RECRUITS = [(30, 30, 0.0), (30, 31, 0.2), (31, 30, 0.3), (31, 31, 0.5)]
POSITIONS = [(30, 30), (30, 31), (31, 30), (31, 31), (32, 30), (32, 31)]


def test_latency_grid_places_recruited_electrodes_and_keeps_the_others_apart():
    latency, recorded, origin = latency_grid(_episode(RECRUITS), POSITIONS)
    assert origin == 1 and latency.shape == (64, 64)
    assert latency[29, 30] == 0.2 and latency[30, 29] == 0.3
    assert np.count_nonzero(np.isfinite(latency)) == 4
    # Recorded but not recruited: (32, 30) and (32, 31); everything else has no channel.
    assert recorded.sum() == 6 and recorded[31, 29] and recorded[31, 30] and np.isnan(latency[31, 29])


def test_a_zero_position_switches_to_numbering_from_0():
    latency, _, origin = latency_grid(_episode([(0, 0, 0.0), (0, 1, 1.0), (1, 0, 2.0)]), [(0, 0)])
    assert origin == 0 and latency[0, 1] == 1.0


@dataclass(frozen=True)
class Ev:
    row: int
    col: int
    kind: str
    start_s: float
    end_s: float


BLOCK = [(r, c) for r in range(20, 28) for c in range(30, 38)]
_noise = np.random.default_rng(4)
MAP_CASES = {
    "planar": ([(r, c, 0.1 * (c - 30) + 0.05 * (r - 20)) for r, c in BLOCK], "mm/s [", 1, 0),
    "radial": ([(r, c, 0.2 * math.hypot(r - 24, c - 33)) for r, c in BLOCK], "radial", 0, 1),
    "random": ([(r, c, float(t)) for (r, c), t in zip(BLOCK, _noise.uniform(0, 1.5, len(BLOCK)), strict=True)],
               "no consistent front", 0, 0),
    "too few": ([(5, 5, 0.0), (5, 6, 0.01)], "no consistent front", 0, 0),
}


@pytest.mark.parametrize("name", MAP_CASES)
def test_the_map_draws_only_accepted_fronts(name):
    recruits, said, arrows, rings = MAP_CASES[name]
    episodes, _ = group_episodes([Ev(r, c, "seizure", round(10.0 + t, 3), 60.0) for r, c, t in recruits],
                                 sampling_rate=1000.0)
    (episode,) = episodes
    ax = plot_latency_map(episode, [(r, c) for r, c, _ in recruits]).axes[0]
    assert said in ax.get_title()
    if episode.propagation.accepted:
        assert "p < 0.001" in ax.get_title()
    assert len(ax.texts) == arrows
    assert len([line for line in ax.lines if line.get_marker() == "o"]) == rings
    star = [line for line in ax.lines if line.get_marker() == "*"]
    assert len(star) == 1 and [(episode.foci[0].onset_row, episode.foci[0].onset_col)] == \
        list(zip(star[0].get_ydata(), star[0].get_xdata(), strict=True))


def test_each_focus_has_its_star_and_its_line():
    left = [Ev(r, c, "seizure", 10.0 + 0.1 * (c - 10), 60.0) for r in range(10, 16) for c in range(10, 16)]
    right = [Ev(r, c, "seizure", 13.0 + 0.1 * (c - 30), 60.0) for r in range(10, 16) for c in range(30, 36)]
    (episode,), _ = group_episodes(left + right, sampling_rate=1000.0)
    ax = plot_latency_map(episode, [(e.row, e.col) for e in left + right]).axes[0]
    assert "focus 1: " in ax.get_title() and "focus 2: " in ax.get_title()
    star = [line for line in ax.lines if line.get_marker() == "*"][0]
    assert list(star.get_xdata()) == [10, 30] and len(ax.texts) == 2


def test_episodes_figure_caps_its_panels_and_says_so(tmp_path):
    episodes = [_episode(RECRUITS, n) for n in range(1, 11)]
    fig = plot_episodes(episodes, POSITIONS, max_panels=8, title="rec.h5")
    maps = [ax for ax in fig.axes if ax.get_title().startswith("Episode")]
    assert len(maps) == 8 and "first 8 of 10" in fig.get_suptitle()
    fig.savefig(tmp_path / "episodes.png")
    assert (tmp_path / "episodes.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "No seizure-like episodes" in plot_episodes([], POSITIONS).axes[0].texts[0].get_text()


def test_recruitment_animation(tmp_path):
    target = tmp_path / "episode.gif"
    animate_recruitment(_episode(RECRUITS), POSITIONS, target, frames=4)
    assert target.read_bytes()[:6] in (b"GIF89a", b"GIF87a")
    with pytest.raises(ValueError, match=".gif or .mp4"):
        animate_recruitment(_episode(RECRUITS), POSITIONS, tmp_path / "episode.avi")

