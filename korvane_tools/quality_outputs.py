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
        from .events import events_table

        self.table, self.settings = quality.assess(rec)
        quality.apply_overrides(self.table, self.keep, self.mask)
        events = events_table(results)
        self.features = spectral.event_features(rec, results, events)
        if self.episode_options is not None:
            from . import fast_activity
            from .episodes import group_episodes

            options = dict(self.episode_options)
            masked = self.masked | set(options.pop("masked", ()))
            episodes, _ = group_episodes(events, masked=masked, **options)
            self.fast = fast_activity.fast_onsets(rec, results, episodes, masked)
            self.fast_episodes = fast_activity.summary(self.fast, episodes)
        if self.hfo:
            from . import hfo

            masked = self.masked
            self.positions = list(rec.positions)
            self.minutes = rec.frames / rec.sampling_rate / 60.0
            self.sampling_rate = float(rec.sampling_rate)
            keep = [i for i, p in enumerate(rec.positions) if p not in masked]
            self.hfos = hfo.mark_coincidence(hfo.detect(rec, keep), events)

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

