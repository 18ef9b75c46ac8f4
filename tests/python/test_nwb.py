"""NWB export: the file reads back to the analysis's values and passes the NWB validators."""

import csv
import math
import sys

import matplotlib
import h5py
import numpy as np
import pytest

import korvane
from korvane_tools import synth
from korvane_tools.commands import main
from korvane_tools.engine import Recording
from korvane_tools.episodes import events_with_episodes, read_episodes_csv, read_foci_csv, read_recruitment_csv
from korvane_tools.events import events_table, read_events_csv, write_events_csv
from korvane_tools.nwb import (ExportError, Metadata, check_subject, export_nwb, missing_critical, parse_time,
                               read_traces, trace_chunks)
from recordings import assert_bits_equal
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


def test_foci_and_waves_read_back(analysed, tmp_path):
    recording, analysis = analysed
    target = tmp_path / "out.nwb"
    written = export_nwb(recording, analysis, target, subject=SUBJECT)
    foci = read_foci_csv(analysis / "foci.csv")
    waves = (analysis / "waves.csv").read_text().splitlines()[1:]
    assert written["foci"] == len(foci) >= 2 and written["waves"] == len(waves) > 0
    with pynwb.NWBHDF5IO(str(target), "r") as io:
        nwb = io.read()
        table = nwb.intervals["foci"]
        for i, want in enumerate(sorted(foci, key=lambda f: f["start_s"])):
            row = table[i]
            assert row["start_time"].iloc[0] == want["start_s"] and row["front"].iloc[0] == want["front"]
            for column in ("speed_mm_s", "speed_ci_low", "speed_ci_high", "direction_deg", "fit_p"):
                assert _same(float(row[column].iloc[0]), want[column]), column
            assert table["onset"][i]["label"].iloc[0] == want["onset"]
        frame = nwb.intervals["waves"].to_dataframe()
        assert len(frame) == len(waves) and (frame["fit_p"] < 0.05).all()
        assert list(frame["start_time"]) == sorted(frame["start_time"])


def test_events_tables_and_diagnostics_read_back_equal(analysed, tmp_path):
    recording, analysis = analysed
    target = tmp_path / "out.nwb"
    export_nwb(recording, analysis, target, subject=SUBJECT)
    events = read_events_csv(analysis / "events.csv")
    with open(analysis / "channels.csv", newline="") as handle:
        channels = list(csv.DictReader(handle))
    with pynwb.NWBHDF5IO(str(target), "r") as io:
        nwb = io.read()
        assert sorted(nwb.events) == ["seizure_events"]          # one table per kind that has events
        table = nwb.events["seizure_events"]
        assert isinstance(table, pynwb.event.EventsTable) and "amplitude" in table.source_description
        frame = table.to_dataframe(index=True)
        electrodes = nwb.electrodes.to_dataframe()
        got = sorted(
            (int(electrodes["row"][i]), int(electrodes["col"][i]), t, end, d, v, n, peak, length, label)
            for i, t, end, d, v, n, peak, length, label in zip(
                table["electrode"].data[:], frame["timestamp"], frame["end_time"], frame["duration"],
                frame["mean_variance"], frame["discharges"], frame["peak_abs"], frame["line_length"],
                frame["label"], strict=True))
        want = sorted((e.row, e.col, e.start_s, e.end_s, e.duration_s, e.mean_variance, e.discharges, e.peak_abs,
                       e.line_length, e.label) for e in events if e.kind == "seizure")
        assert got == want and len(got) == len(events)
        assert table["timestamp"].resolution == 1 / 100.0
        # The diagnostics of channels.csv, channel by channel, as electrodes columns.
        for name, cast in (("baseline_start", float), ("baseline_end", float), ("H", float), ("thrV", float),
                           ("baseline_pass", int), ("discharges", int)):
            column = electrodes[name].tolist()
            assert column == [cast(c[name]) for c in channels], name
        assert electrodes["has_baseline"].tolist() == [c["has_baseline"] == "true" for c in channels]


def _findings(path, levels=("CRITICAL", "PYNWB_VALIDATION", "ERROR")):
    inspector = pytest.importorskip("nwbinspector")
    return [m for m in inspector.inspect_nwbfile(nwbfile_path=str(path)) if m.importance.name in levels]


def test_export_passes_the_validators(analysed, tmp_path):
    recording, analysis = analysed
    target = tmp_path / "out.nwb"
    metadata = Metadata(experimenter=["Doe, Jane"], institution="Institute of Slices", lab="Network lab",
                        location="hippocampus CA1", session_start="2026-03-01T14:30:00+01:00", subject=SUBJECT)
    export_nwb(recording, analysis, target, metadata=metadata, traces=True)
    assert pynwb.validate(path=str(target)) == []
    assert _findings(target) == []
    with pynwb.NWBHDF5IO(str(target), "r") as io:
        nwb = io.read()
        assert nwb.experimenter == ("Doe, Jane",) and nwb.lab == "Network lab"
        assert nwb.session_start_time.isoformat() == "2026-03-01T14:30:00+01:00"
        assert set(nwb.electrodes["location"].data[:]) == {"hippocampus CA1"}
    # Without the subject the inspector's critical findings are the ones the command names.
    export_nwb(recording, analysis, tmp_path / "bare.nwb")
    critical = {m.check_function_name for m in _findings(tmp_path / "bare.nwb", ("CRITICAL",))}
    assert critical == {"check_subject_id_exists", "check_subject_age", "check_subject_sex"}
    assert missing_critical({}) == ("nwbinspector will call the file critical: no subject subject_id, age, sex (give "
                                    "--subject subject_id=slice1 --subject age=P21D --subject sex=M)")


