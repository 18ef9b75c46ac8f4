"""The engine's analysis: the events of processAllChannels, whatever the budget, with statistics and diagnostics."""

import gc
import os
import signal
import threading

import numpy as np
import pytest

import korvane
from korvane_tools.engine import MemoryBudgetError, Recording
from korvane_tools.synth import make_recording

FS = 1000.0
SECONDS = 420.0
CHANNELS = 23  # divides evenly neither into the passes nor among the workers


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A recording with planted events, and what processAllChannels gives it."""
    folder = tmp_path_factory.mktemp("engine-analysis")
    path = folder / "planted.h5"
    make_recording(path, CHANNELS, FS, SECONDS, seed=17)
    scratch = folder / "scratch"
    scratch.mkdir()
    results = korvane.processAllChannels(str(path), True, str(scratch))
    events = [(r.Row, r.Col, r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes) for r in results]
    assert sum(len(e[2]) + len(e[3]) for e in events) > 0, "the fixture must hold events"
    return path, events


def events_of(results):
    return [(r.row, r.col, r.SzTimes, r.DischargeTimes, r.SETimes) for r in results]


def budget_for(rec, channels_per_pass, workers):
    """A budget that holds `channels_per_pass` channels with half a channel to spare."""
    # The plan counts what the process holds already: the results of earlier tests, freed by
    # the collector at a moment of its choosing, would change it between this plan and the
    # analysis's own. They go now.
    gc.collect()
    plan = rec.plan(max_memory=1 << 40, workers=workers)
    return (plan["shared_bytes"] + workers * plan["bytes_per_worker"]
            + channels_per_pass * plan["bytes_per_channel"] + plan["bytes_per_channel"] // 2)


@pytest.mark.parametrize("channels_per_pass, workers, passes", [
    (CHANNELS, 4, 1),      # fits: read once
    (12, 3, 2),            # two passes of 12 and 11 channels
    (5, 2, 5),             # many passes, the last one short
    (1, 1, CHANNELS),      # one channel at a time
])
def test_events_identical_for_one_two_and_many_passes(recording, channels_per_pass, workers, passes):
    path, expected = recording
    with Recording(path) as rec:
        budget = budget_for(rec, channels_per_pass, workers)
        assert rec.plan(max_memory=budget, workers=workers)["passes"] == passes
        reports = []
        results = rec.analyze(max_memory=budget, workers=workers, progress=lambda *r: reports.append(r))
    assert events_of(results) == expected
    assert [r.index for r in results] == list(range(CHANNELS))
    # Every frame is read once per pass, before the channels of the pass are detected.
    reading = [r for r in reports if r[0] == "reading"]
    assert reading[-1] == ("reading", passes * int(FS * SECONDS), passes * int(FS * SECONDS))
    assert reports[-1] == ("detecting", CHANNELS, CHANNELS)
    assert reports[0][0] == "reading"
    # The workers finish channels side by side; the counts still never go back.
    for stage in ("reading", "detecting"):
        counts = [done for s, done, _ in reports if s == stage]
        assert counts == sorted(counts)


@pytest.mark.parametrize("workers", [2, 5])
def test_a_recording_read_through_the_library_gives_the_same_analysis(recording, tmp_path, workers):
    # Compressed chunks are read by the library, one block at a time on a reading thread of its
    # own a batch ahead of the workers; the same samples read straight from the file are the
    # reference, down to every statistic, diagnostic and mean.
    import shutil

    import h5py

    path, expected = recording
    compressed = tmp_path / "gzip.h5"
    shutil.copy(path, compressed)
    with h5py.File(compressed, "r+") as h5:
        data = h5["/3BData/Raw"][()]
        del h5["/3BData/Raw"]
        h5.create_dataset("/3BData/Raw", data=data, chunks=(4093,), compression="gzip", compression_opts=1)
    with Recording(path) as rec:
        straight = rec.analyze(max_memory=1 << 30, workers=3)
        means = rec.means()
    with Recording(compressed) as rec:
        assert rec.plan(max_memory=1 << 30, workers=workers)["passes"] == 1
        piped = rec.analyze(max_memory=1 << 30, workers=workers)
        assert rec.means().tobytes() == means.tobytes()
    assert events_of(piped) == expected
    assert piped == straight
    with Recording(compressed) as rec:
        assert rec.means(workers=workers).tobytes() == means.tobytes()


@pytest.mark.parametrize("chosen", [[22], [0, 7, 8, 21], list(range(1, CHANNELS, 2))])
def test_channel_subsets_give_the_events_of_those_channels(recording, chosen):
    path, expected = recording
    with Recording(path) as rec:
        positions = [rec.positions[i] for i in chosen]
        by_position = rec.analyze(list(reversed(positions)), max_memory=budget_for(rec, 2, 2), workers=2)
        by_index = rec.analyze(chosen, workers=3)
    assert events_of(by_position) == events_of(by_index) == [expected[i] for i in chosen]


def test_statistics_and_diagnostics_describe_the_signal_read(recording):
    path, _ = recording
    with Recording(path) as rec:
        results = rec.analyze()
        busy = max(results, key=lambda r: len(r.SzTimes) + len(r.DischargeTimes))
        x = rec.read([busy.index])[0]
        t = np.arange(x.size) / rec.sampling_rate
        for events, stats in ((busy.SzTimes, busy.SzStats), (busy.DischargeTimes, busy.DischargeStats)):
            assert len(stats) == len(events)
            for (start, end, _), (discharges, peak, line) in zip(events, stats, strict=True):
                inside = x[(t >= start) & (t <= end)]
                assert peak == np.abs(inside).max()
                assert line == pytest.approx(np.abs(np.diff(inside)).sum(), rel=1e-12)
                assert 0 <= discharges <= busy.diagnostics["discharges"]
        d = busy.diagnostics
        assert d["has_baseline"] and d["baseline_pass"] >= 1 and not d["baseline_cut_short"]
        assert d["baseline_start"] >= 15.0 and d["baseline_end"] - d["baseline_start"] == pytest.approx(120, abs=0.01)
        window = np.abs(x[(t >= d["baseline_start"]) & (t <= d["baseline_end"])])
        assert d["baseline_mean"] == pytest.approx(window.mean(), rel=1e-12)
        assert d["H"] == pytest.approx(6 * np.sqrt(d["baseline_variance"]) + d["baseline_mean"], rel=1e-15)
        assert 0 < d["quietest_variance"] <= d["baseline_variance"] * (1 + 1e-9)
        assert d["amplitude_candidates"] >= d["discharges"] > 0

        # Pinned to the window the search found, the detector finds the same events.
        pinned = rec.analyze([busy.index], baseline=(d["baseline_start"], d["baseline_end"]))[0]
        assert (pinned.SzTimes, pinned.DischargeTimes, pinned.SETimes) == (busy.SzTimes, busy.DischargeTimes,
                                                                           busy.SETimes)
        assert pinned.diagnostics["baseline_pass"] == 0 and pinned.diagnostics["thr"] is None


def test_without_analysis_nothing_is_read_and_nothing_found(recording):
    path, _ = recording
    with Recording(path) as rec:
        reports = []
        results = rec.analyze(do_analysis=False, max_memory=1, progress=lambda *r: reports.append(r))
    assert [(r.SzTimes, r.DischargeTimes, r.SETimes) for r in results] == [([], [], [])] * CHANNELS
    assert reports == []


def test_a_budget_below_one_channel_is_refused_in_one_line(recording):
    path, _ = recording
    with Recording(path) as rec:
        with pytest.raises(MemoryBudgetError) as caught:
            rec.analyze(max_memory=50 << 20)
        assert isinstance(caught.value, MemoryError)
        message = str(caught.value)
        assert "\n" not in message
        assert message.startswith("max_memory 50 MiB is too small: analysing one channel of 420000 frames needs ")
        with pytest.raises(ValueError, match="positive"):
            rec.analyze(max_memory=0)


def test_interrupt_stops_the_analysis_promptly_and_leaves_the_recording_usable(recording):
    path, expected = recording
    with Recording(path) as rec:
        seen = []

        def progress(stage, done, total):
            seen.append((stage, done))
            if stage == "detecting" and len(seen) and not hasattr(progress, "sent"):
                progress.sent = True
                # As Ctrl-C does: the signal arrives on the main thread while the engine works.
                threading.Timer(0.0, os.kill, (os.getpid(), signal.SIGINT)).start()

        with pytest.raises(KeyboardInterrupt):
            rec.analyze(workers=1, max_memory=budget_for(rec, 1, 1), progress=progress)
        finished = max(done for stage, done in seen if stage == "detecting")
        assert finished < CHANNELS
        assert events_of(rec.analyze(workers=2)) == expected
