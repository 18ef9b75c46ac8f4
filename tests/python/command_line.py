"""The korvane command run as a user runs it: ``python -m korvane_tools`` in a subprocess."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import korvane
import korvane_tools
import tavrel


def module_env(extra_env: dict | None = None) -> dict:
    """This environment, with the subprocess importing the very modules this test process imported."""
    paths = {str(Path(m.__file__).resolve().parent) for m in (korvane, tavrel)}
    paths.add(str(Path(korvane_tools.__file__).resolve().parent.parent))
    extra = os.environ.get("PYTHONPATH")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sorted(paths) + ([extra] if extra else [])))
    return {**env, **(extra_env or {})}


def run_cli(*args, cwd=None, timeout=600, extra_env=None) -> subprocess.CompletedProcess:
    """Runs ``korvane ARGS...``; paths may be str, bytes or path objects (names need not be UTF-8)."""
    args = [os.fsdecode(a) if isinstance(a, (bytes, os.PathLike)) else str(a) for a in args]
    return subprocess.run([sys.executable, "-m", "korvane_tools", *args], cwd=cwd, env=module_env(extra_env),
                          capture_output=True, text=True, timeout=timeout)
