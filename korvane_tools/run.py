"""Analysing one recording with korvane and writing its output files.

``analyze_recording`` is the whole job for one file: it checks the file, analyses it with the
engine (the events of ``korvane.processAllChannels``, read in passes that fit a memory budget),
groups the events into slice-wide episodes, and writes events.csv, events.json, episodes.csv,
recruitment.csv, summary.json, figure.png and episodes.png.
"""

from __future__ import annotations

import contextlib
import io
import math
import os
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path

from .episodes import DEFAULT_PITCH_UM, DEFAULT_TOLERANCE_S, episodes_csv, events_with_episodes, recruitment_csv
from .events import events_json, events_per_kind, events_table, most_active, write_events_csv
from .figures import plot_summary
from .files import atomic_write, write_json
from .recording import check_analysable, inspect_recording

OUTPUT_FILES = ("events.csv", "events.json", "channels.csv", "episodes.csv", "recruitment.csv", "summary.json", "figure.png",
                "episodes.png")
FIGURES = ("figure.png", "episodes.png")


class AnalysisError(RuntimeError):
    """korvane failed on a recording; ``native_output`` holds what the module wrote meanwhile."""

    def __init__(self, message: str, native_output: str = "") -> None:
        super().__init__(message)
        self.native_output = native_output


@contextlib.contextmanager
def _native_output_captured():
    """Sends what native code writes to file descriptors 1 and 2 into a buffer file.

    korvane prints progress lines and, for a bad file, the HDF5 error stack; the command line
    shows them only on request. Yields a callable returning the captured text.
    """
    import sys

    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()
    log = tempfile.TemporaryFile(mode="w+b")
    saved = [os.dup(1), os.dup(2)]
    text = {"value": ""}
    try:
        os.dup2(log.fileno(), 1)
        os.dup2(log.fileno(), 2)

        def captured() -> str:
            return text["value"]

        try:
            yield captured
        finally:
            for stream in (sys.stdout, sys.stderr):
                with contextlib.suppress(Exception):
                    stream.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            log.seek(0)
            text["value"] = log.read().decode(errors="replace")
    finally:
        for fd in saved:
            os.close(fd)
        log.close()


def _count_markers(folder: str) -> int:
    with contextlib.suppress(FileNotFoundError):
        with os.scandir(folder) as entries:
            return sum(1 for e in entries if e.name.startswith("channel_") and e.name.endswith(".txt"))
    return 0


def run_korvane(path: str, do_analysis: bool, scratch: str, *, total: int, progress: bool = False,
                progress_stream=None, poll_s: float = 0.1):
    """processAllChannels on a worker thread, with a progress bar of finished positions.

    The marker files are named by position, so channels sharing a position share one file and
    ``total`` counts distinct positions. Returns (results, seconds, captured native output).
    """
    import korvane

    outcome: dict = {}

    def work() -> None:
        try:
            outcome["results"] = korvane.processAllChannels(path, do_analysis, scratch)
        except BaseException as exc:  # carried to the calling thread
            outcome["error"] = exc

    bar = None
    own_stream = None
    if progress:
        from tqdm import tqdm

        if progress_stream is None:
            # Descriptor 2 is captured during the call; the bar writes to a copy of it.
            progress_stream = own_stream = os.fdopen(os.dup(2), "w", buffering=1)
        bar = tqdm(total=total, unit="ch", desc="channels", file=progress_stream, leave=True)
    start = time.perf_counter()
    with _native_output_captured() as native_output:
        worker = threading.Thread(target=work, name="korvane-analysis", daemon=True)
        worker.start()
        while worker.is_alive():
            worker.join(poll_s)
            if bar is not None:
                bar.n = min(total, _count_markers(scratch))
                bar.refresh()
    seconds = time.perf_counter() - start
    if bar is not None:
        if "error" not in outcome:
            bar.n = total
        bar.refresh()
        bar.close()
    if own_stream is not None:
        own_stream.close()
    if "error" in outcome:
        exc = outcome["error"]
        if isinstance(exc, Exception):
            raise AnalysisError(f"{path}: {exc}", native_output()) from exc
        raise exc
    return outcome["results"], seconds, native_output()


def run_engine(path: str, do_analysis: bool, *, max_memory: int | None = None, progress: bool = False,
               progress_stream=None, baseline: tuple[float, float] | None = None):
    """The engine's analysis of every channel, with a progress bar: reading, then detecting.

    Returns (results, seconds). A budget too small for one channel, or a file the engine
    refuses, raises AnalysisError with one line; Ctrl-C raises KeyboardInterrupt at once.
    """
    from .engine import MemoryBudgetError, Recording, RecordingError as EngineRecordingError

    bar = None
    if progress:
        from tqdm import tqdm

        bar = tqdm(total=1, unit="ch", desc="reading", file=progress_stream or sys.stderr, leave=True)

    def show(stage: str, done: int, total: int) -> None:
        if stage == "reading":
            bar.set_description(f"reading {100 * done // max(total, 1)}%", refresh=False)
        else:
            bar.set_description("detecting", refresh=False)
            bar.total = total
            bar.n = done
        bar.refresh()

    start = time.perf_counter()
    try:
        with Recording(path) as rec:
            if bar is not None:
                bar.total = rec.channel_count
            results = rec.analyze(do_analysis=do_analysis, max_memory=max_memory, baseline=baseline,
                                  progress=show if bar is not None else None)
    except (MemoryBudgetError, EngineRecordingError) as exc:
        raise AnalysisError(f"{path}: {exc}" if not str(exc).startswith(path) else str(exc)) from exc
    finally:
        if bar is not None:
            bar.close()
    return results, time.perf_counter() - start


