"""What a Python caller sees of tavrel.Tavrel: construction, settings, conversions, errors and
hand-checked analyses of small traces."""

import ast
import gc
import math
import pathlib
import sys

import numpy as np
import pytest

import tavrel
from tavrel import Tavrel

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

WORKED_SIGNAL = [1, 1, 2, 1, 1, 1, 3, 9, 4, 6, 1, 1, 1, -6, 1, 1, 8, 2, 1, 1]


def analyzer(n, **settings):
    """Tavrel over sample times 0, 1, ..., n-1, so result times read as sample indices."""
    ctor = {k: settings.pop(k) for k in ("n_std_dev", "distance") if k in settings}
    obj = Tavrel(np.arange(float(n)), **ctor)
    for name, value in settings.items():
        setattr(obj, name, value)
    return obj


def worked_analyzer():
    return analyzer(20, n_std_dev=1, distance=5, baseline_window=4, snr_threshold=10)


def as_lists(result):
    assert isinstance(result, tuple) and len(result) == 4
    for array in result:
        assert isinstance(array, np.ndarray)
        assert array.dtype == np.float64 and array.ndim == 1
        assert array.flags.owndata
    return tuple(array.tolist() for array in result)


EMPTY = ([], [], [], [])


# --- the worked example -----------------------------------------------------------------------

def test_worked_example_gives_its_table():
    got = worked_analyzer().analyze_signal(np.array(WORKED_SIGNAL, dtype=float), 0.0, 20.0)
    assert as_lists(got) == ([7.0, 13.0, 16.0], [9.0, -6.0, 8.0], [6.0], [3.0])


def test_worked_example_is_gated_by_default_snr_threshold():
    obj = analyzer(20, n_std_dev=1, distance=5, baseline_window=4)
    assert as_lists(obj.analyze_signal(WORKED_SIGNAL, 0, 20)) == EMPTY


@pytest.mark.parametrize("signal", [
    pytest.param(WORKED_SIGNAL, id="list"),
    pytest.param(tuple(WORKED_SIGNAL), id="tuple"),
    pytest.param(np.array(WORKED_SIGNAL, dtype=np.int32), id="int32"),
    pytest.param(np.array(WORKED_SIGNAL, dtype=np.int64), id="int64"),
    pytest.param(np.array(WORKED_SIGNAL, dtype=np.float32), id="float32"),
    pytest.param(np.array(WORKED_SIGNAL, dtype=">f8"), id="big-endian"),
])
def test_array_likes_are_converted_to_float64(signal):
    assert as_lists(worked_analyzer().analyze_signal(signal, 0, 20)) == \
        ([7.0, 13.0, 16.0], [9.0, -6.0, 8.0], [6.0], [3.0])


def views_of(values, layout):
    base = np.array(values, dtype=np.float64)
    if layout == "reversed":
        return base[::-1].copy()[::-1]
    if layout == "step":
        wide = np.full(2 * base.size, np.nan)
        wide[::2] = base
        return wide[::2]
    if layout == "column":
        matrix = np.full((base.size, 4), np.nan)
        matrix[:, 2] = base
        return matrix[:, 2]
    if layout == "unaligned":
        packed = np.zeros(base.size, dtype=np.dtype([("tag", "u1"), ("value", "f8")]))
        packed["value"] = base
        return packed["value"]
    if layout == "readonly":
        base.flags.writeable = False
        return base
    raise AssertionError(layout)


@pytest.mark.parametrize("layout", ["reversed", "step", "column", "unaligned", "readonly"])
@pytest.mark.parametrize("which", ["signal", "time", "both"])
def test_views_are_analysed_as_their_indexed_elements(layout, which):
    # A longer, shifted trace so that a view read at the wrong stride or origin shows.
    signal = [0.0] * 5 + WORKED_SIGNAL + [0.0] * 5
    times = [t * 0.5 - 3 for t in range(len(signal))]
    expected = Tavrel(np.array(times), 1, 5)
    expected.baseline_window = 4
    expected.snr_threshold = 5
    want = as_lists(expected.analyze_signal(np.array(signal), -1.0, 12.0))
    assert want[0]  # the window holds peaks

    time_arg = views_of(times, layout) if which in ("time", "both") else np.array(times)
    signal_arg = views_of(signal, layout) if which in ("signal", "both") else np.array(signal)
    obj = Tavrel(time_arg, 1, 5)
    obj.baseline_window = 4
    obj.snr_threshold = 5
    assert as_lists(obj.analyze_signal(signal_arg, -1.0, 12.0)) == want


