"""Which electrodes to trust: a verdict per electrode and the measures behind it.

Every electrode gets one verdict, the first of these that applies:

* ``dead``: flat or stuck codes. In the first ``CODE_FRAMES`` frames of every sampled block the
  channel takes at most ``DEAD_DISTINCT`` distinct values (the largest count over the blocks), or
  in the typical block (the median over the blocks) one value holds at least ``DEAD_MODE_SHARE``
  of them.
* ``saturated``: at least ``SATURATED_SHARE`` of the sampled values sit at the channel's rails,
  its smallest and largest value. A clipping amplifier piles samples up at the ends of its range,
  while noise and activity reach their extremes on a handful of samples (about 1e-4 of them).
* ``noisy``: the high-frequency power (0.3 to 0.45 of the sampling rate) is at least
  ``NOISY_RATIO`` times the median of its 8-connected grid neighbours' (dead ones left out).
* ``off-tissue``: the median correlation with its neighbours, in the slice's band (1 Hz up to
  80 Hz or a quarter of the sampling rate), is below ``OFF_TISSUE_CORRELATION`` and its power in
  that band below ``OFF_TISSUE_POWER`` times the grid's median. Tissue under neighbouring
  electrodes carries shared field potentials; an electrode outside the slice records its own
  amplifier noise only. Both conditions are needed: a grid whose channels carry independent
  noise only has low correlations everywhere, and no electrode is off the tissue for that alone.
* ``good`` otherwise.

The measures come from ``SAMPLE_BLOCKS`` blocks spread evenly over the recording (the whole
recording when it is shorter), read through the engine: power, distinct values and correlations
are properties of the background, and the median over blocks spread in time estimates them
without reading the whole file a second time; an event covering a few blocks does not move the
median. Power spectra are Welch estimates (``scipy.signal.welch``, Hann windows, half overlap).

``masked_electrodes(out_dir)`` gives the masked (row, col) set of an analysis from its
quality.csv; ``--keep-electrodes`` and ``--mask-electrodes`` override the verdicts.
"""

from __future__ import annotations

import csv
import io
import math
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Optional, Sequence

import numpy as np

from . import spectral

VERDICTS = ("good", "dead", "saturated", "noisy", "off-tissue")
QUALITY_FILE = "quality.csv"

SAMPLE_BLOCKS = 16
CODE_FRAMES = 256
DEAD_DISTINCT = 4
DEAD_MODE_SHARE = 0.9
SATURATED_SHARE = 0.005
NOISY_RATIO = 4.0
OFF_TISSUE_CORRELATION = 0.2
OFF_TISSUE_POWER = 0.5

# The eight grid neighbours, as (row, col) offsets; the first four reach each pair once.
_HALF_OFFSETS = ((0, 1), (1, -1), (1, 0), (1, 1))

COLUMNS = ("row", "col", "label", "verdict", "masked", "override", "distinct_values", "mode_share", "rail_share",
           "hf_power", "hf_ratio", "band_power", "band_ratio", "neighbour_correlation", "neighbours")


@dataclass
class ElectrodeQuality:
    row: int
    col: int
    verdict: str
    distinct_values: int
    mode_share: float
    rail_share: float
    hf_power: float
    hf_ratio: float
    band_power: float
    band_ratio: float
    neighbour_correlation: float
    neighbours: int
    override: str = ""  # "keep" or "mask" when the command line overrode the verdict

    @property
    def label(self) -> str:
        return f"R{self.row}C{self.col}"

    @property
    def masked(self) -> bool:
        if self.override:
            return self.override == "mask"
        return self.verdict != "good"


@dataclass
class QualitySettings:
    """The sampling plan and frequency bands of one assessment (recorded in summary.json)."""

    blocks: int
    block_frames: int
    band_hz: tuple[float, float]
    hf_hz: tuple[float, float]
    thresholds: dict = field(default_factory=lambda: {
        "dead_distinct": DEAD_DISTINCT, "dead_mode_share": DEAD_MODE_SHARE, "saturated_share": SATURATED_SHARE,
        "noisy_ratio": NOISY_RATIO, "off_tissue_correlation": OFF_TISSUE_CORRELATION,
        "off_tissue_power": OFF_TISSUE_POWER})

    def as_dict(self) -> dict:
        return {"blocks": self.blocks, "block_frames": self.block_frames, "band_hz": list(self.band_hz),
                "hf_hz": list(self.hf_hz), "method": "Welch (scipy.signal.welch) on blocks spread over the recording",
                "thresholds": dict(self.thresholds)}


