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


def preload(*, figures: bool = True, science: bool = False) -> threading.Thread | None:
    """Imports, on one thread of its own, matplotlib's figure machinery (``figures``) and the
    modules of the electrode-quality, spectral and wave-front outputs (``science``: SciPy's
    signal, optimize and stats, statsmodels), meant to run while the engine (which releases the
    interpreter lock) analyses; join it before forking. One thread for both: each thread takes
    a stack's worth of address space from the engine's workers. None when there is nothing to
    import."""
    if not (figures or science):
        return None

    def load() -> None:
        with contextlib.suppress(Exception):
            if figures:
                import matplotlib.backends.backend_agg  # noqa: F401
                import matplotlib.figure  # noqa: F401
                import matplotlib.patches  # noqa: F401
            if science:
                import scipy.optimize  # noqa: F401
                import scipy.signal  # noqa: F401
                import scipy.stats  # noqa: F401
                import statsmodels.api  # noqa: F401

    thread = threading.Thread(target=load, name="module-import", daemon=True)
    thread.start()
    return thread


def _ended_how(status: int) -> str:
    """How a child that failed ended, from its wait status: "by signal SIGKILL", "with status 3"."""
    if os.WIFSIGNALED(status):
        return f"by signal {signal.Signals(os.WTERMSIG(status)).name}"
    return f"with status {os.waitstatus_to_exitcode(status)}"


def _kill_and_reap(pid: int, read_end: int) -> None:
    """Ends a child still running, reaps it and closes the pipe it reports through."""
    with contextlib.suppress(OSError):
        os.kill(pid, signal.SIGKILL)
    with contextlib.suppress(OSError):
        os.waitpid(pid, 0)
    with contextlib.suppress(OSError):
        os.close(read_end)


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
                failure = RuntimeError(f"drawing {name} failed: its process ended {_ended_how(status)}")
        if failure is not None:
            raise failure

    def stop(self) -> None:
        """Ends every child still drawing, and reaps it."""
        while self._children:
            _, pid, read_end = self._children.pop()
            _kill_and_reap(pid, read_end)

    def __enter__(self) -> "FigureJobs":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


class SideJobs:
    """Computations run beside this process, each in a process forked from it, at most
    ``workers`` at a time; ``result`` gives a job's value (pickled back through a pipe) or
    raises its failure as this process would have raised it.

    A job is a callable of no arguments returning a picklable value. The child sees this
    process's objects as they were when it was forked, so a job that reads a recording opens it
    anew by its path (an inherited file handle is shared with the parent). Without fork, or
    with ``background`` off, each job runs in place when it is submitted.
    """

    def __init__(self, workers: int = 1, *, background: bool = True) -> None:
        self.background = background and hasattr(os, "fork")
        self.workers = max(1, int(workers))
        self._queued: list[tuple[int, int, Callable[[], object]]] = []  # (rank, job, callable)
        self._running: dict[int, tuple[int, int, list[bytes]]] = {}  # job -> (pid, read end, chunks)
        self._done: dict[int, tuple[bool, object]] = {}  # job -> (failed, value or failure)
        self._next = 0

    def submit(self, job: Callable[[], object], *, rank: int = 0) -> int:
        """Starts ``job`` (or queues it while ``workers`` jobs run: those of lower ``rank`` first,
        then in order of submission); returns its number."""
        number = self._next
        self._next += 1
        if not self.background:
            try:
                self._done[number] = (False, job())
            except Exception as exc:  # raised again by result(), as a child's failure is
                self._done[number] = (True, exc)
            return number
        self._queued.append((rank, number, job))
        self._queued.sort(key=lambda queued: queued[:2])
        # The places of children that have finished meanwhile are free again.
        self.poll()
        self._start_queued()
        return number

    def result(self, number: int):
        """The value of job ``number``, once it has finished; its failure raised here."""
        while number not in self._done:
            self._pump()
        failed, value = self._done.pop(number)
        if failed:
            assert isinstance(value, BaseException)
            raise value
        return value

    def _start_queued(self) -> None:
        while self._queued and len(self._running) < self.workers:
            _, number, job = self._queued.pop(0)
            sys.stdout.flush()
            sys.stderr.flush()
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:  # the child: compute, report, and leave without running anything of the parent's
                status = 0
                try:
                    os.close(read_end)
                    signal.signal(signal.SIGINT, signal.SIG_DFL)
                    try:
                        report = b"v" + pickle.dumps(job(), protocol=pickle.HIGHEST_PROTOCOL)
                    except BaseException as exc:  # noqa: B902 - every failure goes to the parent
                        try:
                            report = b"e" + pickle.dumps(exc)
                        except Exception:
                            report = b"e" + pickle.dumps(RuntimeError(f"{type(exc).__name__}: {exc}"))
                    view = memoryview(report)
                    while view:
                        view = view[os.write(write_end, view):]
                except BaseException:
                    status = 1
                finally:
                    os._exit(status)
            os.close(write_end)
            self._running[number] = (pid, read_end, [])

    def poll(self) -> None:
        """Takes in what the running children have written so far and starts queued jobs in the
        places of those that have finished, without waiting: called now and then by a caller busy
        with other work, so that no place stays idle until the next ``result``."""
        while self.background and self._running and self._pump(wait=False):
            pass

    def _pump(self, *, wait: bool = True) -> bool:
        """Reads what the running children have written, until one of them has finished (or,
        without ``wait``, what they have written so far); whether any had written."""
        import select

        if not self._running:
            raise RuntimeError("no such job")
        ends = {read_end: number for number, (_, read_end, _) in self._running.items()}
        ready, _, _ = select.select(list(ends), [], [], None if wait else 0)
        for read_end in ready:
            number = ends[read_end]
            pid, _, chunks = self._running[number]
            chunk = os.read(read_end, 1 << 20)
            if chunk:
                chunks.append(chunk)
                continue
            os.close(read_end)
            del self._running[number]
            _, status = os.waitpid(pid, 0)
            self._done[number] = self._outcome(b"".join(chunks), status)
        self._start_queued()
        return bool(ready)

    @staticmethod
    def _outcome(report: bytes, status: int) -> tuple[bool, object]:
        if report[:1] == b"v":
            return False, pickle.loads(report[1:])
        if report[:1] == b"e":
            try:
                return True, pickle.loads(report[1:])
            except Exception:
                return True, RuntimeError("a computation beside the analysis failed")
        return True, RuntimeError(f"a computation beside the analysis failed: its process ended {_ended_how(status)}")

    def stop(self) -> None:
        """Ends every child still running, and reaps it; forgets the queued jobs."""
        self._queued.clear()
        while self._running:
            _, (pid, read_end, _) = self._running.popitem()
            _kill_and_reap(pid, read_end)

    def __enter__(self) -> "SideJobs":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()
