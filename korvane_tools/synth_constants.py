"""The constants of synthetic recordings, shared by synth and the planting modules built on it.

synth.py's docstring tells how the timeline is laid out so that the detector finds what is
planted; these are its lengths, the digital codes and the noise, the planted event kinds and the
error for settings no recording can be generated with.
"""

from __future__ import annotations

GRID_SIZE = 64
QUIET_END_S = 140.0
MIN_GAP_S = 35.0
END_MARGIN_S = 10.0
SPIKE_CLEARANCE_S = 30.0
# Digital codes: 12-bit, centred on the middle code.
MID_CODE = 2048
MAX_CODE = 4095
NOISE_SD = 12.0

SEIZURE = "seizure"
DISCHARGE = "discharge"
STATUS_EPILEPTICUS = "status_epilepticus"

SE_MIN_SECONDS = 320.0
SE_MAX_SECONDS = 360.0

# Early bursts: dense bursts on every channel inside the stretch the baseline search looks at first.
EARLY_BURSTS = ("negative", "positive")
EARLY_BURST_STARTS_S = (20.0, 55.0, 90.0)
EARLY_BURST_SECONDS = 20.0


class SynthError(ValueError):
    """Settings for which no recording can be generated."""
