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

    def __init__(self, keep: Iterable[tuple[int, int]] = (), mask: Iterable[tuple[int, int]] = ()) -> None:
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

    def check(self, positions: Iterable[tuple[int, int]]) -> None:
        """Refuses, before any work, an override naming an electrode the recording lacks."""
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
        self.features = spectral.event_features(rec, results, events_table(results))

    @property
    def masked(self) -> set[tuple[int, int]]:
        return quality.masked_set(self.table)

    def write(self, staged: Path, *, figure: bool, title: Optional[str] = None) -> None:
        """quality.csv, event_features.csv, and with ``figure`` quality.png, into ``staged``."""
        from .files import atomic_write

        text = quality.quality_csv(self.table)
        atomic_write(staged / quality.QUALITY_FILE, lambda h: h.write(text.encode()))
        features = spectral.features_csv(self.features)
        atomic_write(staged / spectral.FEATURES_FILE, lambda h: h.write(features.encode()))
        if figure:
            fig = quality.plot_quality(self.table, title=f"Electrode quality: {title}" if title else None)
            buffer = io.BytesIO()
            fig.savefig(buffer, format="png", dpi=110)
            image = buffer.getvalue()
            atomic_write(staged / "quality.png", lambda h: h.write(image))

    def summary(self) -> dict:
        return {**quality.verdict_counts(self.table),
                "masked_electrodes": [f"R{r}C{c}" for r, c in sorted(self.masked)],
                "settings": self.settings.as_dict() if self.settings else None,
                **({"skipped": "no analysis: the table is empty"} if self.skipped else {})}

    def features_summary(self) -> dict:
        return {"events": len(self.features), "method": "Welch (scipy.signal.welch), Hann windows of "
                f"{spectral.WINDOW_SECONDS:g} s", "max_event_s": spectral.MAX_EVENT_SECONDS}

