"""The channel means kept in the analysis folder: exact, tied to the very file, used by peaks."""

import os
import shutil

import numpy as np
import pytest

from korvane_tools import commands
from korvane_tools.engine import Recording
from korvane_tools.means_cache import MEANS_NAME, load_means, means_for, save_means
from korvane_tools.run import analyze_recording
from korvane_tools.synth import make_recording


@pytest.fixture(scope="module")
def analysed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("means")
    path = folder / "planted.h5"
    make_recording(path, 9, 1000.0, 200.0, seed=5)
    summary = analyze_recording(path, folder / "out", figure=False, max_memory=1 << 30)
    return path, folder / "out", summary


def test_analysis_keeps_every_mean_bit_for_bit(analysed):
    path, out, summary = analysed
    assert MEANS_NAME in summary["files"] and (out / MEANS_NAME).is_file()
    with Recording(path) as rec:
        computed = rec.means()
    cached = load_means(out, path)
    assert cached is not None and cached.dtype == np.float64
    assert cached.tobytes() == computed.tobytes()


def test_reads_with_cached_means_equal_reads_that_compute_them(analysed):
    path, out, _ = analysed
    with Recording(path) as rec:
        expected = rec.read(list(range(rec.channel_count)), 1000, 9000)
        low, high = rec.envelope(3, 0, rec.frames, 97)
    with Recording(path) as rec:
        assert not rec.means_known()
        assert means_for(rec, out) and rec.means_known()
        assert rec.read(list(range(rec.channel_count)), 1000, 9000).tobytes() == expected.tobytes()
        got_low, got_high = rec.envelope(3, 0, rec.frames, 97)
        assert got_low.tobytes() == low.tobytes() and got_high.tobytes() == high.tobytes()


def _touched(path, out):
    stat = os.stat(path)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000))


def _grown(path, out):
    with open(path, "ab") as handle:
        handle.write(b"\0")


def _other_count(path, out):
    save_means(out, path, np.zeros(4))


def _damaged(path, out):
    (out / MEANS_NAME).write_bytes(b"PK\x03\x04 not a zip archive")


def _missing(path, out):
    (out / MEANS_NAME).unlink()


@pytest.mark.parametrize("change", [_touched, _grown, _other_count, _damaged, _missing])
def test_means_of_another_file_or_none_at_all_are_not_given(analysed, tmp_path, change):
    path, out, _ = analysed
    copy, folder = tmp_path / "copy.h5", tmp_path / "out"
    shutil.copy2(path, copy)
    shutil.copytree(out, folder)
    assert load_means(folder, copy) is not None  # a copy keeping size and modification time
    change(copy, folder)
    assert load_means(folder, copy) is None
    with Recording(copy) as rec:
        assert not means_for(rec, folder) and not rec.means_known()
    assert load_means(tmp_path / "nowhere", copy) is None


def test_no_means_without_the_analysis(analysed, tmp_path):
    path, _, _ = analysed
    summary = analyze_recording(path, tmp_path / "out", do_analysis=False, figure=False)
    assert MEANS_NAME not in summary["files"] and not (tmp_path / "out" / MEANS_NAME).exists()


def test_peaks_takes_the_means_from_the_analysis_folder(analysed, tmp_path, capsys, monkeypatch):
    path, out, _ = analysed
    with Recording(path) as rec:
        row, col = rec.positions[4]
    args = ["peaks", str(path), "--row", str(row), "--col", str(col), "--start", "150", "--end", "152"]
    monkeypatch.chdir(tmp_path)  # no default analysis folder here
    assert commands.main(args) == 0
    computed = capsys.readouterr().out

    passes = []
    original = Recording.means

    def counting(self, *a, **k):
        passes.append(self.means_known())
        return original(self, *a, **k)

    monkeypatch.setattr(Recording, "means", counting)
    seen = []
    original_read = Recording.read

    def reading(self, *a, **k):
        seen.append(self.means_known())
        return original_read(self, *a, **k)

    monkeypatch.setattr(Recording, "read", reading)
    assert commands.main([*args, "--analysis", str(out)]) == 0
    assert capsys.readouterr().out == computed
    # Found in ./<recording name>-analysis too.
    shutil.copytree(out, tmp_path / f"{path.stem}-analysis")
    assert commands.main(args) == 0
    assert capsys.readouterr().out == computed
    assert seen == [True, True] and passes == []
