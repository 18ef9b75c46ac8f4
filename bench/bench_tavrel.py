"""Time Tavrel.analyze_signal on one long window against two scipy.signal.find_peaks calls
(upward and downward peaks with the same height threshold and spacing). Not a test.

    PYTHONPATH=<build folder> python bench/bench_tavrel.py [--samples N] [--repeat R]
"""

import argparse
import time

import numpy as np
from scipy.signal import find_peaks

import tavrel


def best_of(repeat, call):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    fs = 10_000.0
    times = np.arange(args.samples) / fs
    signal = rng.normal(0.0, 1.0, args.samples)
    spikes = rng.random(args.samples) < 1e-3
    signal[spikes] += rng.choice([-12.0, 12.0], size=int(spikes.sum()))

    analyzer = tavrel.Tavrel(times, 3, 50, 2, fs)
    analyzer.snr_threshold = 0.0  # always analyse: the gate would skip noise of zero median
    mean, sd = signal.mean(), signal.std()
    height = mean + 3 * sd

    native = best_of(args.repeat, lambda: analyzer.analyze_signal(signal, -1.0, times[-1] + 1.0))
    strided = signal[::-1].copy()[::-1]
    native_strided = best_of(args.repeat, lambda: analyzer.analyze_signal(strided, -1.0, times[-1] + 1.0))
    reference = best_of(args.repeat, lambda: (find_peaks(signal, height=height, distance=50),
                                              find_peaks(-signal, height=-(mean - 3 * sd), distance=50)))
    peaks = analyzer.analyze_signal(signal, -1.0, times[-1] + 1.0)[0].size

    print(f"samples: {args.samples}, peaks: {peaks}")
    print(f"analyze_signal (contiguous):     {native * 1e3:8.1f} ms")
    print(f"analyze_signal (reversed view):  {native_strided * 1e3:8.1f} ms")
    print(f"scipy find_peaks up + down:      {reference * 1e3:8.1f} ms")
    print(f"ratio analyze_signal / scipy:    {native / reference:8.2f}")


if __name__ == "__main__":
    main()
