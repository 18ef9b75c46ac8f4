"""Analysing one recording with korvane and writing its output files.

``analyze_recording`` is the whole job for one file: it checks the file, analyses it with the
engine (the events of ``korvane.processAllChannels``, read in passes that fit a memory budget),
groups the events into slice-wide episodes, and writes events.csv, events.json, episodes.csv,
recruitment.csv, foci.csv, waves.csv, summary.json, figure.png, episodes.png and waves.png.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import shutil
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

from .episodes import DEFAULT_PITCH_UM, DEFAULT_TOLERANCE_S, episodes_csv, events_with_episodes, foci_csv, recruitment_csv
from .waves import waves_csv
from .events import events_json, events_per_kind, events_table, most_active, write_events_csv
from .figure_jobs import FigureJobs, preload
from .figures import plot_summary
from .files import atomic_write, display_path, write_json
from .quality_outputs import AnalysisExtras
from .recording import check_analysable, inspect_recording
from .output_lock import OutputBusy, OutputLock

OUTPUT_FILES = ("events.csv", "events.json", "channels.csv", "episodes.csv", "recruitment.csv", "foci.csv",
                "waves.csv", "summary.json", "figure.png", "episodes.png", "waves.png", "quality.csv", "quality.png",
                "event_features.csv", "fast_activity.csv")
# Written beside them when the analysis ran (it knows every channel's mean then): see means_cache.
MEANS_FILE = "means.npz"
FIGURES = ("figure.png", "episodes.png", "waves.png", "quality.png")
# The figures are drawn in forked processes while the tables are written (figure_jobs).
BACKGROUND_FIGURES = True
# The electrode quality, the events' features, the onset fast activity, the HFOs and the waves
# are computed in forked processes beside this one (figure_jobs.SideJobs), at most this many
# at a time (fewer where fewer CPUs are usable, or where the memory budget holds fewer of
# SIDE_JOB_BYTES each); off, each is computed here in turn.
SIDE_JOBS = True
SIDE_WORKERS = 12
# What one of them may hold at once: its read window (spectral.READ_BUDGET_VALUES values of 8
# bytes, the largest of the outputs' windows), the stretches copied out of it and their spectra.
SIDE_JOB_BYTES = 512 << 20


class AnalysisError(RuntimeError):
    """korvane failed on a recording; ``native_output`` holds what the module wrote meanwhile."""

    def __init__(self, message: str, native_output: str = "") -> None:
        super().__init__(message)
        self.native_output = native_output


def run_engine(path: str, do_analysis: bool, *, max_memory: int | None = None, progress: bool = False,
               progress_stream=None, baseline: tuple[float, float] | None = None, means_out: list | None = None,
               after=None):
    """The engine's analysis of every channel, with a progress bar: reading, then detecting.

    ``after(recording, results)``, when given, runs on the still open Recording once the
    analysis is done (the channel means are known then). Returns (results, seconds). A budget too small for one channel, or a file the engine
    refuses, raises AnalysisError with one line; Ctrl-C raises KeyboardInterrupt at once.
    With ``means_out`` (a list), every channel's mean is appended to it when the analysis has
    them all (it computes them in passing; without analysis it reads nothing, and none is given).
    """
    from .engine import MemoryBudgetError, Recording, RecordingError as EngineRecordingError

    bar = None
    if progress:
        from tqdm import tqdm

        bar = tqdm(total=1, unit="ch", desc="reading", file=progress_stream or sys.stderr, leave=True)

    def show(stage: str, done: int, total: int) -> None:
        assert bar is not None  # passed to the engine only with a bar
        if stage == "reading":
            bar.set_description(f"reading {100 * done // max(total, 1)}%", refresh=False)
        else:
            bar.set_description("detecting", refresh=False)
            bar.total = total
            bar.n = done
        bar.refresh()

    start = time.perf_counter()
    try:
        with Recording(os.fsencode(path)) as rec:
            if bar is not None:
                bar.total = rec.channel_count
            # With a searched baseline every channel is also detected with its quietest window
            # pinned, for the baseline-may-hold-activity check (trust.py).
            results = rec.analyze(do_analysis=do_analysis, max_memory=max_memory, baseline=baseline,
                                  progress=show if bar is not None else None, alternative=baseline is None)
            if means_out is not None and rec.means_known():
                means_out.append(rec.means())
            if after is not None:
                after(rec, results)
    except (MemoryBudgetError, EngineRecordingError) as exc:
        raise AnalysisError(f"{path}: {exc}" if not str(exc).startswith(path) else str(exc)) from exc
    finally:
        if bar is not None:
            bar.close()
    return results, time.perf_counter() - start


def _write_markers(folder: Path, results) -> None:
    """The empty per-channel files processAllChannels leaves: channel_<Row>_<Col>.txt, in a
    folder this run has just made."""
    folder.mkdir()
    for channel in results:
        with open(folder / f"channel_{channel.Row}_{channel.Col}.txt", "a"):
            pass


MARKERS_NAME = "markers"
# The work folder of a run inside its output folder; the next run holding the folder's lock
# removes one that a killed run left behind.
WORK_PREFIX = ".partial-"


class OutputError(RuntimeError):
    """The output folder cannot take this run's results: in use by another run, or a folder of
    the user's own where the markers would go."""


