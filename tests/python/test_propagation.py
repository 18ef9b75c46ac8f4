"""Ground truth of spreading episodes: planted focus, order, speed and direction recovered.

Tolerances, for fronts whose neighbouring electrodes are reached at least ten samples apart:
the onset electrode exactly, the order of recruitment with a rank correlation of at least 0.98,
the speed within 5 % and the direction within 3 degrees. The detector places an event's start on
the first confirmed discharge, within a sample or two of the planted spike.
"""

import json

import pytest
from scipy.stats import spearmanr

import korvane
from korvane_tools import synth
from korvane_tools.events import events_table, read_events_csv
from korvane_tools.commands import main
from korvane_tools.episodes import group_episodes, read_episodes_csv, read_recruitment_csv


def angle_between(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


@pytest.mark.parametrize("channels, fs, seconds, speed, direction, pitch", [
    (100, 100.0, 400.0, 0.2, 30.0, 42.0),
    (64, 250.0, 330.0, 1.0, 200.0, 42.0),
    (81, 100.0, 330.0, 0.5, 300.0, 100.0),
])
def test_planted_spread_is_recovered(tmp_path, capsys, channels, fs, seconds, speed, direction, pitch):
    path = tmp_path / "spread.h5"
    assert main(["make-recording", str(path), "--channels", str(channels), "--fs", str(fs), "--seconds",
                 str(seconds), "--seed", "5", "--propagation", f"{speed},{direction}", "--pitch-um", str(pitch),
                 "--quiet"]) == 0
    assert "spreading" in capsys.readouterr().out
    planted = json.loads(synth.planted_path(path).read_text())
    assert len(planted["episodes"]) >= 2

    results = korvane.processAllChannels(str(path), True, str(tmp_path))
    episodes, _ = group_episodes(events_table(results), pitch_um=pitch)
    assert len(episodes) == len(planted["episodes"])
    rows, cols = synth.grid_positions(channels)
    planted_latency = dict(zip(zip(rows.tolist(), cols.tolist(), strict=True),
                               synth.spread_latencies(rows, cols, synth.Spread(speed, direction, pitch)), strict=True))
    for want, got in zip(planted["episodes"], episodes, strict=True):
        assert got.kind == "seizure" and got.electrodes == channels
        assert [{"row": r, "col": c} for r, c in got.onset] == want["onset"]
        assert got.start_s == pytest.approx(want["start_s"], abs=2.0 / fs)
        order = [(planted_latency[(r.row, r.col)], r.latency_s) for r in got.recruitment]
        assert spearmanr(*zip(*order, strict=True)).statistic >= 0.98
        assert got.propagation.speed_mm_s == pytest.approx(speed, rel=0.05)
        assert abs(angle_between(got.propagation.direction_deg, direction)) < 3.0
        assert got.propagation.fit_r2 > 0.95


def test_planted_episodes_are_deterministic_and_refuse_what_they_cannot_hold(tmp_path):
    a = synth.plan_propagation(25, 100.0, 300.0, 9, synth.Spread(0.3, 45.0))
    b = synth.plan_propagation(25, 100.0, 300.0, 9, synth.Spread(0.3, 45.0))
    assert a.events == b.events and a.episodes == b.episodes
    assert all(ev.kind == "seizure" for ev in a.events)
    for spread, message in [(synth.Spread(0.0), "speed"), (synth.Spread(-1.0), "speed"),
                            (synth.Spread(1.0, float("nan")), "direction"), (synth.Spread(1.0, 0.0, 0.0), "pitch")]:
        with pytest.raises(synth.SynthError, match=message):
            synth.plan_propagation(25, 100.0, 300.0, 9, spread)
    with pytest.raises(synth.SynthError, match="cannot be combined"):
        synth.make_recording(tmp_path / "x.h5", 25, 100.0, 600.0, 1, status_epilepticus=True,
                             propagation=synth.Spread())


@pytest.mark.parametrize("value", ["fast", "1,2,3", "0.2,north"])
def test_make_recording_refuses_a_malformed_propagation(tmp_path, capsys, value):
    with pytest.raises(SystemExit) as stop:
        main(["make-recording", str(tmp_path / "x.h5"), "--channels", "4", "--fs", "100", "--seconds", "200",
              "--seed", "1", "--propagation", value, "--quiet"])
    assert stop.value.code == 2
    assert "--propagation takes" in capsys.readouterr().err


def test_analyze_writes_the_planted_spread(tmp_path, capsys):
    path = tmp_path / "spread.h5"
    synth.make_recording(path, 64, 100.0, 330.0, 8, propagation=synth.Spread(0.25, 60.0, 50.0))
    planted = json.loads(synth.planted_path(path).read_text())
    out = tmp_path / "analysis"
    assert main(["analyze", str(path), "--out", str(out), "--pitch-um", "50", "--animate", "--quiet"]) == 0
    assert f"episodes    {len(planted['episodes'])} seizure-like" in capsys.readouterr().out
    rows = read_episodes_csv(out / "episodes.csv")
    assert [r["onset"] for r in rows] == [" ".join(f"R{o['row']}C{o['col']}" for o in e["onset"])
                                          for e in planted["episodes"]]
    for row in rows:
        assert row["speed_mm_s"] == pytest.approx(0.25, rel=0.05)
        assert abs(angle_between(row["direction_deg"], 60.0)) < 3.0
    recruits = read_recruitment_csv(out / "recruitment.csv")
    assert len(recruits) == 64 * len(rows) and min(r.latency_s for r in recruits) == 0.0
    summary = json.loads((out / "summary.json").read_text())
    assert summary["episode_settings"] == {"tolerance_s": 2.0, "pitch_um": 50.0}
    gifs = [f"episode-{n}.gif" for n in range(1, len(rows) + 1)]
    assert summary["files"][-len(gifs):] == gifs
    assert all((out / name).read_bytes()[:6] == b"GIF89a" for name in gifs)
    assert not [p for p in out.iterdir() if p.name.startswith(".")]
    events_json = json.loads((out / "events.json").read_text())
    assert [e["onset"] for e in events_json["episodes"]] == [e["onset"] for e in planted["episodes"]]
    assert (out / "episodes.png").read_bytes()[:4] == b"\x89PNG"
    # Every event carries its statistics, and its episode is the one its electrode was recruited in.
    events = read_events_csv(out / "events.csv")
    assert events and all(e.discharges >= 2 and e.peak_abs > 0 and e.line_length > 0 for e in events)
    recruited_in = {(r.row, r.col, r.start_s): r.episode for r in recruits}
    assert all(recruited_in[(e.row, e.col, e.start_s)] == e.episode for e in events)


@pytest.mark.parametrize("option, value", [("--pitch-um", "0"), ("--pitch-um", "nan"), ("--episode-tolerance", "-1")])
def test_analyze_refuses_unusable_episode_settings(tmp_path, capsys, option, value):
    with pytest.raises(SystemExit) as stop:
        main(["analyze", str(tmp_path / "missing.h5"), option, value, "--quiet"])
    assert stop.value.code == 2 and option in capsys.readouterr().err