# --- hand-checked traces ----------------------------------------------------------------------

SPIKE_AFTER_RAMP = [0, 0, 2, 4, 6, 20, 0, 0, 0, 0, 0, 0]
SPIKE_AFTER_STEP = [0, 9, 9, 9, 9, 20, 0, 0, 0, 0, 0, 0]
TWO_UP_TWO_DOWN = [0, 10, 0, 10, 0, 0, 0, -10, 0, -10, 0, 0, 0, 0, 0, 0]
SHARED_STEP = [0, 0, 0, 0, 30, 40, 35, 40, 0, 0, 0, 0]
# Mean exactly 2: the local maximum at 2 and the local minima at 6 and 8 sit on the thresholds.
ON_THE_MEAN = [2, 1, 2, 1, 2, 6, 2, 3, 2, 3, -2, 2]

CASES = [
    # id, signal, settings, (start, end), expected
    ("latest_of_equal_steps", SPIKE_AFTER_RAMP, dict(n_std_dev=1, baseline_window=4),
     (0, 12), ([5], [20], [4], [6])),
    ("zero_steps_never_chosen", [0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0],
     dict(n_std_dev=1, baseline_window=3), (0, 12), ([5], [20], [], [])),
    ("baseline_window_1_has_no_step", SPIKE_AFTER_RAMP, dict(n_std_dev=1, baseline_window=1),
     (0, 12), ([5], [20], [], [])),
    ("baseline_window_0_has_no_step", SPIKE_AFTER_RAMP, dict(n_std_dev=1, baseline_window=0),
     (0, 12), ([5], [20], [], [])),
    ("step_into_peak_not_examined", SPIKE_AFTER_STEP, dict(n_std_dev=1, baseline_window=2),
     (0, 12), ([5], [20], [], [])),
    ("search_clipped_at_window_start", SPIKE_AFTER_STEP, dict(n_std_dev=1, baseline_window=10),
     (0, 12), ([5], [20], [1], [9])),
    ("negative_baseline_window_searches_from_start", SPIKE_AFTER_STEP,
     dict(n_std_dev=1, baseline_window=-1), (0, 12), ([5], [20], [1], [9])),
    ("spacing_2_keeps_all_peaks", TWO_UP_TWO_DOWN, dict(n_std_dev=1, distance=2),
     (0, 16), ([1, 3, 7, 9], [10, 10, -10, -10], [2, 4, 8], [0, 0, 0])),
    ("spacing_3_keeps_first_of_each_direction", TWO_UP_TWO_DOWN, dict(n_std_dev=1, distance=3),
     (0, 16), ([1, 7], [10, -10], [4], [0])),
    ("negative_distance_keeps_first_of_each_direction", TWO_UP_TWO_DOWN,
     dict(n_std_dev=1, distance=-1), (0, 16), ([1, 7], [10, -10], [4], [0])),
    ("most_negative_distance", TWO_UP_TWO_DOWN, dict(n_std_dev=1, distance=INT32_MIN),
     (0, 16), ([1, 7], [10, -10], [4], [0])),
    ("shared_step_dropped_at_distance_1", SHARED_STEP, dict(n_std_dev=1, distance=1),
     (0, 12), ([5, 7], [40, 40], [4], [30])),
    ("shared_step_kept_at_distance_0", SHARED_STEP, dict(n_std_dev=1, distance=0),
     (0, 12), ([5, 7], [40, 40], [4, 4], [30, 30])),
    ("thresholds_are_strict", ON_THE_MEAN,
     dict(n_std_dev=0, distance=1, baseline_window=0, snr_threshold=0), (0, 12),
     ([1, 3, 5, 7, 9, 10], [1, 1, 6, 3, 3, -2], [], [])),
    ("up_and_down_adjacent", [0, 0, 10, -10, 0, 0, 0, 0, 0, 0], dict(n_std_dev=1),
     (0, 10), ([2, 3], [10, -10], [2], [10])),
    ("earlier_lower_peak_wins_spacing", [0, 5, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0],
     dict(n_std_dev=0.5, distance=3, baseline_window=0), (0, 12), ([1], [5], [], [])),
    ("edges_and_flat_tops_are_not_peaks", [30, 0, 0, 12, 12, 0, 0, 0, 0, 0, 0, 30],
     dict(n_std_dev=0.1, snr_threshold=0), (0, 12), EMPTY),
    ("end_time_is_exclusive", WORKED_SIGNAL,
     dict(n_std_dev=1, distance=5, baseline_window=4, snr_threshold=0), (0, 16),
     ([7, 13], [9, -6], [6], [3])),
    ("nan_outside_window_is_ignored", [math.nan] + WORKED_SIGNAL[1:],
     dict(n_std_dev=1, distance=5, baseline_window=4, snr_threshold=10), (1, 20),
     ([7, 13, 16], [9, -6, 8], [6], [3])),
    ("nan_inside_window_admits_no_peak", WORKED_SIGNAL[:3] + [math.nan] + WORKED_SIGNAL[4:],
     dict(n_std_dev=1, distance=5, baseline_window=4, snr_threshold=10), (0, 20), EMPTY),
    ("infinity_inside_window_admits_no_peak", WORKED_SIGNAL[:3] + [math.inf] + WORKED_SIGNAL[4:],
     dict(n_std_dev=1, snr_threshold=0), (0, 20), EMPTY),
    ("nan_start_means_first_sample", WORKED_SIGNAL,
     dict(n_std_dev=1, distance=5, baseline_window=4, snr_threshold=10), (math.nan, 20),
     ([7, 13, 16], [9, -6, 8], [6], [3])),
    ("nan_end_means_empty_window", WORKED_SIGNAL, dict(snr_threshold=0), (0, math.nan), EMPTY),
    ("one_sample_window", WORKED_SIGNAL, dict(snr_threshold=-math.inf), (7, 8), EMPTY),
    ("two_sample_window", WORKED_SIGNAL, dict(snr_threshold=-math.inf), (7, 9), EMPTY),
    ("constant_window_gated", [4.0] * 12, dict(n_std_dev=0), (0, 12), EMPTY),
    ("all_zero_window_passes_gate_without_peaks", [0.0] * 12, dict(n_std_dev=0), (0, 12), EMPTY),
    ("start_equal_end_is_empty", WORKED_SIGNAL, dict(snr_threshold=0), (5, 5), EMPTY),
    ("window_after_last_sample_is_empty", WORKED_SIGNAL, dict(snr_threshold=0), (25, 30), EMPTY),
    ("reversed_bounds_without_samples_between_are_empty", WORKED_SIGNAL,
     dict(snr_threshold=0), (40, 30), EMPTY),
]


