"""The tools on the engine: analyze within a budget, interrupted runs, peaks on a window only."""

import io
import json
import os
import signal
import tempfile

import numpy as np
import pytest

import korvane
import tavrel
from korvane_tools import commands
from korvane_tools.commands.common import parse_size
from korvane_tools.engine import Recording
from command_line import run_cli
from recordings import write_recording
from korvane_tools.run import analyze_recording
from korvane_tools.synth import make_recording


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("engine-cli") / "planted.h5"
    make_recording(path, 14, 1000.0, 260.0, seed=9)
    return path


def test_a_recording_larger_than_the_memory_available_is_analysed_in_passes(recording, tmp_path, monkeypatch):
    # Only processAllChannels needs the whole recording in memory; the analysis reads in passes.
    from korvane_tools import recording as recording_module

    monkeypatch.setattr(recording_module, "available_memory", lambda: 1 << 20)
    info = recording_module.inspect_recording(recording)
    with pytest.raises(recording_module.RecordingError, match="needs about"):
        recording_module.check_analysable(info)
    with Recording(recording) as rec:
        plan = rec.plan(max_memory=1 << 40, workers=2)
        budget = plan["shared_bytes"] + 2 * plan["bytes_per_worker"] + 3 * plan["bytes_per_channel"]
    summary = analyze_recording(recording, tmp_path / "out", figure=False, max_memory=budget)
    assert sum(summary["events"].values()) > 0


def test_analysis_in_several_passes_writes_the_same_events(recording, tmp_path):
    whole = analyze_recording(recording, tmp_path / "whole", figure=False)
    with Recording(recording) as rec:
        plan = rec.plan(max_memory=1 << 40, workers=2)
        budget = plan["shared_bytes"] + 2 * plan["bytes_per_worker"] + 4 * plan["bytes_per_channel"]
        assert rec.plan(max_memory=budget)["passes"] > 2
    passes = analyze_recording(recording, tmp_path / "passes", figure=False, max_memory=budget)
    assert whole["events"] == passes["events"] and sum(whole["events"].values()) > 0
    assert (tmp_path / "whole/events.csv").read_bytes() == (tmp_path / "passes/events.csv").read_bytes()
    # The same document, but for the record of the settings it was made with.
    whole_json, passes_json = (json.loads((tmp_path / f"{d}/events.json").read_text()) for d in ("whole", "passes"))
    passes_json.pop("provenance"), whole_json.pop("provenance")
    assert whole_json == passes_json


def test_a_budget_too_small_for_one_channel_is_one_line(recording, tmp_path):
    out = tmp_path / "out"
    done = run_cli("analyze", recording, "--out", out, "--max-memory", "20M")
    assert done.returncode == 1
    assert done.stderr.startswith(f"korvane: error: {recording}: max_memory 20 MiB is too small: analysing one "
                                  "channel of 260000 frames needs ")
    assert done.stderr.count("\n") == 1
    assert not out.exists()


@pytest.mark.parametrize("text, size", [("4G", 4 << 30), ("512M", 512 << 20), ("1.5g", 3 << 29), ("2GiB", 2 << 30),
                                        ("1048576", 1 << 20), ("64K", 64 << 10)])
def test_memory_sizes(text, size):
    assert parse_size(text) == size


@pytest.mark.parametrize("text", ["", "G", "-1G", "four", "nan", "0"])
def test_memory_sizes_refused(text):
    with pytest.raises(Exception, match="not a memory size"):
        parse_size(text)


def test_interrupted_analysis_writes_nothing(recording, tmp_path):
    out = tmp_path / "out"

    class InterruptOnDetecting(io.StringIO):
        def write(self, text):
            if "detecting" in text and not getattr(self, "sent", False):
                self.sent = True
                os.kill(os.getpid(), signal.SIGINT)
            return super().write(text)

    with pytest.raises(KeyboardInterrupt):
        analyze_recording(recording, out, progress=True, progress_stream=InterruptOnDetecting(),
                          max_memory=1 << 30)
    assert not out.exists()


def module_peaks(path, row, col, start, end):
    """What `korvane peaks` printed when it took the channel from processAllChannels."""
    with tempfile.TemporaryDirectory() as scratch:
        results = korvane.processAllChannels(str(path), False, scratch)
    signal_ = np.asarray(next(r.signal for r in results if (r.Row, r.Col) == (row, col)))
    times = np.arange(signal_.size, dtype=np.float64) / 1000.0
    analyzer = tavrel.Tavrel(times, n_std_dev=3.0, distance=50, sampling_rate=1000.0)
    return int(np.count_nonzero((times >= start) & (times < end))), analyzer.analyze_signal(signal_, start, end)


