"""The figure of a recording split into segments: the slice's seizure-like rate over time with
the segments shaded, and per electrode the change of its rate from the reference segment."""

from __future__ import annotations

import math
from collections.abc import Sequence

SEGMENT_COLOURS = ("#4c72b0", "#dd8452", "#55a868", "#c44e52", "#8172b3", "#937860", "#da8bc3", "#8c8c8c")


def plot_segments(bins: Sequence[dict], per_electrode: Sequence[dict], plan, positions, *, masked=(), title: str = ""):
    """A matplotlib Figure (outside pyplot): the rate panel on top, one change map per segment
    other than the reference below it. Masked electrodes are hatched grey."""
    import numpy as np
    from matplotlib.figure import Figure

    others = [s for s in plan.segments if s.name != plan.reference_name]
    maps = max(1, len(others))
    fig = Figure(figsize=(max(7.0, 3.0 * maps), 6.4), layout="constrained")
    grid = fig.add_gridspec(2, maps, height_ratios=(1.0, 1.3))
    ax = fig.add_subplot(grid[0, :])
    colour = {s.name: SEGMENT_COLOURS[i % len(SEGMENT_COLOURS)] for i, s in enumerate(plan.segments)}
    for s in plan.segments:
        ax.axvspan(s.start_s / 60.0, s.end_s / 60.0, color=colour[s.name], alpha=0.18, lw=0)
        ax.text((s.start_s + s.end_s) / 120.0, 1.0, s.name + (" (reference)" if s.name == plan.reference_name else ""),
                transform=ax.get_xaxis_transform(), ha="center", va="bottom", fontsize=8)
    edges = [b["start_s"] / 60.0 for b in bins] + ([bins[-1]["end_s"] / 60.0] if bins else [])
    rates = [b["seizure_rate"] for b in bins]
    if bins:
        ax.stairs(rates, edges, color="#222222", lw=1.3, label="seizure-like")
        ax.stairs([b["discharge_rate"] for b in bins], edges, color="#1f77b4", lw=0.9, alpha=0.8, label="discharge")
        ax.legend(loc="upper right", fontsize=8, frameon=False)
    ax.set_xlabel("time (min)")
    ax.set_ylabel(f"events / min / electrode\n(bins of {plan.bin_s:g} s)")
    ax.set_ylim(bottom=0)
    if title:
        ax.set_title(title, pad=14)

    rows = [int(r) for r, _ in positions]
    cols = [int(c) for _, c in positions]
    r0, c0 = (min(rows), min(cols)) if rows else (1, 1)
    shape = ((max(rows) - r0 + 1) if rows else 1, (max(cols) - c0 + 1) if cols else 1)
    changes: dict[str, dict[tuple[int, int], float]] = {}
    for row in per_electrode:
        changes.setdefault(row["segment"], {})[(row["row"], row["col"])] = row["seizure_rate_change_per_min"]
    limit = max([abs(v) for seg in changes.values() for v in seg.values() if math.isfinite(v)] or [0.0]) or 1.0
    shown = None
    for k, s in enumerate(others):
        mx = fig.add_subplot(grid[1, k])
        image = np.full(shape, np.nan)
        for (r, c), v in changes.get(s.name, {}).items():
            image[r - r0, c - c0] = v
        shown = mx.imshow(image, cmap="RdBu_r", vmin=-limit, vmax=limit, interpolation="nearest",
                          extent=(c0 - 0.5, c0 + shape[1] - 0.5, r0 + shape[0] - 0.5, r0 - 0.5))
        for r, c in masked or ():
            mx.add_patch(_masked_patch(r, c))
        mx.set_facecolor("#e8e8e8")
        mx.set_title(f"{s.name} - {plan.reference_name}", fontsize=9)
        mx.set_xlabel("Col")
        if k == 0:
            mx.set_ylabel("Row")
    if shown is not None:
        fig.colorbar(shown, ax=fig.axes[1:], shrink=0.8, label="change of seizure-like rate (/min)")
    else:
        fig.add_subplot(grid[1, 0]).set_axis_off()
    return fig


def _masked_patch(row: int, col: int):
    from matplotlib.patches import Rectangle

    return Rectangle((col - 0.5, row - 0.5), 1, 1, facecolor="#bbbbbb", edgecolor="#777777", hatch="///", lw=0.3)
