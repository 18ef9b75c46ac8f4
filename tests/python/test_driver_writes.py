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
