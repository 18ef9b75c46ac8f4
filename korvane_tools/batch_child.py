"""One recording of a study, analysed in a process of its own.

On the worker, ``run_recording`` starts

    python -m korvane_tools.batch_child RECORDING OUT_DIR --result RESULT.json [--no-analysis]

and installs what it wrote. A recording can crash or hang the HDF5 library or exhaust memory;
running it in a child keeps the Dask worker that launched it alive whatever happens. The outcome
goes to RESULT.json, written only once the analysis has finished or failed with a Python
exception: {"ok": true, "summary": {...}} or {"ok": false, "error": "<one line>"}. No result file
means the process died (signal, timeout).
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from .files import atomic_write, error_line

LOG_NAME = "analysis.log"


# ---------------------------------------------------------------------------------------------
# On the worker


def _describe_exit(returncode: int, log_path: str) -> str:
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        reason = f"killed by {name}"
        if -returncode == signal.SIGKILL:
            reason += " (possibly out of memory)"
        return reason
    reason = f"exited with status {returncode}"
    last = _last_line(log_path)
    return f"{reason}: {last}" if last else reason


def _last_line(path: str, limit: int = 300) -> str:
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 8192))
            lines = [ln.strip() for ln in f.read().decode("utf-8", "replace").splitlines()]
    except OSError:
        return ""
    lines = [ln for ln in lines if ln]
    if not lines:
        return ""
    return lines[-1] if len(lines[-1]) <= limit else lines[-1][: limit - 3] + "..."


def _kill_group(proc: subprocess.Popen) -> None:
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def _install_folder(built: str, final: str) -> None:
    """Put a finished result folder in place of any older one, with renames only."""
    if os.path.lexists(final):
        retired = f"{built}.retired"
        os.replace(final, retired)
        os.replace(built, final)
        shutil.rmtree(retired, ignore_errors=True)
    else:
        os.replace(built, final)


def run_recording(path: str, result_dir: str, partial_root: str, do_analysis: bool = True,
                  timeout: float | None = None, max_memory: int | None = None,
                  memory_limit: int | None = None) -> dict:
    """Analyse one recording in a child process and install its results in result_dir.

    ``max_memory`` bounds the child's analysis (bytes; default: the engine's share of what the
    child finds available).

    Runs on a Dask worker (or anywhere else). Never raises for a failure of the recording
    itself: the outcome's status is "done" or "failed" with a one-line reason. On failure the
    result folder holds only the child's log. ``memory_limit`` bounds the child's address space in
    bytes (beyond it the analysis fails with MemoryError).
    """
    started = time.monotonic()
    os.makedirs(partial_root, exist_ok=True)
    if os.path.islink(partial_root) or not os.path.isdir(partial_root):
        # Work goes into the output folder only, never through a link planted in it.
        raise OSError(f"{partial_root} is not a folder of its own (a symlink?); refusing to work in it")
    work = tempfile.mkdtemp(prefix=os.path.basename(result_dir) + "-", dir=partial_root)
    try:
        built = os.path.join(work, "out")
        os.mkdir(built)
        result_file = os.path.join(work, "result.json")
        log_path = os.path.join(built, LOG_NAME)
        command = [sys.executable, "-m", "korvane_tools.batch_child", path, built,
                   "--result", result_file]
        if not do_analysis:
            command.append("--no-analysis")
        if max_memory is not None:
            command += ["--max-memory", str(int(max_memory))]
        if memory_limit:
            command += ["--memory-limit", str(int(memory_limit))]
        # One BLAS thread: the analysis does not use BLAS, and each thread's buffers count
        # against the memory limit.
        env = dict(os.environ, MPLBACKEND="Agg", OPENBLAS_NUM_THREADS="1")
        timed_out = False
        with open(log_path, "wb") as log:
            # A session of its own, so that a timeout kills whatever the child has started too.
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, cwd=work, env=env,
                                    start_new_session=True)
            try:
                returncode = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                _kill_group(proc)
                returncode = proc.returncode
                timed_out = True
            except BaseException:
                _kill_group(proc)
                raise
        outcome = None
        if os.path.exists(result_file):
            with open(result_file) as f:
                outcome = json.load(f)
        summary = None
        if timed_out:
            reason = f"timed out after {timeout:g} s"
        elif outcome is not None and outcome.get("ok") and returncode == 0:
            reason = None
            summary = outcome.get("summary")
        elif outcome is not None and not outcome.get("ok"):
            reason = outcome.get("error") or "analysis failed"
        else:
            reason = _describe_exit(returncode, log_path)
        if reason is not None:
            for name in os.listdir(built):
                if name != LOG_NAME:
                    target = os.path.join(built, name)
                    if os.path.isdir(target) and not os.path.islink(target):
                        shutil.rmtree(target, ignore_errors=True)
                    else:
                        os.remove(target)
        _install_folder(built, result_dir)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return {
        "status": "done" if reason is None else "failed",
        "reason": reason,
        "summary": summary,
        "elapsed_s": round(time.monotonic() - started, 3),
        "host": socket.gethostname(),
    }


# ---------------------------------------------------------------------------------------------
# In the child

def _die_with_parent() -> None:
    """End this process when the worker that started it dies (killed, restarted by its nanny)."""
    parent = os.getppid()
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            pr_set_pdeathsig = 1
            libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            pass
    # The parent may have died before prctl took effect, and other systems lack prctl: watch it.
    def watch() -> None:
        while True:
            if os.getppid() != parent:
                os._exit(70)
            time.sleep(0.5)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def _plain(value):
    """Turn NumPy scalars and arrays (which json refuses) into Python numbers and lists."""
    for attr in ("tolist", "item"):
        if hasattr(value, attr):
            return getattr(value, attr)()
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


def _write_result(path: str, outcome: dict) -> None:
    atomic_write(path, lambda f: json.dump(outcome, f, default=_plain), text=True)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m korvane_tools.batch_child")
    parser.add_argument("recording")
    parser.add_argument("out_dir")
    parser.add_argument("--result", required=True)
    parser.add_argument("--no-analysis", dest="do_analysis", action="store_false")
    parser.add_argument("--max-memory", type=int, default=None)
    parser.add_argument("--memory-limit", type=int, metavar="BYTES")
    args = parser.parse_args(argv)

    _die_with_parent()
    try:
        from korvane_tools.run import analyze_recording

        if args.memory_limit:
            # Set once the libraries are loaded: the limit bounds the analysis, and a library
            # that cannot allocate while it starts up may spin instead of failing (OpenBLAS).
            import resource

            import h5py  # noqa: F401
            import matplotlib.pyplot  # noqa: F401
            import numpy

            # OpenBLAS allocates its buffers at first use and retries for ever when it cannot.
            numpy.ones((64, 64)) @ numpy.ones((64, 64))
            resource.setrlimit(resource.RLIMIT_AS, (args.memory_limit, args.memory_limit))
            # The analysis plans within what the limit leaves, whatever share it was offered.
            from korvane_tools.engine import default_max_memory

            if args.max_memory is not None:
                args.max_memory = min(args.max_memory, default_max_memory())

        # The study holds the lock of its whole output folder; this child writes into a fresh
        # folder of its own.
        summary = analyze_recording(args.recording, args.out_dir, do_analysis=args.do_analysis,
                                    progress=False, figure=True, max_memory=args.max_memory, lock=False)
        outcome = {"ok": True, "summary": summary}
        # The log of a good run tells what was found, as 'korvane analyze' would print it.
        from korvane_tools.summary_lines import summary_lines, warning_lines

        for line in summary_lines(summary):
            print(line)
        for line in warning_lines(summary):
            print(line)
        sys.stdout.flush()
    except Exception as exc:  # MemoryError included: one recording's failure, reported as such
        outcome = {"ok": False, "error": error_line(exc)}
    try:
        _write_result(args.result, outcome)
    except (TypeError, ValueError) as exc:
        outcome = {"ok": False, "error": f"summary not serialisable: {error_line(exc)}"}
        _write_result(args.result, outcome)
    return 0 if outcome["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
