"""korvane report STUDY_DIR: one self-contained HTML page of a study.

The page holds the study table (study.csv), the statistics written by korvane stats
(stats-*.json and their figures), every recording's segment figure, the provenance of every
recording and every warning. Figures are embedded as data: URIs and the page carries a
Content-Security-Policy that loads nothing from anywhere (no scripts at all), so it opens the same
from a shared drive, an e-mail attachment or a machine without network. Every string from the
study (file names, labels, warnings) is escaped as text.
"""

from __future__ import annotations

import base64
import csv
import datetime
import html
import json
import math
from pathlib import Path

REPORT_NAME = "report.html"
POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'"
STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; margin: 1.5em 2em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.8em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; font-size: 12px; margin: 0.5em 0; }
th, td { border: 1px solid #ddd; padding: 2px 6px; text-align: right; white-space: nowrap; }
th { background: #f3f3f3; position: sticky; top: 0; } td.text { text-align: left; }
.scroll { max-height: 32em; overflow: auto; border: 1px solid #eee; }
.warning { color: #8a4b00; } pre { background: #f7f7f7; padding: 0.6em; overflow: auto; }
figure { display: inline-block; margin: 0.5em 1em 0.5em 0; } figcaption { font-size: 12px; color: #555; }
img { max-width: 100%; }
"""


class ReportError(RuntimeError):
    """A folder that holds no study; str() is one line."""


def _text(value) -> str:
    return html.escape(str(value), quote=True)


def _number(text: str) -> str:
    try:
        value = float(text)
    except ValueError:
        return _text(text)
    if math.isnan(value):
        return ""
    return _text(f"{value:.4g}")


def _image(path: Path, caption: str) -> str:
    data = base64.b64encode(path.read_bytes()).decode("ascii")
    return (f'<figure><img alt="{_text(caption)}" src="data:image/png;base64,{data}">'
            f"<figcaption>{_text(caption)}</figcaption></figure>")


def _table(rows: list[dict], columns: list[str], text_columns: set[str]) -> str:
    head = "".join(f"<th>{_text(c)}</th>" for c in columns)
    body = []
    for row in rows:
        cells = "".join(f'<td class="text">{_text(row.get(c, ""))}</td>' if c in text_columns
                        else f"<td>{_number(row.get(c, ''))}</td>" for c in columns)
        body.append(f"<tr>{cells}</tr>")
    return f'<div class="scroll"><table><thead><tr>{head}</tr></thead><tbody>{"".join(body)}</tbody></table></div>'


def _warning_text(warning) -> str:
    if isinstance(warning, dict):
        from .trust import format_warning

        return format_warning(warning)
    return str(warning)


def build_report(study_dir: str | Path) -> str:
    """The page's HTML for a study folder of korvane batch --sheet (with study.csv and study.json)."""
    from . import __version__
    from .stats import report_lines

    folder = Path(study_dir)
    table_path, meta_path = folder / "study.csv", folder / "study.json"
    if not (table_path.is_file() and meta_path.is_file()):
        raise ReportError(f"{folder}: no study.csv and study.json here; run korvane batch --sheet first")
    with open(table_path, newline="") as f:
        reader = csv.DictReader(f)
        columns = list(reader.fieldnames or [])
        rows = list(reader)
    meta = json.loads(meta_path.read_text())
    parts = [f"<h1>Study report: {_text(folder.name)}</h1>",
             f"<p>{meta.get('rows', len(rows))} rows from {meta.get('slices', '?')} slices of "
             f"{meta.get('animals', '?')} animals; made {_text(datetime.datetime.now(datetime.timezone.utc).isoformat(timespec='seconds'))} "
             f"by korvane {_text(__version__)}. {_text(meta.get('rule', '').capitalize())}. Statistics take the slice as the "
             "unit; electrodes and events are never independent samples.</p>"]

    warnings = [("study", w) for w in meta.get("warnings", [])]
    for entry in meta.get("recordings", []):
        warnings += [(entry.get("slice", ""), _warning_text(w)) for w in entry.get("warnings", [])]
    stats_files = sorted(folder.glob("stats-*.json"))
    stats_docs = []
    for path in stats_files:
        try:
            stats_docs.append((path, json.loads(path.read_text())))
        except (OSError, ValueError):
            warnings.append(("stats", f"{path.name} cannot be read"))
    for path, doc in stats_docs:
        warnings += [(path.stem, w) for w in doc.get("warnings", [])]
    parts.append("<h2>Warnings</h2>")
    if warnings:
        parts.append("<ul>" + "".join(f'<li class="warning"><b>{_text(who)}</b>: {_text(text)}</li>'
                                      for who, text in warnings) + "</ul>")
    else:
        parts.append("<p>None.</p>")

    parts.append("<h2>Statistics</h2>")
    if not stats_docs:
        parts.append("<p>No statistics yet: run <code>korvane stats study.csv --metric seizure_rate "
                     "--effect segment</code>.</p>")
    for path, doc in stats_docs:
        from .stats import LevelResult, StatsResult

        try:
            fields = {k: doc[k] for k in StatsResult.__dataclass_fields__}
            fields["levels"] = [LevelResult(**level) for level in fields["levels"]]
            lines = report_lines(StatsResult(**fields))
        except (KeyError, TypeError):
            lines = [json.dumps(doc)[:2000]]
        parts.append(f"<h3>{_text(doc.get('metric', path.stem))} by {_text(doc.get('effect', ''))}</h3>")
        parts.append(f"<pre>{_text(chr(10).join(lines))}</pre>")
        figure = path.with_suffix(".png")
        if figure.is_file():
            parts.append(_image(figure, f"{figure.name}: paired lines per slice, the model's mean of each level"))

    parts.append("<h2>Study table</h2>")
    text_columns = {"recording", "animal", "slice", "condition", "segment"}
    parts.append(_table(rows, columns, text_columns))

    parts.append("<h2>Recordings</h2>")
    for entry in meta.get("recordings", []):
        parts.append(f"<h3>{_text(entry.get('slice', ''))} ({_text(entry.get('animal', ''))}): "
                     f"{_text(entry.get('status', ''))}</h3>")
        segments_figure = folder / entry["folder"] / "segments.png" if entry.get("folder") else None
        if segments_figure is not None and segments_figure.is_file():
            parts.append(_image(segments_figure,
                                f"{entry.get('recording')}: rates over time, change from the reference"))
        origin = entry.get("provenance") or {}
        facts = [("recording", entry.get("recording", "")), ("condition", entry.get("condition", "")),
                 ("analysis folder", entry.get("folder", ""))]
        source = origin.get("input") or {}
        if isinstance(source, dict):
            facts += [(f"input {k}", v) for k, v in source.items()]
        facts += [(k, v if not isinstance(v, (dict, list)) else json.dumps(v)) for k, v in origin.items()
                  if k != "input"]
        parts.append("<table>" + "".join(f'<tr><td class="text">{_text(k)}</td><td class="text">{_text(v)}</td></tr>'
                                         for k, v in facts) + "</table>")
    body = "\n".join(parts)
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f'<meta http-equiv="Content-Security-Policy" content="{POLICY}">'
            f"<title>Study report: {_text(folder.name)}</title><style>{STYLE}</style></head>"
            f"<body>\n{body}\n</body></html>\n")


def write_report(study_dir: str | Path, out: str | Path | None = None) -> Path:
    from .files import atomic_write

    page = build_report(study_dir).encode()
    target = Path(out) if out else Path(study_dir) / REPORT_NAME
    atomic_write(target, lambda h: h.write(page))
    return target
