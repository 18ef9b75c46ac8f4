"""One measurement in a fresh process; bench/run.py starts it and reads the JSON line it prints.

    measure.py floor RECORDING
    measure.py korvane RECORDING 1|0 SCRATCH [EVENTS.json]
    measure.py peer RECORDING [EVENTS.json]
    measure.py tavrel SAMPLES
    measure.py find_peaks SAMPLES

The time covers the operation only (imports and input generation excluded); peak_rss is the
process's own peak resident memory in bytes, whatever ran before the operation included.
"""

from __future__ import annotations

import json
import math
import resource
import sys
import time


def trace(samples: int):
    """A seeded trace: noise with spikes of both signs, and its time axis at 10 kHz."""
    import numpy as np

    rng = np.random.default_rng(11)
    x = rng.standard_normal(samples)
    where = rng.integers(0, samples, samples // 2000)
    x[where] += rng.choice([-1.0, 1.0], where.size) * rng.uniform(6.0, 12.0, where.size)
    return np.arange(samples) / 10000.0, x


def events_of(results):
    return [[r.Row, r.Col, [r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes]] for r in results]


def main(argv):
    mode = argv[0]
    extra = {}
    if mode == "floor":
        import h5py
        import numpy as np

        start = time.perf_counter()
        with h5py.File(argv[1], "r") as h5:
            raw = h5["/3BData/Raw"][()]
            channels = h5["/3BRecInfo/3BMeaStreams/Raw/Chs"].shape[0]
        frames = raw.size // channels
        signals = raw[: frames * channels].reshape(frames, channels).T.astype(np.float64, order="C")
        seconds = time.perf_counter() - start
        extra["samples"] = int(signals.size)
    elif mode == "korvane":
        import korvane

        start = time.perf_counter()
        results = korvane.processAllChannels(argv[1], argv[2] == "1", argv[3])
        seconds = time.perf_counter() - start
        if len(argv) > 4:
            with open(argv[4], "w") as out:
                json.dump(events_of(results), out)
    elif mode == "peer":
        sys.path.insert(0, __file__.rsplit("/", 1)[0])
        import numpy_peer

        start = time.perf_counter()
        found = numpy_peer.analyze(argv[1])
        seconds = time.perf_counter() - start
        if len(argv) > 2:
            with open(argv[2], "w") as out:
                json.dump([[r, c, [list(kind) for kind in ev]] for r, c, ev in found], out)
    elif mode in ("tavrel", "find_peaks"):
        import numpy as np

        t, x = trace(int(argv[1]))
        if mode == "tavrel":
            import tavrel

            analyzer = tavrel.Tavrel(t)
            start = time.perf_counter()
            found = analyzer.analyze_signal(x, -math.inf, math.inf)
            seconds = time.perf_counter() - start
            extra["peaks"] = int(found[0].size)
        else:
            from scipy.signal import find_peaks

            mean, sd = x.mean(), x.std()
            start = time.perf_counter()
            up, _ = find_peaks(x, height=mean + 3 * sd, distance=50)
            down, _ = find_peaks(-x, height=-(mean - 3 * sd), distance=50)
            seconds = time.perf_counter() - start
            extra["peaks"] = int(up.size + down.size)
    else:
        raise SystemExit(f"unknown mode {mode}")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak_rss": peak, **extra}))


if __name__ == "__main__":
    main(sys.argv[1:])
