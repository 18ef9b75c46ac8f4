"""BIDS events, EDF+ and MNE: what the next tool reads back is the analysis, nothing dropped."""

import csv
import json
import math

import numpy as np
import pytest

from korvane_tools import synth
from korvane_tools.commands import main
from korvane_tools.engine import Recording
from korvane_tools.events import Event, events_dataframe, events_to_mne_annotations, read_events_csv, write_events_csv
from korvane_tools.nwb import ExportError
from korvane_tools.run import analyze_recording

mne = pytest.importorskip("mne")


@pytest.fixture(scope="module")
def analysed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("formats")
    recording = folder / "slice.h5"
    synth.make_recording(recording, 16, 200.0, 330.0, 8)
    analyze_recording(recording, folder / "analysis", figure=False)
    events = read_events_csv(folder / "analysis" / "events.csv")
    assert {e.kind for e in events} >= {"seizure", "discharge"}
    return recording, folder / "analysis", events


def _number_or_na(text):
    return text == "n/a" or math.isfinite(float(text))


def test_bids_events_read_back_and_follow_the_schema(analysed, tmp_path):
    recording, analysis, events = analysed
    target = tmp_path / "bids"
    assert main(["export", str(recording), "--analysis", str(analysis), "--bids", str(target),
                 "--subject", "subject_id=slice-3"]) == 0
    tsv = target / "sub-slice3" / "ecephys" / "sub-slice3_task-slice_events.tsv"
    sidecar = json.loads(tsv.with_suffix(".json").read_text())
    with open(tsv, newline="") as handle:
        rows = list(csv.DictReader(handle, delimiter="\t"))
    want = sorted(events, key=lambda e: (e.start_s, e.row, e.col, e.kind))
    assert [(float(r["onset"]), float(r["duration"]), r["trial_type"], r["channel"]) for r in rows] == \
        [(e.start_s, e.duration_s, e.kind, e.label) for e in want]
    assert [r["discharges"] for r in rows] == [str(e.discharges) if e.discharges is not None else "n/a" for e in want]

    schema = pytest.importorskip("bidsschematools.schema").load_schema()
    # The schema's rules for events files: the required columns, first, in its order; the
    # columns it defines take the values it allows; every column is described in the sidecar.
    rule = schema.rules.tabular_data.events.Events
    header = list(rows[0])
    required = [c for c, level in rule.columns.items() if level == "required"]
    assert header[:len(rule.initial_columns)] == list(rule.initial_columns) and set(required) <= set(header)
    assert set(header) <= set(sidecar) and set(rule.columns) & set(header) == {"onset", "duration", "trial_type",
                                                                               "channel"}
    for name in ("onset", "duration"):
        definition = schema.objects.columns[name]
        assert definition.unit == "s"
        assert all(float(r[name]) >= 0 for r in rows)
    assert all(_number_or_na(r[c]) for r in rows for c in header if c not in ("trial_type", "channel"))
    assert {r["trial_type"] for r in rows} <= set(sidecar["trial_type"]["Levels"])
    # Entities in the schema's order; the dataset description with its required fields.
    order = list(schema.rules.entities)
    assert order.index("subject") < order.index("session") < order.index("task")
    description = json.loads((target / "dataset_description.json").read_text())
    fields = schema.rules.json.dataset.dataset_description.fields
    assert {k for k, v in fields.items() if v == "required"} <= set(description)
    validator = pytest.importorskip("bids_validator").BIDSValidator()
    assert validator.is_bids("/dataset_description.json")
    # A second export into the same folder needs --force.
    assert main(["export", str(recording), "--analysis", str(analysis), "--bids", str(target),
                 "--subject", "subject_id=slice-3"]) == 1


def test_edf_reads_back_in_mne_with_every_annotation(analysed, tmp_path):
    pytest.importorskip("edfio")
    recording, analysis, events = analysed
    with Recording(recording) as rec:
        busy = sorted(rec.positions, key=lambda p: -sum(1 for e in events if (e.row, e.col) == p))[:3]
        values = rec.read(busy)
    target = tmp_path / "three.edf"
    electrodes = ",".join(f"R{r}C{c}" for r, c in busy[:2]) + f",{busy[2][0]}:{busy[2][1]}"
    assert main(["export", str(recording), "--analysis", str(analysis), "--edf", str(target),
                 "--electrodes", electrodes]) == 0
    raw = mne.io.read_raw_edf(str(target), preload=True, verbose="error")
    labels = [f"R{r}C{c}" for r, c in busy]
    assert raw.ch_names == labels and raw.info["sfreq"] == 200.0
    got = sorted((a["description"], a["ch_names"][0], round(a["onset"], 6), round(a["duration"], 6))
                 for a in raw.annotations)
    want = sorted((e.kind, e.label, round(e.start_s, 6), round(e.duration_s, 6)) for e in events if e.label in labels)
    assert got == want and want
    # The traces within one step of EDF's 16 bits over each channel's range (MNE gives volts).
    step = (values.max(axis=1) - values.min(axis=1)) / 65535
    assert (np.abs(raw.get_data() * 1e3 - values).max(axis=1) <= step * 1.01).all()


