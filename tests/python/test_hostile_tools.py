"""The tools against hostile recordings and shared folders: data from outside the file, sizes
that no recording has, output folders used by two runs, planted symlinks and loops, names that
are not UTF-8, and a study cluster that other accounts can reach."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import h5py
import numpy as np
import pytest

import korvane
import korvane_tools
import tavrel
from korvane_tools import layout, run, safety
from recordings import write_recording
from korvane_tools.recording import RecordingError, check_analysable, inspect_recording

ROWS, COLS = [4, 5, 6], [2, 2, 2]
C, FRAMES = len(ROWS), 300
FOREIGN = b"root:x:0:0:root:/root:/bin/bash\n"


def raw(frames=FRAMES):
    return np.random.default_rng(3).integers(-900, 900, size=(frames, C), dtype=np.int16)


def env():
    paths = {str(Path(m.__file__).resolve().parent) for m in (korvane, tavrel)}
    paths.add(str(Path(korvane_tools.__file__).resolve().parent.parent))
    extra = os.environ.get("PYTHONPATH")
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sorted(paths) + ([extra] if extra else [])))


def run_cli(*args, cwd=None, timeout=120, extra_env=None):
    args = [os.fsdecode(a) if isinstance(a, (bytes, os.PathLike)) else str(a) for a in args]
    return subprocess.run([sys.executable, "-m", "korvane_tools.cli", *args], cwd=cwd,
                          env={**env(), **(extra_env or {})}, capture_output=True, text=True, timeout=timeout)


def recording_without(folder: Path, what: str) -> Path:
    return write_recording(folder / "rec.h5", raw(), ROWS, COLS, omit=[what])


# --- recordings whose data would come from elsewhere -------------------------------------------


def external_raw(folder):
    path = recording_without(folder, layout.RAW)
    foreign = folder / "passwd"
    foreign.write_bytes((FOREIGN * 100)[: 2 * C * FRAMES])
    with h5py.File(path, "a") as h5:
        h5.create_dataset(layout.RAW_PATH, shape=(C * FRAMES,), dtype="<i2", external=[(str(foreign), 0, 2 * C * FRAMES)])
    return path


def fifo_table(folder):
    path = recording_without(folder, layout.CHS)
    fifo = folder / "table.fifo"
    with h5py.File(path, "a") as h5:
        h5.create_dataset(layout.CHS_PATH, shape=(C,), dtype=layout.CHS_DTYPE, external=[(str(fifo), 0, 8 * C)])
    os.mkfifo(fifo)
    return path


def linked_raw(folder):
    other = write_recording(folder / "other.h5", raw(), ROWS, COLS)
    path = recording_without(folder, layout.RAW)
    with h5py.File(path, "a") as h5:
        h5[layout.RAW_PATH] = h5py.ExternalLink(str(other), layout.RAW_PATH)
    return path


def virtual_raw(folder):
    other = write_recording(folder / "other.h5", raw(), ROWS, COLS)
    path = recording_without(folder, layout.RAW)
    with h5py.File(path, "a") as h5:
        virtual = h5py.VirtualLayout(shape=(C * FRAMES,), dtype="<i2")
        virtual[:] = h5py.VirtualSource(str(other), layout.RAW_PATH, shape=(C * FRAMES,))
        h5.create_virtual_dataset(layout.RAW_PATH, virtual)
    return path


def huge_chunk_raw(folder):
    """16 samples in one chunk of 128 MiB: the library would read the whole chunk for them."""
    path = write_recording(folder / "rec.h5", raw(), ROWS, COLS, omit=[layout.RAW])
    with h5py.File(path, "a") as h5:
        h5.create_dataset(layout.RAW_PATH, shape=(16,), maxshape=(None,), chunks=(1 << 26,), dtype="<i2")
    return path


@dataclass
class Hostile:
    build: Callable
    reason: str


HOSTILE = {
    "raw-external-storage": Hostile(external_raw, f"dataset {layout.RAW_PATH} keeps its data in external files"),
    "table-in-a-fifo": Hostile(fifo_table, f"dataset {layout.CHS_PATH} keeps its data in external files"),
    "raw-external-link": Hostile(linked_raw, f"link {layout.RAW_PATH} leads to another file"),
    "raw-virtual": Hostile(virtual_raw, f"dataset {layout.RAW_PATH} is virtual: its data lie in other files"),
    "raw-huge-chunk": Hostile(huge_chunk_raw, f"dataset {layout.RAW_PATH} is stored in chunks of 134217728 bytes "
                                              "for 32 bytes of data"),
}


@pytest.mark.parametrize("command", ["info", "analyze", "peaks"])
@pytest.mark.parametrize("name", list(HOSTILE))
def test_commands_refuse_data_from_outside_the_file(name, command, tmp_path):
    case = HOSTILE[name]
    path = case.build(tmp_path)
    args = {"info": [], "analyze": ["--out", tmp_path / "out"],
            "peaks": ["--row", 4, "--col", 2, "--start", 0, "--end", 1]}[command]
    done = run_cli(command, path, *args, timeout=60)
    assert done.returncode == 1
    assert done.stderr == f"korvane: error: {path}: {case.reason}\n"
    assert FOREIGN.decode() not in done.stdout
    assert not (tmp_path / "out" / "events.csv").exists()


@pytest.mark.parametrize("name", [name for name in HOSTILE if name != "raw-huge-chunk"])
def test_engine_refuses_data_from_outside_the_file(name, tmp_path):
    from korvane_tools import engine

    path = HOSTILE[name].build(tmp_path)
    with pytest.raises(engine.RecordingError):
        with engine.Recording(path) as rec:
            rec.read([0], 0, 1)


def test_sizes_no_recording_has_are_refused_before_allocating(tmp_path):
    many = write_recording(tmp_path / "many.h5", np.zeros((1, 20000), dtype=np.int16), np.arange(20000) % 64,
                           np.arange(20000) // 64)
    with pytest.raises(RecordingError, match="has 20000 entries, more than the 16384"):
        inspect_recording(many)

    # A raw dataset declared with 10^12 samples and none written: a few kilobytes on disk.
    sparse = write_recording(tmp_path / "sparse.h5", raw(), ROWS, COLS, omit=[layout.RAW], n_frames=float(10**12 // C))
    with h5py.File(sparse, "a") as h5:
        h5.create_dataset(layout.RAW_PATH, shape=(10**12,), chunks=(1 << 16,), dtype="<i2")
    assert sparse.stat().st_size < 100_000
    info = inspect_recording(sparse)
    with pytest.raises(RecordingError, match=r"needs about 1[0-9]{4}\.\d GB of memory, more than the"):
        check_analysable(info)


# --- output folders ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    return write_recording(tmp_path_factory.mktemp("small") / "rec.h5", raw(2000), ROWS, COLS, sampling_rate=100.0)


def test_a_second_run_on_a_busy_output_folder_refuses(small, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    with safety.OutputLock(out):
        done = run_cli("analyze", small, "--out", out)
        assert done.returncode == 1
        assert done.stderr == f"korvane: error: {out} is in use by another korvane run\n"
        assert list(out.iterdir()) == []
    # Released with its holder (also when the holder is killed: the kernel drops the lock).
    assert run_cli("analyze", small, "--out", out).returncode == 0


def test_keep_markers_never_deletes_what_the_run_did_not_make(small, tmp_path):
    out = tmp_path / "out"
    (out / "markers").mkdir(parents=True)
    (out / "markers" / "notes.txt").write_text("mine")
    done = run_cli("analyze", small, "--out", out, "--keep-markers")
    assert done.returncode == 1
    assert "exists and was not made by --keep-markers" in done.stderr
    assert (out / "markers" / "notes.txt").read_text() == "mine"
    assert not (out / "summary.json").exists()

    # A markers folder of an earlier --keep-markers run is replaced by this run's.
    shutil.rmtree(out / "markers")
    assert run_cli("analyze", small, "--out", out, "--keep-markers").returncode == 0
    (out / "markers" / "channel_99_99.txt").touch()
    assert run_cli("analyze", small, "--out", out, "--keep-markers").returncode == 0
    assert sorted(p.name for p in (out / "markers").iterdir()) == [f"channel_{r}_{c}.txt" for r, c in zip(ROWS, COLS, strict=True)]


def test_a_failing_step_leaves_no_partial_results(small, tmp_path, monkeypatch):
    out = tmp_path / "out"
    run.analyze_recording(small, out, figure=False)
    before = {p.name: p.read_bytes() for p in out.iterdir()}

    def broken(*args, **kwargs):
        raise RuntimeError("figure failed")

    monkeypatch.setattr(run, "plot_summary", broken)
    with pytest.raises(RuntimeError, match="figure failed"):
        run.analyze_recording(small, out, do_analysis=False)
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    fresh = tmp_path / "fresh"
    with pytest.raises(RuntimeError, match="figure failed"):
        run.analyze_recording(small, fresh)
    assert not fresh.exists()


def test_work_folders_of_a_killed_run_are_removed_and_none_go_to_the_temporary_folder(small, tmp_path):
    out = tmp_path / "out"
    (out / ".partial-k1ll3d").mkdir(parents=True)
    (out / ".partial-k1ll3d" / "events.csv").touch()
    (out / ".other").mkdir()
    scratch_root = tmp_path / "tmp"
    scratch_root.mkdir()
    done = run_cli("analyze", small, "--out", out, extra_env={"TMPDIR": str(scratch_root)})
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in out.iterdir()) == sorted([".other", *run.OUTPUT_FILES])
    assert list(scratch_root.iterdir()) == []


def test_file_names_that_are_not_utf8_are_analysed(small, tmp_path):
    name = os.path.join(os.fsencode(tmp_path), b"rec-\xff\xfe.h5")
    shutil.copy(small, name)
    done = run_cli("analyze", name, "--out", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    summary = run.analyze_recording(os.fsdecode(name), tmp_path / "again", figure=False)
    assert summary["channels"] == C


def test_grid_figure_is_sized_by_the_grid_not_by_far_positions():
    from types import SimpleNamespace

    from korvane_tools.figures import plot_grid

    def channel(row, col, seizures):
        return SimpleNamespace(Row=row, Col=col, signal=[],
                               result=SimpleNamespace(SzTimes=seizures, DischargeTimes=[], SETimes=[]))

    fig = plot_grid([channel(1, 1, []), channel(16000, 16000, [[0.0, 2.0, 1.0]])])
    assert fig.axes[0].images[0].get_array().shape == (64, 64)
    assert [t.get_text() for t in fig.axes[0].texts] == ["outside the 64 x 64 grid: (16000, 16000) 2.0 s"]