@pytest.mark.parametrize("subject, wanted", [
    ({"age": "P21D"}, {"age": "P21D"}),
    ({"age": "P1Y2M"}, {"age": "P1Y2M"}),
    ({"age": "PT36H"}, {"age": "PT36H"}),
    ({"age": "P20D/P23D"}, {"age": "P20D/P23D"}),
    ({"species": "mouse"}, {"species": "Mus musculus"}),
    ({"species": "Rattus norvegicus"}, {"species": "Rattus norvegicus"}),
    ({"species": "http://purl.obolibrary.org/obo/NCBITaxon_10090"},
     {"species": "http://purl.obolibrary.org/obo/NCBITaxon_10090"}),
    ({"sex": "f"}, {"sex": "F"}),
    ({"age": "21 days"}, "not an ISO 8601 duration"),
    ({"age": "P"}, "not an ISO 8601 duration"),
    ({"age": "P21"}, "not an ISO 8601 duration"),
    ({"species": "mus musculus"}, "neither a Latin binomial"),
    ({"species": "lab mouse"}, "neither a Latin binomial"),
    ({"sex": "male"}, "not one of M, F"),
    ({"colour": "brown"}, "unknown field 'colour'"),
])
def test_subject_fields_are_checked(subject, wanted):
    if isinstance(wanted, dict):
        assert check_subject(subject) == wanted
    else:
        with pytest.raises(ExportError, match=wanted):
            check_subject(subject)


@pytest.mark.parametrize("text, wanted", [
    ("2026-03-01T14:30:00+01:00", "2026-03-01T14:30:00+01:00"),
    ("2026-03-01T13:30:00Z", "2026-03-01T13:30:00+00:00"),
    ("2026-03-01T14:30:00", "has no time zone"),
    ("1 March 2026", "not an ISO 8601 date and time"),
])
def test_session_start_is_iso_8601_with_a_time_zone(text, wanted):
    if wanted.startswith("2026"):
        assert parse_time(text).isoformat() == wanted
    else:
        with pytest.raises(ExportError, match=wanted):
            parse_time(text)


def test_traces_are_the_codes_and_rebuild_the_analysed_values_bit_for_bit(tmp_path):
    # 600 channels: more than one chunk across channels as well as along time.
    recording = tmp_path / "small.h5"
    synth.make_recording(recording, 600, 100.0, 20.0, 2)
    analysis = tmp_path / "analysis"
    analyze_recording(recording, analysis, figure=False)
    target = tmp_path / "traces.nwb"
    seen = []
    assert export_nwb(recording, analysis, target, traces=True, buffer_gb=0.0001,
                      progress=lambda done, total: seen.append((done, total)))["traces"]
    assert seen[-1] == (2000, 2000) and len(seen) > 1
    results = korvane.processAllChannels(str(recording), False, str(tmp_path))
    expected = np.array([np.asarray(c.signal) for c in results]).T
    with h5py.File(recording, "r") as h5:
        raw = h5["3BData/Raw"][()].reshape(2000, 600)
    assert_bits_equal(read_traces(target), expected)
    assert_bits_equal(read_traces(target, [3, 599], 100, 250), expected[100:250, [3, 599]])
    with pynwb.NWBHDF5IO(str(target), "r") as io:
        series = io.read().acquisition["traces"]
        data = series.data
        assert data.dtype == np.int16 and np.array_equal(data[:], raw)
        assert data.compression == "gzip" and data.shuffle and data.chunks == trace_chunks(2000, 600)
        assert data.chunks[1] < 600 and data.chunks[0] < 2000
        assert series.rate == 100.0 and len(series.electrodes.data) == 600 and series.unit == "volts"
        # What another reader takes from conversion and offset: volts, within rounding.
        volts = data[:].astype(np.float64) * series.conversion + series.offset
        means = np.asarray(io.read().electrodes["korvane_mean"].data[:])
        np.testing.assert_allclose(volts * 1e3 - means, expected, atol=1e-9)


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


def test_export_command_names_what_is_missing_and_force(analysed, tmp_path, capsys):
    recording, analysis = analysed
    target = tmp_path / "cli.nwb"
    base = ["export", str(recording), "--analysis", str(analysis), "--nwb", str(target)]
    assert main(base + ["--subject", "species=mouse", "--subject", "sex=F"]) == 0
    captured = capsys.readouterr()
    assert captured.err.splitlines() == ["korvane: warning: nwbinspector will call the file critical: no subject "
                                         "subject_id, age (give --subject subject_id=slice1 --subject age=P21D)"]
    assert main(base) == 1
    assert capsys.readouterr().err.strip().endswith(f"{target} exists; give another name, or --force to overwrite it")
    full = base + ["--force", "--experimenter", "Doe, Jane", "--institution", "Institute", "--lab", "Lab",
                   "--location", "CA1", "--session-start", "2026-03-01T14:30:00Z",
                   *(f"--subject={k}={v}" for k, v in SUBJECT.items())]
    assert main(full) == 0
    assert capsys.readouterr().err == ""
    with pynwb.NWBHDF5IO(str(target), "r") as io:
        nwb = io.read()
        assert nwb.institution == "Institute" and nwb.subject.age == "P21D"
    for extra, message in ((["--subject", "age=21 days"], "not an ISO 8601 duration"),
                           (["--session-start", "yesterday"], "not an ISO 8601 date")):
        with pytest.raises(SystemExit) as exit_:
            main(base + ["--force", *extra])
        assert exit_.value.code == 2 and message in capsys.readouterr().err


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
