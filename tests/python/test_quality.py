"""Electrode quality: verdicts against planted bad electrodes, the mask and its overrides.

The planted recordings hold dead, stuck, clipped, noisy and off-tissue electrodes (with a field
potential shared by the electrodes under the slice); every one must get its verdict and no good
electrode any other. Small in-memory recordings show each measure's fault on its own.
"""

import json

import numpy as np
import pytest

from korvane_tools import quality, synth
from korvane_tools.commands import main
from korvane_tools.engine import Recording
from korvane_tools.episodes import read_recruitment_csv
from korvane_tools.events import read_events_csv
from korvane_tools.planting import planted_verdicts


class ArrayRecording:
    """What quality.assess reads from an engine Recording, over an array in memory."""

    def __init__(self, values: np.ndarray, fs: float, side: int):
        self.values = values
        self.sampling_rate = fs
        self.frames = values.shape[1]
        self.channel_count = values.shape[0]
        self.positions = [(1 + i // side, 1 + i % side) for i in range(values.shape[0])]

    def read(self, channels, start, stop):
        return self.values[channels, start:stop].copy()


def grid_values(kind: str, fs=1000.0, seconds=20, side=5, seed=1):
    """side x side channels of quantised noise sharing a slow field; the middle one spoiled."""
    from scipy import signal

    rng = np.random.default_rng(seed)
    n, frames = side * side, int(fs * seconds)
    shared = signal.sosfiltfilt(signal.butter(4, 20.0, fs=fs, output="sos"), rng.standard_normal(frames))
    x = rng.standard_normal((n, frames)) * 12.0 + shared / shared.std() * 10.0
    middle = n // 2
    if kind == "dead":
        x[middle] = 0.0
    elif kind == "stuck":
        x[middle] = 3.0 + (rng.random(frames) < 0.01)
    elif kind == "saturated":
        x[middle] = np.minimum(x[middle], 4.0)
    elif kind == "noisy":
        x[middle] += rng.standard_normal(frames) * 36.0
    elif kind == "off-tissue":
        x[middle] = rng.standard_normal(frames) * 7.0
    return np.rint(x) * 0.0195, middle


@pytest.mark.parametrize("kind, verdict", [
    ("good", "good"), ("dead", "dead"), ("stuck", "dead"), ("saturated", "saturated"), ("noisy", "noisy"),
    ("off-tissue", "off-tissue"),
])
def test_each_fault_gets_its_verdict_and_spares_its_neighbours(kind, verdict):
    values, middle = grid_values(kind)
    table, settings = quality.assess(ArrayRecording(values, 1000.0, 5))
    assert table[middle].verdict == verdict
    assert [q.verdict for i, q in enumerate(table) if i != middle] == ["good"] * 24
    assert settings.blocks == quality.SAMPLE_BLOCKS and settings.hf_hz == (300.0, 450.0)


def test_independent_noise_alone_is_not_off_tissue():
    # Without a shared field every correlation is low: power in the band decides.
    rng = np.random.default_rng(2)
    values = np.rint(rng.standard_normal((16, 30000)) * 12.0)
    table, _ = quality.assess(ArrayRecording(values, 1000.0, 4))
    assert {q.verdict for q in table} == {"good"}
    assert max(abs(q.neighbour_correlation) for q in table) < 0.1


def test_run_statistics_match_a_row_by_row_count():
    rng = np.random.default_rng(3)
    x = rng.integers(0, 6, size=(7, 50)).astype(float)
    x[2] = 4.0
    distinct, share = quality._sorted_run_stats(x)
    for row, d, s in zip(x, distinct, share, strict=True):
        values, counts = np.unique(row, return_counts=True)
        assert d == values.size and s == counts.max() / row.size


@pytest.mark.parametrize("frames, fs, blocks", [(100_000, 1000.0, 4), (600_000, 1000.0, 16), (50_000, 100.0, 2),
                                                (3_000, 1000.0, 16)])
def test_blocks_are_disjoint_inside_and_spread_over_the_recording(frames, fs, blocks):
    length, starts = quality.block_plan(frames, fs, blocks)
    assert length == max(512, int(fs))
    assert all(0 <= a and a + length <= b for a, b in zip(starts, [*starts[1:], frames + length], strict=True))
    if frames > blocks * length:
        # One block in the middle of each of `blocks` equal parts.
        assert [int((s + length / 2) * blocks // frames) for s in starts] == list(range(blocks))
    else:
        assert starts == list(range(0, frames, length))


def make_planted(folder, channels, fs, seconds):
    path = folder / "bad.h5"
    assert main(["make-recording", str(path), "--channels", str(channels), "--fs", str(fs), "--seconds",
                 str(seconds), "--seed", "4", "--bad-electrodes", "--quiet"]) == 0
    return path, json.loads(synth.planted_path(path).read_text())


@pytest.fixture(scope="module", params=[(196, 100.0, 300.0), (64, 1000.0, 150.0)], ids=["100Hz", "1kHz"])
def planted(request, tmp_path_factory):
    return make_planted(tmp_path_factory.mktemp("quality"), *request.param)


@pytest.fixture(scope="module")
def planted_with_episodes(tmp_path_factory):
    return make_planted(tmp_path_factory.mktemp("episodes"), 196, 100.0, 300.0)


def test_planted_bad_electrodes_are_caught_and_good_ones_spared(planted):
    path, summary = planted
    truth = planted_verdicts(summary)
    assert {e["verdict"] for e in summary["bad_electrodes"].values()} == set(quality.VERDICTS) - {"good"}
    with Recording(path) as rec:
        rec.analyze()
        table, _ = quality.assess(rec)
    got = {(q.row, q.col): q.verdict for q in table}
    assert {p: got[p] for p in truth} == truth
    assert {p: v for p, v in got.items() if p not in truth and v != "good"} == {}


def test_mask_leaves_electrodes_out_of_episodes_and_overrides_apply(planted_with_episodes, tmp_path, capsys):
    path, summary = planted_with_episodes
    recruited = {(e["row"], e["col"]) for e in summary["events"] if e["kind"] == "seizure"}
    spoiled = sorted(planted_verdicts(summary))
    hide, keep = sorted(recruited)[0], spoiled[0]
    out = tmp_path / "out"
    assert main(["analyze", str(path), "--out", str(out), "--quiet", "--mask-electrodes", f"R{hide[0]}C{hide[1]}",
                 "--keep-electrodes", f"R{keep[0]}C{keep[1]}"]) == 0
    masked = quality.masked_electrodes(out)
    assert masked == (set(spoiled) - {keep}) | {hide}
    rows = {(q.row, q.col): q for q in quality.read_quality_csv(out / "quality.csv")}
    assert rows[hide].override == "mask" and rows[keep].override == "keep" and rows[keep].verdict != "good"
    # The masked electrode's events stay in the table, in no episode; it is recruited nowhere.
    events = [e for e in read_events_csv(out / "events.csv") if (e.row, e.col) == hide]
    assert events and all(e.episode is None for e in events)
    assert hide not in {(r.row, r.col) for r in read_recruitment_csv(out / "recruitment.csv")}
    assert json.loads((out / "summary.json").read_text())["quality"]["overridden"] == 2


@pytest.mark.parametrize("text, expected", [
    ("R12C30,R5C7", {(12, 30), (5, 7)}),
    ("r1c2 ; R3C4\n", {(1, 2), (3, 4)}),
    ("", set()),
])
def test_electrode_lists(text, expected, tmp_path):
    assert quality.parse_electrodes(text) == expected
    listing = tmp_path / "mask.txt"
    listing.write_text("# electrodes outside the slice\n" + text.replace(",", "\n"))
    assert quality.parse_electrodes(str(listing)) == expected


@pytest.mark.parametrize("args, status, message", [
    (["--mask-electrodes", "R1C1"], 1, "no such electrode in the recording: R1C1"),
    (["--mask-electrodes", "R30C30", "--keep-electrodes", "R30C30"], 2, "both kept and masked: R30C30"),
    (["--mask-electrodes", "12:30"], 2, "'12:30' is not an electrode label like R12C30"),
])
def test_bad_overrides_are_refused_in_one_line(planted, tmp_path, capsys, args, status, message):
    path, _ = planted
    out = tmp_path / "refused"
    try:
        code = main(["analyze", str(path), "--out", str(out), "--quiet", *args])
    except SystemExit as exc:
        code = exc.code
    assert code == status
    assert message in capsys.readouterr().err
    assert not out.exists()


def test_bad_electrodes_need_electrodes_without_events():
    with pytest.raises(synth.SynthError, match="bad electrodes"):
        synth.make_recording("/nonexistent/x.h5", 25, 100.0, 300.0, 1, propagation=synth.Spread(),
                             bad_electrodes=True)


def test_nwb_electrodes_carry_the_verdicts(planted, tmp_path):
    pynwb = pytest.importorskip("pynwb")
    from korvane_tools.nwb import export_nwb
    from korvane_tools.run import analyze_recording

    path, summary = planted
    out = tmp_path / "analysis"
    analyze_recording(path, out, figure=False, mask_electrodes={(summary["foci"][0]["row"], summary["foci"][0]["col"])})
    export_nwb(path, out, tmp_path / "q.nwb", subject={"species": "Mus musculus", "age": "P21D", "sex": "M"})
    table = {(q.row, q.col): q for q in quality.read_quality_csv(out / "quality.csv")}
    with pynwb.NWBHDF5IO(str(tmp_path / "q.nwb"), "r") as io:
        electrodes = io.read().electrodes.to_dataframe()
        got = {(int(r), int(c)): (v, bool(m)) for r, c, v, m in
               zip(electrodes["row"], electrodes["col"], electrodes["quality"], electrodes["masked"], strict=True)}
    assert got == {p: (q.verdict, q.masked) for p, q in table.items()}
    assert sum(m for _, m in got.values()) == len(planted_verdicts(summary)) + 1


def test_the_viewer_grid_hatches_the_masked_electrodes(planted, tmp_path):
    pytest.importorskip("bokeh")
    from bokeh.document import Document

    from korvane_tools.run import analyze_recording
    from korvane_tools.viewer import Viewer, load_analysis, make_document

    path, summary = planted
    out = tmp_path / "analysis"
    analyze_recording(path, out, figure=False)
    viewer = Viewer(str(path), load_analysis(out))
    try:
        doc = Document()
        make_document(viewer)(doc)
        hatched = doc.get_model_by_name("masked-source").data
        assert set(zip(hatched["row"], hatched["col"], strict=True)) == set(planted_verdicts(summary))
        grid = doc.get_model_by_name("grid-source").data
        verdicts = dict(zip(zip(grid["row"], grid["col"], strict=True), grid["quality"], strict=True))
        assert {p: verdicts[p] for p in planted_verdicts(summary)} == planted_verdicts(summary)
    finally:
        viewer.close()


def test_latency_maps_draw_masked_electrodes_apart():
    from types import SimpleNamespace

    from korvane_tools.episodes import group_episodes
    from korvane_tools.maps import plot_episodes

    events = [SimpleNamespace(row=r, col=c, kind="seizure", start_s=10.0 + 0.1 * c, end_s=30.0)
              for r in (1, 2) for c in (1, 2, 3)]
    masked = {(1, 3), (2, 3)}
    episodes, _ = group_episodes(events, masked=masked)
    positions = [(e.row, e.col) for e in events]
    (ax,) = plot_episodes(episodes, positions, masked=masked).axes[:1]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["masked (2)"]
    assert {(r.row, r.col) for r in episodes[0].recruitment} == {(1, 1), (1, 2), (2, 1), (2, 2)}
    assert plot_episodes(episodes, positions).axes[0].get_legend() is None
