"""The korvane command run as a user runs it: a subprocess on small generated recordings."""

import dataclasses
import json

import numpy as np
import pytest

import korvane
import tavrel
from korvane_tools.commands import build_parser
from korvane_tools.episodes import read_episodes_csv
from korvane_tools.events import events_table, read_events_csv
from command_line import run_cli
from recordings import write_recording

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cli")
    path = folder / "small.h5"
    done = run_cli("make-recording", path, "--channels", 12, "--fs", 100, "--seconds", 260, "--seed", 5)
    assert done.returncode == 0, done.stderr
    return path


@pytest.fixture(scope="module")
def analysed(recording, tmp_path_factory):
    out = tmp_path_factory.mktemp("out") / "analysis"
    done = run_cli("analyze", recording, "--out", out, "--keep-markers")
    assert done.returncode == 0, done.stderr
    return out, done


def test_analyze_writes_every_output(analysed, recording):
    out, done = analysed
    assert {p.name for p in out.iterdir()} == {"events.csv", "events.json", "channels.csv", "episodes.csv",
                                               "recruitment.csv", "foci.csv", "waves.csv", "summary.json", "figure.png",
                                               "episodes.png", "waves.png", "quality.csv", "quality.png",
                                               "event_features.csv", "fast_activity.csv", "means.npz", "markers"}
    assert not [p for p in out.iterdir() if p.name.startswith(".")]
    assert done.stderr == ""
    assert "channels    12 (12 positions)" in done.stdout
    assert len(list((out / "markers").iterdir())) == 12


def test_no_figures_writes_the_same_tables_and_no_figure(analysed, recording, tmp_path):
    out, done = analysed
    bare = tmp_path / "bare"
    quick = run_cli("analyze", recording, "--out", bare, "--no-figures")
    assert quick.returncode == 0, quick.stderr
    names = {p.name for p in bare.iterdir()}
    assert names == {p.name for p in out.iterdir() if p.suffix != ".png"} - {"markers"}
    for name in ("events.csv", "channels.csv", "episodes.csv", "recruitment.csv", "means.npz"):
        assert (bare / name).read_bytes() == (out / name).read_bytes(), name
    wrote = next(line for line in quick.stdout.splitlines() if line.startswith("wrote"))
    assert ".png" not in wrote and "events.csv, events.json, channels.csv" in wrote
    refused = run_cli("analyze", recording, "--out", tmp_path / "none", "--no-figures", "--animate")
    assert refused.returncode == 2 and "does not go with --no-figures" in refused.stderr


def test_csv_rows_are_the_events_korvane_returns(analysed, recording, tmp_path):
    out, _ = analysed
    expected = events_table(korvane.processAllChannels(str(recording), True, str(tmp_path)))
    assert expected, "the generated recording should give events"
    written = read_events_csv(out / "events.csv")
    # The module's records carry no per-event statistics; the engine's analysis fills them in.
    statistics = dict(discharges=None, discharge_rate_hz=None, peak_abs=None, line_length=None)
    assert [dataclasses.replace(e, episode=None, **statistics) for e in written] == expected
    assert all(e.peak_abs is not None and e.line_length is not None and e.discharges is not None for e in written)
    # Every seizure-like event is in an episode listed in episodes.csv, discharges in none.
    listed = {row["episode"] for row in read_episodes_csv(out / "episodes.csv")}
    assert all((e.episode in listed) == (e.kind != "discharge") for e in written)

    summary = json.loads((out / "summary.json").read_text())
    counts = {k: sum(e.kind == k for e in expected) for k in ("seizure", "discharge", "status_epilepticus")}
    assert summary["events"] == counts
    assert summary["channels"] == 12 and summary["frames"] == 26000 and summary["sampling_rate"] == 100.0

    document = json.loads((out / "events.json").read_text())
    assert len(document["channels"]) == 12
    flat = [(c["row"], c["col"], kind, *ev) for c in document["channels"] for kind, evs in c["events"].items()
            for ev in evs]
    assert sorted(flat) == sorted((e.row, e.col, e.kind, e.start_s, e.end_s, e.mean_variance) for e in expected)


def test_figure_is_a_valid_png(analysed):
    import matplotlib.image

    out, _ = analysed
    data = (out / "figure.png").read_bytes()
    assert data[:8] == PNG_MAGIC
    image = matplotlib.image.imread(out / "figure.png")
    assert image.ndim == 3 and image.shape[0] > 300 and image.shape[1] > 600


