"""A reviewer's verdict on the detector's events: review.json and the reviewed event table.

``review.json`` lives in the analysis folder beside events.csv, which stays the detector's own
output. It holds the edits in the order they were made; each records the event it applies to
(``row``, ``col``, ``kind``, ``start_s``, ``end_s`` as the event was before the edit), what
changed, the reviewer, the time (UTC, ISO 8601) and the version of the detector whose events
were reviewed. The operations:

``accept``   the event is right as detected.
``reject``   the event is not an event; it leaves the reviewed table.
``relabel``  its kind changes (``change``: {"kind": [from, to]}).
``bounds``   its start and end change (``change``: {"start_s": [from, to], "end_s": [from, to]}).
``add``      an event the detector missed (``event`` is the new event).
``undo``     takes back an earlier edit (``change``: {"undo": id of that edit}); edits are
             replayed without the ones taken back, so undo restores exactly the state before.

Replaying the edits over the detector's events gives the reviewed table: each event with its
``source`` ("detector" when it is the detector's event untouched, accepted or not; "review" when
the reviewer added it or changed its kind or bounds) and its ``verdict`` ("unreviewed",
"accepted", "changed", "added"). An event whose bounds changed keeps no statistics measured over
the old bounds (its mean variance is NaN, the other statistics empty); a relabelled one keeps
them. An edit naming an event that is not there (the folder was analysed again meanwhile) is
counted and reported, never silently applied elsewhere.
"""

from __future__ import annotations

import csv
import datetime as _dt
import getpass
import io
import json
import math
import threading
from collections.abc import Iterable, Sequence
from dataclasses import asdict, dataclass, fields, replace
from pathlib import Path

from .event_table import KIND_NAMES, Event, read_events_csv
from .files import atomic_write, write_json

REVIEW_NAME = "review.json"
REVIEWED_EVENTS_NAME = "events_reviewed.csv"
REVIEWED_EPISODES_NAME = "episodes_reviewed.csv"
REVIEWED_RECRUITMENT_NAME = "recruitment_reviewed.csv"
REVIEWED_MAPS_NAME = "episodes_reviewed.png"
FORMAT = "korvane-review"
FORMAT_VERSION = 1
OPERATIONS = ("accept", "reject", "relabel", "bounds", "add", "undo")
KEY_FIELDS = ("row", "col", "kind", "start_s", "end_s")


class ReviewError(ValueError):
    """A review.json that cannot be used, or an edit that cannot be made; one line."""


@dataclass(frozen=True)
class ReviewedEvent(Event):
    """An event of the reviewed table: the event, where it comes from and the reviewer's verdict."""

    source: str = "detector"
    verdict: str = "unreviewed"


REVIEWED_COLUMNS = tuple(f.name for f in fields(ReviewedEvent))


def event_key(event) -> tuple:
    """(row, col, kind, start_s, end_s) of an Event or of an edit's event dict."""
    if isinstance(event, dict):
        return (int(event["row"]), int(event["col"]), str(event["kind"]), float(event["start_s"]),
                float(event["end_s"]))
    return (int(event.row), int(event.col), str(event.kind), float(event.start_s), float(event.end_s))


def key_dict(key: tuple) -> dict:
    return dict(zip(KEY_FIELDS, key, strict=True))


def default_reviewer() -> str:
    """The login name; "unknown" where the system cannot tell it."""
    try:
        return getpass.getuser()
    except (KeyError, OSError, ImportError):
        return "unknown"


def detector_version() -> str:
    from . import __version__

    return __version__


def _now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="milliseconds")


def new_review() -> dict:
    return {"format": FORMAT, "version": FORMAT_VERSION, "edits": []}


def _check_edit(edit, number: int) -> None:
    if not isinstance(edit, dict) or edit.get("op") not in OPERATIONS:
        raise ReviewError(f"edit {number}: not an edit of {', '.join(OPERATIONS)}")
    if edit["op"] == "undo":
        if not isinstance(edit.get("change"), dict) or not isinstance(edit["change"].get("undo"), int):
            raise ReviewError(f"edit {number}: an undo names no earlier edit")
        return
    try:
        key = event_key(edit["event"])
    except (KeyError, TypeError, ValueError):
        raise ReviewError(f"edit {number}: its event lacks row, col, kind, start_s or end_s") from None
    if key[2] not in KIND_NAMES or not (math.isfinite(key[3]) and math.isfinite(key[4])):
        raise ReviewError(f"edit {number}: its event has kind {key[2]!r} and times {key[3]}, {key[4]}")


