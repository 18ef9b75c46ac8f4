"""NWB export: the file reads back to the analysis's values and passes the NWB validators."""

import math
import sys

import matplotlib
import numpy as np
import pytest

import korvane
from korvane_tools import synth
from korvane_tools.commands import main
from korvane_tools.engine import Recording
from korvane_tools.episodes import events_with_episodes, read_episodes_csv, read_recruitment_csv
from korvane_tools.events import events_table, read_events_csv, write_events_csv
from korvane_tools.nwb import ExportError, export_nwb
from korvane_tools.run import analyze_recording

pynwb = pytest.importorskip("pynwb", reason="NWB export needs pynwb (the nwb extra)")
matplotlib.use("Agg")

SUBJECT = {"species": "Mus musculus", "age": "P21D", "sex": "M", "subject_id": "slice1"}


@pytest.fixture(scope="module")
def analysed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("nwb")
    recording = folder / "spread.h5"
    synth.make_recording(recording, 49, 100.0, 330.0, 4, propagation=synth.Spread(0.3, 120.0, 60.0))
    out = folder / "analysis"
    analyze_recording(recording, out, pitch_um=60.0, figure=False)
    # The events with the engine's statistics, as the analysis writes them when it runs on the engine.
    with Recording(recording) as rec:
        events, _ = events_with_episodes(events_table(rec.analyze()), pitch_um=60.0)
    assert all(e.peak_abs is not None for e in events)
    write_events_csv(out / "events.csv", events)
    return recording, out


def _same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def test_export_reads_back_to_the_analysis(analysed, tmp_path):
    recording, analysis = analysed
    target = tmp_path / "out.nwb"
    written = export_nwb(recording, analysis, target, subject=SUBJECT)
    events = read_events_csv(analysis / "events.csv")
    episodes = read_episodes_csv(analysis / "episodes.csv")
    recruitment = read_recruitment_csv(analysis / "recruitment.csv")
    assert written["electrodes"] == 49 and written["episodes"] == len(episodes) >= 2

    with pynwb.NWBHDF5IO(str(target), "r") as io:
        nwb = io.read()
        electrodes = nwb.electrodes.to_dataframe()
        rows, cols = synth.grid_positions(49)
        assert electrodes["row"].tolist() == rows.tolist() and electrodes["col"].tolist() == cols.tolist()
        assert electrodes["label"].tolist() == [f"R{r}C{c}" for r, c in zip(rows, cols, strict=True)]
        assert electrodes["rel_x"].tolist() == (cols * 60.0).tolist()

        table = nwb.intervals["seizure_events"]
        assert "discharge_events" not in nwb.intervals      # the recording has none
        frame = table.to_dataframe(index=True)
        got = sorted((int(electrodes["row"][i]), int(electrodes["col"][i]), s, e, v, ep)
                     for i, s, e, v, ep in zip(table["electrode"].data[:], frame["start_time"], frame["stop_time"],
                                               frame["mean_variance"], frame["episode"], strict=True))
        want = sorted((e.row, e.col, e.start_s, e.end_s, e.mean_variance, e.episode) for e in events)
        assert got == want
        # The statistics as written.
        by_start = {(r, c, s): i for i, (r, c, s) in enumerate(zip(
            (int(electrodes["row"][i]) for i in table["electrode"].data[:]),
            (int(electrodes["col"][i]) for i in table["electrode"].data[:]), frame["start_time"], strict=True))}
        for e in events:
            i = by_start[(e.row, e.col, e.start_s)]
            assert frame["discharges"].iloc[i] == (-1 if e.discharges is None else e.discharges)
            for column in ("discharge_rate_hz", "peak_abs", "line_length"):
                value = getattr(e, column)
                assert _same(float(frame[column].iloc[i]), math.nan if value is None else value), column
            assert frame["label"].iloc[i] == e.label
        assert list(frame["start_time"]) == sorted(frame["start_time"])

        table = nwb.intervals["episodes"]
        assert len(table) == len(episodes)
        for i, want in enumerate(episodes):
            row = table[i]
            for column in ("episode", "kind", "interval_s", "speed_mm_s", "direction_deg", "fit_r2"):
                assert _same(row[column].iloc[0], want[column]), column
            assert row["start_time"].iloc[0] == want["start_s"] and row["stop_time"].iloc[0] == want["end_s"]
            members = [r for r in recruitment if r.episode == want["episode"]]
            assert list(table["latency_s"][i]) == [r.latency_s for r in members]
            recruited = table["recruited"][i]
            assert list(zip(recruited["row"], recruited["col"], strict=True)) == [(r.row, r.col) for r in members]
            onset = table["onset"][i]
            assert " ".join(onset["label"]) == want["onset"]
        assert '"episode_settings"' in nwb.source_script and nwb.subject.species == "Mus musculus"


