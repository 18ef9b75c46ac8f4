"""Benchmark rows of the exchange formats (./dev bench exchange [--size small|large] [--repeats N]).

Every measurement is a whole `korvane` command in a fresh process, timed from start to exit;
a row is the median over the rounds, which interleave the commands so that they meet the same
machine state. The load average is printed with the table.

* NWB without traces, 100,000 events: `korvane export --nwb` of an analysis folder holding
  100,000 generated events on a 4096-channel grid (the recording itself is 2 s long).
* NWB with traces: `korvane export --nwb --traces` of the main recording (large: 4096 channels x
  10 min x 1 kHz, 4.9 GB; small: 256 channels x 10 min), its file size over the recording's and
  its time over `korvane analyze`'s on the same recording (both with --max-memory 4G).
* `korvane analyze FILE.nwb` on that NWB file: the throughput of the original recording's
  analysis over the NWB's (time of the original / time of the NWB), and whether both give the
  same events.csv.

Large recordings are kept under $KORVANE_EXCHANGE_BENCH (default /work/bench-data/exchange).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
KORVANE = [sys.executable, "-m", "korvane_tools"]
DATA = Path(os.environ.get("KORVANE_EXCHANGE_BENCH", "/work/bench-data/exchange"))
SIZES = {"small": (256, 600.0), "large": (4096, 600.0)}
FS, SEED = 1000.0, 7
EVENTS = 100_000
BUDGET = "4G"
SUBJECT = ["--subject", "subject_id=bench", "--subject", "age=P21D", "--subject", "sex=M",
           "--subject", "species=Mus musculus"]
MARKS = {
    "NWB without traces, 100,000 events, s": ("<=", 10.0),
    "NWB with traces: size / raw recording": ("<=", 0.6),
    "NWB with traces: time / analyze": ("<=", 3.0),
    "analyze FILE.nwb throughput / original": (">=", 0.5),
    "analyze FILE.nwb events identical": ("==", 1.0),
}


def say(*parts):
    print("==>", *parts, file=sys.stderr, flush=True)


def timed(*args) -> float:
    start = time.perf_counter()
    done = subprocess.run([*KORVANE, *map(str, args)], cwd=ROOT, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.stderr.write(done.stdout[-2000:] + done.stderr[-4000:])
        raise SystemExit(f"failed: korvane {' '.join(map(str, args))}")
    return seconds


def events_fixture(folder: Path) -> tuple[Path, Path]:
    """A 4096-channel, 2-s recording and an analysis folder of 100,000 generated events."""
    sys.path.insert(0, str(ROOT))
    import numpy as np

    from korvane_tools import synth
    from korvane_tools.events import Event, write_events_csv

    recording = folder / "grid-4096ch-2s.h5"
    analysis = folder / "events-100k"
    if not (analysis / "events.csv").exists():
        folder.mkdir(parents=True, exist_ok=True)
        synth.make_recording(recording, 4096, FS, 2.0, SEED)
        rows, cols = synth.grid_positions(4096)
        rng = np.random.default_rng(SEED)
        channel = rng.integers(0, 4096, EVENTS)
        kind = rng.choice(["seizure", "discharge", "status_epilepticus"], EVENTS)
        start = np.round(rng.uniform(0.0, 1.9, EVENTS), 3)
        length = np.round(rng.uniform(0.001, 0.09, EVENTS), 3)
        events = [Event(int(rows[c]), int(cols[c]), str(k), float(s), float(s + d), float(d), float(v),
                        discharges=int(n), discharge_rate_hz=float(n / d), peak_abs=float(p), line_length=float(q),
                        episode=-1)
                  for c, k, s, d, v, n, p, q in zip(channel, kind, start, length, rng.uniform(0, 1, EVENTS),
                                                    rng.integers(1, 20, EVENTS), rng.uniform(0, 2, EVENTS),
                                                    rng.uniform(0, 50, EVENTS), strict=True)]
        analysis.mkdir(parents=True, exist_ok=True)
        write_events_csv(analysis / "events.csv", events)
    return recording, analysis


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), default="small")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args(argv)
    channels, seconds = SIZES[args.size]
    load = os.getloadavg()
    DATA.mkdir(parents=True, exist_ok=True)
    recording = DATA / f"rec-{channels}ch-{int(seconds)}s-{int(FS)}hz-seed{SEED}.h5"
    if not recording.exists():
        say(f"generating {recording.name}")
        timed("make-recording", recording, "--channels", channels, "--fs", FS, "--seconds", seconds, "--seed", SEED)
    small_rec, events_analysis = events_fixture(DATA / "events")
    work = DATA / f"work-{args.size}"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    nwb = work / "traces.nwb"
    times: dict[str, list[float]] = {k: [] for k in ("events", "analyze", "traces", "analyze_nwb")}
    for round_ in range(max(1, args.repeats)):
        say(f"round {round_ + 1}")
        times["events"].append(timed("export", small_rec, "--analysis", events_analysis, "--nwb",
                                     work / "events.nwb", "--force", *SUBJECT, "--quiet"))
        times["analyze"].append(timed("analyze", recording, "--out", work / "original", "--max-memory", BUDGET,
                                      "--quiet"))
        times["traces"].append(timed("export", recording, "--analysis", work / "original", "--nwb", nwb, "--traces",
                                     "--force", *SUBJECT, "--quiet"))
        times["analyze_nwb"].append(timed("analyze", nwb, "--out", work / "from-nwb", "--max-memory", BUDGET,
                                          "--quiet"))
    median = {k: statistics.median(v) for k, v in times.items()}
    identical = (work / "original" / "events.csv").read_bytes() == (work / "from-nwb" / "events.csv").read_bytes()
    figures = {
        "NWB without traces, 100,000 events, s": (median["events"], f"{median['events']:.2f} s"),
        "NWB with traces: size / raw recording": (nwb.stat().st_size / recording.stat().st_size,
                                                  f"{nwb.stat().st_size / 1e9:.2f} GB vs "
                                                  f"{recording.stat().st_size / 1e9:.2f} GB"),
        "NWB with traces: time / analyze": (median["traces"] / median["analyze"],
                                            f"{median['traces']:.1f} s vs {median['analyze']:.1f} s"),
        "analyze FILE.nwb throughput / original": (median["analyze"] / median["analyze_nwb"],
                                                   f"{median['analyze_nwb']:.1f} s vs {median['analyze']:.1f} s"),
        "analyze FILE.nwb events identical": (1.0 if identical else 0.0, "yes" if identical else "no"),
    }
    print(f"exchange rows, {args.size}: {channels} channels x {seconds / 60:g} min at {FS:g} Hz, "
          f"{max(1, args.repeats)} round(s), load average {load[0]:.1f} at the start, "
          f"{os.getloadavg()[0]:.1f} at the end")
    print("| row | figure | mark | met |")
    print("|---|---|---|---|")
    for name, (value, detail) in figures.items():
        op, bound = MARKS[name]
        met = {"<=": value <= bound, ">=": value >= bound, "==": value == bound}[op]
        shown = detail if name.endswith(("identical", ", s")) else f"{value:.2f} x ({detail})"
        print(f"| {name} | {shown} | {op.replace('<=', 'at most').replace('>=', 'at least').replace('==', 'is')} "
              f"{bound:g} | {'yes' if met else '**no**'} |")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
