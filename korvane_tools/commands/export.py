"""``korvane export``: a recording's analysis as NWB, BIDS events or EDF+.

Each format's work is in its own module (nwb.py, bids.py, edf.py); this is the command's
options and its run.
"""

from __future__ import annotations

import math
import sys

from .common import UsageError, add_recording_argument, say

ExportUsage = UsageError


def add_export_arguments(p) -> None:
    add_recording_argument(p)
    p.add_argument("--analysis", required=True, metavar="DIR", help="output folder of korvane analyze")
    p.add_argument("--nwb", metavar="OUT.nwb", help="NWB file to write")
    p.add_argument("--bids", metavar="DIR", help="write the events as BIDS events.tsv and its sidecar into DIR")
    p.add_argument("--edf", metavar="OUT.edf", help="write the traces of --electrodes with the events as an EDF+ file")
    p.add_argument("--electrodes", metavar="LIST",
                   help="electrodes for --edf: R12C30,R12C31 or 12:30,12:31 (Row:Col), comma-separated")
    p.add_argument("--traces", action="store_true",
                   help="also write the recording's samples into the NWB file: its 16-bit codes, lossless, "
                        "compressed, read a block at a time")
    p.add_argument("--pitch-um", type=float, default=None, metavar="UM",
                   help="electrode pitch in micrometres (default: the analysis's, else 42)")
    p.add_argument("--subject", action="append", default=[], metavar="FIELD=VALUE",
                   help="a field of the NWB subject, for example species='Mus musculus', age=P21D (an ISO 8601 "
                        "duration), sex=M, subject_id=slice3 (repeatable)")
    p.add_argument("--experimenter", action="append", default=[], metavar="NAME",
                   help="who did the experiment, as 'Last, First' (repeatable)")
    p.add_argument("--institution", metavar="TEXT", help="institution where the experiment was done")
    p.add_argument("--lab", metavar="TEXT", help="lab where the experiment was done")
    p.add_argument("--location", metavar="TEXT",
                   help="where the electrodes are, for example 'hippocampus CA1' or 'entorhinal cortex'")
    p.add_argument("--session-start", metavar="ISO8601",
                   help="start of the recording with its time zone, such as 2026-03-01T14:30:00+01:00 "
                        "(default: the recording file's modification time)")
    p.add_argument("--force", action="store_true", help="overwrite files that exist")


def _subject(items: list[str]) -> dict:
    subject = {}
    for item in items:
        field, sep, value = item.partition("=")
        if not sep or not field.strip():
            raise ExportUsage(f"--subject takes FIELD=VALUE, not {item!r}")
        subject[field.strip()] = value
    return subject


def run(args) -> int:
    from ..nwb import ExportError, Metadata, check_subject, missing_critical, parse_time

    if not (args.nwb or args.bids or args.edf):
        raise ExportUsage("give at least one of --nwb OUT.nwb, --bids DIR, --edf OUT.edf")
    if args.pitch_um is not None and not (math.isfinite(args.pitch_um) and args.pitch_um > 0):
        raise ExportUsage("--pitch-um must be a positive number of micrometres")
    if args.edf and not args.electrodes:
        raise ExportUsage("--edf needs --electrodes LIST (EDF holds a few traces, not the whole grid)")
    if args.traces and not args.nwb:
        raise ExportUsage("--traces goes with --nwb")
    subject = _subject(args.subject)
    try:
        metadata = Metadata(experimenter=list(args.experimenter), institution=args.institution, lab=args.lab,
                            location=args.location,
                            session_start=parse_time(args.session_start) if args.session_start else None,
                            subject=check_subject(subject))
    except ExportError as exc:
        raise ExportUsage(str(exc)) from None

    if args.nwb:
        from ..extras import require
        from ..nwb import export_nwb

        require("nwb", "korvane export")
        warning = missing_critical(metadata.subject)
        if warning:
            print(f"korvane: warning: {warning}", file=sys.stderr)
        progress, bar = _progress(args) if args.traces else (None, None)
        try:
            written = export_nwb(args.recording, args.analysis, args.nwb, traces=args.traces,
                                 pitch_um=args.pitch_um, metadata=metadata, overwrite=args.force, progress=progress)
        finally:
            if bar is not None:
                bar.close()
        events = written["events"]
        say(f"wrote       {args.nwb}: {written['electrodes']} electrodes, "
            + ", ".join(f"{n} {k.replace('_', '-')}" for k, n in events.items())
            + f" events, {written['episodes']} episodes" + (", traces" if written["traces"] else ""))
    if args.bids:
        from ..bids import export_bids

        written = export_bids(args.recording, args.analysis, args.bids, subject=metadata.subject,
                              overwrite=args.force)
        say(f"wrote       {written['events_tsv']}: {written['events']} events, and its sidecar")
    if args.edf:
        from ..edf import export_edf, parse_electrodes

        try:
            electrodes = parse_electrodes(args.electrodes)
        except ValueError as exc:
            raise ExportUsage(str(exc)) from None
        written = export_edf(args.recording, args.analysis, args.edf, electrodes, overwrite=args.force,
                             metadata=metadata)
        say(f"wrote       {args.edf}: {written['signals']} electrodes, {written['annotations']} annotations "
            f"(read back with MNE: none dropped)")
    return 0


def _progress(args):
    """A progress bar of the traces written, on a terminal; (callback, bar) or (None, None)."""
    if getattr(args, "quiet", False) or not sys.stderr.isatty():
        return None, None
    from tqdm import tqdm

    bar = tqdm(total=1, unit="frame", unit_scale=True, desc="traces", file=sys.stderr, leave=True)

    def show(done: int, total: int) -> None:
        bar.total = total
        bar.n = done
        bar.refresh()

    return show, bar


def add_parser(sub, parents) -> None:
    p = sub.add_parser("export", parents=parents, help="write a recording's analysis as NWB, BIDS events or EDF+",
                       description="Write the electrodes, the events of each kind with their statistics, the "
                                   "episodes and the analysis's provenance from DIR into an NWB file (needs pynwb: "
                                   "the nwb extra), the events as BIDS events.tsv, or a few electrodes' traces "
                                   "with the events as EDF+.")
    add_export_arguments(p)
    p.set_defaults(func=run)
