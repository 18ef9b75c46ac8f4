"""The commands under an address-space limit (ulimit -v): they finish, or fail in one line,
never spin in a BLAS library or die of a worker thread that could not start."""

import json
import os
import resource
import subprocess
import sys

import pytest

from korvane_tools import synth
from korvane_tools.engine import usable_cpus

MB = 1000 * 1000
# A limit only guards against a hang: a command that finishes takes seconds.
HANG_S = 300


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    root = tmp_path_factory.mktemp("limits")
    recording = root / "small.h5"
    synth.make_recording(recording, 4, 100.0, 30.0, 3)
    return root, recording


def _limited(args, *, address_space, stack=None):
    """The korvane command in a child under the limits, with no BLAS thread count of the user's."""
    def limit():
        if stack is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    env = {k: v for k, v in os.environ.items() if not k.endswith("_NUM_THREADS")}
    return subprocess.run([sys.executable, "-m", "korvane_tools", *map(str, args)], capture_output=True, text=True,
                          env=env, preexec_fn=limit, timeout=HANG_S)


@pytest.mark.parametrize("command", [
    ["info", "{rec}"],
    ["peaks", "{rec}", "--row", "32", "--col", "32", "--start", "0", "--end", "10"],
    ["review", "{rec}", "--row", "32", "--col", "32", "--out", "{root}/r.png"],
], ids=["info", "peaks", "review"])
def test_commands_finish_under_a_low_address_space_limit(small, command):
    root, recording = small
    done = _limited([part.format(rec=recording, root=root) for part in command], address_space=450 * MB)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("address_space, command", [
    (450 * MB, ["analyze", "{rec}", "--out", "{root}/a", "--quiet"]),
    # Export with traces loads SciPy's own OpenBLAS beside NumPy's.
    (1200 * MB, ["export", "{rec}", "--analysis", "{root}/analysed", "--nwb", "{root}/out.nwb", "--traces", "--force",
                 "--subject", "species=Mus musculus", "--subject", "age=P21D", "--subject", "sex=M",
                 "--subject", "subject_id=slice1"]),
], ids=["analyze", "export-traces"])
def test_heavier_commands_finish_or_fail_in_one_line_under_a_limit(small, address_space, command):
    root, recording = small
    if command[0] == "export":
        pytest.importorskip("pynwb", reason="NWB export needs pynwb")
        if not (root / "analysed" / "events.csv").exists():
            subprocess.run([sys.executable, "-m", "korvane_tools", "analyze", str(recording), "--out",
                            str(root / "analysed"), "--quiet"], check=True, capture_output=True, timeout=HANG_S)
    done = _limited([part.format(rec=recording, root=root) for part in command], address_space=address_space)
    assert done.returncode == 0 or (done.returncode == 1 and done.stderr.count("\n") == 1), done.stderr


def test_a_worker_thread_that_cannot_start_ends_in_one_line(small):
    if usable_cpus() < 2:
        pytest.skip("one CPU: the engine starts no worker threads")
    root, recording = small
    # Every thread's stack takes the stack limit's size of address space: with 1 GB stacks under
    # 1.6 GB the workers are lowered to one, and even the engine's own thread cannot fit.
    done = _limited(["analyze", recording, "--out", root / "t", "--quiet"], address_space=1600 * MB,
                    stack=1000 * MB)
    assert done.returncode == 1, done.stderr
    lines = [line for line in done.stderr.splitlines() if not line.startswith("korvane: warning:")]
    assert len(lines) == 1 and "could not start" in lines[0] and "thread" in lines[0], done.stderr
    assert "unexpected" not in lines[0]


_PLAN_AND_EVENTS = """
import json, sys
from korvane_tools.engine import Recording
with Recording(sys.argv[1]) as rec:
    workers = rec.plan(max_memory=1 << 40, workers=15)["workers"]
    events = [(r.row, r.col, r.SzTimes, r.DischargeTimes, r.SETimes) for r in rec.analyze(workers=15)]
print(json.dumps({"workers": workers, "events": events}))
"""


def _plan_and_events(recording, **limits):
    env = {k: v for k, v in os.environ.items() if not k.endswith("_NUM_THREADS")}
    env["OPENBLAS_NUM_THREADS"] = "1"

    def limit():
        if limits:
            resource.setrlimit(resource.RLIMIT_AS, (limits["address_space"], limits["address_space"]))

    done = subprocess.run([sys.executable, "-c", _PLAN_AND_EVENTS, str(recording)], capture_output=True, text=True,
                          env=env, preexec_fn=limit, timeout=HANG_S, check=True)
    return json.loads(done.stdout)


def test_workers_asked_for_are_lowered_to_the_threads_that_fit_and_events_stay_the_same(tmp_path):
    # Each worker thread takes its stack and a 64 MiB malloc arena of address space: under
    # 600 MB, fifteen do not fit beside the interpreter and its libraries.
    recording = tmp_path / "sixteen.h5"
    synth.make_recording(recording, 16, 1000.0, 420.0, 17)
    free = _plan_and_events(recording)
    limited = _plan_and_events(recording, address_space=600 * MB)
    assert free["workers"] == 15
    assert 1 <= limited["workers"] < 15
    assert any(e[2] or e[3] for e in free["events"]), "the fixture must hold events"
    assert limited["events"] == free["events"]
