"""One recording analysed across a Dask cluster, split by groups of channels.

    from distributed import Client
    from korvane_tools.cluster_analysis import analyze_on_cluster

    with Client("tls://scheduler:8786", security=security) as client:
        results, means = analyze_on_cluster("/shared/rec.h5", client)

Every task opens the recording by its path on its worker, so the file must be reachable under
that path from every worker (a shared file system). A task analyses one contiguous group of the
channel table with the engine, within its worker's memory budget, on as many threads as the
worker has; the groups' results are put back in channel-table order. Each channel's analysis
reads only that channel's samples and the whole recording's frame axis, so the merged results
(events, statistics, diagnostics, means) are those of one analysis of every channel on one
machine, bit for bit.
"""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Sequence

import numpy as np

# Share of a worker's memory limit an analysis on it may take: Dask pauses a worker at 80 % of
# its limit and ends it at 95 %, and the worker process holds its own share already.
WORKER_MEMORY_SHARE = 0.7


class ClusterAnalysisError(RuntimeError):
    """A task of the analysis failed on its worker; the message is one line naming the reason."""


def channel_groups(channels: int, parts: int) -> list[range]:
    """``parts`` contiguous, nearly equal ranges covering channels 0..channels-1 (fewer when
    there are fewer channels)."""
    parts = max(1, min(parts, channels))
    base, extra = divmod(channels, parts)
    groups, start = [], 0
    for k in range(parts):
        stop = start + base + (1 if k < extra else 0)
        groups.append(range(start, stop))
        start = stop
    return [g for g in groups if len(g)]


def _worker_budget(max_memory: int | None) -> tuple[int | None, int | None]:
    """(memory budget, threads) of the worker this runs on; the engine's own defaults elsewhere."""
    from .engine import default_max_memory

    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return max_memory, None
    threads = getattr(worker.state, "nthreads", None) if hasattr(worker, "state") else None
    threads = threads or getattr(worker, "nthreads", None)
    if max_memory is None:
        limit = getattr(getattr(worker, "memory_manager", None), "memory_limit", None)
        max_memory = default_max_memory()
        if limit:
            max_memory = min(max_memory, int(limit * WORKER_MEMORY_SHARE))
    return max_memory, threads


def analyze_group(path: str, channels: Sequence[int], *, max_memory: int | None = None,
                  baseline: tuple[float, float] | None = None, do_analysis: bool = True,
                  alternative: bool = False, workers: int | None = None):
    """One task: the engine's analysis of ``channels`` of the recording at ``path``, opened here.

    Returns (results, means): means is None without analysis (nothing is read then).
    """
    from .engine import MemoryBudgetError, Recording, RecordingError

    budget, threads = _worker_budget(max_memory)
    try:
        with Recording(os.fsencode(path)) as rec:
            results = rec.analyze(list(channels), do_analysis=do_analysis, max_memory=budget,
                                  workers=workers or threads, baseline=baseline, alternative=alternative)
            means = rec.means(list(channels)) if rec.means_known(list(channels)) else None
    except (MemoryBudgetError, RecordingError) as exc:
        raise ClusterAnalysisError(f"{path}: {exc}" if not str(exc).startswith(str(path)) else str(exc)) from None
    return results, means


def analyze_on_cluster(path, client, *, groups: int | None = None, max_memory: int | None = None,
                       baseline: tuple[float, float] | None = None, do_analysis: bool = True,
                       alternative: bool = False, progress: bool = False, progress_stream=None):
    """Every channel of the recording, analysed in groups of channels on ``client``'s cluster.

    ``groups`` defaults to the cluster's worker count (one group per worker process; give more
    to spread a recording whose channels do not fit one worker's memory at once, though each
    task reads in passes within its budget anyway). ``max_memory`` bounds each task (default:
    a share of its worker's memory limit). Returns (results in channel-table order, every
    channel's mean or None without analysis), identical to ``Recording(path).analyze(...)`` and
    ``Recording(path).means()`` on one machine.
    """
    from distributed import as_completed

    from .engine import Recording

    name = os.fsdecode(os.fspath(path))
    with Recording(os.fsencode(name)) as rec:
        count = rec.channel_count
    if groups is None:
        groups = max(1, len(client.scheduler_info().get("workers", {})))
    parts = channel_groups(count, groups)
    if not parts:
        return [], (np.zeros(0) if do_analysis else None)
    futures = [client.submit(analyze_group, name, list(part), max_memory=max_memory, baseline=baseline,
                             do_analysis=do_analysis, alternative=alternative, pure=False,
                             key=f"korvane-channels-{part.start}-{part.stop}-{time.monotonic_ns()}")
               for part in parts]
    bar = None
    if progress:
        from tqdm import tqdm

        bar = tqdm(total=count, unit="ch", desc="channel groups", file=progress_stream or sys.stderr)
    done: dict[int, tuple] = {}
    try:
        for future in as_completed(futures):
            index = futures.index(future)
            try:
                done[index] = future.result()
            except ClusterAnalysisError:
                raise
            except Exception as exc:
                raise ClusterAnalysisError(f"{name}: channels {parts[index].start}..{parts[index].stop - 1} "
                                           f"failed on their worker: {type(exc).__name__}: {exc}") from exc
            if bar is not None:
                bar.update(len(parts[index]))
    except BaseException:
        client.cancel(futures)
        raise
    finally:
        if bar is not None:
            bar.close()
    results = [r for k in range(len(parts)) for r in done[k][0]]
    group_means = [done[k][1] for k in range(len(parts))]
    means = np.concatenate(group_means) if all(m is not None for m in group_means) else None
    return results, means


def run_on_cluster(path: str, client, do_analysis: bool, *, max_memory: int | None = None,
                   baseline: tuple[float, float] | None = None, means_out: list | None = None, after=None,
                   progress: bool = False, progress_stream=None):
    """The engine's analysis as the analyze command runs it, spread over ``client``'s cluster:
    (results, seconds). Failures raise ClusterAnalysisError with one line.

    ``after(recording, results)`` runs on the recording opened here once the analysis is done,
    with the means the workers found given to it, so that it makes no pass of its own.
    """
    from .engine import MemoryBudgetError, Recording, RecordingError

    start = time.perf_counter()
    try:
        results, means = analyze_on_cluster(path, client, max_memory=max_memory, baseline=baseline,
                                            do_analysis=do_analysis, alternative=baseline is None,
                                            progress=progress, progress_stream=progress_stream)
        if means is not None and means_out is not None:
            means_out.append(means)
        if after is not None:
            with Recording(os.fsencode(path)) as rec:
                if means is not None:
                    rec.set_means(means)
                after(rec, results)
    except (MemoryBudgetError, RecordingError) as exc:
        raise ClusterAnalysisError(f"{path}: {exc}" if not str(exc).startswith(path) else str(exc)) from exc
    return results, time.perf_counter() - start
