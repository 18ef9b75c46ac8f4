"""A running Dask cluster for the tests that submit to one: a scheduler and a worker, each a
process group of its own started as a user starts them, stopped whatever the test did."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator, Sequence
from pathlib import Path

from command_line import module_env


def stop(proc: subprocess.Popen) -> None:
    """Ends the process's group: SIGTERM, then SIGKILL if it has not ended 20 s later."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


@contextlib.contextmanager
def dask_cluster(folder: Path, tls: Sequence = ()) -> Iterator[str]:
    """The address of a scheduler on 127.0.0.1 with one single-threaded worker, their logs in
    ``folder``; with ``tls`` (the --tls-ca-file, --tls-cert and --tls-key options of both) the
    scheduler speaks TLS only."""
    procs: list[subprocess.Popen] = []

    def start(module: str, *args) -> Path:
        log = folder / f"{module.rsplit('.', 1)[1]}.log"
        # The child holds its own copy of the log's descriptor; ours is closed at once.
        with open(log, "wb") as handle:
            procs.append(subprocess.Popen([sys.executable, "-m", module, *map(str, args)], stdout=handle,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=module_env(),
                                          start_new_session=True))
        return log

    scheduler_file = folder / "scheduler.json"
    try:
        log = start("distributed.cli.dask_scheduler", *(["--protocol", "tls"] if tls else []), "--host", "127.0.0.1",
                    "--port", 0, "--no-dashboard", "--scheduler-file", scheduler_file, *tls)
        # The scheduler writes its file once it listens; a file still being written does not parse yet.
        deadline = time.monotonic() + 60
        while True:
            try:
                address = json.loads(scheduler_file.read_text())["address"]
                break
            except (OSError, ValueError, KeyError):
                assert procs[0].poll() is None and time.monotonic() < deadline, log.read_text()
                time.sleep(0.1)
        start("distributed.cli.dask_worker", address, "--host", "127.0.0.1", "--nworkers", 1, "--nthreads", 1,
              "--no-dashboard", *tls)
        yield address
    finally:
        for proc in reversed(procs):
            stop(proc)
