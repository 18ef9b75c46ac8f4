"""Scripts that analyse several recordings from threads get what sequential calls give."""

import threading

import numpy as np
import pytest

import korvane
import tavrel
from recordings import write_recording

FS = 50.0
FRAMES = int(260 * FS)


def bursty_raw(seed, channels):
    """Noise, a burst of spikes after the quiet first 140 s on most channels, and a transient just
    before the end that keeps the windows reaching the end busy, so the detector has work."""
    rng = np.random.default_rng(seed)
    raw = rng.normal(0.0, 8.0, size=(FRAMES, channels))
    for c in range(channels):
        if c % 4 == 3:
            continue
        start = int((150 + 5 * (c % 6)) * FS)
        raw[start:start + int((10 + c % 9) * FS):4 + c % 3, c] += 400 + 20 * c
        raw[FRAMES - 2, c] = 900
    return np.clip(np.rint(raw), -2048, 2047).astype(np.int16)


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    folder = tmp_path_factory.mktemp("recordings")
    paths = []
    for k, channels in enumerate((12, 9, 16)):
        rows = np.arange(channels, dtype=np.int32) // 4 + k
        cols = np.arange(channels, dtype=np.int32) % 4 - k
        paths.append(write_recording(folder / f"rec{k}.h5", bursty_raw(k, channels), rows, cols,
                                     sampling_rate=FS))
    broken = write_recording(folder / "broken.h5", bursty_raw(9, 3), [1, 2, 3], [1, 1, 1], omit=["Raw"])
    return paths, broken


def snapshot(results):
    """Everything a caller can read of a result list, samples as their exact bits."""
    return [(r.Row, r.Col, np.asarray(r.signal, dtype=np.float64).tobytes(),
             r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes) for r in results]


def analyse(path, folder):
    folder.mkdir(exist_ok=True)
    return snapshot(korvane.processAllChannels(str(path), True, str(folder)))


def run_together(jobs):
    """Runs every job on its own thread, all released at once; returns results or exceptions."""
    barrier = threading.Barrier(len(jobs))
    outcomes = [None] * len(jobs)

    def run(k):
        barrier.wait()
        try:
            outcomes[k] = jobs[k]()
        except Exception as e:  # handed back to the test thread
            outcomes[k] = e

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


def test_recordings_have_events_to_find(recordings, tmp_path):
    paths, _ = recordings
    for path in paths:
        results = analyse(path, tmp_path / "s")
        assert any(sz or dis or se for *_, sz, dis, se in results)


@pytest.mark.parametrize("pairing", [(0, 1), (1, 2), (0, 0)], ids=["a-b", "b-c", "same-file"])
def test_two_threads_match_sequential_calls(recordings, tmp_path, pairing):
    paths, _ = recordings
    expected = [analyse(paths[k], tmp_path / f"seq{k}") for k in pairing]
    for round_ in range(3):
        outcomes = run_together([lambda k=k, j=j, round_=round_: analyse(paths[k], tmp_path / f"r{round_}-{j}")
                                 for j, k in enumerate(pairing)])
        assert outcomes == expected
    for j in range(len(pairing)):
        names = sorted(p.name for p in (tmp_path / f"r0-{j}").iterdir())
        assert names == sorted(f"channel_{row}_{col}.txt" for row, col, *_ in expected[j])


def test_failing_recordings_beside_good_ones(recordings, tmp_path, capfd):
    # Failures report through the library's error stack while another thread reads: the
    # capture of one call must not catch the other's, and neither may disturb the good reads.
    paths, broken = recordings
    expected = analyse(paths[2], tmp_path / "seq")

    def fail():
        messages = []
        for _ in range(5):
            with pytest.raises(RuntimeError) as caught:
                korvane.processAllChannels(str(broken), True, str(tmp_path))
            messages.append(str(caught.value))
        return messages

    def good():
        return [analyse(paths[2], tmp_path / f"good{k}") for k in range(3)]

    capfd.readouterr()
    failures, goods, more_failures = run_together([fail, good, fail])
    err = capfd.readouterr().err
    assert failures == more_failures == ["Error reading HDF5 file"] * 5
    assert goods == [expected] * 3
    assert err.count("Error in processAllChannels: Error reading HDF5 file\n") == 10
    assert err.count("H5 Exception: HDF5-DIAG") == 10


def test_tavrel_on_the_calling_thread_while_korvane_runs(recordings, tmp_path):
    paths, _ = recordings
    t = np.arange(4000) / 100.0
    trace = np.sin(t * 7.0) + np.where(np.arange(4000) % 97 == 0, 25.0, 0.0)
    analyzer = tavrel.Tavrel(t, distance=5)
    analyzer.snr_threshold = 0.0
    alone = [a.tobytes() for a in analyzer.analyze_signal(trace, 0.0, 40.0)]
    expected = analyse(paths[0], tmp_path / "seq")

    results = {}
    worker = threading.Thread(target=lambda: results.setdefault("k", analyse(paths[0], tmp_path / "par")))
    worker.start()
    rounds = 0
    while worker.is_alive() or rounds < 20:
        assert [a.tobytes() for a in analyzer.analyze_signal(trace, 0.0, 40.0)] == alone
        rounds += 1
    worker.join()
    assert results["k"] == expected
    assert alone[0]  # the trace does have peaks
