"""Memory exhaustion and repeated calls: a clear MemoryError and a usable process, no descriptor
or memory left behind."""

import gc
import json
import os
import re
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import korvane
from korvane_tools import layout
from recordings import write_recording

MiB = 1 << 20


def huge_recording(path, channels, frames):
    """A recording whose raw dataset is chunked and never written: a file of a few kilobytes
    that reads as channels x frames zeros, so it needs the memory of a real one."""
    path = write_recording(path, np.zeros((1, channels), dtype=np.int16), np.arange(channels), np.zeros(channels),
                           n_frames=float(frames), omit=["Raw"])
    with h5py.File(path, "a") as h5:
        h5.create_dataset(layout.RAW_PATH, shape=(channels * frames,), dtype=np.int16, chunks=(1 << 20,))
    return path


LIMITED = textwrap.dedent("""
    import json, resource, sys
    import korvane

    huge, small, scratch, headroom = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    korvane.processAllChannels(small, True, scratch)  # worker stacks and arenas exist before the limit

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, resource.RLIM_INFINITY))
    outcome = {}
    for attempt in range(2):
        try:
            korvane.processAllChannels(huge, True, scratch)
            outcome[f"huge{attempt}"] = "returned"
        except MemoryError as e:
            outcome[f"huge{attempt}"] = "MemoryError: " + str(e)
    outcome["small"] = len(korvane.processAllChannels(small, True, scratch))
    outcome["python"] = sum(range(10))
    print("OUTCOME " + json.dumps(outcome))
""")


@pytest.mark.parametrize("channels, frames, headroom, needed", [
    (4, 1 << 28, 512 * MiB, "10.7 GB"),  # the 2 GiB raw buffer does not fit
    (4, 1 << 24, 384 * MiB, "671.1 MB"),  # the 128 MiB raw buffer fits, its 512 MiB of converted channels do not
], ids=["raw-buffer", "converted-channels"])
def test_memory_limit_gives_memory_error_and_a_usable_process(tmp_path, channels, frames, headroom, needed):
    """The header tells what the samples need: a recording that cannot fit is refused before
    anything large is allocated, in one line naming both amounts, and the process goes on."""
    huge = huge_recording(tmp_path / "huge.h5", channels, frames)
    small = write_recording(tmp_path / "small.h5", np.arange(3000, dtype=np.int16).reshape(1000, 3) % 50,
                            [1, 2, 3], [1, 1, 1])
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", LIMITED, str(huge), str(small), str(scratch), str(headroom)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    line = [x for x in done.stdout.splitlines() if x.startswith("OUTCOME ")]
    outcome = json.loads(line[0][len("OUTCOME "):])
    refusal = re.compile(r"recording too large for memory: its samples need (\S+ [MG]B), (\S+) MB available")
    for attempt in ("huge0", "huge1"):
        message = outcome.pop(attempt)
        assert message.startswith("MemoryError: "), message
        found = refusal.fullmatch(message[len("MemoryError: "):])
        assert found and found.group(1) == needed, message
        assert float(found.group(2)) * 1e6 <= headroom * 1.01  # at most what the limit leaves
    assert outcome == {"small": 3, "python": 45}
    lines = done.stderr.splitlines()
    assert [x for x in lines if "processAllChannels" in x or "exception" in x.lower()] == \
        [x for x in lines if x.startswith("Error in processAllChannels: recording too large for memory: ")]
    assert len([x for x in lines if x.startswith("Error in processAllChannels: ")]) == 2