def bands_for(fs: float) -> tuple[tuple[float, float], tuple[float, float]]:
    """(slice band, high-frequency band) in Hz for sampling rate ``fs``."""
    return (1.0, min(80.0, 0.25 * fs)), (0.3 * fs, 0.45 * fs)


def block_plan(frames: int, fs: float, blocks: int = SAMPLE_BLOCKS) -> tuple[int, list[int]]:
    """(frames per block, block starts): blocks of one second (at least 512 frames) spread evenly."""
    length = max(512, int(round(fs)))
    if frames <= 0:
        return length, []
    if frames <= blocks * length:
        return length, list(range(0, frames, length))
    starts = [min(frames - length, max(0, int((k + 0.5) * frames / blocks) - length // 2)) for k in range(blocks)]
    return length, starts


def _sorted_run_stats(x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per row of x: the number of distinct values and the longest run of one value's share."""
    c, n = x.shape
    s = np.sort(x, axis=1)
    change = np.ones((c, n), dtype=bool)
    change[:, 1:] = s[:, 1:] != s[:, :-1]
    distinct = change.sum(axis=1)
    starts = np.flatnonzero(change.ravel())
    lengths = np.diff(np.append(starts, c * n))
    row_first = np.flatnonzero(starts % n == 0)
    longest = np.maximum.reduceat(lengths, row_first)
    return distinct, longest / n


class _Grid:
    """The channels' places on the grid and their neighbour pairs."""

    def __init__(self, positions: Sequence[tuple[int, int]]) -> None:
        self.positions = [(int(r), int(c)) for r, c in positions]
        where: dict[tuple[int, int], int] = {}
        for i, p in enumerate(self.positions):
            where.setdefault(p, i)
        pairs = []
        for (r, c), i in where.items():
            for dr, dc in _HALF_OFFSETS:
                j = where.get((r + dr, c + dc))
                if j is not None:
                    pairs.append((i, j))
        self.pairs = np.array(pairs, dtype=np.int64).reshape(-1, 2)
        self.neighbours: list[list[int]] = [[] for _ in self.positions]
        for k, (i, j) in enumerate(self.pairs):
            self.neighbours[i].append(k)
            self.neighbours[j].append(k)

    def partner(self, k: int, i: int) -> int:
        a, b = self.pairs[k]
        return int(b if a == i else a)


@dataclass
class BlockMeasures:
    """What one sampled block gives the assessment, combined over the blocks in their order."""

    distinct: np.ndarray
    mode_share: np.ndarray
    lo: np.ndarray
    hi: np.ndarray
    count_lo: np.ndarray
    count_hi: np.ndarray
    frames: int
    hf_power: np.ndarray
    band_power: np.ndarray
    sum_sq: np.ndarray
    cross: np.ndarray


def sampling_plan(rec, blocks: int = SAMPLE_BLOCKS) -> tuple[QualitySettings, int, list[int]]:
    """(settings, frames per block, block starts) of the assessment of ``rec``."""
    fs = float(rec.sampling_rate)
    band, hf = bands_for(fs)
    length, starts = block_plan(int(rec.frames), fs, blocks)
    return QualitySettings(len(starts), length, band, hf), length, starts


def measure_blocks(rec, starts: Sequence[int], length: int) -> list[Optional[BlockMeasures]]:
    """The measures of the blocks of ``rec`` at ``starts`` (None for a block too short to judge)."""
    from scipy import signal

    fs = float(rec.sampling_rate)
    band, hf = bands_for(fs)
    grid = _Grid(rec.positions)
    n = rec.channel_count
    channels = list(range(n))
    sos = signal.butter(4, band[1], btype="lowpass", fs=fs, output="sos") if band[1] < 0.5 * fs else None
    zi = signal.sosfilt_zi(sos) if sos is not None else None
    measured: list[Optional[BlockMeasures]] = []
    for start in starts:
        stop = min(int(rec.frames), start + length)
        if stop - start < 16 or n == 0:
            measured.append(None)
            continue
        x = rec.read(channels, start, stop)
        # Codes are judged on the block's first CODE_FRAMES frames: a stuck or flat channel shows
        # in any of them, and sorting every sample of every block would cost more than the rest.
        d, share = _sorted_run_stats(x[:, :CODE_FRAMES])
        block_lo = x.min(axis=1)
        block_hi = x.max(axis=1)
        count_lo = (x == block_lo[:, None]).sum(axis=1)
        count_hi = (x == block_hi[:, None]).sum(axis=1)
        f, p = signal.welch(x, fs=fs, nperseg=min(256, x.shape[1]), axis=1)
        powers = spectral.band_powers(f, p, (hf, band), mean=True)
        # One causal pass: both channels of a pair see the same filter, so their correlation in
        # the band is the same as with a zero-phase one; the start-up is started at each row's
        # first value.
        y = signal.sosfilt(sos, x, axis=1, zi=zi[:, None, :] * x[None, :, :1])[0] if zi is not None else x.copy()
        y -= y.mean(axis=1, keepdims=True)
        cross = (np.einsum("ij,ij->i", y[grid.pairs[:, 0]], y[grid.pairs[:, 1]]) if len(grid.pairs)
                 else np.zeros(0))
        measured.append(BlockMeasures(d, share, block_lo, block_hi, count_lo, count_hi, x.shape[1],
                                      powers[:, 0], powers[:, 1], np.einsum("ij,ij->i", y, y), cross))
    return measured


def assess(rec, *, blocks: int = SAMPLE_BLOCKS,
           measured: Optional[Sequence[Optional[BlockMeasures]]] = None) -> tuple[list[ElectrodeQuality],
                                                                               QualitySettings]:
    """The verdict of every channel of ``rec`` (an engine Recording), in channel-table order.

    Reads ``blocks`` blocks of every channel through ``rec.read``; on a Recording that has just
    been analysed the channel means are known and only those blocks are read. ``measured``, the
    measures of every block of the sampling plan in order (measure_blocks, perhaps computed
    elsewhere), saves those reads.
    """
    settings, length, starts = sampling_plan(rec, blocks)
    grid = _Grid(rec.positions)
    n = rec.channel_count
    if measured is None:
        measured = measure_blocks(rec, starts, length)
    distinct = np.zeros(n, dtype=np.int64)
    mode_shares, hf_powers, band_powers = [], [], []
    lo = np.full(n, np.inf)
    hi = np.full(n, -np.inf)
    at_lo = np.zeros(n)
    at_hi = np.zeros(n)
    total = 0
    sum_sq = np.zeros(n)
    cross = np.zeros(len(grid.pairs))
    for m in measured:
        if m is None:
            continue
        distinct = np.maximum(distinct, m.distinct)
        mode_shares.append(m.mode_share)
        at_lo = np.where(m.lo < lo, m.count_lo, np.where(m.lo == lo, at_lo + m.count_lo, at_lo))
        at_hi = np.where(m.hi > hi, m.count_hi, np.where(m.hi == hi, at_hi + m.count_hi, at_hi))
        lo = np.minimum(lo, m.lo)
        hi = np.maximum(hi, m.hi)
        total += m.frames
        hf_powers.append(m.hf_power)
        band_powers.append(m.band_power)
        sum_sq += m.sum_sq
        if len(grid.pairs):
            cross += m.cross
    if not mode_shares:
        empty = [ElectrodeQuality(r, c, "good", 0, math.nan, math.nan, math.nan, math.nan, math.nan, math.nan,
                                  math.nan, 0) for r, c in grid.positions]
        return empty, settings

    mode_share = np.median(np.vstack(mode_shares), axis=0)
    hf_power = np.median(np.vstack(hf_powers), axis=0)
    band_power = np.median(np.vstack(band_powers), axis=0)
    both_rails = np.where(lo == hi, at_lo, at_lo + at_hi)
    rail_share = both_rails / total
    dead = (distinct <= DEAD_DISTINCT) | (mode_share >= DEAD_MODE_SHARE)
    with np.errstate(invalid="ignore", divide="ignore"):
        corr = cross / np.sqrt(sum_sq[grid.pairs[:, 0]] * sum_sq[grid.pairs[:, 1]]) if len(grid.pairs) else cross
    alive = ~dead
    hf_ref_all = float(np.median(hf_power[alive])) if alive.any() else math.nan
    band_ref = float(np.median(band_power[alive])) if alive.any() else math.nan

    table = []
    for i, (r, c) in enumerate(grid.positions):
        partners = [(k, grid.partner(k, i)) for k in grid.neighbours[i]]
        live = [(k, j) for k, j in partners if alive[j]]
        hf_ref = float(np.median([hf_power[j] for _, j in live])) if live else hf_ref_all
        values = [corr[k] for k, _ in live if math.isfinite(corr[k])]
        ncorr = float(np.median(values)) if values else math.nan
        hf_ratio = float(hf_power[i] / hf_ref) if hf_ref > 0 else math.nan
        band_ratio = float(band_power[i] / band_ref) if band_ref > 0 else math.nan
        if dead[i]:
            verdict = "dead"
        elif rail_share[i] >= SATURATED_SHARE:
            verdict = "saturated"
        elif math.isfinite(hf_ratio) and hf_ratio >= NOISY_RATIO:
            verdict = "noisy"
        elif (math.isfinite(ncorr) and ncorr < OFF_TISSUE_CORRELATION and math.isfinite(band_ratio)
              and band_ratio < OFF_TISSUE_POWER):
            verdict = "off-tissue"
        else:
            verdict = "good"
        table.append(ElectrodeQuality(r, c, verdict, int(distinct[i]), float(mode_share[i]), float(rail_share[i]),
                                      float(hf_power[i]), hf_ratio, float(band_power[i]), band_ratio, ncorr,
                                      len(live)))
    return table, settings


# --- overrides ------------------------------------------------------------------------------

class UnknownElectrode(LookupError):
    """An override names an electrode the recording does not have."""


_LABEL = re.compile(r"R(\d+)C(\d+)", re.IGNORECASE)


def parse_electrodes(text: str) -> set[tuple[int, int]]:
    """Electrodes from a list like "R12C30,R5C7" or from a file of such labels (separated by commas,
    semicolons or white space; "#" comments).

    Raises ValueError naming what is not an electrode label.
    """
    source = text
    if os.path.isfile(text):
        with open(text, encoding="utf-8") as handle:
            source = handle.read()
        where = f" in {text}"
    else:
        where = ""
    found: set[tuple[int, int]] = set()
    # A "#" starts a comment that runs to the end of its line.
    source = re.sub(r"#[^\n]*", " ", source)
    for item in re.split(r"[\s,;]+", source.strip()):
        if not item:
            continue
        match = _LABEL.fullmatch(item)
        if not match:
            raise ValueError(f"{item!r}{where} is not an electrode label like R12C30")
        found.add((int(match.group(1)), int(match.group(2))))
    return found


def apply_overrides(table: list[ElectrodeQuality], keep: Iterable[tuple[int, int]] = (),
                    mask: Iterable[tuple[int, int]] = ()) -> list[ElectrodeQuality]:
    """Marks the electrodes to keep or to mask whatever their verdict; raises ValueError for an
    electrode named in both lists and UnknownElectrode for one the recording does not have."""
    keep, mask = set(keep), set(mask)
    both = keep & mask
    if both:
        raise ValueError("electrodes both kept and masked: " + ", ".join(f"R{r}C{c}" for r, c in sorted(both)))
    present = {(q.row, q.col) for q in table}
    unknown = (keep | mask) - present
    if unknown:
        raise UnknownElectrode("no such electrode in the recording: " + ", ".join(f"R{r}C{c}" for r, c in sorted(unknown)))
    for q in table:
        if (q.row, q.col) in keep:
            q.override = "keep"
        elif (q.row, q.col) in mask:
            q.override = "mask"
    return table


def masked_set(table: Iterable[ElectrodeQuality]) -> set[tuple[int, int]]:
    """The (row, col) of every masked electrode of a quality table."""
    return {(q.row, q.col) for q in table if q.masked}


def verdict_counts(table: Iterable[ElectrodeQuality]) -> dict:
    table = list(table)
    counts = {v: sum(1 for q in table if q.verdict == v) for v in VERDICTS}
    return {"verdicts": counts, "masked": sum(1 for q in table if q.masked),
            "overridden": sum(1 for q in table if q.override)}


# --- the file -------------------------------------------------------------------------------

def _cell(value) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        return "" if not math.isfinite(value) else repr(value)
    return str(value)


def quality_csv(table: Iterable[ElectrodeQuality]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(COLUMNS)
    for q in table:
        writer.writerow([_cell(getattr(q, name)) for name in COLUMNS])
    return out.getvalue()


def read_quality_csv(path) -> list[ElectrodeQuality]:
    def number(text: str) -> float:
        return float(text) if text else math.nan

    table = []
    with open(path, newline="", encoding="utf-8") as handle:
        for row in csv.DictReader(handle):
            table.append(ElectrodeQuality(
                int(row["row"]), int(row["col"]), row["verdict"], int(row["distinct_values"]),
                number(row["mode_share"]), number(row["rail_share"]), number(row["hf_power"]),
                number(row["hf_ratio"]), number(row["band_power"]), number(row["band_ratio"]),
                number(row["neighbour_correlation"]), int(row["neighbours"]), row.get("override", "")))
    return table


def masked_electrodes(out_dir) -> set[tuple[int, int]]:
    """The masked (row, col) of the analysis in ``out_dir``: empty when it has no quality.csv."""
    path = Path(out_dir) / QUALITY_FILE
    if not path.is_file():
        return set()
    return masked_set(read_quality_csv(path))


def electrode_verdicts(out_dir) -> dict[tuple[int, int], tuple[str, bool]]:
    """(row, col) -> (verdict, masked) of the analysis in ``out_dir``; empty without quality.csv."""
    path = Path(out_dir) / QUALITY_FILE
    if not path.is_file():
        return {}
    return {(q.row, q.col): (q.verdict, q.masked) for q in read_quality_csv(path)}


def grid_image(table: Iterable[ElectrodeQuality], grid_size: int = 64, origin: int = 1) -> np.ndarray:
    """grid_size x grid_size of verdict indices into VERDICTS (-1 where no channel)."""
    image = np.full((grid_size, grid_size), -1, dtype=np.int64)
    for q in table:
        r, c = q.row - origin, q.col - origin
        if 0 <= r < grid_size and 0 <= c < grid_size:
            image[r, c] = VERDICTS.index(q.verdict)
    return image


def plot_quality(table: Sequence[ElectrodeQuality], ax=None, *, grid_size: int = 64, title: Optional[str] = None):
    """The grid coloured by verdict, with a legend; overridden electrodes outlined."""
    from matplotlib.artist import Artist
    from matplotlib.colors import ListedColormap
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    origin = 0 if any(q.row == 0 or q.col == 0 for q in table) else 1
    image = grid_image(table, grid_size, origin).astype(float)
    image[image < 0] = np.nan
    if ax is None:
        fig = Figure(figsize=(5.6, 4.6), layout="constrained")
        ax = fig.add_subplot()
    fig = ax.figure
    colours = [VERDICT_COLOURS[v] for v in VERDICTS]
    ax.imshow(image, cmap=ListedColormap(colours), vmin=-0.5, vmax=len(VERDICTS) - 0.5, interpolation="nearest",
              extent=(origin - 0.5, origin + grid_size - 0.5, origin + grid_size - 0.5, origin - 0.5))
    ax.set_facecolor("#f4f4f4")
    for q in table:
        if q.override:
            ax.plot(q.col, q.row, marker="s", ms=4, mfc="none", mec="black", mew=0.8)
    counts = {v: sum(1 for q in table if q.verdict == v) for v in VERDICTS}
    handles: list[Artist] = [Patch(color=VERDICT_COLOURS[v], label=f"{v} ({counts[v]})") for v in VERDICTS]
    if any(q.override for q in table):
        from matplotlib.lines import Line2D

        handles.append(Line2D([], [], marker="s", ls="none", mfc="none", mec="black", label="overridden"))
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    ax.set_xlabel("Col")
    ax.set_ylabel("Row")
    ax.set_title(title or "Electrode quality")
    return fig


VERDICT_COLOURS = {"good": "#4caf50", "dead": "#212121", "saturated": "#ff9800", "noisy": "#e91e63",
                   "off-tissue": "#90a4ae"}
MASKED_COLOUR = "#5f6b73"