def _remove_stale_work(out: Path) -> None:
    with contextlib.suppress(OSError):
        for entry in os.scandir(out):
            if entry.name.startswith(WORK_PREFIX) and entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path, ignore_errors=True)


def _made_by_keep_markers(folder: Path) -> bool:
    """Whether ``folder`` (not a symlink) holds nothing but what --keep-markers puts there:
    empty marker files. Anything else in it is the user's, and the folder is never replaced."""
    if folder.is_symlink() or not folder.is_dir():
        return False
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return False
    return all(e.name.startswith("channel_") and e.name.endswith(".txt") and e.is_file(follow_symlinks=False)
               and e.stat(follow_symlinks=False).st_size == 0 for e in entries)


# Files an earlier run may have written that this one does not: episode-N.gif of --animate.
_EARLIER_OUTPUT = re.compile(r"episode-\d+\.gif")


def _earlier_files(out: Path) -> set[str]:
    """The plain file names an earlier run wrote into out: those its summary.json lists, this
    command's own output names, and its animations."""
    names = set(OUTPUT_FILES)
    try:
        listed = json.loads((out / "summary.json").read_text()).get("files", [])
        names.update(n for n in listed if isinstance(n, str) and n == os.path.basename(n) and n[:1] not in ("", "."))
    except (OSError, ValueError, AttributeError):
        pass
    with contextlib.suppress(OSError):
        names.update(e.name for e in os.scandir(out) if _EARLIER_OUTPUT.fullmatch(e.name))
    return names


def _install(staged: Path, out: Path, names: list[str], *, keep_markers: bool = False) -> None:
    """Moves the staged output files into out: summary.json is taken away first and put in
    place last, so a folder with a summary.json holds one run's complete results.

    A run owns its output folder: what an earlier run wrote there and this one does not (its
    animations, the figures of a run with them, a markers folder of --keep-markers) is removed,
    so the folder never mixes two runs. Files of the user's own stay."""
    stale = _earlier_files(out) - set(names)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(out / "summary.json")
    for name in stale:
        target = out / name
        # By its own name only: a symlink goes, never what it points to; a folder stays.
        if target.is_symlink() or target.is_file():
            with contextlib.suppress(FileNotFoundError):
                os.unlink(target)
    markers = out / MARKERS_NAME
    if not keep_markers and _made_by_keep_markers(markers):
        shutil.rmtree(markers, ignore_errors=True)
    for name in sorted(names, key=lambda n: n == "summary.json"):
        os.replace(staged / name, out / name)


def round_time(seconds: float, fs: float) -> float:
    """``seconds`` rounded to a thousandth of a sample period, in decimals: no float noise."""
    if not (math.isfinite(seconds) and math.isfinite(fs) and fs > 0):
        return seconds
    return round(seconds, max(0, math.ceil(math.log10(fs))) + 3)


def default_out_dir(recording) -> Path:
    """./<stem>-analysis in the current folder."""
    return Path.cwd() / f"{Path(recording).stem}-analysis"


