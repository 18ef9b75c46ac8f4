"""What ``korvane analyze`` adds about the electrodes and the events: the quality table and its
mask, and the spectral features of every event.

``AnalysisExtras`` runs on the engine's Recording right after its analysis (the channel means are
known then, so only what it needs is read), and writes quality.csv, quality.png and
event_features.csv.
The masked electrodes are left out of the episodes (group_episodes' ``masked``) and drawn
apart in the figures.
"""

from __future__ import annotations

import io
from pathlib import Path
from typing import Iterable, Optional

from . import quality, spectral


class Reopen:
    """Opens a recording again by its path with the channel means of an open one, in a process
    forked from this one (the open one's file handle is shared with it)."""

    def __init__(self, rec) -> None:
        self.path = rec.path
        self.means = rec.means()

    def __call__(self):
        rec = _OneReader(self.path)
        rec.set_means(self.means)
        return rec


def _one_reader():
    from .engine import Recording

    class OneReader(Recording):
        """A Recording whose reads stream on one thread: beside the analysis the processes
        themselves are the parallel part, and the values read do not depend on it."""

        def read(self, channels, start=0, stop=None, *, workers=None):
            return super().read(channels, start, stop, workers=1 if workers is None else workers)

    return OneReader


def _OneReader(path):  # noqa: N802 - builds the class on first use: engine loads the native module
    global _ONE_READER
    if _ONE_READER is None:
        _ONE_READER = _one_reader()
    return _ONE_READER(path)


_ONE_READER = None


def _split(items, parts: int) -> list[list]:
    """``items`` in at most ``parts`` runs of nearly equal length, in order (none empty)."""
    items = list(items)
    parts = max(1, min(parts, len(items)))
    size, extra = divmod(len(items), parts)
    runs, at = [], 0
    for k in range(parts):
        n = size + (1 if k < extra else 0)
        runs.append(items[at:at + n])
        at += n
    return [run for run in runs if run]


