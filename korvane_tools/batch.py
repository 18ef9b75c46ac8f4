"""Analyse a whole study, many recordings, on a local Dask cluster or a running one.

Every recording becomes one Dask task; the task runs the analysis in a child process of its worker
(korvane_tools.batch_child), so a recording that crashes the HDF5 library, hangs or exhausts memory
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

import contextlib
import glob
import hashlib
import os
import re
import shutil
import sys
import uuid
from pathlib import Path
from stat import S_ISDIR
from typing import Iterable, Iterator

from .batch_child import run_recording
from .extras import require
from .files import error_line
from .output_lock import OutputBusy, OutputLock
from .manifest import (ManifestError, load_manifest, manifest_entry, save_manifest, still_valid,
                       write_events_table)

RECORDING_SUFFIXES = (".h5", ".hdf5", ".brw")
PARTIAL_NAME = ".partial"


class BatchError(Exception):
    """A study that cannot start: no recordings, a bad argument, an unreadable manifest."""


# ---------------------------------------------------------------------------------------------
# Inputs and names


def _is_recording(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in RECORDING_SUFFIXES


def _walk(folder: Path) -> Iterator[tuple[str, list[str], list[str]]]:
    """os.walk without entering symlinked folders: a link back up the tree (a loop) or into a
    huge share is never followed. Symlinked recordings (files) are still found."""
    yield from os.walk(folder, followlinks=False)


def _search_folder(folder: Path) -> list[Path]:
    found = []
    for top, _dirs, files in _walk(folder):
        for name in files:
            path = Path(top) / name
            if _is_recording(name) and path.is_file():
                found.append(path)
    return sorted(found)


def _pattern_regex(pattern: str) -> re.Pattern:
    """A glob pattern as a regular expression over '/'-separated paths: '**' matches any number
    of folders (none included), '*' and '?' stay within one name, [...] is a set."""
    out, i = [], 0
    while i < len(pattern):
        if pattern.startswith("**/", i):
            out.append("(?:[^/]*/)*")
            i += 3
        elif pattern.startswith("**", i):
            out.append(".*")
            i += 2
        elif pattern[i] == "*":
            out.append("[^/]*")
            i += 1
        elif pattern[i] == "?":
            out.append("[^/]")
            i += 1
        elif pattern[i] == "[" and "]" in pattern[i + 2:]:
            end = pattern.index("]", i + 2)
            body = pattern[i + 1:end]
            if body.startswith("!"):
                body = "^" + body[1:]
            out.append("[" + body.replace("\\", "\\\\") + "]")
            i = end + 1
        else:
            out.append(re.escape(pattern[i]))
            i += 1
    return re.compile("".join(out) + r"\Z")


def _glob(pattern: str) -> list[Path]:
    """Paths matching a glob pattern, found by walking from its fixed leading folders without
    entering symlinked folders (glob.glob follows them through '**', and a loop never ends)."""
    if "**" not in pattern:
        return [Path(hit) for hit in sorted(glob.glob(pattern))]
    parts = pattern.split("/")
    fixed = []
    for part in parts:
        if glob.has_magic(part):
            break
        fixed.append(part)
    base = "/".join(fixed) if fixed else "."
    if pattern.startswith("/") and not base:
        base = "/"
    if not os.path.isdir(base):
        return []
    regex = _pattern_regex(pattern)
    prefix = "" if fixed else "./"
    hits = []
    for top, dirs, files in _walk(Path(base)):
        for name in dirs + files:
            candidate = os.path.join(top, name)
            text = candidate[len(prefix):] if prefix and candidate.startswith(prefix) else candidate
            if regex.match(text):
                hits.append(Path(text))
    return sorted(hits)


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
            for hit_path in _glob(text):
                if hit_path.is_dir() and not hit_path.is_symlink():
                    matches.extend(_search_folder(hit_path))
                elif hit_path.is_file():
                    matches.append(hit_path)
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


LOOPBACK_HOSTS = {"localhost", "127.0.0.1", "::1", "ip6-localhost"}


def _is_loopback(host: str) -> bool:
    import ipaddress

    host = host.strip("[]")
    if host.lower() in LOOPBACK_HOSTS:
        return True
    with contextlib.suppress(ValueError):
        return ipaddress.ip_address(host).is_loopback
    return False


def scheduler_warning(address: str, security) -> str | None:
    """One line when the connection to ``address`` would go unencrypted and unauthenticated to
    another machine, where anyone who reaches the port runs code as the scheduler's user."""
    from urllib.parse import urlsplit

    scheme, _, rest = address.rpartition("://")
    if (scheme or "tcp") == "tls" or getattr(security, "require_encryption", False):
        return None
    host = urlsplit("//" + rest).hostname or ""
    if _is_loopback(host):
        return None
    return (f"connecting to {address} without TLS: anyone who can reach that address can run code "
            "as the scheduler's user (docs/batch.md shows the TLS set-up)")