def test_default_out_dir_markers_removed_and_no_analysis(recording, tmp_path):
    done = run_cli("analyze", recording, "--no-analysis", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "small-analysis"
    assert sorted(p.name for p in out.iterdir()) == ["channels.csv", "episodes.csv", "episodes.png",
                                                     "event_features.csv", "events.csv", "events.json",
                                                     "fast_activity.csv", "figure.png", "foci.csv", "quality.csv",
                                                     "quality.png", "recruitment.csv", "summary.json", "waves.csv",
                                                     "waves.png"]
    assert read_events_csv(out / "events.csv") == []
    assert "0 seizure, 0 discharge, 0 status-epilepticus" in done.stdout


def test_shared_positions_share_a_marker(tmp_path):
    rng = np.random.default_rng(0)
    rows = np.array([5, 5, 6], dtype=np.int32)
    cols = np.array([7, 7, 7], dtype=np.int32)
    path = write_recording(tmp_path / "dup.h5", rng.integers(-50, 50, size=(3000, 3), dtype=np.int16),
                           rows, cols, sampling_rate=100.0)
    done = run_cli("analyze", path, "--out", tmp_path / "o", "--keep-markers")
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "o" / "markers").iterdir()) == ["channel_5_7.txt", "channel_6_7.txt"]
    summary = json.loads((tmp_path / "o" / "summary.json").read_text())
    assert (summary["channels"], summary["positions"]) == (3, 2)


def _malformed(tmp_path, kind):
    raw = np.zeros((200, 2), dtype=np.int16)
    rows, cols = np.array([1, 2], np.int32), np.array([1, 1], np.int32)
    path = tmp_path / f"{kind}.h5"
    if kind == "missing":
        return path
    if kind == "text":
        path.write_text("not a recording\n")
    elif kind == "truncated":
        write_recording(path, raw, rows, cols, sampling_rate=100.0)
        path.write_bytes(path.read_bytes()[:300])
    elif kind == "no_raw":
        write_recording(path, raw, rows, cols, omit=["Raw"])
    elif kind == "no_sampling_rate":
        write_recording(path, raw, rows, cols, omit=["SamplingRate"])
    elif kind == "no_channel_table":
        write_recording(path, raw, rows, cols, omit=["Chs"])
    elif kind == "raw_2d":
        write_recording(path, raw, rows, cols, raw_shape=(200, 2))
    elif kind == "string_frames":
        write_recording(path, raw, rows, cols, n_frames="ten")
    elif kind == "folder":
        path.mkdir()
    return path


MALFORMED = ["missing", "text", "truncated", "no_raw", "no_sampling_rate", "no_channel_table", "raw_2d",
             "string_frames", "folder"]


