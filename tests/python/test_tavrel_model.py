"""Tavrel.analyze_signal against a plain-Python model of its rules, value for value.

The model below is written rule by rule from the analysis's description (window, power gate,
statistics, peaks, steepest steps, spacing filter), not from the native code.

Python floats are IEEE doubles and every operation below is a single rounding, so the model
gives the same bits as the native code as long as the order of operations is the same. The
only Python deviations from IEEE are patched explicitly: float division by zero raises, and
math.sqrt of a negative number raises instead of giving NaN.
"""

import bisect
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tavrel

U64 = 1 << 64


def as_unsigned(value):
    """A signed setting widened with its sign to 64 bits and read as unsigned."""
    return value % U64


def ieee_div(a, b):
    if b != 0:
        return a / b
    if a == 0 or math.isnan(a) or math.isnan(b):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def ieee_sqrt(x):
    return math.nan if x < 0 else math.sqrt(x)


def first_not_less(values, bound):
    """First index whose value is not less than bound (len(values) if none).

    bisect_left halves the range exactly as a lower-bound search does, so it picks the same
    index even for unsorted values; a NaN bound fails every comparison and gives 0.
    """
    return bisect.bisect_left(values, bound)


def find_baseline(values):
    if any(math.isnan(v) for v in values):
        # The selection's pick among unordered values is not modelled; callers only reach this
        # with a NaN sum of squares, where the gate passes whatever the median is.
        return math.nan
    return sorted(values)[len(values) // 2]


def find_peaks(data, threshold, distance):
    peaks = []
    if len(data) < 3:
        return peaks
    spacing = as_unsigned(distance)
    for i in range(1, len(data) - 1):
        if data[i] > threshold and data[i] > data[i - 1] and data[i] > data[i + 1]:
            if not peaks or i - peaks[-1] >= spacing:
                peaks.append(i)
    return peaks


def analyze_signal(time, signal, start_time, end_time, *, n_std_dev, distance, baseline_window,
                   snr_threshold):
    """Returns the four result lists, or raises ValueError for a window ending before it starts."""
    time = [float(v) for v in time]
    signal = [float(v) for v in signal]
    empty = ([], [], [], [])

    s = first_not_less(time, start_time)
    e = first_not_less(time, end_time)
    if e < s:
        raise ValueError("window ends before it starts")
    if e == s:
        return empty
    tw = time[s:e]
    sw = signal[s:e]
    n = e - s

    q = 0.0
    for v in sw:
        q += v * v
    m = find_baseline(sw)
    ratio = ieee_div(q, m * m * float(n))
    if snr_threshold > ratio:
        return empty

    total = 0.0
    for v in sw:
        total += v
    mean = total / n
    sd = ieee_sqrt(q / n - mean * mean)
    offset = n_std_dev * sd

    up = find_peaks(sw, mean + offset, distance)
    down = find_peaks([-v for v in sw], -(mean - offset), distance)
    joined = sorted(up + down)
    if not joined:
        return empty

    peak_times, peak_values, slope_times, slope_values = [], [], [], []
    w = as_unsigned(baseline_window)
    for p in joined:
        peak_times.append(tw[p])
        peak_values.append(sw[p])
        b = p - w if p >= w else 0
        if b + 1 >= p:
            continue
        best, chosen = 0.0, None
        for j in range(b + 1, p):
            d = abs(sw[j] - sw[j - 1])
            if d > best or (d == best and chosen is not None):
                best, chosen = d, j
        if chosen is not None:
            slope_times.append(tw[chosen])
            slope_values.append(sw[chosen])

    if not slope_times:
        return peak_times, peak_values, [], []

    positions = [first_not_less(tw, t) for t in slope_times]
    spacing = as_unsigned(distance)
    kept = [0] + [k for k in range(1, len(positions))
                  if (positions[k] - positions[k - 1]) % U64 >= spacing]
    return (peak_times, peak_values, [slope_times[k] for k in kept],
            [slope_values[k] for k in kept])


# --- the module against the model ------------------------------------------------------------

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def assert_same_bits(got, expected):
    """Equal element for element, NaN positions and signs of zero included."""
    assert isinstance(got, np.ndarray)
    assert got.dtype == np.float64 and got.ndim == 1
    want = np.array(expected, dtype=np.float64).reshape(-1)
    assert got.shape == want.shape, (got, want)
    assert np.array_equal(got.view(np.uint64), want.view(np.uint64)), (got, want)


def assert_matches_model(time, signal, start, end, *, n_std_dev, distance, baseline_window,
                         snr_threshold, time_arg=None, signal_arg=None):
    analyzer = tavrel.Tavrel(time if time_arg is None else time_arg, n_std_dev, distance, 2, 100)
    analyzer.baseline_window = baseline_window
    analyzer.snr_threshold = snr_threshold
    given_signal = signal if signal_arg is None else signal_arg
    try:
        expected = analyze_signal(time, signal, start, end, n_std_dev=n_std_dev, distance=distance,
                                  baseline_window=baseline_window, snr_threshold=snr_threshold)
    except ValueError:
        with pytest.raises(ValueError):
            analyzer.analyze_signal(given_signal, start, end)
        return None
    got = analyzer.analyze_signal(given_signal, start, end)
    assert isinstance(got, tuple) and len(got) == 4
    for array, want in zip(got, expected, strict=True):
        assert_same_bits(array, want)
    return got


# Small integers make ties, flat tops and equally steep steps common; the rest covers
# rounding, overflow to infinity and NaN.
SMALL_INT = st.integers(-4, 9).map(float)
SAMPLE_KINDS = {
    "integers": SMALL_INT,
    "floats": st.one_of(SMALL_INT, st.floats(-10, 10, allow_nan=False)),
    "special": st.one_of(SMALL_INT, SMALL_INT, SMALL_INT, st.sampled_from(
        [math.nan, math.inf, -math.inf, -0.0, 1e300, -1e300, 5e-324, 1e154])),
    # Small steps on a large level: the one-pass variance cancels and may round below zero.
    "offset": st.integers(-3, 3).map(lambda k: 1e8 + k * 1e-7),
}
N_STD_DEV = st.one_of(st.sampled_from([0.0, 0.5, 1.0, 1.0, 1.5, 2.0, 3.0, -1.0, math.nan, math.inf]),
                      st.floats(-1, 2))
DISTANCE = st.one_of(st.integers(-3, 8), st.sampled_from([INT32_MIN, INT32_MAX, 0, 1]))
BASELINE_WINDOW = st.one_of(st.integers(-3, 12), st.sampled_from([INT32_MIN, INT32_MAX]))
SNR_THRESHOLD = st.one_of(st.sampled_from([-math.inf, 0.0, 0.0, 1.0, 1.5, 3.0, 10.0, 35.0, math.nan]),
                          st.floats(0, 3))


@st.composite
def time_bases(draw, n):
    kind = draw(st.sampled_from(["regular", "regular", "repeats", "shuffled", "with_nan"]))
    if kind == "regular":
        step = draw(st.sampled_from([1.0, 0.5, 0.001, 1 / 3, 7.0]))
        origin = draw(st.sampled_from([0.0, -5.0, 12.25]))
        return [origin + i * step for i in range(n)]
    if kind == "repeats":
        steps = draw(st.lists(st.integers(0, 2), min_size=n, max_size=n))
        return [float(v) for v in np.cumsum(steps)]
    if kind == "shuffled":
        return [float(v) for v in draw(st.permutations(range(n)))]
    times = [float(i) for i in range(n)]
    for i in draw(st.lists(st.integers(0, max(n - 1, 0)), max_size=3)) if n else []:
        times[i] = math.nan
    return times


@st.composite
def bounds(draw, times, side):
    """A window bound: often beyond every time (whole trace), else near or at a sample time,
    or anything at all."""
    wide = -1e9 if side == "start" else 1e9
    choices = [st.just(wide), st.just(wide), st.floats(-3, 65),
               st.sampled_from([math.nan, math.inf, -math.inf])]
    finite = [t for t in times if not math.isnan(t)]
    if finite:
        choices.append(st.sampled_from(finite))
    return draw(st.one_of(*choices))


def as_layout(values, layout):
    """The same elements as a float64 array of the named memory layout."""
    data = np.array(values, dtype=np.float64)
    if layout == "contiguous":
        return data
    if layout == "reversed":
        return data[::-1].copy()[::-1]
    if layout == "strided":
        wide = np.full(3 * data.size, 1234.5)
        wide[::3] = data
        return wide[::3]
    if layout == "column":
        matrix = np.full((data.size, 3), -7.0, order="F")
        matrix[:, 1] = data
        return matrix[:, 1]
    if layout == "unaligned":
        record = np.zeros(data.size, dtype=np.dtype([("tag", "i1"), ("value", "f8")], align=False))
        record["value"] = data
        return record["value"]
    if layout == "list":
        return list(values)
    raise AssertionError(layout)


LAYOUTS = ["contiguous", "reversed", "strided", "column", "unaligned", "list"]


@st.composite
def cases(draw):
    n = draw(st.integers(0, 48))
    times = draw(time_bases(n))
    kind = draw(st.sampled_from(["integers", "integers", "floats", "special", "offset"]))
    signal = draw(st.lists(SAMPLE_KINDS[kind], min_size=n, max_size=n))
    start, end = draw(bounds(times, "start")), draw(bounds(times, "end"))
    if draw(st.booleans()) and end < start:
        start, end = end, start
    return dict(
        time=times,
        signal=signal,
        start=start,
        end=end,
        n_std_dev=draw(N_STD_DEV),
        distance=draw(DISTANCE),
        baseline_window=draw(BASELINE_WINDOW),
        snr_threshold=draw(SNR_THRESHOLD),
        time_layout=draw(st.sampled_from(LAYOUTS)),
        signal_layout=draw(st.sampled_from(LAYOUTS)),
    )


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(cases())
def test_analyze_signal_matches_model(case):
    assert_matches_model(
        case["time"], case["signal"], case["start"], case["end"],
        n_std_dev=case["n_std_dev"], distance=case["distance"],
        baseline_window=case["baseline_window"], snr_threshold=case["snr_threshold"],
        time_arg=as_layout(case["time"], case["time_layout"]),
        signal_arg=as_layout(case["signal"], case["signal_layout"]))


@st.composite
def peaky_cases(draw):
    """Longer traces with sparse spikes and dips over a small background, which pass the
    default-like gate and give many peaks, steps and spacing-filter decisions."""
    n = draw(st.integers(20, 300))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    signal = rng.integers(-2, 3, size=n).astype(float)
    spikes = rng.random(n) < draw(st.sampled_from([0.02, 0.08, 0.2]))
    signal[spikes] = rng.choice([-40.0, -25.0, 25.0, 40.0, 60.0], size=int(spikes.sum()))
    if draw(st.booleans()):
        signal += rng.normal(0, 0.3, size=n)
    times = [i * 0.01 for i in range(n)]
    # Out-of-order or missing times move the binary searches off the sample index.
    disorder = draw(st.sampled_from(["none", "none", "swaps", "nan"]))
    for i in rng.integers(0, n - 1, size=n // 10 if disorder != "none" else 0):
        if disorder == "swaps":
            times[i], times[i + 1] = times[i + 1], times[i]
        else:
            times[i] = math.nan
    return dict(time=times, signal=[float(v) for v in signal],
                start=draw(st.sampled_from([0.0, times[n // 5], -1.0])),
                end=draw(st.sampled_from([times[-1] + 1, times[4 * n // 5], times[-1]])),
                n_std_dev=draw(st.sampled_from([1.0, 1.5, 2.0, 3.0])),
                distance=draw(st.integers(-1, 12)),
                baseline_window=draw(st.one_of(st.integers(-1, 4), st.integers(5, 40))),
                snr_threshold=draw(st.sampled_from([0.0, 2.0, 5.0, 35.0])))


@settings(max_examples=300, deadline=None)
@given(peaky_cases())
def test_analyze_signal_matches_model_on_spiky_traces(case):
    assert_matches_model(case["time"], case["signal"], case["start"], case["end"],
                         n_std_dev=case["n_std_dev"], distance=case["distance"],
                         baseline_window=case["baseline_window"],
                         snr_threshold=case["snr_threshold"])


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(st.integers(-5, 5).map(float), st.floats(allow_nan=False)), min_size=1))
def test_find_baseline_is_element_at_half_of_sorted_order(values):
    # Compared by value: -0.0 and 0.0 are equal elements and either may be picked.
    assert tavrel.Tavrel.find_baseline(values) == sorted(values)[len(values) // 2]
