"""Computations beside the analysis: the same values as in place, failures raised here with
their own type and message, no child left behind, and `korvane analyze` writing the very same
files with them on and off."""

import json
import os
import select
import signal

import pytest

from korvane_tools import fast_activity, hfo, quality, run, spectral, synth, waves
from korvane_tools.figure_jobs import SideJobs


def _square(k):
    return lambda: (k, k * k, os.getpid())


@pytest.mark.parametrize("background, workers", [(False, 1), (True, 1), (True, 3), (True, 8)])
def test_every_job_gives_its_own_value_whatever_runs_at_once(background, workers):
    with SideJobs(workers, background=background) as jobs:
        numbers = [jobs.submit(_square(k), rank=k % 2) for k in range(6)]
        # Asked for out of order: a job finished early waits until it is asked for.
        got = {n: jobs.result(n) for n in reversed(numbers)}
    assert [got[n][:2] for n in numbers] == [(k, k * k) for k in range(6)]
    pids = {pid for _, _, pid in got.values()}
    assert (os.getpid() in pids) == (not background)


class ComputationFailed(Exception):
    pass


class Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("not this one")


def _raises(exc):
    def job():
        raise exc
    return job


def _killed():
    os.kill(os.getpid(), signal.SIGKILL)


@pytest.mark.parametrize("job, kind, message", [
    (_raises(ComputationFailed("no such band")), ComputationFailed, "no such band"),
    (_raises(MemoryError("out of memory")), MemoryError, "out of memory"),
    (_raises(Unpicklable("held a file")), RuntimeError, "Unpicklable: held a file"),
    (_killed, RuntimeError, "a computation beside the analysis failed: its process ended by signal SIGKILL"),
])
def test_a_failure_is_raised_here_and_spares_the_other_jobs(job, kind, message):
    with SideJobs(2) as jobs:
        before = jobs.submit(_square(2))
        broken = jobs.submit(job)
        after = jobs.submit(_square(3))
        with pytest.raises(kind, match=message):
            jobs.result(broken)
        assert jobs.result(after)[:2] == (3, 9) and jobs.result(before)[:2] == (2, 4)


def test_a_failure_in_place_is_raised_when_its_value_is_asked_for():
    with SideJobs(background=False) as jobs:
        broken = jobs.submit(_raises(ComputationFailed("no such band")))
        fine = jobs.submit(_square(4))
        assert jobs.result(fine)[:2] == (4, 16)
        with pytest.raises(ComputationFailed, match="no such band"):
            jobs.result(broken)


def test_poll_hands_a_finished_jobs_place_to_a_queued_one_and_never_waits():
    read_end, write_end = os.pipe()

    def blocked():
        os.read(read_end, 1)
        return "released"

    with SideJobs(1) as jobs:
        first = jobs.submit(_square(5))
        second = jobs.submit(blocked)
        assert len(jobs._queued) == 1
        while jobs._queued:  # the first one's report, then its end, hands its place on
            (_, report, _), = jobs._running.values()
            select.select([report], [], [])
            jobs.poll()
        assert jobs.result(first)[:2] == (5, 25)
        jobs.poll()  # the second one runs on, blocked: poll returns at once
        assert second in jobs._running
        os.write(write_end, b"x")
        assert jobs.result(second) == "released"
    os.close(read_end)
    os.close(write_end)


def test_a_place_freed_while_the_caller_was_busy_goes_to_the_next_job_submitted():
    with SideJobs(1) as jobs:
        first = jobs.submit(_square(6))
        (pid, _, _), = jobs._running.values()
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)  # ended, not yet reaped
        second = jobs.submit(_square(7))
        assert not jobs._queued and second in jobs._running
        assert jobs.result(second)[:2] == (7, 49) and jobs.result(first)[:2] == (6, 36)


