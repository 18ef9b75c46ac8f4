"""The engine's rows of the benchmark table (bench/run.py calls these; see bench/README.md).

Per round, beside the floor of the same round: the engine's analysis of the main recording, and
`korvane peaks` on one channel and a 1-s window of it. For the large size also the 4096-channel
x 10 min x 1 kHz recording (4.9 GB, kept in /work/data) under a 4 GiB budget, its throughput
against the main recording's, and its events against processAllChannels on a recording holding
every 64th of its channels. The big measurements hold /tmp/korvane-bigmem.lock.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent
PYTHON = sys.executable
GiB = 1 << 30
MB = 1 << 20

BIG = {"channels": 4096, "seconds": 600.0, "fs": 1000.0, "seed": 7, "budget": 4 * GiB, "every": 64}
BIG_FOLDER = Path(os.environ.get("KORVANE_BENCH_DATA", "/work/data"))
LOCK = "/tmp/korvane-bigmem.lock"

MARKS = {
    "engine analyze / floor": ("<=", 0.2),
    "peaks / engine analyze": ("<=", 0.05),
    "peaks peak memory MB": ("<=", 300.0),
    "4096 ch peak memory GB, 4 GiB budget": ("<=", 4.0),
    "4096 ch throughput / main": (">=", 0.5),
    "4096 ch events identical": ("==", 1.0),
}


def say(*parts):
    print("==>", *parts, file=sys.stderr, flush=True)


def measure(*args) -> dict:
    done = subprocess.run([PYTHON, str(BENCH / "measure_engine.py"), *map(str, args)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-4000:])
        raise SystemExit(f"measurement failed: {args[0]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def _lock_holders() -> set[int]:
    """Processes holding a lock on the big-memory lock file, from /proc/locks."""
    try:
        inode = os.stat(LOCK).st_ino
        with open("/proc/locks") as locks:
            return {int(f[4]) for f in (line.split() for line in locks) if len(f) > 5 and
                    f[5].rsplit(":", 1)[-1] == str(inode)}
    except (OSError, ValueError, IndexError):
        return set()


def _ancestors() -> set[int]:
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return pids


@contextlib.contextmanager
def bigmem_lock():
    """The machine's lock for big runs, unless this process runs under it already."""
    if _lock_holders() & _ancestors():
        yield
        return
    with open(LOCK, "a") as handle:
        say(f"waiting for {LOCK}")
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


def big_recording() -> Path:
    path = BIG_FOLDER / f"rec-{BIG['channels']}ch-{int(BIG['seconds'])}s-{int(BIG['fs'])}hz-seed{BIG['seed']}.h5"
    if not path.exists():
        sys.path.insert(0, str(BENCH.parent))
        from korvane_tools import synth

        say(f"generating {path} (4.9 GB)")
        partial = path.with_name("." + path.name + ".partial")
        synth.make_recording(partial, BIG["channels"], BIG["fs"], BIG["seconds"], BIG["seed"])
        os.replace(partial, path)
        planted = synth.planted_path(partial)
        if planted.exists():
            os.replace(planted, synth.planted_path(path))
    return path


def window_channel(recording: Path) -> tuple[int, int]:
    sys.path.insert(0, str(BENCH.parent))
    from korvane_tools.engine import Recording

    with Recording(recording) as rec:
        return rec.positions[rec.channel_count // 2]


class EngineRows:
    """Collects the engine's measurements round by round and makes its rows."""

    def __init__(self, main_rec: Path, large: bool, scratch: Path) -> None:
        self.main = main_rec
        self.large = large
        self.scratch = scratch
        self.row, self.col = window_channel(main_rec)
        # A one-second window in the middle of the main recording (600 s large, 300 s small).
        self.window = (300, 301) if large else (150, 151)
        self.results: dict[str, list] = {"engine": [], "peaks": [], "big": []}
        self.big = None
        self.identity = None
        if large:
            self.big = big_recording()
            self.sample = self.big.with_name(self.big.stem + f"-every{BIG['every']}.h5")

    def round(self, first: bool) -> None:
        self.results["engine"].append(measure("analyze", self.main, "default"))
        self.results["peaks"].append(measure("peaks", self.main, self.row, self.col, *self.window))
        if self.big is not None:
            with bigmem_lock():
                events = self.scratch / "big-events.json"
                if first:
                    if not self.sample.exists():
                        say(f"writing {self.sample.name}")
                        measure("sample", self.big, self.sample, BIG["every"])
                    positions = self.scratch / "sample-positions.json"
                    positions.write_text(json.dumps(self._sample_positions()))
                    self.results["big"].append(measure("analyze", self.big, BIG["budget"], events, positions))
                    self.identity = self._identity(events)
                else:
                    self.results["big"].append(measure("analyze", self.big, BIG["budget"]))

    def _sample_positions(self):
        from korvane_tools.engine import Recording

        with Recording(self.sample) as rec:
            return rec.positions

    def _identity(self, events: Path) -> tuple[int, int]:
        module = self.scratch / "sample-events.json"
        measure("module", self.sample, module)
        ours = {(r, c): ev for r, c, ev in json.loads(events.read_text())}
        theirs = json.loads(module.read_text())
        same = sum(ours.get((r, c)) == ev for r, c, ev in theirs)
        return same, len(theirs)

    def rows(self, floor: list[dict]) -> list[tuple[str, float, str]]:
        engine, peaks = self.results["engine"], self.results["peaks"]
        med = {k: statistics.median(m["seconds"] for m in v) for k, v in self.results.items() if v}
        floor_s = statistics.median(m["seconds"] for m in floor)
        to_floor = statistics.median(e["seconds"] / f["seconds"] for e, f in zip(engine, floor, strict=True))
        rows = [
            ("engine analyze / floor", to_floor,
             f"{med['engine']:.2f} s vs floor {floor_s:.2f} s; {engine[0]['passes']} pass, "
             f"{engine[0]['workers']} workers, peak {statistics.median(m['peak_rss'] for m in engine) / MB:.0f} MB"),
            ("peaks / engine analyze", statistics.median(p["seconds"] / e["seconds"] for p, e in zip(peaks, engine, strict=True)),
             f"{med['peaks']:.3f} s for Row {self.row}, Col {self.col}, [{self.window[0]}, {self.window[1]}) s "
             f"vs {med['engine']:.2f} s"),
            ("peaks peak memory MB", statistics.median(m["peak_rss"] for m in peaks) / MB,
             "peak resident memory of the process that ran `korvane peaks`"),
        ]
        if self.big is not None:
            big = self.results["big"]
            peak = max(m["peak_rss"] for m in big)
            rows.append(("4096 ch peak memory GB, 4 GiB budget", peak / GiB,
                         f"largest over the rounds; {big[0]['passes']} passes, {big[0]['workers']} workers, "
                         f"{med['big']:.1f} s for {big[0]['samples'] / 1e9:.2f}G samples"))
            main_rate = engine[0]["samples"] / med["engine"]
            big_rate = big[0]["samples"] / med["big"]
            rows.append(("4096 ch throughput / main", big_rate / main_rate,
                         f"{big_rate / 1e6:.0f} vs {main_rate / 1e6:.0f} million samples/s (main without a budget)"))
            same, total = self.identity
            rows.append(("4096 ch events identical", same / total,
                         f"{same}/{total} channels (every {BIG['every']}th) equal to processAllChannels on a "
                         "recording of just those channels"))
        return rows
