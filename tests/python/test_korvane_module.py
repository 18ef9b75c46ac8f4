"""What a Python caller sees of the korvane module: classes, properties, the call and its errors."""

import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import korvane
from recordings import write_recording


@pytest.fixture
def recording(tmp_path):
    """Six channels on scattered grid positions, 4 s at 100 Hz."""
    rng = np.random.default_rng(7)
    rows = np.array([3, 1, 64, 3, -1, 12], dtype=np.int32)
    cols = np.array([14, 1, 64, 2, 5, 7], dtype=np.int32)
    raw = rng.integers(-300, 300, size=(400, rows.size), dtype=np.int16)
    path = tmp_path / "rec.h5"
    write_recording(path, raw, rows, cols, sampling_rate=100.0)
    return path, raw, rows, cols


@pytest.fixture
def results(recording, tmp_path):
    path, *_ = recording
    markers = tmp_path / "markers"
    markers.mkdir()
    return korvane.processAllChannels(str(path), False, str(markers))


def test_module_offers_exactly_the_two_classes_and_the_function():
    own = {name for name in dir(korvane) if not name.startswith("__")}
    assert own == {"DetectionResult", "ChannelDetectionResult", "processAllChannels"}
    assert korvane.__doc__ is None


@pytest.mark.parametrize("cls", [korvane.DetectionResult, korvane.ChannelDetectionResult])
def test_records_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_process_all_channels_signature_and_docstring():
    doc = korvane.processAllChannels.__doc__
    assert "filename" in doc and "do_analysis" in doc and "temp_data_path" in doc
    assert "True" in doc and "ChannelDetectionResult" in doc
    assert doc.rstrip().endswith("Process all channels in the given file")


def test_a_single_positional_argument_is_refused(recording):
    path, *_ = recording
    with pytest.raises(TypeError):
        korvane.processAllChannels(str(path))
    with pytest.raises(TypeError):
        korvane.processAllChannels(str(path), True)
    with pytest.raises(TypeError):
        korvane.processAllChannels(42, True, "/tmp")


def test_temp_data_path_by_keyword_runs_with_analysis(recording, tmp_path):
    path, raw, rows, cols = recording
    out = korvane.processAllChannels(str(path), temp_data_path=str(tmp_path))
    assert len(out) == rows.size
    out = korvane.processAllChannels(filename=str(path), do_analysis=np.bool_(False), temp_data_path=str(tmp_path))
    assert len(out) == rows.size


def test_one_result_per_channel_in_channel_table_order(results, recording):
    _, raw, rows, cols = recording
    assert isinstance(results, list)
    assert [(r.Row, r.Col) for r in results] == list(zip(rows.tolist(), cols.tolist(), strict=True))
    for r in results:
        assert len(r.signal) == raw.shape[0]
        assert r.result.SzTimes == [] and r.result.DischargeTimes == [] and r.result.SETimes == []
        assert isinstance(r, korvane.ChannelDetectionResult)
        assert isinstance(r.result, korvane.DetectionResult)


def test_marker_files_are_empty_and_named_by_position(recording, tmp_path):
    path, raw, rows, cols = recording
    folder = tmp_path / "run"
    folder.mkdir()
    stale = folder / "channel_3_14.txt"
    stale.write_text("old content")
    korvane.processAllChannels(str(path), True, str(folder))
    expected = {f"channel_{r}_{c}.txt" for r, c in zip(rows, cols, strict=True)}
    assert {p.name for p in folder.iterdir()} == expected
    assert "channel_-1_5.txt" in expected
    assert all((folder / name).stat().st_size == 0 for name in expected)


def test_trailing_slash_and_missing_folder(recording, tmp_path):
    path, raw, rows, cols = recording
    folder = tmp_path / "slash"
    folder.mkdir()
    korvane.processAllChannels(str(path), False, str(folder) + "/")
    assert len(list(folder.iterdir())) == len(set(zip(rows, cols, strict=True)))
    missing = tmp_path / "does" / "not" / "exist"
    out = korvane.processAllChannels(str(path), False, str(missing))
    assert len(out) == rows.size
    assert not missing.exists()


def test_signal_property_is_a_copy_and_assignable(results):
    r = results[0]
    before = r.signal
    before.append(123.0)
    assert len(r.signal) == len(before) - 1
    r.signal = [1, 2.5]
    assert r.signal == [1.0, 2.5]
    assert all(type(v) is float for v in r.signal)
    with pytest.raises(TypeError):
        r.signal = "abc"
    assert r.signal == [1.0, 2.5]


