"""The reviewer's verdict: review.json, the reviewed event table, and every consumer honouring it."""

import csv
import json
import math
from dataclasses import astuple

import matplotlib
import pytest

from korvane_tools import synth
from korvane_tools.commands import main
from korvane_tools.events import Event, events_dataframe, events_to_mne_annotations, read_events_csv
from korvane_tools.manifest import write_events_table
from korvane_tools.reviewed import (REVIEW_NAME, ReviewError, analysis_events, apply_review, last_undoable,
                                    load_review, make_edit, new_review, read_reviewed_csv, reviewed_events,
                                    save_review, write_reviewed_csv)
from korvane_tools.run import analyze_recording

matplotlib.use("Agg")

DETECTED = [
    Event(1, 1, "seizure", 10.0, 25.0, 15.0, 0.5, discharges=40, discharge_rate_hz=40 / 15, peak_abs=1.2,
          line_length=9.0),
    Event(1, 1, "discharge", 40.0, 41.0, 1.0, 0.3),
    Event(2, 3, "seizure", 11.0, 30.0, 19.0, 0.7, discharges=50, discharge_rate_hz=50 / 19, peak_abs=1.5,
          line_length=11.0),
]


def _rows(table):
    """Comparable tuples of a table; NaN made comparable."""
    return [tuple("nan" if isinstance(v, float) and math.isnan(v) else v for v in astuple(e)) for e in table]


def _key(e):
    return (e.row, e.col, e.kind, e.start_s, e.end_s)


@pytest.mark.parametrize("op, change, want_keys, want_text", [
    ("accept", None, [(1, 1, "seizure", 10.0, 25.0), (1, 1, "discharge", 40.0, 41.0), (2, 3, "seizure", 11.0, 30.0)],
     "reviewed: 1 accepted, 0 rejected, 0 added, 0 changed"),
    ("reject", None, [(1, 1, "discharge", 40.0, 41.0), (2, 3, "seizure", 11.0, 30.0)],
     "reviewed: 0 accepted, 1 rejected, 0 added, 0 changed"),
    ("relabel", {"kind": ["seizure", "status_epilepticus"]},
     [(1, 1, "status_epilepticus", 10.0, 25.0), (1, 1, "discharge", 40.0, 41.0), (2, 3, "seizure", 11.0, 30.0)],
     "reviewed: 0 accepted, 0 rejected, 0 added, 1 changed"),
    ("bounds", {"start_s": [10.0, 12.5], "end_s": [25.0, 27.0]},
     [(1, 1, "seizure", 12.5, 27.0), (1, 1, "discharge", 40.0, 41.0), (2, 3, "seizure", 11.0, 30.0)],
     "reviewed: 0 accepted, 0 rejected, 0 added, 1 changed"),
])
def test_each_operation_and_its_undo(op, change, want_keys, want_text):
    review = new_review()
    make_edit(review, op, DETECTED[0], change, reviewer="ana")
    table, text = reviewed_events(DETECTED, review)
    assert [_key(e) for e in table] == want_keys and text == want_text
    first = next(e for e in table if (e.row, e.col, e.start_s) in ((1, 1, 10.0), (1, 1, 12.5)) and e.kind != "discharge") \
        if op != "reject" else None
    if op == "relabel":
        # A new kind keeps the statistics; new bounds drop what was measured over the old ones.
        assert first.source == "review" and first.verdict == "changed" and first.peak_abs == 1.2
    if op == "bounds":
        assert first.duration_s == 14.5 and math.isnan(first.mean_variance) and first.peak_abs is None
    if op == "accept":
        assert first.source == "detector" and first.verdict == "accepted"
    # Undo restores the detector's table exactly.
    make_edit(review, "undo", DETECTED[0], {"undo": last_undoable(review)["id"]})
    undone, text = reviewed_events(DETECTED, review)
    assert _rows(undone) == _rows(reviewed_events(DETECTED, None)[0])
    assert text == "reviewed: 0 accepted, 0 rejected, 0 added, 0 changed"
    assert last_undoable(review) is None


def test_edits_chain_on_the_changed_event_and_added_events_follow():
    review = new_review()
    make_edit(review, "bounds", DETECTED[2], {"start_s": [11.0, 12.0], "end_s": [30.0, 30.0]})
    moved = (2, 3, "seizure", 12.0, 30.0)
    make_edit(review, "relabel", dict(zip(("row", "col", "kind", "start_s", "end_s"), moved, strict=True)),
              {"kind": ["seizure", "discharge"]})
    make_edit(review, "add", {"row": 1, "col": 2, "kind": "seizure", "start_s": 100.0, "end_s": 120.0}, {})
    make_edit(review, "reject", DETECTED[1])
    make_edit(review, "reject", {"row": 9, "col": 9, "kind": "seizure", "start_s": 1.0, "end_s": 2.0})
    table, text = reviewed_events(DETECTED, review)
    assert [(_key(e), e.source, e.verdict) for e in table] == [
        ((1, 1, "seizure", 10.0, 25.0), "detector", "unreviewed"),
        ((2, 3, "discharge", 12.0, 30.0), "review", "changed"),
        ((1, 2, "seizure", 100.0, 120.0), "review", "added"),
    ]
    assert text == ("reviewed: 0 accepted, 1 rejected, 1 added, 1 changed; 1 edit(s) name an event the analysis "
                    "does not have")


