"""The modules load only into the interpreter version they were built for."""

import glob
import importlib
import os
import shutil
import subprocess
import sys

import pytest

import korvane
import tavrel

MODULES = [pytest.param(korvane, id="korvane"), pytest.param(tavrel, id="tavrel")]

# Lazy binding lets the library load into interpreters that lack some of the 3.10 functions
# it calls (3.13 dropped a few), so that its initialisation function, and with it the version
# check, is reached on every interpreter; the check itself uses only long-standing functions.
LOAD = """
import importlib.machinery, importlib.util, os, sys
name, path = sys.argv[1], sys.argv[2]
sys.setdlopenflags(os.RTLD_LAZY)
loader = importlib.machinery.ExtensionFileLoader(name, path)
spec = importlib.util.spec_from_file_location(name, path, loader=loader)
try:
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
except ImportError as error:
    print("ImportError:", error)
else:
    print("loaded", module.__name__)
"""


def interpreter_version(executable):
    try:
        out = subprocess.run([executable, "-c", "import sys; print(sys.version.split()[0])"],
                             capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return out.stdout.strip() if out.returncode == 0 else None


def other_interpreters():
    """Runnable interpreters other than 3.10, at most one per minor version."""
    candidates = [shutil.which(name) for name in ("python3", "python3.11", "python3.12", "python3.13")]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[1-9]*/bin/python3")))
    candidates += sorted(glob.glob("/root/.pyenv/versions/3.1[1-9]*/bin/python3"))
    found = {}
    for exe in filter(None, candidates):
        version = interpreter_version(exe)
        if version and not version.startswith("3.10"):
            found.setdefault(".".join(version.split(".")[:2]), (exe, version))
    return list(found.values())


OTHERS = other_interpreters()


@pytest.mark.skipif(not OTHERS, reason="no interpreter other than Python 3.10 is installed")
@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("interpreter", OTHERS, ids=[v for _, v in OTHERS])
def test_other_interpreter_refuses_import(module, interpreter):
    executable, _ = interpreter
    out = subprocess.run([executable, "-I", "-c", LOAD, module.__name__, module.__file__],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    full_version = subprocess.run([executable, "-c", "import sys; print(sys.version)"],
                                  capture_output=True, text=True).stdout.rstrip("\n")
    assert out.stdout.strip() == (
        "ImportError: Python version mismatch: module was compiled for Python 3.10, but the "
        f"interpreter version is incompatible: {full_version}.")


@pytest.mark.parametrize("module", MODULES)
def test_python_310_imports_in_a_fresh_interpreter(module):
    assert sys.version_info[:2] == (3, 10)
    out = subprocess.run([sys.executable, "-I", "-c", LOAD, module.__name__, module.__file__],
                         capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == f"loaded {module.__name__}", out.stderr


@pytest.mark.parametrize("module", MODULES)
def test_reimport_gives_the_same_module_object(module):
    assert importlib.import_module(module.__name__) is module
    assert importlib.reload(module) is module
    del sys.modules[module.__name__]
    try:
        again = importlib.import_module(module.__name__)
        assert again is module
    finally:
        sys.modules[module.__name__] = module
