"""The command line's electrode-mask and high-frequency-oscillation options of analyze."""

from __future__ import annotations

import argparse

from .quality import parse_electrodes


def electrode_list(text: str) -> set[tuple[int, int]]:
    try:
        return parse_electrodes(text)
    except (ValueError, OSError) as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def add_electrode_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--keep-electrodes", type=electrode_list, metavar="LIST|FILE",
                        help="electrodes to keep whatever their quality verdict: R{row}C{col} labels "
                             "separated by commas, or a file of them")
    parser.add_argument("--mask-electrodes", type=electrode_list, metavar="LIST|FILE",
                        help="electrodes to leave out of episodes, maps and figures whatever their verdict "
                             "(labels or a file, as --keep-electrodes)")
    parser.add_argument("--hfo", action="store_true",
                        help="also detect ripples and fast ripples on the unmasked electrodes (hfo.csv, hfo.png); "
                             "reads every sample once more through band-pass filters; needs 1 kHz or more")
