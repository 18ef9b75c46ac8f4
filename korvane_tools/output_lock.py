"""One run at a time in an output folder.

Output folders are shared (collaborators, sync clients, a second terminal): ``OutputLock`` gives
one run at a time a folder of its own.
"""

from __future__ import annotations

import errno
import fcntl
import os
from pathlib import Path

LOCK_NAME = ".korvane.lock"


class OutputBusy(Exception):
    """Another run holds the output folder."""


class OutputLock:
    """An exclusive lock on an output folder for the length of one run.

    The folder itself is locked (flock on its descriptor), so nothing is left in it. Where the
    file system cannot lock a folder (NFS emulates flock with write locks), a lock file in it is
    locked instead, created without following a symlink planted in its place. Either lock is
    released by the kernel when the process ends, however it ends: a killed run never leaves a
    folder locked. A second run on the same folder raises OutputBusy at once.
    """

    def __init__(self, folder: str | os.PathLike) -> None:
        self.folder = Path(folder)
        self._fd: int | None = None

    def _lock(self, fd: int) -> bool:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            os.close(fd)
            if exc.errno in (errno.EWOULDBLOCK, errno.EACCES):
                raise OutputBusy(f"{self.folder} is in use by another korvane run") from None
            if exc.errno in (errno.EBADF, errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL):
                return False
            raise
        self._fd = fd
        return True

    def __enter__(self) -> "OutputLock":
        folder = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        if not self._lock(folder):
            flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC
            if not self._lock(os.open(self.folder / LOCK_NAME, flags, 0o600)):
                raise OSError(f"{self.folder}: the file system offers no locks")
        return self

    def __exit__(self, *exc) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