@pytest.mark.parametrize("command", ["analyze", "info"])
@pytest.mark.parametrize("kind", MALFORMED)
def test_malformed_input_fails_with_one_line(tmp_path, command, kind):
    path = _malformed(tmp_path, kind)
    done = run_cli(command, path, cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("korvane: error: ") and path.name in lines[0]
    assert "Traceback" not in done.stderr
    assert not (tmp_path / f"{kind}-analysis" / "events.csv").exists()


@pytest.mark.parametrize("before, after", [([], ["--debug"]), (["--debug"], []), (["--debug"], ["--quiet"])])
def test_debug_shows_the_traceback(tmp_path, before, after):
    done = run_cli(*before, "info", _malformed(tmp_path, "no_raw"), *after)
    assert done.returncode == 1
    assert "Traceback" in done.stderr and done.stderr.rstrip().splitlines()[-1].startswith("korvane: error:")
    quiet = run_cli("info", _malformed(tmp_path, "no_raw"))
    assert "Traceback" not in quiet.stderr and len(quiet.stderr.splitlines()) == 1


@pytest.mark.parametrize("args", [
    ["analyze"],
    ["no-such-command"],
    ["make-recording", "x.h5", "--channels", "ten", "--fs", "100", "--seconds", "10", "--seed", "1"],
    ["make-recording", "x.h5", "--channels", "0", "--fs", "100", "--seconds", "10", "--seed", "1"],
    ["make-recording", "x.h5", "--channels", "5000", "--fs", "100", "--seconds", "10", "--seed", "1"],
    ["make-recording", "x.h5", "--channels", "4", "--fs", "100", "--seconds", "200", "--seed", "1",
     "--status-epilepticus"],
    ["peaks", "x.h5", "--row", "1", "--col", "1", "--start", "5", "--end", "2"],
    ["peaks", "x.h5", "--row", "1", "--start", "0", "--end", "2"],
])
def test_usage_errors_exit_2(tmp_path, args):
    done = run_cli(*args, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert "error" in done.stderr and "Traceback" not in done.stderr
    assert not (tmp_path / "x.h5").exists()


@pytest.mark.parametrize("command", [[], ["analyze"], ["demo"], ["make-recording"], ["info"], ["peaks"]])
def test_help_of_every_command(command):
    done = run_cli(*command, "--help")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: korvane")


TLS = ["--security-file", "s.yaml", "--tls-ca-file", "ca.pem", "--tls-cert", "c.pem", "--tls-key", "k.pem"]
TLS_PARSED = {"security_file": "s.yaml", "tls_ca_file": "ca.pem", "tls_cert": "c.pem", "tls_key": "k.pem"}
NO_TLS = dict.fromkeys(TLS_PARSED)


@pytest.mark.parametrize("argv, expected", [
    (["analyze", "r.h5"], {"command": "analyze", "recording": "r.h5", "scheduler": None, **NO_TLS}),
    (["analyze", "r.h5", "--scheduler", "tls://h:8786", *TLS], {"scheduler": "tls://h:8786", **TLS_PARSED}),
    (["batch", "a.h5", "b.h5", "--out", "o", "--scheduler", "tls://h:8786", *TLS[2:], "--force"],
     {"inputs": ["a.h5", "b.h5"], "out": "o", "scheduler": "tls://h:8786", "security_file": None,
      **{k: TLS_PARSED[k] for k in ("tls_ca_file", "tls_cert", "tls_key")}, "force": True}),
    (["batch", "--sheet", "s.csv", "--out", "o", "--security-file", "s.yaml"],
     {"inputs": [], "sheet": "s.csv", "scheduler": None, **NO_TLS, "security_file": "s.yaml", "force": False}),
    (["export", "r.h5", "--analysis", "a", "--force"], {"recording": "r.h5", "analysis": "a", "force": True}),
    (["info", "r.h5"], {"recording": "r.h5"}),
    (["view", "r.h5"], {"recording": "r.h5", "analysis": None}),
    (["peaks", "r.h5", "--row", "2", "--col", "3", "--start", "0", "--end", "1.5"],
     {"recording": "r.h5", "row": 2, "col": 3, "start": 0.0, "end": 1.5}),
    (["review", "r.h5", "--col", "3", "--row", "2"], {"recording": "r.h5", "row": 2, "col": 3, "start": None}),
    (["stats", "s.csv", "--metric", "seizure_rate", "--quiet"],
     {"study": "s.csv", "metric": "seizure_rate", "effect": "segment", "out": None, "quiet": True}),
    (["--debug", "report", "s", "--out", "r.html"], {"study_dir": "s", "out": "r.html", "debug": True}),
])
def test_command_lines_parse_to_their_options(argv, expected):
    args = vars(build_parser().parse_args(argv))
    assert {k: args[k] for k in expected} == expected


@pytest.mark.parametrize("args, line", [
    (["report", "."], "korvane report: error: .: no study.csv and study.json here"),
    (["stats", "none.csv", "--metric", "seizure_rate"], "korvane stats: error: none.csv: cannot read the study table"),
])
def test_study_commands_fail_in_one_line(tmp_path, args, line):
    done = run_cli(*args, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith(line) and done.stderr.count("\n") == 1


@pytest.mark.parametrize("flags, method", [([], "attribute"), (["--no-attributes"], "fallback")])
def test_info_reports_layout_and_conversion(tmp_path, flags, method):
    path = tmp_path / "rec.h5"
    assert run_cli("make-recording", path, "--channels", 5, "--fs", 250, "--seconds", 20, "--seed", 2,
                   *flags).returncode == 0
    done = run_cli("info", path)
    assert done.returncode == 0, done.stderr
    fields = {line[:14].strip(): line[14:] for line in done.stdout.splitlines()}
    assert fields["channels"] == "5 (5 distinct positions)"
    assert fields["frames"] == "5000"
    assert fields["sampling rate"] == "250 Hz"
    assert fields["duration"] == "20.000 s"
    assert fields["conversion"].startswith(method)
    assert fields["raw size"].startswith("25000 samples")


def test_info_notes_a_size_mismatch(tmp_path):
    raw = np.zeros(21, dtype=np.int16)
    path = write_recording(tmp_path / "long.h5", raw, [1, 2], [1, 1], n_frames=10)
    done = run_cli("info", path)
    assert done.returncode == 0
    assert "expected 20 (10 frames x 2 channels)" in done.stdout


def test_peaks_match_tavrel_on_the_converted_channel(recording, tmp_path):
    planted = json.loads(recording.with_name("small.planted.json").read_text())
    seizure = next(e for e in planted["events"] if e["kind"] == "seizure")
    start, end = seizure["start_s"] - 2.0, seizure["start_s"] + 8.0
    plot = tmp_path / "peaks.png"
    done = run_cli("peaks", recording, "--row", seizure["row"], "--col", seizure["col"], "--start", start,
                   "--end", end, "--distance", 10, "--plot", plot)
    assert done.returncode == 0, done.stderr

    channel = next(r for r in korvane.processAllChannels(str(recording), False, str(tmp_path))
                   if (r.Row, r.Col) == (seizure["row"], seizure["col"]))
    signal = np.asarray(channel.signal)
    analyzer = tavrel.Tavrel(np.arange(signal.size) / 100.0, distance=10, sampling_rate=100.0)
    peak_t, peak_v, step_t, _ = analyzer.analyze_signal(signal, start, end)
    assert peak_t.size > 5
    assert f"peaks       {peak_t.size}" in done.stdout
    assert f"steepest steps {step_t.size}" in done.stdout
    assert f"{peak_t[0]:12.4f} {peak_v[0]:12.6g}" in done.stdout
    assert plot.read_bytes()[:8] == PNG_MAGIC
    # Only the table on standard output: nothing of the reader's mixed into it.
    assert done.stdout.startswith("channel     Row ") and done.stdout.splitlines()[-1] == f"wrote       {plot}"


@pytest.mark.parametrize("name", ["peaks.svg", "noext", "trace.xyz"])
def test_peaks_plot_format_by_extension_checked_before_reading(recording, tmp_path, name):
    plot = tmp_path / name
    first = json.loads(recording.with_name("small.planted.json").read_text())["events"][0]
    if name.endswith(".svg"):
        done = run_cli("peaks", recording, "--row", first["row"], "--col", first["col"], "--start", 0,
                       "--end", 200, "--plot", plot)
        assert done.returncode == 0, done.stderr
        assert plot.read_bytes().startswith(b"<?xml") and done.stdout.splitlines()[-1] == f"wrote       {plot}"
        return
    # A missing recording shows that the extension is refused before anything is read.
    done = run_cli("peaks", tmp_path / "missing.h5", "--row", 1, "--col", 1, "--start", 0, "--end", 10,
                   "--plot", plot)
    assert done.returncode == 2 and "unknown figure extension" in done.stderr
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("args, message", [
    (["--row", "99", "--col", "1", "--start", "0", "--end", "10"], "no channel at Row 99, Col 1; the recording has ("),
    (["--row", "%ROW%", "--col", "%COL%", "--start", "900", "--end", "910"], "holds no samples"),
])
def test_peaks_failures_are_one_line(recording, args, message):
    planted = json.loads(recording.with_name("small.planted.json").read_text())
    first = planted["events"][0]
    args = [a.replace("%ROW%", str(first["row"])).replace("%COL%", str(first["col"])) for a in args]
    done = run_cli("peaks", recording, *args)
    assert done.returncode == 1
    assert len(done.stderr.splitlines()) == 1 and message in done.stderr


def test_raw_shorter_than_the_frame_count_is_analysed_with_a_warning(tmp_path):
    rng = np.random.default_rng(3)
    raw = rng.integers(-50, 50, size=(3000, 2), dtype=np.int16)
    path = write_recording(tmp_path / "short.h5", raw.reshape(-1)[:-3], np.array([1, 2], np.int32),
                           np.array([1, 1], np.int32), sampling_rate=100.0, n_frames=3000)
    done = run_cli("analyze", path, "--out", tmp_path / "o")
    assert done.returncode == 0, done.stderr
    warning = [line for line in done.stderr.splitlines() if line.startswith("korvane: warning: raw-samples-short: ")]
    assert len(warning) == 1 and "2998 whole frames present" in warning[0]
    summary = json.loads((tmp_path / "o" / "summary.json").read_text())
    assert summary["warnings"] and summary["channels"] == 2
