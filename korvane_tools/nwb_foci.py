"""The foci and travelling waves of an analysis as NWB interval tables (foci.csv, waves.csv).

``foci``: one interval per focus, from its onset to the end of its episode, with its onset
electrode as a reference, its front (planar, radial or none) and the front's speed, direction,
intervals and p-value; ``waves``: one interval of zero length per accepted wave at the time of its
discharge, with the same numbers. NaN stands where a front has no such number.
"""

from __future__ import annotations

import csv
from pathlib import Path

_FRONT_COLUMNS = {
    "speed_mm_s": "speed of the front, mm/s (NaN without a front)",
    "speed_ci_low": "lower end of the speed's 95 % interval, mm/s",
    "speed_ci_high": "upper end of the speed's 95 % interval, mm/s",
    "direction_deg": "direction of a planar front, degrees: 0 toward increasing Col, 90 toward increasing Row",
    "direction_ci_deg": "half-width of the direction's 95 % interval, degrees",
    "fit_p": "p-value of the F-test against no front (a front is reported only below 0.05)",
}


def _rows(path: Path) -> list[dict]:
    if not path.is_file():
        return []
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


def add_foci_tables(nwbfile, analysis: Path, electrode, episode_end: dict[int, float]) -> dict[str, int]:
    """Adds the ``foci`` and ``waves`` tables of the analysis folder; returns how many rows each got.

    ``electrode(row, col)`` gives the electrodes table's index, ``episode_end`` each episode's end.
    """
    from pynwb.epoch import TimeIntervals

    written = {"foci": 0, "waves": 0}
    foci = _rows(Path(analysis) / "foci.csv")
    if foci:
        table = TimeIntervals(name="foci", description="Foci of each episode: grid-connected electrodes whose "
                                                       "onsets chain in time, each with its onset and front")
        for name, description in {"episode": "number of the episode", "focus": "number of the focus in it",
                                  "electrodes_recruited": "electrodes of the focus",
                                  "front": "planar, radial or none (no consistent front)",
                                  **_FRONT_COLUMNS}.items():
            table.add_column(name=name, description=description)
        table.add_column(name="onset", description="onset electrode of the focus", table=nwbfile.electrodes)
        for f in sorted(foci, key=lambda f: float(f["start_s"])):
            start = float(f["start_s"])
            table.add_interval(start_time=start, stop_time=max(start, episode_end.get(int(f["episode"]), start)),
                               episode=int(f["episode"]), focus=int(f["focus"]), electrodes_recruited=int(f["electrodes"]),
                               front=f["front"], onset=electrode(int(f["onset_row"]), int(f["onset_col"])),
                               **{c: float(f[c]) for c in _FRONT_COLUMNS})
        nwbfile.add_time_intervals(table)
        written["foci"] = len(foci)
    waves = _rows(Path(analysis) / "waves.csv")
    if waves:
        table = TimeIntervals(name="waves", description="Travelling waves of single discharges inside seizure-like "
                                                        "episodes whose delay maps show a front (p < 0.05)")
        for name, description in {"episode": "number of the episode", "focus": "number of the focus",
                                  "wave": "number of the wave in its focus",
                                  "electrodes_fitted": "electrodes with a delay", "front": "planar or radial",
                                  **_FRONT_COLUMNS}.items():
            table.add_column(name=name, description=description)
        for w in sorted(waves, key=lambda w: float(w["time_s"])):
            t = float(w["time_s"])
            table.add_interval(start_time=t, stop_time=t, episode=int(w["episode"]), focus=int(w["focus"]),
                               wave=int(w["wave"]), electrodes_fitted=int(w["electrodes"]), front=w["front"],
                               **{c: float(w[c]) for c in _FRONT_COLUMNS})
        nwbfile.add_time_intervals(table)
        written["waves"] = len(waves)
    return written


__all__ = ["add_foci_tables"]
