"""Work in a child process (korvane_tools.isolation): answers, raised exceptions, children that
die or hang, and shutting one down while it works. After each case the child is reaped and no
descriptor of it is left open."""

import os
import select
import signal
import subprocess
import sys
from multiprocessing import resource_tracker
from pathlib import Path

import pytest

import child_cases
from korvane_tools.isolation import Child, ChildDied, ChildFailed, ChildTimedOut

HERE = str(Path(__file__).resolve().parent)


def _command_child(**options):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, *filter(None, [os.environ.get("PYTHONPATH")])]))
    return Child.command(["-m", "child_cases"], channel=True, env=env, **options)


STARTS = {
    "spawn": lambda: Child.spawn(child_cases.serve, name="child-cases"),
    "command": _command_child,
    "command-session": lambda: _command_child(new_session=True),
}


def _open_fds() -> set[str]:
    # The pipes of multiprocessing's resource tracker, started with the first spawned child, stay
    # open for the life of this process.
    resource_tracker.ensure_running()
    return set(os.listdir("/proc/self/fd"))


@pytest.fixture(params=list(STARTS))
def started(request):
    """(child, how it was started); afterwards the child must be reaped and its pipes closed."""
    before = _open_fds()
    child = STARTS[request.param]()
    yield child, request.param
    child.stop()
    with pytest.raises(ChildProcessError):
        os.waitpid(child.pid, os.WNOHANG)
    assert _open_fds() <= before


def test_answers_and_raised_exceptions_come_back_and_the_child_serves_on(started):
    child, _ = started
    value = {"t": [0.5, float("nan")], "label": "R1C2"}
    first = child.ask(("echo", value))
    assert first["pid"] == child.pid and first["value"]["label"] == "R1C2" and first["value"]["t"][0] == 0.5
    with pytest.raises(ChildFailed) as raised:
        child.ask(("raise", "no channel at Row 3, Col 4\nsecond line"))
    assert (raised.value.kind, raised.value.message) == ("LookupError", "no channel at Row 3, Col 4\nsecond line")
    assert raised.value.first_line == "no channel at Row 3, Col 4"
    with pytest.raises(ChildFailed) as bare:
        child.ask(("raise", ""))
    assert bare.value.first_line == "LookupError"
    assert child.ask(("echo", 1))["pid"] == first["pid"] and child.alive
    assert child.stop().signal == signal.SIGKILL and not child.alive
    with pytest.raises(ChildDied):
        child.ask(("echo", 2))


@pytest.mark.parametrize("request_, returncode, name, out_of_memory", [
    (("signal", signal.SIGTERM), -signal.SIGTERM, "SIGTERM", False),
    (("signal", signal.SIGKILL), -signal.SIGKILL, "SIGKILL", True),
    (("exit", 3), 3, "", False),
    (("exit", 0), 0, "", False),
])
def test_a_child_that_ends_without_answering_is_child_died(started, request_, returncode, name, out_of_memory):
    child, _ = started
    with pytest.raises(ChildDied) as died:
        child.ask(request_, timeout=120)
    ended = died.value.ended
    assert (ended.returncode, ended.signal_name, ended.maybe_out_of_memory) == (returncode, name, out_of_memory)
    assert not child.alive and child.stop() == ended


@pytest.mark.parametrize("how", ["stop", "timeout"])
def test_a_working_child_is_stopped_with_what_it_started_in_its_session(started, tmp_path, how):
    child, start = started
    fifo = tmp_path / "said"
    os.mkfifo(fifo)
    in_session = start == "command-session"
    child.send(("work", (str(fifo), in_session)))
    with open(fifo) as said:
        pids = [int(p) for p in said.readline().split()]
    assert pids[0] == child.pid
    others = [os.pidfd_open(p) for p in pids[1:]]
    try:
        if how == "stop":
            ended = child.stop()
        else:
            with pytest.raises(ChildTimedOut) as late:
                child.answer(timeout=0.5)
            ended = late.value.ended
        assert ended.signal == signal.SIGKILL and not child.alive
        # The process the child started ends with it: its pidfd becomes readable.
        for pidfd in others:
            assert select.select([pidfd], [], [], 120)[0] == [pidfd]
    finally:
        for pidfd in others:
            os.close(pidfd)


def test_a_command_child_without_a_pipe_gives_its_status_or_is_stopped_past_its_time():
    before = _open_fds()
    assert Child.command(["-c", "import sys; sys.exit(4)"], stdout=subprocess.DEVNULL).wait().returncode == 4
    hanging = Child.command(["-c", "import threading; threading.Event().wait()"])
    with pytest.raises(ChildTimedOut) as late:
        hanging.wait(0.5)
    assert late.value.ended.signal == signal.SIGKILL
    with pytest.raises(ChildProcessError):
        os.waitpid(hanging.pid, os.WNOHANG)
    assert _open_fds() <= before


def test_a_process_started_without_a_pipe_says_so():
    done = subprocess.run([sys.executable, "-c", "from korvane_tools.isolation import channel; channel()"],
                          capture_output=True, text=True, env={k: v for k, v in os.environ.items()
                                                               if k != "KORVANE_CHILD_CHANNEL"})
    assert done.returncode == 1 and "started without a pipe to its parent" in done.stderr
