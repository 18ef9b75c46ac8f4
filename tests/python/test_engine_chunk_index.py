"""A damaged chunk index of the raw samples: the engine reads only what the library would.

Each fixture edits one key or one address in the version 1 B-tree that indexes the raw
dataset's chunks, as a damaged or hostile file would hold it. The oracle is the module on the
same file: the engine gives its values bit for bit, or refuses in one line where the module
fails too or would hand out memory never written.
"""

import struct

import h5py
import numpy as np
import pytest

import korvane
from korvane_tools import layout
from korvane_tools.engine import Recording, RecordingError
from recordings import assert_bits_equal, write_recording

CHANNELS, FRAMES, CHUNK = 4, 1000, 500  # 8 chunks of 1000 bytes
CHUNK_BYTES = CHUNK * 2


def chunked(path):
    """A recording whose raw samples lie in 8 unfiltered chunks, indexed by one B-tree leaf."""
    raw = np.random.default_rng(3).integers(-2000, 2000, size=(FRAMES, CHANNELS), dtype=np.int16)
    write_recording(path, raw, list(range(1, CHANNELS + 1)), [1] * CHANNELS)
    with h5py.File(path, "a") as h5:
        data = h5[layout.RAW_PATH][()]
        del h5[layout.RAW_PATH]
        h5.create_dataset(layout.RAW_PATH, data=data, chunks=(CHUNK,))
    return path


def leaf(data: bytearray) -> int:
    """Offset of the chunk index's leaf node: a B-tree node of type 1 (raw data chunks)."""
    at = data.find(b"TREE")
    while at >= 0 and data[at + 4] != 1:
        at = data.find(b"TREE", at + 1)
    assert at >= 0 and data[at + 5] == 0 and struct.unpack_from("<H", data, at + 6)[0] == FRAMES * CHANNELS // CHUNK
    return at


# A leaf of a one-dimensional dataset: a 24-byte header, then keys (chunk size, filter mask, two
# 8-byte offsets) and child addresses in turn.
def key(at: int, k: int) -> int:
    return at + 24 + 32 * k


def child(at: int, k: int) -> int:
    return key(at, k) + 24


def swap_keys(data, at):
    """Chunks 5 and 6 swap keys: a walk of the index pairs each with the other's samples."""
    a, b = key(at, 5) + 8, key(at, 6) + 8
    data[a:a + 16], data[b:b + 16] = data[b:b + 16], data[a:a + 16]


def past_allocation(data, at):
    """Chunk 3 points at bytes appended to the file, past the end of the HDF5 data."""
    end = len(data)
    data += np.arange(CHUNK, dtype="<i2").tobytes()
    struct.pack_into("<Q", data, child(at, 3), end)


def undersized(data, at):
    """Chunk 3 says it is stored in half its size."""
    struct.pack_into("<I", data, key(at, 3), CHUNK_BYTES // 2)


def marked_filtered(data, at):
    """Chunk 2's filter mask says a filter was skipped, in a dataset that has no filters."""
    struct.pack_into("<I", data, key(at, 2) + 4, 1)


def damaged(tmp_path, edit):
    path = chunked(tmp_path / "r.h5")
    data = bytearray(path.read_bytes())
    edit(data, leaf(data))
    path.write_bytes(bytes(data))
    return path


def module_signals(path, scratch):
    return np.array([np.asarray(r.signal) for r in korvane.processAllChannels(str(path), False, str(scratch))])


@pytest.mark.parametrize("edit", [swap_keys, marked_filtered], ids=["swapped-keys", "marked-filtered"])
@pytest.mark.parametrize("workers", [1, 3])
def test_the_engine_reads_what_the_module_reads(tmp_path, scratch_dir, capfd, edit, workers):
    path = damaged(tmp_path, edit)
    expected = module_signals(path, scratch_dir)
    with Recording(path) as rec:
        assert_bits_equal(rec.read(range(CHANNELS), workers=workers), expected)
        assert_bits_equal(rec.read([2], 250, 900, workers=workers)[0], expected[2][250:900])


def test_a_chunk_past_the_end_of_the_data_is_refused_as_the_module_refuses_it(tmp_path, scratch_dir, capfd):
    path = damaged(tmp_path, past_allocation)
    with pytest.raises(RuntimeError):
        module_signals(path, scratch_dir)
    with Recording(path) as rec, pytest.raises(RecordingError) as refused:
        rec.read(range(CHANNELS))
    assert str(refused.value) == f"{path}: the raw samples cannot be read (damaged or truncated file)"


def test_an_undersized_chunk_is_refused_in_one_line(tmp_path):
    path = damaged(tmp_path, undersized)
    with pytest.raises(RecordingError) as refused:
        with Recording(path) as rec:
            rec.read(range(CHANNELS))
    assert str(refused.value) == (f"{path}: a chunk of the raw samples is stored in fewer bytes than it holds "
                                  "(damaged file)")
