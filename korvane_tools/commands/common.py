"""What the commands share: usage errors, the parsers of sizes and time windows, printing."""

from __future__ import annotations

import argparse
import math
import sys

PROG = "korvane"


class UsageError(Exception):
    """Arguments that parse but make no sense together; exits with status 2."""


_SIZE_UNITS = {"": 1, "B": 1, "K": 2**10, "M": 2**20, "G": 2**30, "T": 2**40}


def parse_size(text: str) -> int:
    """A memory size: bytes, or a number with K, M, G or T (powers of 1024), e.g. 4G or 1.5G."""
    value = text.strip().upper().removesuffix("IB").removesuffix("B")
    unit = value[-1:] if value[-1:] in _SIZE_UNITS else ""
    number = value[: len(value) - len(unit)]
    try:
        size = float(number) * _SIZE_UNITS[unit]
    except ValueError:
        size = float("nan")
    if not math.isfinite(size) or size < 1:
        raise argparse.ArgumentTypeError(f"not a memory size: {text!r} (for example 4G, 512M or 1073741824)")
    return int(size)


def parse_baseline(text: str) -> tuple[float, float]:
    """``START:END`` in seconds, START < END, both finite and not negative."""
    try:
        start_text, end_text = text.split(":")
        start, end = float(start_text), float(end_text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--baseline takes START:END in seconds, not {text!r}") from None
    if not (math.isfinite(start) and math.isfinite(end) and 0 <= start < end):
        raise argparse.ArgumentTypeError(f"--baseline needs 0 <= START < END, not {text!r}")
    return start, end


def window_frames(start: float, end: float, fs: float, frames: int) -> tuple[int, int]:
    """[first, last): the frames j with start <= j / fs < end, the times tavrel compares."""
    import numpy as np

    def first_at_or_after(bound: float) -> int:
        with np.errstate(all="ignore"):
            guess = bound * fs
        j = min(max(0, math.ceil(guess)), frames) if math.isfinite(guess) else (0 if guess < 0 else frames)
        while j > 0 and (j - 1) / fs >= bound:
            j -= 1
        while j < frames and j / fs < bound:
            j += 1
        return j

    return first_at_or_after(start), first_at_or_after(end)


def say(*parts, file=None) -> None:
    """Print one line; control characters in it (a file name's) are shown, never sent raw."""
    from ..files import terminal_text

    print(*(terminal_text(str(p)) for p in parts), file=file or sys.stdout, flush=True)


def use_agg() -> None:
    import matplotlib

    matplotlib.use("Agg")


def show_progress(args) -> bool:
    return not args.quiet and sys.stderr.isatty()


def warn(summary: dict) -> None:
    """The summary's warnings on standard error."""
    from ..summary_lines import warning_lines

    for line in warning_lines(summary):
        say(line, file=sys.stderr)
