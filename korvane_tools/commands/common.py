"""What the commands share: usage errors, the parsers of sizes and time windows, the arguments
several commands declare, printing."""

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


def add_recording_argument(parser: argparse.ArgumentParser) -> None:
    """The recording a command reads, its first positional argument."""
    parser.add_argument("recording", metavar="RECORDING.h5")


def add_electrode_arguments(parser: argparse.ArgumentParser) -> None:
    """--row and --col: the one electrode a command looks at."""
    parser.add_argument("--row", type=int, required=True, metavar="R")
    parser.add_argument("--col", type=int, required=True, metavar="C")


def add_tls_arguments(parser: argparse.ArgumentParser, security_file_detail: str = "") -> None:
    """--security-file, --tls-ca-file, --tls-cert and --tls-key: how a command that takes
    --scheduler reaches a cluster that asks for TLS. ``security_file_detail`` ends the help of
    --security-file (after a space) where a command says more of the file."""
    parser.add_argument("--security-file", metavar="FILE",
                        help="with --scheduler: a Dask configuration file with the TLS settings"
                             + (f" {security_file_detail}" if security_file_detail else ""))
    parser.add_argument("--tls-ca-file", metavar="FILE", help="with --scheduler: the cluster's CA certificate")
    parser.add_argument("--tls-cert", metavar="FILE", help="with --scheduler: this client's certificate")
    parser.add_argument("--tls-key", metavar="FILE", help="with --scheduler: this client's private key")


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


def fail(command: str, exc: Exception) -> int:
    """Exit status 1, the error in one line on standard error: ``korvane COMMAND: error: ...``."""
    print(f"{PROG} {command}: error: {exc}", file=sys.stderr)
    return 1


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
