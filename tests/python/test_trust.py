"""Trusting a detection: warnings about the baseline, provenance, the review figure's refusals."""

import json
import math
import os
import re
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest

from korvane_tools import provenance, synth, trust
from korvane_tools.channel_figure import aligned_moving_variance, figure_format, frame_range


def _first_usable_start(frames, fs):
    """Straight from the search's rules: the window starts, then the first one tried that is usable."""
    t_last = (frames - 1) / fs
    window = int(math.ceil(60 * fs + 60 * fs))
    bound = math.floor(60 * fs * math.floor(0.25 * t_last))
    s_last = None if bound > 2**31 - 1 else int(bound) - window + 1
    s = int(math.ceil(15 * fs))
    if s_last is not None and s > s_last:
        return None
    return s if min(frames - 1, s + window - 1) > s else None


@pytest.mark.parametrize("fs", [1.0, 2.5, 100.0, 1000.0, 20000.0])
def test_baseline_possible_matches_the_search_rules_around_the_limit(fs):
    # About 15 s is the edge at every rate; s_last rules out under 12 s, the end of signal beyond.
    for seconds in (0.0, 5.0, 11.9, 12.0, 14.9, 15.0, 15.01, 15.5, 16.0, 30.0, 150.0):
        for frames in {max(0, int(seconds * fs) + d) for d in (-1, 0, 1, 2)}:
            expected = frames >= 2 and _first_usable_start(frames, fs) is not None
            assert trust.baseline_possible(frames, fs) == expected, (frames, fs)


def test_baseline_possible_is_false_for_unusable_rates():
    assert not trust.baseline_possible(100000, 0.5)
    assert not trust.baseline_possible(100000, float("nan"))


def _channel(row, col, events=(), alternative=(), alt_window=(200.0, 320.0), discharges=0, alt_discharges=0,
             **diagnostics):
    """A result: seizure-like events (start, end) and a number of discharge events of the searched
    detection and of the one with the quietest window pinned (None: no alternative)."""
    base = {"has_baseline": True, "baseline_start": 15.0, "baseline_end": 135.0, "baseline_pass": 5,
            "baseline_cut_short": False, "baseline_mean": 1.0, "baseline_variance": 0.57, "quietest_variance": 0.5}
    alt = None if alternative is None else {
        "baseline_start": alt_window[0], "baseline_end": alt_window[1],
        "SzTimes": [[s, e, 0.1] for s, e in alternative],
        "DischargeTimes": [[300.0 + k, 300.5 + k, 0.1] for k in range(alt_discharges)], "SETimes": []}
    return SimpleNamespace(row=row, col=col, SzTimes=[[s, e, 0.1] for s, e in events],
                           DischargeTimes=[[300.0 + k, 300.5 + k, 0.1] for k in range(discharges)], SETimes=[],
                           diagnostics={**base, **diagnostics}, alternative=alt)


@pytest.mark.parametrize("setting, codes", [
    ({}, []),
    # The detection with the quietest window pinned: events appear, vanish, or change in time.
    ({"alternative": [(200.0, 240.0)]}, ["baseline-may-hold-activity"]),
    ({"events": [(200.0, 240.0)], "alternative": []}, ["baseline-may-hold-activity"]),
    ({"events": [(200.0, 240.0)], "alternative": [(200.0, 254.0)]}, ["baseline-may-hold-activity"]),  # 40 s against 54 s
    ({"events": [(200.0, 240.0)], "alternative": [(200.0, 252.0)]}, []),  # 40 s against 52 s: within 25 %
    ({"events": [(200.0, 240.0)], "alternative": [(200.0, 240.0)]}, []),
    # Discharge events: one more or less on a quiet channel is the noise at the threshold; two are activity.
    ({"discharges": 0, "alt_discharges": 1}, []),
    ({"discharges": 1, "alt_discharges": 0}, []),
    ({"discharges": 0, "alt_discharges": 2}, ["baseline-may-hold-activity"]),
    ({"discharges": 3, "alt_discharges": 0}, ["baseline-may-hold-activity"]),
    # Without an alternative (processAllChannels, a pinned baseline) nothing can be compared.
    ({"events": [(200.0, 240.0)], "alternative": None}, []),
    ({"baseline_pass": 6}, []),
    ({"baseline_pass": 7}, ["baseline-after-first-pass"]),
    ({"baseline_cut_short": True, "quietest_variance": None}, ["baseline-in-cut-short-window"]),
    # Pinned windows have pass 0; a channel without a baseline gives no baseline warning.
    ({"baseline_pass": 0}, []),
    ({"has_baseline": False, "alternative": [(200.0, 240.0)], "baseline_pass": 0}, []),
])
def test_warning_criteria(setting, codes):
    found = trust.analysis_warnings([_channel(3, 4), _channel(5, 6, **setting)], 42000, 100.0)
    assert [w["code"] for w in found] == codes
    for warning in found:
        assert warning["channels"] == [[5, 6]]
        assert set(warning) == {"code", "message", "channels"}


