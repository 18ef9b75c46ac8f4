"""Delay maps of single discharges: the deepest sample near where each discharge is expected."""

import numpy as np
import pytest

from korvane_tools.waves import delay_maps

FS = 1000.0


def _signals(delays_s, times_s, frames=3000, depth=20.0, seed=0):
    """Noise of unit deviation with one sharp negative spike per discharge, moved by each electrode's delay."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((len(delays_s), frames))
    for e, d in enumerate(delays_s):
        for t in times_s:
            if np.isfinite(d):
                k = int(round((t + d) * FS))
                x[e, k - 2:k + 3] -= depth * np.array([0.3, 0.8, 1.0, 0.8, 0.3])
    return x


@pytest.mark.parametrize("delays, expected, found", [
    ([0.0, 0.01, 0.02, 0.035], [0.0, 0.0, 0.0, 0.0], [0.0, 0.01, 0.02, 0.035]),
    # The expected lag places the window; a spike outside it is not this discharge's.
    ([0.0, 0.01, 0.2, 0.03], [0.0, 0.0, 0.0, 0.0], [0.0, 0.01, np.nan, 0.03]),
    ([0.0, 0.01, 0.2, 0.03], [0.0, 0.0, 0.19, 0.0], [0.0, 0.01, 0.2, 0.03]),
    # An electrode without the discharge gives no delay.
    ([0.0, np.nan, 0.02, 0.03], [0.0, 0.0, 0.0, 0.0], [0.0, np.nan, 0.02, 0.03]),
])
def test_each_discharge_gives_each_electrodes_delay(delays, expected, found):
    times = [0.5, 1.3, 2.2]
    maps = delay_maps(_signals(delays, times), FS, 0, np.array(expected), 1000)
    assert [t for t, _ in maps] == pytest.approx([1.0 + t for t in times])
    for _, got in maps:
        np.testing.assert_allclose(got, found, atol=1.5 / FS)


def test_noise_alone_has_no_discharges():
    assert delay_maps(_signals([np.nan] * 4, []), FS, 0, np.zeros(4), 0) == []


def test_planted_interictal_discharges_are_radial_waves(tmp_path):
    from korvane_tools import synth
    from korvane_tools.engine import Recording
    from korvane_tools.events import events_table
    from korvane_tools.waves import discharge_waves

    path = tmp_path / "discharges.h5"
    planted = synth.make_recording(path, 144, 100.0, 400.0, 3)
    with Recording(str(path)) as rec:
        waves = discharge_waves(rec, events_table(rec.analyze()), 42.0)
    starts = [s for focus in planted["foci"] for kind, s, _ in focus["events"] if kind == "discharge"]
    assert starts and len(waves) == len(starts)
    for start, wave in zip(sorted(starts), sorted(waves, key=lambda w: w.time_s), strict=True):
        assert abs(wave.time_s - start) < 0.05 and wave.front.front == "radial" and wave.front.fit_p < 0.05
        # Planted: 50 ms per electrode outward (0.84 mm/s), rounded to the 10 ms samples.
        assert wave.front.speed_mm_s == pytest.approx(0.84, rel=0.1)
        assert (wave.episode, wave.focus) == (0, 0)