def _write_markers(folder: Path, results) -> None:
    """The empty per-channel files processAllChannels leaves: channel_<Row>_<Col>.txt."""
    folder.mkdir(parents=True, exist_ok=True)
    for channel in results:
        (folder / f"channel_{channel.Row}_{channel.Col}.txt").touch()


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
                      baseline: tuple[float, float] | None = None, argv: list[str] | None = None) -> dict:
    """Analyses one recording and writes the files of OUTPUT_FILES (the figures with ``figure``).

    Returns the summary (also stored as summary.json). Raises RecordingError for a file that
    cannot be analysed (before any work) and AnalysisError when korvane fails on it. With
    ``keep_markers`` the per-channel marker files are written to out_dir/markers. Episodes are
    grouped with ``episode_tolerance_s`` and their spread fitted with the electrode pitch
    ``pitch_um``. ``max_memory`` (bytes; default a safe share of the memory available) bounds the
    analysis. Nothing is written before the analysis has finished, so an interrupted run leaves
    no output. With ``animate``, episode-N.gif shows the recruitment of each episode that
    episodes.png maps. ``baseline`` (start_s, end_s) pins every channel's baseline window instead
    of searching for it (not the standard detector; recorded in the outputs). ``argv`` is the
    command line recorded as provenance (default: this process's).
    """
    import datetime

    from .checks import analysis_warnings
    from .diagnostics import add_diagnostics, write_channels_csv
    from .provenance import provenance

    started = time.perf_counter()
    started_at = datetime.datetime.now(datetime.timezone.utc)
    if not (math.isfinite(pitch_um) and pitch_um > 0):
        raise ValueError(f"electrode pitch must be a positive number of micrometres, not {pitch_um}")
    if not (math.isfinite(episode_tolerance_s) and episode_tolerance_s >= 0):
        raise ValueError(f"episode tolerance must be zero or more seconds, not {episode_tolerance_s}")
    out = Path(out_dir)
    if out.exists() and not out.is_dir():
        raise NotADirectoryError(f"{out}: is a file, not a folder; --out names the folder for the results")
    info = inspect_recording(path)
    warnings = [{"code": "raw-samples-short", "message": text, "channels": []} for text in check_analysable(info)]
    origin = provenance(info.path, baseline=baseline, argv=argv, started=started_at)
    results, native_seconds = run_engine(info.path, do_analysis, max_memory=max_memory, progress=progress,
                                         progress_stream=progress_stream, baseline=baseline)
    if do_analysis:
        present = min(info.frames, info.raw_samples // info.channels) if info.channels else 0
        warnings += analysis_warnings(results, present, info.sampling_rate)
    out.mkdir(parents=True, exist_ok=True)
    if keep_markers:
        final = out / "markers"
        if final.exists():
            shutil.rmtree(final)
        _write_markers(final, results)

    episode_settings = {"tolerance_s": episode_tolerance_s, "pitch_um": pitch_um}
    events, episodes = events_with_episodes(events_table(results), tolerance_s=episode_tolerance_s,
                                            pitch_um=pitch_um)
    recording = {**info.as_dict(), "conversion_reason": info.conversion_reason}
    write_events_csv(out / "events.csv", events)
    document = add_diagnostics(events_json(results, recording, episodes=episodes,
                                           episode_settings=episode_settings), results)
    write_json(out / "events.json", {"provenance": origin, **document})
    write_channels_csv(out / "channels.csv", results)
    atomic_write(out / "episodes.csv", lambda h: h.write(episodes_csv(episodes).encode()))
    atomic_write(out / "recruitment.csv", lambda h: h.write(recruitment_csv(episodes).encode()))
    if figure:
        from .maps import plot_episodes

        title = Path(info.path).name
        positions = list(zip(info.rows.tolist(), info.cols.tolist(), strict=True))
        for name, fig in (("figure.png", plot_summary(results, title=title, duration_s=info.duration_s)),
                          ("episodes.png", plot_episodes(episodes, positions, title=title))):
            buffer = io.BytesIO()
            fig.savefig(buffer, format="png", dpi=110)
            image = buffer.getvalue()
            atomic_write(out / name, lambda h, data=image: h.write(data))
    animations = _write_animations(out, episodes, info) if animate else []
    summary = {
        "recording": info.path,
        "out_dir": str(out),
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
        "most_active": most_active(results),
        "analysis_seconds": native_seconds,
        "seconds": time.perf_counter() - started,
        "files": [name for name in OUTPUT_FILES if figure or name not in FIGURES] + animations,
        "warnings": warnings,
        "provenance": origin,
    }
    write_json(out / "summary.json", summary)
    return summary