def load_review(out_dir) -> dict | None:
    """The review of an analysis folder (its review.json), or None when it has none.

    A file that is not a review raises ReviewError, so a damaged review is never mistaken for
    no review at all.
    """
    path = Path(out_dir) / REVIEW_NAME
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None
    try:
        review = json.loads(text)
    except ValueError as exc:
        raise ReviewError(f"{path}: not readable as JSON ({exc})") from None
    if not isinstance(review, dict) or review.get("format") != FORMAT or not isinstance(review.get("edits"), list):
        raise ReviewError(f"{path}: not a review file")
    if review.get("version") != FORMAT_VERSION:
        raise ReviewError(f"{path}: review format version {review.get('version')!r}, this korvane reads "
                          f"{FORMAT_VERSION}")
    for number, edit in enumerate(review["edits"], start=1):
        _check_edit(edit, number)
    return review


def save_review(out_dir, review: dict) -> Path:
    """Writes review.json atomically: a reader sees the old file or the new one, never half."""
    path = Path(out_dir) / REVIEW_NAME
    write_json(path, review)
    return path


def make_edit(review: dict, op: str, event, change: dict | None = None, *, reviewer: str | None = None,
              version: str | None = None, when: str | None = None) -> dict:
    """Appends one edit to ``review`` (in memory) and returns it."""
    edits = review["edits"]
    edit = {"id": max((e.get("id", 0) for e in edits), default=0) + 1, "op": op,
            "event": key_dict(event_key(event)) if event is not None else None, "change": change or {},
            "reviewer": reviewer or default_reviewer(), "time": when or _now(),
            "detector_version": version or detector_version()}
    _check_edit(edit, len(edits) + 1)
    edits.append(edit)
    return edit


def undone_ids(edits: Sequence[dict]) -> set[int]:
    return {e["change"]["undo"] for e in edits if e.get("op") == "undo"}


def last_undoable(review: dict) -> dict | None:
    """The latest edit not yet taken back (what an undo takes back), or None."""
    gone = undone_ids(review["edits"])
    for edit in reversed(review["edits"]):
        if edit["op"] != "undo" and edit.get("id") not in gone:
            return edit
    return None


@dataclass
class _Entry:
    event: Event
    origin: str          # "detector" or "review"
    status: str          # "unreviewed", "accepted", "rejected"
    changed: bool = False
    order: int = 0


def _moved(event: Event, start: float, end: float) -> Event:
    if not (math.isfinite(start) and math.isfinite(end)) or end < start:
        raise ReviewError(f"an event cannot run from {start} s to {end} s")
    duration = round(end - start, 9)
    return replace(event, start_s=start, end_s=end, duration_s=duration, mean_variance=math.nan,
                   discharges=None, discharge_rate_hz=None,
                   peak_abs=None, line_length=None, episode=None)


def _apply(events: Sequence[Event], review: dict | None) -> tuple[list[_Entry], int]:
    entries = [_Entry(e, "detector", "unreviewed", order=i) for i, e in enumerate(events)]
    unmatched = 0
    if not review:
        return entries, unmatched
    index: dict[tuple, list[_Entry]] = {}
    for detected in entries:
        index.setdefault(event_key(detected.event), []).append(detected)

    def take(key) -> _Entry | None:
        found = index.get(key)
        return found[0] if found else None

    def rekey(entry: _Entry, old: tuple) -> None:
        index[old].remove(entry)
        if not index[old]:
            del index[old]
        index.setdefault(event_key(entry.event), []).append(entry)

    gone = undone_ids(review["edits"])
    for edit in review["edits"]:
        op = edit["op"]
        if op == "undo" or edit.get("id") in gone:
            continue
        key = event_key(edit["event"])
        if op == "add":
            row, col, kind, start, end = key
            event = _moved(Event(row, col, kind, start, end, 0.0, math.nan), start, end)
            added = _Entry(event, "review", "accepted", order=len(entries))
            entries.append(added)
            index.setdefault(event_key(event), []).append(added)
            continue
        entry = take(key)
        if entry is None:
            unmatched += 1
            continue
        change = edit.get("change") or {}
        if op == "accept":
            entry.status = "accepted"
        elif op == "reject":
            entry.status = "rejected"
        elif op == "relabel":
            kind = (change.get("kind") or [None, None])[1]
            if kind not in KIND_NAMES:
                raise ReviewError(f"edit {edit.get('id')}: relabel to {kind!r}, not one of {', '.join(KIND_NAMES)}")
            entry.event = replace(entry.event, kind=kind, episode=None)
            entry.changed = True
            entry.status = "accepted" if entry.status == "rejected" else entry.status
            rekey(entry, key)
        elif op == "bounds":
            start = float((change.get("start_s") or [None, key[3]])[1])
            end = float((change.get("end_s") or [None, key[4]])[1])
            entry.event = _moved(entry.event, start, end)
            entry.changed = True
            entry.status = "accepted" if entry.status == "rejected" else entry.status
            rekey(entry, key)
    return entries, unmatched