def test_edf_refusals(analysed, tmp_path):
    pytest.importorskip("edfio")
    from korvane_tools.edf import _lost_annotations, export_edf, parse_electrodes

    recording, analysis, events = analysed
    assert parse_electrodes("R1C2, 3:4") == [(1, 2), (3, 4)]
    for text in ("R1C2,R1C2", "A1", "12-30"):
        with pytest.raises(ValueError, match="--electrodes"):
            parse_electrodes(text)
    with pytest.raises(ExportError, match="no channel at Row 99"):
        export_edf(recording, analysis, tmp_path / "x.edf", [(99, 99)])
    # An event past the end of the recording: readers would drop it, so nothing is written.
    late = tmp_path / "late"
    late.mkdir()
    first = events[0]
    write_events_csv(late / "events.csv", [Event(first.row, first.col, "seizure", 329.0, 340.0, 11.0, 1.0)])
    with pytest.raises(ExportError, match="1 of 1 events lie outside the 330 s"):
        export_edf(recording, late, tmp_path / "late.edf", [(first.row, first.col)])
    assert not (tmp_path / "late.edf").exists()
    # The read-back check counts an annotation MNE cut short as lost.
    import edfio

    signal = edfio.EdfSignal(np.zeros(1000), sampling_frequency=100.0, label="R1C1", physical_range=(-1, 1))
    edfio.Edf([signal], annotations=[edfio.EdfAnnotation(1.0, 2.0, "seizure@@R1C1"),
                                     edfio.EdfAnnotation(9.5, 5.0, "seizure@@R1C1")]).write(tmp_path / "cut.edf")
    written = [Event(1, 1, "seizure", 1.0, 3.0, 2.0, 0.0), Event(1, 1, "seizure", 9.5, 14.5, 5.0, 0.0)]
    assert _lost_annotations(tmp_path / "cut.edf", written, ["R1C1"], 100.0) == 1


def test_mne_raw_in_one_call_and_epochs_per_electrode(analysed):
    from korvane_tools.mne_io import epochs_per_electrode, to_mne_raw

    recording, analysis, events = analysed
    with Recording(recording) as rec:
        chosen = sorted(rec.positions, key=lambda p: -sum(1 for e in events if (e.row, e.col) == p))[:4]
        expected = rec.read(chosen, 20000, 60000)
    raw = to_mne_raw(recording, electrodes=chosen, start=100.0, stop=300.0)
    assert raw.ch_names == [f"R{r}C{c}" for r, c in chosen] and raw.first_samp == 20000
    np.testing.assert_array_equal(raw.get_data(), expected * 1e-3)
    inside = sorted((e.kind, e.label, max(e.start_s, 100.0), min(e.end_s, 300.0)) for e in events
                    if e.label in raw.ch_names and e.end_s >= 100.0 and e.start_s < 300.0)
    got = sorted((a["description"], a["ch_names"][0], a["onset"], a["onset"] + a["duration"]) for a in raw.annotations)
    assert len(got) == len(inside) > 0
    for g, w in zip(got, inside, strict=True):
        assert g[:2] == w[:2] and g[2:] == pytest.approx(w[2:], abs=1e-9)
    # The engine's own events when neither events nor an analysis are given equal the analysis's.
    assert len(to_mne_raw(recording, electrodes=chosen, start=100.0, stop=300.0, analysis=analysis).annotations) \
        == len(raw.annotations)
    # One Epochs per electrode, every event of it kept (none collapsed with another electrode's).
    epochs = epochs_per_electrode(raw, tmin=0.0, tmax=1.0)
    for label, item in epochs.items():
        assert len(item.events) == sum(1 for a in raw.annotations if a["ch_names"] == (label,))


def test_the_annotations_helper_takes_a_dataframe(analysed):
    pytest.importorskip("pandas")
    recording, analysis, events = analysed
    with Recording(recording) as rec:
        results = rec.analyze()
    from_frame = events_to_mne_annotations(events_dataframe(results))
    from_results = events_to_mne_annotations(results)
    assert len(from_frame) == len(from_results) == len(events)
    assert list(from_frame.onset) == list(from_results.onset)
    assert [tuple(c) for c in from_frame.ch_names] == [tuple(c) for c in from_results.ch_names]
