"""Onset-latency maps of episodes on the electrode grid, and an animation of recruitment.

Each map colours the recruited electrodes by their screened onset latency (foci.py) from the
episode's earliest onset, shows the electrodes that recorded but were not recruited in a colour
of their own and the grid positions without a channel blank, marks each focus's onset electrode
with a star and, only for a front its fit accepts (fronts.py), draws it: an arrow along a planar
front's direction, a ring at a radial front's centre; the title gives each focus's front with
its interval and p-value, or says "no consistent front".
Figures are built on matplotlib.figure.Figure, outside pyplot's global state.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence

from .episodes import Episode

GRID_SIZE = 64
MAX_PANELS = 8
# Recorded but not recruited: a warm grey that neither the background nor viridis uses.
NOT_RECRUITED = "#c9a9a6"
NO_CHANNEL = "#ffffff"
# Foci listed in a map's title; the rest are counted.
TITLE_FOCI = 3


def _origin(positions: Iterable[tuple[int, int]]) -> int:
    """Row and Col from 1 to 64 (the usual numbering), or from 0 when a 0 occurs."""
    return 0 if any(r == 0 or c == 0 for r, c in positions) else 1


def latency_grid(episode: Episode, positions: Sequence[tuple[int, int]], grid_size: int = GRID_SIZE):
    """(latency, recorded, origin): latency in seconds per grid cell (NaN where not recruited),
    a boolean grid of positions with a channel, and the number of the first row and column."""
    import numpy as np

    positions = [(int(r), int(c)) for r, c in positions]
    everything = positions + [(r.row, r.col) for r in episode.recruitment]
    origin = _origin(everything)
    size = max([grid_size] + [max(r, c) - origin + 1 for r, c in everything])
    latency = np.full((size, size), np.nan)
    recorded = np.zeros((size, size), dtype=bool)
    for r, c in positions:
        if r >= origin and c >= origin:
            recorded[r - origin, c - origin] = True
    first = min((rec.onset_latency_s for rec in episode.recruitment), default=0.0)
    for rec in episode.recruitment:
        if rec.row >= origin and rec.col >= origin:
            latency[rec.row - origin, rec.col - origin] = rec.onset_latency_s - first
            recorded[rec.row - origin, rec.col - origin] = True
    return latency, recorded, origin


def plot_latency_map(episode: Episode, positions: Sequence[tuple[int, int]], ax=None, *,
                     grid_size: int = GRID_SIZE, colorbar: bool = True, masked: Iterable[tuple[int, int]] = ()):
    """One episode's onset-latency map; returns the figure. Electrodes of ``masked`` (the
    electrode-quality mask) are drawn apart in slate grey, with a legend entry."""
    import numpy as np
    from matplotlib.colors import ListedColormap
    from matplotlib.figure import Figure

    latency, recorded, origin = latency_grid(episode, positions, grid_size)
    size = latency.shape[0]
    if ax is None:
        fig = Figure(figsize=(5.2, 4.6), layout="constrained")
        ax = fig.add_subplot()
    fig = ax.figure
    extent = (origin - 0.5, origin + size - 0.5, origin + size - 0.5, origin - 0.5)
    ax.set_facecolor(NO_CHANNEL)
    backdrop = np.where(recorded & np.isnan(latency), 1.0, np.nan)
    ax.imshow(backdrop, cmap=ListedColormap([NOT_RECRUITED]), vmin=0, vmax=1, extent=extent,
              interpolation="nearest")
    cover = np.full(latency.shape, np.nan)
    for r, c in masked:
        if 0 <= r - origin < size and 0 <= c - origin < size:
            cover[r - origin, c - origin] = 1.0
    if np.isfinite(cover).any():
        from matplotlib.patches import Patch

        from .quality import MASKED_COLOUR

        ax.imshow(cover, cmap=ListedColormap([MASKED_COLOUR]), vmin=0, vmax=1, extent=extent,
                  interpolation="nearest")
        ax.legend(handles=[Patch(color=MASKED_COLOUR, label=f"masked ({int(np.isfinite(cover).sum())})")],
                  loc="lower left", fontsize=7, frameon=False)
    finite = latency[np.isfinite(latency)]
    vmax = float(finite.max()) if finite.size and finite.max() > 0 else 1.0
    shown = ax.imshow(latency, cmap="viridis", vmin=0.0, vmax=vmax, extent=extent, interpolation="nearest")
    foci = list(getattr(episode, "foci", []) or [])
    onsets = [(f.onset_row, f.onset_col) for f in foci] or list(episode.onset)
    ax.plot([c for _, c in onsets], [r for r, _ in onsets], linestyle="none", marker="*", markersize=11,
            markerfacecolor="#ff2d2d", markeredgecolor="white", markeredgewidth=0.8, label="onset")
    title = f"Episode {episode.episode} ({episode.kind.replace('_', '-')}), {episode.start_s:.1f} s"
    fronts = [(f.focus, f.positions, f.front) for f in foci] or \
        [(1, tuple((r.row, r.col) for r in episode.recruitment), episode.propagation)]
    for _, members, front in fronts:
        if front.front == "planar":
            rows = [r for r, _ in members]
            cols = [c for _, c in members]
            span = max(max(rows) - min(rows), max(cols) - min(cols), 2)
            length = 0.35 * span
            x0, y0 = float(np.mean(cols)), float(np.mean(rows))
            angle = math.radians(front.direction_deg)
            ax.annotate("", xy=(x0 + length * math.cos(angle), y0 + length * math.sin(angle)),
                        xytext=(x0 - length * math.cos(angle), y0 - length * math.sin(angle)),
                        arrowprops={"arrowstyle": "-|>", "color": "white", "lw": 2.0})
        elif front.front == "radial":
            ax.plot([front.centre[1]], [front.centre[0]], linestyle="none", marker="o", markersize=12,
                    markerfacecolor="none", markeredgecolor="white", markeredgewidth=1.6, label="radial centre")
    lines = [(f"focus {n}: " if len(fronts) > 1 else "") + front.describe() for n, _, front in fronts[:TITLE_FOCI]]
    if len(fronts) > TITLE_FOCI:
        lines.append(f"and {len(fronts) - TITLE_FOCI} more foci")
    title += "\n" + "\n".join(lines)
    ax.set_title(title, fontsize=9)
    ax.set_xlabel("Col")
    ax.set_ylabel("Row")
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_aspect("equal")
    if colorbar:
        fig.colorbar(shown, ax=ax, label="onset latency (s)", shrink=0.85)
    return fig


def plot_episodes(episodes: Sequence[Episode], positions: Sequence[tuple[int, int]], *,
                  max_panels: int = MAX_PANELS, title: str | None = None, grid_size: int = GRID_SIZE,
                  masked: Iterable[tuple[int, int]] = ()):
    """Latency maps of the first ``max_panels`` episodes in one figure (episodes.png); ``masked``
    electrodes drawn apart as in plot_latency_map."""
    from matplotlib.figure import Figure

    shown = list(episodes)[:max_panels]
    if not shown:
        fig = Figure(figsize=(5.2, 2.0), layout="constrained")
        ax = fig.add_subplot()
        ax.axis("off")
        ax.text(0.5, 0.5, "No seizure-like episodes", ha="center", va="center")
        if title:
            fig.suptitle(title)
        return fig
    columns = min(4, len(shown))
    lines = math.ceil(len(shown) / columns)
    fig = Figure(figsize=(4.4 * columns, 4.2 * lines), layout="constrained")
    axes = fig.subplots(lines, columns, squeeze=False)
    for ax, episode in zip(axes.flat, shown, strict=False):
        plot_latency_map(episode, positions, ax, grid_size=grid_size, masked=masked)
    for ax in list(axes.flat)[len(shown):]:
        ax.axis("off")
    heading = title or ""
    if len(episodes) > len(shown):
        heading = f"{heading}  (first {len(shown)} of {len(episodes)} episodes)".strip()
    if heading:
        fig.suptitle(heading)
    return fig


def animate_recruitment(episode: Episode, positions: Sequence[tuple[int, int]], target, *,
                        frames: int = 40, fps: int = 10, grid_size: int = GRID_SIZE) -> None:
    """Writes an animation of the episode's recruitment: a GIF (Pillow) or, for .mp4, through ffmpeg."""
    import numpy as np
    from matplotlib import animation
    from matplotlib.colors import ListedColormap
    from matplotlib.figure import Figure

    target = str(target)
    writer: animation.AbstractMovieWriter
    if target.endswith(".mp4"):
        if not animation.FFMpegWriter.isAvailable():
            raise RuntimeError("an MP4 animation needs ffmpeg on PATH; write a .gif instead")
        writer = animation.FFMpegWriter(fps=fps)
    elif target.endswith(".gif"):
        writer = animation.PillowWriter(fps=fps)
    else:
        raise ValueError(f"animation file must end in .gif or .mp4, not {target!r}")
    latency, recorded, origin = latency_grid(episode, positions, grid_size)
    size = latency.shape[0]
    extent = (origin - 0.5, origin + size - 0.5, origin + size - 0.5, origin - 0.5)
    finite = latency[np.isfinite(latency)]
    last = float(finite.max()) if finite.size else 0.0
    fig = Figure(figsize=(5.0, 4.6), layout="constrained")
    ax = fig.add_subplot()
    ax.set_facecolor(NO_CHANNEL)
    ax.imshow(np.where(recorded, 1.0, np.nan), cmap=ListedColormap([NOT_RECRUITED]), vmin=0, vmax=1,
              extent=extent, interpolation="nearest")
    image = ax.imshow(np.full_like(latency, np.nan), cmap="viridis", vmin=0.0, vmax=max(last, 1e-9),
                      extent=extent, interpolation="nearest")
    ax.set_xlabel("Col")
    ax.set_ylabel("Row")
    times = np.linspace(0.0, last, max(2, frames))

    def draw(t):
        image.set_data(np.where(latency <= t, latency, np.nan))
        ax.set_title(f"Episode {episode.episode}: {t:.2f} s after onset", fontsize=9)
        return (image,)

    movie = animation.FuncAnimation(fig, draw, frames=times, blit=False)
    movie.save(target, writer=writer)


__all__ = ["animate_recruitment", "latency_grid", "plot_episodes", "plot_latency_map"]
