"""The Python helpers on hand-built results: tables, rankings, figures and output files."""

import sys
from types import SimpleNamespace

import numpy as np
import pytest

from korvane_tools.events import (Event, events_dataframe, events_per_kind, events_table,
                                  most_active, read_events_csv, write_events_csv)
from korvane_tools.figures import plot_grid, plot_summary
from korvane_tools.files import atomic_write

# The columns of the event table, in the order the files and the DataFrame carry them.
COLUMNS = ["row", "col", "kind", "start_s", "end_s", "duration_s", "mean_variance",
           "discharges", "discharge_rate_hz", "peak_abs", "line_length", "episode", "label"]


def channel(row, col, sz=(), dis=(), se=()):
    result = SimpleNamespace(SzTimes=[list(e) for e in sz], DischargeTimes=[list(e) for e in dis],
                             SETimes=[list(e) for e in se])
    return SimpleNamespace(Row=row, Col=col, signal=[], result=result)


@pytest.fixture
def results():
    return [
        channel(3, 14, sz=[(10.0, 30.5, 2.0)], dis=[(40.0, 41.0, 0.5), (60.0, 60.25, 0.75)]),
        channel(1, 1),
        channel(7, 7, se=[(100.0, 420.0, 9.0)]),
        # Two channels at one position: their activity adds up in the grid and the ranking.
        channel(5, 5, sz=[(0.0, 12.0, 1.0)]),
        channel(5, 5, sz=[(50.0, 62.0, 1.0)], dis=[(70.0, 71.0, 1.0)]),
    ]


def test_events_table_in_channel_then_kind_then_time_order(results):
    table = events_table(results)
    assert table[:3] == [
        Event(3, 14, "seizure", 10.0, 30.5, 20.5, 2.0),
        Event(3, 14, "discharge", 40.0, 41.0, 1.0, 0.5),
        Event(3, 14, "discharge", 60.0, 60.25, 0.25, 0.75),
    ]
    assert [(e.row, e.kind) for e in table[3:]] == [(7, "status_epilepticus"), (5, "seizure"), (5, "seizure"),
                                                     (5, "discharge")]
    assert events_per_kind(table) == {"seizure": 3, "discharge": 3, "status_epilepticus": 1}


@pytest.mark.parametrize("bad", [[1.0, 2.0], [1.0, 2.0, 3.0, 4.0], []])
def test_events_table_refuses_events_without_three_values(bad):
    with pytest.raises(ValueError, match=r"channel \(2, 9\) in DischargeTimes"):
        events_table([channel(2, 9, dis=[bad])])


def test_most_active_ranks_by_seizure_like_time_and_merges_positions(results):
    ranked = most_active(results, top=10)
    assert [(e["row"], e["col"]) for e in ranked] == [(7, 7), (5, 5), (3, 14)]
    assert ranked[1]["seizure_like_s"] == 24.0 and ranked[1]["events"] == 3
    assert ranked[0]["status_epilepticus"] == 1 and ranked[0]["seizure_like_s"] == 320.0
    assert most_active(results, top=1) == ranked[:1]
    assert most_active([channel(1, 1)]) == []


def test_events_dataframe_columns_and_values(results):
    frame = events_dataframe(results)
    assert list(frame.columns) == COLUMNS
    assert len(frame) == 7
    assert frame.loc[0, "duration_s"] == 20.5
    assert list(events_dataframe([channel(1, 1)]).columns) == COLUMNS


def test_events_dataframe_without_pandas_names_the_fix(monkeypatch, results):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match=r'events_dataframe needs pandas, which is not installed: pip install "korvane\[pandas\]"$'):
        events_dataframe(results)


def test_csv_round_trip_keeps_every_bit(tmp_path):
    events = [Event(1, 2, "seizure", 0.1 + 0.2, 1 / 3, 1 / 3 - (0.1 + 0.2), 2.0 ** -1074),
              Event(-1, 64, "discharge", 1e300, 1e300, 0.0, float("nan"))]
    target = tmp_path / "events.csv"
    write_events_csv(target, events)
    back = read_events_csv(target)
    assert back[0] == events[0]
    assert back[1].start_s == 1e300 and np.isnan(back[1].mean_variance)
    assert [p.name for p in tmp_path.iterdir()] == ["events.csv"]
    # The original columns first and unchanged, the statistics, episode and label after them.
    assert target.read_text().splitlines()[0] == ",".join(COLUMNS)


def test_a_failed_write_leaves_neither_file_nor_temporary(tmp_path):
    def broken(handle):
        handle.write(b"half")
        raise OSError("disk full")

    with pytest.raises(OSError):
        atomic_write(tmp_path / "summary.json", broken)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("rows_cols, origin", [([(1, 1), (64, 64)], 1), ([(0, 0), (63, 63)], 0)])
def test_plot_grid_places_each_electrode(rows_cols, origin):
    (r0, c0), (r1, c1) = rows_cols
    results = [channel(r0, c0, sz=[(0.0, 15.0, 1.0)]), channel(r1, c1)]
    fig = plot_grid(results)
    image = fig.axes[0].images[0].get_array()
    assert image.shape == (64, 64)
    assert image[r0 - origin, c0 - origin] == 15.0
    assert image[r1 - origin, c1 - origin] == 0.0
    assert np.ma.count_masked(image) + np.isnan(np.ma.filled(image, 0.0)).sum() == 64 * 64 - 2


def test_plot_summary_has_grid_and_raster(results):
    from matplotlib.figure import Figure

    fig = plot_summary(results, title="rec.h5", duration_s=500.0)
    assert isinstance(fig, Figure)
    grid, raster = fig.axes[:2]
    assert grid.get_title() == "Seizure-like time per electrode"
    assert [t.get_text() for t in raster.get_yticklabels()] == ["(7, 7)", "(5, 5)", "(3, 14)"]
    assert raster.get_xlim() == (0.0, 500.0)
    # One bar per event of the ranked electrodes, in one collection per electrode and kind.
    assert sum(len(c.get_paths()) for c in raster.collections) == 7
    assert len(raster.collections) == 5
    empty = plot_summary([channel(1, 1)])
    assert empty.axes[1].get_title() == "No events detected"