@pytest.mark.parametrize("witnesses, window, named", [
    (2, (15.0, 135.0), True),
    (1, (15.0, 135.0), False),      # one odd electrode does not flag the others
    (2, (150.0, 270.0), False),     # their events lie outside this channel's window
])
def test_a_busy_channel_is_named_when_other_channels_find_activity_in_its_window(witnesses, window, named):
    # A busy channel: both its detections agree (no quiet window of its own to compare with).
    busy = _channel(1, 1, events=[(300.0, 330.0)], alternative=[(300.0, 330.0)], baseline_start=window[0],
                    baseline_end=window[1])
    quiet = [_channel(2, k, alternative=[(40.0, 60.0)]) for k in range(witnesses)]
    elsewhere = _channel(3, 3, baseline_start=150.0, baseline_end=270.0)
    found = {w["code"]: w for w in trust.analysis_warnings([busy, *quiet, elsewhere], 42000, 100.0)}
    assert found["baseline-may-hold-activity"]["channels"] == ([[1, 1]] if named else []) + [[2, k] for k in
                                                                                           range(witnesses)]


def test_a_too_short_recording_gives_one_warning_naming_every_channel():
    found = trust.analysis_warnings([_channel(1, 2, has_baseline=False), _channel(1, 3, has_baseline=False)],
                                     1500, 100.0)
    assert [w["code"] for w in found] == ["recording-too-short"]
    assert found[0]["channels"] == [[1, 2], [1, 3]]
    assert "15 s" in found[0]["message"]
    assert trust.format_warning(found[0]).startswith("recording-too-short: ")


def test_format_warning_lists_the_first_channels():
    warning = {"code": "baseline-may-hold-activity", "message": "m", "channels": [[1, k] for k in range(10)]}
    assert trust.format_warning(warning, limit=2) == "baseline-may-hold-activity: m; (Row, Col) (1, 0), (1, 1) and 8 more"


def test_early_bursts_leave_the_rest_of_the_plan_unchanged():
    plain = synth.plan_recording(9, 100.0, 300.0, 5)
    for polarity, sign in (("negative", 1.0), ("positive", -1.0)):
        bursts = synth.plan_recording(9, 100.0, 300.0, 5, early_bursts=polarity)
        assert bursts.events == plain.events and bursts.isolated_spikes == plain.isolated_spikes
        early = bursts.spike_position < 140 * 100
        assert np.all(np.sign(bursts.spike_amplitude[early]) == sign)
        assert set(np.unique(bursts.spike_channel[early])) == set(range(9))
        assert bursts.spike_position[early].min() >= 20 * 100
        assert np.array_equal(bursts.spike_position[~early], plain.spike_position)
        # The planted summary says where they are, per channel, in channel-table order.
        listed = synth.planted_summary(bursts, True)["early_bursts"]
        assert listed["polarity"] == polarity and len(listed["bursts"]) == 9
        first = bursts.spike_position[early & (bursts.spike_channel == 0)]
        assert listed["bursts"][0][0][0] == first.min() / 100 and len(listed["bursts"][0]) == 3
    with pytest.raises(synth.SynthError, match="early bursts"):
        synth.plan_recording(9, 100.0, 300.0, 5, early_bursts="sideways")


