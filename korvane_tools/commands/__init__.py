"""The korvane command: analyse recordings, make synthetic ones, inspect them, look at peaks.

One module per command, each with ``add_parser(sub, parents)`` and ``run(args)``; what they share
is in ``common``. Exit status: 0 success, 1 the work failed (bad file, analysis error), 2 usage
error. A failure is one line on standard error; --debug adds the traceback and what the native
module printed.
"""

from __future__ import annotations

import argparse
import os
import sys
import traceback

from ..blas_threads import limit_blas_threads

# Before the command modules are imported: some of them load NumPy.
limit_blas_threads()

from . import (analyze, batch, demo, export, info, make_recording, make_study, peaks, report, review, review_apply,
               stats, view)
from .common import PROG, UsageError, say


# The parser builders in the order --help lists the commands.
COMMANDS = (analyze.add_parser, demo.add_parser, make_recording.add_parser, info.add_parser, peaks.add_parser,
            export.add_parser, batch.add_parser, stats.add_parser, report.add_parser, make_study.add_parser,
            review.add_parser, view.add_parser, review_apply.add_parser)


def _version() -> str:
    from .. import __version__

    return __version__


def build_parser() -> argparse.ArgumentParser:
    # The options every command takes, before the command's name or after it. After it they
    # leave the namespace alone unless given, so that `korvane --debug CMD` keeps its --debug.
    top = argparse.ArgumentParser(add_help=False)
    common = argparse.ArgumentParser(add_help=False)
    for options, default in ((top, False), (common, argparse.SUPPRESS)):
        options.add_argument("--debug", action="store_true", default=default,
                             help="show tracebacks and the native module's output")
        options.add_argument("--quiet", action="store_true", default=default, help="no progress bar")

    parser = argparse.ArgumentParser(
        prog=PROG, parents=[top],
        description="Seizure-like event detection on multi-electrode-array recordings. "
                    "Without a command, runs the demo.")
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    for add_parser in COMMANDS:
        add_parser(sub, parents=[common])
    return parser


class _ShownError(Exception):
    """An error's message as it is shown."""


def _with_names_shown(text: str, args) -> str:
    """``text`` with every file name of the command line in it as it is shown: a name holding a
    newline or other control characters would otherwise break the one line, or print them raw."""
    from ..files import display_path

    for value in vars(args).values():
        if isinstance(value, str):
            for form in {value, os.path.abspath(os.path.expanduser(value))}:
                shown = display_path(form)
                if shown != form:
                    text = text.replace(form, shown)
    return text


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        args = parser.parse_args(["demo", *(argv if argv is not None else sys.argv[1:])])
    from ..engine import MemoryBudgetError, RecordingError as EngineRefusal
    from ..extras import MissingExtra
    from ..files import error_line
    from ..nwb import ExportError
    from ..recording import RecordingError
    from ..run import AnalysisError, OutputError
    from ..segments import SegmentError

    try:
        return args.func(args)
    except UsageError as exc:
        parser.exit(2, f"{PROG}: error: {exc}\n")
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except MissingExtra as exc:
        if args.debug:
            traceback.print_exc()
        say(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1
    except Exception as exc:
        if args.debug:
            traceback.print_exc()
            native = getattr(exc, "native_output", "")
            if native:
                print("--- output of the native module ---", file=sys.stderr)
                print(native.rstrip(), file=sys.stderr)
        known = (RecordingError, EngineRefusal, MemoryBudgetError, AnalysisError, OutputError, ExportError, OSError,
                 LookupError, SegmentError)
        message = error_line(_ShownError(_with_names_shown(str(exc), args)), kind=False, limit=None) \
            if str(exc).strip() else type(exc).__name__
        if not isinstance(exc, known):
            message = f"unexpected {type(exc).__name__}: {message}"
        if not args.debug and not isinstance(exc, known):
            message += " (run with --debug for details)"
        say(f"{PROG}: error: {message}", file=sys.stderr)
        return 1
