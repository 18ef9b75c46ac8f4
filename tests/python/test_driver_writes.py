"""What processAllChannels reads and writes when the file or the scratch folder is hostile: the
sampling rate comes from the same open file as the samples, and a marker file never follows a
symbolic link or waits on a FIFO."""

import json
import os
import subprocess
import sys
import textwrap

import h5py
import numpy as np

import korvane
from recordings import write_recording

RATE_PATH = "/3BRecInfo/3BRecVars/SamplingRate"


def small_recording(path, rows=(1, 1, 2), cols=(1, 2, 1), rate=20.0):
    raw = (np.arange(3000 * len(rows), dtype=np.int64).reshape(3000, len(rows)) % 97 - 40).astype(np.int16)
    return write_recording(path, raw, list(rows), list(cols), sampling_rate=rate)


def test_marker_in_place_of_a_symlink_leaves_its_target_alone(tmp_path, capfd):
    recording = small_recording(tmp_path / "rec.h5")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("the user's own file\n")
    (scratch / "channel_1_1.txt").symlink_to(victim)
    (scratch / "channel_2_1.txt").symlink_to(tmp_path / "dangling")
    results = korvane.processAllChannels(str(recording), False, str(scratch))
    assert [(r.Row, r.Col) for r in results] == [(1, 1), (1, 2), (2, 1)]
    assert victim.read_text() == "the user's own file\n"
    assert not (tmp_path / "dangling").exists()
    assert (scratch / "channel_1_1.txt").is_symlink() and (scratch / "channel_2_1.txt").is_symlink()
    assert (scratch / "channel_1_2.txt").stat().st_size == 0 and not (scratch / "channel_1_2.txt").is_symlink()
    assert capfd.readouterr().err == ""  # a marker that cannot be created is not an error


def test_marker_in_place_of_a_fifo_does_not_wait_for_a_reader(tmp_path):
    recording = small_recording(tmp_path / "rec.h5")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    os.mkfifo(scratch / "channel_1_2.txt")
    script = "import korvane, sys; print(len(korvane.processAllChannels(sys.argv[1], False, sys.argv[2])))"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script, str(recording), str(scratch)], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "3"
    assert (scratch / "channel_1_1.txt").exists() and (scratch / "channel_2_1.txt").exists()


SWAPPER = textwrap.dedent("""
    import json, os, sys, threading
    import korvane

    live, good, bad, scratch = sys.argv[1:5]
    stop = threading.Event()

    def swap():
        k = 0
        while not stop.is_set():
            os.link(good if k % 2 == 0 else bad, live + ".new")
            os.replace(live + ".new", live)
            k += 1

    os.link(good, live)
    swapper = threading.Thread(target=swap)
    swapper.start()
    outcomes = []
    try:
        for _ in range(60):
            try:
                results = korvane.processAllChannels(live, True, scratch)
                outcomes.append(["ok", len(results), [len(r.signal) for r in results]])
            except RuntimeError as e:
                outcomes.append(["error", str(e)])
    finally:
        stop.set()
        swapper.join()
    print("OUTCOMES " + json.dumps(outcomes))
""")


def test_rate_and_samples_come_from_one_file_while_it_is_swapped(tmp_path):
    """A file replaced between two openings must not hand its 64-value SamplingRate to a read
    of one value: every call sees one file, the good one or the bad one, and nothing crashes."""
    good = small_recording(tmp_path / "good.h5")
    bad = small_recording(tmp_path / "bad.h5")
    with h5py.File(bad, "a") as h5:
        del h5[RATE_PATH]
        h5[RATE_PATH] = np.full(64, 1e300)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", SWAPPER, str(tmp_path / "live.h5"), str(good), str(bad),
                           str(scratch)], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    outcomes = json.loads([x for x in done.stdout.splitlines() if x.startswith("OUTCOMES ")][0][9:])
    refused = "Dataset '/3BRecInfo/3BRecVars/SamplingRate' does not hold exactly one value"
    for outcome in outcomes:
        assert outcome in (["ok", 3, [3000, 3000, 3000]], ["error", refused], ["error", "Error reading HDF5 file"]), \
            outcome
    assert ["ok", 3, [3000, 3000, 3000]] in outcomes


RUN_AND_DIGEST = textwrap.dedent("""
    import hashlib, json, os, sys
    import numpy as np
    import korvane

    results = korvane.processAllChannels(sys.argv[1], True, sys.argv[2])
    print("DIGEST " + json.dumps({"cpus": len(os.sched_getaffinity(0)), "channels": [
        [r.Row, r.Col, hashlib.sha256(np.asarray(r.signal, dtype=np.float64).tobytes()).hexdigest(),
         r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes] for r in results]}))
""")


def test_results_do_not_depend_on_the_cpus_the_process_may_use(tmp_path):
    """One CPU, two, or all: the workers follow the affinity mask, and the conversion, the lanes
    and the blocks they take change no value. 21 channels divide among none of these counts."""
    rng = np.random.default_rng(4)
    frames, channels = 36000, 21
    raw = rng.integers(-40, 40, size=(frames, channels)).astype(np.int16)
    for c in range(0, channels, 2):  # spike trains after the quiet start on every other channel
        raw[16000 + 10 * c: 20000: 37, c] += 900
    raw[frames - 2, :] += 2000
    recording = write_recording(tmp_path / "rec.h5", raw, list(range(1, channels + 1)), [3] * channels,
                                sampling_rate=100.0)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    allowed = sorted(os.sched_getaffinity(0))
    digests = []
    for cpus in ({allowed[0]}, set(allowed[:2]), set(allowed)):
        done = subprocess.run([sys.executable, "-c", RUN_AND_DIGEST, str(recording), str(scratch)],
                              capture_output=True, text=True, env=env, timeout=300,
                              preexec_fn=lambda cpus=cpus: os.sched_setaffinity(0, cpus))
        assert done.returncode == 0, done.stderr[-2000:]
        digest = json.loads([x for x in done.stdout.splitlines() if x.startswith("DIGEST ")][0][7:])
        assert digest["cpus"] == len(cpus)
        digests.append(digest["channels"])
    assert digests[0] == digests[1] == digests[2]
    assert any(channel[3] or channel[4] for channel in digests[0]), "the recording must give events"
