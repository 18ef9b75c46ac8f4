"""Figures drawn beside the rest of the work: each in a process forked from this one.

A figure is a picture of results that are already complete, and drawing it (layout, rendering,
PNG compression) takes longer than writing every table of an analysis. So each figure is drawn
and saved by a child process forked once the results exist, while this process writes the
tables; ``wait`` collects them and raises the first failure as this process would have raised
it. The child sees the very objects of this process (it is a fork), so the image is the one an
in-process drawing gives, byte for byte.

Where fork is not available, or when ``background`` is off, each figure is drawn in place when
it is started.
"""

from __future__ import annotations

import contextlib
import io
import os
import pickle
import signal
import sys
import threading
from collections.abc import Callable
from pathlib import Path

from .files import atomic_write

DPI = 110


def render_png(figure, dpi: int = DPI) -> bytes:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=dpi)
    return buffer.getvalue()


def _draw_into(target: Path, draw: Callable[[], object], dpi: int) -> None:
    image = render_png(draw(), dpi)
    atomic_write(target, lambda h: h.write(image))


def preload_matplotlib() -> threading.Thread:
    """Imports matplotlib's figure machinery on a thread of its own, meant to run while the
    engine (which releases the interpreter lock) analyses; join it before forking."""
    def load() -> None:
        with contextlib.suppress(Exception):
            import matplotlib.backends.backend_agg  # noqa: F401
            import matplotlib.figure  # noqa: F401
            import matplotlib.patches  # noqa: F401

    thread = threading.Thread(target=load, name="matplotlib-import", daemon=True)
    thread.start()
    return thread


class FigureJobs:
    """Figures being drawn into files; a context that stops and reaps every child on leaving."""

    def __init__(self, *, background: bool = True) -> None:
        self.background = background and hasattr(os, "fork")
        self._children: list[tuple[str, int, int]] = []  # (name, pid, read end of its pipe)

    def start(self, target: Path, draw: Callable[[], object], *, dpi: int = DPI) -> None:
        """Draws ``draw()`` (a matplotlib Figure) into the PNG file ``target``."""
        target = Path(target)
        if not self.background:
            _draw_into(target, draw, dpi)
            return
        # Buffered output would otherwise be written twice, once by the child.
        sys.stdout.flush()
        sys.stderr.flush()
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: draw, report, and leave without running anything of the parent's
            status = 0
            try:
                os.close(read_end)
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                try:
                    _draw_into(target, draw, dpi)
                    report = b""
                except BaseException as exc:  # noqa: B902 - every failure goes to the parent
                    try:
                        report = pickle.dumps(exc)
                    except Exception:
                        report = pickle.dumps(RuntimeError(f"{type(exc).__name__}: {exc}"))
                view = memoryview(report)
                while view:
                    view = view[os.write(write_end, view):]
            except BaseException:
                status = 1
            finally:
                os._exit(status)
        os.close(write_end)
        self._children.append((target.name, pid, read_end))

    def wait(self) -> None:
        """Waits for every figure; raises the first failure (in the order they were started)."""
        failure: BaseException | None = None
        while self._children:
            name, pid, read_end = self._children.pop(0)
            chunks = []
            try:
                while chunk := os.read(read_end, 1 << 16):
                    chunks.append(chunk)
            finally:
                os.close(read_end)
            _, status = os.waitpid(pid, 0)
            report = b"".join(chunks)
            if failure is not None:
                continue
            if report:
                try:
                    failure = pickle.loads(report)
                except Exception:
                    failure = RuntimeError(f"drawing {name} failed")
            elif os.WIFSIGNALED(status) or os.waitstatus_to_exitcode(status) != 0:
                how = (f"by signal {signal.Signals(os.WTERMSIG(status)).name}" if os.WIFSIGNALED(status)
                       else f"with status {os.waitstatus_to_exitcode(status)}")
                failure = RuntimeError(f"drawing {name} failed: its process ended {how}")
        if failure is not None:
            raise failure

    def stop(self) -> None:
        """Ends every child still drawing, and reaps it."""
        while self._children:
            _, pid, read_end = self._children.pop()
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
            with contextlib.suppress(OSError):
                os.waitpid(pid, 0)
            with contextlib.suppress(OSError):
                os.close(read_end)

    def __enter__(self) -> "FigureJobs":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()