def test_export_passes_the_validators(analysed, tmp_path):
    recording, analysis = analysed
    target = tmp_path / "out.nwb"
    export_nwb(recording, analysis, target, subject=SUBJECT)
    assert pynwb.validate(path=str(target)) == []
    inspector = pytest.importorskip("nwbinspector")
    serious = [m for m in inspector.inspect_nwbfile(nwbfile_path=str(target))
               if m.importance.name in ("CRITICAL", "PYNWB_VALIDATION", "ERROR")]
    assert serious == []


def test_traces_are_korvane_values_chunked_and_compressed(tmp_path):
    recording = tmp_path / "small.h5"
    synth.make_recording(recording, 6, 100.0, 40.0, 2)
    analysis = tmp_path / "analysis"
    analyze_recording(recording, analysis, figure=False)
    target = tmp_path / "traces.nwb"
    assert export_nwb(recording, analysis, target, traces=True, buffer_gb=0.0001)["traces"]
    expected = np.array([np.asarray(c.signal) for c in korvane.processAllChannels(str(recording), False,
                                                                                str(tmp_path))]).T
    with pynwb.NWBHDF5IO(str(target), "r") as io:
        series = io.read().acquisition["traces"]
        data = series.data
        assert data.compression == "gzip" and data.chunks is not None
        np.testing.assert_array_equal(data[:], expected)
        assert series.rate == 100.0 and len(series.electrodes.data) == 6


def test_export_refusals(analysed, tmp_path, monkeypatch):
    recording, analysis = analysed
    with pytest.raises(ExportError, match="no events.csv"):
        export_nwb(recording, tmp_path, tmp_path / "a.nwb")
    (tmp_path / "exists.nwb").write_bytes(b"")
    with pytest.raises(ExportError, match="exists"):
        export_nwb(recording, analysis, tmp_path / "exists.nwb")
    other = tmp_path / "other.h5"
    synth.make_recording(other, 4, 100.0, 30.0, 1)
    with pytest.raises(ExportError, match=r"another recording .*\(channels 49 here 4; frames 33000 here 3000\)"):
        export_nwb(other, analysis, tmp_path / "b.nwb")
    # Without the summary to tell, an event where the recording has no channel still stops it.
    bare = tmp_path / "bare"
    bare.mkdir()
    (bare / "events.csv").write_bytes((analysis / "events.csv").read_bytes())
    with pytest.raises(ExportError, match="has no channel"):
        export_nwb(other, bare, tmp_path / "b.nwb")
    with pytest.raises(ExportError, match="subject"):
        export_nwb(recording, analysis, tmp_path / "c.nwb", subject={"colour": "brown"})
    # Nothing half-written stays behind.
    assert sorted(p.name for p in tmp_path.iterdir() if "nwb" in p.name) == ["exists.nwb"]


def test_export_command_and_its_missing_library(analysed, tmp_path, capsys, monkeypatch):
    recording, analysis = analysed
    target = tmp_path / "cli.nwb"
    assert main(["export", str(recording), "--analysis", str(analysis), "--nwb", str(target),
                 "--subject", "species=Mus musculus"]) == 0
    assert "seizure" in capsys.readouterr().out and target.exists()
    monkeypatch.setitem(sys.modules, "pynwb", None)
    assert main(["export", str(recording), "--analysis", str(analysis), "--nwb", str(tmp_path / "x.nwb")]) == 1
    assert capsys.readouterr().err.strip() == ('korvane: error: korvane export needs pynwb, which is not installed: '
                                               'pip install "korvane[nwb]"')
