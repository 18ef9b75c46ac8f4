"""The review viewer in a real headless browser, its access rules, and its reading child.

Needs the engine (korvane_tools._engine), Bokeh, Selenium and Debian's chromium and chromium-driver.
"""

import base64
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

pytest.importorskip("korvane_tools._engine", reason="the viewer reads through the engine, korvane_tools._engine")
pytest.importorskip("bokeh", reason="the viewer needs bokeh")

from korvane_tools import synth  # noqa: E402
from korvane_tools.viewer import ReaderChild, ReaderError  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


@pytest.fixture(scope="module")
def analysed(tmp_path_factory):
    """A 1024-channel recording with events, analysed by 'korvane analyze'."""
    root = tmp_path_factory.mktemp("view")
    recording = root / "grid1024.h5"
    synth.make_recording(recording, 1024, 100.0, 200.0, 11)
    out = root / "analysis"
    subprocess.run([sys.executable, "-m", "korvane_tools", "analyze", str(recording), "--out", str(out), "--quiet"],
                   check=True, capture_output=True)
    return recording, out


@contextlib.contextmanager
def _served(recording, out):
    """``korvane view`` of a recording and its analysis: (process, printed address)."""
    process = subprocess.Popen([sys.executable, "-m", "korvane_tools", "view", str(recording), "--analysis", str(out)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    address = None
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        line = process.stdout.readline()
        found = re.search(r"http://\S+", line)
        if found:
            address = found.group(0)
            break
    if address is None:
        process.kill()
        pytest.fail(f"korvane view printed no address: {process.stderr.read()}")
    try:
        yield process, address
    finally:
        process.send_signal(signal.SIGINT)
        # communicate reads what is left on both pipes and closes them.
        try:
            process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()


@pytest.fixture(scope="module")
def server(analysed):
    with _served(*analysed) as served:
        yield served


@pytest.fixture(scope="module")
def browser():
    if not (CHROMIUM and CHROMEDRIVER):
        pytest.skip("needs Debian's chromium and chromium-driver")
    webdriver = pytest.importorskip("selenium.webdriver", reason="needs selenium")
    from selenium.webdriver.chrome.service import Service

    # Browser and driver are named, so Selenium has nothing to look up or download.
    saved = {k: os.environ.get(k) for k in ("SE_OFFLINE", "SE_AVOID_STATS")}
    os.environ.update(SE_OFFLINE="true", SE_AVOID_STATS="true")

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # Loopback only: no host name resolves but the local ones, and none of the browser's own
    # background traffic (updates, sync, metrics, prefetching) is started.
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1100", "--no-proxy-server", "--no-first-run", "--no-pings",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-default-apps", "--disable-domain-reliability", "--dns-prefetch-disable",
                     "--disable-client-side-phishing-detection", "--metrics-recording-only",
                     "--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication",
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        yield driver
        driver.quit()
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def _open(url, timeout=30):
    """``url`` opened as a browser would: cookies kept from one response to the next request."""
    import http.cookiejar

    return urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar())).open(
        url, timeout=timeout)


