"""Analyse a whole study, many recordings, on a local Dask cluster or a running one.

Every recording becomes one Dask task; the task runs the analysis in a child process of its worker
(korvane_tools.child), so a recording that crashes the HDF5 library, hangs or exhausts memory
becomes that recording's recorded failure while the worker and the rest of the study go on.

Output folder:

    OUT/manifest.json             one entry per recording: status, reason, counts, size, mtime
    OUT/events.csv                the events of every finished recording, recording column first
    OUT/<stem>-<hash>/            one recording's own results (events.csv, events.json, ...)

Each recording's folder is built under OUT/.partial and moved into place with one rename, and the
manifest is rewritten (temporary file, then os.replace) after every finished recording, so an
interrupted run keeps everything it had finished; a rerun skips recordings already done whose file
kept its size and modification time.
"""
from __future__ import annotations

import argparse
import contextlib
import glob
import hashlib
import os
import re
import shutil
import socket
import sys
import uuid
from pathlib import Path
from typing import Iterable, Iterator

from .child import run_recording
from .extras import require
from .files import error_line
from .manifest import (ManifestError, load_manifest, manifest_entry, save_manifest, still_valid,
                       write_events_table)

RECORDING_SUFFIXES = (".h5", ".hdf5", ".brw")
PARTIAL_NAME = ".partial"


class BatchError(Exception):
    """A study that cannot start: no recordings, a bad argument, an unreadable manifest."""


# ---------------------------------------------------------------------------------------------
# Inputs and names


def _search_folder(folder: Path) -> list[Path]:
    return sorted(p for p in folder.rglob("*")
                  if p.suffix.lower() in RECORDING_SUFFIXES and p.is_file())


def find_recordings(inputs: Iterable[str | os.PathLike]) -> list[Path]:
    """Recordings named by files, folders (searched recursively) and glob patterns, in order.

    Every input must yield at least one recording: a mistyped name stops the study before any
    work starts instead of silently analysing less than was asked for.
    """
    found: list[Path] = []
    seen: set[Path] = set()
    for item in inputs:
        text = os.path.expanduser(os.fspath(item))
        path = Path(text)
        if path.is_dir():
            matches = _search_folder(path)
        elif path.is_file():
            matches = [path]
        elif glob.has_magic(text):
            matches = []
            for hit in sorted(glob.glob(text, recursive=True)):
                hit_path = Path(hit)
                matches.extend(_search_folder(hit_path) if hit_path.is_dir() else [hit_path])
        else:
            raise BatchError(f"no such file or folder: {text}")
        if not matches:
            raise BatchError(f"no recordings (*.h5, *.hdf5, *.brw) found for {text}")
        for match in matches:
            resolved = match.resolve()
            if resolved not in seen:
                seen.add(resolved)
                found.append(resolved)
    return found


def recording_folder_name(path: str | os.PathLike) -> str:
    """Result folder of one recording: its file stem, made safe, and a hash of its full path.

    The hash keeps recordings of the same file name in different folders apart, and it depends
    on the path alone, so a recording keeps its folder from one run of a study to the next.
    """
    full = os.path.abspath(os.fspath(path))
    stem = re.sub(r"[^A-Za-z0-9._-]+", "_", Path(full).stem).strip("._") or "recording"
    digest = hashlib.sha1(full.encode("utf-8", "surrogateescape")).hexdigest()[:10]
    return f"{stem[:80]}-{digest}"


# ---------------------------------------------------------------------------------------------
# The study


def default_workers(pending: int) -> int:
    """Parallel recordings on a local cluster.

    Each analysis spreads its channels over every hardware thread already, so a few recordings
    at a time are enough to overlap one's file reading with another's detection; more would only
    multiply the memory held (every channel's samples twice per recording).
    """
    return max(1, min(pending, 4, os.cpu_count() or 1))


def _dashboard_address() -> str:
    """Dask's usual dashboard port on this machine, or any free port when that one is taken.

    Choosing here, rather than letting Dask move off a taken port, avoids its warning and the
    socket it leaves open on the way; the dashboard line names the port either way.
    """
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", 8787))
        except OSError:
            return "127.0.0.1:0"
    return "127.0.0.1:8787"


@contextlib.contextmanager
def _dask_client(scheduler: str | None, workers: int | None, pending: int,
                 announce: bool) -> Iterator:
    require("batch", "analyze_study")
    from distributed import Client, LocalCluster

    if scheduler:
        try:
            client = Client(scheduler)
        except (OSError, TimeoutError, ValueError) as exc:
            raise BatchError(f"cannot connect to the Dask scheduler at {scheduler}: "
                             f"{error_line(exc)}") from exc
        with client:
            yield client
        return
    n_workers = workers or default_workers(pending)
    with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=_dashboard_address()) as cluster, \
            Client(cluster) as client:
        if announce:
            link = cluster.dashboard_link
            print(f"Dask dashboard: {link}" if link else "Dask dashboard: not available",
                  flush=True)
        yield client


def _progress_bar(total: int, initial: int, enabled: bool):
    if not enabled:
        return None
    from tqdm import tqdm

    return tqdm(total=total, initial=initial, unit="rec", desc="recordings", dynamic_ncols=True)


