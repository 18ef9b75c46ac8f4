"""High-frequency oscillations: planted Gabor bursts recovered (onset within 10 ms), few false
detections on clean coloured noise, coincidence with the detected events, and the refusal below
1 kHz."""

import json

import numpy as np
import pytest

from korvane_tools import hfo, layout, planting, synth
from korvane_tools.commands import main
from korvane_tools.engine import Recording
from korvane_tools.events import events_table

ONSET_TOLERANCE_S = 0.010


def matched(found, planted):
    """For each planted burst, the detection of its electrode and band overlapping it with the
    nearest onset (or None)."""
    by = {}
    for h in found:
        by.setdefault((h.row, h.col, h.band), []).append(h)
    out = []
    for b in planted:
        over = [h for h in by.get((b["row"], b["col"], b["band"]), [])
                if h.onset_s <= b["offset_s"] and h.offset_s >= b["onset_s"]]
        out.append(min(over, key=lambda h: abs(h.onset_s - b["onset_s"])) if over else None)
    return out


@pytest.fixture(scope="module")
def bursts(tmp_path_factory):
    path = tmp_path_factory.mktemp("hfo") / "hfo.h5"
    summary = synth.make_recording(path, 25, 1000.0, 260.0, 8, hfo_bursts=True)
    with Recording(path) as rec:
        results = rec.analyze()
        found = hfo.mark_coincidence(hfo.detect(rec), events_table(results))
    return path, summary, found, results


def test_planted_bursts_are_found_with_their_onset_and_frequency(bursts):
    _, summary, found, _ = bursts
    planted = summary["hfo_bursts"]
    pairs = [(b, h) for b, h in zip(planted, matched(found, planted), strict=True) if h is not None]
    on_time = [b for b, h in pairs if abs(h.onset_s - b["onset_s"]) <= ONSET_TOLERANCE_S]
    assert len(on_time) >= 0.85 * len(planted)
    errors = np.array([h.frequency_hz / b["frequency_hz"] - 1 for b, h in pairs])
    assert np.median(np.abs(errors)) < 0.1
    # Nearly every detection is a planted burst (the rest are spikes seen through the filter).
    assert len(found) - len(pairs) <= 0.15 * len(found)


def test_onset_bursts_are_marked_at_the_seizure_onset(bursts):
    _, summary, found, _ = bursts
    first_seizure = {}
    for e in summary["events"]:
        if e["kind"] == "seizure":
            first_seizure.setdefault((e["row"], e["col"]), e["start_s"])
    onset_bursts = [b for b in summary["hfo_bursts"]
                    if 0 < b["centre_s"] - first_seizure.get((b["row"], b["col"]), -99) <= 1.5
                    and b["band"] == "ripple"]
    assert onset_bursts
    hits = [h for h in matched(found, onset_bursts) if h is not None]
    assert len(hits) >= 0.8 * len(onset_bursts)
    assert all(h.at_onset and h.in_event == "seizure" for h in hits)
    counts = hfo.coincidence(found)
    assert counts["ripple"]["at_seizure_onset"] >= len(hits)


def test_clean_coloured_noise_gives_few_false_hfos(tmp_path):
    plan = synth.plan_recording(16, 1000.0, 150.0, 3)
    assert not plan.events
    noise = planting.HfoBursts(plan)
    noise.bursts = []
    plan.planters.append(noise)
    plan.spike_position = plan.spike_position[:0]
    plan.transient_position = -1
    path = tmp_path / "clean.h5"
    with layout.RecordingWriter(path, plan.rows, plan.cols, plan.sampling_rate, plan.n_frames) as out:
        for _, block in synth.generate_blocks(plan):
            out.write_frames(block)
    with Recording(path) as rec:
        found = hfo.detect(rec)
        electrode_minutes = rec.channel_count * rec.frames / rec.sampling_rate / 60.0
    assert len(found) <= 0.1 * electrode_minutes


def test_the_table_round_trips_and_rates_count_per_minute(bursts, tmp_path):
    _, _, found, results = bursts
    target = tmp_path / "hfo.csv"
    target.write_text(hfo.hfo_csv(found))
    assert hfo.read_hfo_csv(target) == found
    positions = [(r.row, r.col) for r in results]
    table = hfo.rates(found, positions, minutes=2.0)
    assert sum(v["ripple"] + v["fast_ripple"] for v in table.values()) * 2.0 == pytest.approx(len(found))


def test_analyze_writes_the_hfo_files_and_refuses_below_a_kilohertz(bursts, tmp_path, capsys):
    path, _, found, _ = bursts
    out = tmp_path / "out"
    assert main(["analyze", str(path), "--out", str(out), "--quiet", "--hfo"]) == 0
    assert hfo.read_hfo_csv(out / "hfo.csv") == found
    assert (out / "hfo.png").read_bytes()[:4] == b"\x89PNG"
    assert json.loads((out / "summary.json").read_text())["hfo"]["detected"] == len(found)
    slow = tmp_path / "slow.h5"
    synth.make_recording(slow, 4, 500.0, 20.0, 1)
    capsys.readouterr()
    assert main(["analyze", str(slow), "--out", str(tmp_path / "slow"), "--quiet", "--hfo"]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "need a sampling rate of at least 1 kHz; this recording is at 500 Hz" in err
    assert not (tmp_path / "slow").exists()
