"""One recording of a study, analysed in a process of its own.

On the worker, ``run_recording`` starts

    python -m korvane_tools.batch_child RECORDING OUT_DIR [--no-analysis]

(``isolation.Child.command``, in a session of its own) and installs what it wrote. A recording
can crash or hang the HDF5 library or exhaust memory; running it in a child keeps the Dask worker
that launched it alive whatever happens. The outcome comes back over the child's pipe once the
analysis has finished or failed with a Python exception: the summary (as its JSON reads back), or
the failure in one line. No answer means the process died (signal, timeout).
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from .files import error_line
from .isolation import Child, ChildDied, ChildFailed, ChildTimedOut, Ended, channel, die_with_parent, \
    limit_address_space, send_failure, send_value

LOG_NAME = "analysis.log"


# ---------------------------------------------------------------------------------------------
# On the worker


def _describe_exit(ended: Ended, log_path: str) -> str:
    if ended.signal is not None:
        reason = f"killed by {ended.signal_name}"
        if ended.maybe_out_of_memory:
            reason += " (possibly out of memory)"
        return reason
    reason = f"exited with status {ended.returncode}"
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
        log_path = os.path.join(built, LOG_NAME)
        command = ["-m", "korvane_tools.batch_child", path, built]
        if not do_analysis:
            command.append("--no-analysis")
        if max_memory is not None:
            command += ["--max-memory", str(int(max_memory))]
        if memory_limit:
            command += ["--memory-limit", str(int(memory_limit))]
        # One BLAS thread: the analysis does not use BLAS, and each thread's buffers count
        # against the memory limit.
        env = dict(os.environ, MPLBACKEND="Agg", OPENBLAS_NUM_THREADS="1")
        deadline = None if timeout is None else time.monotonic() + timeout
        summary = reason = None
        with open(log_path, "wb") as log:
            # A session of its own, so that a timeout kills whatever the child has started too.
            with Child.command(command, channel=True, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, cwd=work, env=env, new_session=True) as child:
                try:
                    try:
                        summary = child.answer(timeout)
                    except ChildFailed as failed:
                        reason = failed.message or "analysis failed"
                    ended = child.wait(None if deadline is None else max(deadline - time.monotonic(), 0.0))
                    if reason is None and ended.returncode != 0:
                        reason = _describe_exit(ended, log_path)
                except ChildDied as died:
                    reason = _describe_exit(died.ended, log_path)
                except ChildTimedOut:
                    reason = f"timed out after {timeout:g} s"
        if reason is not None:
            summary = None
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

def _plain(value):
    """Turn NumPy scalars and arrays (which json refuses) into Python numbers and lists."""
    for attr in ("tolist", "item"):
        if hasattr(value, attr):
            return getattr(value, attr)()
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m korvane_tools.batch_child")
    parser.add_argument("recording")
    parser.add_argument("out_dir")
    parser.add_argument("--no-analysis", dest="do_analysis", action="store_false")
    parser.add_argument("--max-memory", type=int, default=None)
    parser.add_argument("--memory-limit", type=int, metavar="BYTES")
    args = parser.parse_args(argv)

    conn = channel()
    die_with_parent()
    failure = None
    try:
        from korvane_tools.run import analyze_recording

        if args.memory_limit:
            limit_address_space(args.memory_limit)
            # The analysis plans within what the limit leaves, whatever share it was offered.
            from korvane_tools.engine import default_max_memory

            if args.max_memory is not None:
                args.max_memory = min(args.max_memory, default_max_memory())

        # The study holds the lock of its whole output folder; this child writes into a fresh
        # folder of its own.
        summary = analyze_recording(args.recording, args.out_dir, do_analysis=args.do_analysis,
                                    progress=False, figure=True, max_memory=args.max_memory, lock=False)
        # The log of a good run tells what was found, as 'korvane analyze' would print it.
        from korvane_tools.summary_lines import summary_lines, warning_lines

        for line in summary_lines(summary):
            print(line)
        for line in warning_lines(summary):
            print(line)
        sys.stdout.flush()
    except Exception as exc:  # MemoryError included: one recording's failure, reported as such
        failure = (type(exc).__name__, error_line(exc))
    if failure is None:
        try:
            # The summary goes to the manifest as JSON: it is sent as its JSON reads back.
            plain = json.loads(json.dumps(summary, default=_plain))
        except (TypeError, ValueError) as exc:
            failure = (type(exc).__name__, f"summary not serialisable: {error_line(exc)}")
    if failure is None:
        send_value(conn, plain)
    else:
        send_failure(conn, *failure)
    conn.close()
    return 0 if failure is None else 1


if __name__ == "__main__":
    sys.exit(main())
