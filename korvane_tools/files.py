"""Writing output files safely, and turning an exception into one line for a log or a manifest.

Every file the tools write goes through ``atomic_write``: it is written under a temporary name in
its own folder, flushed to disk and then renamed into place, so that a reader (or a study that was
killed) sees the old file or the new one, never half of one.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import secrets
from pathlib import Path


def atomic_write(target: str | os.PathLike, write, *, text: bool = False) -> None:
    """Calls ``write(handle)`` on a temporary file beside ``target``, then renames it into place.

    The handle is binary, or text in UTF-8 with newlines written as given when ``text`` is true.
    If anything fails, the temporary file is removed and ``target`` is left as it was.
    """
    target = Path(target)
    while True:
        tmp = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
        try:
            # Exclusive creation: never follows or reuses a file that is already there.
            handle = open(tmp, "x", newline="", encoding="utf-8") if text else open(tmp, "xb")
        except FileExistsError:
            continue
        break
    try:
        with handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


@contextlib.contextmanager
def atomic_path(target: str | os.PathLike, suffix: str = ""):
    """A temporary path beside ``target`` for a library that writes a file by its name; renamed
    onto ``target`` when the block ends without an error, removed otherwise.

    The path lies in a folder made for this one write (mode 0700, a random name, created
    exclusively), so no other account can have put a file or a symlink under that name, however
    the library opens it. ``suffix`` ends the temporary file's name (a writer that insists on its
    extension).
    """
    import shutil
    import tempfile

    target = Path(target)
    folder = Path(tempfile.mkdtemp(dir=target.parent, prefix=f".{target.name}.", suffix=".tmp"))
    try:
        tmp = folder / f"{target.stem}{suffix or target.suffix}"
        yield tmp
        os.replace(tmp, target)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def json_safe(value):
    """The value with non-finite floats as None, for JSON that every reader accepts."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


def write_json(target: str | os.PathLike, data) -> None:
    """Indented JSON, non-finite floats written as null, through ``atomic_write``."""
    text = json.dumps(json_safe(data), indent=2, allow_nan=False) + "\n"
    atomic_write(target, lambda h: h.write(text.encode()))


# Control characters (C0, DEL, C1): a name holding them could move the cursor, clear the screen
# or start a line of its own on a terminal.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


def _escape_controls(text: str) -> str:
    return _CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", text)


def display_path(path: str | os.PathLike | bytes) -> str:
    """A path as text for a terminal, a figure or JSON: bytes of a name that are not UTF-8 are
    shown as \\xNN escapes instead of failing the write (a str from the file system holds them
    as lone surrogates, which no encoder accepts), and so are control characters."""
    return _escape_controls(os.fsencode(path).decode("utf-8", "backslashreplace"))


def terminal_text(text: str) -> str:
    """``text`` safe to print as one line: file-system bytes that are not UTF-8 (lone
    surrogates) and control characters, newlines included, shown as \\xNN escapes."""
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "backslashreplace")
    return _escape_controls(raw.decode("utf-8", "backslashreplace"))


def error_line(exc: BaseException, *, kind: bool = True, limit: int | None = 300) -> str:
    """The first line of an exception's message, as one line for a log, a manifest or a terminal.

    With ``kind`` the exception's type comes first ("OSError: ..."); an exception without a
    message gives its type's name alone. Lines longer than ``limit`` end in "...".
    """
    text = str(exc).strip().splitlines()
    message = text[0] if text else ""
    if kind:
        line = f"{type(exc).__name__}: {message}" if message else type(exc).__name__
    else:
        line = message or type(exc).__name__
    return line if limit is None or len(line) <= limit else line[: limit - 3] + "..."