def review_counts(events: Sequence[Event], review: dict | None) -> dict:
    """Counts of the reviewed table: accepted, rejected, added and changed detector events, and
    edits that matched no event."""
    entries, unmatched = _apply(events, review)
    return _counts(entries, unmatched)


def _counts(entries: Sequence[_Entry], unmatched: int) -> dict:
    counts = {"accepted": 0, "rejected": 0, "added": 0, "changed": 0, "unmatched_edits": unmatched}
    for entry in entries:
        if entry.origin == "review":
            counts["added"] += entry.status != "rejected"
        elif entry.status == "rejected":
            counts["rejected"] += 1
        elif entry.changed:
            counts["changed"] += 1
        elif entry.status == "accepted":
            counts["accepted"] += 1
    return counts


def summary_text(counts: dict) -> str:
    """"reviewed: N accepted, M rejected, K added, L changed" (and the edits that matched nothing)."""
    text = (f"reviewed: {counts['accepted']} accepted, {counts['rejected']} rejected, {counts['added']} added, "
            f"{counts['changed']} changed")
    if counts.get("unmatched_edits"):
        text += f"; {counts['unmatched_edits']} edit(s) name an event the analysis does not have"
    return text


def reviewed_events(events: Iterable[Event], review: dict | None) -> tuple[list[ReviewedEvent], str]:
    """The reviewed table and its one-line summary.

    ``events`` is the detector's event table (events_table, read_events_csv); ``review`` what
    load_review gives. Without a review the table is the detector's, every event with source
    "detector", and the summary is "". Rejected events leave the table; the detector's events keep
    their order, added events follow by (row, col, kind, start). Episode numbers are not carried
    over: group the reviewed table again (episodes.events_with_episodes).
    """
    events = list(events)
    entries, unmatched = _apply(events, review)
    kept = [e for e in entries if e.status != "rejected"]
    kept.sort(key=lambda e: (0, e.order, ()) if e.origin == "detector" else
              (1, 0, (e.event.row, e.event.col, KIND_NAMES.index(e.event.kind), e.event.start_s)))
    table = []
    for entry in kept:
        source = "review" if entry.origin == "review" or entry.changed else "detector"
        verdict = "added" if entry.origin == "review" else "changed" if entry.changed else entry.status
        values = {f.name: getattr(entry.event, f.name) for f in fields(Event)}
        if review:
            values["episode"] = None
        table.append(ReviewedEvent(**values, source=source, verdict=verdict))
    return table, (summary_text(_counts(entries, unmatched)) if review else "")


def review_info(events: Sequence[Event], review: dict | None) -> dict | None:
    """What summary.json and provenance record of a review: counts, text, reviewers, versions."""
    if review is None:
        return None
    entries, unmatched = _apply(events, review)
    counts = _counts(entries, unmatched)
    edits = review["edits"]
    return {"file": REVIEW_NAME, "text": summary_text(counts), **counts, "edits": len(edits),
            "reviewers": sorted({str(e.get("reviewer")) for e in edits}),
            "detector_versions": sorted({str(e.get("detector_version")) for e in edits}),
            "last_edit": edits[-1].get("time") if edits else None}


# --- an analysis folder with its review ---------------------------------------------------------

def _settings(out: Path) -> dict:
    try:
        summary = json.loads((out / "summary.json").read_text())
    except (OSError, ValueError):
        return {}
    settings = summary.get("episode_settings") if isinstance(summary, dict) else None
    return settings if isinstance(settings, dict) else {}