def scheduler_security(security_file: str | None = None, ca_file: str | None = None,
                       cert: str | None = None, key: str | None = None):
    """The distributed.Security for --scheduler: from a Dask configuration file of its own
    (its distributed.comm.tls keys) or from the three TLS files; None for neither."""
    if not (security_file or ca_file or cert or key):
        return None
    from distributed import Security

    if security_file:
        import dask.config
        import yaml

        try:
            with open(security_file) as f:
                config = yaml.safe_load(f) or {}
        except (OSError, yaml.YAMLError) as exc:
            raise BatchError(f"cannot read the security file {security_file}: {error_line(exc)}") from None
        def flat(tree, prefix=""):
            for name, value in tree.items():
                if isinstance(value, dict):
                    yield from flat(value, f"{prefix}{name}.")
                else:
                    yield f"{prefix}{name}", value

        if not isinstance(config, dict):
            raise BatchError(f"the security file {security_file} holds no Dask configuration")
        # Key by key, so that the settings the file leaves out keep Dask's defaults.
        with dask.config.set(dict(flat(config))):
            security = Security(require_encryption=True)
    else:
        if not (ca_file and cert and key):
            raise BatchError("--tls-ca-file, --tls-cert and --tls-key go together")
        security = Security(tls_ca_file=ca_file, tls_client_cert=cert, tls_client_key=key,
                            require_encryption=True)
    return security


@contextlib.contextmanager
def _dask_client(scheduler: str | None, workers: int | None, pending: int,
                 announce: bool, security=None, dashboard: bool = False) -> Iterator:
    require("batch", "analyze_study")
    from distributed import Client, LocalCluster

    if scheduler:
        warning = scheduler_warning(scheduler, security)
        if warning:
            print(f"korvane batch: warning: {warning}", file=sys.stderr, flush=True)
        try:
            client = Client(scheduler, security=security) if security is not None else Client(scheduler)
        except (OSError, TimeoutError, ValueError, TypeError) as exc:
            raise BatchError(f"cannot connect to the Dask scheduler at {scheduler}: "
                             f"{error_line(exc)}") from exc
        with client:
            yield client
        return
    import dask

    from .private_cluster import cluster_config, guard_dashboard, private_scratch, stop_http_servers

    n_workers = workers or default_workers(pending)
    # TLS with credentials made for this run alone: a client of any other account on this
    # machine, which can reach a loopback port as well, is refused. The scratch space is a
    # private folder of this run, and the HTTP servers answer only with a dashboard asked for,
    # on a free loopback port and to this run's token.
    with private_scratch() as scratch, dask.config.set(cluster_config(scratch, dashboard)), \
            LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                         host="127.0.0.1", dashboard_address="127.0.0.1:0", security=True,
                         local_directory=scratch, scheduler_kwargs={"dashboard": dashboard}) as cluster, \
            Client(cluster) as client:
        stop_http_servers(client, scheduler=not dashboard)
        if dashboard:
            token = guard_dashboard(client)
            link = cluster.dashboard_link
            print(f"Dask dashboard: {link}?token={token}" if link else "Dask dashboard: not available",
                  flush=True)
        yield client


def _progress_bar(total: int, initial: int, enabled: bool):
    if not enabled:
        return None
    from tqdm import tqdm

    return tqdm(total=total, initial=initial, unit="rec", desc="recordings", dynamic_ncols=True)


def default_timeout(size_bytes: int) -> float:
    """Seconds one recording may take by default: ten minutes, and one more second for every
    20 MB of file; an analysis runs at hundreds of MB per second, so only a hang reaches it."""
    return 600.0 + size_bytes / 20e6


def default_memory_limit(parallel: int) -> int | None:
    """Bytes of address space for each child: 80 % of this machine's memory shared by the
    recordings that run at once. Dask's memory watch sees the worker only, not its child."""
    try:
        total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return None
    return int(total * 0.8 / max(1, parallel))


