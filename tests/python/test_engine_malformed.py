"""The hostile-file table through the engine: where the module gives results the engine gives the
same ones; where the module fails the engine refuses the file in one line naming it. Files that may
upset the library itself are opened in a fresh interpreter each."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane
import malformed_files
from korvane_tools.engine import Recording, RecordingError
from recordings import write_recording


def engine_outcome(path, analysis):
    """(signals, events) the engine gives the whole recording, or the RecordingError."""
    with Recording(path) as rec:
        signals = rec.read(range(rec.channel_count))
        results = rec.analyze(do_analysis=analysis, max_memory=1 << 30, workers=2)
    return signals, [(r.row, r.col, r.SzTimes, r.DischargeTimes, r.SETimes) for r in results]


@pytest.mark.parametrize("name", list(malformed_files.CASES))
def test_malformed_recording_through_the_engine(name, tmp_path, capfd):
    case = malformed_files.CASES[name]
    path = case.build(tmp_path)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    try:
        module = korvane.processAllChannels(str(path), case.analysis, str(scratch))
    except Exception:  # noqa: BLE001 - any failure of the module: the engine must refuse too
        module = None
    capfd.readouterr()
    if module is None:
        with pytest.raises(RecordingError) as caught:
            engine_outcome(path, case.analysis)
        message = str(caught.value)
        assert message.startswith(f"{path}: ") and "\n" not in message and len(message) > len(str(path)) + 4
    else:
        signals, events = engine_outcome(path, case.analysis)
        assert signals.shape[0] == len(module)
        for row, result in zip(signals, module, strict=True):
            assert np.array_equal(row.view(np.uint64), np.asarray(result.signal, dtype=np.float64).view(np.uint64))
        assert events == [(r.Row, r.Col, r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes)
                          for r in module]
    assert capfd.readouterr() == ("", "")  # the engine prints nothing, whatever the file


RUNNER = textwrap.dedent("""
    import json, sys
    from korvane_tools.engine import Recording
    try:
        with Recording(sys.argv[1]) as rec:
            rec.read(range(rec.channel_count))
            outcome = {"channels": len(rec.analyze(max_memory=1 << 30))}
    except Exception as e:
        outcome = {"error": type(e).__name__, "message": str(e)}
    print("OUTCOME " + json.dumps(outcome))
""")


@pytest.fixture(scope="module")
def whole_recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("whole")
    path = write_recording(folder / "whole.h5", malformed_files.sample_raw(frames=2000, channels=4), [1, 2, 3, 4],
                                 [1, 1, 1, 1])
    return path.read_bytes()


@pytest.mark.parametrize("name", list(malformed_files.BROKEN))
def test_broken_file_is_refused_by_the_engine_in_a_fresh_interpreter(name, tmp_path, whole_recording):
    path = tmp_path / "broken.h5"
    path.write_bytes(malformed_files.BROKEN[name](whole_recording))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", RUNNER, str(path)], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-3000:]}"
    assert done.stderr == ""
    (line,) = [line for line in done.stdout.splitlines() if line.startswith("OUTCOME ")]
    outcome = json.loads(line[len("OUTCOME "):])
    if name.startswith("corrupted"):
        assert "channels" in outcome or outcome["error"] == "RecordingError", outcome
    else:
        assert outcome["error"] == "RecordingError", outcome
    if "error" in outcome:
        assert outcome["message"].startswith(f"{path}: ") and "\n" not in outcome["message"]
