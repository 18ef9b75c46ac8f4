"""Batch analysis of a study on Dask clusters of worker processes, all on 127.0.0.1."""
from __future__ import annotations

import argparse
import contextlib
import csv
import json
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

pytest.importorskip("distributed")

from korvane_tools import batch_child, synth  # noqa: E402
from korvane_tools import batch  # noqa: E402
from korvane_tools.commands import batch as batch_command, main as korvane_main  # noqa: E402
from korvane_tools.manifest import load_manifest  # noqa: E402
from dask_cluster import dask_cluster  # noqa: E402

# The children's faults: a sitecustomize.py that every process of the clusters loads.
FAULTS_DIR = Path(__file__).resolve().parent / "child_faults"
FAULT_ENV = "KORVANE_BATCH_FAULT"
FAULT_ONCE_ENV = "KORVANE_BATCH_FAULT_ONCE"
FS = 100.0
GOOD = ("a/rec.h5", "b/rec.h5", "c.hdf5")

@pytest.fixture(scope="module")
def analyzer_env(tmp_path_factory):
    """Environment under which clusters and children are started (inherited by both)."""
    with pytest.MonkeyPatch.context() as mp:
        here = str(Path(batch.__file__).resolve().parents[1])
        paths = [here, str(FAULTS_DIR)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        mp.setenv("PYTHONPATH", os.pathsep.join(paths))
        for name in (FAULT_ENV, FAULT_ONCE_ENV):
            mp.delenv(name, raising=False)
        yield mp


def make_recording(path: Path, seed: int, seconds: float | None = None) -> Path:
    """A small recording with planted events, at a low sampling rate so analyses are quick."""
    path.parent.mkdir(parents=True, exist_ok=True)
    synth.make_recording(path, 4, FS, seconds or synth.required_seconds(False) + 40.0, seed)
    return path


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    root = tmp_path_factory.mktemp("study")
    for seed, name in enumerate(GOOD):
        make_recording(root / name, seed)
    return root


def sequential_results(paths, out_root: Path, do_analysis: bool = True) -> dict[str, dict]:
    """Each recording analysed by analyze_recording itself, one after the other, in a fresh
    interpreter (so that h5py's copy of HDF5 and korvane's never share a process)."""
    script = textwrap.dedent('''
        import json, os, sys
        from korvane_tools.run import analyze_recording as analyze
        out = {}
        for path, folder in json.loads(sys.argv[1]):
            os.makedirs(folder)
            out[path] = analyze(path, folder, do_analysis=%r, progress=False, figure=False)
        print(json.dumps(out))
    ''' % do_analysis)
    jobs = [(str(p), str(out_root / f"seq{i}")) for i, p in enumerate(paths)]
    done = subprocess.run([sys.executable, "-c", script, json.dumps(jobs)], check=True,
                          capture_output=True, text=True, env=dict(os.environ, MPLBACKEND="Agg"))
    summaries = json.loads(done.stdout.strip().splitlines()[-1])
    return {path: {"summary": summaries[path], "events": read_csv(Path(folder) / "events.csv"),
                   "columns": csv_header(Path(folder) / "events.csv")}
            for path, folder in jobs}


def csv_header(path: Path) -> list[str]:
    with open(path, newline="") as f:
        return next(csv.reader(f))


def read_csv(path: Path) -> list[dict]:
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def by_path(manifest: dict) -> dict[str, dict]:
    entries = manifest["recordings"]
    assert len({e["path"] for e in entries}) == len(entries)
    return {e["path"]: e for e in entries}


def assert_matches_sequential(out: Path, manifest: dict, expected: dict[str, dict]) -> None:
    entries = by_path(manifest)
    combined = read_csv(out / "events.csv")
    for path, want in expected.items():
        entry = entries[path]
        assert entry["status"] in ("done", "skipped"), entry
        assert read_csv(out / entry["folder"] / "events.csv") == want["events"]
        # The counts are those of the recording's own summary, written by analyze_recording.
        assert entry["channels"] == want["summary"]["channels"]
        assert entry["events"] == want["summary"]["events"]
        assert entry["duration_s"] == want["summary"]["duration_s"]
        mine = [{k: v for k, v in row.items() if k != "recording"}
                for row in combined if row["recording"] == path]
        assert mine == want["events"]
    # The combined table: a recording column, then the columns of each recording's own table.
    for want in expected.values():
        assert csv_header(out / "events.csv") == ["recording", *want["columns"]]


# ---------------------------------------------------------------------------------------------
# Inputs, names and arguments (no cluster)


def test_inputs_from_files_folders_and_patterns(tmp_path):
    for name in ("x/one.h5", "x/deep/two.HDF5", "x/deep/notes.txt", "y/three.brw", "y/four.h5"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    found = batch.find_recordings([tmp_path / "x", str(tmp_path / "y" / "*.brw"),
                                   tmp_path / "x" / "one.h5", tmp_path / "y" / "four.h5"])
    assert found == [(tmp_path / n).resolve()
                     for n in ("x/deep/two.HDF5", "x/one.h5", "y/three.brw", "y/four.h5")]


@pytest.mark.parametrize("item, message", [
    ("missing.h5", "no such file or folder"),
    ("empty", "no recordings"),
    ("*.nothing", "no recordings"),
])
def test_inputs_that_name_nothing_stop_the_study(tmp_path, monkeypatch, item, message):
    (tmp_path / "empty").mkdir()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(batch.BatchError, match=message):
        batch.analyze_study([item], tmp_path / "out", progress=False)


def test_folder_names_are_unique_and_stable_across_runs(tmp_path):
    paths = [tmp_path / "a" / "rec.h5", tmp_path / "b" / "rec.h5", tmp_path / "rec weird!.h5"]
    names = [batch.recording_folder_name(p) for p in paths]
    assert len(set(names)) == 3
    assert names == [batch.recording_folder_name(str(p)) for p in paths]
    assert all(n.startswith("rec") and "/" not in n and " " not in n for n in names)


@pytest.mark.parametrize("kwargs, message", [
    ({"workers": 0}, "workers"),
    ({"timeout": 0}, "timeout"),
    ({"timeout": -1.0}, "timeout"),
])
def test_bad_arguments_are_refused(study, tmp_path, kwargs, message):
    with pytest.raises(batch.BatchError, match=message):
        batch.analyze_study([study], tmp_path / "out", progress=False, **kwargs)


def test_unreadable_manifest_stops_the_study_unless_forced(study, tmp_path, monkeypatch):
    out = tmp_path / "out"
    out.mkdir()
    (out / "manifest.json").write_text("{not json")
    with pytest.raises(batch.BatchError, match="manifest.json"):
        batch.analyze_study([study / "c.hdf5"], out, progress=False)
    assert load_manifest(out, force=True) == {}


def test_unreachable_scheduler_is_a_clear_error(study, tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    import dask

    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        with pytest.raises(batch.BatchError, match="cannot connect"):
            batch.analyze_study([study / "c.hdf5"], tmp_path / "out", progress=False,
                                scheduler=f"tcp://127.0.0.1:{port}")


# ---------------------------------------------------------------------------------------------
# Whole studies on a local cluster


@pytest.fixture(scope="module")
def mixed_study(study, tmp_path_factory, analyzer_env):
    """Good recordings among a corrupt file, a truncated one, one whose child aborts and one
    that hangs past the timeout; analysed once on a local cluster of two workers."""
    bad = tmp_path_factory.mktemp("bad")
    (bad / "corrupt.h5").write_bytes(b"\x89HDF\r\n\x1a\n" + os.urandom(4000))
    good_bytes = (study / "c.hdf5").read_bytes()
    (bad / "truncated.h5").write_bytes(good_bytes[: len(good_bytes) // 3])
    make_recording(bad / "crash.h5", 7)
    make_recording(bad / "slow.h5", 8)
    out = tmp_path_factory.mktemp("out") / "study"
    analyzer_env.setenv(FAULT_ENV, "abort@crash,sleep:600@slow")
    try:
        manifest = batch.analyze_study([study, bad], out, workers=2, timeout=8, progress=False)
    finally:
        analyzer_env.delenv(FAULT_ENV)
    return out, manifest, bad


def test_batch_equals_sequential_analysis(mixed_study, study, tmp_path):
    out, manifest, _ = mixed_study
    good = [(study / name).resolve() for name in GOOD]
    assert_matches_sequential(out, manifest, sequential_results(good, tmp_path))
    entries = by_path(manifest)
    for path in good:
        entry = entries[str(path)]
        assert entry["status"] == "done" and entry["reason"] is None
        stat = path.stat()
        assert (entry["size"], entry["mtime_ns"]) == (stat.st_size, stat.st_mtime_ns)
        folder = out / entry["folder"]
        assert {"events.csv", "events.json", "summary.json", "figure.png"} <= set(os.listdir(folder))
    assert len({entries[str(p)]["folder"] for p in good}) == len(good)
    assert not (out / batch.PARTIAL_NAME).exists()
    on_disk = json.loads((out / "manifest.json").read_text())
    assert on_disk["recordings"] == manifest["recordings"]
    # The study names the version and settings it ran with, and each good run's log says what it found.
    assert on_disk["provenance"]["korvane_version"] and on_disk["provenance"]["detector"]["standard"] is True
    for path in good:
        log = (out / entries[str(path)]["folder"] / batch_child.LOG_NAME).read_text()
        assert re.search(r"^events +\d+ seizure, \d+ discharge", log, re.M), log


@pytest.mark.parametrize("name, reason", [
    ("corrupt.h5", r"^\w+(Error|Exception)\b.*"),
    ("truncated.h5", r"^\w+(Error|Exception)\b.*"),
    ("crash.h5", r"^killed by SIGABRT$"),
    ("slow.h5", r"^timed out after 8 s$"),
])
def test_each_failure_is_recorded_with_its_reason(mixed_study, name, reason):
    out, manifest, bad = mixed_study
    entry = by_path(manifest)[str((bad / name).resolve())]
    assert entry["status"] == "failed"
    assert re.match(reason, entry["reason"]) and "\n" not in entry["reason"], entry["reason"]
    assert entry["channels"] is None and entry["events"] is None
    assert os.listdir(out / entry["folder"]) == [batch_child.LOG_NAME]
    combined = read_csv(out / "events.csv")
    assert all(row["recording"] != entry["path"] for row in combined)


def test_rerun_skips_unchanged_recordings_and_redoes_changed_ones(study, tmp_path, monkeypatch,
                                                                  analyzer_env):
    out = tmp_path / "out"
    inputs = [str(study / "*" / "rec.h5"), study / "c.hdf5"]
    first = batch.analyze_study(inputs, out, workers=2, progress=False)
    table = (out / "events.csv").read_bytes()
    folder_times = {e["path"]: (out / e["folder"] / "events.csv").stat().st_mtime_ns
                    for e in first["recordings"]}

    def no_cluster(*args, **kwargs):
        raise AssertionError("a rerun of an unchanged study started a cluster")

    with monkeypatch.context() as m:
        m.setattr(batch, "_dask_client", no_cluster)
        again = batch.analyze_study(inputs, out, workers=2, progress=False)
    assert [e["status"] for e in again["recordings"]] == ["skipped"] * len(GOOD)
    assert (out / "events.csv").read_bytes() == table
    assert {e["path"]: (out / e["folder"] / "events.csv").stat().st_mtime_ns
            for e in again["recordings"]} == folder_times

    changed = (study / "c.hdf5").resolve()
    stat = changed.stat()
    os.utime(changed, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))
    third = by_path(batch.analyze_study(inputs, out, workers=1, progress=False))
    assert third[str(changed)]["status"] == "done"
    assert third[str(changed)]["mtime_ns"] == stat.st_mtime_ns + 1_000_000_000
    assert sorted(e["status"] for e in third.values()) == ["done", "skipped", "skipped"]
    assert (out / "events.csv").read_bytes() == table

    forced = batch.analyze_study(inputs, out, workers=2, force=True, do_analysis=False,
                                 progress=False)
    assert [e["status"] for e in forced["recordings"]] == ["done"] * len(GOOD)
    assert all(e["do_analysis"] is False for e in forced["recordings"])
    assert read_csv(out / "events.csv") == []


def test_killed_worker_does_not_lose_its_recording(study, tmp_path, analyzer_env):
    from distributed import Client, LocalCluster

    marker = tmp_path / "first-attempt"
    analyzer_env.setenv(FAULT_ENV, "sleep:60@rec")
    analyzer_env.setenv(FAULT_ONCE_ENV, str(marker))
    out = tmp_path / "out"
    good = [(study / name).resolve() for name in GOOD]
    try:
        # The scheduler serves HTTP even without a dashboard, on port 8787 unless told: any free
        # port keeps a taken 8787 (another cluster on this machine) from failing the test.
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
            worker_pids = set(client.run(os.getpid).values())
            result: dict = {}
            runner = threading.Thread(target=lambda: result.update(batch.analyze_study(
                good, out, scheduler=cluster.scheduler_address, progress=False)))
            runner.start()
            deadline = time.monotonic() + 60
            while not (marker.exists() and marker.read_text()):
                assert time.monotonic() < deadline, "no task started"
                time.sleep(0.1)
            victim = int(marker.read_text())
            assert victim in worker_pids
            os.kill(victim, signal.SIGKILL)
            runner.join(timeout=120)
            assert not runner.is_alive()
    finally:
        analyzer_env.delenv(FAULT_ENV)
        analyzer_env.delenv(FAULT_ONCE_ENV)
    assert [e["status"] for e in result["recordings"]] == ["done"] * len(GOOD)
    assert_matches_sequential(out, result, sequential_results(good, tmp_path))
    assert sorted(os.listdir(out)) == sorted(
        ["events.csv", "manifest.json"] + [e["folder"] for e in result["recordings"]])


def test_batch_command_submits_to_a_running_scheduler(study, tmp_path, analyzer_env, capsys):
    with dask_cluster(tmp_path) as address:
        assert address.startswith("tcp://127.0.0.1:")
        parser = argparse.ArgumentParser(prog="korvane")
        batch_command.add_parser(parser.add_subparsers(dest="command"), parents=[])
        out = tmp_path / "out"
        args = parser.parse_args(["batch", str(study), "--out", str(out),
                                  "--scheduler", address, "--timeout", "120"])
        assert args.func(args) == 0
        printed = capsys.readouterr()
        assert "3 done, 0 skipped, 0 failed" in printed.out
        assert "dashboard" not in printed.out.lower()
        manifest = json.loads((out / "manifest.json").read_text())
        good = [(study / name).resolve() for name in GOOD]
        assert_matches_sequential(out, manifest, sequential_results(good, tmp_path))
        assert {e["host"] for e in manifest["recordings"]} == {socket.gethostname()}


def test_batch_command_reports_failures_in_its_exit_status(tmp_path, analyzer_env, capsys):
    (tmp_path / "broken.h5").write_bytes(b"not a recording")
    parser = argparse.ArgumentParser(prog="korvane")
    batch_command.add_parser(parser.add_subparsers(dest="command"), parents=[])
    args = parser.parse_args(["batch", str(tmp_path / "*.h5"), "--out", str(tmp_path / "o"),
                              "--workers", "1"])
    assert batch_command.run(args) == 1
    printed = capsys.readouterr()
    assert "dashboard" not in printed.out.lower()
    assert "0 done, 0 skipped, 1 failed" in printed.out
    assert "broken.h5" in printed.err
    args = parser.parse_args(["batch", str(tmp_path / "none*.h5"), "--out", str(tmp_path / "o")])
    assert batch_command.run(args) == 2


def test_a_rerun_marks_recordings_no_longer_there_as_removed(study, tmp_path, analyzer_env):
    import shutil

    inputs = [tmp_path / "keep.h5", tmp_path / "gone.h5"]
    for path in inputs:
        shutil.copy(study / "c.hdf5", path)
    out = tmp_path / "out"
    first = by_path(batch.analyze_study(inputs, out, workers=1, progress=False))
    assert [e["status"] for e in first.values()] == ["done", "done"]
    inputs[1].unlink()
    again = by_path(batch.analyze_study(inputs[:1], out, workers=1, progress=False))
    gone = again[str(inputs[1].resolve())]
    assert again[str(inputs[0].resolve())]["status"] == "skipped"
    assert gone["status"] == "removed" and "no longer" in gone["reason"]
    assert all(row["recording"] != gone["path"] for row in read_csv(out / "events.csv"))


# ---------------------------------------------------------------------------------------------
# The local cluster belongs to its user: scratch space and HTTP servers


def test_a_planted_shared_scratch_space_is_not_used(study, tmp_path, analyzer_env):
    # Another account made $TMPDIR/dask-scratch-space first, with Dask's lock names as symlinks
    # to a file of the user's.
    shared = tmp_path / "tmp"
    planted = shared / "dask-scratch-space"
    planted.mkdir(parents=True)
    victim = tmp_path / "thesis.txt"
    victim.write_text("four years of work\n")
    for name in ("global.lock", "purge.lock"):
        (planted / name).symlink_to(victim)
    done = subprocess.run([sys.executable, "-m", "korvane_tools", "batch", str(study / "c.hdf5"),
                           "--out", str(tmp_path / "out"), "--workers", "1", "--quiet"],
                          capture_output=True, text=True, env=dict(os.environ, TMPDIR=str(shared)), timeout=600)
    assert done.returncode == 0, done.stderr
    assert victim.read_text() == "four years of work\n"
    assert sorted(p.name for p in planted.iterdir()) == ["global.lock", "purge.lock"]
    # The run's own scratch folder is gone with it.
    assert sorted(p.name for p in shared.iterdir()) == ["dask-scratch-space"]


def _listening_ports(pids) -> set[int]:
    """The TCP ports the given processes listen on."""
    inodes = set()
    for pid in pids:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                found = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
                if found:
                    inodes.add(found.group(1))
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as handle:
            for line in handle.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def _port(address: str) -> int:
    return int(address.rsplit(":", 1)[1])


def test_the_local_cluster_serves_no_http_unless_a_dashboard_is_asked_for(analyzer_env, capsys):
    with batch._dask_client(None, 2, 2, announce=True) as client:
        info = client.scheduler_info()
        workers = info["workers"]
        comms = {_port(info["address"])} | {_port(a) for a in workers} | {_port(w["nanny"]) for w in workers.values()}
        pids = {os.getpid(), *client.run(os.getpid).values()}
        # Only the TLS connections of scheduler, nannies and workers: no dashboard, no logs, no
        # call stacks, no metrics.
        assert _listening_ports(pids) == comms
        scratch = client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.local_directory)
        assert os.stat(Path(scratch).parent.parent).st_mode & 0o777 == 0o700
    assert not Path(scratch).parent.parent.exists()
    assert "dashboard" not in capsys.readouterr().out.lower()


def test_a_dashboard_answers_only_the_printed_link(analyzer_env, capsys):
    import http.cookiejar
    import urllib.error
    import urllib.request

    with batch._dask_client(None, 1, 1, announce=False, dashboard=True):
        link = re.search(r"Dask dashboard: (http://127\.0\.0\.1:\d+/\S+)", capsys.readouterr().out).group(1)
        base = link.split("?")[0]
        origin = base.rsplit("/", 1)[0]
        for url in (base, origin + "/info/main/workers.html", origin + "/json/identity.json",
                    base + "?token=guessed"):
            with pytest.raises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(url, timeout=60)
            refused.value.close()
            assert refused.value.code == 403, url
        browser = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        with browser.open(link, timeout=60) as page:
            assert page.status == 200 and page.url == base
        with browser.open(origin + "/json/identity.json", timeout=60) as page:
            assert json.loads(page.read())["type"] == "Scheduler"


@pytest.mark.parametrize("options, limit", [
    ([], "auto"),
    (["--max-memory", "2G"], 2 << 30),
    (["--max-memory", "1536M"], 1536 << 20),
    (["--memory-limit", "3"], 3_000_000_000),    # the older spelling: decimal gigabytes
    (["--memory-limit", "0"], None),             # ... where 0 means no limit
])
def test_batch_takes_the_memory_setting_of_analyze(tmp_path, monkeypatch, capsys, options, limit):
    seen = {}

    def study(inputs, out_dir, **options):
        seen.update(options)
        return {"recordings": []}

    monkeypatch.setattr(batch_command, "analyze_study", study)
    monkeypatch.setattr(batch_command, "find_recordings", lambda inputs: [])
    assert korvane_main(["batch", str(tmp_path), "--out", str(tmp_path / "o"), *options]) == 0
    assert seen["memory_limit"] == limit


@pytest.mark.parametrize("options", [["--max-memory", "2G", "--memory-limit", "2"], ["--max-memory", "lots"]])
def test_batch_memory_settings_that_make_no_sense_are_usage_errors(tmp_path, options):
    with pytest.raises(SystemExit) as stopped:
        korvane_main(["batch", str(tmp_path), "--out", str(tmp_path / "o"), *options])
    assert stopped.value.code == 2