def analysis_events(out_dir, review: dict | None | bool = True):
    """(events, episodes, review text) of an analysis folder, the review applied when there is one.

    ``review`` True loads the folder's review.json; None or False takes the detector's events.
    The events carry their episode numbers, grouped with the analysis's episode settings.
    """
    from .episodes import DEFAULT_PITCH_UM, DEFAULT_TOLERANCE_S, events_with_episodes

    out = Path(out_dir)
    detected = read_events_csv(out / "events.csv")
    chosen = load_review(out) if review is True else (review or None)
    table, text = reviewed_events(detected, chosen)
    settings = _settings(out)
    events, episodes = events_with_episodes(table, tolerance_s=float(settings.get("tolerance_s", DEFAULT_TOLERANCE_S)),
                                            pitch_um=float(settings.get("pitch_um", DEFAULT_PITCH_UM)))
    return events, episodes, text


def write_reviewed_csv(target, events: Sequence[ReviewedEvent]) -> None:
    """events_reviewed.csv: the columns of events.csv, then source and verdict."""
    buffer = io.StringIO(newline="")
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(REVIEWED_COLUMNS)
    for e in events:
        writer.writerow([_cell(getattr(e, c)) for c in REVIEWED_COLUMNS])
    atomic_write(target, lambda h: h.write(buffer.getvalue().encode()))


def _cell(value) -> str:
    if value is None:
        return ""
    return repr(value) if isinstance(value, float) else str(value)


def read_reviewed_csv(path) -> list[ReviewedEvent]:
    """events_reviewed.csv back as ReviewedEvents."""
    def optional(text, kind):
        return None if text in (None, "") else kind(text)

    with open(path, newline="") as handle:
        return [ReviewedEvent(int(r["row"]), int(r["col"]), r["kind"], float(r["start_s"]), float(r["end_s"]),
                              float(r["duration_s"]), float(r["mean_variance"]),
                              discharges=optional(r["discharges"], int),
                              discharge_rate_hz=optional(r["discharge_rate_hz"], float),
                              peak_abs=optional(r["peak_abs"], float), line_length=optional(r["line_length"], float),
                              episode=optional(r["episode"], int), label=r["label"], source=r["source"],
                              verdict=r["verdict"])
                for r in csv.DictReader(handle)]


_summary_lock = threading.Lock()


def record_in_summary(out_dir, info: dict | None, *, detection_review: dict | None = None) -> None:
    """Puts the review's counts into summary.json ("review", and "review" of its provenance), and
    the detection review's estimates when given ("detection_review")."""
    out = Path(out_dir)
    with _summary_lock:
        try:
            summary = json.loads((out / "summary.json").read_text())
        except (OSError, ValueError):
            return
        if not isinstance(summary, dict):
            return
        if detection_review is not None:
            summary["detection_review"] = detection_review
        if info is None:
            summary.pop("review", None)
        else:
            summary["review"] = info
        if isinstance(summary.get("provenance"), dict):
            if info is None:
                summary["provenance"].pop("review", None)
            else:
                summary["provenance"]["review"] = info["text"]
        write_json(out / "summary.json", summary)


def apply_review(out_dir) -> dict:
    """``korvane review-apply``: events_reviewed.csv, episodes_reviewed.csv,
    recruitment_reviewed.csv and episodes_reviewed.png (the latency maps) from events.csv and
    review.json, and the review's counts in summary.json. Without a review.json the reviewed
    files are the detector's events."""
    from .episodes import episodes_csv, recruitment_csv

    out = Path(out_dir)
    if not (out / "events.csv").is_file():
        raise FileNotFoundError(f"{out}: no events.csv (run 'korvane analyze' into it first)")
    review = load_review(out)
    events, episodes, text = analysis_events(out, review)
    write_reviewed_csv(out / REVIEWED_EVENTS_NAME, events)
    atomic_write(out / REVIEWED_EPISODES_NAME, lambda h: h.write(episodes_csv(episodes).encode()))
    atomic_write(out / REVIEWED_RECRUITMENT_NAME, lambda h: h.write(recruitment_csv(episodes).encode()))
    files = [REVIEWED_EVENTS_NAME, REVIEWED_EPISODES_NAME, REVIEWED_RECRUITMENT_NAME]
    positions = _positions(out)
    if positions:
        # The latency maps of the reviewed episodes, as episodes.png maps the detector's.
        import io as _io

        from .maps import plot_episodes

        buffer = _io.BytesIO()
        plot_episodes(episodes, positions, title="reviewed").savefig(buffer, format="png", dpi=110)
        atomic_write(out / REVIEWED_MAPS_NAME, lambda h: h.write(buffer.getvalue()))
        files.append(REVIEWED_MAPS_NAME)
    info = review_info(read_events_csv(out / "events.csv"), review)
    record_in_summary(out, info)
    return {"events": len(events), "episodes": len(episodes), "text": text or "no review.json: the detector's events",
            "files": files}


