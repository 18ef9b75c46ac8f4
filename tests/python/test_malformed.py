"""Recordings as they arrive from the instrument, the disk and the network: broken, truncated,
mistyped. Each gives a result or a clear exception with its lines, and the process goes on.

The cases the reader's own tests already pin down (each scalar missing, string and two-valued
scalars, a 2-D raw dataset or table, negative, NaN and overflowing frame counts, missing or
string attributes) are not repeated here.
"""

import json
import os
import struct
import subprocess
import sys
import textwrap

import h5py
import pytest

import korvane
from korvane_tools import layout
from malformed_files import (BROKEN, CASES, COLS, FRAMES, LIBRARY_REFUSES_TABLE_TYPES, READ_FAILED, ROWS, STACK,
                             TABLE_MEMBER_OUTSIDE, C, converted, patched_table, sample_raw, signals_are)
from recordings import driver_line, getchs_lines, write_recording

pytestmark = pytest.mark.sanitized

@pytest.fixture
def good_recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("good")
    return write_recording(folder / "good.h5", sample_raw(), ROWS, COLS), converted()


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.mark.parametrize("name", list(CASES))
def test_malformed_recording(name, tmp_path, capfd, good_recording):
    case = CASES[name]
    path = case.build(tmp_path)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    before = files_under(tmp_path)
    cwd_before = sorted(os.listdir("."))

    capfd.readouterr()
    if case.error is None:
        results = korvane.processAllChannels(str(path), case.analysis, str(scratch))
    else:
        with pytest.raises(case.error) as caught:
            korvane.processAllChannels(str(path), case.analysis, str(scratch))
        assert str(caught.value) == case.message
    out, err = capfd.readouterr()

    expected_out = {"getchs": lambda: getchs_lines(path, case.channels),
                    "getchs-1": lambda: getchs_lines(path, 0).splitlines(keepends=True)[0]}
    if case.out in expected_out:
        assert out == expected_out[case.out]()
    elif case.out is not None:
        assert out == case.out
    if case.err is not None:
        assert err == case.err
    if case.err_stack is not None:
        head, tail = case.err_stack
        assert err.startswith(head), err
        assert err.endswith("\n" + tail), err
    if case.check is not None:
        case.check(results)

    # Nothing written but the markers of the channels returned, and only in the scratch folder.
    markers = sorted(f"scratch/channel_{r.Row}_{r.Col}.txt" for r in results) if case.error is None else []
    assert files_under(tmp_path) == sorted(set(before) | set(markers))
    assert sorted(os.listdir(".")) == cwd_before

    # The interpreter and the module are still fine.
    good, expected = good_recording
    again = korvane.processAllChannels(str(good), False, str(scratch))
    signals_are(expected)(again)


# --- files that may upset the library itself: one fresh interpreter per file --------------------

RUNNER = textwrap.dedent("""
    import json, sys, korvane
    try:
        results = korvane.processAllChannels(sys.argv[1], True, sys.argv[2])
        outcome = {"channels": len(results)}
    except Exception as e:
        outcome = {"error": type(e).__name__, "message": str(e)}
    print("OUTCOME " + json.dumps(outcome))
""")


