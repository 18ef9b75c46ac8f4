"""Faults for the batch tests, in the children that analyse one recording of a study.

The tests put this folder on the PYTHONPATH of the clusters they start, so Python loads this
file at the start of every process there; it acts only in a batch child
(``python -m korvane_tools.batch_child RECORDING ...``) and only while KORVANE_BATCH_FAULT is set.

KORVANE_BATCH_FAULT is a comma-separated list of ACTION@TEXT: the action applies to recordings
whose file name contains TEXT (all of them without "@TEXT"). "abort" ends the process with
SIGABRT, "sleep:SECONDS" delays the analysis. With KORVANE_BATCH_FAULT_ONCE naming a marker file,
a fault fires only while that file does not exist and creates it, holding the child's parent's
pid (the worker's), so that the next attempt succeeds.

The fault fires when the child calls analyze_recording, after it has tied its life to its
worker's, exactly where a crashing or hanging analysis would.
"""

import os
import sys

FAULT_ENV = "KORVANE_BATCH_FAULT"
FAULT_ONCE_ENV = "KORVANE_BATCH_FAULT_ONCE"


def inject_fault(recording: str) -> None:
    import time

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


def _in_batch_child() -> bool:
    argv = list(getattr(sys, "orig_argv", []))
    return "-m" in argv[:-1] and argv[argv.index("-m") + 1] == "korvane_tools.batch_child"


def _install() -> None:
    """Wraps analyze_recording of korvane_tools.run, when the child imports it, with the fault."""
    import functools
    import importlib.abc
    import importlib.machinery

    class Faults(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name != "korvane_tools.run":
                return None
            spec = importlib.machinery.PathFinder.find_spec(name, path)
            if spec is None or spec.loader is None:
                return spec
            execute = spec.loader.exec_module

            def exec_module(module):
                execute(module)
                analyze = module.analyze_recording

                @functools.wraps(analyze)
                def analyze_with_fault(path, *args, **kwargs):
                    inject_fault(os.fspath(path))
                    return analyze(path, *args, **kwargs)

                module.analyze_recording = analyze_with_fault

            spec.loader.exec_module = exec_module
            return spec

    sys.meta_path.insert(0, Faults())


if os.environ.get(FAULT_ENV) and _in_batch_child():
    _install()
