"""The analyze command against the speed of reading its file: ./dev bench speed [options].

    ./dev bench speed [--channels 1024] [--seconds 600] [--layouts chunked,contiguous,gzip]
                      [--hdf5 1.10,1.14] [--repeats 3] [--cluster 1,2,4] [--no-module]
                      [--workers 8,15] [--fit auto|always|never] [--no-peer]
                      [--chunk-reads 3] [--profile chunked,...]

For each HDF5 version and storage layout of one generated recording (1 kHz), in rounds of fresh
processes: 15 parallel preads of the whole file (the yardstick, same round), `korvane analyze`
end to end (the whole process), the engine's analysis, processAllChannels (when it fits in
memory beside the others' work), `korvane peaks` on one second of one channel with the analysis
folder's means, the means pass, and the engine's analysis with 8 and with 15 workers. Each row is
the median over the rounds of the ratio to the preads of the same round. A round measures one
layout at a time with its file whole in the page cache. Then, as asked: the fit of the serial
part from 1 to 15 workers, the NumPy peer, the engine on local clusters, bench_chunk_reads and
profiles. HDF5 1.14 uses the modules `./dev test hdf5-1.14` built into build/py-hdf5-1.14.
Recordings go to $KORVANE_BENCH_DATA (default build/bench-data/speed); the load average is
printed with every round. bench/README.md says what every row means.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import json
import mmap
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))
from engine_rows import bigmem_lock  # noqa: E402

PYTHON = sys.executable
GiB = 1 << 30
PREAD_THREADS = 15
KEEP_FREE = 6 * GiB  # memory left to the others on a shared machine
MODULE_BYTES_PER_SAMPLE = 10.5  # processAllChannels' peak, as its memory row's mark bounds it
PEER_BYTES_PER_SAMPLE = 18.0  # the NumPy peer's: codes (2), converted samples (8), one temporary (8)
BIG_RAW_BYTES = 2e9  # raw samples, or a peer's memory, above this: the run holds the lock for big runs
FIT_WORKERS = (1, 2, 4, 8, 15)
CHUNK_READS_MOST = 10_000  # chunk counts above this: by-coordinate lookups take minutes

MARKS = {
    "analyze / engine": ("<=", 1.3),
    "engine / preads": ("<=", 8.0),
    "processAllChannels / preads": ("<=", 8.0),
    "means / preads": ("<=", 2.0),
    "peaks / engine": ("<=", 0.05),
    "cluster 4 / cluster 1": (">=", 3.0),
    "engine 8 -> 15 workers": (">=", 1.6),
    "NumPy peer / korvane": (">=", 50.0),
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


def storage(path: Path) -> str:
    """The raw samples' layout as a row states it: contiguous, or the chunk count and size."""
    import h5py

    with h5py.File(path, "r") as h5:
        raw = h5["/3BData/Raw"]
        if raw.chunks is None:
            return "contiguous"
        chunks = -(-raw.shape[0] // raw.chunks[0])
        return f"{chunks:,} chunks of {raw.chunks[0] * raw.dtype.itemsize // 1024} KiB" + (
            f", {raw.compression}" if raw.compression else "")


# --- the page cache: each file whole in memory while it is measured --------------------------
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
PAGE = os.sysconf("SC_PAGE_SIZE")
LOW_BIT = bytes(b & 1 for b in range(256))  # mincore sets bit 0 of a page's byte when it is resident


def resident(path: Path) -> float:
    """Share of the file's pages in the page cache now (mincore of a mapping that touches none)."""
    size = path.stat().st_size
    if size == 0:
        return 1.0
    fd = os.open(path, os.O_RDONLY)
    try:
        address = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), f"mmap of {path}")
        try:
            pages = -(-size // PAGE)
            vector = (ctypes.c_ubyte * pages)()
            if _libc.mincore(address, size, vector) != 0:
                raise OSError(ctypes.get_errno(), f"mincore of {path}")
            return bytes(vector).translate(LOW_BIT).count(1) / pages
        finally:
            _libc.munmap(address, size)
    finally:
        os.close(fd)


def warm(path: Path) -> None:
    with open(path, "rb", buffering=0) as f:
        while f.read(64 << 20):
            pass


def evict(path: Path) -> None:
    """Drops the file's pages from the page cache, to leave room for the next file."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def cached(path: Path) -> float:
    """Brings the file into the page cache (again, if pages were dropped); its share resident before."""
    share = resident(path)
    if share < 1.0:
        warm(path)
    return share


def available_memory() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


# --- the native benchmark of chunk reads -----------------------------------------------------
def hdf5_114_prefix() -> Path | None:
    """The cached HDF5 1.14 prefix tools/hdf5-1.14.sh made, without asking the network."""
    cache = Path(os.environ.get("KORVANE_CACHE") or Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache"))
                 / "korvane")
    done = sorted((p.parent for p in cache.glob("hdf5-1.14.*/.complete")), key=lambda p: p.name)
    return done[-1] if done else None


def chunk_reads_binary(version: str) -> Path | None:
    """bench_chunk_reads built against this HDF5 version (the bench preset; for 1.14 in
    build/bench-hdf5-1.14 against the cached prefix); None, said why, when it cannot be."""
    venv = ROOT / ".venv" / "bin"
    cmake = shutil.which("cmake", path=str(venv)) or shutil.which("cmake")
    ninja = shutil.which("ninja", path=str(venv)) or shutil.which("ninja")
    if cmake is None:
        say("cmake not found: the chunk reads are not measured")
        return None
    build = ROOT / "build" / ("bench" if version == "1.10" else "bench-hdf5-1.14")
    configure = [cmake, "--preset", "bench", "-S", str(ROOT), "-B", str(build)]
    if ninja:
        configure.append(f"-DCMAKE_MAKE_PROGRAM={ninja}")
    if version == "1.14":
        prefix = hdf5_114_prefix()
        if prefix is None:
            say("HDF5 1.14 is not built (./dev test hdf5-1.14 builds it): its chunk reads are not measured")
            return None
        configure.append(f"-DHDF5_ROOT={prefix}")
    for cmd in (configure, [cmake, "--build", str(build), "--target", "bench_chunk_reads"]):
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout[-3000:] + done.stderr[-3000:])
            raise SystemExit(f"building bench_chunk_reads failed: {' '.join(cmd)}")
    return build / "bench" / "bench_chunk_reads"


def chunk_reads(binary: Path, path: Path, rounds: int) -> tuple[list[str], dict]:
    done = subprocess.run([str(binary), str(path), str(rounds)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-3000:])
        raise SystemExit("bench_chunk_reads failed")
    lines = done.stdout.strip().splitlines()
    return lines[:-1], json.loads(lines[-1])


def perf_top(args: list, pythonpath: str | None, scratch: Path, most: int = 12) -> list[str]:
    """The shares of one measurement's samples under `perf record` by library (own time, all
    threads; the modules carry no symbol table, so a library is as fine as it gets); empty, said
    why, where perf cannot run. NumPy's BLAS threads, which spin at its import before the timed
    part, are held to one."""
    perf = shutil.which("perf")
    if perf is None:
        say("perf not found: no profile of the native code")
        return []
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    data = scratch / "perf.data"
    done = subprocess.run([perf, "record", "-q", "-F", "499", "-o", str(data), "--", PYTHON,
                           str(BENCH / "measure_speed.py"), *map(str, args)], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        say(f"perf record failed: {done.stderr.strip()[-300:]}")
        return []
    report = subprocess.run([perf, "report", "-i", str(data), "--stdio", "--no-children", "--sort", "dso",
                             "--percent-limit", "1"], capture_output=True, text=True)
    data.unlink(missing_ok=True)
    lines = [line.strip() for line in report.stdout.splitlines() if line.strip() and not line.startswith("#")]
    return [" ".join(line.split()) for line in lines[:most]]


def fit(times: dict[int, float]) -> tuple[float, float]:
    """Least squares of T(k) = S + P / k over the worker counts k: (S, P)."""
    xs = [1.0 / k for k in times]
    ys = list(times.values())
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    p = sum((x - mx) * (y - my) for x, y in zip(xs, ys, strict=True)) / sum((x - mx) ** 2 for x in xs)
    return my - p * mx, p


def met(name: str, figure: float) -> str:
    op, bound = MARKS[name]
    ok = figure <= bound if op == "<=" else figure >= bound
    return f"mark {op} {bound:g}: {'met' if ok else 'NOT MET'}"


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
    parser.add_argument("--workers", default="8,15",
                        help="the engine's analysis with these worker counts in every round (empty: not run)")
    parser.add_argument("--fit", choices=("auto", "always", "never"), default="auto",
                        help="the fit T(k) = S + P/k from k = 1, 2, 4, 8, 15 (auto: when the speed-up mark is not met)")
    parser.add_argument("--no-peer", action="store_true", help="leave the NumPy peer out")
    parser.add_argument("--chunk-reads", type=int, default=3,
                        help="rounds of bench_chunk_reads on the chunked recording (0: not run)")
    parser.add_argument("--profile", default="",
                        help="layouts to profile after the rounds, for every HDF5 version: `korvane analyze` under "
                             "cProfile, the engine's analysis and the means pass under perf")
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
    window = (int(args.seconds // 2), int(args.seconds // 2) + 1)  # one second in the middle
    samples = args.channels * args.seconds * 1000.0
    raw_bytes = samples * 2
    largest_file = max(p.stat().st_size for p in paths.values())
    # processAllChannels holds about 10 bytes a sample at its peak (its memory row's mark is 10.5),
    # the NumPy peer about 18 (the codes, the converted samples and one temporary as large); each
    # runs only when that and the file it reads fit beside the memory kept for others.
    room = available_memory() - KEEP_FREE
    module_need = MODULE_BYTES_PER_SAMPLE * samples + largest_file
    peer_need = PEER_BYTES_PER_SAMPLE * samples + largest_file
    module = not args.no_module and module_need <= room
    peer = not args.no_peer and module and peer_need <= room
    counts = sorted({int(v) for v in args.workers.split(",") if v})
    layout_of = {layout: storage(path) for layout, path in paths.items()}
    results: dict[tuple[str, str], dict[str, list[float]]] = {}
    scaling: dict[tuple[str, str], dict[int, list[float]]] = {}
    worst_resident: dict[str, float] = {}
    loads = []

    def timed(got: dict, key: str, path: Path, layout: str, what, *what_args) -> dict:
        """One measurement, begun with the whole file in the page cache; the share of the file
        still there when it ends is kept (a layout line below 100 % says so)."""
        cached(path)
        result = what(*what_args)
        worst_resident[layout] = min(worst_resident.get(layout, 1.0), resident(path))
        got.setdefault(key, []).append(result if isinstance(result, float) else result["seconds"])
        return result if isinstance(result, dict) else {}

    heavy = raw_bytes > BIG_RAW_BYTES or (peer and peer_need > BIG_RAW_BYTES)
    big = bigmem_lock() if heavy else contextlib.nullcontext()
    with big, tempfile.TemporaryDirectory(prefix="korvane-speed-") as scratch_dir:
        scratch = Path(scratch_dir)
        for round_ in range(max(1, args.repeats)):
            loads.append(os.getloadavg()[0])
            say(f"round {round_ + 1}: {load()}")
            # Layout by layout, each file alone in the page cache while it is measured: the
            # others' pages are dropped first, so that a file as large as the 4096-channel ones
            # is not read back from the disk halfway through a measurement.
            for layout in layouts:
                path = paths[layout]
                for other in paths.values():
                    if other != path:
                        evict(other)
                for version in wanted:
                    pythonpath = found[version]
                    got = results.setdefault((version, layout), {})
                    out = scratch / f"{version}-{layout}"
                    timed(got, "preads", path, layout, run, ["preads", path, PREAD_THREADS], pythonpath)
                    timed(got, "analyze", path, layout, command, path, out, budget, pythonpath)
                    engine = timed(got, "engine", path, layout, run, ["engine", path, budget], pythonpath)
                    got.setdefault("engine_peak", []).append(engine["peak_rss"])
                    got["plan"] = [engine.get("passes"), engine.get("workers")]
                    if module:
                        timed(got, "module", path, layout, run, ["module", path], pythonpath)
                    timed(got, "peaks", path, layout, run, ["peaks", path, out, row, col, *window], pythonpath)
                    timed(got, "means", path, layout, run, ["means", path], pythonpath)
                    by_k = scaling.setdefault((version, layout), {})
                    for k in counts:
                        cached(path)
                        by_k.setdefault(k, []).append(run(["engine", path, budget, k], pythonpath)["seconds"])
                    if peer and layout == layouts[0] and version == wanted[0]:
                        timed(got, "peer", path, layout, run, ["peer", path])
        cluster = {}
        if args.cluster:
            quarter = max(1, (os.cpu_count() or 4) // 4)
            path = paths[layouts[0]]
            for n in (int(v) for v in args.cluster.split(",")):
                say(f"cluster of {n} x {quarter} threads: {load()}")
                times = []
                for _ in range(max(1, args.repeats)):
                    cached(path)
                    times.append(run(["cluster", path, n, quarter, budget])["seconds"])
                cluster[n] = statistics.median(times)
        # The speed-up from 8 to 15 workers, and where it falls short, the fit of the serial part
        # from a few worker counts (one run each) on the first layout of every version.
        speedups = {}
        if 8 in counts and 15 in counts:
            for key, by_k in scaling.items():
                speedups[key] = statistics.median(a / b for a, b in zip(by_k[8], by_k[15], strict=True))
        fits = {}
        fit_all = args.fit == "always" or (args.fit == "auto" and any(
            v < MARKS["engine 8 -> 15 workers"][1] for v in speedups.values()))
        if fit_all:
            for version in wanted:
                key = (version, layouts[0])
                times = {k: statistics.median(v) for k, v in scaling.get(key, {}).items()}
                for k in FIT_WORKERS:
                    if k not in times:
                        say(f"engine with {k} workers, HDF5 {version}, {layouts[0]}: {load()}")
                        cached(paths[layouts[0]])
                        times[k] = run(["engine", paths[layouts[0]], budget, k], found[version])["seconds"]
                fits[key] = {k: times[k] for k in sorted(times)}
        reads = {}
        chunked = paths.get("chunked")
        if args.chunk_reads > 0 and chunked is not None:
            chunks = int(layout_of["chunked"].split()[0].replace(",", ""))
            if chunks > CHUNK_READS_MOST:
                say(f"chunk reads not measured on {chunks:,} chunks (the lookups by coordinate grow with the "
                    f"square of the count; at most {CHUNK_READS_MOST:,})")
            else:
                for version in wanted:
                    binary = chunk_reads_binary(version)
                    if binary is not None:
                        for other in paths.values():
                            if other != chunked:
                                evict(other)
                        cached(chunked)
                        say(f"chunk reads, HDF5 {version}: {load()}")
                        reads[version] = chunk_reads(binary, chunked, args.chunk_reads)
        profiles = {}
        for layout in (v for v in args.profile.split(",") if v):
            path = paths[layout]
            for other in paths.values():
                if other != path:
                    evict(other)
            for version in wanted:
                say(f"profiles, HDF5 {version}, {layout}: {load()}")
                cached(path)
                top = run(["profile", path, scratch / f"profile-{version}-{layout}", budget], found[version])
                cached(path)
                top["phases"] = run(["phases", path, budget], found[version])["phases"]
                cached(path)
                engine_top = perf_top(["engine", path, budget], found[version], scratch)
                cached(path)
                means_top = perf_top(["means", path], found[version], scratch)
                profiles[(version, layout)] = (top, engine_top, means_top)
        load_end = os.getloadavg()[0]

    print(f"{args.channels} channels x {args.seconds:g} s at 1 kHz ({raw_bytes / 1e9:.2f} GB raw), "
          f"{os.cpu_count()} cores, load average at the rounds' starts {', '.join(f'{v:.1f}' for v in loads)}, "
          f"at the end {load_end:.1f}; budget {args.budget}; median of {max(1, args.repeats)} rounds of same-round "
          "ratios; HDF5 " + ", ".join(wanted))
    for layout in layouts:
        share = worst_resident.get(layout, 1.0)
        print(f"  {layout}: {layout_of[layout]}; {paths[layout].stat().st_size / 1e9:.2f} GB file, "
              f"{100 * share:.0f} % of it in the page cache after every measurement at the least")
    print(f"{'HDF5':<5} {'layout':<11} {'preads s':>8} {'analyze':>14} {'engine':>14} {'module':>14} "
          f"{'peaks':>14} {'means':>14} {'analyze/engine':>14}")

    def cell(got, key):
        if key not in got:
            return f"{'not run':>14}"
        ratio = statistics.median(a / p for a, p in zip(got[key], got["preads"], strict=True))
        return f"{statistics.median(got[key]):6.2f}s {ratio:5.1f}x"

    for (version, layout), got in sorted(results.items()):
        over = statistics.median(a / e for a, e in zip(got["analyze"], got["engine"], strict=True))
        peaks = statistics.median(p / e for p, e in zip(got["peaks"], got["engine"], strict=True))
        passes, workers = got["plan"]
        print(f"{version:<5} {layout:<11} {statistics.median(got['preads']):8.3f} {cell(got, 'analyze')} "
              f"{cell(got, 'engine')} {cell(got, 'module')} {cell(got, 'peaks')} {cell(got, 'means')} "
              f"{over:13.2f}x  (peaks / engine {peaks:.3f}; engine {passes} pass(es), {workers} workers, "
              f"peak {max(got['engine_peak']) / GiB:.2f} GiB)")
    if not module:
        print("processAllChannels not run: " + (
            "--no-module" if args.no_module else
            f"it holds about {MODULE_BYTES_PER_SAMPLE:g} bytes a sample, {MODULE_BYTES_PER_SAMPLE * samples / 1e9:.1f} GB "
            f"here, with the {largest_file / 1e9:.1f} GB file in the page cache beside it, against "
            f"{max(room, 0) / 1e9:.1f} GB this machine could give it ({KEEP_FREE / GiB:g} GiB kept free for others)"))
    for (version, layout), figure in sorted(speedups.items()):
        by_k = scaling[(version, layout)]
        print(f"engine 8 -> 15 workers, HDF5 {version}, {layout}: {figure:.2f} x "
              f"({statistics.median(by_k[8]):.2f} s vs {statistics.median(by_k[15]):.2f} s); "
              f"{met('engine 8 -> 15 workers', figure)}")
    for (version, layout), times in sorted(fits.items()):
        serial, parallel = fit(times)
        at15 = serial + parallel / 15
        print(f"fit T(k) = S + P/k, HDF5 {version}, {layout}: S {serial:.2f} s, P {parallel:.2f} s "
              f"(serial part {100 * serial / at15:.0f} % of T(15) = {at15:.2f} s; 8 -> 15 at most "
              f"{(serial + parallel / 8) / at15:.2f} x); measured " +
              ", ".join(f"T({k}) {t:.2f} s" for k, t in times.items()))
    if peer:
        got = results[(wanted[0], layouts[0])]
        figure_peer = statistics.median(a / b for a, b in zip(got["peer"], got["module"], strict=True))
        to_engine = statistics.median(a / b for a, b in zip(got["peer"], got["engine"], strict=True))
        print(f"NumPy peer / korvane, HDF5 {wanted[0]}, {layouts[0]}: {figure_peer:.1f} x "
              f"({statistics.median(got['peer']):.1f} s vs processAllChannels {statistics.median(got['module']):.2f} s; "
              f"against the engine {to_engine:.1f} x); {met('NumPy peer / korvane', figure_peer)}")
    else:
        print("NumPy peer not run: " + (
            "--no-peer" if args.no_peer else
            f"it holds about {PEER_BYTES_PER_SAMPLE:g} bytes a sample, {PEER_BYTES_PER_SAMPLE * samples / 1e9:.1f} GB "
            f"here, against {max(room, 0) / 1e9:.1f} GB this machine could give it"
            + ("" if module else ", and processAllChannels, its yardstick, was not run")))
    if cluster:
        one = cluster.get(1)
        for n, seconds in sorted(cluster.items()):
            print(f"cluster {n} worker process(es): {seconds:.2f} s" + (f", {one / seconds:.2f} x one" if one else ""))
        if one and 4 in cluster:
            print(f"cluster 4 / cluster 1: {met('cluster 4 / cluster 1', one / cluster[4])}")
    missed = []
    for (version, layout), got in sorted(results.items()):
        figures = {"analyze / engine": statistics.median(a / e for a, e in zip(got["analyze"], got["engine"], strict=True)),
                   "peaks / engine": statistics.median(p / e for p, e in zip(got["peaks"], got["engine"], strict=True))}
        for key, name in (("engine", "engine / preads"), ("module", "processAllChannels / preads"),
                          ("means", "means / preads")):
            if key in got:
                figures[name] = statistics.median(a / p for a, p in zip(got[key], got["preads"], strict=True))
        verdicts = []
        for name, figure in figures.items():
            verdict = met(name, figure)
            verdicts.append(f"{name} {figure:.2f} ({verdict.split(': ')[1]})")
            if verdict.endswith("NOT MET"):
                missed.append(f"{name} ({version}, {layout})")
        print(f"marks, HDF5 {version}, {layout}: " + "; ".join(verdicts))
    missed += [f"engine 8 -> 15 workers ({v}, {lay})" for (v, lay), f in sorted(speedups.items())
               if f < MARKS["engine 8 -> 15 workers"][1]]
    if peer and figure_peer < MARKS["NumPy peer / korvane"][1]:
        missed.append("NumPy peer / korvane")
    if cluster.get(1) and 4 in cluster and cluster[1] / cluster[4] < MARKS["cluster 4 / cluster 1"][1]:
        missed.append("cluster 4 / cluster 1")
    print("marks not met: " + (", ".join(missed) if missed else "none"))
    for (version, layout), (top, engine_top, means_top) in sorted(profiles.items()):
        print(f"profile of `korvane analyze`, HDF5 {version}, {layout} ({top['seconds']:.1f} s in-process under cProfile; "
              "seconds in the function and below, and in it alone):")
        for name, cumulative, own in top["top"]:
            print(f"    {cumulative:8.2f} s {own:8.2f} s  {name}")
        print(f"the engine's phases, HDF5 {version}, {layout} (from its progress reports, to 0.1 s): " + "; ".join(
            f"pass {p + 1}: reading {r:.1f} s, detecting {d:.1f} s" for p, (r, d) in enumerate(top["phases"])))
        for what, lines in (("the engine's analysis", engine_top), ("the means pass", means_top)):
            if lines:
                print(f"perf of {what}, HDF5 {version}, {layout} (share of samples by library, all threads):")
                for line in lines:
                    print(f"    {line}")
    for version, (lines, _) in reads.items():
        print(f"chunk reads of {chunked.name}, HDF5 {version} (bench_chunk_reads):")
        for line in lines:
            print(f"    {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