@pytest.mark.parametrize("signal,settings,window,expected",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hand_checked_trace(signal, settings, window, expected):
    obj = analyzer(len(signal), **settings)
    got = as_lists(obj.analyze_signal(np.array(signal, dtype=float), *window))
    assert got == tuple([float(v) for v in column] for column in expected)


def test_empty_trace_gives_four_empty_arrays():
    got = Tavrel(np.array([], dtype=float)).analyze_signal(np.array([]), -math.inf, math.inf)
    assert all(array.shape == (0,) for array in got)
    assert as_lists(got) == EMPTY


def test_window_ending_before_it_starts_is_a_value_error():
    obj = worked_analyzer()
    with pytest.raises(ValueError, match="window ends before it starts"):
        obj.analyze_signal(WORKED_SIGNAL, 12.0, 4.0)
    assert (obj.n_std_dev, obj.distance, obj.baseline_window, obj.snr_threshold) == (1.0, 5, 4, 10.0)


def test_repeated_calls_give_equal_results_and_fresh_arrays():
    obj = worked_analyzer()
    signal = np.array(WORKED_SIGNAL, dtype=float)
    first = obj.analyze_signal(signal, 0, 20)
    first[0][:] = -1.0
    second = obj.analyze_signal(signal, 0, 20)
    assert as_lists(second) == ([7.0, 13.0, 16.0], [9.0, -6.0, 8.0], [6.0], [3.0])
    assert signal.tolist() == WORKED_SIGNAL
    for array in second:
        assert not np.shares_memory(array, signal)


def test_slope_threshold_changes_no_result():
    obj = worked_analyzer()
    before = as_lists(obj.analyze_signal(WORKED_SIGNAL, 0, 20))
    obj.slope_threshold = 1e9
    assert as_lists(obj.analyze_signal(WORKED_SIGNAL, 0, 20)) == before


def test_baseline_window_set_directly_takes_effect_next_call():
    obj = worked_analyzer()
    obj.baseline_window = 0
    assert as_lists(obj.analyze_signal(WORKED_SIGNAL, 0, 20))[2] == []


# --- the time array is shared, not copied --------------------------------------------------------

def test_float64_time_vector_is_shared_and_released():
    times = np.arange(20.0)
    before = sys.getrefcount(times)
    obj = Tavrel(times, 1, 5)
    assert sys.getrefcount(times) == before + 1
    obj.baseline_window, obj.snr_threshold = 4, 10
    times += 100.0  # in place: the object sees the new time base
    got = as_lists(obj.analyze_signal(WORKED_SIGNAL, 100, 120))
    assert got == ([107.0, 113.0, 116.0], [9.0, -6.0, 8.0], [106.0], [3.0])
    del obj
    gc.collect()
    assert sys.getrefcount(times) == before


def test_non_float64_time_vector_is_copied_at_construction():
    times = np.arange(20)
    obj = Tavrel(times, 1, 5)
    obj.baseline_window, obj.snr_threshold = 4, 10
    times += 100
    assert as_lists(obj.analyze_signal(WORKED_SIGNAL, 0, 20))[0] == [7.0, 13.0, 16.0]


# --- shapes and errors ------------------------------------------------------------------------

@pytest.mark.parametrize("times,signal,message", [
    (np.arange(20.0), np.ones((4, 5)), "Number of dimensions must be one"),
    (np.arange(20.0).reshape(4, 5), np.ones(20), "Number of dimensions must be one"),
    (np.arange(20.0), np.float64(3.0), "Number of dimensions must be one"),
    (np.float64(3.0), np.ones(1), "Number of dimensions must be one"),
    # dimensions are tested before lengths
    (np.arange(20.0), np.ones((2, 3)), "Number of dimensions must be one"),
    (np.arange(20.0), np.ones(19), "Input shapes must match"),
    (np.arange(3.0), [], "Input shapes must match"),
])
def test_shape_errors(times, signal, message):
    obj = Tavrel(times)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        obj.analyze_signal(signal, 0, 20)


@pytest.mark.parametrize("call", [
    pytest.param(lambda o: o.analyze_signal(signal=WORKED_SIGNAL, start_time=0, end_time=20), id="all"),
    pytest.param(lambda o: o.analyze_signal(WORKED_SIGNAL, 0, end_time=20), id="last"),
    pytest.param(lambda o: o.find_baseline(values=[1.0]), id="find_baseline"),
    pytest.param(lambda o: Tavrel.find_baseline(values=[1.0]), id="find_baseline_on_class"),
])
def test_positional_only_arguments(call):
    with pytest.raises(TypeError):
        call(worked_analyzer())


@pytest.mark.parametrize("args", [
    pytest.param(("not an array", 0, 20), id="str_signal"),
    pytest.param((WORKED_SIGNAL, "0", 20), id="str_start"),
    pytest.param((WORKED_SIGNAL, 0), id="missing_end"),
    pytest.param((WORKED_SIGNAL, 0, None), id="none_end"),
])
def test_unconvertible_arguments_are_type_errors(args):
    with pytest.raises(TypeError):
        worked_analyzer().analyze_signal(*args)


# --- construction, settings and conversions ---------------------------------------------------

SETTINGS = ["n_std_dev", "distance", "slope_threshold", "sampling_rate", "baseline_window",
            "snr_threshold"]


def settings_of(obj):
    return {name: getattr(obj, name) for name in SETTINGS}


def test_defaults():
    got = settings_of(Tavrel(np.arange(3.0)))
    assert got == dict(n_std_dev=3.0, distance=50, slope_threshold=2.0, sampling_rate=100.0,
                       baseline_window=10, snr_threshold=35.0)
    assert [type(got[name]) for name in SETTINGS] == [float, int, float, float, int, float]


def test_distance_alone_by_keyword_changes_only_distance():
    got = settings_of(Tavrel(np.arange(3.0), distance=7))
    assert got == dict(n_std_dev=3.0, distance=7, slope_threshold=2.0, sampling_rate=100.0,
                       baseline_window=10, snr_threshold=35.0)


def test_all_constructor_arguments_by_keyword():
    obj = Tavrel(time_vector=[0.0, 1.0], n_std_dev=1.5, distance=3, slope_threshold=0.25,
                 sampling_rate=250)
    assert settings_of(obj) == dict(n_std_dev=1.5, distance=3, slope_threshold=0.25,
                                    sampling_rate=250.0, baseline_window=25, snr_threshold=35.0)


@pytest.mark.parametrize("rate,window", [
    (100, 10), (0, 0), (99.9, 9), (5, 0), (-15, -1), (-9.99, 0), (30, 3), (70, 7),
    (21474836479.0, INT32_MAX),         # tenth 2147483647.9 truncates to the top of the range
    (21474836480.0, INT32_MAX),         # tenth exactly 2^31: saturates
    (-21474836489.0, INT32_MIN),        # tenth -2147483648.9 truncates to the bottom
    (1e300, INT32_MAX), (-1e300, INT32_MIN), (math.inf, INT32_MAX), (-math.inf, INT32_MIN),
    (math.nan, 0),
])
def test_baseline_window_from_sampling_rate(rate, window):
    obj = Tavrel([0.0], sampling_rate=rate)
    assert obj.baseline_window == window
    assert obj.baseline_window == (int(rate * 0.1) if math.isfinite(rate) and abs(rate) < 2e10
                                   else window)


def test_setting_sampling_rate_leaves_baseline_window():
    obj = Tavrel([0.0])
    obj.sampling_rate = 5000.0
    assert (obj.sampling_rate, obj.baseline_window) == (5000.0, 10)


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("name,value,stored", [
    ("n_std_dev", 2, 2.0), ("n_std_dev", -1.25, -1.25), ("n_std_dev", np.float32(0.5), 0.5),
    ("n_std_dev", math.inf, math.inf), ("n_std_dev", np.int16(4), 4.0),
    ("slope_threshold", -3, -3.0), ("sampling_rate", 0.0, 0.0), ("snr_threshold", -1e300, -1e300),
    ("distance", INT32_MIN, INT32_MIN), ("distance", INT32_MAX, INT32_MAX),
    ("distance", np.int64(-4), -4), ("distance", Index(), 7),
    ("baseline_window", -5, -5), ("baseline_window", True, 1),
])
def test_setters_store_converted_value_unchanged(name, value, stored):
    obj = Tavrel([0.0, 1.0])
    setattr(obj, name, value)
    assert getattr(obj, name) == stored
    assert type(getattr(obj, name)) is type(stored)


def test_nan_setting_is_stored():
    obj = Tavrel([0.0])
    obj.snr_threshold = math.nan
    assert math.isnan(obj.snr_threshold)


@pytest.mark.parametrize("name,value", [
    ("distance", 2.0), ("distance", 2**31), ("distance", -(2**31) - 1), ("distance", "5"),
    ("baseline_window", 1.5), ("baseline_window", None),
    ("n_std_dev", "3"), ("snr_threshold", None), ("sampling_rate", [1.0]),
])
def test_setters_refuse_unconvertible_values(name, value):
    obj = Tavrel([0.0])
    before = settings_of(obj)
    with pytest.raises(TypeError):
        setattr(obj, name, value)
    assert settings_of(obj) == before


@pytest.mark.parametrize("kwargs", [
    dict(distance=50.0), dict(distance=2**31), dict(n_std_dev="3"), dict(sampling_rate=None),
])
def test_constructor_refuses_unconvertible_settings(kwargs):
    with pytest.raises(TypeError):
        Tavrel([0.0], **kwargs)


def test_constructor_requires_time_vector():
    with pytest.raises(TypeError):
        Tavrel()


def test_no_instance_dict_and_no_time_vector_attribute():
    obj = Tavrel([0.0])
    assert not hasattr(obj, "__dict__")
    assert not hasattr(obj, "time_vector")
    with pytest.raises(AttributeError):
        obj.time_vector = np.arange(3.0)
    with pytest.raises(AttributeError):
        obj.threshold = 1.0


def test_module_and_class_surface():
    assert tavrel.__doc__ is None
    assert [name for name in vars(tavrel) if not name.startswith("__")] == ["Tavrel"]
    own = {name for name in vars(Tavrel) if not name.startswith("_")}
    assert own == {"analyze_signal", "find_baseline", *SETTINGS}


def test_stub_lists_every_member_with_positional_only_arguments():
    stub = pathlib.Path(__file__).resolve().parents[2] / "stubs" / "tavrel-stubs" / "__init__.pyi"
    if not stub.exists():
        pytest.skip("stub not beside the tests")
    tree = ast.parse(stub.read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Tavrel"]
    functions = {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}
    assert set(functions) == {"__init__", "analyze_signal", "find_baseline", *SETTINGS}
    assert [a.arg for a in functions["__init__"].args.args] == [
        "self", "time_vector", "n_std_dev", "distance", "slope_threshold", "sampling_rate"]
    assert len(functions["analyze_signal"].args.posonlyargs) == 4
    assert len(functions["find_baseline"].args.posonlyargs) == 1


# --- find_baseline ------------------------------------------------------------------------------

@pytest.mark.parametrize("values,expected", [
    ([4.0, 1.0, 3.0, 2.0], 3.0),
    ([1, 2, 3, 4], 3.0),
    ([5.0, 1.0, 3.0], 3.0),
    ([7.5], 7.5),
    ([2.0, -1.0], 2.0),
    ([3.0, 3.0, 1.0, 3.0], 3.0),
    ([-math.inf, 0.0, math.inf], 0.0),
    ((4.0, 1.0, 3.0, 2.0), 3.0),
    ((v for v in [4.0, 1.0, 3.0, 2.0]), 3.0),
    ({4.0, 1.0, 3.0, 2.0}, 3.0),
    (frozenset({5, 1, 3}), 3.0),
    ({4.0: "a", 1.0: "b", 3.0: "c"}.keys(), 3.0),
    ({"a": 4.0, "b": 1.0, "c": 2.0}.values(), 2.0),
    (map(float, "4132"), 3.0),
    (range(10), 5.0),
    (np.array([9.0, 8.0, 7.0]), 8.0),
], ids=lambda v: type(v).__name__)
def test_find_baseline(values, expected):
    got = Tavrel.find_baseline(values)
    assert type(got) is float and got == expected


def test_find_baseline_on_instance_leaves_argument_alone():
    values = [4.0, 1.0, 3.0, 2.0]
    assert Tavrel([0.0]).find_baseline(values) == 3.0
    assert values == [4.0, 1.0, 3.0, 2.0]


@pytest.mark.parametrize("values", ["4132", b"4132", 3.0, None, [1.0, "x"], [[1.0]]],
                         ids=["str", "bytes", "float", "none", "mixed", "nested"])
def test_find_baseline_refuses_non_sequences(values):
    with pytest.raises(TypeError):
        Tavrel.find_baseline(values)


@pytest.mark.parametrize("values", [[], (), (v for v in [])], ids=["list", "tuple", "generator"])
def test_find_baseline_of_nothing_is_a_value_error(values):
    with pytest.raises(ValueError, match="no values"):
        Tavrel.find_baseline(values)