def _wait(predicate, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    pytest.fail(f"timed out waiting for {what}")


MODEL = "return Bokeh.documents.length ? (Bokeh.documents[0].get_model_by_name(arguments[0]) || null) : null"
GRID_POINT = """
function find(v) { if (v.model.name === 'grid') return v;
  for (const c of (v.child_views ?? [])) { const f = find(c); if (f) return f; } return null; }
let g = null; for (const r of Bokeh.index.roots) { g = find(r); if (g) break; }
const box = g.canvas_view.el.getBoundingClientRect();
return [box.left + g.frame.x_scale.compute(arguments[0]), box.top + g.frame.y_scale.compute(arguments[1])];
"""


def _status(driver):
    return driver.execute_script("return Bokeh.documents[0].get_model_by_name('status').text")


def _reads(driver):
    found = re.search(r"\(read (\d+)\)", _status(driver))
    return int(found.group(1)) if found else 0


def test_page_grid_click_shaded_events_and_zoom_read(server, analysed, browser):
    from selenium.webdriver.common.action_chains import ActionChains

    _, address = server
    recording, out = analysed
    browser.get(address)
    _wait(lambda: browser.execute_script(MODEL, "grid-source") is not None, what="the page's document")
    positions = browser.execute_script("const d = Bokeh.documents[0].get_model_by_name('grid-source').data;"
                                       "return [Array.from(d.row), Array.from(d.col)]")
    assert len(positions[0]) == 1024

    summary = json.loads((out / "summary.json").read_text())
    row, col = summary["most_active"][0]["row"], summary["most_active"][0]["col"]
    channel = next(c for c in json.loads((out / "events.json").read_text())["channels"]
                   if (c["row"], c["col"]) == (row, col))
    expected = sum(len(v) for v in channel["events"].values())
    assert expected > 0
    x, y = browser.execute_script(GRID_POINT, col, row)
    ActionChains(browser).move_by_offset(x, y).click().perform()
    _wait(lambda: f"Row {row}, Col {col}" in _status(browser) and _reads(browser) > 0, what="the clicked trace")
    spans = browser.execute_script("return Bokeh.documents[0].get_model_by_name('event-spans').data.left.length")
    assert spans == expected
    before = _reads(browser)
    assert "envelope" in _status(browser) or "full resolution" in _status(browser)

    # Zoom in on the first event: the samples in view are read again, at full resolution.
    start = channel["events"]["seizure"][0][0] if channel["events"]["seizure"] else 150.0
    browser.execute_script("const r = Bokeh.documents[0].get_model_by_name('trace').x_range;"
                           "r.start = arguments[0]; r.end = arguments[0] + 20;", start)
    _wait(lambda: _reads(browser) > before and "full resolution" in _status(browser), what="a read after the zoom")
    assert "2001 samples at full resolution" in _status(browser)
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []


def test_only_the_printed_address_opens_the_page(server):
    process, address = server
    with _open(address) as response:
        assert response.status == 200 and response.url.endswith("/")
    root = address.split("/open")[0] + "/"
    for url in (root, root + "?bokeh-session-id=forged.signature", address + "x", address.split("?")[0]):
        with pytest.raises(urllib.error.HTTPError) as refused:
            _open(url)
        refused.value.close()
        assert refused.value.code == 403
    # Listening on the loopback address only.
    port = int(re.search(r":(\d+)/", address).group(1))
    listening = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if os.path.exists(table):
            with open(table) as handle:
                for line in handle.readlines()[1:]:
                    local, state = line.split()[1], line.split()[3]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        listening.append(local.rsplit(":", 1)[0])
    assert listening == ["0100007F"]


def test_reader_child_crash_and_hang_become_errors_and_the_next_read_works(analysed, tmp_path):
    recording, _ = analysed
    reader = ReaderChild(str(recording), timeout=60)
    try:
        facts = reader.call("facts")
        assert facts["channels"] == 1024
        # A crash inside the library, as a bad file would cause it: the child dies mid-request.
        pid = facts["pid"]
        result = {}

        def slow_read():
            try:
                result["value"] = reader.call("segment", 0, 0, 20000, 20000)
            except ReaderError as exc:
                result["error"] = exc

        os.kill(pid, signal.SIGSTOP)
        worker = threading.Thread(target=slow_read)
        worker.start()
        # The request must be under way before the child dies: the call holds the reader's lock
        # from before it sends until the answer, and a loaded machine may start the thread late.
        deadline = time.monotonic() + 30
        while not reader._lock.locked() and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.5)
        os.kill(pid, signal.SIGSEGV)
        os.kill(pid, signal.SIGCONT)
        worker.join(60)
        assert "signal 11" in str(result.get("error")), result
        # The next request starts a new child.
        again = reader.call("facts")
        assert again["channels"] == 1024 and again["pid"] != pid
    finally:
        reader.close()

    fifo = tmp_path / "pipe.h5"
    os.mkfifo(fifo)
    hanging = ReaderChild(str(fifo), timeout=3)
    try:
        started = time.monotonic()
        with pytest.raises(ReaderError):
            hanging.call("facts")
        assert time.monotonic() - started < 30
    finally:
        hanging.close()


