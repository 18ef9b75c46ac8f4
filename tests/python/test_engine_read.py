"""The engine's recording: facts from the header, and reads bit for bit equal to the module's signals.

The oracle is korvane.processAllChannels itself, on the same file: whatever the engine reads
must be exactly the values the module gives those channels.
"""

import os
from dataclasses import dataclass, field
from itertools import pairwise

import h5py
import numpy as np
import pytest

import korvane
from korvane_tools import layout
from korvane_tools.engine import Recording, RecordingError
from recordings import assert_bits_equal, write_recording

ROWS = [5, 1, 64, -2, 5, 30, 7]
COLS = [1, 1, 64, 9, 3, 30, 100]


def module_signals(path, scratch):
    return [np.asarray(r.signal) for r in korvane.processAllChannels(str(path), False, str(scratch))]


def noise(frames, channels, seed=7, low=-2048, high=2048):
    return np.random.default_rng(seed).integers(low, high, size=(frames, channels), dtype=np.int16)


def rewrite_raw(path, make):
    with h5py.File(path, "a") as h5:
        data = h5[layout.RAW_PATH][()]
        del h5[layout.RAW_PATH]
        make(h5, data)
    return path


@dataclass
class Layout:
    """A recording as the instrument or a tool may store it; the engine reads each its own way."""
    write: callable
    channels: int = len(ROWS)
    frames: int = 3000
    options: dict = field(default_factory=dict)


def plain(tmp, raw, rows, cols, **options):
    return write_recording(tmp / "r.h5", raw, rows, cols, **options)


def chunked_compressed(tmp, raw, rows, cols, **options):
    path = plain(tmp, raw, rows, cols, **options)
    return rewrite_raw(path, lambda h5, d: h5.create_dataset(layout.RAW_PATH, data=d, chunks=(997,),
                                                             compression="gzip"))


def chunked_plain(tmp, raw, rows, cols, **options):
    # Unfiltered chunks, the last one partly beyond the data: read straight from the chunks.
    path = plain(tmp, raw, rows, cols, **options)
    return rewrite_raw(path, lambda h5, d: h5.create_dataset(layout.RAW_PATH, data=d, chunks=(4093,),
                                                             maxshape=(None,)))


