"""File names as they come: bytes that are not UTF-8, and control characters, reach no terminal
and no output file raw; and the error lines a user reads name the fault, not an exception type."""

import os
import subprocess
import sys

import h5py
import pytest

from korvane_tools import synth
from korvane_tools.commands import main

ESCAPE = "\x1b[2J\x1b[31m"  # clear the screen, then red
FORGED = "\nkorvane: forged line"


def _run(*args):
    return subprocess.run([sys.executable, "-m", "korvane_tools", *map(os.fsdecode, args)], capture_output=True,
                          timeout=300)


@pytest.fixture(scope="module")
def hostile_names(tmp_path_factory):
    """One recording named with bytes that are not UTF-8, one with control characters."""
    root = tmp_path_factory.mktemp("names")
    source = root / "source.h5"
    synth.make_recording(source, 4, 100.0, 30.0, 2)
    latin1 = root / os.fsdecode(b"r\xe9sum\xe9.h5")
    control = root / f"evil{ESCAPE}{FORGED}.h5"
    for target in (latin1, control):
        os.link(source, target)
    return root, latin1, control


def test_a_name_that_is_not_utf8_goes_through_analyze_and_export(hostile_names):
    pytest.importorskip("pynwb", reason="NWB export needs pynwb")
    from pynwb import NWBHDF5IO

    root, latin1, _ = hostile_names
    out = root / "latin1-analysis"
    done = _run("analyze", latin1, "--out", out, "--quiet")
    assert done.returncode == 0, done.stderr
    assert b"r\\xe9sum\\xe9.h5" in done.stdout
    done = _run("export", latin1, "--analysis", out, "--nwb", root / "latin1.nwb",
                "--subject", "species=Mus musculus", "--subject", "age=P21D", "--subject", "sex=M")
    assert done.returncode == 0, done.stderr
    with NWBHDF5IO(str(root / "latin1.nwb"), "r") as io:
        assert "r\\xe9sum\\xe9.h5" in io.read().session_description


@pytest.mark.parametrize("command", [["info"], ["analyze", "--quiet", "--out", "{root}/evil-analysis"],
                                     ["review", "--row", "1", "--col", "1", "--out", "{root}/r.png"]])
def test_control_characters_of_a_name_reach_the_terminal_escaped(hostile_names, command):
    root, _, control = hostile_names
    done = _run(command[0], control, *(part.format(root=root) for part in command[1:]))
    # Row 1, Col 1 is no electrode of the recording: review's error line names the file.
    assert done.returncode == (1 if command[0] == "review" else 0), done.stderr
    shown = done.stdout.decode() + done.stderr.decode()
    assert "\x1b" not in shown
    assert "evil\\x1b[2J\\x1b[31m\\x0akorvane: forged line.h5" in shown
    assert not any(line.startswith("korvane: forged") for line in shown.splitlines())


def test_control_characters_in_an_error_line_are_escaped(tmp_path, capsys):
    broken = tmp_path / f"broken{ESCAPE}{FORGED}.h5"
    broken.write_bytes(b"not a recording at all")
    assert main(["info", str(broken)]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "\x1b" not in err
    assert err.startswith("korvane: error: ") and "broken\\x1b[2J\\x1b[31m\\x0akorvane: forged line.h5" in err


def _without_channel_table(path):
    with h5py.File(path, "a") as f:
        del f["3BRecInfo/3BMeaStreams/Raw/Chs"]


def test_review_runs_the_inspection_first(tmp_path, capsys):
    recording = tmp_path / "no-table.h5"
    synth.make_recording(recording, 4, 100.0, 30.0, 2)
    _without_channel_table(recording)
    assert main(["info", str(recording)]) == 1
    refused = capsys.readouterr().err
    assert main(["review", str(recording), "--row", "1", "--col", "1", "--out", str(tmp_path / "r.png")]) == 1
    assert capsys.readouterr().err == refused
    assert refused == f"korvane: error: {recording}: missing channel table /3BRecInfo/3BMeaStreams/Raw/Chs\n"


def test_library_failures_and_engine_refusals_are_named_faults(tmp_path, capsys, monkeypatch):
    import korvane_tools.engine as engine

    recording = tmp_path / "rec.h5"
    synth.make_recording(recording, 4, 100.0, 30.0, 2)
    # A group's symbol table node that the library cannot decode: a damaged file, not a missing
    # dataset.
    damaged = tmp_path / "damaged.h5"
    data = bytearray(recording.read_bytes())
    at = data.find(b"SNOD")
    assert at >= 0
    data[at:at + 4] = b"SNOX"
    damaged.write_bytes(bytes(data))
    assert main(["info", str(damaged)]) == 1
    assert capsys.readouterr().err == f"korvane: error: {damaged}: unreadable HDF5 content\n"

    def refused(*args, **kwargs):
        raise engine.RecordingError("chunk 5 lies past the end of the HDF5 data")

    monkeypatch.setattr(engine, "Recording", refused)
    assert main(["review", str(recording), "--row", "1", "--col", "1", "--out", str(tmp_path / "r.png")]) == 1
    assert capsys.readouterr().err == "korvane: error: chunk 5 lies past the end of the HDF5 data\n"
