"""The engine reads the one file it opened: a file written over while open, a name swapped for
a FIFO, and a channel table declaring more entries than its file holds are refused in one line."""

import os
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import korvane
from korvane_tools import layout
from korvane_tools.engine import Recording, RecordingError
from recordings import write_recording

CHANNELS, FRAMES = 3, 2000


def recording(path, seed=1):
    raw = np.random.default_rng(seed).integers(-1000, 1000, size=(FRAMES, CHANNELS), dtype=np.int16)
    return write_recording(path, raw, [1, 2, 3], [1, 1, 1])


def written_over_in_place(path, tmp_path):
    """The raw samples rewritten where they lie: same file, same size, a later time of writing."""
    with h5py.File(path, "r") as h5:
        offset = h5[layout.RAW_PATH].id.get_offset()
    before = os.stat(path)
    with open(path, "r+b") as handle:
        handle.seek(offset)
        handle.write(np.full(FRAMES * CHANNELS, 77, dtype="<i2").tobytes())
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 1_000_000_000))


def replaced(path, tmp_path):
    """Another recording renamed over the name."""
    os.replace(recording(tmp_path / "other.h5", seed=2), path)


@pytest.mark.parametrize("change", [written_over_in_place, replaced], ids=["written-over", "replaced"])
def test_a_file_changed_while_open_is_refused_until_opened_again(tmp_path, change):
    path = recording(tmp_path / "r.h5")
    with Recording(path) as rec:
        first = rec.read([0])
        change(path, tmp_path)
        for read in (lambda: rec.read([0]), lambda: rec.read([1], 10, 20), lambda: rec.means([2])):
            with pytest.raises(RecordingError) as refused:
                read()
            assert str(refused.value) == f"{path}: the file changed on disk since it was opened; open it again"
    with Recording(path) as again:
        assert not np.array_equal(again.read([0]), first)


FLIPPER = textwrap.dedent("""
    import os, sys, threading
    from korvane_tools.engine import Recording, RecordingError

    path, real = sys.argv[1], sys.argv[2]
    done = threading.Event()

    def flip():
        # The name leads to the recording and to a FIFO in turn, as fast as renames go.
        while not done.is_set():
            os.mkfifo(path + ".fifo")
            os.replace(path + ".fifo", path)
            os.link(real, path + ".link")
            os.replace(path + ".link", path)

    flipper = threading.Thread(target=flip)
    flipper.start()
    outcomes = set()
    try:
        for _ in range(300):
            try:
                with Recording(path) as rec:
                    outcomes.add("ok %d" % rec.channel_count)
            except RecordingError as exc:
                outcomes.add(str(exc).split(": ", 1)[1])
    finally:
        done.set()
        flipper.join()
    print(sorted(outcomes))
""")


def test_a_name_flipped_to_a_fifo_never_blocks_the_open(tmp_path):
    real = recording(tmp_path / "real.h5")
    # Each open either reads the recording or refuses the FIFO; one that blocked in open()
    # would never return, and the child would be stopped at the guard's limit.
    done = subprocess.run([sys.executable, "-c", FLIPPER, str(tmp_path / "r.h5"), str(real)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    shown = eval(done.stdout)  # noqa: S307 - the child's own printed list of strings
    # Each open read the recording or refused in one line (the FIFO, or a name caught between
    # two renames); which of them a run meets depends on the timing.
    assert shown and all("\n" not in outcome for outcome in shown), shown
    assert set(shown) - {"ok 3"} <= {"not a regular file", "No such file or directory",
                                      "cannot be opened as an HDF5 file (damaged or truncated)",
                                      "not an HDF5 file, or damaged", "the file changed while it was being opened"}, shown


def huge_table(path):
    """A channel table of 20 million entries in chunks never written: a file of a few kilobytes."""
    recording(path)
    with h5py.File(path, "a") as h5:
        dtype = h5[layout.CHS_PATH].dtype
        del h5[layout.CHS_PATH]
        h5.create_dataset(layout.CHS_PATH, shape=(20_000_000,), dtype=dtype, chunks=(1 << 16,))
    return path


def test_a_channel_table_larger_than_its_file_is_refused_before_it_is_allocated(tmp_path, scratch_dir, capfd):
    path = huge_table(tmp_path / "huge.h5")
    assert path.stat().st_size < 100_000
    with pytest.raises(RecordingError) as refused:
        Recording(path)
    assert str(refused.value) == f"{path}: Channel table declares 20000000 entries, more than a file of " \
                                 f"{path.stat().st_size} bytes holds"
    with pytest.raises(RuntimeError, match=r"declares 20000000 entries, more than a file of \d+ bytes holds"):
        korvane.processAllChannels(str(path), False, str(scratch_dir))


def test_the_engine_refuses_more_channels_than_the_tools_analyse(tmp_path):
    channels = 20_000
    path = write_recording(tmp_path / "wide.h5", np.zeros((2, channels), dtype=np.int16), list(range(channels)),
                           [1] * channels)
    with pytest.raises(RecordingError) as refused:
        Recording(path)
    assert str(refused.value) == (f"{path}: the channel table has 20000 entries, more than the 16384 channels the "
                                  "tools analyse (a 64 x 64 grid has 4096)")
