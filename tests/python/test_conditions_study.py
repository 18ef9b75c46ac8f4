"""A generated study with a planted drug effect, from the sheet to the report: korvane make-study's
planting, korvane batch --sheet, korvane stats and korvane report (opened in headless Chromium)."""

import csv
import json
import shutil

import pytest

from korvane_tools.condition_planting import StudyDesign, make_study
from korvane_tools.segments import Segment
from korvane_tools.study_sheet import SheetError, read_sheet
from command_line import run_cli

DESIGN = StudyDesign(animals=2, slices=2, seconds=1500.0, effect=0.5,
                     segments=(Segment("control", 150.0, 600.0), Segment("drug", 700.0, 1150.0),
                               Segment("ttx", 1150.0, 1490.0)))


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    root = tmp_path_factory.mktemp("study")
    planted = make_study(root, DESIGN, seed=3)
    out = root / "out"
    done = run_cli("batch", "--sheet", root / "study-sheet.csv", "--out", out, "--control", "ttx", "--workers", 2,
                   "--quiet")
    assert done.returncode == 0, done.stderr
    with open(out / "study.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    return root, out, planted, rows, done


def test_study_table_has_one_row_per_slice_and_segment_with_the_planted_events(study):
    _, out, planted, rows, done = study
    assert len(rows) == 4 * 3
    assert "12 rows from 4 slices of 2 animals" in done.stdout
    by = {(r["slice"], r["segment"]): r for r in rows}
    for truth in planted["slices_planted"]:
        for segment in ("control", "drug", "ttx"):
            row = by[(truth["slice"], segment)]
            assert row["animal"] == truth["animal"]
            # One focus: every kept focus seizure is one slice-wide episode, every removed one is gone.
            assert int(row["episodes"]) == truth["focus_seizures"][segment]["kept"], (truth["slice"], segment)
        assert by[(truth["slice"], "control")]["reference"] == "1"
        assert by[(truth["slice"], "ttx")]["control"] == "1"
        # TTX removed every event: no false alarm, an exact upper bound above zero.
        ttx = by[(truth["slice"], "ttx")]
        assert float(ttx["false_alarms_per_hour"]) == 0.0 < float(ttx["false_alarms_high"])
    for name in ("segments.csv", "bins.csv", "segments.png"):
        assert all((out / e["folder"] / name).is_file() for e in json.loads((out / "study.json").read_text())["recordings"])


def test_stats_recovers_the_planted_reduction_within_its_interval(study):
    _, out, planted, _, _ = study
    done = run_cli("stats", out / "study.csv", "--metric", "episode_rate", "--effect", "segment")
    assert done.returncode == 0, done.stderr
    assert "data        8 values from 4 slices of 2 animals (the slice is the unit)" in done.stdout
    assert "left out    4 negative-control rows (ttx)" in done.stdout
    result = json.loads((out / "stats-episode_rate-by-segment.json").read_text())
    (drug,) = result["levels"]
    assert drug["level"] == "drug" and result["reference"] == "control"
    assert drug["relative_low"] <= -planted["effect"] <= drug["relative_high"]
    assert result["paired"]["slices"] == 4
    assert (out / "stats-episode_rate-by-segment.png").stat().st_size > 1000


@pytest.mark.parametrize("args, message", [
    (["--metric", "seizure_rate", "--effect", "condition"], "korvane stats: error: condition has 1 level with values"),
    (["--metric", "no_such_metric"], "korvane stats: error: the study table has no column no_such_metric"),
])
def test_stats_refusals_are_one_line(study, args, message):
    _, out, _, _, _ = study
    done = run_cli("stats", out / "study.csv", *args)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines()[-1].startswith(message)


def _sheet(tmp_path, text):
    (tmp_path / "r.h5").write_bytes(b"")
    (tmp_path / "q.h5").write_bytes(b"")
    path = tmp_path / "sheet.csv"
    path.write_text(text)
    return path


@pytest.mark.parametrize("text, message", [
    ("recording,slice,animal\nr.h5,s1,A1\n", "missing: condition"),
    ("recording,slice,animal,treatment\nr.h5,s1,A1,drug\nq.h5,s1,A2,drug\n",
     "slice s1 is listed under animals A1 and A2"),
    ("recording,slice,animal,condition\nr.h5,s1,A1,drug\nq.h5,s1,A1,drug\n",
     "slice s1 is listed twice under condition drug"),
    ("recording,slice,animal,condition\nnone.h5,s1,A1,drug\n", "line 2: no recording at"),
    ("recording,slice,animal,condition\nr.h5,,A1,drug\n", "line 2: empty slice"),
    ("recording,slice,animal,condition,segments\nr.h5,s1,A1,drug,control=0:600;drug=500:900\n",
     "line 2: segments control (0-600 s) and drug (500-900 s) overlap"),
    ("recording,slice,animal,condition\nr.h5,s1,A1,drug\nr.h5,s2,A1,drug\n", "is listed twice"),
])
def test_sheet_refusals(tmp_path, text, message):
    with pytest.raises(SheetError, match=message.replace("(", r"\(").replace(")", r"\)")):
        read_sheet(_sheet(tmp_path, text))


def test_a_slice_may_come_in_one_recording_per_condition(tmp_path):
    rows = read_sheet(_sheet(tmp_path, "recording,slice,animal,condition\nr.h5,s1,A1,control\nq.h5,s1,A1,drug\n"))
    assert [(r.slice, r.condition) for r in rows] == [("s1", "control"), ("s1", "drug")]


def test_sheet_segments_from_a_file_and_treatment_column(tmp_path):
    path = _sheet(tmp_path, "recording,slice,animal,treatment,segments\nr.h5,s1,A1,vehicle,seg.csv\n")
    (tmp_path / "seg.csv").write_text("name,start_s,end_s\ncontrol,0,60\n")
    (row,) = read_sheet(path)
    assert (row.condition, row.segments, row.recording) == ("vehicle", (Segment("control", 0, 60),),
                                                             (tmp_path / "r.h5").absolute())


CHROMIUM, CHROMEDRIVER = shutil.which("chromium"), shutil.which("chromedriver")


def test_report_is_one_page_that_opens_without_network(study, monkeypatch):
    _, out, _, rows, _ = study
    assert run_cli("stats", out / "study.csv", "--metric", "seizure_rate").returncode == 0
    done = run_cli("report", out)
    assert done.returncode == 0, done.stderr
    page = (out / "report.html").read_text()
    assert "http://" not in page and "https://" not in page and "<script" not in page
    assert "Content-Security-Policy" in page
    if not (CHROMIUM and CHROMEDRIVER):
        pytest.skip("needs Debian's chromium and chromium-driver")
    webdriver = pytest.importorskip("selenium.webdriver", reason="needs selenium")
    from selenium.webdriver.chrome.service import Service

    monkeypatch.setenv("SE_OFFLINE", "true")
    monkeypatch.setenv("SE_AVOID_STATS", "true")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # No host name resolves at all: the page must need nothing beyond itself.
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-proxy-server",
                     "--disable-background-networking", "--host-resolver-rules=MAP * ~NOTFOUND"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        driver.get((out / "report.html").as_uri())
        assert driver.execute_script("return document.readyState") == "complete"
        images = driver.execute_script("return Array.from(document.images).map(i => i.complete && i.naturalWidth)")
        # Every stats figure and one segments figure per recording, all decoded from the page itself.
        assert len(images) == len(list(out.glob("stats-*.png"))) + 4 and all(w and w > 100 for w in images)
        assert driver.execute_script("return performance.getEntriesByType('resource').length") == 0
        cells = driver.execute_script("return document.querySelectorAll('.scroll tbody tr').length")
        assert cells == len(rows)
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors
    finally:
        driver.quit()


def test_report_shows_outside_strings_as_text(tmp_path):
    from korvane_tools.report import ReportError, build_report

    with pytest.raises(ReportError, match="no study.csv and study.json here"):
        build_report(tmp_path)
    hostile = '<img src=x onerror="alert(1)">'
    with open(tmp_path / "study.csv", "w", newline="") as f:
        csv.writer(f).writerows([["recording", "animal", "slice", "segment", "seizure_rate"],
                                 ["r.h5", "A1", hostile, "control", "0.5"]])
    (tmp_path / "study.json").write_text(json.dumps({
        "rows": 1, "slices": 1, "animals": 1, "warnings": [f"slice {hostile} was not analysed"],
        "recordings": [{"slice": hostile, "animal": "A1", "status": "failed", "recording": "<script>x</script>.h5"}]}))
    page = build_report(tmp_path)
    assert hostile not in page and "<script>" not in page
    assert "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;" in page


def test_batch_takes_inputs_or_a_sheet(tmp_path):
    done = run_cli("batch", "--out", tmp_path / "out")
    assert done.returncode == 2 and "name the recordings either as INPUTS or with --sheet" in done.stderr
    done = run_cli("batch", tmp_path, "--out", tmp_path / "out", "--segment", "control=0:10")
    assert done.returncode == 2 and "go with --sheet" in done.stderr


def test_study_table_takes_the_reviewed_events(study, tmp_path):
    from korvane_tools.events import read_events_csv
    from korvane_tools.reviewed import make_edit, new_review, save_review
    from korvane_tools.study_sheet import StudyOptions, build_study_table

    root, out, _, rows, _ = study
    entry = json.loads((out / "study.json").read_text())["recordings"][0]
    folder = tmp_path / "analysis"
    shutil.copytree(out / entry["folder"], folder)
    sheet = [r for r in read_sheet(root / "study-sheet.csv") if r.slice == entry["slice"]]
    drug = next(e for e in read_events_csv(folder / "events.csv") if e.kind == "seizure" and 700 <= e.start_s < 1150)
    review = new_review()
    make_edit(review, "reject", drug, reviewer="tester")
    save_review(folder, review)
    document = build_study_table(sheet, {sheet[0].recording: folder}, tmp_path, StudyOptions(control="ttx"),
                                 figures=False)
    assert "1 rejected" in document["recordings"][0]["review"]
    with open(tmp_path / "study.csv", newline="") as f:
        after = {r["segment"]: r for r in csv.DictReader(f)}
    before = {r["segment"]: r for r in rows if r["slice"] == entry["slice"]}
    assert int(after["drug"]["seizure_count"]) == int(before["drug"]["seizure_count"]) - 1
    assert after["control"]["seizure_count"] == before["control"]["seizure_count"]
    assert after["drug"]["events"] == "reviewed" and before["drug"]["events"] == "detector"
    (folder / "review.json").write_text("{not json")
    document = build_study_table(sheet, {sheet[0].recording: folder}, tmp_path, StudyOptions(), figures=False)
    assert document["rows"] == 0 and "its review.json cannot be used" in document["warnings"][0]
