"""Treating every recording and every output folder as untrusted.

Recordings come from collaborators, shared drives and sync clients. The tools read them with
h5py, whose library would follow whatever the file names: external links and virtual datasets
open other files, external storage reads any file (or blocks forever on a FIFO), and a filter
the library does not build in loads a shared library from the plugin path. The checks here refuse
all of that before a byte of data is read, as korvane's own reader does.

Output folders are shared too: ``OutputLock`` gives one run at a time a folder of its own.
"""

from __future__ import annotations

import errno
import fcntl
import os
from pathlib import Path

# Sizes beyond these are not recordings of a 64 x 64 grid; the tools refuse them with a clear
# line before allocating anything for them.
MAX_CHANNELS = 16384
MAX_CHUNK_BYTES = 64 << 20
LOCK_NAME = ".korvane.lock"


class UnsafeRecording(Exception):
    """A recording whose data would come from outside the file, with the reason."""


def disable_filter_plugins() -> None:
    """Empties the plugin search path of h5py's library: no filter plugin is ever loaded.

    Recordings use the filters the library builds in (deflate, shuffle, checksums); an unknown
    filter number in a file would otherwise load any library the plugin path offers for it.
    """
    from h5py import h5pl

    while h5pl.size() > 0:
        h5pl.remove(0)


def _link_type(h5, path: str):
    """The type of the last link of ``path`` (whose earlier links are hard), None when missing."""
    name = path.encode("utf-8", "surrogateescape")
    try:
        if not h5.id.links.exists(name):
            return None
        return h5.id.links.get_info(name).type
    except (KeyError, ValueError, RuntimeError, OSError):
        return None


def require_stored_in_file(h5, path: str) -> None:
    """Raises UnsafeRecording when the object at ``path`` is not stored in the file itself.

    Every link on the way must be a hard link, and a dataset may keep its data neither in
    external files nor in the sources of a virtual dataset. A missing path passes: the caller
    reports it in its own words.
    """
    import h5py
    from h5py import h5d, h5l

    prefix = ""
    for part in [p for p in path.split("/") if p]:
        prefix += "/" + part
        kind = _link_type(h5, prefix)
        if kind is None:
            return
        if kind == h5l.TYPE_EXTERNAL:
            raise UnsafeRecording(f"link {prefix} leads to another file")
        if kind != h5l.TYPE_HARD:
            raise UnsafeRecording(f"link {prefix} is not a hard link")
    obj = h5.get(path)
    if not isinstance(obj, h5py.Dataset):
        return
    plist = obj.id.get_create_plist()
    if plist.get_layout() == h5d.VIRTUAL:
        raise UnsafeRecording(f"dataset {path} is virtual: its data lie in other files")
    if plist.get_external_count() > 0:
        raise UnsafeRecording(f"dataset {path} keeps its data in external files")
    chunks = obj.chunks
    if chunks:
        chunk_bytes = obj.dtype.itemsize
        for extent in chunks:
            chunk_bytes *= int(extent)
        data_bytes = obj.dtype.itemsize * int(obj.size or 0)
        # The library reads a whole chunk to deliver any sample of it.
        if chunk_bytes > MAX_CHUNK_BYTES and chunk_bytes > 2 * data_bytes:
            raise UnsafeRecording(f"dataset {path} is stored in chunks of {chunk_bytes} bytes for "
                                  f"{data_bytes} bytes of data")


def available_memory() -> int | None:
    """Bytes of memory available to new allocations (MemAvailable, within a cgroup's limit)."""
    available = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) * 1024
    except (OSError, ValueError):
        return None
    try:
        limit = Path("/sys/fs/cgroup/memory.max").read_text().strip()
        usage = int(Path("/sys/fs/cgroup/memory.current").read_text())
        if limit != "max" and available is not None:
            available = min(available, max(0, int(limit) - usage))
    except (OSError, ValueError):
        pass
    return available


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