def test_version_everywhere_is_the_installed_package_version():
    import importlib.metadata

    import korvane_tools

    installed = importlib.metadata.version("korvane")
    assert korvane_tools.__version__ == installed
    out = subprocess.run([sys.executable, "-m", "korvane_tools", "--version"], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.strip() == f"korvane {installed}"


def test_provenance_names_version_settings_input_and_libraries(tmp_path):
    recording = tmp_path / "r.h5"
    recording.write_bytes(b"x" * 1234)
    record = provenance.provenance(recording, baseline=(20.0, 140.0), argv=["korvane", "analyze", "r.h5"])
    assert record["command_line"] == ["korvane", "analyze", "r.h5"]
    assert record["input"]["size"] == 1234 and record["input"]["path"] == str(recording)
    assert record["detector"]["baseline"] == [20.0, 140.0] and record["detector"]["standard"] is False
    assert record["detector"]["train_gap_s"] == 2.0 and record["detector"]["status_epilepticus_min_s"] == 300.0
    assert provenance.provenance()["detector"]["standard"] is True
    # The library korvane is linked against, as the library reports itself.
    assert re.fullmatch(r"1\.(1[0-9])\.\d+", record["hdf5"]["korvane"])
    assert record["python"].startswith("3.10")
    json.dumps(record)


@pytest.mark.parametrize("name, fmt", [("a.png", "png"), ("a.SVG", "svg"), ("x/y.pdf", "pdf")])
def test_figure_format_by_extension(name, fmt):
    assert figure_format(name) == fmt


@pytest.mark.parametrize("name", ["noext", "trace.xyz", "a.png.gz"])
def test_review_refuses_an_unknown_extension_before_reading(tmp_path, name):
    # The recording does not even exist: the extension is checked first.
    out = subprocess.run([sys.executable, "-m", "korvane_tools", "review", str(tmp_path / "missing.h5"),
                          "--row", "1", "--col", "1", "--out", str(tmp_path / name)], capture_output=True, text=True)
    assert out.returncode == 2
    assert "unknown figure extension" in out.stderr and "missing.h5" not in out.stderr


def test_frame_range_bounds_are_inclusive_in_seconds():
    assert frame_range(None, None, 100.0, 1000) == (0, 1000)
    assert frame_range(1.0, 2.0, 100.0, 1000) == (100, 201)
    assert frame_range(1.005, 1.999, 100.0, 1000) == (101, 200)
    assert frame_range(50.0, 60.0, 100.0, 1000) == (1000, 1000)


def test_aligned_moving_variance_against_the_window_definition():
    rng = np.random.default_rng(1)
    x = rng.standard_normal(50)
    fs = 3.0
    h = 3
    a = aligned_moving_variance(x, fs)
    for i in range(x.size):
        if h - 1 <= i < x.size - h:
            assert a[i] == pytest.approx(np.var(x[i - h + 1:i + h + 1]), rel=1e-9, abs=1e-12)
        else:
            assert a[i] == 0.0


@pytest.fixture(scope="module")
def burst_recordings(tmp_path_factory):
    root = tmp_path_factory.mktemp("bursts")
    made = {}
    for polarity in ("negative", "positive"):
        made[polarity] = root / f"{polarity}.h5"
        synth.make_recording(made[polarity], 64, 100.0, 420.0, 7, early_bursts=polarity)
    made["demo"] = root / "demo.h5"
    synth.make_recording(made["demo"], 324, 100.0, 420.0, 2024)
    return made


def _analysed(path):
    from korvane_tools.engine import Recording

    with Recording(path) as recording:
        return recording.analyze(alternative=True), recording.frames, recording.sampling_rate


def test_activity_warning_fires_on_early_bursts_and_stays_quiet_on_the_demo(burst_recordings):
    results, frames, fs = _analysed(burst_recordings["demo"])
    assert trust.analysis_warnings(results, frames, fs) == []
    # The last burst ends by 112 s; its last spike's waveform reaches a second past it.
    first, last = synth.EARLY_BURST_STARTS_S[0], synth.EARLY_BURST_STARTS_S[-1] + synth.EARLY_BURST_SECONDS + 3.0
    for polarity in ("negative", "positive"):
        results, frames, fs = _analysed(burst_recordings[polarity])
        planted = {}
        for event in json.loads(synth.planted_path(burst_recordings[polarity]).read_text())["events"]:
            planted.setdefault((event["row"], event["col"]), []).append((event["start_s"], event["end_s"]))
        found = {w["code"]: w for w in trust.analysis_warnings(results, frames, fs)}
        assert list(found) == ["baseline-may-hold-activity"], polarity
        flagged = {tuple(c) for c in found["baseline-may-hold-activity"]["channels"]}
        for r in results:
            d = r.diagnostics
            # Every baseline that holds a whole burst is flagged; every flagged one meets the bursts.
            holds_a_burst = any(d["baseline_start"] <= s and s + synth.EARLY_BURST_SECONDS + 2.0 <= d["baseline_end"]
                                for s in synth.EARLY_BURST_STARTS_S)
            if holds_a_burst:
                assert (r.row, r.col) in flagged, (polarity, r.row, r.col, d)
            if (r.row, r.col) in flagged:
                # Every flagged window holds activity: the bursts, or events planted there.
                events = planted.get((r.row, r.col), [])
                assert (d["baseline_start"] < last and d["baseline_end"] > first) or any(
                    s <= d["baseline_end"] and e >= d["baseline_start"] for s, e in events), (r.row, r.col, d)
        assert flagged, polarity


def test_plot_channel_draws_events_baseline_and_thresholds(burst_recordings, tmp_path):
    from matplotlib.patches import Polygon, Rectangle

    from korvane_tools.engine import Recording
    from korvane_tools.channel_figure import analyze_channel, plot_channel, save_figure

    path = burst_recordings["demo"]
    with Recording(path) as recording:
        results = recording.analyze()
        busiest = max(results, key=lambda r: len(r.SzTimes) + len(r.DischargeTimes))
        review = analyze_channel(recording, busiest.row, busiest.col)
        assert review.events["seizure"] == [list(e) for e in busiest.SzTimes]
        fig = plot_channel(recording, busiest.row, busiest.col, review=review)
    top, bottom = fig.axes[:2]
    spans = [p for p in top.patches if isinstance(p, (Polygon, Rectangle)) and p.get_facecolor()[3] > 0]
    events = len(busiest.SzTimes) + len(busiest.DischargeTimes) + len(busiest.SETimes)
    # One shaded span per event, plus the baseline window's outline (no face).
    assert len(spans) == events > 0
    levels = sorted(line.get_ydata()[0] for line in top.get_lines() if line.get_linestyle() == "--")
    assert levels == [-review.diagnostics["H"], review.diagnostics["H"]]
    assert [line.get_ydata()[0] for line in bottom.get_lines() if line.get_linestyle() == "--"] == \
        [review.diagnostics["thrV"]]
    assert top.get_ylabel() == "signal (mV)" and bottom.get_xlabel() == "time (s)"
    for name, magic in (("r.png", b"\x89PNG"), ("r.svg", b"<?xml"), ("r.pdf", b"%PDF")):
        save_figure(fig, tmp_path / name)
        assert (tmp_path / name).read_bytes().startswith(magic)


def test_review_command_writes_a_window_and_names_missing_electrodes(burst_recordings, tmp_path):
    out = tmp_path / "window.svg"
    done = subprocess.run([sys.executable, "-m", "korvane_tools", "review", str(burst_recordings["negative"]),
                           "--row", "29", "--col", "29", "--start", "10", "--end", "60", "--out", str(out)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"wrote       {out}"
    assert out.read_text().count("<svg") == 1
    missing = subprocess.run([sys.executable, "-m", "korvane_tools", "review", str(burst_recordings["negative"]),
                              "--row", "1", "--col", "1", "--out", str(tmp_path / "x.png")],
                             capture_output=True, text=True)
    assert missing.returncode == 1 and not (tmp_path / "x.png").exists()
    assert "Row 1, Col 1; the recording has (29, 29)" in missing.stderr and "unexpected" not in missing.stderr


def _result(row, col, sz=(), dis=(), se=()):
    detection = SimpleNamespace(SzTimes=[list(e) for e in sz], DischargeTimes=[list(e) for e in dis],
                                SETimes=[list(e) for e in se])
    return SimpleNamespace(Row=row, Col=col, signal=[], result=detection)


def test_summary_figure_faults_a_new_user_hit():
    from korvane_tools.figures import plot_grid, plot_raster, plot_summary

    # Status-epilepticus-like time is not seizure-like time in the grid.
    results = [_result(1, 1, se=[(100.0, 420.0, 1.0)]), _result(1, 2, sz=[(50.0, 62.0, 1.0)])]
    image = plot_grid(results).axes[0].images[0].get_array()
    assert image[0, 0] == 0.0 and image[0, 1] == 12.0
    # No events: the colour scale runs over seconds, not nanoseconds.
    empty = plot_grid([_result(1, 1)]).axes[0].images[0]
    assert empty.get_clim() == (0.0, 1.0)
    # Without a duration the time axis still starts at the first sample.
    late = plot_raster([_result(3, 3, dis=[(300.0, 301.0, 1.0)])]).axes[0]
    assert late.get_xlim()[0] == 0.0
    # The legend sits outside the axes, over no event.
    fig = plot_summary([_result(2, 2, sz=[(400.0, 419.0, 1.0)], dis=[(0.5, 1.0, 1.0)])], duration_s=420.0)
    fig.canvas.draw()
    raster = fig.axes[1]
    legend = raster.get_legend().get_window_extent()
    assert legend.x0 >= raster.get_window_extent().x1
    assert "(s)" in fig.axes[2].get_ylabel() or any("(s)" in a.get_ylabel() for a in fig.axes)


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_output_files_get_the_usual_mode_under_the_umask(burst_recordings, tmp_path, umask):
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, "-m", "korvane_tools", "analyze", str(burst_recordings["negative"]),
                           "--out", str(out), "--quiet"], capture_output=True, text=True,
                          preexec_fn=lambda: os.umask(umask))
    assert done.returncode == 0, done.stderr
    files = [p for p in out.iterdir() if p.is_file()]
    assert {"events.csv", "events.json", "summary.json", "figure.png"} <= {p.name for p in files}
    for path in files:
        assert path.stat().st_mode & 0o777 == 0o666 & ~umask, path.name


def _analyze_cli(recording, out, *extra):
    return subprocess.run([sys.executable, "-m", "korvane_tools", "analyze", str(recording), "--out", str(out),
                           "--quiet", *map(str, extra)], capture_output=True, text=True)


def test_outputs_carry_diagnostics_warnings_and_provenance(burst_recordings, tmp_path):
    import csv

    from korvane_tools.diagnostics import CHANNEL_COLUMNS

    out = tmp_path / "neg"
    done = _analyze_cli(burst_recordings["negative"], out)
    assert done.returncode == 0, done.stderr
    summary = json.loads((out / "summary.json").read_text())
    events = json.loads((out / "events.json").read_text())
    # Printed after the summary, one line per warning.
    assert done.stderr.startswith("korvane: warning: baseline-may-hold-activity: ")
    assert [w["code"] for w in summary["warnings"]] == ["baseline-may-hold-activity"]
    results, _, _ = _analysed(burst_recordings["negative"])
    with open(out / "channels.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert tuple(rows[0]) == CHANNEL_COLUMNS and len(rows) == len(results) == len(events["channels"])
    for row, entry, result in zip(rows, events["channels"], results, strict=True):
        d = result.diagnostics
        assert (int(row["row"]), int(row["col"])) == (result.row, result.col) == (entry["row"], entry["col"])
        assert float(row["baseline_start"]) == d["baseline_start"] and float(row["H"]) == d["H"]
        assert int(row["baseline_pass"]) == d["baseline_pass"] and int(row["discharges"]) == d["discharges"]
        assert row["baseline_cut_short"] == "false"
        assert entry["diagnostics"]["thrV"] == d["thrV"]
    for record in (summary["provenance"], events["provenance"]):
        assert record["korvane_version"] == __import__("korvane_tools").__version__
        assert record["detector"]["standard"] is True and record["detector"]["baseline"] is None
        assert record["input"]["size"] == burst_recordings["negative"].stat().st_size
        assert record["command_line"][-4:] == ["analyze", str(burst_recordings["negative"]), "--out", str(out)][-3:] + ["--quiet"]
    assert summary["duration_s"] == 420.0


def test_pinned_baseline_equal_to_the_searched_one_gives_identical_events(burst_recordings, tmp_path):
    searched, _, _ = _analysed(burst_recordings["demo"])
    from collections import Counter

    windows = Counter((r.diagnostics["baseline_start"], r.diagnostics["baseline_end"]) for r in searched)
    (start, end), count = windows.most_common(1)[0]
    assert count > len(searched) // 2
    out = tmp_path / "pinned"
    done = _analyze_cli(burst_recordings["demo"], out, "--baseline", f"{start!r}:{end!r}")
    assert done.returncode == 0, done.stderr
    document = json.loads((out / "events.json").read_text())
    assert document["provenance"]["detector"]["standard"] is False
    assert document["provenance"]["detector"]["baseline"] == [start, end]
    same = [(r, e) for r, e in zip(searched, document["channels"], strict=True)
            if (r.diagnostics["baseline_start"], r.diagnostics["baseline_end"]) == (start, end)]
    assert sum(len(r.SzTimes) for r, _ in same) > 0
    for result, entry in same:
        assert entry["events"]["seizure"] == [list(e) for e in result.SzTimes]
        assert entry["events"]["discharge"] == [list(e) for e in result.DischargeTimes]
        assert entry["events"]["status_epilepticus"] == [list(e) for e in result.SETimes]
        assert entry["diagnostics"]["baseline_pass"] == 0
        assert entry["diagnostics"]["H"] == result.diagnostics["H"]
    # A pinned quiet stretch after the early bursts: no warning, and the bursts themselves are
    # found on every channel, three each.
    searched_out, pinned_out = tmp_path / "neg-searched", tmp_path / "neg-pinned"
    assert _analyze_cli(burst_recordings["negative"], searched_out).returncode == 0
    assert _analyze_cli(burst_recordings["negative"], pinned_out, "--baseline", "114:140").returncode == 0
    before, after = (json.loads((o / "summary.json").read_text()) for o in (searched_out, pinned_out))
    assert after["warnings"] == [] and before["warnings"]
    assert after["events"]["seizure"] > before["events"]["seizure"] and after["events"]["seizure"] >= 3 * 64


def test_a_too_short_recording_says_why_nothing_was_found(tmp_path):
    path = tmp_path / "short.h5"
    synth.make_recording(path, 4, 100.0, 14.0, 1)
    done = _analyze_cli(path, tmp_path / "o")
    assert done.returncode == 0, done.stderr
    summary = json.loads((tmp_path / "o" / "summary.json").read_text())
    assert [w["code"] for w in summary["warnings"]] == ["recording-too-short"]
    assert done.stderr.splitlines() == [f"korvane: warning: {trust.format_warning(summary['warnings'][0])}"]


@pytest.mark.parametrize("bad, message", [("20", "START:END"), ("30:20", "START < END"), ("a:b", "START:END"),
                                          ("-1:5", "START < END")])
def test_baseline_option_refuses_what_is_not_a_stretch(tmp_path, bad, message):
    done = _analyze_cli(tmp_path / "none.h5", tmp_path / "o", f"--baseline={bad}")
    assert done.returncode == 2 and message in done.stderr


def test_out_naming_an_existing_file_says_so(burst_recordings, tmp_path):
    target = tmp_path / "taken"
    target.write_text("mine")
    done = _analyze_cli(burst_recordings["negative"], target)
    assert done.returncode == 1
    assert done.stderr.strip() == f"korvane: error: {target}: is a file, not a folder; --out names the folder for the results"
    assert target.read_text() == "mine"


def test_event_durations_carry_no_float_noise():
    from korvane_tools.events import events_table

    [event] = events_table([_result(1, 1, dis=[(10.01, 12.34, 1.0)])])
    assert repr(event.duration_s) == "2.33"


def _planted(path):
    found = {}
    for event in json.loads(synth.planted_path(path).read_text())["events"]:
        found.setdefault((event["row"], event["col"]), []).append((event["start_s"], event["end_s"]))
    return found


def _recovered(planted, result):
    detected = [e[:2] for e in (*result.SzTimes, *result.DischargeTimes, *result.SETimes)]
    return sum(any(s <= pe and ps <= e for s, e in detected) for ps, pe in planted)


def _warned(path):
    results, frames, fs = _analysed(path)
    named = {tuple(c) for w in trust.analysis_warnings(results, frames, fs)
             if w["code"] == "baseline-may-hold-activity" for c in w["channels"]}
    return results, named


@pytest.fixture(scope="module")
def clean_twin(tmp_path_factory):
    path = tmp_path_factory.mktemp("twin") / "clean.h5"
    synth.make_recording(path, 49, 100.0, 420.0, 3)
    results, named = _warned(path)
    truth = _planted(path)
    return truth, {(r.row, r.col): _recovered(truth.get((r.row, r.col), []), r) for r in results}, named


@pytest.mark.parametrize("polarity, fraction", [("negative", 0.05), ("negative", 0.5), ("negative", 1.0),
                                                ("positive", 0.25), ("positive", 0.75), ("positive", 1.0)])
def test_every_channel_silenced_by_early_bursts_is_warned(clean_twin, tmp_path, polarity, fraction):
    truth, clean_recovered, clean_named = clean_twin
    assert clean_named == set() and sum(clean_recovered.values()) > 0
    # The same seed with bursts filling a share of the first window: everything else is identical.
    path = tmp_path / "bursts.h5"
    synth.make_recording(path, 49, 100.0, 420.0, 3, early_bursts=polarity, early_fraction=fraction)
    assert _planted(path) == truth
    spans = json.loads(synth.planted_path(path).read_text())["early_bursts"]["bursts"][0]
    assert sum(e - s for s, e in spans) == pytest.approx(fraction * 120.0, abs=1.2)
    results, named = _warned(path)
    silenced = {(r.row, r.col) for r in results
                if _recovered(truth.get((r.row, r.col), []), r) < 0.5 * clean_recovered[(r.row, r.col)]}
    assert silenced <= named, (silenced - named)
    assert named, "early bursts in every channel's first window"
