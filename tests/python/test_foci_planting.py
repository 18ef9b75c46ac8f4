"""Planted foci: what make-recording writes for them, and what the analysis finds of them."""

import json
import math

import numpy as np
import pytest

from korvane_tools import foci_planting, synth
from korvane_tools.engine import Recording
from korvane_tools.episodes import read_foci_csv
from korvane_tools.run import analyze_recording
from korvane_tools.waves import WAVE_COLUMNS


def angle_between(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


@pytest.fixture(scope="module")
def planted(tmp_path_factory):
    """Two foci (one planar, one radial) on 324 channels at 1 kHz, with early noise and dead electrodes
    made frequent enough to show in a short recording."""
    folder = tmp_path_factory.mktemp("foci")
    path = folder / "foci.h5"
    scenario = foci_planting.random_scenario(324, 2, 2, radius=3.0, early_noise=0.05, dead=0.03)
    summary = synth.make_recording(path, 324, 1000.0, 230.0, 2, scenario=scenario)
    out = folder / "analysis"
    analyze_recording(path, out, figure=False)
    return path, summary, out


def test_the_planted_summary_holds_every_focus_noise_sample_and_dead_electrode(planted):
    path, summary, _ = planted
    assert summary == json.loads(synth.planted_path(path).read_text())
    assert sorted(f["front"] for f in summary["foci"]) == ["planar", "radial"]
    assert all(f["speed_mm_s"] > 0 and f["electrodes"] for f in summary["foci"])
    assert summary["episodes"] and all(len(e["foci"]) == 2 for e in summary["episodes"])
    noise = [n for e in summary["episodes"] for n in e["early_noise"]]
    dead_electrodes = summary["foci_scenario"]["dead"]
    assert noise and len(dead_electrodes) == round(0.03 * 324)
    with Recording(str(path)) as rec:
        fs = rec.sampling_rate
        dead = rec.read([tuple(d) for d in dead_electrodes], start=0, stop=rec.frames)
        assert np.all(dead == dead[:, :1])
        # Each early noise sample stands far above the noise around it (the values are in physical units).
        for n in noise:
            at = int(round(n["time_s"] * fs))
            x = rec.read([(n["row"], n["col"])], start=at - 100, stop=at + 101)[0]
            sd = 1.4826 * np.median(np.abs(x - np.median(x)))
            assert x[100] - np.median(x) > 4.5 * sd
    # The same seed and scenario give the same plan.
    scenario = foci_planting.random_scenario(324, 2, 2, radius=3.0, early_noise=0.05, dead=0.03)
    a = foci_planting.plan_foci(324, 1000.0, 230.0, 2, scenario)
    assert a.events == foci_planting.plan_foci(324, 1000.0, 230.0, 2, scenario).events


def test_the_analysis_finds_each_planted_focus_with_its_onset_and_front(planted):
    _, summary, out = planted
    found = read_foci_csv(out / "foci.csv")
    for number, episode in enumerate(summary["episodes"], start=1):
        mine = [f for f in found if f["episode"] == number]
        assert len(mine) == len(episode["foci"])
        for want in episode["foci"]:
            got = min(mine, key=lambda f: math.hypot(f["onset_row"] - want["onset"]["row"],
                                                     f["onset_col"] - want["onset"]["col"]))
            assert math.hypot(got["onset_row"] - want["onset"]["row"], got["onset_col"] - want["onset"]["col"]) <= 1.0
            assert got["front"] == want["front"] and got["fit_p"] < 0.05
            assert got["speed_mm_s"] == pytest.approx(want["speed_mm_s"], rel=0.1)
            if want["front"] == "planar":
                assert abs(angle_between(got["direction_deg"], want["direction_deg"])) < 5.0


def test_every_discharge_of_a_planted_focus_is_a_wave_with_its_front(planted):
    _, summary, out = planted
    lines = (out / "waves.csv").read_text().splitlines()
    assert lines[0] == ",".join(WAVE_COLUMNS)
    rows = [dict(zip(WAVE_COLUMNS, line.split(","), strict=True)) for line in lines[1:]]
    assert len(rows) >= 20 and all(float(r["fit_p"]) < 0.05 for r in rows)
    speeds = {f["front"]: f["speed_mm_s"] for f in summary["foci"]}
    for front, speed in speeds.items():
        found = [float(r["speed_mm_s"]) for r in rows if r["front"] == front]
        assert found and np.median(found) == pytest.approx(speed, rel=0.1)


@pytest.mark.parametrize("change, message", [
    ({"front": "spiral"}, "front"), ({"speed_mm_s": 0.0}, "speed"),
])
def test_unusable_scenarios_are_refused(change, message):
    focus = foci_planting.PlantedFocus(20, 20, 3.0, "planar", 1.0, 0.0)
    bad = foci_planting.Scenario((foci_planting.PlantedFocus(**{**focus.__dict__, **change}),))
    with pytest.raises(synth.SynthError, match=message):
        foci_planting.plan_foci(100, 1000.0, 200.0, 1, bad)
    with pytest.raises(synth.SynthError, match="hold no"):
        foci_planting.random_scenario(64, 1, 3)


def test_make_recording_plants_foci_and_refuses_what_it_cannot(tmp_path, capsys):
    from korvane_tools.commands import main

    path = tmp_path / "foci.h5"
    assert main(["make-recording", str(path), "--channels", "324", "--fs", "100", "--seconds", "200", "--seed", "3",
                 "--foci", "2"]) == 0
    said = capsys.readouterr().out
    planted = json.loads(synth.planted_path(path).read_text())
    for focus in planted["foci"]:
        assert f"focus       ({focus['row']}, {focus['col']}): {focus['front']} front at" in said
    for extra, message in [(["--foci", "0"], "--foci must be"), (["--foci", "9"], "hold no"),
                           (["--foci", "2", "--propagation", "0.5"], "choose one")]:
        with pytest.raises(SystemExit) as stop:
            main(["make-recording", str(tmp_path / "x.h5"), "--channels", "324", "--fs", "100", "--seconds", "200",
                  "--seed", "3", *extra])
        assert stop.value.code == 2 and message in capsys.readouterr().err