def clear_partial(partial: Path) -> None:
    """Removes what is at ``partial``: a folder with its contents, anything else (a symlink
    planted there, say) by its own name, never what it points to."""
    try:
        st = os.lstat(partial)
    except FileNotFoundError:
        return
    if S_ISDIR(st.st_mode):
        shutil.rmtree(partial)
    else:
        os.unlink(partial)


def analyze_study(inputs, out_dir, *, workers: int | None = None, scheduler: str | None = None,
                  do_analysis: bool = True, timeout: float | str | None = "auto", force: bool = False,
                  progress: bool = True, memory_limit: int | str | None = "auto", security=None,
                  dashboard: bool = False) -> dict:
    """Analyse every recording named by inputs into out_dir; return the manifest.

    inputs: recordings, folders (searched recursively for *.h5, *.hdf5, *.brw) or glob patterns.
    workers: worker processes of the local cluster (ignored with scheduler).
    scheduler: address of a running Dask scheduler, e.g. "tcp://10.0.0.5:8786"; its workers must
        see the recordings and out_dir under the same paths.
    timeout: seconds one recording may take before its analysis is killed and recorded as failed;
        "auto" (default_timeout of the file's size) or None for no limit.
    force: analyse again recordings that an earlier run finished.
    memory_limit: bytes of address space of each recording's child process; "auto"
        (default_memory_limit) or None for no limit. A child beyond it fails with MemoryError.
    security: a distributed.Security for the connection to ``scheduler``.
    dashboard: serve the local cluster's dashboard (on loopback, to this run's token only).

    The output folder is locked for the whole run: a second run on it raises BatchError.
    """
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    if workers is not None and workers < 1:
        raise BatchError("workers must be at least 1")
    if timeout is not None and timeout != "auto" and not (isinstance(timeout, (int, float)) and timeout > 0):
        raise BatchError("timeout must be a positive number of seconds")
    if memory_limit is not None and memory_limit != "auto" and not (isinstance(memory_limit, (int, float)) and memory_limit > 0):
        raise BatchError("memory_limit must be a positive number of bytes")
    recordings = find_recordings(inputs)
    out = Path(os.path.expanduser(os.fspath(out_dir))).absolute()
    out.mkdir(parents=True, exist_ok=True)
    with contextlib.ExitStack() as stack:
        try:
            stack.enter_context(OutputLock(out))
        except OutputBusy as exc:
            raise BatchError(str(exc)) from None
        return _run_study(recordings, out, workers, scheduler, do_analysis, timeout, force, progress,
                          memory_limit, security, dashboard)


def _run_study(recordings, out: Path, workers, scheduler, do_analysis, timeout, force, progress,
               memory_limit, security, dashboard=False) -> dict:
    # What a killed run left under .partial belongs to no one now that this run holds the lock.
    clear_partial(out / PARTIAL_NAME)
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
        if not force and entry is not None and still_valid(entry, stat, do_analysis, out):
            entries[key] = dict(entry, status="skipped")
        else:
            entries[key] = entry if entry is not None else {"path": key}
            todo.append((path, recording_folder_name(path), stat))
    for key, entry in previous.items():
        if key not in entries and not os.path.exists(key):
            # Its results stay in its folder, but it is neither done nor failed in this study now.
            entry = dict(entry, status="removed", reason="the recording is no longer at this path")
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
            parallel = 1 if scheduler else (workers or default_workers(len(todo)))
            if memory_limit == "auto":
                # On a cluster of other machines the limit is worked out on each worker.
                memory_limit = None if scheduler else default_memory_limit(parallel)
            # Recordings analysed side by side on this machine share its memory; on a cluster
            # each worker's machine decides for itself.
            memory_share = None
            if not scheduler:
                from .engine import default_max_memory

                memory_share = default_max_memory() // parallel
            with _dask_client(scheduler, workers, len(todo), progress, security, dashboard) as client:
                bar = _progress_bar(len(recordings), len(recordings) - len(todo), progress)
                futures = {}
                for path, folder, stat in todo:
                    limit = default_timeout(stat.st_size) if timeout == "auto" else timeout
                    future = client.submit(run_recording, str(path), str(out / folder),
                                           partial_root, do_analysis, limit, memory_share, memory_limit,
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