def test_edit_save_reload_round_trip(tmp_path):
    review = new_review()
    make_edit(review, "reject", DETECTED[1], reviewer="ana")
    make_edit(review, "bounds", DETECTED[0], {"start_s": [10.0, 9.75], "end_s": [25.0, 25.0]}, reviewer="ana")
    make_edit(review, "add", {"row": 2, "col": 3, "kind": "discharge", "start_s": 50.0, "end_s": 50.5}, {},
              reviewer="bo")
    before, text = reviewed_events(DETECTED, review)
    save_review(tmp_path, review)
    loaded = load_review(tmp_path)
    assert loaded == review
    edit = loaded["edits"][1]
    assert edit["event"] == {"row": 1, "col": 1, "kind": "seizure", "start_s": 10.0, "end_s": 25.0}
    assert edit["reviewer"] == "ana" and edit["time"].endswith("+00:00") and edit["detector_version"]
    after, text_after = reviewed_events(DETECTED, loaded)
    assert _rows(after) == _rows(before) and text_after == text
    write_reviewed_csv(tmp_path / "events_reviewed.csv", after)
    assert _rows(read_reviewed_csv(tmp_path / "events_reviewed.csv")) == _rows(after)
    assert not list(tmp_path.glob(".*.tmp"))


@pytest.mark.parametrize("content, message", [
    ("{", "not readable as JSON"),
    ('{"edits": []}', "not a review file"),
    ('{"format": "korvane-review", "version": 9, "edits": []}', "format version 9"),
    ('{"format": "korvane-review", "version": 1, "edits": [{"op": "smudge"}]}', "edit 1: not an edit"),
    ('{"format": "korvane-review", "version": 1, "edits": [{"op": "reject", "event": {"row": 1}}]}',
     "edit 1: its event lacks"),
])
def test_a_damaged_review_is_refused_not_ignored(tmp_path, capsys, content, message):
    (tmp_path / REVIEW_NAME).write_text(content)
    with pytest.raises(ReviewError, match=message):
        load_review(tmp_path)
    (tmp_path / "events.csv").write_text("row,col,kind,start_s,end_s,duration_s,mean_variance\n")
    assert main(["review-apply", str(tmp_path)]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and message in err[0]


# --- downstream, on a real analysis ------------------------------------------------------------

@pytest.fixture(scope="module")
def analysis(tmp_path_factory):
    folder = tmp_path_factory.mktemp("reviewed")
    recording = folder / "spread.h5"
    synth.make_recording(recording, 16, 100.0, 330.0, 4, propagation=synth.Spread(0.3, 120.0, 60.0))
    out = folder / "analysis"
    analyze_recording(recording, out, figure=False)
    events = read_events_csv(out / "events.csv")
    assert len([e for e in events if e.kind == "seizure"]) >= 8
    return recording, out, events


def _review_for(events):
    seizures = [e for e in events if e.kind == "seizure"]
    review = new_review()
    make_edit(review, "reject", seizures[0], reviewer="ana")
    make_edit(review, "relabel", seizures[1], {"kind": ["seizure", "status_epilepticus"]}, reviewer="ana")
    make_edit(review, "bounds", seizures[2], {"start_s": [seizures[2].start_s, seizures[2].start_s - 1.0],
                                              "end_s": [seizures[2].end_s, seizures[2].end_s]}, reviewer="ana")
    make_edit(review, "accept", seizures[3], reviewer="ana")
    # A missed electrode's event, far from every other one: an episode of its own.
    make_edit(review, "add", {"row": seizures[0].row, "col": seizures[0].col, "kind": "seizure",
                              "start_s": 320.0, "end_s": 329.0}, {}, reviewer="ana")
    return review


def _dataframe(recording, out, events):
    from korvane_tools.engine import Recording

    pytest.importorskip("pandas")
    with Recording(recording) as rec:
        frame = events_dataframe(rec.analyze(), review=load_review(out))
    sources = frame["source"] if "source" in frame else ["detector"] * len(frame)
    return {(r.row, r.col, r.kind, r.start_s, r.end_s, s) for r, s in zip(frame.itertuples(), sources, strict=True)}


def _mne(recording, out, events):
    pytest.importorskip("mne")
    annotations = events_to_mne_annotations(events, review=load_review(out))
    return {(int(ch[0][1:ch[0].index("C")]), int(ch[0][ch[0].index("C") + 1:]), d, o, o + dur)
            for ch, d, o, dur in zip(annotations.ch_names, annotations.description, annotations.onset,
                                     annotations.duration, strict=True)}


def _nwb(recording, out, events):
    pytest.importorskip("pynwb")
    import pynwb

    from korvane_tools.nwb import export_nwb

    target = out.parent / f"export-{len(list(out.parent.glob('export-*')))}.nwb"
    export_nwb(recording, out, target)
    found = set()
    with pynwb.NWBHDF5IO(str(target), "r") as io:
        nwb = io.read()
        electrodes = nwb.electrodes.to_dataframe()
        for kind in ("seizure", "discharge", "status_epilepticus"):
            if f"{kind}_events" not in nwb.intervals:
                continue
            table = nwb.intervals[f"{kind}_events"]
            frame = table.to_dataframe(index=True)
            for i, s, e, src in zip(table["electrode"].data[:], frame["start_time"], frame["stop_time"],
                                    frame["source"], strict=True):
                found.add((int(electrodes["row"][i]), int(electrodes["col"][i]), kind, float(s), float(e), src))
        found.add(("episodes", len(nwb.intervals["episodes"]) if "episodes" in nwb.intervals else 0))
    return found


def _study(recording, out, events):
    entries = {"a": {"status": "done", "folder": out.name, "path": str(recording)}}
    write_events_table(out.parent, entries)
    with open(out.parent / "events.csv", newline="") as handle:
        # The source column is there once a recording of the study has a review.
        return {(int(r["row"]), int(r["col"]), r["kind"], float(r["start_s"]), float(r["end_s"]),
                 r.get("source", "detector")) for r in csv.DictReader(handle)}


def _review_apply(recording, out, events):
    assert main(["review-apply", str(out)]) == 0
    return {(e.row, e.col, e.kind, e.start_s, e.end_s, e.source) for e in read_reviewed_csv(out / "events_reviewed.csv")}


@pytest.mark.parametrize("consumer", [_dataframe, _mne, _nwb, _study, _review_apply])
@pytest.mark.parametrize("with_review", [False, True])
def test_every_consumer_takes_the_reviewed_events(analysis, consumer, with_review):
    recording, out, events = analysis
    (out / REVIEW_NAME).unlink(missing_ok=True)
    if with_review:
        save_review(out, _review_for(events))
    try:
        expected, _, _ = analysis_events(out)
        got = consumer(recording, out, events)
        if consumer is _nwb:
            got_episodes = {g for g in got if g[0] == "episodes"}
            assert got_episodes == {("episodes", len(analysis_events(out)[1]))}
            got -= got_episodes
    finally:
        (out / REVIEW_NAME).unlink(missing_ok=True)
    keys = {(e.row, e.col, e.kind, e.start_s, e.end_s, e.source) for e in expected}
    if consumer is _mne:
        # Annotations hold onset and duration: the end comes back to within rounding.
        keys = {k[:4] + (round(k[4], 6),) for k in keys}
        got = {g[:4] + (round(g[4], 6),) for g in got}
        assert got == keys
        return
    assert got == keys
    if with_review:
        assert {k[5] for k in keys} == {"detector", "review"}
        assert (events[0].row, events[0].col, "seizure", 320.0, 329.0, "review") in keys
    else:
        assert {k[5] for k in keys} == {"detector"} and len(keys) == len(events)


def test_summary_and_provenance_say_what_the_review_changed(analysis):
    recording, out, events = analysis
    save_review(out, _review_for(events))
    try:
        done = apply_review(out)
        assert (out / "episodes_reviewed.png").read_bytes()[:4] == b"\x89PNG" and "episodes_reviewed.png" in done["files"]
        # The viewer's episode list is the reviewed one too.
        from korvane_tools.viewer import load_analysis

        assert [e["start_s"] for e in load_analysis(out)["episodes"]] == [e.start_s for e in analysis_events(out)[1]]
        summary = json.loads((out / "summary.json").read_text())
        text = "reviewed: 1 accepted, 1 rejected, 1 added, 2 changed"
        assert summary["review"]["text"] == text and summary["provenance"]["review"] == text
        assert summary["review"]["reviewers"] == ["ana"]
        # events.csv stays the detector's, and a new analysis into the folder keeps the review's counts.
        assert read_events_csv(out / "events.csv") == events
        again = analyze_recording(recording, out, figure=False)
        assert again["review"]["text"] == text and again["provenance"]["review"] == text
        assert read_events_csv(out / "events.csv") == events
    finally:
        (out / REVIEW_NAME).unlink()
    assert "review" not in analyze_recording(recording, out, figure=False)


def test_the_store_counts_as_the_whole_replay_does(tmp_path):
    from korvane_tools.events import write_events_csv
    from korvane_tools.reviewed import ReviewStore

    write_events_csv(tmp_path / "events.csv", DETECTED)
    store = ReviewStore(tmp_path, reviewer="ana")
    store.edit("reject", DETECTED[0])
    store.edit("add", {"row": 2, "col": 3, "kind": "discharge", "start_s": 50.0, "end_s": 50.5}, {})
    store.edit("relabel", DETECTED[2], {"kind": ["seizure", "discharge"]})
    store.edit("reject", {"row": 7, "col": 7, "kind": "seizure", "start_s": 1.0, "end_s": 2.0})
    store.undo(1)
    whole = reviewed_events(read_events_csv(tmp_path / "events.csv"), load_review(tmp_path))[1]
    assert store.text() == whole
    assert whole == ("reviewed: 0 accepted, 0 rejected, 1 added, 1 changed; 1 edit(s) name an event the "
                     "analysis does not have")
