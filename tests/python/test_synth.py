"""The synthetic recordings: deterministic from the seed, and their planted events detected."""

import hashlib
import json
import math
from itertools import pairwise

import numpy as np
import pytest

import korvane
from korvane_tools import synth
from korvane_tools.events import events_table
from recordings import expected_channels

KIND_FIELD = {"seizure": "SzTimes", "discharge": "DischargeTimes", "status_epilepticus": "SETimes"}


def _digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_same_seed_gives_identical_files_and_another_seed_does_not(tmp_path):
    paths = [tmp_path / name for name in ("a.h5", "b.h5", "c.h5")]
    for path, seed in zip(paths, (7, 7, 8), strict=True):
        synth.make_recording(path, 20, 100.0, 200.0, seed)
    assert _digest(paths[0]) == _digest(paths[1])
    assert synth.planted_path(paths[0]).read_text() == synth.planted_path(paths[1]).read_text()
    assert _digest(paths[0]) != _digest(paths[2])


def test_blocks_do_not_depend_on_holding_the_whole_recording():
    plan = synth.plan_recording(3, 100.0, 30.0, 1)
    blocks = list(synth.generate_blocks(plan, block_frames=700))
    assert [f0 for f0, _ in blocks] == list(range(0, plan.n_frames, 700))
    assert sum(b.shape[0] for _, b in blocks) == plan.n_frames
    assert all(b.dtype == np.int16 and b.shape[1] == 3 for _, b in blocks)


@pytest.mark.parametrize("n, side, first", [(1, 1, 32), (4, 2, 32), (300, 18, 24), (4096, 64, 1)])
def test_positions_fill_a_centred_block_from_1(n, side, first):
    rows, cols = synth.grid_positions(n)
    assert rows.size == n and len(set(zip(rows, cols, strict=True))) == n
    assert rows.min() == cols.min() == first
    assert rows.max() <= first + side - 1 and cols.max() == first + min(side, n) - 1
    assert 1 <= rows.min() and rows.max() <= 64


@pytest.mark.parametrize("n", [0, 4097])
def test_channel_counts_outside_the_grid_are_refused(n):
    with pytest.raises(synth.SynthError):
        synth.grid_positions(n)


@pytest.mark.parametrize("frames, fs", [(30000, 100.0), (30001, 100.0), (30002, 100.0), (20002, 7.5),
                                        (5003, 2.0)])
def test_the_shortest_end_window_holds_three_samples_and_the_transient(frames, fs):
    n, last_start = synth._last_window_fix(frames, fs)
    first, step = math.ceil(15 * fs), math.floor(fs)
    starts = range(first, n - 1, step)
    assert last_start == starts[-1]
    assert n - last_start >= 3
    assert frames - 2 <= n <= frames
    transient = last_start + (n - last_start) // 2
    # Inside every window cut short by the end, and in the last ceil(fs) samples, where the aligned
    # moving variance is zero, so it is never confirmed.
    assert last_start < transient < n - 1
    assert transient >= n - math.ceil(fs)


def test_events_of_a_channel_keep_their_distance():
    plan = synth.plan_recording(64, 100.0, 600.0, 3, status_epilepticus=True)
    by_channel = {}
    for ev in plan.events:
        by_channel.setdefault((ev.row, ev.col), []).append(ev)
    assert any(ev.kind == "status_epilepticus" for ev in plan.events)
    for events in by_channel.values():
        for a, b in pairwise(events):
            assert b.start_s - a.end_s > 25.0 + 5.0
        assert events[0].start_s > synth.QUIET_END_S
        assert events[-1].end_s < 600.0 - synth.END_MARGIN_S


def test_the_plan_refuses_what_it_cannot_hold():
    with pytest.raises(synth.SynthError, match="status-epilepticus"):
        synth.plan_recording(4, 100.0, 300.0, 1, status_epilepticus=True)
    for fs in (0.5, 1.0, 1.9):
        with pytest.raises(synth.SynthError, match="at least 2 Hz"):
            synth.plan_recording(4, fs, 300.0, 1)
    assert synth.plan_recording(4, 100.0, 60.0, 1).events == []


@pytest.mark.parametrize("channels, fs, seconds, seed, attributes, status_epilepticus", [
    (12, 100.0, 300.0, 1, True, False),
    (9, 250.0, 280.0, 2, False, False),
    (6, 128.0, 540.0, 3, True, True),
])
def test_planted_events_are_found_at_the_planted_times(tmp_path, channels, fs, seconds, seed, attributes,
                                                       status_epilepticus):
    path = tmp_path / "rec.h5"
    planted = synth.make_recording(path, channels, fs, seconds, seed, attributes=attributes,
                                   status_epilepticus=status_epilepticus)
    assert json.loads(synth.planted_path(path).read_text()) == planted
    kinds = {e["kind"] for e in planted["events"]}
    assert kinds >= ({"status_epilepticus", "discharge"} if status_epilepticus else {"seizure", "discharge"})

    results = korvane.processAllChannels(str(path), True, str(tmp_path))
    found = sorted(((e.row, e.col, e.kind), e.start_s, e.end_s) for e in events_table(results))
    wanted = sorted(((e["row"], e["col"], e["kind"]), e["start_s"], e["end_s"]) for e in planted["events"])
    assert [key for key, *_ in found] == [key for key, *_ in wanted]
    for (key, start, end), (_, p_start, p_end) in zip(found, wanted, strict=True):
        assert abs(start - p_start) < 1.0 and abs(end - p_end) < 1.0, key


def test_generated_samples_are_what_the_reader_returns(tmp_path):
    path = tmp_path / "rec.h5"
    synth.make_recording(path, 5, 100.0, 30.0, 4)
    results = korvane.processAllChannels(str(path), False, str(tmp_path))
    for (row, col, signal), channel in zip(expected_channels(path), results, strict=True):
        assert (row, col) == (channel.Row, channel.Col)
        np.testing.assert_array_equal(np.asarray(channel.signal), signal)