def test_row_and_col_refuse_floats_and_out_of_range(results):
    r = results[0]
    for bad in (2**31, -(2**31) - 1, 1.5, "3"):
        with pytest.raises(TypeError):
            r.Row = bad
        with pytest.raises(TypeError):
            r.Col = bad
    assert (r.Row, r.Col) == (3, 14)
    r.Row = np.int64(-2**31)
    r.Col = 2**31 - 1
    assert (r.Row, r.Col) == (-2**31, 2**31 - 1)


def test_result_is_a_view_that_keeps_its_parent_alive(results):
    r = results[1]
    view = r.result
    r.result.SzTimes = [[1.0, 2.0, 3.5]]
    assert view.SzTimes == [[1.0, 2.0, 3.5]]
    view.SETimes = ((4, 5, 6),)
    assert r.result.SETimes == [[4.0, 5.0, 6.0]]
    with pytest.raises(TypeError):
        view.DischargeTimes = [1.0, 2.0]
    assert view.DischargeTimes == []
    events = view.SzTimes
    events.append([9.0, 9.0, 9.0])
    assert view.SzTimes == [[1.0, 2.0, 3.5]]

    del r, results[:]
    import gc

    gc.collect()
    assert view.SzTimes == [[1.0, 2.0, 3.5]]
    view.SzTimes = []
    assert view.SzTimes == []


def test_assigning_result_copies_the_record(results):
    a, b = results[0], results[1]
    a.result.SzTimes = [[0.0, 1.0, 2.0]]
    b.result = a.result
    a.result.SzTimes = []
    assert b.result.SzTimes == [[0.0, 1.0, 2.0]]
    with pytest.raises(TypeError):
        b.result = "not a result"


def test_missing_file_reports_and_raises(tmp_path, capfd):
    with pytest.raises(RuntimeError, match=r"^Error reading HDF5 file$"):
        korvane.processAllChannels(str(tmp_path / "missing.h5"), True, str(tmp_path))
    err = capfd.readouterr().err
    assert err.rstrip().splitlines()[-1] == "Error in processAllChannels: Error reading HDF5 file"


def test_tilde_expansion_of_the_file_name_only(recording, tmp_path):
    """A file name starting with "~/" opens under HOME; a "~" scratch folder is used as it stands."""
    path, raw, rows, cols = recording
    script = (
        "import korvane, os, sys\n"
        "out = korvane.processAllChannels('~/rec.h5', False, '~markers')\n"
        "print(len(out), sorted(os.listdir('~markers'))[0])\n"
    )
    workdir = tmp_path / "work"
    workdir.mkdir()
    (workdir / "~markers").mkdir()
    env = dict(os.environ, HOME=str(path.parent))
    done = subprocess.run([sys.executable, "-c", script], cwd=workdir, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-2:] == [str(rows.size), "channel_-1_5.txt"]


def test_without_home_the_user_database_is_used(tmp_path):
    import pwd

    home = pwd.getpwuid(os.getuid()).pw_dir
    script = (
        "import korvane\n"
        "try:\n"
        "    korvane.processAllChannels('~/korvane-no-such-file.h5', False, '.')\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "HOME"}
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.stdout.strip() == "Error reading HDF5 file"
    assert f"{home}/korvane-no-such-file.h5" in done.stdout + done.stderr


def test_other_python_threads_run_during_a_call(tmp_path):
    rng = np.random.default_rng(1)
    rows = np.repeat(np.arange(1, 9, dtype=np.int32), 8)
    cols = np.tile(np.arange(1, 9, dtype=np.int32), 8)
    raw = rng.integers(-50, 50, size=(200 * 300, rows.size), dtype=np.int16)
    path = tmp_path / "long.h5"
    write_recording(path, raw, rows, cols, sampling_rate=200.0)

    ticks = 0
    stop = threading.Event()

    def ticker():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    before = 0
    worker = threading.Thread(target=ticker)
    worker.start()
    try:
        time.sleep(0.05)
        before = ticks
        start = time.perf_counter()
        korvane.processAllChannels(str(path), True, str(tmp_path))
        elapsed = time.perf_counter() - start
        during = ticks - before
    finally:
        stop.set()
        worker.join()
    # A call that held the interpreter lock would let the ticker run only around it.
    assert during >= max(3, int(elapsed * 1000 * 0.1))


@pytest.mark.parametrize("which", ["filename", "temp_data_path"])
def test_a_null_character_in_a_path_is_refused(recording, tmp_path, capfd, which):
    """A C string stops at the null character: "rec.h5\\0x" must not open rec.h5."""
    path, *_ = recording
    args = {"filename": str(path), "do_analysis": False, "temp_data_path": str(tmp_path)}
    args[which] += "\0x"
    with pytest.raises(ValueError, match="null character"):
        korvane.processAllChannels(**args)
    err = capfd.readouterr().err
    assert err.startswith("Error in processAllChannels: ") and "null character" in err
    assert not list(tmp_path.glob("channel_*"))
