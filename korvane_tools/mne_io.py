"""MNE in one call: a recording's electrodes as an mne.io.Raw with their events as annotations.

    from korvane_tools.mne_io import to_mne_raw, epochs_per_electrode

    raw = to_mne_raw("recording.h5", electrodes=[(12, 30), (12, 31)], start=200.0, stop=320.0)
    epochs = epochs_per_electrode(raw, tmin=-2.0, tmax=10.0)     # {"R12C30": mne.Epochs, ...}

The samples are the analysed values (converted, each channel's mean over the whole recording
removed), read through the engine: only the chosen electrodes and the window are read. MNE
wants volts; the values are the signal's unit (millivolts for a recording whose analog values
are microvolts) times 1e-3. Channels are named R{row}C{col} and typed "seeg" (a data channel).

Each event is an annotation of its own electrode (``ch_names``), its description the kind
(seizure, discharge, status_epilepticus), its onset in seconds of the recording (the Raw's
``first_samp`` is the window's first frame, so times match events.csv). Events that reach
outside the window are clipped to it.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence

from .episodes import channel_label


def _require_mne():
    try:
        import mne
    except ImportError:
        raise ImportError("to_mne_raw needs mne, which is not installed: pip install mne") from None
    return mne


def to_mne_raw(recording, electrodes: Sequence[tuple[int, int]] | None = None, start: float | None = None,
               stop: float | None = None, *, events=None, analysis=None, max_memory: int | None = None):
    """An mne.io.RawArray of ``electrodes`` [(row, col), ...] (default all) over ``start <= t < stop`` seconds.

    The annotations are ``events`` when given (an event table, a DataFrame of events.csv's
    columns, or results), else the events.csv of the ``analysis`` folder, else the engine's
    analysis of the chosen electrodes (the detector's events of a channel do not depend on
    which other channels are analysed with it), within ``max_memory`` bytes.
    """
    import numpy as np

    mne = _require_mne()
    from .engine import Recording
    from .event_table import events_table, read_events_csv

    with Recording(recording) as rec:
        chosen = list(rec.positions) if electrodes is None else [(int(r), int(c)) for r, c in electrodes]
        indices = [rec.index_of(r, c) for r, c in chosen]
        fs = float(rec.sampling_rate)
        first = 0 if start is None else int(np.ceil(float(start) * fs - 1e-9))
        last = rec.frames if stop is None else int(np.ceil(float(stop) * fs - 1e-9))
        first, last = max(first, 0), min(last, rec.frames)
        if not first < last:
            raise ValueError(f"the window [{start}, {stop}) s holds no frame of the recording's {rec.duration:g} s")
        data = rec.read(indices, first, last) * 1e-3
        if events is None and analysis is None:
            found = events_table(rec.analyze(indices, max_memory=max_memory))
    if events is not None:
        found = _as_events(events)
    elif analysis is not None:
        from pathlib import Path

        found = read_events_csv(Path(analysis) / "events.csv")
    labels = [channel_label(r, c) for r, c in chosen]
    info = mne.create_info(labels, fs, "seeg")
    raw = mne.io.RawArray(data, info, first_samp=first, verbose="error")
    raw.set_annotations(_annotations(found, set(labels), first / fs, last / fs, mne))
    return raw


def _as_events(events):
    from .event_table import Event, events_table

    if hasattr(events, "to_dict") and hasattr(events, "columns"):
        return dataframe_events(events)
    events = list(events)
    if events and not isinstance(events[0], Event):
        return events_table(events)
    return events


def dataframe_events(frame) -> list:
    """The rows of a DataFrame with events.csv's columns (events_dataframe's) as Events."""
    import math

    from .event_table import Event, EVENT_COLUMNS

    def value(record, name):
        v = record.get(name)
        if v is None or (isinstance(v, float) and math.isnan(v)):
            return None
        return v

    out = []
    for record in frame.to_dict("records"):
        fields = {name: value(record, name) for name in EVENT_COLUMNS if name in record}
        out.append(Event(int(fields["row"]), int(fields["col"]), str(fields["kind"]), float(fields["start_s"]),
                         float(fields["end_s"]), float(fields["duration_s"]), float(fields["mean_variance"]),
                         discharges=None if fields.get("discharges") is None else int(fields["discharges"]),
                         discharge_rate_hz=fields.get("discharge_rate_hz"), peak_abs=fields.get("peak_abs"),
                         line_length=fields.get("line_length"),
                         episode=None if fields.get("episode") is None else int(fields["episode"]),
                         label=fields.get("label") or ""))
    return out


def _annotations(events: Iterable, labels: set[str], t0: float, t1: float, mne):
    onset, duration, description, channels = [], [], [], []
    for e in events:
        if e.label not in labels or e.end_s < t0 or e.start_s >= t1:
            continue
        begin, end = max(e.start_s, t0), min(e.end_s, t1)
        onset.append(begin - t0)          # from the first sample of the Raw
        duration.append(max(end - begin, 0.0))
        description.append(e.kind)
        channels.append([e.label])
    return mne.Annotations(onset=onset, duration=duration, description=description, ch_names=channels,
                           orig_time=None)


def epochs_per_electrode(raw, tmin: float = -1.0, tmax: float = 5.0, *, kinds: Sequence[str] | None = None,
                         **epochs_options) -> dict:
    """{label: mne.Epochs} around each event of each electrode, every event kept.

    Events of different electrodes often start at the same sample; made into one events array
    they collide (MNE then wants ``event_repeated="drop"``, which throws events away). Per
    electrode they never do: one channel's events do not overlap. ``kinds`` restricts the
    event kinds; ``epochs_options`` go to mne.Epochs (baseline, reject, ...).
    """
    mne = _require_mne()
    out = {}
    for label in raw.ch_names:
        own = raw.copy().pick([label])        # keeps only this channel's annotations
        if kinds is not None:
            keep = [i for i, d in enumerate(own.annotations.description) if d in set(kinds)]
            own.set_annotations(own.annotations[keep])
        if len(own.annotations) == 0:
            continue
        events, ids = mne.events_from_annotations(own, verbose="error")
        out[label] = mne.Epochs(own, events, ids, tmin=tmin, tmax=tmax, preload=True, verbose="error",
                                **{"baseline": None, **epochs_options})
    return out


__all__ = ["dataframe_events", "epochs_per_electrode", "to_mne_raw"]
