"""The viewer on a big recording with its analysis folder, in headless Chromium.

    ./dev bench viewer RECORDING.h5 ANALYSIS_DIR [--rounds 3]

Starts ``korvane view RECORDING --analysis DIR`` once (the time until it prints its address is
reported too), then per round opens a fresh tab and measures, each from the user's action to the
page showing its result:

* page ready: the address requested until the grid's data is in the page;
* click to first trace: an electrode selected until its trace is drawn (the status line names it
  and counts a read);
* zoom to full resolution: the view set to 19 s until the status line says "full resolution";
* an edit saved: *Reject* pressed on an event until review.json holds the edit and the page no
  longer shows the event.

Marks: 2 s, 1 s, none, 0.5 s. The review.json written is removed at the end.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MARKS = {"page ready": 2.0, "click to first trace": 1.0, "zoom to full resolution": None, "an edit saved": 0.5}


def _browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    os.environ.update(SE_OFFLINE="true", SE_AVOID_STATS="true")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1100", "--no-proxy-server", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def _until(predicate, timeout=120.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return time.perf_counter()
        time.sleep(0.005)
    raise TimeoutError("the page did not get there")


def _js(driver, code, *args):
    return driver.execute_script(code, *args)


STATUS = "return Bokeh.documents.length ? Bokeh.documents[0].get_model_by_name('status').text : ''"
READY = ("return Bokeh.documents.length > 0 && Bokeh.documents[0].get_model_by_name('grid-source') !== null"
         " && Bokeh.index.roots.length > 0")
VIEW_OF = """
function find(v, name) { if (v.model.name === name) return v;
  for (const c of (v.child_views ?? [])) { const f = find(c, name); if (f) return f; } return null; }
let view = null; for (const r of Bokeh.index.roots) { view = find(r, arguments[0]); if (view) break; }
"""


def _reads(driver) -> int:
    found = re.search(r"\(read (\d+)\)", _js(driver, STATUS) or "")
    return int(found.group(1)) if found else 0


def measure(recording: Path, analysis: Path, rounds: int) -> dict:
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    summary = json.loads((analysis / "summary.json").read_text())
    events = {}
    for line in (analysis / "events.csv").read_text().splitlines()[1:]:
        row, col, kind, start, end = line.split(",")[:5]
        events.setdefault((int(row), int(col)), []).append((float(start), float(end)))
    chosen = [(e["row"], e["col"]) for e in summary["most_active"]][:rounds]
    started = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-m", "korvane_tools", "view", str(recording), "--analysis",
                                str(analysis), "--reviewer", "bench"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    found: dict[str, list[float]] = {k: [] for k in MARKS}
    try:
        line = process.stdout.readline()
        start_s = time.perf_counter() - started
        address = re.search(r"http://\S+", line).group(0)
        driver = _browser()
        try:
            for k in range(rounds):
                if k:
                    driver.switch_to.new_window("tab")
                t0 = time.perf_counter()
                driver.get(address)
                found["page ready"].append(_until(lambda: _js(driver, READY)) - t0)
                row, col = chosen[k % len(chosen)]
                t0 = time.perf_counter()
                _js(driver, "const s = Bokeh.documents[0].get_model_by_name('grid-source');"
                            "const i = s.data.row.findIndex((r, j) => r === arguments[0] && s.data.col[j] === arguments[1]);"
                            "s.selected.indices = [i];", row, col)
                shown = f"Row {row}, Col {col}"
                found["click to first trace"].append(
                    _until(lambda shown=shown: shown in (_js(driver, STATUS) or "") and _reads(driver) > 0) - t0)
                start, end = events[(row, col)][0]
                before = _reads(driver)
                t0 = time.perf_counter()
                _js(driver, "const r = Bokeh.documents[0].get_model_by_name('trace').x_range;"
                            "r.start = arguments[0] - 2; r.end = arguments[0] + 17;", start)
                found["zoom to full resolution"].append(
                    _until(lambda before=before: _reads(driver) > before and "full resolution" in _js(driver, STATUS))
                    - t0)
                x, y = _js(driver, VIEW_OF + "const box = view.canvas_view.el.getBoundingClientRect();"
                           "return [box.left + view.frame.x_scale.compute(arguments[1]),"
                           " box.top + view.frame.bbox.top + view.frame.bbox.height / 2];", "trace", start + 0.5)
                action = ActionBuilder(driver)
                action.pointer_action.move_to_location(int(x), int(y))
                action.pointer_action.click()
                action.perform()
                _until(lambda: "Selected:" in _js(driver, "return Bokeh.documents[0].get_model_by_name('selected').text"))
                edits = len(json.loads((analysis / "review.json").read_text())["edits"]) \
                    if (analysis / "review.json").exists() else 0
                t0 = time.perf_counter()
                _js(driver, VIEW_OF + "view.button_el.click();", "reject")

                def saved(start=start, edits=edits) -> bool:
                    try:
                        done = len(json.loads((analysis / "review.json").read_text())["edits"]) > edits
                    except (OSError, ValueError):
                        return False
                    shown = _js(driver, "return Array.from(Bokeh.documents[0].get_model_by_name('event-spans')"
                                        ".data.left)")
                    return done and start not in shown

                found["an edit saved"].append(_until(saved) - t0)
        finally:
            driver.quit()
    finally:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
        (analysis / "review.json").unlink(missing_ok=True)
    return {"start": start_s, "rows": found}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="bench viewer")
    parser.add_argument("recording", type=Path)
    parser.add_argument("analysis", type=Path)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    load = os.getloadavg()[0]
    result = measure(args.recording, args.analysis, max(1, args.rounds))
    size = args.recording.stat().st_size / 1e9
    print(f"korvane view {args.recording.name} ({size:.1f} GB) with its analysis folder; load average {load:.1f} "
          f"at the start, {os.getloadavg()[0]:.1f} at the end; median of {args.rounds} rounds, each in a new tab")
    print(f"viewer started (address printed) in {result['start']:.2f} s")
    print("| row | median | rounds | mark | met |")
    print("|---|---|---|---|---|")
    for name, values in result["rows"].items():
        mark = MARKS[name]
        median = statistics.median(values)
        met = "-" if mark is None else ("yes" if median <= mark else "**no**")
        print(f"| {name} | {median:.2f} s | {', '.join(f'{v:.2f}' for v in values)} | "
              f"{'-' if mark is None else f'<= {mark:g} s'} | {met} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
