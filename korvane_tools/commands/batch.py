"""``korvane batch``: analyse many recordings on a local or a running Dask cluster."""

from __future__ import annotations

import argparse
import os
import sys

from ..batch import BatchError, analyze_study, find_recordings, scheduler_security
from ..extras import require
from .common import add_tls_arguments, parse_size


def add_parser(sub, parents) -> None:
    parser = sub.add_parser(
        "batch", parents=list(parents), help="analyse many recordings on a local or a running Dask cluster",
        description="Analyse every recording named by INPUTS (files, folders searched "
                    "recursively for *.h5, *.hdf5 and *.brw, or glob patterns), each in a "
                    "process of its own, into one folder per recording under --out, with a "
                    "combined events.csv and a manifest.json. A rerun skips recordings already "
                    "done whose file is unchanged.")
    parser.add_argument("inputs", nargs="*", metavar="INPUTS")
    parser.add_argument("--out", required=True, metavar="DIR", help="output folder of the study")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster "
                             "(default: the number of recordings, at most 4)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="submit to a running Dask scheduler, e.g. tcp://host:8786, instead "
                             "of starting a local cluster")
    parser.add_argument("--no-analysis", dest="do_analysis", action="store_false",
                        help="read the recordings without detecting events")
    parser.add_argument("--timeout", type=float, metavar="SECONDS",
                        help="kill and record as failed a recording that takes longer (default: ten "
                             "minutes plus one second per 20 MB of file; 0 for no limit)")
    memory = parser.add_mutually_exclusive_group()
    memory.add_argument("--max-memory", type=parse_size, metavar="SIZE",
                        help="memory of each recording's process, e.g. 4G, as for 'korvane analyze': its "
                             "analysis plans within it, and beyond it the recording fails (default: 80%% "
                             "of this machine's memory shared by the parallel recordings)")
    memory.add_argument("--memory-limit", type=float, metavar="GB",
                        help="the same setting in decimal gigabytes, its older spelling; 0 for no limit")
    add_tls_arguments(parser, "(distributed.comm.tls: ca-file, client.cert, client.key)")
    parser.add_argument("--force", action="store_true",
                        help="analyse again recordings that an earlier run finished")
    parser.add_argument("--dashboard", action="store_true",
                        help="serve the local cluster's Dask dashboard on 127.0.0.1, to the printed "
                             "link's token only (default: no dashboard)")
    from .sheet import add_sheet_arguments

    add_sheet_arguments(parser)
    parser.set_defaults(func=run)


def run(args: argparse.Namespace) -> int:
    """Exit status: 0 when every recording is done or skipped, 1 when any failed, 2 on errors."""
    require("batch", "korvane batch")
    timeout: float | str | None = "auto" if args.timeout is None else (args.timeout or None)
    memory: int | str | None
    if args.max_memory is not None:
        memory = args.max_memory
    else:
        memory = "auto" if args.memory_limit is None else (int(args.memory_limit * 1e9) or None)
    try:
        if isinstance(timeout, float) and timeout < 0:
            raise BatchError("--timeout must be positive, or 0 for no limit")
        if isinstance(memory, int) and memory < 0:
            raise BatchError("--memory-limit must be positive, or 0 for no limit")
        tls = (args.security_file, args.tls_ca_file, args.tls_cert, args.tls_key)
        if any(tls) and not args.scheduler:
            raise BatchError("the TLS options go with --scheduler; a local cluster makes its own credentials")
        if bool(args.sheet) == bool(args.inputs):
            raise BatchError("name the recordings either as INPUTS or with --sheet")
        if not args.sheet and (args.segment or args.segments or args.bin or args.reference or args.control):
            raise BatchError("--segment, --segments, --bin, --reference and --control go with --sheet")
        if args.sheet:
            from .sheet import run_sheet_batch

            return run_sheet_batch(args, workers=args.workers, scheduler=args.scheduler, do_analysis=args.do_analysis,
                                   timeout=timeout, force=args.force, progress=not getattr(args, "quiet", False),
                                   memory_limit=memory, security=scheduler_security(*tls),
                                   dashboard=getattr(args, "dashboard", False))
        manifest = analyze_study(args.inputs, args.out, workers=args.workers,
                                 scheduler=args.scheduler, do_analysis=args.do_analysis,
                                 timeout=timeout, force=args.force,
                                 progress=not getattr(args, "quiet", False), memory_limit=memory,
                                 security=scheduler_security(*tls),
                                 dashboard=getattr(args, "dashboard", False))
    except BatchError as exc:
        print(f"korvane batch: {exc}", file=sys.stderr)
        return 2
    wanted = set(str(p) for p in find_recordings(args.inputs))
    mine = [e for e in manifest["recordings"] if e["path"] in wanted]
    counts = {status: sum(e["status"] == status for e in mine)
              for status in ("done", "skipped", "failed")}
    print(f"{counts['done']} done, {counts['skipped']} skipped, {counts['failed']} failed; "
          f"results in {os.path.abspath(args.out)}")
    for entry in mine:
        if entry["status"] == "failed":
            print(f"  failed: {entry['path']}: {entry['reason']}", file=sys.stderr)
    return 1 if counts["failed"] else 0