def analyze_study(inputs, out_dir, *, workers: int | None = None, scheduler: str | None = None,
                  do_analysis: bool = True, timeout: float | None = None, force: bool = False,
                  progress: bool = True) -> dict:
    """Analyse every recording named by inputs into out_dir; return the manifest.

    inputs: recordings, folders (searched recursively for *.h5, *.hdf5, *.brw) or glob patterns.
    workers: worker processes of the local cluster (ignored with scheduler).
    scheduler: address of a running Dask scheduler, e.g. "tcp://10.0.0.5:8786"; its workers must
        see the recordings and out_dir under the same paths.
    timeout: seconds one recording may take before its analysis is killed and recorded as failed.
    force: analyse again recordings that an earlier run finished.
    """
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    if workers is not None and workers < 1:
        raise BatchError("workers must be at least 1")
    if timeout is not None and not timeout > 0:
        raise BatchError("timeout must be a positive number of seconds")
    recordings = find_recordings(inputs)
    out = Path(os.path.expanduser(os.fspath(out_dir))).absolute()
    out.mkdir(parents=True, exist_ok=True)
    try:
        previous = load_manifest(out, force)
    except ManifestError as exc:
        raise BatchError(str(exc)) from exc.__cause__

    # This run's recordings first, in input order; entries of earlier runs stay as they were.
    entries: dict[str, dict] = {}
    todo: list[tuple[Path, str, os.stat_result]] = []
    for path in recordings:
        stat = path.stat()
        key = str(path)
        entry = previous.get(key)
        if not force and still_valid(entry, stat, do_analysis, out):
            entries[key] = dict(entry, status="skipped")
        else:
            entries[key] = entry if entry is not None else {"path": key}
            todo.append((path, recording_folder_name(path), stat))
    for key, entry in previous.items():
        entries.setdefault(key, entry)
    # Recordings never analysed yet carry no entry until they finish.
    unfinished = {key for key, entry in entries.items() if "status" not in entry}

    def visible() -> dict[str, dict]:
        return {key: entry for key, entry in entries.items() if key not in unfinished}

    manifest = save_manifest(out, visible())
    bar = None
    failed = 0
    try:
        if todo:
            from distributed import as_completed

            partial_root = str(out / PARTIAL_NAME)
            # Recordings analysed side by side on this machine share its memory; on a cluster
            # each worker's machine decides for itself.
            memory_share = None
            if not scheduler:
                from .engine import default_max_memory

                memory_share = default_max_memory() // (workers or default_workers(len(todo)))
            with _dask_client(scheduler, workers, len(todo), progress) as client:
                bar = _progress_bar(len(recordings), len(recordings) - len(todo), progress)
                futures = {}
                for path, folder, stat in todo:
                    future = client.submit(run_recording, str(path), str(out / folder),
                                           partial_root, do_analysis, timeout, memory_share,
                                           key=f"korvane-{folder}-{uuid.uuid4().hex[:8]}",
                                           pure=False)
                    futures[future] = (path, folder, stat)
                for future in as_completed(futures):
                    path, folder, stat = futures[future]
                    try:
                        outcome = future.result()
                    except Exception as exc:  # the task itself failed, e.g. its workers died
                        outcome = {"status": "failed", "reason": f"task failed: {error_line(exc)}"}
                    entries[str(path)] = manifest_entry(path, folder, stat, do_analysis, outcome)
                    unfinished.discard(str(path))
                    manifest = save_manifest(out, visible())
                    if outcome["status"] != "done":
                        failed += 1
                    if bar is not None:
                        bar.set_postfix(failed=failed, refresh=False)
                        bar.update(1)
            # Every task has settled: what is left under .partial comes from attempts whose
            # worker died, and nothing of this run writes there any more.
            shutil.rmtree(partial_root, ignore_errors=True)
    finally:
        if bar is not None:
            bar.close()
        write_events_table(out, visible())
        with contextlib.suppress(OSError):
            os.rmdir(out / PARTIAL_NAME)
    return manifest


# ---------------------------------------------------------------------------------------------
# Command line


def add_batch_parser(subparsers, parents=()) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "batch", parents=list(parents), help="analyse many recordings on a local or a running Dask cluster",
        description="Analyse every recording named by INPUTS (files, folders searched "
                    "recursively for *.h5, *.hdf5 and *.brw, or glob patterns), each in a "
                    "process of its own, into one folder per recording under --out, with a "
                    "combined events.csv and a manifest.json. A rerun skips recordings already "
                    "done whose file is unchanged.")
    parser.add_argument("inputs", nargs="+", metavar="INPUTS")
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
                        help="kill and record as failed a recording that takes longer")
    parser.add_argument("--force", action="store_true",
                        help="analyse again recordings that an earlier run finished")
    parser.set_defaults(func=run_batch_command)
    return parser


def run_batch_command(args: argparse.Namespace) -> int:
    """Exit status: 0 when every recording is done or skipped, 1 when any failed, 2 on errors."""
    require("batch", "korvane batch")
    try:
        manifest = analyze_study(args.inputs, args.out, workers=args.workers,
                                 scheduler=args.scheduler, do_analysis=args.do_analysis,
                                 timeout=args.timeout, force=args.force,
                                 progress=not getattr(args, "quiet", False))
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