def _positions(out: Path) -> list[tuple[int, int]]:
    """Every electrode of the analysis (events.json's channels), or none when it cannot be read."""
    try:
        channels = json.loads((out / "events.json").read_text())["channels"]
        return [(int(c["row"]), int(c["col"])) for c in channels]
    except (OSError, ValueError, KeyError, TypeError):
        return []


def reviewed_rows(out_dir) -> list[dict] | None:
    """The reviewed events of an analysis folder as rows of text cells (events_reviewed.csv's
    cells), or None when the folder has no review.json."""
    out = Path(out_dir)
    review = load_review(out)
    if review is None:
        return None
    events, _, _ = analysis_events(out, review)
    return [{c: _cell(getattr(e, c)) for c in REVIEWED_COLUMNS} for e in events]


def reviewed_export(out_dir):
    """For an export: (event dicts, episode dicts, recruitment, review text) of the reviewed
    analysis, or None when the folder has no review.json. Event dicts hold every column of
    events_reviewed.csv (NaN for an empty float, -1 for an empty count); episode dicts the
    columns of episodes.csv."""
    out = Path(out_dir)
    review = load_review(out)
    if review is None:
        return None
    from .episodes import recruitment_rows

    events, episodes, text = analysis_events(out, review)
    rows = []
    for e in events:
        row = asdict(e)
        for name in ("discharges", "episode"):
            row[name] = -1 if row[name] is None else row[name]
        for name in ("discharge_rate_hz", "peak_abs", "line_length"):
            row[name] = math.nan if row[name] is None else row[name]
        rows.append(row)
    return rows, [e.row() for e in episodes], recruitment_rows(episodes), text


