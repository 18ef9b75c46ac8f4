"""What the tools know of a recording from its header, whichever reader read it.

recording.inspect_recording reads it from the acquisition layout, nwb_input.inspect_nwb from an
NWB file's series; both raise RecordingError (the engine's) with a one-line reason.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from ._engine import RecordingError


@dataclass
class RecordingInfo:
    path: str
    channels: int
    positions: int
    rows: np.ndarray = field(repr=False)
    cols: np.ndarray = field(repr=False)
    frames: int
    sampling_rate: float
    conversion: str
    conversion_reason: str
    raw_samples: int
    raw_itemsize: int

    @property
    def duration_s(self) -> float:
        return self.frames / self.sampling_rate if self.sampling_rate > 0 else float("nan")

    @property
    def expected_samples(self) -> int:
        return self.frames * self.channels

    @property
    def size_mismatch(self) -> bool:
        return self.raw_samples != self.expected_samples

    def as_dict(self) -> dict:
        return {
            "path": self.path,
            "channels": self.channels,
            "positions": self.positions,
            "frames": self.frames,
            "sampling_rate": self.sampling_rate,
            "duration_s": self.duration_s,
            "conversion": self.conversion,
            "raw_samples": self.raw_samples,
        }


__all__ = ["RecordingError", "RecordingInfo"]
