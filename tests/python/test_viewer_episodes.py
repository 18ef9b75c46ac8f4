"""The viewer's episode map: a chosen episode's recruited electrodes by latency, its onset starred."""

import json

import pytest

pytest.importorskip("bokeh", reason="the viewer needs bokeh")

from bokeh.document import Document  # noqa: E402

from korvane_tools import synth  # noqa: E402
from korvane_tools.episodes import read_recruitment_csv  # noqa: E402
from korvane_tools.run import analyze_recording  # noqa: E402
from korvane_tools.viewer import Viewer, load_analysis, make_document  # noqa: E402


def test_choosing_an_episode_shows_its_latencies_and_onset(tmp_path):
    recording = tmp_path / "spread.h5"
    synth.make_recording(recording, 36, 100.0, 330.0, 6, propagation=synth.Spread(0.3, 250.0))
    planted = json.loads(synth.planted_path(recording).read_text())
    out = tmp_path / "analysis"
    analyze_recording(recording, out, figure=False)
    recruitment = read_recruitment_csv(out / "recruitment.csv")

    viewer = Viewer(str(recording), load_analysis(out))
    try:
        doc = Document()
        make_document(viewer)(doc)
        chooser = doc.get_model_by_name("episode-select")
        source = doc.get_model_by_name("episode-source")
        onset = doc.get_model_by_name("episode-onset")
        assert len(chooser.options) == len(planted["episodes"]) >= 2
        # Each episode's foci are listed with their front's interval and p-value.
        assert all("focus 1 at R" in label and "mm/s [" in label and ", p " in label for _, label in chooser.options)
        for value in ("1", "0"):
            chooser.value = value
            number = int(value) + 1
            want = {(r.row, r.col): r.latency_s for r in recruitment if r.episode == number}
            assert dict(zip(zip(source.data["row"], source.data["col"], strict=True), source.data["latency_s"], strict=True)) == want
            focus = planted["episodes"][int(value)]["onset"]
            assert list(zip(onset.data["row"], onset.data["col"], strict=True)) == [(o["row"], o["col"]) for o in focus]
            assert doc.get_model_by_name("episode-map").title.text == f"Onset latency (s), episode {number}"
            # The trace moves to the episode, on its first focus's onset electrode.
            episode = viewer.analysis["episodes"][int(value)]
            trace = doc.get_model_by_name("trace")
            assert trace.x_range.start <= episode["start_s"] < episode["end_s"] <= trace.x_range.end
            assert trace.title.text == f"Row {episode['foci_table'][0]['onset_row']}, " \
                                       f"Col {episode['foci_table'][0]['onset_col']}"
    finally:
        viewer.close()
