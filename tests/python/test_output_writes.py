"""Writes into folders others may share: no predictable temporary names, no planted links
followed, and an output folder that holds one run's results only."""

import os
from pathlib import Path

import pytest

from korvane_tools import synth
from korvane_tools.files import atomic_path
from korvane_tools.run import analyze_recording

VICTIM_TEXT = "the user's own file\n"


@pytest.fixture
def victim(tmp_path):
    path = tmp_path / "elsewhere" / "precious.txt"
    path.parent.mkdir()
    path.write_text(VICTIM_TEXT)
    return path


@pytest.fixture(scope="module")
def spread(tmp_path_factory):
    """A recording with propagating episodes, analysed without figures."""
    root = tmp_path_factory.mktemp("spread")
    recording = root / "spread.h5"
    synth.make_recording(recording, 36, 100.0, 330.0, 6, propagation=synth.Spread(0.3, 250.0))
    analysis = root / "analysis"
    analyze_recording(recording, analysis, figure=False)
    return recording, analysis


def _make_recording(folder: Path) -> Path:
    target = folder / "rec.h5"
    synth.make_recording(target, 4, 100.0, 30.0, 1)
    return target


def _export(folder: Path, analysed) -> Path:
    pytest.importorskip("pynwb", reason="NWB export needs pynwb")
    from korvane_tools.nwb import export_nwb

    target = folder / "out.nwb"
    export_nwb(*analysed, target, subject={"species": "Mus musculus", "age": "P21D", "sex": "M"})
    return target


# The names the writers used to take: the process id is no secret on a shared machine.
@pytest.mark.parametrize("write, planted", [
    (lambda folder, _: _make_recording(folder), ".rec.h5.{pid}.tmp"),
    (_export, ".out.{pid}.tmp.nwb"),
], ids=["make-recording", "export"])
def test_a_link_planted_under_a_temporary_name_is_not_followed(tmp_path, victim, spread, write, planted):
    shared = tmp_path / "shared"
    shared.mkdir()
    (shared / planted.format(pid=os.getpid())).symlink_to(victim)
    target = write(shared, spread)
    assert victim.read_text() == VICTIM_TEXT
    assert target.stat().st_size > 0 and not target.is_symlink()
    # Nothing of the write is left beside the result.
    assert sorted(p.name for p in shared.iterdir() if not p.is_symlink() and p.name.startswith(".")) == []


def test_an_atomic_path_leaves_nothing_behind_on_failure(tmp_path):
    target = tmp_path / "result.h5"
    target.write_text("old\n")
    with pytest.raises(RuntimeError), atomic_path(target) as tmp:
        assert tmp.parent.parent == tmp_path and tmp.parent.stat().st_mode & 0o777 == 0o700
        tmp.write_text("half of a new file")
        raise RuntimeError("the writer failed")
    assert target.read_text() == "old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["result.h5"]


def test_a_planted_partial_link_is_removed_and_never_worked_through(tmp_path, victim):
    pytest.importorskip("distributed")
    from korvane_tools import batch_child
    from korvane_tools.batch import analyze_study

    recording = _make_recording(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    (out / ".partial").symlink_to(victim.parent, target_is_directory=True)
    manifest = analyze_study([recording], out, workers=1, progress=False, do_analysis=False)
    assert [e["status"] for e in manifest["recordings"]] == ["done"]
    assert not os.path.lexists(out / ".partial")
    assert sorted(p.name for p in victim.parent.iterdir()) == ["precious.txt"]
    # A child handed a link as its work folder refuses it.
    (out / "link").symlink_to(victim.parent, target_is_directory=True)
    with pytest.raises(OSError, match="not a folder of its own"):
        batch_child.run_recording(str(recording), str(out / "again"), str(out / "link"), False, None, None, None)


def test_a_run_owns_its_output_folder(tmp_path, spread):
    recording, _ = spread
    out = tmp_path / "out"
    first = analyze_recording(recording, out, animate=True, keep_markers=True)
    assert any(name.startswith("episode-") for name in first["files"]) and (out / "markers").is_dir()
    (out / "notes.txt").write_text("mine\n")
    other = _make_recording(tmp_path)
    second = analyze_recording(other, out, figure=False)
    # Recording B's results beside nothing of recording A's run: no animations, figures or markers.
    assert sorted(p.name for p in out.iterdir()) == sorted([*second["files"], "notes.txt"])