@pytest.mark.parametrize("start, end", [(150.0, 151.0), (-3.0, 0.0105), (0.0004, 0.0036), (259.2, 400.0),
                                        (149.9995, 150.0005)])
def test_peaks_reads_the_window_and_finds_what_the_whole_channel_gave(recording, start, end, capsys):
    with Recording(recording) as rec:
        row, col = rec.positions[5]
    inside, (peak_t, peak_v, step_t, step_v) = module_peaks(recording, row, col, start, end)
    assert commands.main(["peaks", str(recording), "--row", str(row), "--col", str(col), "--start", repr(start),
                     "--end", repr(end)]) == 0
    out = capsys.readouterr().out
    assert f"Row {row}, Col {col}: {inside} samples in" in out
    if peak_t.size:
        assert f"peaks       {peak_t.size}\n" in out
        for t, v in zip(peak_t, peak_v, strict=True):
            assert f"{t:12.4f} {v:12.6g}" in out
        assert f"steepest steps {step_t.size}\n" in out
    else:
        assert "peaks       none" in out


def test_peaks_on_raw_data_shorter_than_the_frame_count(tmp_path, capsys):
    raw = np.random.default_rng(4).integers(-500, 500, size=(3000, 2), dtype=np.int16).reshape(-1)[:-3]
    path = write_recording(tmp_path / "short.h5", raw, [1, 2], [1, 1], n_frames=3000)
    assert commands.main(["peaks", str(path), "--row", "2", "--col", "1", "--start", "2.5", "--end", "9"]) == 0
    assert "Row 2, Col 1: 498 samples in [2.5, 9) s" in capsys.readouterr().out


def test_peaks_checks_only_the_window_it_reads(recording, monkeypatch, capsys):
    # 8 MB free: far too little for the whole recording in memory (about 65 MB), enough for one
    # channel's ten seconds and the pass over the file for its mean.
    from korvane_tools import engine, recording as recording_module

    monkeypatch.setattr(recording_module, "available_memory", lambda: 8 << 20)
    monkeypatch.setattr(engine, "usable_cpus", lambda: 1)
    with pytest.raises(recording_module.RecordingError, match="needs about"):
        recording_module.check_analysable(recording_module.inspect_recording(recording))
    with Recording(recording) as rec:
        row, col = rec.positions[3]
    assert commands.main(["peaks", str(recording), "--row", str(row), "--col", str(col), "--start", "100",
                          "--end", "110"]) == 0
    assert f"Row {row}, Col {col}: 10000 samples in [100, 110) s" in capsys.readouterr().out
    # A window the memory cannot hold is still refused, in the same words.
    assert commands.main(["peaks", str(recording), "--row", str(row), "--col", str(col), "--start", "0",
                          "--end", "260"]) == 1
    assert "needs about 16.7 MB of memory, more than the 8.4 MB available" in capsys.readouterr().err


def test_peaks_fits_a_64_by_64_recording_of_an_hour_on_a_24_gb_machine(monkeypatch):
    """The arithmetic of the check for 4096 channels, 3.6 million frames (29.5 GB of raw samples)."""
    from korvane_tools import recording as recording_module
    from korvane_tools.commands.common import window_frames

    rows, cols = np.divmod(np.arange(4096), 64)
    info = recording_module.RecordingInfo(
        path="hour.h5", channels=4096, positions=4096, rows=rows + 1, cols=cols + 1, frames=3_600_000,
        sampling_rate=1000.0, conversion="attribute", conversion_reason="root attributes",
        raw_samples=4096 * 3_600_000, raw_itemsize=2)
    monkeypatch.setattr(recording_module, "available_memory", lambda: 24 * 10**9)
    with pytest.raises(recording_module.RecordingError, match="needs about 265.4 GB"):
        recording_module.check_analysable(info)
    for start, end in [(0.0, 10.0), (1800.0, 1860.0), (0.0, 3600.0)]:
        first, last = window_frames(start, end, info.sampling_rate, info.frames)
        assert recording_module.check_analysable(info, needed=recording_module.window_memory(last - first, 15)) == []
