"""One measurement of the tools' engine in a fresh process; bench/engine_rows.py starts it and reads
the JSON line it prints.

    measure_engine.py analyze RECORDING MAX_MEMORY|default [EVENTS.json [CHANNELS.json]]
    measure_engine.py peaks RECORDING ROW COL START END
    measure_engine.py sample RECORDING OUT.h5 EVERY
    measure_engine.py module RECORDING EVENTS.json

analyze: the engine's analysis of every channel (Recording(path).analyze(max_memory=...)), the
work of `korvane analyze` before its files are written. peaks: `korvane peaks` on one channel
and window, printed output discarded. sample: a recording of every EVERY-th channel of RECORDING,
same scalars and attributes, written in blocks (not timed; for the comparison of events).
module: processAllChannels on RECORDING, its events written to EVENTS.json (a process of its own,
so that the benchmark's own process stays small: a child's peak memory counts its parent's).
The time covers the operation only; peak_rss is the process's own peak resident memory.
"""

from __future__ import annotations

import contextlib
import io
import json
import resource
import sys
import time


def main(argv):
    mode = argv[0]
    extra = {}
    if mode == "analyze":
        from korvane_tools.engine import Recording

        budget = None if argv[2] == "default" else int(argv[2])
        start = time.perf_counter()
        with Recording(argv[1]) as rec:
            plan = rec.plan(max_memory=budget)
            results = rec.analyze(max_memory=budget)
            samples = rec.frames * rec.channel_count
        seconds = time.perf_counter() - start
        extra.update(samples=samples, passes=plan["passes"], workers=plan["workers"])
        if len(argv) > 3:
            wanted = None
            if len(argv) > 4:
                with open(argv[4]) as f:
                    wanted = {tuple(p) for p in json.load(f)}
            with open(argv[3], "w") as out:
                json.dump([[r.row, r.col, [r.SzTimes, r.DischargeTimes, r.SETimes]] for r in results
                           if wanted is None or (r.row, r.col) in wanted], out)
    elif mode == "peaks":
        import numpy  # noqa: F401 - imports are not part of the measurement
        import tavrel  # noqa: F401
        from korvane_tools import commands

        args = ["peaks", argv[1], "--row", argv[2], "--col", argv[3], "--start", argv[4], "--end", argv[5]]
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            status = commands.main(args)
        seconds = time.perf_counter() - start
        if status != 0:
            raise SystemExit(f"peaks failed with status {status}")
    elif mode == "module":
        import tempfile

        import korvane

        start = time.perf_counter()
        with tempfile.TemporaryDirectory() as markers:
            results = korvane.processAllChannels(argv[1], True, markers)
        seconds = time.perf_counter() - start
        with open(argv[2], "w") as out:
            json.dump([[r.Row, r.Col, [r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes]] for r in results],
                      out)
    elif mode == "sample":
        seconds = sample(argv[1], argv[2], int(argv[3]))
    else:
        raise SystemExit(f"unknown mode {mode}")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak_rss": peak, **extra}))


def sample(source: str, target: str, every: int) -> float:
    """Every `every`-th channel of `source` into `target`, frame block by frame block."""
    import h5py
    import numpy as np

    start = time.perf_counter()
    with h5py.File(source, "r") as src, h5py.File(target + ".partial", "w") as dst:
        table = src["/3BRecInfo/3BMeaStreams/Raw/Chs"][()]
        chosen = np.arange(0, table.size, every)
        for name, value in src.attrs.items():
            dst.attrs[name] = value
        src.copy(src["/3BRecInfo/3BRecVars"], dst.require_group("/3BRecInfo"), "3BRecVars")
        dst.create_dataset("/3BRecInfo/3BMeaStreams/Raw/Chs", data=table[chosen])
        raw = src["/3BData/Raw"]
        channels = table.size
        frames = raw.shape[0] // channels
        out = dst.create_dataset("/3BData/Raw", shape=(frames * chosen.size,), dtype=np.int16)
        block = max(1, (64 << 20) // (2 * channels))
        for f0 in range(0, frames, block):
            f1 = min(frames, f0 + block)
            codes = raw[f0 * channels:f1 * channels].reshape(f1 - f0, channels)[:, chosen]
            out[f0 * chosen.size:f1 * chosen.size] = codes.reshape(-1)
    import os

    os.replace(target + ".partial", target)
    return time.perf_counter() - start


if __name__ == "__main__":
    main(sys.argv[1:])
