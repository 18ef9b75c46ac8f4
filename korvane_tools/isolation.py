"""Work in a child process, so that a crash or hang inside HDF5 or a native module ends the child
and never the process that asked for the work.

A ``Child`` is a fresh interpreter, never a fork of the caller (whose threads and open HDF5
state a fork would copy half-way). It starts one of two ways:

* ``Child.spawn(target, *args)``: multiprocessing's "spawn" start method runs ``target(conn,
  *args)`` in the child, with ``conn`` the child's end of the pipe (a long-lived child answering
  requests, see ``serve``);
* ``Child.command(args, ...)``: ``python ARGS`` (``-m module ...``), with its own environment,
  working folder, output files and, with ``new_session``, a session of its own so that stopping
  it stops whatever it has started too. With ``channel`` it gets a pipe as well, which it opens
  with ``channel()``.

Over the pipe goes one request at a time and one answer to each: the value, or the exception the
child raised as its type's name and its message (``ChildFailed``). A child that ends without
answering is ``ChildDied`` with how it ended (``Ended``: exit status or signal), one that takes
longer than allowed is stopped and ``ChildTimedOut``. ``stop`` kills the child if it still runs,
reaps it and closes the pipe; every way out of a wait that leaves the child unwanted goes
through it, so no child is left a zombie and no pipe open.

A Child is used by one thread at a time; callers that share one hold their own lock.
"""

from __future__ import annotations

import contextlib
import multiprocessing
import multiprocessing.connection
import os
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from multiprocessing.connection import Connection
from typing import IO, Any

# The descriptor number of a command child's end of the pipe.
CHANNEL_ENV = "KORVANE_CHILD_CHANNEL"
# The pipe of a dying child reports its end a moment before the child can be reaped.
REAP_WAIT_S = 5.0


@dataclass(frozen=True)
class Ended:
    """How a child ended: its exit status, or minus the signal that ended it (as subprocess and
    multiprocessing say it); None when it could not be reaped."""

    returncode: int | None

    @property
    def signal(self) -> int | None:
        return -self.returncode if self.returncode is not None and self.returncode < 0 else None

    @property
    def signal_name(self) -> str:
        """The name of the signal that ended the child ("SIGABRT", or "signal N" for a number
        without one); "" when none did."""
        number = self.signal
        if number is None:
            return ""
        try:
            return signal.Signals(number).name
        except ValueError:
            return f"signal {number}"

    @property
    def maybe_out_of_memory(self) -> bool:
        """SIGKILL is what the kernel's out-of-memory killer sends."""
        return self.signal == signal.SIGKILL


class ChildFailed(Exception):
    """The child raised while doing the work: its exception's type name and message."""

    def __init__(self, kind: str, message: str):
        super().__init__(f"{kind}: {message}" if message else kind)
        self.kind = kind
        self.message = message

    @property
    def first_line(self) -> str:
        """The first line of the message, or the type's name when there is none."""
        text = self.message.strip().splitlines()
        return text[0] if text else self.kind


class ChildDied(Exception):
    """The child ended without answering."""

    def __init__(self, ended: Ended):
        super().__init__(f"the child process ended (returncode {ended.returncode})")
        self.ended = ended


class ChildTimedOut(Exception):
    """The child took longer than allowed and was stopped."""

    def __init__(self, seconds: float, ended: Ended):
        super().__init__(f"the child process took longer than {seconds:g} s")
        self.seconds = seconds
        self.ended = ended


