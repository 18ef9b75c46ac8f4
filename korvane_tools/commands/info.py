"""``korvane info``: describe a recording."""

from __future__ import annotations

from .common import add_recording_argument, say


def run(args) -> int:
    from ..files import display_path
    from ..recording import inspect_recording

    info = inspect_recording(args.recording)
    raw = f"{info.raw_samples} samples ({info.raw_samples * info.raw_itemsize / 2**20:.1f} MiB)"
    if info.size_mismatch:
        raw += f", expected {info.expected_samples} ({info.frames} frames x {info.channels} channels)"
    lines = [
        ("recording", display_path(info.path)),
        ("channels", f"{info.channels} ({info.positions} distinct positions)"),
        ("frames", str(info.frames)),
        ("sampling rate", f"{info.sampling_rate:g} Hz"),
        ("duration", f"{info.duration_s:.3f} s"),
        ("conversion", f"{info.conversion} ({info.conversion_reason})"),
        ("raw size", raw),
    ]
    for name, value in lines:
        say(f"{name:<14}{value}")
    return 0


def add_parser(sub, parents) -> None:
    p = sub.add_parser("info", parents=parents, help="describe a recording",
                       description="Channels, frames, sampling rate, duration, conversion method and raw size.")
    add_recording_argument(p)
    p.set_defaults(func=run)
