"""Long and extreme traces through tavrel: four well-formed arrays (empty where nothing can be
found), never a crash, and a result consistent with the trace it came from."""

import math

import numpy as np
import pytest

import tavrel

pytestmark = pytest.mark.sanitized

N = 100_003
DBL_MAX = np.finfo(np.float64).max


def spiky(n, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 1.0, n)
    x[::37] += 30.0
    x[18::41] -= 30.0
    return x


def alternating(n, magnitude):
    return np.where(np.arange(n) % 2 == 0, magnitude, -magnitude).astype(np.float64)


def with_every(x, stride, value):
    x = x.copy()
    x[::stride] = value
    return x


# name, trace, settings, whether all four arrays must be empty
CASES = [
    ("all-nan", np.full(N, np.nan), {}, True),
    ("all-infinite", np.full(N, np.inf), {}, True),
    ("all-zero", np.zeros(N), {}, True),
    ("constant", np.full(N, 3.5), {}, True),
    ("constant-near-the-limit", np.full(N, DBL_MAX), dict(snr_threshold=-math.inf), True),
    ("alternating", alternating(N, 1.0), dict(snr_threshold=0.0, n_std_dev=0.5), False),
    # Squares beyond the largest double, NaN or infinite samples make the window's standard
    # deviation infinite or NaN, and such a threshold admits no peak.
    ("alternating-near-the-limit", alternating(N, DBL_MAX), dict(snr_threshold=0.0, n_std_dev=0.5), True),
    ("alternating-subnormal", alternating(N, 5e-324), dict(snr_threshold=0.0, n_std_dev=0.5), False),
    ("spiky", spiky(N), dict(snr_threshold=0.0), False),
    ("spiky-near-the-limit", spiky(N) * 1e306, dict(snr_threshold=0.0), True),
    ("spiky-large", spiky(N) * 1e150, dict(snr_threshold=0.0), False),
    ("spiky-with-nan", with_every(spiky(N), 101, np.nan), dict(snr_threshold=0.0), True),
    ("spiky-with-infinities", with_every(with_every(spiky(N), 97, np.inf), 89, -np.inf), dict(snr_threshold=0.0),
     True),
    ("one-sample", np.array([4.0]), dict(snr_threshold=-math.inf), True),
    ("two-samples", np.array([4.0, -4.0]), dict(snr_threshold=-math.inf), True),
    ("spiky-distance-zero", spiky(N), dict(snr_threshold=0.0, distance=0), False),
    ("spiky-distance-negative", spiky(N), dict(snr_threshold=0.0, distance=-1), False),
    ("spiky-baseline-window-negative", spiky(20_000), dict(snr_threshold=0.0, baseline_window=-5), False),
] + [
    # Rates of 0, 0.5 and 1 give a look-back of 0 samples, so no steepest step; NaN gives 0 too,
    # and a huge rate the largest look-back, which every peak clips at the window's start.
    (f"sampling-rate-{rate!r}", spiky(20_000), dict(snr_threshold=0.0, sampling_rate=rate), False)
    for rate in (0.0, 0.5, 1.0, math.nan, 1e300)
]


def analyzer_for(n, settings):
    settings = dict(settings)
    extra = {k: settings.pop(k) for k in ("snr_threshold", "baseline_window") if k in settings}
    analyzer = tavrel.Tavrel(np.arange(n, dtype=np.float64) / 100.0, **settings)
    for key, value in extra.items():
        setattr(analyzer, key, value)
    return analyzer


@pytest.mark.parametrize("name, trace, settings, empty", CASES, ids=[c[0] for c in CASES])
def test_extreme_trace_gives_four_consistent_arrays(name, trace, settings, empty):
    analyzer = analyzer_for(trace.size, settings)
    time = np.arange(trace.size, dtype=np.float64) / 100.0
    result = analyzer.analyze_signal(trace, -math.inf, math.inf)
    assert isinstance(result, tuple) and len(result) == 4
    for array in result:
        assert isinstance(array, np.ndarray) and array.dtype == np.float64 and array.ndim == 1
    peak_times, peak_values, slope_times, slope_values = result
    if empty:
        assert [a.size for a in result] == [0, 0, 0, 0]
        return
    assert peak_times.size > 0
    assert peak_values.size == peak_times.size
    assert slope_values.size == slope_times.size <= peak_times.size
    # Every reported point is a sample of the trace, in ascending order of time.
    index = np.rint(peak_times * 100.0).astype(np.int64)
    assert np.array_equal(time[index], peak_times)
    assert np.array_equal(trace[index].view(np.uint64), peak_values.view(np.uint64))
    assert np.all(np.diff(index) > 0)
    assert index.min() > 0 and index.max() < trace.size - 1
    slope_index = np.rint(slope_times * 100.0).astype(np.int64)
    assert np.array_equal(trace[slope_index].view(np.uint64), slope_values.view(np.uint64))
    if analyzer.baseline_window in (0, 1):
        assert slope_times.size == 0
    # The same call again gives the same bits.
    again = analyzer.analyze_signal(trace, -math.inf, math.inf)
    assert all(np.array_equal(a.view(np.uint64), b.view(np.uint64)) for a, b in zip(result, again, strict=True))


@pytest.mark.parametrize("values", [[math.nan] * 5, [math.inf, -math.inf, math.nan], [DBL_MAX, -DBL_MAX, 5e-324],
                                    list(range(N))], ids=["nan", "infinities", "limits", "long"])
def test_find_baseline_on_extreme_values_returns_one_of_them(values):
    got = tavrel.Tavrel.find_baseline(values)
    assert any(np.float64(got).view(np.uint64) == np.float64(v).view(np.uint64) for v in values) or (
        math.isnan(got) and any(math.isnan(v) for v in values))