def _write_animations(out: Path, episodes, info) -> list[str]:
    """episode-N.gif for the episodes that episodes.png shows, each written under a temporary name."""
    from .maps import MAX_PANELS, animate_recruitment

    positions = list(zip(info.rows.tolist(), info.cols.tolist(), strict=True))
    names = []
    for episode in episodes[:MAX_PANELS]:
        name = f"episode-{episode.episode}.gif"
        fd, tmp = tempfile.mkstemp(dir=out, prefix=f".{name}.", suffix=".gif")
        os.close(fd)
        try:
            animate_recruitment(episode, positions, tmp)
            os.replace(tmp, out / name)
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp)
        names.append(name)
    return names


def analyze_recording(path, out_dir, *, do_analysis: bool = True, keep_markers: bool = False,
                      progress: bool = False, figure: bool = True, progress_stream=None,
                      pitch_um: float = DEFAULT_PITCH_UM, episode_tolerance_s: float = DEFAULT_TOLERANCE_S,
                      max_memory: int | None = None, animate: bool = False,
                      baseline: tuple[float, float] | None = None, argv: list[str] | None = None,
                      lock: bool = True, segments=None, masked=(), keep_electrodes=(),
                      mask_electrodes=(), hfo: bool = False, cluster=None) -> dict:
    """Analyses one recording and writes the files of OUTPUT_FILES (the figures with ``figure``).

    Returns the summary (also stored as summary.json). Raises RecordingError for a file that
    cannot be analysed (before any work), AnalysisError when korvane fails on it and OutputError
    when out_dir is in use by another run. With ``keep_markers`` the per-channel marker files
    are written to out_dir/markers (replacing only a folder of an earlier such run). Episodes are
    grouped with ``episode_tolerance_s`` and their spread fitted with the electrode pitch
    ``pitch_um``. ``max_memory`` (bytes; default a safe share of the memory available) bounds the
    analysis. The output files appear together or not at all: they are written into a work
    folder inside out_dir and moved into place once every one of them is written, so a failed
    or interrupted run leaves the folder as it was. ``lock`` takes out_dir's lock for the run (a
    caller holding it already passes False). With ``animate``, episode-N.gif shows the recruitment of each episode that
    episodes.png maps. ``baseline`` (start_s, end_s) pins every channel's baseline window instead
    of searching for it (not the standard detector; recorded in the outputs). ``argv`` is the
    command line recorded as provenance (default: this process's). ``segments`` (a
    segments.SegmentPlan) splits the results by segment into segments.csv, bins.csv and
    segments.png (see segments.py). The electrodes of ``masked`` ((row, col) pairs) and those the
    electrode-quality verdicts of quality.csv mask are left out of episodes and segments;
    ``keep_electrodes`` and ``mask_electrodes`` ((row, col) sets) override those verdicts. With
    ``hfo`` the high-frequency oscillations of the unmasked electrodes go to hfo.csv and hfo.png
    (refused below 1 kHz).
    ``cluster`` (a distributed.Client) analyses the recording's channels in groups on its
    workers, each opening the file by its path (see cluster_analysis); the results are those of
    the analysis here.
    """
    import datetime

    started = time.perf_counter()
    started_at = datetime.datetime.now(datetime.timezone.utc)
    extras = AnalysisExtras(keep_electrodes, mask_electrodes, hfo=hfo)
    if not (math.isfinite(pitch_um) and pitch_um > 0):
        raise ValueError(f"electrode pitch must be a positive number of micrometres, not {pitch_um}")
    if not (math.isfinite(episode_tolerance_s) and episode_tolerance_s >= 0):
        raise ValueError(f"episode tolerance must be zero or more seconds, not {episode_tolerance_s}")
    out = Path(out_dir)
    if out.exists() and not out.is_dir():
        raise NotADirectoryError(f"{out}: is a file, not a folder; --out names the folder for the results")
    created = not os.path.isdir(out)
    out.mkdir(parents=True, exist_ok=True)
    try:
        with contextlib.ExitStack() as stack:
            if lock:
                try:
                    stack.enter_context(OutputLock(out))
                except OutputBusy as exc:
                    raise OutputError(str(exc)) from None
                _remove_stale_work(out)
            staged = Path(tempfile.mkdtemp(prefix=WORK_PREFIX, dir=out))
            try:
                return _analyze_into(path, out, staged, do_analysis=do_analysis, keep_markers=keep_markers,
                                     progress=progress, figure=figure, progress_stream=progress_stream,
                                     pitch_um=pitch_um, episode_tolerance_s=episode_tolerance_s,
                                     max_memory=max_memory, animate=animate, baseline=baseline, argv=argv,
                                     started=started, started_at=started_at, segments=segments,
                                     masked=masked, extras=extras, cluster=cluster)
            finally:
                shutil.rmtree(staged, ignore_errors=True)
    except BaseException:
        if created:
            # A failed run leaves no output folder it made (one still empty, that is).
            with contextlib.suppress(OSError):
                out.rmdir()
        raise