def run_isolated(path, scratch, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", RUNNER, str(path), str(scratch)], capture_output=True, text=True,
                          env=env, timeout=timeout)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-3000:]}"
    outcome_lines = [line for line in done.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert len(outcome_lines) == 1, done.stdout
    return json.loads(outcome_lines[0][len("OUTCOME "):]), done.stdout, done.stderr


@pytest.fixture(scope="module")
def whole_recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("whole")
    path = write_recording(folder / "whole.h5", sample_raw(frames=2000, channels=4), [1, 2, 3, 4], [1, 1, 1, 1])
    return path.read_bytes()


@pytest.mark.parametrize("name", list(BROKEN))
def test_broken_file_fails_cleanly_in_a_fresh_interpreter(name, tmp_path, whole_recording):
    path = tmp_path / "broken.h5"
    path.write_bytes(BROKEN[name](whole_recording))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    outcome, out, err = run_isolated(path, scratch)
    if name.startswith("corrupted"):
        # Damage inside the headers may still leave a readable file; either way the caller gets
        # a list or a clear error.
        assert "channels" in outcome or outcome["error"] in ("RuntimeError", "ValueError", "MemoryError"), outcome
    else:
        # The library checks the file's signature and its stored end against its size on open.
        assert outcome == {"error": "RuntimeError", "message": READ_FAILED}
        assert out.startswith("OUTCOME ")
        assert err.startswith(STACK)
        assert err.endswith("\n" + driver_line(READ_FAILED))
    assert all(p.name.startswith("channel_") for p in scratch.iterdir())


# --- hostile files that crash or hang an unguarded reader: one fresh interpreter per file -------


def fifo_backed_raw(folder):
    """Raw samples kept in a FIFO beside the recording: a read would wait for a writer forever."""
    path = write_recording(folder / "rec.h5", sample_raw(), ROWS, COLS, omit=[layout.RAW])
    fifo = folder / "samples.fifo"
    with h5py.File(path, "a") as h5:
        h5.create_dataset(layout.RAW_PATH, shape=(C * FRAMES,), dtype="<i2", external=[(str(fifo), 0, 2 * C * FRAMES)])
    os.mkfifo(fifo)
    return path


HOSTILE = {
    "raw-in-a-fifo": (fifo_backed_raw, f"Dataset '{layout.RAW_PATH}' keeps its data in external files"),
    # Libhdf5 1.10 converts this table with a member far beyond its entry and dies of SIGSEGV.
    "chs-col-offset-0xffff0000": (patched_table(col_offset=0xFFFF0000),
                                  READ_FAILED if LIBRARY_REFUSES_TABLE_TYPES else TABLE_MEMBER_OUTSIDE),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_file_is_refused_before_the_read(name, tmp_path):
    build, message = HOSTILE[name]
    path = build(tmp_path)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    outcome, out, err = run_isolated(path, scratch, timeout=60)
    assert outcome == {"error": "RuntimeError", "message": message}
    assert err.endswith(f"Standard exception: {message}\n" + driver_line(message)), err
    assert list(scratch.iterdir()) == []


PLUGIN_SOURCE = """
#include <stdio.h>
#include <stdlib.h>
__attribute__((constructor)) static void loaded(void) {
    FILE* f = fopen(getenv("KORVANE_TEST_PLUGIN_MARK"), "w");
    if (f) fclose(f);
}
"""


def test_filter_plugins_are_never_loaded(tmp_path, monkeypatch):
    """A raw dataset that requires a filter the library does not build in fails to read; the
    shared libraries of the plugin path are not loaded for it."""
    import shutil

    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C compiler to build a plugin library")
    plugins = tmp_path / "plugins"
    plugins.mkdir()
    (tmp_path / "plugin.c").write_text(PLUGIN_SOURCE)
    subprocess.run([compiler, "-x", "c", "-shared", "-fPIC", "-o", str(plugins / "libfilter.so"),
                    str(tmp_path / "plugin.c")], check=True)
    path = write_recording(tmp_path / "rec.h5", sample_raw(), ROWS, COLS, omit=[layout.RAW])
    with h5py.File(path, "a") as h5:
        h5.create_dataset(layout.RAW_PATH, data=sample_raw().reshape(-1), chunks=(C * 10,), shuffle=True)
    # The raw dataset's filter, written as the optional built-in shuffle, becomes the required
    # filter 32004, which no library builds in.
    data = bytearray(path.read_bytes())
    shuffle = b"\x02\x00\x08\x00\x01\x00\x01\x00shuffle\x00"
    at = data.find(shuffle)
    assert at >= 0
    data[at:at + 2], data[at + 4:at + 6] = struct.pack("<H", 32004), b"\x00\x00"
    path.write_bytes(bytes(data))
    mark = tmp_path / "plugin-was-loaded"
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("HDF5_PLUGIN_PATH", str(plugins))
    monkeypatch.setenv("KORVANE_TEST_PLUGIN_MARK", str(mark))
    outcome, out, err = run_isolated(path, scratch)
    assert not mark.exists()
    assert outcome == {"error": "RuntimeError", "message": READ_FAILED}
    assert err.endswith("\n" + driver_line(READ_FAILED))
