"""Per-event statistics in the event table, its files and DataFrame, and the MNE annotations."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

import korvane
from korvane_tools import engine, synth
from korvane_tools.events import (EVENT_COLUMNS, events_dataframe, events_table, events_to_mne_annotations,
                                  read_events_csv, write_events_csv)


def engine_channel(row, col, sz=(), sz_stats=(), dis=(), dis_stats=()):
    """An object shaped like the engine's ChannelResult."""
    return SimpleNamespace(row=row, col=col, SzTimes=[list(e) for e in sz], DischargeTimes=[list(e) for e in dis],
                           SETimes=[], SzStats=[list(s) for s in sz_stats], DischargeStats=[list(s) for s in dis_stats],
                           SEStats=[])


RESULTS = [
    engine_channel(3, 14, sz=[(10.0, 30.0, 2.0)], sz_stats=[(50, 0.75, 12.5)],
                   dis=[(40.0, 42.5, 0.5), (60.0, 60.0, 0.1)], dis_stats=[(5, 0.25, 1.0), (1, 0.2, 0.0)]),
    engine_channel(3, 15, sz=[(11.0, 29.0, 1.0)], sz_stats=[(40, 0.5, 9.0)]),
]


def test_statistics_reach_every_event_with_its_rate_and_label():
    table = events_table(RESULTS)
    got = [(e.label, e.kind, e.discharges, e.discharge_rate_hz, e.peak_abs, e.line_length) for e in table]
    assert got == [("R3C14", "seizure", 50, 2.5, 0.75, 12.5), ("R3C14", "discharge", 5, 2.0, 0.25, 1.0),
                   # an event of one sample has no duration, hence no rate
                   ("R3C14", "discharge", 1, None, 0.2, 0.0), ("R3C15", "seizure", 40, 40 / 18, 0.5, 9.0)]


def test_statistics_that_do_not_match_the_events_are_refused():
    bad = engine_channel(1, 1, sz=[(0.0, 12.0, 1.0), (20.0, 40.0, 1.0)], sz_stats=[(3, 1.0, 1.0)])
    with pytest.raises(ValueError, match=r"channel \(1, 1\) has 2 events in SzTimes but 1 in SzStats"):
        events_table([bad])


def test_statistics_and_episodes_in_the_csv_and_dataframe(tmp_path):
    frame = events_dataframe(RESULTS)
    assert list(frame.columns) == list(EVENT_COLUMNS)
    assert frame["episode"].tolist()[:1] == [1] and frame["peak_abs"].tolist()[0] == 0.75
    # Both seizure-like events overlap: one episode; discharges belong to none.
    assert [e if e == e else None for e in frame["episode"]] == [1, None, None, 1]
    target = tmp_path / "events.csv"
    table = events_table(RESULTS)
    write_events_csv(target, table)
    assert read_events_csv(target) == table
    # Results of processAllChannels carry no statistics: empty cells, read back as None.
    plain = [SimpleNamespace(Row=2, Col=2, result=SimpleNamespace(SzTimes=[[0.0, 15.0, 1.0]], DischargeTimes=[],
                                                                  SETimes=[]))]
    write_events_csv(target, events_table(plain))
    assert target.read_text().splitlines()[1].endswith(",,,,,,R2C2")
    assert read_events_csv(target)[0].discharges is None


def test_files_written_before_the_statistic_columns_still_read(tmp_path):
    target = tmp_path / "events.csv"
    target.write_text("row,col,kind,start_s,end_s,duration_s,mean_variance\n4,5,seizure,1.0,12.0,11.0,0.5\n")
    (event,) = read_events_csv(target)
    assert (event.label, event.discharges, event.episode) == ("R4C5", None, None)


def test_mne_annotations_carry_kind_time_and_channel():
    mne = pytest.importorskip("mne", reason="events_to_mne_annotations needs MNE")
    annotations = events_to_mne_annotations(RESULTS)
    assert isinstance(annotations, mne.Annotations) and len(annotations) == 4
    # MNE keeps annotations in order of onset.
    assert list(annotations.onset) == [10.0, 11.0, 40.0, 60.0]
    assert list(annotations.duration) == [20.0, 18.0, 2.5, 0.0]
    assert list(annotations.description) == ["seizure", "seizure", "discharge", "discharge"]
    assert [tuple(c) for c in annotations.ch_names] == [("R3C14",), ("R3C15",), ("R3C14",), ("R3C14",)]


def test_engine_statistics_are_those_of_the_samples(tmp_path):
    path = tmp_path / "rec.h5"
    synth.make_recording(path, 9, 100.0, 300.0, 3)
    with engine.Recording(path) as rec:
        table = events_table(rec.analyze())
    signals = {(c.Row, c.Col): np.asarray(c.signal) for c in korvane.processAllChannels(str(path), False,
                                                                                        str(tmp_path))}
    assert table
    for e in table:
        x = signals[(e.row, e.col)][round(e.start_s * 100):round(e.end_s * 100) + 1]
        assert e.peak_abs == np.max(np.abs(x))
        assert e.line_length == pytest.approx(float(np.sum(np.abs(np.diff(x)))), rel=1e-12)
        assert e.discharges >= (2 if e.kind != "status_epilepticus" else 1)
        assert math.isclose(e.discharge_rate_hz, e.discharges / e.duration_s)
