"""One measurement of bench/speed_rows.py in a fresh process; prints one JSON line.

    measure_speed.py preads FILE THREADS        the whole file in THREADS parallel preads
    measure_speed.py engine FILE BUDGET [WORKERS]   Recording(FILE).analyze(max_memory=BUDGET, workers=WORKERS)
    measure_speed.py phases FILE BUDGET [WORKERS]   the engine's analysis with its progress reports: the
                                                seconds of reading and of detecting, pass by pass (the
                                                reports reach Python every 0.1 s: so fine is the split)
    measure_speed.py means FILE                 Recording(FILE).means(), the viewer's means pass
    measure_speed.py module FILE                korvane.processAllChannels(FILE, True, ...)
    measure_speed.py peer FILE                  bench/numpy_peer.py's analysis of FILE, on one thread
    measure_speed.py peaks FILE ANALYSIS R C T0 T1   `korvane peaks` in-process, means from ANALYSIS
    measure_speed.py cluster FILE WORKERS THREADS BUDGET   analyze_on_cluster on a local TLS cluster
    measure_speed.py profile FILE OUT BUDGET    `korvane analyze` in-process under cProfile (figures
                                                are drawn in processes of their own, not profiled)

Times cover the operation only (imports and, for the cluster, its start are left out);
peak_rss is this process's own peak resident memory.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import resource
import sys
import time


def preads(path: str, threads: int) -> float:
    from concurrent.futures import ThreadPoolExecutor

    size = os.path.getsize(path)
    share = -(-size // threads)
    fd = os.open(path, os.O_RDONLY)
    buffers = [bytearray(min(share, 64 << 20)) for _ in range(threads)]

    def read(k: int) -> int:
        at, end, got = k * share, min(size, (k + 1) * share), 0
        view = memoryview(buffers[k])
        while at < end:
            n = os.preadv(fd, [view[:min(len(view), end - at)]], at)
            if n <= 0:
                break
            at += n
            got += n
        return got

    try:
        start = time.perf_counter()
        with ThreadPoolExecutor(threads) as pool:
            total = sum(pool.map(read, range(threads)))
        seconds = time.perf_counter() - start
    finally:
        os.close(fd)
    assert total == size
    return seconds


def main(argv: list[str]) -> None:
    mode, path = argv[0], argv[1]
    extra: dict = {}
    if mode == "preads":
        seconds = preads(path, int(argv[2]))
    elif mode in ("engine", "means"):
        from korvane_tools.engine import Recording

        start = time.perf_counter()
        with Recording(path) as rec:
            if mode == "engine":
                workers = int(argv[3]) if len(argv) > 3 else None
                plan = rec.plan(max_memory=int(argv[2]), workers=workers)
                rec.analyze(max_memory=int(argv[2]), workers=workers)
                extra.update(passes=plan["passes"], workers=plan["workers"])
            else:
                rec.means()
        seconds = time.perf_counter() - start
    elif mode == "phases":
        from korvane_tools.engine import Recording

        reports: list[tuple[float, str, int, int]] = []
        with Recording(path) as rec:
            workers = int(argv[3]) if len(argv) > 3 else None
            passes = rec.plan(max_memory=int(argv[2]), workers=workers)["passes"]
            start = time.perf_counter()
            rec.analyze(max_memory=int(argv[2]), workers=workers,
                        progress=lambda stage, done, total: reports.append((time.perf_counter() - start, stage, done,
                                                                            total)))
            seconds = time.perf_counter() - start
        # A pass reads until its reading reports reach its last frame; it detects until the next
        # pass's reading begins (or the analysis ends).
        total = next((t for _, stage, _, t in reports if stage == "reading"), 0)
        ends = []
        for p in range(passes):
            goal = total * (p + 1) // passes
            ends.append(next((t for t, stage, done, _ in reports if stage == "reading" and done >= goal), seconds))
        phases, begin = [], 0.0
        for p, read_end in enumerate(ends):
            later = [t for t, stage, done, _ in reports if stage == "reading" and done > total * (p + 1) // passes]
            detect_end = min(later) if later else seconds
            phases.append([round(read_end - begin, 3), round(detect_end - read_end, 3)])
            begin = detect_end
        extra["phases"] = phases
    elif mode == "module":
        import tempfile

        import korvane

        start = time.perf_counter()
        with tempfile.TemporaryDirectory() as markers:
            korvane.processAllChannels(path, True, markers)
        seconds = time.perf_counter() - start
    elif mode == "peer":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import numpy_peer

        start = time.perf_counter()
        numpy_peer.analyze(path)
        seconds = time.perf_counter() - start
    elif mode == "peaks":
        import numpy  # noqa: F401 - imports are not part of the measurement
        import tavrel  # noqa: F401
        from korvane_tools import commands

        args = ["peaks", path, "--analysis", argv[2], "--row", argv[3], "--col", argv[4], "--start", argv[5],
                "--end", argv[6]]
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            status = commands.main(args)
        seconds = time.perf_counter() - start
        if status != 0:
            raise SystemExit(f"peaks failed with status {status}")
    elif mode == "profile":
        import cProfile
        import pstats

        from korvane_tools import commands

        profile = cProfile.Profile()
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            status = profile.runcall(commands.main, ["analyze", path, "--out", argv[2], "--quiet", "--max-memory",
                                                     argv[3]])
        seconds = time.perf_counter() - start
        if status != 0:
            raise SystemExit(f"analyze failed with status {status}")
        # The tools' own functions and the engine's calls, by time spent in them and below.
        stats = pstats.Stats(profile).stats
        ours = [(ct, tt, f"{os.path.basename(file)}:{func}") for (file, _, func), (_, _, tt, ct, _) in stats.items()
                if "korvane_tools" in file or "_engine" in func or "korvane" in func]
        extra["top"] = [[name, round(ct, 3), round(tt, 3)] for ct, tt, name in sorted(ours, reverse=True)[:25]]
    elif mode == "cluster":
        from distributed import Client, LocalCluster

        from korvane_tools.cluster_analysis import analyze_on_cluster

        workers, threads, budget = int(argv[2]), int(argv[3]), int(argv[4])
        with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0", security=True) as cluster, Client(cluster) as client:
            client.run(lambda: __import__("korvane_tools.engine"))  # imports before the clock starts
            start = time.perf_counter()
            results, _ = analyze_on_cluster(path, client, max_memory=budget)
            seconds = time.perf_counter() - start
        extra.update(channels=len(results))
    else:
        raise SystemExit(f"unknown mode {mode}")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak_rss": peak, **extra}))


if __name__ == "__main__":
    main(sys.argv[1:])