@pytest.mark.parametrize("channels, raw_elements, frames", [
    (1024, 1 << 40, 1 << 30),  # a file of kilobytes whose header promises terabytes
    (0, 1 << 40, 0),           # no channel at all: the raw buffer alone would still be read
    (4, 1 << 40, 10),          # few frames, but the raw dataset is read whole
], ids=["sparse-grid", "no-channels", "long-raw"])
def test_recording_that_cannot_fit_is_refused_before_reading(tmp_path, capfd, channels, raw_elements, frames):
    path = write_recording(tmp_path / "huge.h5", np.zeros((1, channels), dtype=np.int16), np.arange(channels),
                           np.zeros(channels), n_frames=float(frames), omit=["Raw"])
    with h5py.File(path, "a") as h5:
        h5.create_dataset(layout.RAW_PATH, shape=(raw_elements,), dtype=np.int16, chunks=(1 << 20,))
    capfd.readouterr()
    with pytest.raises(MemoryError, match=r"^recording too large for memory: its samples need \S+ [MG]B, "
                                          r"\S+ [MG]B available$"):
        korvane.processAllChannels(str(path), True, str(tmp_path))
    # Only the reader's specified warning of a raw size that differs from the header may precede it.
    err = [line for line in capfd.readouterr().err.splitlines() if not line.startswith("Warning: Data size mismatch")]
    assert len(err) == 1 and err[0].startswith("Error in processAllChannels: recording too large for memory: ")


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


@pytest.fixture
def mixed_calls(tmp_path):
    rng = np.random.default_rng(3)
    raw = rng.integers(-300, 300, size=(6000, 8), dtype=np.int16)
    rows, cols = np.arange(8), np.arange(8) % 3
    good = write_recording(tmp_path / "good.h5", raw, rows, cols, sampling_rate=20.0)
    fallback = write_recording(tmp_path / "fallback.h5", raw, rows, cols, attributes=None)
    no_raw = write_recording(tmp_path / "no-raw.h5", raw, rows, cols, omit=["Raw"])
    no_table = write_recording(tmp_path / "no-table.h5", raw, rows, cols, omit=["Chs"])
    bad_type = write_recording(tmp_path / "bad-type.h5", raw, rows, cols, bit_depth="12")
    garbage = tmp_path / "garbage.h5"
    garbage.write_bytes(bytes(range(256)) * 40)
    scratch = tmp_path / "scratch"
    scratch.mkdir()

    def call(k):
        path = [good, fallback, no_raw, no_table, bad_type, garbage, tmp_path / "missing.h5"][k % 7]
        try:
            return len(korvane.processAllChannels(str(path), k % 2 == 0, str(scratch)))
        except RuntimeError:
            return None
    return call


def test_no_descriptor_or_memory_left_behind_over_100_calls(mixed_calls, capfd):
    for k in range(14):
        mixed_calls(k)
    gc.collect()
    capfd.readouterr()
    descriptors, resident = open_descriptors(), resident_bytes()
    outcomes = [mixed_calls(k) for k in range(100)]
    gc.collect()
    capfd.readouterr()
    assert outcomes.count(8) == 30 and outcomes.count(None) == 70
    assert open_descriptors() == descriptors
    # One good call holds about 0.8 MB of samples: a leak of them, or of a reader's buffers,
    # over 30 good calls would show far above this bound.
    assert resident_bytes() - resident < 16 * MiB


PROBE = textwrap.dedent("""
    import json, os, resource, sys
    limit, cpu = int(sys.argv[1]), int(sys.argv[2])
    os.sched_setaffinity(0, {cpu})
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    from korvane_tools import _engine, engine, resources
    print(json.dumps({"engine": _engine.available_memory(), "tools": resources.available_memory(),
                      "budget": engine.default_max_memory(), "cpus": _engine.usable_cpus()}))
""")


def test_the_engine_and_the_tools_see_the_limits_batch_sets_on_its_children():
    """An address-space limit (what batch sets on each recording's process) and a one-CPU affinity
    mask: the engine's probe and the tools' both see them, and the default budget follows."""
    limit = 3 << 30
    cpu = min(os.sched_getaffinity(0))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", PROBE, str(limit), str(cpu)], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert 0 < seen["engine"] < limit
    assert 0 < seen["tools"] < limit
    assert seen["budget"] <= seen["engine"] // 2 + (64 << 20)
    assert seen["cpus"] == 1
