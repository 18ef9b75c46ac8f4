"""Segments of one recording: the split of events at segment edges, bins, refusals, the command."""

import csv
import json
import math

import pytest

from korvane_tools.segments import (LoadedEpisode, LoadedEvent, LoadedFocus, Segment, SegmentError, SegmentPlan, bin_rows,
                                    check_segments, electrode_rows, false_alarm_rate, parse_bin, parse_segment,
                                    parse_segment_list, read_segments_csv, segment_summary)
from command_line import run_cli

CONTROL, DRUG = Segment("control", 0.0, 60.0), Segment("drug", 90.0, 150.0)
PLAN = SegmentPlan((CONTROL, DRUG), bin_s=30.0)
POSITIONS = [(1, 1), (1, 2)]


def ev(kind, start, end, row=1, col=1):
    return LoadedEvent(row, col, kind, start, end, end - start)


def _cell(rows, segment, row, col, column):
    return next(r[column] for r in rows if r["segment"] == segment and (r["row"], r["col"]) == (row, col))


@pytest.mark.parametrize("event, segment, count", [
    (ev("seizure", 0.0, 12.0), "control", 1),      # at a segment's start: inside
    (ev("seizure", 60.0, 75.0), "control", 0),     # at its end: outside (half-open)
    (ev("seizure", 60.0, 75.0), "drug", 0),        # ... and in the gap, so nowhere
    (ev("seizure", 89.99, 100.0), "drug", 0),      # starts in the gap, runs into drug: nowhere
    (ev("seizure", 90.0, 100.0), "drug", 1),
    (ev("seizure", 149.99, 170.0), "drug", 1),     # starts inside, ends after: counts where it starts
])
def test_an_event_counts_in_the_segment_where_it_starts(event, segment, count):
    rows = electrode_rows([event], POSITIONS, PLAN)
    assert _cell(rows, segment, 1, 1, "seizure_count") == count
    # The whole duration goes with the count, even the part past the segment's end.
    assert _cell(rows, segment, 1, 1, "seizure_total_duration_s") == pytest.approx(count * event.duration_s)
    assert _cell(rows, segment, 1, 2, "seizure_count") == 0


def test_status_epilepticus_time_is_split_at_segment_edges():
    rows = electrode_rows([ev("status_epilepticus", 40.0, 120.0)], POSITIONS, PLAN)
    assert _cell(rows, "control", 1, 1, "se_time_s") == pytest.approx(20.0)
    assert _cell(rows, "drug", 1, 1, "se_time_s") == pytest.approx(30.0)


def test_electrode_and_slice_metrics():
    events = [ev("seizure", 5.0, 15.0), ev("seizure", 25.0, 45.0), ev("seizure", 50.0, 62.0),
              ev("discharge", 30.0, 32.0, col=2), ev("discharge", 100.0, 101.0, col=2),
              ev("seizure", 95.0, 105.0, col=2)]
    rows = electrode_rows(events, POSITIONS, PLAN)
    assert _cell(rows, "control", 1, 1, "seizure_rate_per_min") == 3.0
    assert _cell(rows, "control", 1, 1, "seizure_mean_duration_s") == pytest.approx(14.0)
    assert _cell(rows, "control", 1, 1, "iei_mean_s") == pytest.approx(22.5)   # 20 and 25 s
    assert _cell(rows, "control", 1, 1, "iei_count") == 2
    assert math.isnan(_cell(rows, "drug", 1, 1, "iei_mean_s"))
    assert _cell(rows, "drug", 1, 1, "seizure_rate_change_per_min") == -3.0
    assert _cell(rows, "drug", 1, 2, "seizure_rate_change_per_min") == 1.0
    # Two foci start the control episode, one of them at (1, 2); the drug episode's focus starts
    # at 89.5 s, in the gap before drug, so it counts nowhere though its episode counts in drug.
    episodes = [LoadedEpisode("seizure", 5.0, (LoadedFocus(1, 1, 5.0), LoadedFocus(1, 2, 6.0))),
                LoadedEpisode("seizure", 90.0, (LoadedFocus(1, 2, 89.5),)),
                LoadedEpisode("status_epilepticus", 20.0, (LoadedFocus(1, 1, 20.0),))]
    rows = electrode_rows(events, POSITIONS, PLAN, episodes=episodes)
    assert [_cell(rows, s, 1, c, "focus_onsets") for s in ("control", "drug") for c in (1, 2)] == [1, 1, 0, 0]
    control, drug = segment_summary(events, episodes, POSITIONS, PLAN)
    assert (control["foci"], drug["foci"]) == (2, 0)
    # Per electrode: 3 seizure-like events over 2 electrodes and one minute.
    assert (control["seizure_count"], control["seizure_rate"], control["electrodes"]) == (3, 1.5, 2)
    assert (control["discharge_rate"], drug["discharge_rate"]) == (0.5, 0.5)
    assert (control["episodes"], control["se_episodes"], drug["episodes"]) == (1, 1, 1)
    assert control["seizure_time_s"] == pytest.approx(21.0)   # 42 s over two electrodes
    assert (control["active_electrodes"], drug["active_electrodes"]) == (1, 1)