def test_leaving_early_ends_and_reaps_every_child_and_forgets_the_queue():
    read_end, write_end = os.pipe()

    def blocked():
        os.read(read_end, 1)  # never written: only the parent's stop ends this child
        return 1

    jobs = SideJobs(1)
    with pytest.raises(KeyboardInterrupt), jobs:
        jobs.submit(blocked)
        jobs.submit(blocked)  # queued behind the first
        (pid, _, _), = jobs._running.values()
        raise KeyboardInterrupt
    os.close(read_end)
    os.close(write_end)
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, 0)
    assert not jobs._running and not jobs._queued


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Seizure-like episodes with waves, interictal discharges, HFO bursts and spoiled electrodes."""
    path = tmp_path_factory.mktemp("side") / "side.h5"
    synth.make_recording(path, 49, 1000.0, 330.0, 4, hfo_bursts=True, bad_electrodes=True)
    return path


def _analysed(path, out, monkeypatch, side_jobs: bool, workers: int = run.SIDE_WORKERS, **options):
    monkeypatch.setattr(run, "SIDE_JOBS", side_jobs)
    monkeypatch.setattr(run, "SIDE_WORKERS", workers)
    return run.analyze_recording(path, out, hfo=True, **options)


@pytest.fixture(scope="module")
def serial(recording, tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        out = tmp_path_factory.mktemp("serial") / "out"
        _analysed(recording, out, patch, False)
    return out


# What differs between two runs of the same analysis: when and where it ran.
_RUN_KEYS = {"summary.json": ("out_dir", "analysis_seconds", "seconds", "provenance"), "events.json": ("provenance",)}


@pytest.mark.parametrize("workers", [1, 2, 12])
def test_analyze_writes_the_same_files_with_computations_beside(recording, serial, tmp_path, monkeypatch, workers):
    out = tmp_path / "out"
    _analysed(recording, out, monkeypatch, True, workers)
    names = sorted(p.name for p in serial.iterdir())
    assert sorted(p.name for p in out.iterdir()) == names
    for name in names:
        if name in _RUN_KEYS:
            mine, theirs = (json.loads((folder / name).read_text()) for folder in (serial, out))
            for key in _RUN_KEYS[name]:
                mine.pop(key), theirs.pop(key)
            assert theirs == mine, name
        else:
            assert (out / name).read_bytes() == (serial / name).read_bytes(), name


def test_the_recording_holds_every_output_the_comparison_needs(serial):
    rows = {name: (serial / name).read_text().splitlines()[1:]
            for name in ("waves.csv", "fast_activity.csv", "hfo.csv", "event_features.csv", "quality.csv")}
    kinds = {line.split(",")[0] != "0" for line in rows["waves.csv"]}
    assert kinds == {True, False}, "waves of seizure-like episodes and of interictal discharges"
    assert all(rows.values())
    assert any(",good," not in line for line in rows["quality.csv"]), "an electrode judged other than good"


class SideFailure(Exception):
    pass


def _failing(*args, **kwargs):
    raise SideFailure("the stretch could not be read")


@pytest.mark.parametrize("module, name", [
    (quality, "measure_blocks"),
    (spectral, "event_features"),
    (fast_activity, "measure_onsets"),
    (hfo, "detect"),
    (waves, "block_fronts"),
    (waves, "discharge_front"),
])
@pytest.mark.parametrize("side_jobs", [False, True])
def test_a_failing_output_stops_the_analysis_with_its_own_failure(recording, tmp_path, monkeypatch, module, name,
                                                                  side_jobs):
    monkeypatch.setattr(module, name, _failing)
    out = tmp_path / "out"
    with pytest.raises(SideFailure, match="the stretch could not be read"):
        _analysed(recording, out, monkeypatch, side_jobs, figure=False)
    assert not out.exists()


@pytest.mark.parametrize("max_memory, cpus, expected", [
    (64 << 30, 15, 12),  # as many as SIDE_WORKERS
    (64 << 30, 3, 3),  # no more than the CPUs usable
    (4 << 30, 15, 8),  # no more than the budget holds
    (1 << 30, 15, 2),
    (100 << 20, 15, 1),  # one at least
])
def test_side_processes_fit_the_cpus_and_the_memory_budget(monkeypatch, max_memory, cpus, expected):
    from korvane_tools import engine

    monkeypatch.setattr(run, "SIDE_WORKERS", 12)
    monkeypatch.setattr(run, "SIDE_JOB_BYTES", 512 << 20)
    monkeypatch.setattr(engine, "usable_cpus", lambda: cpus)
    assert run.side_workers(max_memory) == expected
