"""The analyze command against the speed of reading its file: ./dev bench speed [options].

    ./dev bench speed [--channels 1024] [--seconds 600] [--layouts chunked,contiguous,gzip]
                      [--hdf5 1.10,1.14] [--repeats 3] [--cluster 1,2,4] [--no-module]

For each HDF5 version and storage layout of one generated recording (1 kHz), in rounds of fresh
processes: 15 parallel preads of the whole file (the yardstick, same round), `korvane analyze`
end to end (the whole process), the engine's analysis, processAllChannels (only for at most
1.5 GB of raw samples), `korvane peaks` on one second of one channel with the analysis folder's
means, and the means pass. Each row is the median over the rounds of the ratio to the preads of
the same round. With --cluster, the engine's analysis on local clusters of 1, 2 and 4 worker
processes of a quarter of the cores each. HDF5 1.14 uses the modules `./dev test hdf5-1.14`
built into build/py-hdf5-1.14. Recordings go to $KORVANE_BENCH_DATA (default
build/bench-data/speed); the load average is printed with every round.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
PYTHON = sys.executable
GiB = 1 << 30
PREAD_THREADS = 15
MODULE_RAW_LIMIT = 1.5e9  # bytes of raw samples processAllChannels may take while others work

MARKS = {
    "analyze / engine": ("<=", 1.3),
    "engine / preads": ("<=", 8.0),
    "processAllChannels / preads": ("<=", 8.0),
    "means / preads": ("<=", 2.0),
    "peaks / engine": ("<=", 0.05),
    "cluster 4 / cluster 1": (">=", 3.0),
}


def say(*parts):
    print("==>", *parts, file=sys.stderr, flush=True)


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load {one:.1f} (5 min {five:.1f})"


def versions() -> dict[str, str | None]:
    """PYTHONPATH per HDF5 version: the system build (1.10 on Debian 12) and the 1.14 build."""
    built = ROOT / "build" / "py-hdf5-1.14"
    return {"1.10": None, "1.14": str(built) if built.is_dir() else None}


def run(args: list[str], pythonpath: str | None = None, cwd: str | None = None) -> dict:
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    done = subprocess.run([PYTHON, str(BENCH / "measure_speed.py"), *map(str, args)], capture_output=True,
                          text=True, env=env, cwd=cwd)
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-3000:])
        raise SystemExit(f"measurement failed: {args[:2]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def command(recording: Path, out: Path, budget: int, pythonpath: str | None) -> float:
    """`korvane analyze` as a user runs it: the whole process, timed from outside."""
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    start = time.perf_counter()
    done = subprocess.run([PYTHON, "-m", "korvane_tools", "analyze", str(recording), "--out", str(out), "--quiet",
                           "--max-memory", str(budget)], capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-3000:])
        raise SystemExit("korvane analyze failed")
    return seconds


def recordings(folder: Path, channels: int, seconds: float, layouts: list[str]) -> dict[str, Path]:
    """The generated recording in each layout (chunked as the generator writes it)."""
    sys.path.insert(0, str(ROOT))
    from korvane_tools import synth

    folder.mkdir(parents=True, exist_ok=True)
    chunked = folder / f"rec-{channels}ch-{int(seconds)}s-chunked.h5"
    if not chunked.exists():
        say(f"generating {chunked.name}")
        synth.make_recording(chunked, channels, 1000.0, seconds, 7)
    paths = {"chunked": chunked}
    for layout in layouts:
        if layout == "chunked":
            continue
        path = folder / f"rec-{channels}ch-{int(seconds)}s-{layout}.h5"
        if not path.exists():
            say(f"writing {path.name}")
            relayout(chunked, path, layout)
        paths[layout] = path
    return {k: paths[k] for k in layouts}


def relayout(source: Path, target: Path, layout: str) -> None:
    """The same recording with its raw samples stored contiguously or in gzip chunks, block by block."""
    import h5py

    partial = target.with_name("." + target.name + ".partial")
    with h5py.File(source, "r") as src, h5py.File(partial, "w") as dst:
        for name, value in src.attrs.items():
            dst.attrs[name] = value
        src.copy(src["/3BRecInfo"], dst, "3BRecInfo")
        raw = src["/3BData/Raw"]
        options = {"chunks": raw.chunks, "compression": "gzip", "compression_opts": 1} if layout == "gzip" else {}
        out = dst.create_dataset("/3BData/Raw", shape=raw.shape, dtype=raw.dtype, **options)
        block = 64 << 20
        for at in range(0, raw.shape[0], block):
            out[at:at + block] = raw[at:at + block]
    os.replace(partial, target)


def middle_channel(path: Path) -> tuple[int, int]:
    from korvane_tools.engine import Recording

    with Recording(path) as rec:
        return rec.positions[rec.channel_count // 2]


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--channels", type=int, default=1024)
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--layouts", default="chunked,contiguous,gzip")
    parser.add_argument("--hdf5", default="1.10,1.14")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--budget", default="4G", help="--max-memory of the analyses (4G)")
    parser.add_argument("--cluster", default="", help="worker process counts for the cluster rows, e.g. 1,2,4")
    parser.add_argument("--no-module", action="store_true", help="leave processAllChannels out")
    args = parser.parse_args(argv)
    budget = int(float(args.budget.rstrip("G")) * GiB)
    folder = Path(os.environ.get("KORVANE_BENCH_DATA", ROOT / "build" / "bench-data" / "speed"))
    layouts = args.layouts.split(",")
    paths = recordings(folder, args.channels, args.seconds, layouts)
    found = versions()
    wanted = [v for v in args.hdf5.split(",") if v]
    for version in wanted:
        if version == "1.14" and found["1.14"] is None:
            say("HDF5 1.14: build/py-hdf5-1.14 is missing (./dev test hdf5-1.14 builds it); its rows are left out")
    wanted = [v for v in wanted if v == "1.10" or found.get(v)]
    row, col = middle_channel(paths[layouts[0]])
    raw_bytes = args.channels * args.seconds * 1000.0 * 2
    module = not args.no_module and raw_bytes <= MODULE_RAW_LIMIT
    results: dict[tuple[str, str], dict[str, list[float]]] = {}
    loads = []
    with tempfile.TemporaryDirectory(prefix="korvane-speed-") as scratch_dir:
        scratch = Path(scratch_dir)
        for round_ in range(max(1, args.repeats)):
            loads.append(os.getloadavg()[0])
            say(f"round {round_ + 1}: {load()}")
            for version in wanted:
                pythonpath = found[version]
                for layout in layouts:
                    path = paths[layout]
                    got = results.setdefault((version, layout), {})
                    out = scratch / f"{version}-{layout}"
                    got.setdefault("preads", []).append(run(["preads", path, PREAD_THREADS], pythonpath)["seconds"])
                    got.setdefault("analyze", []).append(command(path, out, budget, pythonpath))
                    got.setdefault("engine", []).append(run(["engine", path, budget], pythonpath)["seconds"])
                    if module:
                        got.setdefault("module", []).append(run(["module", path], pythonpath)["seconds"])
                    got.setdefault("peaks", []).append(
                        run(["peaks", path, out, row, col, 300, 301], pythonpath)["seconds"])
                    got.setdefault("means", []).append(run(["means", path], pythonpath)["seconds"])
        cluster = {}
        if args.cluster:
            quarter = max(1, (os.cpu_count() or 4) // 4)
            for n in (int(v) for v in args.cluster.split(",")):
                say(f"cluster of {n} x {quarter} threads: {load()}")
                cluster[n] = statistics.median(run(["cluster", paths[layouts[0]], n, quarter, budget])["seconds"]
                                               for _ in range(max(1, args.repeats)))

    print(f"{args.channels} channels x {args.seconds:g} s at 1 kHz ({raw_bytes / 1e9:.2f} GB raw), "
          f"{os.cpu_count()} cores, load average at the rounds' starts {', '.join(f'{v:.1f}' for v in loads)}; "
          f"budget {args.budget}; median of {max(1, args.repeats)} rounds of same-round ratios")
    print(f"{'HDF5':<5} {'layout':<11} {'preads s':>8} {'analyze':>14} {'engine':>14} {'module':>14} "
          f"{'peaks':>14} {'means':>14} {'analyze/engine':>14}")

    def cell(got, key):
        if key not in got:
            return f"{'not run':>14}"
        ratio = statistics.median(a / p for a, p in zip(got[key], got["preads"], strict=True))
        return f"{statistics.median(got[key]):6.2f}s {ratio:5.1f}x"

    for (version, layout), got in results.items():
        over = statistics.median(a / e for a, e in zip(got["analyze"], got["engine"], strict=True))
        peaks = statistics.median(p / e for p, e in zip(got["peaks"], got["engine"], strict=True))
        print(f"{version:<5} {layout:<11} {statistics.median(got['preads']):8.3f} {cell(got, 'analyze')} "
              f"{cell(got, 'engine')} {cell(got, 'module')} {cell(got, 'peaks')} {cell(got, 'means')} "
              f"{over:13.2f}x  (peaks / engine {peaks:.3f})")
    if not module:
        print(f"processAllChannels not run: {raw_bytes / 1e9:.1f} GB of raw samples is more than the "
              f"{MODULE_RAW_LIMIT / 1e9:.1f} GB it may take on a shared machine" if not args.no_module
              else "processAllChannels left out (--no-module)")
    if cluster:
        one = cluster.get(1)
        for n, seconds in sorted(cluster.items()):
            print(f"cluster {n} worker process(es): {seconds:.2f} s" + (f", {one / seconds:.2f} x one" if one else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