class Child:
    """One child process, the pipe to it (if any) and how to stop it."""

    def __init__(self, process: multiprocessing.process.BaseProcess | subprocess.Popen[bytes],
                 conn: Connection | None, *, group: bool = False):
        self._process = process
        self._pid = process.pid
        self._conn = conn
        self._group = group
        self._ended: Ended | None = None
        # Readable once the child has ended, whoever else holds its end of the pipe.
        self._sentinel: int | None
        if isinstance(process, subprocess.Popen):
            try:
                self._sentinel = os.pidfd_open(process.pid)
                self._own_sentinel = True
            except (AttributeError, OSError):
                self._sentinel, self._own_sentinel = None, False
        else:
            self._sentinel, self._own_sentinel = process.sentinel, False

    # --- starting -------------------------------------------------------------------------------

    @classmethod
    def spawn(cls, target: Callable[..., object], *args: object, name: str | None = None) -> Child:
        """``target(conn, *args)`` in a fresh interpreter (multiprocessing's "spawn")."""
        context = multiprocessing.get_context("spawn")
        parent, child = context.Pipe()
        process = context.Process(target=target, args=(child, *args), name=name, daemon=True)
        try:
            process.start()
        finally:
            child.close()
        return cls(process, parent)

    @classmethod
    def command(cls, args: Sequence[str], *, channel: bool = False, env: dict[str, str] | None = None,
                cwd: str | None = None, stdin: int | IO[Any] | None = None, stdout: int | IO[Any] | None = None,
                stderr: int | IO[Any] | None = None, new_session: bool = False) -> Child:
        """``python ARGS`` as a child process: ``env`` is its whole environment (default: this
        process's); with ``channel`` a pipe the child opens with ``channel()``."""
        environment = dict(os.environ if env is None else env)
        parent = child = None
        if channel:
            parent, child = multiprocessing.Pipe()
            environment[CHANNEL_ENV] = str(child.fileno())
        try:
            process = subprocess.Popen([sys.executable, *args], stdin=stdin, stdout=stdout, stderr=stderr, cwd=cwd,
                                       env=environment, start_new_session=new_session,
                                       pass_fds=(child.fileno(),) if child is not None else ())
        except BaseException:
            if parent is not None:
                parent.close()
            raise
        finally:
            if child is not None:
                child.close()
        return cls(process, parent, group=new_session)

    # --- state ----------------------------------------------------------------------------------

    @property
    def pid(self) -> int | None:
        return self._pid

    @property
    def alive(self) -> bool:
        if self._ended is not None:
            return False
        if isinstance(self._process, subprocess.Popen):
            return self._process.poll() is None
        return self._process.is_alive()

    def _returncode(self) -> int | None:
        if isinstance(self._process, subprocess.Popen):
            return self._process.returncode
        return self._process.exitcode

    def _reap(self, timeout: float | None) -> int | None:
        """The child's returncode once it has ended, waiting at most ``timeout`` (None: for as long
        as it takes); None if it still runs."""
        if isinstance(self._process, subprocess.Popen):
            with contextlib.suppress(subprocess.TimeoutExpired):
                self._process.wait(timeout)
        else:
            self._process.join(timeout)
        return self._returncode()

    # --- requests and answers -------------------------------------------------------------------

    def send(self, request: object) -> None:
        """Sends one request; a child that has ended is ChildDied."""
        if self._conn is None:
            raise ChildDied(self.stop())
        try:
            self._conn.send(request)
        except OSError:
            raise self._died() from None

    def answer(self, timeout: float | None = None) -> Any:
        """The child's next answer: its value, or ChildFailed as it raised. ChildDied when it ends
        without one, ChildTimedOut (the child stopped) after ``timeout`` seconds without one."""
        if self._conn is None:
            raise ChildDied(self.stop())
        conn = self._conn
        deadline = None if timeout is None else time.monotonic() + timeout
        ready = self._wait(conn, timeout)
        try:
            # An answer sent just before the child ended is still there to read.
            message = conn.recv() if conn.poll(0) else None
        except (EOFError, OSError):
            message = None
        if message is not None:
            if message[0] == "ok":
                return message[1]
            raise ChildFailed(message[1], message[2])
        if ready:
            # The pipe reports the child's end a moment before the child can be reaped. A command
            # child is given what is left of the time: its pipe may close before it has ended.
            if isinstance(self._process, subprocess.Popen):
                left = None if deadline is None else max(deadline - time.monotonic(), 0.0)
            else:
                left = REAP_WAIT_S
            if self._reap(left) is not None or not isinstance(self._process, subprocess.Popen):
                raise ChildDied(self.stop())
        raise ChildTimedOut(timeout if timeout is not None else 0.0, self.stop())

    def ask(self, request: object, timeout: float | None = None) -> Any:
        """``send`` then ``answer``."""
        self.send(request)
        return self.answer(timeout)

    def _wait(self, conn: Connection, timeout: float | None) -> bool:
        """Whether the pipe became readable or the child ended within ``timeout``."""
        if self._sentinel is not None:
            return bool(multiprocessing.connection.wait([conn, self._sentinel], timeout))
        # No way to wait on the process itself: the pipe, and the process now and then, since a
        # process the child started may hold the pipe open after the child has ended.
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = 0.5 if deadline is None else min(0.5, deadline - time.monotonic())
            if conn.poll(max(left, 0.0)) or not self.alive:
                return True
            if deadline is not None and time.monotonic() >= deadline:
                return False

    def _died(self) -> ChildDied:
        self._reap(REAP_WAIT_S)
        return ChildDied(self.stop())

    # --- ending ---------------------------------------------------------------------------------

    def wait(self, timeout: float | None = None) -> Ended:
        """Waits for the child to end. After ``timeout`` seconds it is stopped (ChildTimedOut);
        an exception in the caller while it waits (an interrupt) stops it too."""
        try:
            if isinstance(self._process, subprocess.Popen):
                self._process.wait(timeout)
            else:
                self._process.join(timeout)
                if self._process.exitcode is None:
                    raise subprocess.TimeoutExpired("child", timeout or 0.0)
        except subprocess.TimeoutExpired:
            raise ChildTimedOut(timeout or 0.0, self.stop()) from None
        except BaseException:
            self.stop()
            raise
        return self.stop()

    def stop(self) -> Ended:
        """Kills the child if it still runs (with its whole session when it has one), reaps it and
        closes the pipe. Safe to call again: it gives how the child ended."""
        if self._ended is None:
            process = self._process
            if isinstance(process, subprocess.Popen):
                # Not reaped yet, so its pid still names it (and its process group).
                if process.returncode is None:
                    if self._group:
                        with contextlib.suppress(ProcessLookupError, PermissionError):
                            os.killpg(process.pid, signal.SIGKILL)
                    else:
                        with contextlib.suppress(ProcessLookupError):
                            process.kill()
                returncode = self._reap(None)
            else:
                if process.is_alive():
                    process.kill()
                returncode = self._reap(REAP_WAIT_S)
                if returncode is not None:
                    process.close()  # its sentinel and the pipe of its start
            self._ended = Ended(returncode)
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self._own_sentinel and self._sentinel is not None:
            os.close(self._sentinel)
        self._sentinel = None
        return self._ended

    def __enter__(self) -> Child:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