def test_without_an_analysis_folder_the_recording_is_analysed_first(tmp_path):
    recording = tmp_path / "small.h5"
    synth.make_recording(recording, 9, 100.0, 170.0, 3)
    process = subprocess.Popen([sys.executable, "-m", "korvane_tools", "view", str(recording), "--quiet"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        line = process.stdout.readline()
        address = re.search(r"http://127\.0\.0\.1:\d+/open\?key=\S+", line)
        assert address, line + process.stderr.read()
        with _open(address.group(0)) as response:
            assert response.status == 200
    finally:
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    assert process.returncode == 0
    # The analysis is kept in the folder it names, where the reviewer's edits go too.
    folder = tmp_path / "small-analysis"
    assert f"analysis saved in {folder}" in err
    assert (folder / "events.json").is_file() and (folder / "means.npz").is_file()
    # Viewed again, the analysis there is taken as it is.
    stamp = (folder / "events.json").stat().st_mtime_ns
    process = subprocess.Popen([sys.executable, "-m", "korvane_tools", "view", str(recording), "--quiet"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        assert "open" in process.stdout.readline()
    finally:
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    assert f"the analysis in {folder} is taken" in err and (folder / "events.json").stat().st_mtime_ns == stamp


def test_an_analysis_of_another_recording_is_refused(analysed, tmp_path):
    _, out = analysed
    other = tmp_path / "other.h5"
    synth.make_recording(other, 9, 100.0, 30.0, 3)
    done = subprocess.run([sys.executable, "-m", "korvane_tools", "view", str(other), "--analysis", str(out)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert done.stderr.strip().startswith("korvane: error: the analysis is of another recording: 1024 electrode")


HOSTILE = "<img src=x onerror=window.pwned=1>"
FIND_TAG = """
function walk(node, tag) { let n = 0;
  for (const el of node.querySelectorAll('*')) { if (el.localName === tag) n++; if (el.shadowRoot) n += walk(el.shadowRoot, tag); }
  return n; }
return walk(document, arguments[0]);
"""


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    """A small analysed recording whose file name is markup that runs script when parsed as HTML."""
    root = tmp_path_factory.mktemp("hostile")
    recording = root / f"{HOSTILE}.h5"
    synth.make_recording(recording, 16, 100.0, 60.0, 5)
    out = root / "analysis"
    subprocess.run([sys.executable, "-m", "korvane_tools", "analyze", str(recording), "--out", str(out), "--quiet"],
                   check=True, capture_output=True)
    return recording, out


def test_a_file_name_made_of_markup_is_shown_as_text(hostile, browser):
    with _served(*hostile) as (_, address):
        browser.get(address)
        _wait(lambda: browser.execute_script(MODEL, "grid-source") is not None, what="the page's document")
        _wait(lambda: browser.execute_script(FIND_TAG, "h3"), what="the rendered title")
        assert browser.execute_script(FIND_TAG, "img") == 0
        assert browser.execute_script("return window.pwned === undefined")
        shown = browser.execute_script("""
            function text(node) { let t = ''; for (const el of node.querySelectorAll('h3')) t += el.textContent;
              for (const el of node.querySelectorAll('*')) if (el.shadowRoot) t += text(el.shadowRoot); return t; }
            return text(document);""")
        assert shown == f"{HOSTILE}.h5"
        assert browser.title == f"korvane view: {HOSTILE}.h5"
        assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
        # Leave the page while its server runs: the other tests' pages see none of its log.
        browser.get("about:blank")
        browser.get_log("browser")


def test_the_page_runs_only_its_own_scripts_and_its_token_is_short_lived(server):
    _, address = server
    port = int(re.search(r":(\d+)/", address).group(1))
    with _open(address) as response:
        policy = response.headers["Content-Security-Policy"]
        page = response.read()
        assert response.headers["Referrer-Policy"] == "no-referrer"
    directives = dict(d.strip().split(" ", 1) for d in policy.split(";"))
    assert directives["default-src"] == "'none'"
    assert directives["connect-src"] == f"'self' ws://127.0.0.1:{port} ws://localhost:{port}"
    assert "unsafe" not in directives["script-src"]
    # Exactly the page's own inline scripts are allowed, by their hash.
    inline = re.findall(rb"<script\b(?![^>]*\bsrc=)[^>]*>(.*?)</script>", page, re.S)
    assert inline
    allowed = set(directives["script-src"].split()[1:])
    assert allowed == {"'sha256-" + base64.b64encode(hashlib.sha256(s).digest()).decode() + "'" for s in inline}
    # The session token opens the page's connection within minutes, not days.
    token = re.search(rb'"token":"([^"]+)"', page).group(1).decode()
    body = token.split(".")[0]
    payload = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
    assert 0 < payload["session_expiry"] - time.time() <= 300


def test_outside_strings_in_status_and_errors_are_text(hostile, monkeypatch):
    from bokeh.document import Document

    from korvane_tools.viewer import Viewer, load_analysis, make_document

    recording, out = hostile
    analysis = load_analysis(out)
    (first, entry), (second, other) = list(analysis["channels"].items())[:2]
    entry["diagnostics"] = {**entry["diagnostics"], "has_baseline": True, "baseline_pass": HOSTILE,
                            "baseline_start": 0.0, "baseline_end": 10.0}
    other["diagnostics"] = None  # this one is analysed by the reading child: which fails
    viewer = Viewer(str(recording), analysis)
    try:
        doc = Document()
        make_document(viewer)(doc)
        grid = doc.get_model_by_name("grid-source")
        positions = list(zip(grid.data["row"], grid.data["col"], strict=True))
        grid.selected.indices = [positions.index(first)]
        for callback in list(doc.session_callbacks):  # the read of the samples in view
            callback.callback()
        status = doc.get_model_by_name("status").text
        assert "pass &lt;img src=x onerror=window.pwned=1&gt;" in status
        def failing(*args):
            raise ReaderError(f"{HOSTILE}.h5 failed")

        monkeypatch.setattr(viewer.reader, "call", failing)
        grid.selected.indices = [positions.index(second)]
        error = doc.get_model_by_name("error").text
        assert error == "<b>Could not read:</b> &lt;img src=x onerror=window.pwned=1&gt;.h5 failed"
        assert "&lt;img" in doc.get_model_by_name("title").text
    finally:
        viewer.close()


def _page_driver(viewer):
    """A page's document built as the server builds it, driven from Python: select, tap, click."""
    from bokeh.document import Document
    from bokeh.events import ButtonClick, Tap

    from korvane_tools.viewer import make_document

    doc = Document()
    make_document(viewer)(doc)
    model = doc.get_model_by_name

    class Page:
        document = doc

        def select(self, row, col):
            grid = model("grid-source")
            positions = list(zip(grid.data["row"], grid.data["col"], strict=True))
            grid.selected.indices = [positions.index((row, col))]
            self.read()

        def read(self):
            for callback in list(doc.session_callbacks):  # the read of the samples in view
                callback.callback()

        def tap(self, x):
            model("trace")._trigger_event(Tap(model("trace"), x=x, y=0.0))

        def click(self, name):
            model(name)._trigger_event(ButtonClick(model(name)))

        def spans(self):
            data = model("event-spans").data
            return sorted(zip(data["left"], data["kind"], data["source"], strict=True))

        def text(self, name):
            return model(name).text

    return Page()


@pytest.fixture
def edited(tmp_path):
    """A small analysed recording with events, in a folder of its own for each test."""
    recording = tmp_path / "edit.h5"
    synth.make_recording(recording, 16, 100.0, 330.0, 4, propagation=synth.Spread(0.3, 120.0, 60.0))
    out = tmp_path / "analysis"
    subprocess.run([sys.executable, "-m", "korvane_tools", "analyze", str(recording), "--out", str(out), "--quiet"],
                   check=True, capture_output=True)
    return recording, out


def test_edits_are_saved_at_once_and_shown_again_after_a_restart(edited):
    from korvane_tools.reviewed import analysis_events, load_review
    from korvane_tools.viewer import Viewer, load_analysis

    recording, out = edited
    detected = [e for e in analysis_events(out, False)[0] if e.kind == "seizure"]
    first, second = detected[0], next(e for e in detected[1:] if (e.row, e.col) == (detected[0].row, detected[0].col))
    row, col = first.row, first.col
    viewer = Viewer(str(recording), load_analysis(out), reviewer="ana")
    try:
        page = _page_driver(viewer)
        page.select(row, col)
        shown = page.spans()
        assert (first.start_s, "seizure", "detector") in shown
        # Reject the first event: gone from the page and in review.json at once.
        page.tap((first.start_s + first.end_s) / 2)
        assert "Selected: seizure" in page.text("selected")
        page.click("reject")
        assert all(s != first.start_s for s, _, _ in page.spans())
        saved = load_review(out)
        assert [(e["op"], e["reviewer"], e["event"]["start_s"]) for e in saved["edits"]] == [
            ("reject", "ana", first.start_s)]
        # Relabel the second, then drag its start 2 s earlier.
        page.tap((second.start_s + second.end_s) / 2)
        page.document.get_model_by_name("kind-select").value = "status_epilepticus"
        page.click("relabel")
        box = page.document.get_model_by_name("edit-box")
        box.left = second.start_s - 2.0
        page.click("bounds")
        # Draw a missed event late in the recording.
        trace = page.document.get_model_by_name("trace")
        trace.x_range.start, trace.x_range.end = 300.0, 330.0
        page.click("draw")
        box.left, box.right = 310.004, 315.0
        page.document.get_model_by_name("kind-select").value = "discharge"
        page.click("add")
        # Undo takes back the last edit of this page: the added event.
        page.click("undo")
        assert [e["op"] for e in load_review(out)["edits"]] == ["reject", "relabel", "bounds", "add", "undo"]
        page.click("undo")       # and the bounds
        page.click("draw")
        box.left, box.right = 310.0, 315.0
        page.click("add")
        assert "reviewed: 0 accepted, 1 rejected, 1 added, 1 changed" in page.text("review-status")
        summary = json.loads((out / "summary.json").read_text())
        assert summary["review"]["text"] == "reviewed: 0 accepted, 1 rejected, 1 added, 1 changed"
        # Only the events in view are sent to the page.
        assert page.spans() == [(310.0, "discharge", "review")]
        trace.x_range.start, trace.x_range.end = 0.0, 330.0
        page.read()
        before = page.spans()
    finally:
        viewer.close()
    assert (310.0, "discharge", "review") in before
    assert (second.start_s, "status epilepticus", "review") in before
    # A new viewer on the folder shows the same edits.
    viewer = Viewer(str(recording), load_analysis(out))
    try:
        page = _page_driver(viewer)
        page.select(row, col)
        trace = page.document.get_model_by_name("trace")
        trace.x_range.start, trace.x_range.end = 0.0, 330.0
        page.read()
        assert page.spans() == before
    finally:
        viewer.close()


def test_two_pages_of_one_viewer_keep_their_own_state(edited):
    from korvane_tools.viewer import Viewer, load_analysis

    recording, out = edited
    viewer = Viewer(str(recording), load_analysis(out))
    try:
        one, two = _page_driver(viewer), _page_driver(viewer)
        busiest = sorted(viewer.analysis["channels"], key=lambda p: -len(viewer.analysis["channels"][p]["events"]["seizure"]))
        a, b = busiest[:2]
        one.select(*a)
        two.select(*b)
        assert f"Row {a[0]}, Col {a[1]}" in one.text("status") and f"Row {b[0]}, Col {b[1]}" in two.text("status")
        # An edit on one page; undo on the other takes back only that page's own edits: none.
        left = one.spans()[0][0]
        one.tap(left + 0.5)
        one.click("reject")
        two.click("undo")
        assert "Nothing of this page's to undo" in two.text("selected")
        assert all(s != left for s, _, _ in one.spans())
        one.click("undo")
        assert one.spans()[0][0] == left
    finally:
        viewer.close()


VIEW_OF = """
function find(v, name) { if (v.model.name === name) return v;
  for (const c of (v.child_views ?? [])) { const f = find(c, name); if (f) return f; } return null; }
let view = null; for (const r of Bokeh.index.roots) { view = find(r, arguments[0]); if (view) break; }
"""
CLICK = VIEW_OF + "view.button_el.click(); return true;"
TRACE_POINT = VIEW_OF + """
const box = view.canvas_view.el.getBoundingClientRect();
return [box.left + view.frame.x_scale.compute(arguments[1]), box.top + view.frame.bbox.top + view.frame.bbox.height / 2];
"""


def _text(driver, name):
    return driver.execute_script("return Bokeh.documents[0].get_model_by_name(arguments[0]).text", name)


def _select_in_page(driver, row, col):
    driver.execute_script("const s = Bokeh.documents[0].get_model_by_name('grid-source');"
                          "const i = s.data.row.findIndex((r, k) => r === arguments[0] && s.data.col[k] === arguments[1]);"
                          "s.selected.indices = [i];", row, col)
    _wait(lambda: f"Row {row}, Col {col}" in _status(driver) and _reads(driver) > 0, what=f"the trace of {row}, {col}")


def test_two_tabs_keep_their_own_electrode_and_an_edit_reaches_review_json(server, analysed, browser):
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    _, address = server
    recording, out = analysed
    summary = json.loads((out / "summary.json").read_text())
    (a_row, a_col), (b_row, b_col) = [(e["row"], e["col"]) for e in summary["most_active"][2:4]]
    browser.get(address)
    _wait(lambda: browser.execute_script(MODEL, "grid-source") is not None, what="the first tab's document")
    first = browser.current_window_handle
    _select_in_page(browser, a_row, a_col)
    browser.switch_to.new_window("tab")
    second = browser.current_window_handle
    try:
        browser.get(address)
        _wait(lambda: browser.execute_script(MODEL, "grid-source") is not None, what="the second tab's document")
        assert "Click an electrode" in _status(browser)     # a page of its own, not the first tab's
        _select_in_page(browser, b_row, b_col)
        browser.switch_to.window(first)
        assert f"Row {a_row}, Col {a_col}" in _status(browser)
        # Click the first event on the trace, reject it: review.json holds it, the page drops it.
        left = browser.execute_script("return Bokeh.documents[0].get_model_by_name('event-spans').data.left[0]")
        browser.execute_script("const r = Bokeh.documents[0].get_model_by_name('trace').x_range;"
                               "r.start = arguments[0] - 5; r.end = arguments[0] + 25;", left)
        _wait(lambda: "full resolution" in _status(browser), what="the zoomed trace")
        x, y = browser.execute_script(TRACE_POINT, "trace", left + 0.5)
        action = ActionBuilder(browser)
        action.pointer_action.move_to_location(int(x), int(y))
        action.pointer_action.click()
        action.perform()
        _wait(lambda: "Selected:" in _text(browser, "selected"), what="the event selected")
        browser.execute_script(CLICK, "reject")
        _wait(lambda: (out / "review.json").exists() and '"reject"' in (out / "review.json").read_text(),
              what="review.json")
        _wait(lambda: left not in browser.execute_script(
            "return Array.from(Bokeh.documents[0].get_model_by_name('event-spans').data.left)"), what="the span gone")
        assert "1 rejected" in _text(browser, "review-status")
        browser.switch_to.window(second)
        assert f"Row {b_row}, Col {b_col}" in _status(browser)
        assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    finally:
        browser.switch_to.window(second)
        browser.close()
        browser.switch_to.window(first)


def test_detection_review_windows_verdicts_and_estimates_in_summary(edited):
    from korvane_tools.reviewed import load_review
    from korvane_tools.viewer import Viewer, load_analysis

    recording, out = edited
    viewer = Viewer(str(recording), load_analysis(out), reviewer="ana")
    try:
        page = _page_driver(viewer)
        given = {"event": 0, "empty": 0}
        while sum(given.values()) < 6 or not all(given.values()):
            page.click("next-window")
            page.read()
            window = page.document.get_model_by_name("window-box")
            assert window.visible
            stratum = "event" if "is it one?" in page.text("detection-review") else "empty"
            # The window's electrode is on the trace, the window in view.
            trace = page.document.get_model_by_name("trace")
            assert trace.x_range.start <= window.left <= window.right <= trace.x_range.end
            assert page.document.get_model_by_name("hit").disabled == (stratum == "empty")
            page.click("hit" if stratum == "event" else "nothing_missed")
            given[stratum] += 1
        assert given["event"] and given["empty"]
        text = page.text("detection-review")
        assert "precision 100 % (95 % interval" in text and "recall 100 %" in text
    finally:
        viewer.close()
    saved = load_review(out)["detection_review"]
    assert len(saved["verdicts"]) == sum(given.values()) and {v["reviewer"] for v in saved["verdicts"].values()} == {"ana"}
    summary = json.loads((out / "summary.json").read_text())["detection_review"]
    assert summary["hits"] == given["event"] and summary["precision"] == 1.0
    assert summary["precision_ci95"][0] < 1.0 == summary["precision_ci95"][1]


def test_neighbours_spectrogram_and_replay(edited):
    from korvane_tools.viewer import Viewer, load_analysis

    recording, out = edited
    viewer = Viewer(str(recording), load_analysis(out))
    try:
        page = _page_driver(viewer)
        row, col = sorted(viewer.analysis["channels"])[5]
        page.document.get_model_by_name("show-stacked").active = True
        page.document.get_model_by_name("show-spectrogram").active = True
        page.select(row, col)
        trace = page.document.get_model_by_name("trace")
        trace.x_range.start, trace.x_range.end = 150.0, 190.0
        page.read()
        stacked = page.document.get_model_by_name("stacked-source").data
        near = {(r, c) for r, c in viewer.analysis["channels"] if abs(r - row) <= 1 and abs(c - col) <= 1}
        assert len(stacked["xs"]) == len(near) and f"R{row}C{col} (shown)" in stacked["label"]
        image = page.document.get_model_by_name("spectrogram-source").data
        assert len(image["image"]) == 1 and image["dh"] == [50.0]        # up to the Nyquist frequency at 100 Hz
        assert image["x"][0] == pytest.approx(150.0, abs=2.0) and image["x"][0] + image["dw"][0] == pytest.approx(
            190.0, abs=2.0)
        # The replay, built when asked for: the slider walks the grid through time.
        replay = page.document.get_model_by_name("replay-source")
        assert replay.data["activity"] == [] and not page.document.get_model_by_name("replay").visible
        page.document.get_model_by_name("show-replay").active = True
        slider = page.document.get_model_by_name("replay-slider")
        seen = []
        for value in range(0, 200, 5):
            slider.value = value
            seen.append(max(replay.data["activity"]))
        assert max(seen) > 0.5 and min(seen) == 0.0
        assert "Activity per electrode," in page.document.get_model_by_name("replay").title.text
    finally:
        viewer.close()


def test_hfos_of_the_electrode_in_view_are_shaded_and_band_marks_stop_at_nyquist(edited):
    from korvane_tools.hfo import HFO_FILE, Hfo, hfo_csv
    from korvane_tools.viewer import Viewer, load_analysis

    recording, out = edited
    row, col = sorted(load_analysis(out)["channels"])[5]
    other = sorted(load_analysis(out)["channels"])[6]
    # (electrode, band, onset, offset): the chosen electrode's HFOs before, across the start of,
    # inside and after the window [150, 190] s, and one of another electrode inside it.
    rows = [((row, col), "ripple", 100.0, 100.05), ((row, col), "ripple", 149.98, 150.02),
            ((row, col), "fast_ripple", 170.0, 170.03), ((row, col), "ripple", 195.0, 195.04),
            (other, "ripple", 160.0, 160.05)]
    (out / HFO_FILE).write_text(hfo_csv([Hfo(r, c, band, on, off, off - on, 120.0, 5, 0.2)
                                         for (r, c), band, on, off in rows]))
    viewer = Viewer(str(recording), load_analysis(out))
    try:
        page = _page_driver(viewer)
        page.document.get_model_by_name("show-spectrogram").active = True
        page.select(row, col)
        trace = page.document.get_model_by_name("trace")
        trace.x_range.start, trace.x_range.end = 150.0, 190.0
        page.read()
        shaded = page.document.get_model_by_name("hfo-spans").data
        assert list(zip(shaded["left"], shaded["label"], strict=True)) == [(149.98, "HFO, ripple"),
                                                                           (170.0, "HFO, fast ripple")]
        assert len(set(shaded["color"])) == 2 and not set(shaded["color"]) & {"#d62728", "#1f77b4", "#6a1b9a"}
        strips = page.document.get_model_by_name("hfo-strips")
        assert any(strips in item.renderers for item in page.document.get_model_by_name("legend").items)
        # At 100 Hz the spectrogram reaches 50 Hz: delta to beta are marked, gamma and above are not.
        bands = page.document.get_model_by_name("spectrogram-bands").data
        assert bands["label"] == ["delta 1-4 Hz", "theta 4-8 Hz", "alpha 8-13 Hz", "beta 13-30 Hz"]
        assert bands["lo"] == [1.0, 4.0, 8.0, 13.0] and bands["hi"] == [4.0, 8.0, 13.0, 30.0]
    finally:
        viewer.close()


@pytest.mark.parametrize("first, stop", [(0, 50), (0, 3000), (100, 2101), (0, 23000), (12345, 33000), (30000, 33000)])
def test_one_read_for_trace_and_variance_gives_what_the_two_reads_give(edited, first, stop):
    import numpy as np

    from korvane_tools.channel_figure import trace_segment, variance_segment
    from korvane_tools.engine import Recording
    from korvane_tools.viewer import view_segment

    recording, _ = edited
    with Recording(recording) as rec:
        stop = min(stop, rec.frames)
        segment, variance = view_segment(rec, 3, first, stop)
        want_segment, want_variance = trace_segment(rec, 3, first, stop), variance_segment(rec, 3, first, stop)
    assert segment.keys() == want_segment.keys()
    for key in segment:
        assert np.array_equal(segment[key], want_segment[key]), key
    assert np.array_equal(variance["t"], want_variance["t"])
    assert np.array_equal(variance["v"], want_variance["v"], equal_nan=True)
