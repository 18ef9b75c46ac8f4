"""The wheel as a user gets it: installed alone into a fresh virtual environment, run where no
other HDF5 can be loaded. tools/wheel.sh runs this file with that environment's interpreter in a
private mount namespace that hides every other copy of libhdf5 (listed in KORVANE_HIDDEN_HDF5).
"""

import ctypes
import importlib.util
import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

SITE = Path(sysconfig.get_paths()["platlib"]).resolve()
BUNDLED = SITE / "korvane.libs"
KORVANE = Path(sys.executable).with_name("korvane")
# The tests' own support modules (recordings.py), which the installed package does not carry.
TEST_SUPPORT = Path(__file__).resolve().parents[1] / "python"

pytestmark = pytest.mark.skipif(not BUNDLED.is_dir(), reason="not run from an installed wheel")


def hdf5_libraries(maps_text):
    return sorted({Path(line.split()[-1]) for line in maps_text.splitlines() if "libhdf5" in line})


def test_only_the_bundled_hdf5_is_loaded_and_every_other_copy_is_hidden():
    hidden = [p for p in os.environ.get("KORVANE_HIDDEN_HDF5", "").split(os.pathsep) if p]
    assert hidden, "the run names no hidden copies of libhdf5"
    for path in hidden:
        with pytest.raises(OSError):
            ctypes.CDLL(path)
    # A fresh process: this one has h5py's copy loaded already, for the test files' fixtures.
    done = subprocess.run([sys.executable, "-c", "import korvane, tavrel, korvane_tools._engine; "
                           "print(open('/proc/self/maps').read())"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    loaded = hdf5_libraries(done.stdout)
    names = {p.name.split("-")[0] for p in loaded}
    assert names == {"libhdf5", "libhdf5_cpp"}, loaded
    assert all(p.parent == BUNDLED for p in loaded), loaded


# Writes a recording with h5py, reads it back with h5py, korvane and the engine, in one process
# that imported h5py and korvane in the order given; prints the libraries mapped.
BOTH = r"""
import json, sys
import numpy as np
first, path, scratch = sys.argv[1:]
if first == "h5py":
    import h5py, korvane
else:
    import korvane, h5py
from korvane_tools.engine import Recording
from korvane_tools.layout import RAW_PATH
from recordings import expected_channels, write_recording

rng = np.random.default_rng(7)
raw = rng.integers(-2048, 2048, size=(3000, 5), dtype=np.int16)
write_recording(path, raw, [1, 2, 3, 4, 5], [9, 8, 7, 6, 5], sampling_rate=500.0)
with h5py.File(path, "r") as h5:
    assert np.array_equal(h5[RAW_PATH][()].reshape(raw.shape), raw), "h5py read other codes"
expected = expected_channels(path)
results = korvane.processAllChannels(path, False, scratch)
assert [(r.Row, r.Col) for r in results] == [(row, col) for row, col, _ in expected]
with Recording(path) as recording:
    engine = recording.read(list(range(5)))
for i, (result, (_, _, signal)) in enumerate(zip(results, expected)):
    bits = signal.view(np.uint64)
    assert np.array_equal(np.asarray(result.signal, dtype=np.float64).view(np.uint64), bits), "korvane"
    assert np.array_equal(engine[i].view(np.uint64), bits), "engine"
maps = [line.split()[-1] for line in open("/proc/self/maps") if "libhdf5" in line]
print("LIBRARIES " + json.dumps(sorted(set(maps))))
"""


@pytest.mark.parametrize("first", ["h5py", "korvane"])
def test_h5py_and_korvane_in_one_process_each_with_its_own_hdf5(first, tmp_path):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    done = subprocess.run([sys.executable, "-c", BOTH, first, str(tmp_path / "r.h5"), str(scratch)],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path,
                          env=dict(os.environ, PYTHONPATH=str(TEST_SUPPORT)))
    assert done.returncode == 0, done.stderr[-3000:]
    line = next(x for x in done.stdout.splitlines() if x.startswith("LIBRARIES "))
    folders = {Path(p).resolve().parent for p in json.loads(line[len("LIBRARIES "):])}
    assert folders == {BUNDLED, SITE / "h5py.libs"}, folders


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """`korvane demo` as a user runs it: the recording and the analysis it writes."""
    folder = tmp_path_factory.mktemp("demo")
    done = subprocess.run([str(KORVANE), "demo", "--out", str(folder)], capture_output=True, text=True,
                          timeout=600, cwd=folder)
    return folder, done


def test_plain_install_runs_the_demo_to_completion(demo):
    folder, done = demo
    assert done.returncode == 0, done.stderr[-3000:]
    assert "events      " in done.stdout and "wrote       " in done.stdout, done.stdout
    for name in ("demo.h5", "events.csv", "events.json", "summary.json", "figure.png"):
        assert (folder / name).stat().st_size > 0, name


@pytest.mark.parametrize("command, extra, module", [
    (["batch", "{folder}", "--out", "{folder}/study"], "batch", "dask"),
    (["view", "{folder}/demo.h5", "--analysis", "{folder}"], "view", "bokeh"),
    (["export", "{folder}/demo.h5", "--analysis", "{folder}", "--nwb", "{folder}/demo.nwb"], "nwb", "pynwb"),
])
def test_plain_install_without_an_extra_says_what_to_install(demo, command, extra, module):
    folder, _ = demo
    assert importlib.util.find_spec(module) is None, f"the fresh environment has {module}"
    argv = [part.format(folder=folder) for part in command]
    done = subprocess.run([str(KORVANE), *argv], capture_output=True, text=True, timeout=120, cwd=folder)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f'korvane: error: korvane {command[0]} needs {module}, which is not installed: '
                           f'pip install "korvane[{extra}]"\n')