def chunked_sparse(tmp, raw, rows, cols, **options):
    # Chunks never written hold the fill value, which the library supplies.
    path = plain(tmp, raw, rows, cols, **options)

    def make(h5, d):
        dataset = h5.create_dataset(layout.RAW_PATH, shape=d.shape, dtype=d.dtype, chunks=(1000,), fillvalue=7)
        dataset[: d.size // 3] = d[: d.size // 3]
        dataset[-1000:] = d[-1000:]
    return rewrite_raw(path, make)


def big_endian(tmp, raw, rows, cols, **options):
    path = plain(tmp, raw, rows, cols, **options)
    return rewrite_raw(path, lambda h5, d: h5.create_dataset(layout.RAW_PATH, data=d.astype(">i2")))


def stored_as_floats(tmp, raw, rows, cols, **options):
    # The library converts to 16 bits on the way, saturating values beyond the range.
    path = plain(tmp, raw, rows, cols, **options)
    return rewrite_raw(path, lambda h5, d: h5.create_dataset(layout.RAW_PATH, data=d.astype(np.float64) * 40.0))


LAYOUTS = {
    "contiguous": Layout(plain),
    "contiguous-fallback-conversion": Layout(plain, options={"attributes": None}),
    "chunked-compressed": Layout(chunked_compressed),
    "chunked-plain": Layout(chunked_plain),
    "chunked-sparse": Layout(chunked_sparse),
    "chunked-many-blocks": Layout(chunked_plain, channels=61, frames=120_000),
    # Read through the library a batch ahead of the workers: several batches in both sets.
    "chunked-compressed-many-blocks": Layout(chunked_compressed, channels=61, frames=120_000),
    "big-endian": Layout(big_endian),
    "floats-saturated": Layout(stored_as_floats),
    "one-channel": Layout(plain, channels=1, frames=5000),
    # Several blocks of 4 MiB and several batches on two workers; 61 channels share no divisor
    # with the worker counts.
    "many-blocks": Layout(plain, channels=61, frames=120_000),
}


@pytest.mark.parametrize("name", list(LAYOUTS))
@pytest.mark.parametrize("workers", [1, 2, 5])
def test_whole_read_equals_the_module_signals(name, workers, tmp_path, scratch_dir):
    case = LAYOUTS[name]
    rows = (ROWS * 10)[: case.channels] if case.channels <= 70 else list(range(case.channels))
    cols = list(range(case.channels))
    path = case.write(tmp_path, noise(case.frames, case.channels), rows, cols, **case.options)
    expected = module_signals(path, scratch_dir)
    with Recording(path) as rec:
        assert rec.frames == case.frames and rec.channel_count == case.channels
        assert_bits_equal(rec.read(range(case.channels), workers=workers), np.array(expected))
        # A fresh recording reads a part of one channel first: its mean comes from its own pass.
    with Recording(path) as rec:
        last = case.channels - 1
        assert_bits_equal(rec.read([last], 17, case.frames - 5, workers=workers)[0], expected[last][17:-5])


def test_channel_subsets_windows_and_positions(tmp_path, scratch_dir):
    raw = noise(6000, len(ROWS), seed=3)
    path = write_recording(tmp_path / "r.h5", raw, ROWS, COLS)
    expected = module_signals(path, scratch_dir)
    with Recording(path) as rec:
        table = [
            ([3], 0, None), ([6, 0, 6], 1, 2), ([(30, 30), (5, 1)], 2999, 6000), ([], 0, 10), ([2], 100, 100),
        ]
        for channels, start, stop in table:
            got = rec.read(channels, start, stop)
            indices = [c if isinstance(c, int) else rec.index_of(*c) for c in channels]
            stop_ = 6000 if stop is None else stop
            assert got.shape == (len(channels), stop_ - start)
            for row, index in zip(got, indices, strict=True):
                assert_bits_equal(row, expected[index][start:stop_])
        means = rec.means()
        assert_bits_equal(means, [np.add.accumulate(
            (raw[:, c].astype(np.float64) * rec.conversion[0] + rec.conversion[1]) / rec.conversion[2])[-1] / 6000
            for c in range(len(ROWS))])


def test_envelope_bins_hold_the_extremes_of_the_values_read(tmp_path, scratch_dir):
    path = write_recording(tmp_path / "r.h5", noise(10_007, 3, seed=5), [1, 2, 3], [1, 1, 1])
    signal = module_signals(path, scratch_dir)[1]
    with Recording(path) as rec:
        for start, stop, bins in [(0, 10_007, 1), (0, 10_007, 7), (13, 9000, 1000), (5, 8, 3)]:
            lows, highs = rec.envelope(1, start, stop, bins, workers=3)
            n = stop - start
            edges = [start + b * n // bins for b in range(bins + 1)]
            assert_bits_equal(lows, [signal[a:b].min() for a, b in pairwise(edges)])
            assert_bits_equal(highs, [signal[a:b].max() for a, b in pairwise(edges)])
        with pytest.raises(ValueError, match="bins"):
            rec.envelope(1, 0, 5, 6)


def test_facts_come_from_the_header(tmp_path):
    path = write_recording(tmp_path / "r.h5", noise(2500, len(ROWS)), ROWS, COLS, sampling_rate=250.0,
                           attributes=None, max_volt=2000.0, min_volt=-2000.0, bit_depth=10, signal_inversion=-1.0)
    with Recording(os.fsencode(path)) as rec:
        assert rec.path == str(path)
        assert rec.rows.dtype == np.int32 and rec.rows.tolist() == ROWS and rec.cols.tolist() == COLS
        assert rec.positions == list(zip(ROWS, COLS, strict=True))
        assert (rec.channel_count, rec.frames, rec.sampling_rate, rec.duration) == (len(ROWS), 2500, 250.0, 10.0)
        assert not rec.attribute_conversion
        assert rec.conversion == (4000.0 / 1024 * -1.0, 2000.0, 1e6)
        assert rec.index_of(5, 1) == 0 and rec.index_of(5, 3) == 4
        with pytest.raises(ValueError, match=r"no channel at Row 2, Col 2; the recording has \(5, 1\), \(1, 1\)"):
            rec.index_of(2, 2)
        with pytest.raises(IndexError):
            rec.read([7])
        with pytest.raises(ValueError, match="frame range"):
            rec.read([0], 10, 2501)
    assert rec.closed
    with pytest.raises(ValueError, match="closed"):
        rec.read([0])


def test_raw_shorter_than_the_frames_reads_the_whole_frames_present(tmp_path, scratch_dir, capfd):
    flat = noise(400, 3).reshape(-1)[:-2]
    path = write_recording(tmp_path / "r.h5", flat, [1, 2, 3], [1, 1, 1], n_frames=400)
    expected = module_signals(path, scratch_dir)
    with Recording(path) as rec:
        assert (rec.declared_frames, rec.frames) == (400, 399)
        assert rec.warnings == ["raw samples hold 1198 values, fewer than 400 frames x 3 channels; "
                                "the 399 whole frames present are used"]
        assert_bits_equal(rec.read([0, 1, 2]), np.array(expected))
    capfd.readouterr()
    Recording(path).close()
    assert capfd.readouterr() == ("", "")  # the engine prints nothing


@pytest.mark.parametrize("make, reason", [
    (lambda tmp: tmp / "absent.h5", "No such file or directory"),
    (lambda tmp: tmp, "is a folder, not a recording"),
    (lambda tmp: (tmp / "x.h5").write_bytes(b"not hdf5") and tmp / "x.h5", "not an HDF5 file, or damaged"),
    (lambda tmp: os.mkfifo(tmp / "fifo.h5") or tmp / "fifo.h5", "not a regular file"),
])
def test_unusable_paths_give_one_line(tmp_path, make, reason):
    path = make(tmp_path)
    with pytest.raises(RecordingError) as caught:
        Recording(path)
    assert isinstance(caught.value, RuntimeError)
    assert str(caught.value) == f"{path}: {reason}"
