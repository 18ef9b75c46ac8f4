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
    with urllib.request.urlopen(address, timeout=30) as response:
        assert response.status == 200
    base = address.split("?")[0]
    for url in (base, base + "?bokeh-session-id=forged.signature", address.replace("127.0.0.1", "localhost") + "x"):
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(url, timeout=30)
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
        address = re.search(r"http://127\.0\.0\.1:\d+/\?bokeh-session-id=\S+", line)
        assert address, line + process.stderr.read()
        with urllib.request.urlopen(address.group(0), timeout=30) as response:
            assert response.status == 200
    finally:
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=30)
    assert process.returncode == 0
    # The analysis went to a temporary folder, not into the user's current one.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["small.h5", "small.planted.json"]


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


def test_the_page_runs_only_its_own_scripts_and_its_token_is_short_lived(server):
    _, address = server
    port = int(re.search(r":(\d+)/", address).group(1))
    with urllib.request.urlopen(address, timeout=30) as response:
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