def _review_of(out: Path, events) -> dict | None:
    """What summary.json records of the folder's review.json, applied to this run's events."""
    from .reviewed import load_review, review_info

    return review_info(events, load_review(out))


def _waves(path, episodes, events, pitch_um: float, masked) -> list:
    """The travelling waves of single discharges in the seizure-like episodes and of interictal
    discharges (waves.py)."""
    from .engine import Recording
    from .waves import discharge_waves, find_waves

    if not any(e.kind == "seizure" for e in episodes) and not any(e.kind == "discharge" for e in events):
        return []
    with Recording(str(path)) as recording:
        return find_waves(recording, episodes, pitch_um) + discharge_waves(recording, events, pitch_um,
                                                                           masked=masked)


def _waves_beside(path, episodes, events, pitch_um: float, masked, side) -> Callable[[], list]:
    """_waves in the processes of ``side``: every stretch of every focus, in parts, and the
    interictal discharges in runs; returns the function that collects them, in _waves' order."""
    from .engine import Recording
    from .quality_outputs import _OneReader, _split
    from . import waves as wave_fronts

    if not any(e.kind == "seizure" for e in episodes) and not any(e.kind == "discharge" for e in events):
        return list
    with Recording(str(path)) as recording:
        blocks = wave_fronts.wave_blocks(recording, episodes)
        fs = float(recording.sampling_rate)
    groups = wave_fronts.discharge_groups(events, fs, masked=masked)

    def opened():
        return _OneReader(str(path))

    # With few stretches, each stretch's discharges in two parts (each fitting every other one).
    parts = 1 if 2 * len(blocks) >= side.workers else 2
    block_jobs = [[side.submit(lambda block=block, part=part: wave_fronts.block_fronts(
        opened(), block, pitch_um, part=part, parts=parts)) for part in range(parts)] for block in blocks]
    group_jobs = [side.submit(lambda run=run: [wave_fronts.discharge_front(opened(), first, pitch_um)
                                              for first in run])
                  for run in _split(groups, side.workers)]

    def collect() -> list:
        fronts = [[found for job in jobs for found in side.result(job)] for jobs in block_jobs]
        found = [item for job in group_jobs for item in side.result(job)]
        return wave_fronts.number_waves(blocks, fronts) + wave_fronts.number_discharge_waves(found)

    return collect


def _start_waves_figure(jobs, staged: Path, waves, episodes, title, figure: bool) -> None:
    if figure:
        from .waves import plot_wave_directions

        jobs.start(staged / "waves.png", lambda: plot_wave_directions(waves, episodes, title=title))


