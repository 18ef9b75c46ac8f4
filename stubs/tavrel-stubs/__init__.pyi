"""Peak and steepest-step analysis of windows of a sampled trace."""

from collections.abc import Iterable
from typing import SupportsFloat, SupportsIndex, SupportsInt, final

import numpy
import numpy.typing

_Float = SupportsFloat | SupportsIndex
_Int = SupportsInt | SupportsIndex
_FloatArray = numpy.typing.NDArray[numpy.float64]

@final
class Tavrel:
    # The time vector is held by reference (no copy when it is already a float64 array) and
    # cannot be read or replaced after construction. Instances take no other attributes.
    def __init__(
        self,
        time_vector: numpy.typing.ArrayLike,
        n_std_dev: _Float = 3,
        distance: _Int = 50,
        slope_threshold: _Float = 2,
        sampling_rate: _Float = 100,
    ) -> None: ...
    def analyze_signal(
        self, signal: numpy.typing.ArrayLike, start_time: _Float, end_time: _Float, /
    ) -> tuple[_FloatArray, _FloatArray, _FloatArray, _FloatArray]:
        """(peak_times, peak_values, max_slope_times, max_slope_values) of the samples with
        start_time <= time < end_time. Raises RuntimeError for arrays that are not
        one-dimensional or differ in length, ValueError when the window ends before it starts;
        an empty window gives four empty arrays."""
    @staticmethod
    def find_baseline(values: Iterable[_Float], /) -> float:
        """Element at position len//2 of the sorted values; ValueError when there are none."""
    @property
    def n_std_dev(self) -> float: ...
    @n_std_dev.setter
    def n_std_dev(self, value: _Float, /) -> None: ...
    @property
    def distance(self) -> int: ...
    @distance.setter
    def distance(self, value: _Int, /) -> None: ...
    @property
    def slope_threshold(self) -> float: ...
    @slope_threshold.setter
    def slope_threshold(self, value: _Float, /) -> None: ...
    @property
    def sampling_rate(self) -> float: ...
    @sampling_rate.setter
    def sampling_rate(self, value: _Float, /) -> None: ...
    @property
    def baseline_window(self) -> int: ...
    @baseline_window.setter
    def baseline_window(self, value: _Int, /) -> None: ...
    @property
    def snr_threshold(self) -> float: ...
    @snr_threshold.setter
    def snr_threshold(self, value: _Float, /) -> None: ...