def test_masked_electrodes_are_left_out_everywhere():
    events = [ev("seizure", 5.0, 15.0), ev("seizure", 5.0, 15.0, col=2)]
    rows = electrode_rows(events, POSITIONS, PLAN, masked={(1, 2)})
    assert {(r["row"], r["col"]) for r in rows} == {(1, 1)}
    control, _ = segment_summary(events, [], POSITIONS, PLAN, masked={(1, 2)})
    assert (control["electrodes"], control["seizure_count"], control["seizure_rate"]) == (1, 1, 1.0)


def test_bins_cover_the_recording_and_are_relative_to_the_reference():
    events = [ev("seizure", 10.0, 20.0), ev("seizure", 40.0, 50.0), ev("seizure", 100.0, 110.0)]
    plan = SegmentPlan((CONTROL, DRUG), bin_s=50.0, reference="drug")
    bins = bin_rows(events, POSITIONS, 160.0, plan)
    assert [(b["start_s"], b["end_s"]) for b in bins] == [(0, 50), (50, 100), (100, 150), (150, 160)]
    # A bin belongs to a segment only when the segment holds all of it.
    assert [b["segment"] for b in bins] == ["control", "", "drug", ""]
    assert [b["seizure_count"] for b in bins] == [2, 0, 1, 0]
    # drug: one event in one minute over two electrodes, 0.5 per minute per electrode.
    assert bins[0]["seizure_rate"] == pytest.approx(1.2)
    assert bins[0]["seizure_rate_relative"] == pytest.approx(2.4)
    assert bins[3]["seizure_rate"] == 0.0
    assert math.isnan(bins[0]["discharge_rate_relative"])   # no discharges in the reference


def test_false_alarm_rate_has_an_exact_poisson_interval():
    plan = SegmentPlan((CONTROL, Segment("ttx", 600.0, 4200.0)), control="ttx")
    none = false_alarm_rate([], POSITIONS, plan)
    assert (none["events"], none["hours"], none["per_hour"], none["per_hour_low"]) == (0, 1.0, 0.0, 0.0)
    # Zero events in one hour: the exact upper bound is -ln(0.025) = 3.689 per hour.
    assert none["per_hour_high"] == pytest.approx(-math.log(0.025), rel=1e-6)
    two = false_alarm_rate([ev("discharge", 700.0, 701.0), ev("seizure", 800.0, 820.0, col=2),
                            ev("seizure", 10.0, 20.0)], POSITIONS, plan)
    assert (two["events"], two["per_hour"], two["per_electrode_hour"]) == (2, 2.0, 1.0)
    assert two["per_hour_low"] == pytest.approx(0.2422, abs=1e-4)
    assert two["per_hour_high"] == pytest.approx(7.2247, abs=1e-4)
    assert SegmentPlan((CONTROL,)).reference_name == "control"
    assert plan.reference_name == "control"


@pytest.mark.parametrize("make, message", [
    (lambda: check_segments([CONTROL, Segment("drug", 59.0, 120.0)]),
     "segments control (0-60 s) and drug (59-120 s) overlap"),
    (lambda: check_segments([DRUG, Segment("drug", 200.0, 300.0)]), "segment name drug is used twice"),
    (lambda: check_segments([CONTROL, DRUG], duration_s=140.0),
     "segment drug ends at 150 s, after the recording's end at 140 s"),
    (lambda: parse_segment("control=600:600"), "segment control ends at 600 s, not after its start at 600 s"),
    (lambda: parse_segment("control=-5:600"), "segment control starts before the recording"),
    (lambda: parse_segment("control:0-600"), "expected NAME=START:END in seconds"),
    (lambda: parse_segment("a/b=0:10"), "segment name 'a/b' must start with a letter or digit"),
    (lambda: parse_segment("x=0:inf"), "end of segment x: 'inf' is not a number of seconds"),
    (lambda: SegmentPlan((CONTROL, DRUG), reference="washout"), "--reference washout: no such segment"),
    (lambda: SegmentPlan((CONTROL, DRUG), reference="drug", control="drug"),
     "cannot be both the reference and the negative control"),
    (lambda: SegmentPlan((CONTROL,), control="control"), "another segment is needed as the reference"),
    (lambda: parse_bin("0s"), "the bin must be longer than zero"),
    (lambda: parse_bin("one minute"), "expected a length such as 60s"),
])
def test_refusals_are_one_line(make, message):
    with pytest.raises(SegmentError) as caught:
        make()
    assert message in str(caught.value)
    assert "\n" not in str(caught.value)