class AnalysisExtras:
    """The electrode quality of one analysis, with the command line's overrides."""

    def __init__(self, keep: Iterable[tuple[int, int]] = (), mask: Iterable[tuple[int, int]] = (), *,
                 hfo: bool = False) -> None:
        self.keep = set(keep)
        self.mask = set(mask)
        both = self.keep & self.mask
        if both:
            raise ValueError("electrodes both kept and masked: "
                             + ", ".join(f"R{r}C{c}" for r, c in sorted(both)))
        self.table: list[quality.ElectrodeQuality] = []
        self.settings: Optional[quality.QualitySettings] = None
        self.skipped = False
        self.features: list[dict] = []
        self.hfo = bool(hfo)
        self.hfos: list = []
        self.positions: list[tuple[int, int]] = []
        self.minutes = 0.0
        self.sampling_rate = 0.0
        # The settings of the analysis's episodes (run.py sets them): with them the onset fast
        # activity of every seizure-like episode is measured too.
        self.episode_options: Optional[dict] = None
        self.fast: list = []
        self.fast_episodes: list = []
        # Processes beside this one (figure_jobs.SideJobs) that do the work when given; then
        # ``grouping`` holds the episodes it grouped: (masked set, episodes, the events with
        # their episode), and ``on_grouped``, when set, is called with them as soon as they
        # are known (run.py starts the wave fronts there).
        self.jobs = None
        self.grouping: Optional[tuple] = None
        self.on_grouped = None
        # Threads to join before the first fork (the imports run beside the engine).
        self.before_fork: list = []

    def check(self, positions: Iterable[tuple[int, int]], sampling_rate: Optional[float] = None) -> None:
        """Refuses, before any work, an override naming an electrode the recording lacks, and
        high-frequency oscillations below 1 kHz."""
        if self.hfo and sampling_rate is not None:
            from .hfo import check_rate

            check_rate(float(sampling_rate))
        positions = list(positions)
        unknown = (self.keep | self.mask) - {(int(r), int(c)) for r, c in positions}
        if unknown:
            raise quality.UnknownElectrode("no such electrode in the recording: "
                             + ", ".join(f"R{r}C{c}" for r, c in sorted(unknown)))

    def __call__(self, rec, results) -> None:
        # Reads through the engine give mean-removed values; without the analysis's means they
        # would cost a pass over the whole file, which --no-analysis promises not to make.
        self.skipped = not rec.means_known()
        if self.skipped:
            return
        if self.jobs is not None and self.jobs.background:
            self._start_beside(rec, results)
            return
        from .events import events_table

        self.table, self.settings = quality.assess(rec)
        quality.apply_overrides(self.table, self.keep, self.mask)
        events = events_table(results)
        self.features = spectral.event_features(rec, results, events)
        if self.episode_options is not None:
            from . import fast_activity

            masked, episodes, _ = self._grouped(events)
            self.fast = fast_activity.fast_onsets(rec, results, episodes, masked)
            self.fast_episodes = fast_activity.summary(self.fast, episodes)
        if self.hfo:
            from . import hfo

            keep = self._hfo_channels(rec)
            self.hfos = hfo.mark_coincidence(hfo.detect(rec, keep), events)

    def _start_beside(self, rec, results) -> None:
        """The same work in processes beside this one (``jobs``): the quality blocks and the
        events' features first, the verdicts once the blocks are in, then the episodes (kept as
        ``grouping`` for the caller) and from them the onset fast activity and the HFOs.
        ``finish`` collects what is still running."""
        import dataclasses

        from . import fast_activity
        from .events import events_table

        jobs = self.jobs
        assert jobs is not None
        for thread in self.before_fork:
            thread.join()
        opener = Reopen(rec)
        settings, length, starts = quality.sampling_plan(rec)
        parts = max(1, min(len(starts), jobs.workers))
        block_jobs = [jobs.submit(lambda part=part: quality.measure_blocks(opener(), part, length))
                      for part in _split(starts, parts)]
        events = events_table(results)
        # The features in stretches of time, so that each process reads only its part of the file.
        order = sorted(range(len(events)), key=lambda i: (events[i].start_s, i))
        self._feature_parts = [(part, jobs.submit(lambda part=part: spectral.event_features(
            opener(), results, [events[i] for i in part]), rank=2))
            for part in _split(order, jobs.workers)]
        measured = [m for job in block_jobs for m in jobs.result(job)]
        self.table, self.settings = quality.assess(rec, measured=measured)
        quality.apply_overrides(self.table, self.keep, self.mask)
        self._fast_parts = []
        self._episodes = None
        if self.episode_options is not None:
            masked, episodes, membership = self._grouped(events)
            self._episodes = episodes
            self.grouping = (masked, episodes, [dataclasses.replace(e, episode=m)
                                                for e, m in zip(events, membership, strict=True)])
            if self.on_grouped is not None:
                self.on_grouped(*self.grouping)
            wanted, keys = fast_activity.plan_onsets(rec, results, episodes, masked)
            self._fast_parts = [jobs.submit(lambda part=part: fast_activity.measure_onsets(
                opener(), [w for k in part for w in wanted[2 * k:2 * k + 2]], [keys[k] for k in part]), rank=1)
                for part in _split(range(len(keys)), jobs.workers)]
        self._hfo_job = None
        if self.hfo:
            from . import hfo

            keep = self._hfo_channels(rec)
            self._hfo_events = events
            self._hfo_job = jobs.submit(lambda: hfo.detect(opener(), keep))

    def _grouped(self, events) -> tuple[set, list, list]:
        """The electrodes left out, the episodes of ``events`` and each event's episode, grouped
        with the analysis's episode settings."""
        from .episodes import group_episodes

        options = dict(self.episode_options or {})
        masked = self.masked | set(options.pop("masked", ()))
        episodes, membership = group_episodes(events, masked=masked, **options)
        return masked, episodes, membership

    def _hfo_channels(self, rec) -> list[int]:
        """Keeps the recording's facts the HFO table needs; the channels searched for HFOs."""
        self.positions = list(rec.positions)
        self.minutes = rec.frames / rec.sampling_rate / 60.0
        self.sampling_rate = float(rec.sampling_rate)
        return [i for i, p in enumerate(rec.positions) if p not in self.masked]

    def finish(self) -> None:
        """Collects the work started beside this process (nothing to do otherwise)."""
        jobs = self.jobs
        if jobs is None or not jobs.background or self.skipped:
            return
        from . import fast_activity

        rows: list = [None] * sum(len(part) for part, _ in self._feature_parts)
        for part, job in self._feature_parts:
            for i, row in zip(part, jobs.result(job), strict=True):
                rows[i] = row
        self.features = rows
        if self._episodes is not None:
            self.fast = fast_activity.rank_onsets([o for job in self._fast_parts for o in jobs.result(job)])
            self.fast_episodes = fast_activity.summary(self.fast, self._episodes)
        if self._hfo_job is not None:
            from . import hfo

            self.hfos = hfo.mark_coincidence(jobs.result(self._hfo_job), self._hfo_events)

    @property
    def masked(self) -> set[tuple[int, int]]:
        return quality.masked_set(self.table)

    def files(self, figure: bool) -> list[str]:
        """The files written beyond run.OUTPUT_FILES."""
        return (["hfo.csv"] + (["hfo.png"] if figure else [])) if self.hfo else []

    def write(self, staged: Path, *, figure: bool, title: Optional[str] = None, jobs=None) -> None:
        """quality.csv, event_features.csv, with ``hfo`` hfo.csv, and with ``figure`` quality.png
        and hfo.png, into ``staged``; the figures through ``jobs`` (run's FigureJobs) when given."""
        from .files import atomic_write

        if self.hfo:
            from . import hfo

            listing = hfo.hfo_csv(self.hfos)
            atomic_write(staged / hfo.HFO_FILE, lambda h: h.write(listing.encode()))
            if figure:
                hfos, positions, minutes, masked = self.hfos, self.positions, self.minutes, self.masked
                self._draw(staged / "hfo.png", lambda: hfo.plot_rates(
                    hfos, positions, minutes, masked=masked, title=f"HFO rates: {title}" if title else None), jobs)

        text = quality.quality_csv(self.table)
        atomic_write(staged / quality.QUALITY_FILE, lambda h: h.write(text.encode()))
        features = spectral.features_csv(self.features)
        atomic_write(staged / spectral.FEATURES_FILE, lambda h: h.write(features.encode()))
        from . import fast_activity

        onsets = fast_activity.fast_csv(self.fast)
        atomic_write(staged / fast_activity.FAST_FILE, lambda h: h.write(onsets.encode()))
        if figure:
            table = self.table
            self._draw(staged / "quality.png", lambda: quality.plot_quality(
                table, title=f"Electrode quality: {title}" if title else None), jobs)

    @staticmethod
    def _draw(target: Path, draw, jobs) -> None:
        if jobs is not None:
            jobs.start(target, draw)
            return
        from .files import atomic_write

        buffer = io.BytesIO()
        draw().savefig(buffer, format="png", dpi=110)
        image = buffer.getvalue()
        atomic_write(target, lambda h: h.write(image))

    def summary(self) -> dict:
        return {**quality.verdict_counts(self.table),
                "masked_electrodes": [f"R{r}C{c}" for r, c in sorted(self.masked)],
                "settings": self.settings.as_dict() if self.settings else None,
                **({"skipped": "no analysis: the table is empty"} if self.skipped else {})}

    def hfo_summary(self) -> dict:
        from . import hfo

        return {"detected": len(self.hfos), "minutes": self.minutes, "coincidence": hfo.coincidence(self.hfos),
                "settings": {"bands_hz": {name: [lo, hi] for name, lo, hi in hfo.band_edges(self.sampling_rate)},
                             "high_sd": hfo.HIGH_SD, "low_sd": hfo.LOW_SD, "peak_sd": hfo.PEAK_SD,
                             "min_cycles": hfo.MIN_CYCLES}}

    def fast_summary(self) -> list:
        return self.fast_episodes

    def features_summary(self) -> dict:
        return {"events": len(self.features), "method": "Welch (scipy.signal.welch), Hann windows of "
                f"{spectral.WINDOW_SECONDS:g} s", "max_event_s": spectral.MAX_EVENT_SECONDS}

