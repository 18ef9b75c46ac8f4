"""Planted truth for quality, spectra and high-frequency oscillations: reproducible, and leaving
the rest of the plan as it was."""

import h5py
import numpy as np
import pytest

from korvane_tools import synth


def raw(path):
    with h5py.File(path, "r") as f:
        return f["3BData/Raw"][:]


@pytest.mark.parametrize("options", [{"bad_electrodes": True}, {"oscillations": True}, {"hfo_bursts": True},
                                     {"bad_electrodes": True, "oscillations": True, "hfo_bursts": True}])
def test_planting_is_seeded_and_keeps_the_planned_events(tmp_path, options):
    plain = synth.make_recording(tmp_path / "plain.h5", 49, 1000.0, 200.0, 3)
    first = synth.make_recording(tmp_path / "a.h5", 49, 1000.0, 200.0, 3, **options)
    again = synth.make_recording(tmp_path / "b.h5", 49, 1000.0, 200.0, 3, **options)
    assert first == again
    np.testing.assert_array_equal(raw(tmp_path / "a.h5"), raw(tmp_path / "b.h5"))
    assert first["events"] == plain["events"]
    names = {"bad_electrodes": "bad_electrodes", "oscillations": "oscillations", "hfo_bursts": "hfo_bursts"}
    assert {names[k] for k in options} <= set(first)


def test_hfo_bursts_are_gabor_bursts_of_their_cycle_count(tmp_path):
    summary = synth.make_recording(tmp_path / "h.h5", 9, 2000.0, 200.0, 1, hfo_bursts=True)
    bursts = summary["hfo_bursts"]
    assert {b["band"] for b in bursts} == {"ripple", "fast_ripple"}
    for b in bursts:
        assert (b["offset_s"] - b["onset_s"]) * b["frequency_hz"] == pytest.approx(b["cycles"])
        assert b["onset_s"] > synth.QUIET_END_S
        assert (80 <= b["frequency_hz"] < 250) == (b["band"] == "ripple")


def test_hfo_bursts_need_a_kilohertz():
    with pytest.raises(synth.SynthError, match="at least 1000 Hz"):
        synth.make_recording("/nonexistent/x.h5", 9, 500.0, 200.0, 1, hfo_bursts=True)
