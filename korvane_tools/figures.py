"""Figures of korvane's results: the electrode grid, the event raster, and both side by side.

They are built on matplotlib.figure.Figure, outside pyplot's global state, so that they work the
same in a notebook, a headless worker process and the command line.
"""

from __future__ import annotations

from collections.abc import Iterable

from .events import KIND_NAMES, electrode_activity, events_table, most_active

KIND_COLOURS = {"seizure": "#d62728", "discharge": "#1f77b4", "status_epilepticus": "#6a1b9a"}
GRID_SIZE = 64


def _grid_origin(positions: Iterable[tuple[int, int]]) -> int:
    """Row and Col from 1 to 64 (the usual numbering), or from 0 when a 0 occurs."""
    return 0 if any(r == 0 or c == 0 for r, c in positions) else 1


def plot_grid(results, ax=None, *, grid_size: int = GRID_SIZE, masked=frozenset(), events=None):
    """The electrode grid coloured by seizure-like seconds; positions without a channel blank.

    Electrodes of ``masked`` ((row, col) pairs, the electrode-quality mask) are drawn apart in
    slate grey, outside the colour scale, and named in a legend.

    The image is always grid_size x grid_size: electrodes whose Row or Col lie outside it (a
    damaged or foreign channel table) are listed beneath it instead of stretching the image to
    their coordinates.

    Status-epilepticus-like time is a kind of its own and is not counted here. ``events`` is
    ``events_table(results)`` when the caller has it already.
    """
    import numpy as np
    from matplotlib.figure import Figure

    activity = electrode_activity(results, events=events)
    origin = _grid_origin(activity)
    size = grid_size
    image = np.full((size, size), np.nan)
    outside = []
    masked = {(int(r), int(c)) for r, c in masked}
    for (row, col), entry in activity.items():
        if (row, col) in masked:
            continue
        if origin <= row < origin + size and origin <= col < origin + size:
            image[row - origin, col - origin] = entry["seizure_s"]
        else:
            outside.append(((row, col), entry["seizure_s"]))
    if ax is None:
        fig = Figure(figsize=(5.2, 4.6), layout="constrained")
        ax = fig.add_subplot()
    fig = ax.figure
    cmap = _colormap("magma")
    vmax = np.nanmax(image) if np.isfinite(image).any() else 0.0
    # Without seizure-like time the scale still runs over whole seconds.
    shown = ax.imshow(image, cmap=cmap, vmin=0.0, vmax=vmax if vmax > 0 else 1.0, origin="upper",
                      extent=(origin - 0.5, origin + size - 0.5, origin + size - 0.5, origin - 0.5),
                      interpolation="nearest")
    ax.set_facecolor("#e8e8e8")
    if masked:
        from matplotlib.colors import ListedColormap
        from matplotlib.patches import Patch

        from .quality import MASKED_COLOUR

        cover = np.full((size, size), np.nan)
        for row, col in masked:
            if origin <= row < origin + size and origin <= col < origin + size:
                cover[row - origin, col - origin] = 1.0
        ax.imshow(cover, cmap=ListedColormap([MASKED_COLOUR]), vmin=0.0, vmax=1.0, origin="upper",
                  extent=(origin - 0.5, origin + size - 0.5, origin + size - 0.5, origin - 0.5),
                  interpolation="nearest")
        ax.legend(handles=[Patch(color=MASKED_COLOUR, label=f"masked electrodes ({len(masked)})")],
                  loc="lower left", bbox_to_anchor=(0.0, 1.06), fontsize=7, frameon=False)
    ax.set_xlabel("Col")
    ax.set_ylabel("Row")
    ax.set_title("Seizure-like time per electrode")
    if outside:
        outside.sort(key=lambda item: -item[1])
        listed = "; ".join(f"({r}, {c}) {s:.1f} s" for (r, c), s in outside[:4])
        more = f" and {len(outside) - 4} more" if len(outside) > 4 else ""
        ax.annotate(f"outside the {size} x {size} grid: {listed}{more}", xy=(0.0, -0.16),
                    xycoords="axes fraction", fontsize=7, va="top")
    fig.colorbar(shown, ax=ax, label="seizure-like time (s)", shrink=0.85)
    return fig


def _colormap(name: str):
    import matplotlib

    cmap = matplotlib.colormaps[name].copy()
    cmap.set_bad("#e8e8e8")
    return cmap


def plot_raster(results, ax=None, *, top: int = 20, duration_s: float | None = None, events=None):
    """Events over time for the most active electrodes, one line per electrode. ``events`` is
    ``events_table(results)`` when the caller has it already."""
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    if ax is None:
        fig = Figure(figsize=(7, 4.6), layout="constrained")
        ax = fig.add_subplot()
    fig = ax.figure
    results = list(results)
    if events is None:
        events = events_table(results)
    chosen = [(e["row"], e["col"]) for e in most_active(results, top, events=events)]
    line = {pos: i for i, pos in enumerate(chosen)}
    # One set of bars per line and kind, in the order of the events: the same picture as a bar
    # per event, drawn as a few collections instead of thousands.
    bars: dict[tuple[int, str], list] = {}
    for event in events:
        i = line.get((event.row, event.col))
        if i is None:
            continue
        # A discharge can be a few samples long; a minimum width keeps it visible.
        bars.setdefault((i, event.kind), []).append((event.start_s, max(event.duration_s, 0.4)))
    for (i, kind), spans in bars.items():
        ax.broken_barh(spans, (i - 0.4, 0.8), facecolors=KIND_COLOURS[kind])
    ax.set_yticks(range(len(chosen)), [f"({r}, {c})" for r, c in chosen], fontsize=7)
    ax.set_ylim(max(len(chosen), 1) - 0.5, -0.5)
    # Time runs from the recording's first sample, whether or not its duration is known.
    if duration_s:
        ax.set_xlim(0, duration_s)
    else:
        ax.set_xlim(left=0.0)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("electrode (Row, Col)")
    ax.set_title(f"Events of the {len(chosen)} most active electrodes" if chosen else "No events detected")
    # Outside the axes, so that it never hides an event.
    ax.legend(handles=[Patch(color=KIND_COLOURS[k], label=k.replace("_", " ")) for k in KIND_NAMES],
              loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, fontsize=7)
    return fig


def plot_summary(results, *, title: str | None = None, duration_s: float | None = None, top: int = 20,
                 masked=frozenset(), events=None):
    """Grid and raster side by side in one figure; ``masked`` electrodes drawn apart in the grid.
    ``events`` is ``events_table(results)`` when
    the caller has it already.

    The panels sit at fixed places of the fixed-size figure (room for the tick labels, titles and
    the legend outside the raster): a layout engine would measure every text first, which takes
    longer than drawing the figure.
    """
    from matplotlib.figure import Figure

    results = list(results)
    if events is None:
        events = events_table(results)
    fig = Figure(figsize=(13, 5.2))
    grid_ax = fig.add_axes((0.045, 0.13, 0.36, 0.75))
    raster_ax = fig.add_axes((0.475, 0.13, 0.425, 0.75))
    plot_grid(results, grid_ax, masked=masked, events=events)
    plot_raster(results, raster_ax, top=top, duration_s=duration_s, events=events)
    if title:
        fig.suptitle(title)
    return fig