# ---------------------------------------------------------------------------------------------
# In the child


def channel() -> Connection:
    """A command child's end of its pipe (started with ``channel=True``). The variable naming it
    is removed, so that processes this child starts do not take the pipe for theirs."""
    named = os.environ.pop(CHANNEL_ENV, None)
    if named is None:
        raise RuntimeError(f"this process was started without a pipe to its parent ({CHANNEL_ENV} is not set)")
    fd = int(named)
    os.set_inheritable(fd, False)
    return Connection(fd)


def send_value(conn: Connection, value: object) -> None:
    conn.send(("ok", value))


def send_failure(conn: Connection, kind: str, message: str) -> None:
    conn.send(("error", kind, message))


def serve(conn: Connection, handle: Callable[[Any], object]) -> None:
    """Answers requests until the pipe closes: each with ``handle(request)``'s value, or with the
    exception it raised (its type's name and message), after which the next request is served."""
    while True:
        try:
            request = conn.recv()
        except (EOFError, OSError):
            return
        try:
            send_value(conn, handle(request))
        except Exception as exc:  # the child lives on: the failure is this request's answer
            send_failure(conn, type(exc).__name__, str(exc))


def die_with_parent() -> None:
    """Ends this process when the process that started it dies (killed, restarted by its nanny).

    The kernel's parent-death signal is tied to the thread that started the child: a child whose
    parent starts it from a short-lived thread must not call this."""
    parent = os.getppid()
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            pr_set_pdeathsig = 1
            libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            pass

    # The parent may have died before prctl took effect, and other systems lack prctl: watch it.
    def watch() -> None:
        while True:
            if os.getppid() != parent:
                os._exit(70)
            time.sleep(0.5)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def limit_address_space(limit: int) -> None:
    """Bounds this process's address space to ``limit`` bytes, beyond which allocations fail with
    MemoryError instead of taking the machine.

    Set once the libraries are loaded: the limit bounds the work, and a library that cannot
    allocate while it starts up may spin instead of failing (OpenBLAS)."""
    import resource

    import h5py  # noqa: F401
    import matplotlib.pyplot  # noqa: F401
    import numpy

    # OpenBLAS allocates its buffers at first use and retries for ever when it cannot.
    numpy.ones((64, 64)) @ numpy.ones((64, 64))
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


__all__ = ["Child", "ChildDied", "ChildFailed", "ChildTimedOut", "Ended", "channel", "die_with_parent",
           "limit_address_space", "send_failure", "send_value", "serve"]