class ReviewStore:
    """The review of one analysis folder, as the viewer holds it: every edit is saved at once.

    The detector's events come from the folder's events.csv; ``channel_events(row, col)`` gives
    one electrode's reviewed events, replaying only that electrode's edits. Each ``edit`` is
    appended, review.json rewritten atomically and summary.json's counts brought up to date,
    under one lock, so the pages of several browser tabs never lose each other's edits.
    """

    def __init__(self, out_dir, reviewer: str | None = None) -> None:
        self.out = Path(out_dir)
        self.reviewer = reviewer or default_reviewer()
        self.review = load_review(self.out) or new_review()
        self._lock = threading.Lock()
        self.detected: dict[tuple[int, int], list[Event]] = {}
        events_csv = self.out / "events.csv"
        self._all = read_events_csv(events_csv) if events_csv.is_file() else []
        for event in self._all:
            self.detected.setdefault((event.row, event.col), []).append(event)
        self._text: str | None = None
        self._channel_counts: dict[tuple[int, int], dict] | None = None
        # Every electrode of the recording, for the detection review's time without events.
        self.positions: list[tuple[int, int]] | None = None
        self._by_channel: dict[tuple[int, int], list[dict]] = {}
        for edit in self.review["edits"]:
            self._file(edit)

    def _file(self, edit: dict) -> None:
        event = edit.get("event") or {}
        self._by_channel.setdefault((int(event["row"]), int(event["col"])), []).append(edit)

    def channel_events(self, row: int, col: int) -> list[ReviewedEvent]:
        with self._lock:
            edits = list(self._by_channel.get((row, col), []))
        table, _ = reviewed_events(self.detected.get((row, col), []), {**self.review, "edits": edits})
        return table

    def edited_channels(self) -> set[tuple[int, int]]:
        with self._lock:
            return set(self._by_channel)

    def edit(self, op: str, event, change: dict | None = None) -> dict:
        """Appends one edit, saves review.json and summary.json; returns the edit."""
        with self._lock:
            edit = make_edit(self.review, op, event, change, reviewer=self.reviewer)
            try:
                save_review(self.out, self.review)
            except BaseException:
                self.review["edits"].pop()
                raise
            self._file(edit)
            info = self._info(edit)
            self._text = info["text"]
            record_in_summary(self.out, info)
            return edit

    def _info(self, edit: dict) -> dict:
        """review_info, with only the edited electrode's events replayed again: an edit names the
        events of one electrode, so the counts of the others stay as they were."""
        event = edit.get("event") or {}
        channel = (int(event["row"]), int(event["col"]))
        per_channel = self._channel_counts
        if per_channel is None:
            per_channel = self._channel_counts = {}
            for key in self._by_channel:
                per_channel[key] = self._count(key)
        per_channel[channel] = self._count(channel)
        counts = {k: sum(c[k] for c in per_channel.values())
                  for k in ("accepted", "rejected", "added", "changed", "unmatched_edits")}
        edits = self.review["edits"]
        return {"file": REVIEW_NAME, "text": summary_text(counts), **counts, "edits": len(edits),
                "reviewers": sorted({str(e.get("reviewer")) for e in edits}),
                "detector_versions": sorted({str(e.get("detector_version")) for e in edits}),
                "last_edit": edits[-1].get("time") if edits else None}

    def _count(self, channel: tuple[int, int]) -> dict:
        sub = {**self.review, "edits": self._by_channel.get(channel, [])}
        return _counts(*_apply(self.detected.get(channel, []), sub))

    def undo(self, edit_id: int) -> dict | None:
        """Takes back the edit ``edit_id`` (None when it is not there or taken back already)."""
        with self._lock:
            target = next((e for e in self.review["edits"] if e.get("id") == edit_id and e["op"] != "undo"), None)
            if target is None or edit_id in undone_ids(self.review["edits"]):
                return None
        return self.edit("undo", target["event"], {"undo": edit_id})

    def text(self) -> str:
        """The review's one-line summary (kept from the last edit: every page asks for it)."""
        with self._lock:
            if self._text is None:
                self._text = summary_text(_counts(*_apply(self._all, self.review)))
            return self._text

    # --- detection review: random windows, the reviewer's verdicts, precision and recall -------
    def detection_review(self, positions, duration: float, **options) -> dict:
        """The windows of the detection review, sampled once and kept in review.json."""
        from .review_mode import DEFAULT_WINDOW_S, sample_windows

        with self._lock:
            found = self.review.get("detection_review")
            if found is None:
                import secrets

                seed = secrets.randbits(32)
                window_s = float(options.pop("window_s", DEFAULT_WINDOW_S))
                found = {"seed": seed, "window_s": window_s, "duration_s": float(duration),
                         "windows": sample_windows(self._all, list(positions), duration, window_s=window_s,
                                                   seed=seed, **options),
                         "verdicts": {}}
                self.review["detection_review"] = found
                save_review(self.out, self.review)
            return found

    def give_verdict(self, window_id: int, verdict: str) -> dict:
        """Records the reviewer's verdict on one window; returns the estimates so far."""
        from .review_mode import VERDICTS

        with self._lock:
            found = self.review.get("detection_review") or {}
            window = next((w for w in found.get("windows", []) if w["id"] == window_id), None)
            if window is None or verdict not in VERDICTS[window["stratum"]]:
                raise ReviewError(f"window {window_id} takes {' or '.join(VERDICTS[window['stratum']]) if window else 'no verdict'}")
            found["verdicts"][str(window_id)] = {"verdict": verdict, "reviewer": self.reviewer, "time": _now(),
                                                 "detector_version": detector_version()}
            save_review(self.out, self.review)
            estimates = self._estimates()
            record_in_summary(self.out, review_info(self._all, self.review), detection_review=estimates)
            return estimates

    def _estimates(self) -> dict:
        from .review_mode import empty_windows_in, estimates

        found = self.review.get("detection_review") or {"windows": [], "verdicts": {}, "window_s": 30.0,
                                                         "duration_s": 0.0}
        positions = sorted({(w["row"], w["col"]) for w in found["windows"]} | set(self.detected))
        verdicts = {k: v["verdict"] for k, v in found["verdicts"].items()}
        return estimates(found["windows"], verdicts, len(self._all),
                         empty_windows_in(self._all, self.positions or positions, found["duration_s"],
                                          found["window_s"]))

    def estimates(self) -> dict:
        with self._lock:
            return self._estimates()


__all__ = ["OPERATIONS", "REVIEWED_COLUMNS", "REVIEWED_EVENTS_NAME", "REVIEW_NAME", "ReviewError", "ReviewStore",
           "ReviewedEvent",
           "analysis_events", "apply_review", "default_reviewer", "event_key", "last_undoable", "load_review",
           "make_edit", "new_review", "read_reviewed_csv", "record_in_summary", "review_counts", "review_info",
           "reviewed_events", "reviewed_export", "reviewed_rows", "save_review", "summary_text", "write_reviewed_csv"]
