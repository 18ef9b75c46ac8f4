"""Seizure-like event detection on multi-electrode-array recordings."""

# An event is [start_s, end_s, mean_variance]: the times of its first and last sample in seconds
# and the mean two-second moving variance over it, in the squared unit of the signal.

from collections.abc import Sequence
from typing import final, overload

@final
class DetectionResult:
    """The events of one channel. Reading a field returns a new list; assigning replaces it."""

    def __init__(self, *args: object, **kwargs: object) -> None: ...  # raises TypeError: no constructor
    @property
    def SzTimes(self) -> list[list[float]]: ...
    @SzTimes.setter
    def SzTimes(self, value: Sequence[Sequence[float]]) -> None: ...
    @property
    def DischargeTimes(self) -> list[list[float]]: ...
    @DischargeTimes.setter
    def DischargeTimes(self, value: Sequence[Sequence[float]]) -> None: ...
    @property
    def SETimes(self) -> list[list[float]]: ...
    @SETimes.setter
    def SETimes(self, value: Sequence[Sequence[float]]) -> None: ...

@final
class ChannelDetectionResult:
    """One channel: grid position as stored in the channel table, converted samples, events."""

    def __init__(self, *args: object, **kwargs: object) -> None: ...  # raises TypeError: no constructor
    @property
    def Row(self) -> int: ...
    @Row.setter
    def Row(self, value: int) -> None: ...
    @property
    def Col(self) -> int: ...
    @Col.setter
    def Col(self, value: int) -> None: ...
    @property
    def signal(self) -> list[float]: ...
    @signal.setter
    def signal(self, value: Sequence[float]) -> None: ...
    @property
    def result(self) -> DetectionResult:
        """A view into this record: changes through it change the record."""
    @result.setter
    def result(self, value: DetectionResult) -> None: ...

# temp_data_path has no default although it follows do_analysis: either all three positionally,
# or temp_data_path by keyword.
@overload
def processAllChannels(filename: str, do_analysis: bool, temp_data_path: str) -> list[ChannelDetectionResult]:
    """Process all channels in the given file"""
@overload
def processAllChannels(filename: str, do_analysis: bool = True, *, temp_data_path: str) -> list[ChannelDetectionResult]: ...
