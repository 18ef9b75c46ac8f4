"""Treating every recording as untrusted when h5py reads it.

Recordings come from collaborators, shared drives and sync clients. The tools read them with
h5py, whose library would follow whatever the file names: external links and virtual datasets
open other files, external storage reads any file (or blocks forever on a FIFO), and a filter
the library does not build in loads a shared library from the plugin path. The checks here refuse
all of that before a byte of data is read, as korvane's own reader does.
"""

from __future__ import annotations

# Sizes beyond these are not recordings of a 64 x 64 grid; the tools refuse them with a clear
# line before allocating anything for them.
MAX_CHANNELS = 16384
MAX_CHUNK_BYTES = 64 << 20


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
