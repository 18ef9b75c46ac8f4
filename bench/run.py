"""Benchmarks of korvane and tavrel against what a user would otherwise do.

    ./dev bench [--size small|large] [--repeats N]

Generates its recordings once (cached in build/bench-data/<size>), builds the native detector
benchmark into build/bench, then measures in rounds: every round runs each measurement once, in
a fresh process, so the measurements interleave and meet the same machine state. Each row of
the table is the median over the rounds. See bench/README.md for what every row means.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
sys.path.insert(0, str(BENCH))
PYTHON = sys.executable
MB = 1024 * 1024

# (channels, seconds) of the main recording and of the recording shared with the NumPy peer,
# all at 1 kHz. The large main recording is 1024 channels x 10 minutes, 614.4 million samples.
SIZES = {
    "small": {"main": (64, 300.0), "peer": (64, 300.0)},
    "large": {"main": (1024, 600.0), "peer": (60, 600.0)},
}
FS = 1000.0
SEED = 7
TRACE_SAMPLES = 10_000_000
DETECTOR_MINUTES = (10, 30, 60)

# Each row's mark: a comparison and a bound on the row's figure. The marks of the module's speed
# are for the large size on this machine's 15 cores; the small size shows the same rows.
MARKS = {
    "end to end / floor": ("<=", 0.25),
    "end to end / floor, 2 cores": ("<=", 0.6),
    "do_analysis False / floor": ("<=", 1.5),
    "detector ns/sample per core": ("<=", 8.0),
    "detector ns/sample spread": ("<=", 1.30),
    "NumPy peer / korvane": (">=", 50.0),
    "analyze_signal / 2 x find_peaks": ("<=", 1.0),
    "peak memory B/sample": ("<=", 10.5),
}
TWO_CORES = 2


def say(*parts):
    print("==>", *parts, file=sys.stderr, flush=True)


def recording(folder: Path, channels: int, seconds: float) -> Path:
    """A cached synthetic recording; generated (atomically) only when missing."""
    path = folder / f"rec-{channels}ch-{int(seconds)}s-{int(FS)}hz-seed{SEED}.h5"
    if not path.exists():
        sys.path.insert(0, str(ROOT))
        from korvane_tools import synth

        say(f"generating {path.name} ({channels * seconds * FS / 1e6:.1f} million samples)")
        folder.mkdir(parents=True, exist_ok=True)
        synth.make_recording(path, channels, FS, seconds, SEED)
    return path


def build_native() -> Path | None:
    """bench_detector in build/bench; None (with the reason) when it cannot be built."""
    build = ROOT / "build" / "bench"
    venv = ROOT / ".venv" / "bin"
    cmake = shutil.which("cmake", path=str(venv)) or shutil.which("cmake")
    ninja = shutil.which("ninja", path=str(venv)) or shutil.which("ninja")
    if cmake is None:
        say("cmake not found: the detector row is left out")
        return None
    # The "bench" preset of CMakePresets.json: a Release build in build/bench.
    configure = [cmake, "--preset", "bench", "-S", str(ROOT)]
    if ninja:
        configure.append(f"-DCMAKE_MAKE_PROGRAM={ninja}")
    run_quiet(configure)
    run_quiet([cmake, "--build", str(build), "--target", "bench_detector", "bench_reader_extraction"])
    return build / "bench" / "bench_detector"


def extraction_lines(detector_binary: Path | None) -> list[str]:
    """bench_reader_extraction's lines: the reader's extraction against the channel-by-channel
    walk, for reference (no mark)."""
    if detector_binary is None:
        return []
    done = subprocess.run([str(detector_binary.with_name("bench_reader_extraction"))], capture_output=True,
                          text=True, check=True)
    return done.stdout.splitlines()


def run_quiet(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"failed: {' '.join(map(str, cmd))}")


def measure(*args, cpus: set[int] | None = None) -> dict:
    """One measurement in a fresh interpreter; its last output line is a JSON object. With cpus,
    the process may run only on those CPUs (as under taskset), and so may the threads it starts."""
    def restrict():
        if cpus is not None:
            os.sched_setaffinity(0, cpus)

    done = subprocess.run([PYTHON, str(BENCH / "measure.py"), *map(str, args)], capture_output=True, text=True,
                          preexec_fn=restrict)
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-4000:])
        raise SystemExit(f"measurement failed: {args[0]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def detector_run(binary: Path) -> dict[int, tuple[float, float]]:
    """(one channel, four in lanes) ns/sample per recording length in minutes, from one run of
    bench_detector."""
    done = subprocess.run([str(binary)], capture_output=True, text=True, check=True)
    figures = {}
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0].isdigit():
            figures[int(fields[0])] = (float(fields[3]), float(fields[4]))
    return figures


def warm(path: Path) -> None:
    """Reads the file once so that every measurement finds it in the page cache."""
    with open(path, "rb") as f:
        while f.read(64 * MB):
            pass


def same_events(ours, theirs, tolerance: float | None) -> bool:
    if len(ours) != len(theirs):
        return False
    for a, b in zip(ours, theirs, strict=True):
        if len(a) != len(b):
            return False
        for ea, eb in zip(a, b, strict=True):
            if tolerance is None:
                if ea != eb:
                    return False
            elif any(abs(x - y) > tolerance * max(1.0, abs(x), abs(y)) for x, y in zip(ea, eb, strict=True)):
                return False
    return True


def agreement(ours_path: Path, peer_path: Path) -> tuple[int, int, int]:
    ours = {(r, c): ev for r, c, ev in json.loads(ours_path.read_text())}
    theirs = {(r, c): ev for r, c, ev in json.loads(peer_path.read_text())}
    exact = sum(same_events(ours[k], theirs.get(k, [[], [], []]), None) for k in ours)
    close = sum(same_events(ours[k], theirs.get(k, [[], [], []]), 1e-6) for k in ours)
    return exact, close, len(ours)


def hdf5_versions(binary: Path | None) -> str:
    try:
        debian = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libhdf5-dev"], capture_output=True,
                                text=True).stdout.strip()
    except OSError:
        debian = ""
    import h5py

    return f"korvane links HDF5 {debian or 'unknown'} (system); h5py bundles HDF5 {h5py.version.hdf5_version}"


# Benchmarks of their own, run as ./dev bench NAME [options]: NAME -> module in bench/.
# Accuracy suites against planted truth, and the viewer's rows: ./dev bench NAME (the module's main).
SUITES = {"baseline-warning": "baseline_warning", "accuracy": "accuracy", "quality": "quality_accuracy",
          "review-mode": "review_mode_accuracy", "viewer": "viewer_rows"}
SUITES["exchange"] = "exchange_rows"  # the exchange formats' rows: sizes, times, NWB input
SUITES["speed"] = "speed_rows"  # the analyze command against 15 parallel preads, per HDF5 and layout


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["stats"]:
        # ./dev bench stats: the accuracy of korvane stats on simulated studies (no recordings).
        from stats_accuracy import main as stats_main

        return stats_main(argv[1:])
    if argv and argv[0] in SUITES:
        import importlib

        return importlib.import_module(SUITES[argv[0]]).main(argv[1:])
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), default="small")
    parser.add_argument("--repeats", type=int, default=3, help="rounds of measurements (at least 3)")
    args = parser.parse_args(argv)
    repeats = max(3, args.repeats)
    size = SIZES[args.size]

    load_before = os.getloadavg()[0]
    data = ROOT / "build" / "bench-data" / args.size
    main_rec = recording(data, *size["main"])
    peer_rec = recording(data, *size["peer"])
    samples = size["main"][0] * int(size["main"][1] * FS)
    binary = build_native()

    results: dict[str, list] = {k: [] for k in
                                ("floor", "korvane", "korvane_off", "floor_2", "korvane_2", "peer", "korvane_peer",
                                 "tavrel", "scipy")}
    detector: list[dict[int, tuple[float, float]]] = []
    allowed = sorted(os.sched_getaffinity(0))
    two = set(allowed[:TWO_CORES])
    events = {}
    with tempfile.TemporaryDirectory(prefix="korvane-bench-") as scratch_dir:
        scratch = Path(scratch_dir)
        markers = scratch / "markers"
        markers.mkdir()
        from engine_rows import MARKS as ENGINE_MARKS, EngineRows

        engine = EngineRows(main_rec, args.size == "large", scratch)
        for rec in {main_rec, peer_rec} | ({engine.big} if engine.big else set()):
            warm(rec)
        for round_ in range(repeats):
            say(f"round {round_ + 1} of {repeats}")
            first = round_ == 0
            warm(main_rec)
            results["floor"].append(measure("floor", main_rec))
            engine.round(first)
            # The engine's big recording can push the main one out of the page cache.
            warm(main_rec)
            results["korvane"].append(measure("korvane", main_rec, 1, markers))
            results["korvane_off"].append(measure("korvane", main_rec, 0, markers))
            results["floor_2"].append(measure("floor", main_rec, cpus=two))
            results["korvane_2"].append(measure("korvane", main_rec, 1, markers, cpus=two))
            warm(peer_rec)
            ours_events = scratch / "ours.json"
            peer_events = scratch / "peer.json"
            results["korvane_peer"].append(
                measure("korvane", peer_rec, 1, markers, *([ours_events] if first else [])))
            results["peer"].append(measure("peer", peer_rec, *([peer_events] if first else [])))
            if first:
                events["agreement"] = agreement(ours_events, peer_events)
            results["tavrel"].append(measure("tavrel", TRACE_SAMPLES))
            results["scipy"].append(measure("find_peaks", TRACE_SAMPLES))
            if binary is not None:
                detector.append(detector_run(binary))

    med = {k: statistics.median(m["seconds"] for m in v) for k, v in results.items()}

    def ratio(a: str, b: str) -> float:
        # Round by round, so a drift of the machine's speed during the run cancels out.
        return statistics.median(x["seconds"] / y["seconds"] for x, y in zip(results[a], results[b], strict=True))

    rows = [
        ("end to end / floor", ratio('korvane', 'floor'), "x",
         f"{med['korvane']:.2f} s vs floor {med['floor']:.2f} s"),
        ("end to end / floor, 2 cores", ratio('korvane_2', 'floor_2'), "x",
         f"{med['korvane_2']:.2f} s vs floor {med['floor_2']:.2f} s, both on CPUs {sorted(two)}"),
        ("do_analysis False / floor", ratio('korvane_off', 'floor'), "x",
         f"{med['korvane_off']:.2f} s vs floor {med['floor']:.2f} s"),
    ]
    if detector:
        one = {m: statistics.median(run[m][0] for run in detector) for m in DETECTOR_MINUTES}
        lanes = {m: statistics.median(run[m][1] for run in detector) for m in DETECTOR_MINUTES}
        rows.append(("detector ns/sample per core", max(lanes.values()), "ns",
                     "four channels in lanes, as the workers run them: "
                     + ", ".join(f"{m} min {v:.2f}" for m, v in lanes.items())
                     + "; one channel alone: " + ", ".join(f"{m} min {v:.2f}" for m, v in one.items())))
        rows.append(("detector ns/sample spread", max(lanes.values()) / min(lanes.values()), "x",
                     f"lanes; one channel alone {max(one.values()) / min(one.values()):.2f} x"))
    exact, close, total = events["agreement"]
    rows.append(("NumPy peer / korvane", ratio('peer', 'korvane_peer'), "x",
                 f"{med['peer']:.2f} s vs {med['korvane_peer']:.3f} s; events agree exactly on {exact}/{total} "
                 f"channels, within 1e-6 on {close}/{total}"))
    rows.append(("analyze_signal / 2 x find_peaks", ratio('tavrel', 'scipy'), "x",
                 f"{med['tavrel'] * 1e3:.1f} ms vs {med['scipy'] * 1e3:.1f} ms on {TRACE_SAMPLES / 1e6:.0f}M samples"))
    peak = statistics.median(m["peak_rss"] for m in results["korvane"])
    rows.append(("peak memory B/sample", peak / samples, "B",
                 f"{peak / MB:.0f} MB for {samples / 1e6:.1f}M samples; design budget 10 B/sample "
                 f"(2 raw while converting, 8 in the results)"))

    for name, figure, detail in engine.rows(results["floor"]):
        MARKS[name] = ENGINE_MARKS[name]
        rows.append((name, figure, "", detail))

    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    ch, sec = size["main"]
    print(f"size {args.size}: {ch} channels x {sec:.0f} s at {FS:.0f} Hz ({samples / 1e6:.1f}M samples); "
          f"peer recording {size['peer'][0]} channels x {size['peer'][1]:.0f} s; median of {repeats} rounds")
    print(f"cores: {cores} ({usable} usable, one worker each); load average before the run "
          f"{load_before:.1f}; {hdf5_versions(binary)}")
    width = max(len(r[0]) for r in rows)
    print(f"{'row':<{width}}  {'figure':>10}  {'mark':<8}  {'met':<3}  detail")
    missed = []
    for name, figure, unit, detail in rows:
        op, bound = MARKS[name]
        ok = {"<=": figure <= bound, ">=": figure >= bound, "==": figure == bound}[op]
        if not ok:
            missed.append(name)
        print(f"{name:<{width}}  {figure:>7.2f} {unit:<2}  {op} {bound:<5g}  {'yes' if ok else 'NO':<3}  {detail}")
    print("marks not met: " + (", ".join(missed) if missed else "none")
          + ("" if args.size == "large" else " (the marks are set for --size large; shown here for reference)"))
    extraction = extraction_lines(binary)
    if extraction:
        print("reader extraction against the channel-by-channel walk (for reference, no mark):")
        for line in extraction:
            print(f"    {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