def test_segment_forms_and_csv(tmp_path):
    assert parse_segment_list("control=0:600; drug=900:1800") == [Segment("control", 0, 600), Segment("drug", 900, 1800)]
    assert (parse_bin("60s"), parse_bin("2min"), parse_bin("90")) == (60.0, 120.0, 90.0)
    path = tmp_path / "segments.csv"
    path.write_text("name,start_s,end_s,note\ncontrol,0,600,before\ndrug,900,1800,\n")
    assert read_segments_csv(path) == [Segment("control", 0, 600), Segment("drug", 900, 1800)]
    path.write_text("name,start\ncontrol,0\n")
    with pytest.raises(SegmentError, match="missing: start_s, end_s"):
        read_segments_csv(path)
    path.write_text("name,start_s,end_s\ncontrol,0,x\n")
    with pytest.raises(SegmentError, match="line 2: end of segment control: 'x' is not a number"):
        read_segments_csv(path)


@pytest.fixture(scope="module")
def segmented(tmp_path_factory):
    from korvane_tools.synth import make_recording

    folder = tmp_path_factory.mktemp("segments")
    path = folder / "r.h5"
    make_recording(path, 9, 100.0, 600.0, 11)
    (folder / "segments.csv").write_text("name,start_s,end_s\ncontrol,150,330\ndrug,360,540\nttx,540,600\n")
    done = run_cli("analyze", path, "--out", folder / "out", "--segments", folder / "segments.csv",
                   "--bin", "1min", "--control", "ttx")
    assert done.returncode == 0, done.stderr
    return path, folder / "out", done


def test_analyze_splits_its_own_events_by_segment(segmented):
    _, out, done = segmented
    with open(out / "events.csv", newline="") as f:
        events = list(csv.DictReader(f))
    with open(out / "segments.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    spans = {"control": (150, 330), "drug": (360, 540), "ttx": (540, 600)}
    assert events
    for row in rows:
        low, high = spans[row["segment"]]
        expected = sum(1 for e in events if e["kind"] == "seizure" and (e["row"], e["col"]) == (row["row"], row["col"])
                       and low <= float(e["start_s"]) < high)
        assert int(row["seizure_count"]) == expected
    summary = json.loads((out / "summary.json").read_text())
    assert {"segments.csv", "bins.csv", "segments.png"} <= set(summary["files"])
    part = summary["segments"]
    assert (part["reference"], part["control"], part["bin_s"]) == ("control", "ttx", 60.0)
    assert [s["segment"] for s in part["per_segment"]] == ["control", "drug", "ttx"]
    in_ttx = sum(1 for e in events if 540 <= float(e["start_s"]) < 600)
    assert part["false_alarms"]["events"] == in_ttx
    assert part["false_alarms"]["per_hour"] == pytest.approx(in_ttx * 60)
    with open(out / "bins.csv", newline="") as f:
        assert len(list(csv.DictReader(f))) == 10
    assert "segment     drug 360-540 s" in done.stdout and "control     ttx" in done.stdout


@pytest.mark.parametrize("args, status, message", [
    (["--segment", "control=150:330", "--segment", "drug=300:500"], 2,
     "korvane: error: segments control (150-330 s) and drug (300-500 s) overlap"),
    (["--segment", "control=150:330", "--segment", "drug=360:700"], 1,
     "korvane: error: segment drug ends at 700 s, after the recording's end at 600 s"),
    (["--reference", "control"], 2, "korvane: error: --reference needs segments (--segment or --segments)"),
])
def test_analyze_refuses_bad_segments_before_writing(segmented, tmp_path, args, status, message):
    path, _, _ = segmented
    done = run_cli("analyze", path, "--out", tmp_path / "refused", *args)
    assert done.returncode == status
    assert done.stderr.strip().splitlines()[-1] == message
    assert not (tmp_path / "refused").exists()