def side_workers(max_memory: int | None = None) -> int:
    """How many processes compute beside the analysis at once, within ``max_memory`` bytes
    (default: the engine's default budget)."""
    from .engine import default_max_memory, usable_cpus

    budget = default_max_memory() if max_memory is None else int(max_memory)
    return max(1, min(SIDE_WORKERS, usable_cpus(), budget // SIDE_JOB_BYTES))


def _analyze_into(path, out: Path, staged: Path, **options) -> dict:
    from .figure_jobs import SideJobs

    with SideJobs(side_workers(options.get("max_memory")), background=SIDE_JOBS) as side:
        return _analyze_with(path, out, staged, side=side, **options)


def _analyze_with(path, out: Path, staged: Path, *, do_analysis, keep_markers, progress, figure, progress_stream,
                  pitch_um, episode_tolerance_s, max_memory, animate, baseline, argv, started, started_at,
                  segments=None, masked=(), extras=None, cluster=None, side=None) -> dict:
    from .trust import analysis_warnings
    from .diagnostics import add_diagnostics, write_channels_csv
    from .provenance import provenance

    final_markers = out / MARKERS_NAME
    if keep_markers and os.path.lexists(final_markers) and not _made_by_keep_markers(final_markers):
        raise OutputError(f"{display_path(final_markers)} exists and was not made by --keep-markers; move it "
                          "away or choose another output folder")
    info = inspect_recording(path)
    extras = extras if extras is not None else AnalysisExtras()
    beside = side is not None and side.background
    if beside:
        extras.jobs = side
    extras.check(zip(info.rows.tolist(), info.cols.tolist(), strict=True), info.sampling_rate)
    extras.episode_options = {"tolerance_s": episode_tolerance_s, "pitch_um": pitch_um,
                              "sampling_rate": info.sampling_rate, "masked": set(masked),
                              "positions": list(zip(info.rows.tolist(), info.cols.tolist(), strict=True))}
    if segments is not None:
        # Refused before anything is read: an overlap, or a segment past the recording's end.
        segments = segments.checked(info.duration_s)
    warnings = [{"code": "raw-samples-short", "message": text, "channels": []} for text in check_analysable(info, whole_in_memory=False)]
    origin = provenance(info.path, baseline=baseline, argv=argv, started=started_at)
    # The file as it was before its samples were read: the means cache belongs to that file.
    before = os.stat(info.path)
    means: list = []
    # matplotlib, and the modules of the outputs computed beside (forked once the analysis is
    # done), load while the engine works (it leaves the interpreter to other threads).
    loading = preload(figures=figure, science=beside and do_analysis)
    # A fork while another thread imports would leave the child waiting on the import lock.
    extras.before_fork = [loading] if loading is not None else []
    # The wave fronts start as soon as the episodes are grouped, ahead of the onset fast activity.
    early: dict = {}
    if beside and do_analysis:
        def waves_of(grouped_masked, grouped_episodes, grouped_events) -> None:
            early.update(masked=grouped_masked, collect=_waves_beside(info.path, grouped_episodes, grouped_events,
                                                                       pitch_um, grouped_masked, side))

        extras.on_grouped = waves_of
    try:
        if cluster is not None:
            from .cluster_analysis import ClusterAnalysisError, run_on_cluster

            try:
                results, native_seconds = run_on_cluster(info.path, cluster, do_analysis, max_memory=max_memory,
                                                         baseline=baseline, means_out=means, after=extras,
                                                         progress=progress, progress_stream=progress_stream)
            except ClusterAnalysisError as exc:
                raise AnalysisError(str(exc)) from exc
        else:
            results, native_seconds = run_engine(info.path, do_analysis, max_memory=max_memory, progress=progress,
                                                 progress_stream=progress_stream, baseline=baseline,
                                                 means_out=means, after=extras)
    finally:
        if loading is not None:
            loading.join()
    if do_analysis:
        present = min(info.frames, info.raw_samples // info.channels) if info.channels else 0
        warnings += analysis_warnings(results, present, info.sampling_rate)

    episode_settings = {"tolerance_s": episode_tolerance_s, "pitch_um": pitch_um}
    masked = extras.masked | {(int(r), int(c)) for r, c in masked}
    if extras.grouping is not None and extras.grouping[0] == masked:
        # The episodes extras grouped for the onset fast activity: the same events and settings.
        _, episodes, events = extras.grouping
    else:
        events, episodes = events_with_episodes(events_table(results), tolerance_s=episode_tolerance_s,
                                                pitch_um=pitch_um, sampling_rate=info.sampling_rate,
                                                positions=list(zip(info.rows.tolist(), info.cols.tolist(),
                                                                   strict=True)),
                                                masked=masked)
    recording = {**info.as_dict(), "path": display_path(info.path), "conversion_reason": info.conversion_reason}
    collect_waves: Callable[[], list]
    if not do_analysis:
        collect_waves = list
    elif beside:
        collect_waves = (early["collect"] if early.get("masked") == masked and extras.grouping is not None
                         and extras.grouping[0] == masked
                         else _waves_beside(info.path, episodes, events, pitch_um, masked, side))
    else:
        computed = _waves(info.path, episodes, events, pitch_um, masked)
        collect_waves = lambda: computed  # noqa: E731
    with FigureJobs(background=BACKGROUND_FIGURES) as jobs:
        title = display_path(Path(info.path).name)
        if figure:
            # Drawn beside the tables, each in a process of its own; waited for before summary.json.
            from .maps import plot_episodes

            positions = list(zip(info.rows.tolist(), info.cols.tolist(), strict=True))
            jobs.start(staged / "figure.png", lambda: plot_summary(results, title=title, duration_s=info.duration_s,
                                                                   masked=masked, events=events))
            jobs.start(staged / "episodes.png", lambda: plot_episodes(episodes, positions, title=title, masked=masked))
        if not beside:
            _start_waves_figure(jobs, staged, collect_waves(), episodes, title, figure)
        # Between the tables, the places of finished side processes go to the queued ones.
        tend = side.poll if beside else (lambda: None)
        tend()
        write_events_csv(staged / "events.csv", events)
        tend()
        document = add_diagnostics(events_json(results, recording, episodes=episodes,
                                               episode_settings=episode_settings), results)
        write_json(staged / "events.json", {"provenance": origin, **document})
        tend()
        write_channels_csv(staged / "channels.csv", results)
        tend()
        atomic_write(staged / "episodes.csv", lambda h: h.write(episodes_csv(episodes).encode()))
        atomic_write(staged / "recruitment.csv", lambda h: h.write(recruitment_csv(episodes).encode()))
        atomic_write(staged / "foci.csv", lambda h: h.write(foci_csv(episodes).encode()))
        tend()
        # The outputs of the analysis's own Recording first, then the waves: a failure of either
        # is the one the computation in turn would have raised first.
        extras.finish()
        waves = collect_waves()
        if beside:
            _start_waves_figure(jobs, staged, waves, episodes, title, figure)
        atomic_write(staged / "waves.csv", lambda h: h.write(waves_csv(waves).encode()))
        animations = _write_animations(staged, episodes, info) if animate else []
        extras.write(staged, figure=figure, title=display_path(Path(info.path).name), jobs=jobs)
        files = [name for name in OUTPUT_FILES if figure or name not in FIGURES] + extras.files(figure)
        if means:
            from .means_cache import save_means

            save_means(staged, info.path, means[0], stat=before)
            files.append(MEANS_FILE)
        files += animations
        split = None
        if segments is not None:
            from .segments import write_segment_outputs

            positions = list(zip(info.rows.tolist(), info.cols.tolist(), strict=True))
            written, split = write_segment_outputs(staged, events, episodes, positions, info.duration_s, segments,
                                                   masked=masked, figure=figure,
                                                   title=display_path(Path(info.path).name))
            files += written
        jobs.wait()
    summary = {
        "recording": display_path(info.path),
        "out_dir": display_path(out),
        "channels": info.channels,
        "positions": info.positions,
        "frames": info.frames,
        "sampling_rate": info.sampling_rate,
        "duration_s": round_time(info.duration_s, info.sampling_rate),
        "conversion": info.conversion,
        "do_analysis": bool(do_analysis),
        "events": events_per_kind(events),
        "episodes": {kind: sum(1 for e in episodes if e.kind == kind) for kind in ("seizure", "status_epilepticus")},
        "episode_settings": episode_settings,
        "most_active": most_active(results, events=events),
        "quality": extras.summary(),
        "event_features": extras.features_summary(),
        "fast_activity": extras.fast_summary(),
        **({"hfo": extras.hfo_summary()} if extras.hfo else {}),
        "analysis_seconds": native_seconds,
        "seconds": time.perf_counter() - started,
        "files": files,
        "warnings": warnings,
        "provenance": origin,
        **({"segments": split} if split is not None else {}),
    }
    review = _review_of(out, events)
    if review is not None:
        summary["review"] = review
        summary["provenance"] = {**origin, "review": review["text"]}
    write_json(staged / "summary.json", summary)
    if keep_markers:
        _write_markers(staged / MARKERS_NAME, results)
        if os.path.lexists(final_markers):
            # An earlier run's markers, moved aside into the work folder that is removed after.
            os.replace(final_markers, staged / "markers.retired")
        os.replace(staged / MARKERS_NAME, final_markers)
    _install(staged, out, files, keep_markers=keep_markers)
    return summary
