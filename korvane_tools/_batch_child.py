"""Analyse one recording in a process of its own, for the batch runner.

    python -m korvane_tools._batch_child RECORDING OUT_DIR --result RESULT.json [--no-analysis]

A recording can crash or hang the HDF5 library or exhaust memory; running it here keeps the Dask
worker that launched us alive whatever happens. The outcome goes to RESULT.json, written only once
the analysis has finished or failed with a Python exception: {"ok": true, "summary": {...}} or
{"ok": false, "error": "<one line>"}. No result file means the process died (signal, timeout).
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
import time

# Fault injection for the batch tests, a comma-separated list of ACTION@TEXT: the action applies
# to recordings whose file name contains TEXT (all of them without "@TEXT"). "abort" ends the
# process with SIGABRT, "sleep:SECONDS" delays the analysis. With KORVANE_BATCH_FAULT_ONCE naming
# a marker file, a fault fires only while that file does not exist and creates it, holding our
# parent's pid (the worker's), so that the next attempt succeeds.
FAULT_ENV = "KORVANE_BATCH_FAULT"
FAULT_ONCE_ENV = "KORVANE_BATCH_FAULT_ONCE"


def one_line(exc: BaseException, limit: int = 300) -> str:
    text = str(exc).strip().splitlines()
    message = text[0] if text else ""
    line = f"{type(exc).__name__}: {message}" if message else type(exc).__name__
    return line if len(line) <= limit else line[: limit - 3] + "..."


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


def _inject_fault(recording: str) -> None:
    for fault in filter(None, os.environ.get(FAULT_ENV, "").split(",")):
        action, _, match = fault.partition("@")
        if match and match not in os.path.basename(recording):
            continue
        once = os.environ.get(FAULT_ONCE_ENV)
        if once:
            try:
                with open(once, "x") as marker:
                    marker.write(str(os.getppid()))
            except FileExistsError:
                return
        if action == "abort":
            os.abort()
        if action.startswith("sleep:"):
            time.sleep(float(action.split(":", 1)[1]))
        return


def _plain(value):
    """Turn NumPy scalars and arrays (which json refuses) into Python numbers and lists."""
    for attr in ("tolist", "item"):
        if hasattr(value, attr):
            return getattr(value, attr)()
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


def _write_result(path: str, outcome: dict) -> None:
    partial = f"{path}.partial"
    with open(partial, "w") as f:
        json.dump(outcome, f, default=_plain)
        f.flush()
        os.fsync(f.fileno())
    os.replace(partial, path)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m korvane_tools._batch_child")
    parser.add_argument("recording")
    parser.add_argument("out_dir")
    parser.add_argument("--result", required=True)
    parser.add_argument("--no-analysis", dest="do_analysis", action="store_false")
    args = parser.parse_args(argv)

    _die_with_parent()
    try:
        _inject_fault(args.recording)
        from korvane_tools.analysis import analyze_recording

        summary = analyze_recording(args.recording, args.out_dir, do_analysis=args.do_analysis,
                                    progress=False, figure=True)
        outcome = {"ok": True, "summary": summary}
    except Exception as exc:  # MemoryError included: one recording's failure, reported as such
        outcome = {"ok": False, "error": one_line(exc)}
    try:
        _write_result(args.result, outcome)
    except (TypeError, ValueError) as exc:
        outcome = {"ok": False, "error": f"summary not serialisable: {one_line(exc)}"}
        _write_result(args.result, outcome)
    return 0 if outcome["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
