"""Onset-latency maps: where each electrode lands on the grid, what is marked, what is written."""

import math

import matplotlib
import numpy as np
import pytest

from korvane_tools.episodes import Episode, Recruit, fit_plane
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


def test_the_map_marks_the_onset_and_draws_the_direction():
    fig = plot_latency_map(_episode(RECRUITS), POSITIONS)
    ax = fig.axes[0]
    star = [line for line in ax.lines if line.get_marker() == "*"]
    assert len(star) == 1 and list(star[0].get_xdata()) == [30] and list(star[0].get_ydata()) == [30]
    assert "mm/s toward" in ax.get_title() and len(ax.texts) == 1     # the arrow
    # Spread outward from a central focus: a plane explains almost nothing, and the map says so.
    radial = _episode([(r, c, math.hypot(r - 12, c - 12)) for r in range(10, 15) for c in range(10, 15)])
    assert radial.propagation.fit_r2 < 0.1
    assert "not a straight front" in plot_latency_map(radial, []).axes[0].get_title()
    assert "not a straight front" not in ax.get_title()
    undetermined = _episode([(5, 5, 0.0), (5, 6, 0.0)])
    assert "not determined" in plot_latency_map(undetermined, [(5, 5), (5, 6)]).axes[0].get_title()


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

