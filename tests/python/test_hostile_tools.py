"""The tools against hostile recordings and shared folders: data from outside the file, sizes
that no recording has, output folders used by two runs, planted symlinks and loops, names that
are not UTF-8, and a study cluster that other accounts can reach."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import h5py
import numpy as np
import pytest

from korvane_tools import layout, output_lock, run
from command_line import module_env, run_cli
from dask_cluster import dask_cluster
from recordings import write_recording
from korvane_tools.recording import RecordingError, check_analysable, inspect_recording

ROWS, COLS = [4, 5, 6], [2, 2, 2]
C, FRAMES = len(ROWS), 300
FOREIGN = b"root:x:0:0:root:/root:/bin/bash\n"


def raw(frames=FRAMES):
    return np.random.default_rng(3).integers(-900, 900, size=(frames, C), dtype=np.int16)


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
    with output_lock.OutputLock(out):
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
    assert sorted(p.name for p in out.iterdir()) == sorted([".other", *run.OUTPUT_FILES, run.MEANS_FILE])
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


# --- studies -----------------------------------------------------------------------------------


def test_recursive_search_never_follows_symlinked_folders(tmp_path):
    """Two links back up the tree make the tree infinite to anything that follows them."""
    root = tmp_path / "study"
    (root / "day1").mkdir(parents=True)
    write_recording(root / "day1" / "rec.h5", raw(), ROWS, COLS)
    (root / "day1" / "loop").symlink_to(root)
    (root / "day1" / "again").symlink_to(root / "day1")
    script = ("import sys; from korvane_tools.batch import find_recordings; "
              "print([str(p) for p in find_recordings(sys.argv[1:])])")
    for inputs in ([str(root)], [f"{root}/**/*.h5"], [f"{root}/**"]):
        done = subprocess.run([sys.executable, "-c", script, *inputs], env=module_env(), capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == repr([str(root / "day1" / "rec.h5")])


def test_a_child_beyond_its_memory_limit_fails_instead_of_taking_the_machine(tmp_path):
    from korvane_tools.batch_child import run_recording

    # 300 million samples declared and none stored: a few kilobytes that need gigabytes.
    n = 150_000_000
    path = write_recording(tmp_path / "big.h5", np.zeros((1, 2), np.int16), [1, 2], [1, 1], omit=[layout.RAW],
                           n_frames=float(n), sampling_rate=100.0)
    with h5py.File(path, "a") as h5:
        h5.create_dataset(layout.RAW_PATH, shape=(2 * n,), chunks=(1 << 16,), dtype="<i2")
    outcome = run_recording(str(path), str(tmp_path / "result"), str(tmp_path / "partial"), True, 120, None, 1 << 30)
    assert outcome["status"] == "failed"
    # The child's probe sees its address-space limit, so the engine plans within it and refuses
    # the channel in one line before allocating it.
    assert re.search(r"max_memory \d+ MiB is too small.*one channel of 150000000 frames needs", outcome["reason"])


@pytest.mark.parametrize("address, warned", [
    ("tcp://10.0.0.5:8786", True),
    ("head-node:8786", True),
    ("tcp://[2001:db8::1]:8786", True),
    ("tls://10.0.0.5:8786", False),
    ("tcp://127.0.0.1:8786", False),
    ("tcp://localhost:8786", False),
    ("tcp://[::1]:8786", False),
    ("tcp://127.3.4.5:8786", False),
])
def test_scheduler_off_the_loopback_without_tls_is_warned_about(address, warned):
    from korvane_tools.batch import scheduler_warning

    warning = scheduler_warning(address, None)
    assert (warning is not None) == warned
    if warned:
        assert "\n" not in warning and address in warning


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    from korvane_tools import synth

    root = tmp_path_factory.mktemp("study")
    synth.make_recording(root / "rec.h5", 4, 100.0, synth.required_seconds(False) + 20.0, 1)
    return root


def test_local_cluster_admits_only_its_own_credentials(study, tmp_path):
    pytest.importorskip("distributed")
    from distributed import Client, Security

    from korvane_tools import batch

    with batch._dask_client(None, 1, 1, False) as first, batch._dask_client(None, 1, 1, False) as second:
        address = first.scheduler.address
        assert address.startswith("tls://127.0.0.1:")
        # Another account on this machine: it reaches the port, but has no credentials of this run.
        for security in (Security.temporary(), None):
            with pytest.raises((OSError, TimeoutError, TypeError)):
                Client(address if security else address.replace("tls://", "tcp://"), security=security,
                       timeout=3).close()
        links = {first.dashboard_link, second.dashboard_link}
        assert len(links) == 2 and all(link.startswith("http://127.0.0.1:") for link in links)
        assert first.submit(sum, [1, 2]).result() == 3


def test_a_second_study_on_a_busy_folder_refuses_and_the_manifest_follows_no_symlink(study, tmp_path):
    pytest.importorskip("distributed")
    from korvane_tools import batch

    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("the user's own file")
    (out / "manifest.json").symlink_to(victim)
    with output_lock.OutputLock(out):
        with pytest.raises(batch.BatchError, match="in use by another korvane run"):
            batch.analyze_study(study, out, progress=False)
    manifest = batch.analyze_study(study, out, progress=False, workers=1, force=True)
    assert [e["status"] for e in manifest["recordings"]] == ["done"]
    assert victim.read_text() == "the user's own file"
    assert not (out / "manifest.json").is_symlink()


def test_batch_reaches_a_tls_cluster_with_its_security_files_and_only_with_them(study, tmp_path):
    pytest.importorskip("distributed")
    from distributed import Security

    temporary = Security.temporary()
    files = {}
    for name, text in (("ca", temporary.tls_ca_file), ("cert", temporary.tls_client_cert),
                       ("key", temporary.tls_client_key)):
        files[name] = tmp_path / f"{name}.pem"
        files[name].write_text(text)
    tls = ["--tls-ca-file", files["ca"], "--tls-cert", files["cert"], "--tls-key", files["key"]]
    with dask_cluster(tmp_path, tls) as address:
        assert address.startswith("tls://127.0.0.1:")
        refused = run_cli("batch", study, "--out", tmp_path / "refused", "--scheduler", address, timeout=120)
        assert refused.returncode == 2
        assert refused.stderr.startswith(f"korvane batch: cannot connect to the Dask scheduler at {address}")

        config = tmp_path / "dask.yaml"
        config.write_text(f"distributed:\n  comm:\n    tls:\n      ca-file: {files['ca']}\n"
                          f"      client:\n        cert: {files['cert']}\n        key: {files['key']}\n")
        for how in (tls, ["--security-file", config]):
            out = tmp_path / f"out-{len(how)}"
            done = run_cli("batch", study, "--out", out, "--scheduler", address, *how, timeout=300)
            assert done.returncode == 0, done.stderr
            assert "1 done, 0 skipped, 0 failed" in done.stdout
            assert "warning" not in done.stderr


def test_engine_refuses_a_number_wider_than_any_machine_number(tmp_path):
    """One stored scalar type widened to 4 GB: libhdf5 1.10 would allocate that to read it."""
    import struct

    from korvane_tools import engine

    path = write_recording(tmp_path / "rec.h5", raw(), ROWS, COLS, sampling_rate=np.uint8(100))
    data = bytearray(path.read_bytes())
    uint8 = bytes.fromhex("100000000100000000000800")
    at = data.find(uint8)
    assert at >= 0 and data.find(uint8, at + 1) < 0
    data[at + 4:at + 8] = struct.pack("<I", 0xFF000001)
    path.write_bytes(bytes(data))
    # HDF5 1.14 refuses to open such a dataset itself; 1.10 would read it, so the engine refuses it first.
    with pytest.raises(engine.RecordingError, match="stores a number in 4278190081 bytes|"
                                                     "missing or unreadable dataset /3BRecInfo/3BRecVars/SamplingRate"):
        engine.Recording(path)
