"""``korvane export``: write a recording's analysis as an NWB file."""

from __future__ import annotations

import math

from .common import UsageError, say


def run(args) -> int:
    from ..nwb import export_nwb

    if args.pitch_um is not None and not (math.isfinite(args.pitch_um) and args.pitch_um > 0):
        raise UsageError("--pitch-um must be a positive number of micrometres")
    subject = {}
    for item in args.subject:
        field, sep, value = item.partition("=")
        if not sep or not field.strip():
            raise UsageError(f"--subject takes FIELD=VALUE, not {item!r}")
        subject[field.strip()] = value
    written = export_nwb(args.recording, args.analysis, args.nwb, traces=args.traces, pitch_um=args.pitch_um,
                         subject=subject, overwrite=args.force)
    events = written["events"]
    say(f"wrote       {args.nwb}: {written['electrodes']} electrodes, "
         + ", ".join(f"{n} {k.replace('_', '-')}" for k, n in events.items())
         + f" events, {written['episodes']} episodes" + (", traces" if written["traces"] else ""))
    return 0


def add_parser(sub, parents) -> None:
    p = sub.add_parser("export", parents=parents, help="write a recording's analysis as an NWB file",
                       description="Write the electrodes, the events of each kind with their statistics, the "
                                   "episodes and the analysis's provenance from DIR into an NWB file "
                                   "(needs pynwb: the nwb extra).")
    p.add_argument("recording", metavar="RECORDING.h5")
    p.add_argument("--analysis", required=True, metavar="DIR", help="output folder of korvane analyze")
    p.add_argument("--nwb", required=True, metavar="OUT.nwb", help="NWB file to write")
    p.add_argument("--traces", action="store_true",
                   help="also write every channel's values as an ElectricalSeries (compressed, read a block at a "
                        "time)")
    p.add_argument("--pitch-um", type=float, default=None, metavar="UM",
                   help="electrode pitch in micrometres (default: the analysis's, else 42)")
    p.add_argument("--subject", action="append", default=[], metavar="FIELD=VALUE",
                   help="a field of the NWB subject, for example species='Mus musculus', age=P21D, sex=M, "
                        "subject_id=slice3 (repeatable)")
    p.add_argument("--force", action="store_true", help="overwrite OUT.nwb")
    p.set_defaults(func=run)
