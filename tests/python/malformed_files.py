"""The table of malformed and hostile recordings and what korvane gives for each, shared by the
module's tests and the engine's: builders that write one recording into a folder, and the
expected result, exception or printed lines of processAllChannels."""

import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

import h5py
import numpy as np

from korvane_tools import layout
from recordings import assert_bits_equal, convert_reference, driver_line, fallback_lines, write_recording

READ_FAILED = "Error reading HDF5 file"
STACK = "H5 Exception: HDF5-DIAG: Error detected in HDF5"
ROWS = [4, -1, 17]
COLS = [2, 9, 17]
C = len(ROWS)
FRAMES = 300
DERIVED = layout.derived_attributes(4125.0, -4125.0, 12)


def sample_raw(frames=FRAMES, channels=C):
    return np.random.default_rng(frames * 31 + channels).integers(-900, 900, size=(frames, channels), dtype=np.int16)


# --- builders: each writes one recording into a folder and returns its path ------------------


def standard(**options):
    raw_attributes = options.pop("raw_attributes", None)
    raw = options.pop("raw", None)
    rows = options.pop("rows", ROWS)
    cols = options.pop("cols", COLS)

    def build(folder):
        data = sample_raw(channels=len(rows)) if raw is None else raw
        path = write_recording(folder / "rec.h5", data, rows, cols, **options)
        if raw_attributes:
            with h5py.File(path, "a") as h5:
                h5[layout.RAW_PATH].attrs.update(raw_attributes)
        return path
    return build


def replaced(path_in_file, make):
    """A well-formed recording whose object at `path_in_file` is replaced by make(h5, path)."""
    name = path_in_file.rsplit("/", 1)[1]

    def build(folder):
        path = write_recording(folder / "rec.h5", sample_raw(), ROWS, COLS, omit=[name])
        with h5py.File(path, "a") as h5:
            if path_in_file in h5:
                del h5[path_in_file]
            make(h5, path_in_file)
        return path
    return build


def folder_itself(folder):
    return folder


def empty_file(folder):
    path = folder / "empty.h5"
    path.write_bytes(b"")
    return path


NREC_FRAMES_PATH = layout.SCALAR_PATHS[layout.NREC_FRAMES]
FOREIGN = b"root:x:0:0:root:/root:/bin/bash\n"
TABLE_MEMBER_OUTSIDE = "Channel table type has a member outside its entry"


def korvane_hdf5_version():
    """The version of the HDF5 library the korvane module runs with (h5py's copy may be loaded too)."""
    import ctypes

    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libhdf5" in line and "h5py" not in line}
    for path in sorted(paths):
        library = ctypes.CDLL(path)
        if hasattr(library, "H5get_libversion"):
            major, minor, release = (ctypes.c_uint() for _ in range(3))
            library.H5get_libversion(ctypes.byref(major), ctypes.byref(minor), ctypes.byref(release))
            return major.value, minor.value, release.value
    raise RuntimeError(f"no HDF5 library of the korvane module among {sorted(paths)}")


# HDF5 1.14 checks a compound type's members when it opens the dataset and refuses a channel
# table with a member outside its entry itself; 1.10 opens it, and the reader's own check
# refuses it before the library converts it.
LIBRARY_REFUSES_TABLE_TYPES = korvane_hdf5_version() >= (1, 14, 0)


def external_storage(dtype, count):
    """A dataset of `count` values kept in a file beside the recording instead of in it."""
    def make(h5, path):
        foreign = Path(h5.filename).parent / "foreign.bin"
        size = count * np.dtype(dtype).itemsize
        foreign.write_bytes((FOREIGN * (size // len(FOREIGN) + 1))[:size])
        h5.create_dataset(path, shape=(count,), dtype=dtype, external=[(str(foreign), 0, size)])
    return make


def other_recording(h5):
    return write_recording(Path(h5.filename).parent / "other.h5", sample_raw(), ROWS, COLS)


def linked_to_recording(target, replace=None, raw=False):
    """An external link to `target` in another, well-formed recording, at the dataset's place
    or in place of the group `replace`."""
    def make(h5, path):
        other = other_recording(h5)
        if raw:
            h5.create_dataset(path, data=sample_raw().reshape(-1))
        where = replace or path
        if where in h5:
            del h5[where]
        h5[where] = h5py.ExternalLink(str(other), target)
    return make


def virtual_raw(h5, path):
    other = other_recording(h5)
    virtual = h5py.VirtualLayout(shape=(C * FRAMES,), dtype="<i2")
    virtual[:] = h5py.VirtualSource(str(other), layout.RAW_PATH, shape=(C * FRAMES,))
    h5.create_virtual_dataset(path, virtual)


def soft_linked_raw(h5, path):
    h5.create_dataset("/elsewhere/Raw", data=sample_raw().reshape(-1))
    h5[path] = h5py.SoftLink("/elsewhere/Raw")


def patched_table(col_offset=None, entry_size=None):
    """A recording whose stored channel-table type says Col lies at `col_offset`, or that an
    entry takes `entry_size` bytes: bytes of the type's description in the file rewritten."""
    def build(folder):
        path = write_recording(folder / "rec.h5", sample_raw(), ROWS, COLS)
        data = bytearray(path.read_bytes())
        # The compound type of the table as written: class and version, two members, 8 bytes,
        # then the members, each name padded to 8 bytes and followed by its offset.
        header = bytes.fromhex("1602000008000000") + b"Row\0\0\0\0\0"
        at = data.find(header)
        assert at >= 0 and data.find(header, at + 1) < 0
        if entry_size is not None:
            data[at + 4:at + 8] = struct.pack("<I", entry_size)
        if col_offset is not None:
            col = data.find(b"Col\0\0\0\0\0", at)
            data[col + 8:col + 12] = struct.pack("<I", col_offset)
        path.write_bytes(bytes(data))
        return path
    return build


def hdf5_at_least(major, minor):
    """Whether the HDF5 library korvane runs on (not h5py's own copy) is at least major.minor."""
    import ctypes

    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libhdf5" in line and "h5py" not in line
                 and "_cpp" not in line and "_hl" not in line}
    for path in sorted(paths):
        version = [ctypes.c_uint() for _ in range(3)]
        ctypes.CDLL(path).H5get_libversion(*(ctypes.byref(v) for v in version))
        return (version[0].value, version[1].value) >= (major, minor)
    return False


def wide_number(**options):
    """A recording whose one uint8 scalar (given as np.uint8 in options) has its stored type
    widened to WIDE bytes: bytes of the type's description rewritten."""
    def build(folder):
        path = write_recording(folder / "rec.h5", sample_raw(), ROWS, COLS, **options)
        data = bytearray(path.read_bytes())
        # Fixed-point, version 1, unsigned, 1 byte, offset 0, precision 8.
        uint8 = bytes.fromhex("100000000100000000000800")
        at = data.find(uint8)
        assert at >= 0 and data.find(uint8, at + 1) < 0
        data[at + 4:at + 8] = struct.pack("<I", WIDE)
        path.write_bytes(bytes(data))
        return path
    return build


WIDE = 0xFF000001


# --- expected outcomes ------------------------------------------------------------------------


@dataclass
class Case:
    build: Callable
    error: Optional[type] = None       # the exception, or None for a result
    message: str = ""
    out: Optional[str] = None          # exact stdout; "getchs" for the two getChs lines, "getchs-1" for the first
    err: Optional[str] = None          # exact stderr
    err_stack: Optional[tuple] = None  # (first part, last part) around a library error stack
    check: Optional[Callable] = None   # check(results) of a result
    analysis: bool = False
    channels: int = C                  # channels in the getChs line


def signals_are(expected_signals, positions=None):
    def check(results):
        assert [(r.Row, r.Col) for r in results] == (positions or list(zip(ROWS, COLS, strict=True)))
        assert len(results) == len(expected_signals)
        for result, expected in zip(results, expected_signals, strict=True):
            assert_bits_equal(result.signal, expected)
    return check


def converted(frames=FRAMES, raw=None, attributes=DERIVED, n_frames=None, channels=C):
    data = sample_raw(channels=channels) if raw is None else raw
    return convert_reference(data, channels, float(frames if n_frames is None else n_frames), attributes=attributes)


def no_events(results):
    assert results
    for r in results:
        assert (r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes) == ([], [], [])


def both(*checks):
    def check(results):
        for c in checks:
            c(results)
    return check


def compound_value():
    return np.array([(3, 2.5)], dtype=[("a", "<i4"), ("b", "<f8")])


def unopenable(build):
    return Case(build, RuntimeError, READ_FAILED, out="", err_stack=(STACK, driver_line(READ_FAILED)))


def library_failure_after_the_table(build):
    return Case(build, RuntimeError, READ_FAILED, out="getchs", err_stack=(STACK, driver_line(READ_FAILED)))


def standard_failure(build, error, message, out="", before="", channels=C):
    return Case(build, error, message, out=out, err=before + f"Standard exception: {message}\n" + driver_line(message),
                channels=channels)


def table_type_refused(build, message):
    if LIBRARY_REFUSES_TABLE_TYPES:
        return Case(build, RuntimeError, READ_FAILED, out="getchs-1",
                    err_stack=("getChs: H5 Exception: HDF5-DIAG",
                               f"Standard exception: {READ_FAILED}\n" + driver_line(READ_FAILED)))
    return standard_failure(build, RuntimeError, message, out="getchs-1",
                            before=f"getChs: Standard exception: {message}\n")


CASES = {
    # Not a recording at all.
    "folder": unopenable(folder_itself),
    "empty-file": unopenable(empty_file),

    # Scalars of the wrong kind.
    "nrecframes-compound": standard_failure(standard(n_frames=compound_value()), RuntimeError,
                                            "Unsupported data type"),
    "bitdepth-boolean": standard_failure(standard(bit_depth=np.bool_(True)), RuntimeError, "Unsupported data type"),
    "nrecframes-no-value": standard_failure(
        standard(n_frames=np.zeros(0)), RuntimeError,
        "Dataset '/3BRecInfo/3BRecVars/NRecFrames' does not hold exactly one value"),
    "samplingrate-two-values": standard_failure(
        standard(sampling_rate=np.array([1000.0, 2000.0])), RuntimeError,
        "Dataset '/3BRecInfo/3BRecVars/SamplingRate' does not hold exactly one value"),
    "nrecframes-one-value-in-2d": Case(standard(n_frames=np.array([[float(FRAMES)]])), out="getchs", err="",
                                       check=signals_are(converted())),
    "bitdepth-is-a-group": Case(replaced("/3BRecInfo/3BRecVars/BitDepth", lambda h5, p: h5.create_group(p)),
                                RuntimeError, READ_FAILED, out="", err_stack=(STACK, driver_line(READ_FAILED))),

    # Frame counts the raw data does not back.
    "nrecframes-infinite": standard_failure(standard(n_frames=float("inf")), RuntimeError, "Invalid frame count",
                                            out="getchs"),
    "nrecframes-minus-infinite": standard_failure(standard(n_frames=float("-inf")), RuntimeError,
                                                  "Invalid frame count", out="getchs"),
    "nrecframes-far-beyond-raw": Case(
        standard(n_frames=1e9), out="getchs",
        err=f"Warning: Data size mismatch. Expected size: {C * 10**9}, Actual size: {C * FRAMES}\n",
        check=signals_are(converted())),
    # An integer beyond 32 bits goes through a 32-bit read, which the library saturates.
    "nrecframes-int64": Case(
        standard(n_frames=np.int64(2**40)), out="getchs",
        err=f"Warning: Data size mismatch. Expected size: {C * (2**31 - 1)}, Actual size: {C * FRAMES}\n",
        check=signals_are(converted())),
    "nrecframes-negative-fraction": Case(
        standard(n_frames=-0.5), out="getchs",
        err=f"Warning: Data size mismatch. Expected size: 0, Actual size: {C * FRAMES}\n",
        check=signals_are([np.zeros(0)] * C)),

    # Channel tables.
    "one-channel": Case(standard(rows=[7], cols=[-3]), out="getchs", err="", channels=1,
                        check=signals_are(converted(channels=1), positions=[(7, -3)])),
    "chs-scalar": standard_failure(standard(rows=[7], cols=[3], raw=sample_raw(channels=1), chs_shape=()),
                                   RuntimeError, "Channel table is not one-dimensional", out="getchs-1",
                                   before="getChs: Standard exception: Channel table is not one-dimensional\n"),
    "chs-plain-integers": Case(
        replaced(layout.CHS_PATH, lambda h5, p: h5.create_dataset(p, data=np.arange(C, dtype=np.int32))),
        RuntimeError, READ_FAILED, out="getchs-1",
        err_stack=("getChs: H5 Exception: HDF5-DIAG",
                   f"Standard exception: {READ_FAILED}\n" + driver_line(READ_FAILED))),
    # Members are matched by name: a table without "Row" leaves every Row at 0.
    "chs-without-row": Case(standard(chs_dtype=np.dtype([("Col", "<i4"), ("Gain", "<f4")])), out="getchs", err="",
                            check=signals_are(converted(), positions=[(0, c) for c in COLS])),

    # Raw data.
    "raw-odd-length": Case(
        standard(raw=sample_raw(channels=2).reshape(-1)[:-1], rows=[1, 2], cols=[1, 2]), out="getchs",
        err=f"Warning: Data size mismatch. Expected size: {2 * (FRAMES - 1)}, Actual size: {2 * FRAMES - 1}\n",
        channels=2,
        check=signals_are(convert_reference(sample_raw(channels=2)[:-1], 2, FRAMES - 1, attributes=DERIVED),
                          positions=[(1, 1), (2, 2)])),
    "raw-scalar": standard_failure(standard(raw=np.int16(5), rows=[1], cols=[1], n_frames=1.0), RuntimeError,
                                   "Unexpected number of dimensions in raw data", out="getchs", channels=1),
    "raw-strings": library_failure_after_the_table(
        replaced(layout.RAW_PATH, lambda h5, p: h5.create_dataset(p, data=np.array([b"ab"] * (C * FRAMES))))),
    "raw-compound": library_failure_after_the_table(
        replaced(layout.RAW_PATH, lambda h5, p: h5.create_dataset(p, data=np.repeat(compound_value(), C * FRAMES)))),
    "raw-is-a-group": library_failure_after_the_table(
        replaced(layout.RAW_PATH, lambda h5, p: h5.create_group(p))),
    # Floats beyond the 16-bit range are saturated by the library's conversion.
    "raw-floats-out-of-range": Case(
        replaced(layout.RAW_PATH, lambda h5, p: h5.create_dataset(p, data=np.full(C * FRAMES, 1e10))),
        out="getchs", err="", check=signals_are(converted(raw=np.full((FRAMES, C), 32767, dtype=np.int16)))),

    # Data from outside the file: refused before anything is read, whatever lies there.
    "raw-external-storage": standard_failure(
        replaced(layout.RAW_PATH, external_storage("<i2", C * FRAMES)), RuntimeError,
        f"Dataset '{layout.RAW_PATH}' keeps its data in external files", out="getchs"),
    "nrecframes-external-storage": standard_failure(
        replaced(NREC_FRAMES_PATH, external_storage("<f8", 1)), RuntimeError,
        f"Dataset '{NREC_FRAMES_PATH}' keeps its data in external files"),
    "chs-external-storage": standard_failure(
        replaced(layout.CHS_PATH, external_storage(layout.CHS_DTYPE, C)), RuntimeError,
        f"Dataset '{layout.CHS_PATH}' keeps its data in external files", out="getchs-1",
        before=f"getChs: Standard exception: Dataset '{layout.CHS_PATH}' keeps its data in external files\n"),
    "raw-virtual": standard_failure(
        replaced(layout.RAW_PATH, virtual_raw), RuntimeError,
        f"Dataset '{layout.RAW_PATH}' is virtual: its data lie in other files", out="getchs"),
    "raw-external-link": standard_failure(
        replaced(layout.RAW_PATH, linked_to_recording(layout.RAW_PATH)), RuntimeError,
        f"Link '{layout.RAW_PATH}' leads to another file", out="getchs"),
    "raw-link-to-a-missing-file": standard_failure(
        replaced(layout.RAW_PATH, lambda h5, p: h5.__setitem__(p, h5py.ExternalLink("no-such-file.h5", "/x"))),
        RuntimeError, f"Link '{layout.RAW_PATH}' leads to another file", out="getchs"),
    "data-group-external-link": standard_failure(
        replaced(layout.RAW_PATH, linked_to_recording("/3BData", replace="/3BData")), RuntimeError,
        "Link '/3BData' leads to another file", out="getchs"),
    "recinfo-group-external-link": standard_failure(
        replaced(layout.RAW_PATH, linked_to_recording(layout.REC_INFO, replace=layout.REC_INFO, raw=True)),
        RuntimeError, f"Link '{layout.REC_INFO}' leads to another file"),
    # Soft links stay in the file but no recording has them; refusing them keeps the check to
    # one rule: every step of the way is a hard link.
    "raw-soft-link": standard_failure(
        replaced(layout.RAW_PATH, soft_linked_raw), RuntimeError, f"Link '{layout.RAW_PATH}' is not a hard link",
        out="getchs"),
    "raw-dangling-link": standard_failure(
        replaced(layout.RAW_PATH, lambda h5, p: h5.__setitem__(p, h5py.SoftLink("/nowhere"))), RuntimeError,
        f"Link '{layout.RAW_PATH}' is not a hard link", out="getchs"),

    # Numbers stored in more bytes than any machine number: libhdf5 1.10 allocated the stored
    # size (4 GB here) to read one value. Refused before the read.
    # HDF5 1.14 refuses to open such a dataset itself: then it is the library's failure.
    "samplingrate-4-gb-number": unopenable(wide_number(sampling_rate=np.uint8(100))) if hdf5_at_least(1, 14)
    else standard_failure(
        wide_number(sampling_rate=np.uint8(100)), RuntimeError,
        f"Dataset '{layout.SCALAR_PATHS[layout.SAMPLING_RATE]}' stores a number in {WIDE} bytes"),

    # Channel table types the library would convert out of bounds: checked before the read.
    **{f"chs-col-offset-{offset:#x}": table_type_refused(patched_table(col_offset=offset), TABLE_MEMBER_OUTSIDE)
       for offset in (5, 100)},
    **{f"chs-entry-size-{size:#x}": table_type_refused(
        patched_table(entry_size=size), f"Channel table type has an unusable size of {size} bytes")
       for size in (0x10001, 0x7FFFFFFF)},
    # A table with members beyond Row and Col, all inside the entry, is read as before.
    "chs-wide-entry": Case(
        standard(chs_dtype=np.dtype({"names": ["Row", "Col", "Gain"], "formats": ["<i2", "<i4", "<f8"],
                                     "offsets": [40, 8, 16], "itemsize": 64})),
        out="getchs", err="", check=signals_are(converted())),

    # Conversion attributes: the first unusable one selects the fallback.
    "attribute-compound": Case(standard(attributes={**DERIVED, "MinAnalogValue": compound_value()}), out="getchs",
                               err=fallback_lines("Unsupported attribute data type"),
                               check=signals_are(converted(attributes=None))),
    "attribute-boolean": Case(standard(attributes={**DERIVED, "MaxAnalogValue": np.bool_(False)}), out="getchs",
                              err=fallback_lines("Unsupported attribute data type"),
                              check=signals_are(converted(attributes=None))),
    "attribute-no-value": Case(standard(attributes={**DERIVED, "MinDigitalValue": np.zeros(0)}), out="getchs",
                               err=fallback_lines("Attribute 'MinDigitalValue' does not hold exactly one value"),
                               check=signals_are(converted(attributes=None))),
    "attributes-only-the-first-two": Case(
        standard(attributes={k: DERIVED[k] for k in ("MinAnalogValue", "MaxAnalogValue")}), out="getchs",
        err=fallback_lines("Attribute 'MinDigitalValue' does not exist in root"),
        check=signals_are(converted(attributes=None))),
    "attributes-all-strings": Case(standard(attributes={k: str(v) for k, v in DERIVED.items()}), out="getchs",
                                   err=fallback_lines("Unsupported attribute data type"),
                                   check=signals_are(converted(attributes=None))),
    "attributes-on-another-group": Case(
        standard(attributes=None, raw_attributes=DERIVED),
        out="getchs", err=fallback_lines("Attribute 'MinAnalogValue' does not exist in root"),
        check=signals_are(converted(attributes=None))),
}

# Sampling rates the detector cannot work with: the channels come back whole and without events.
for rate in (0.0, 0.5, 1.0, -250.0, float("nan"), float("inf"), 1e300, np.int32(0)):
    CASES[f"sampling-rate-{rate!r}"] = Case(
        standard(sampling_rate=rate, raw=sample_raw(frames=4000)), out="getchs", err="", analysis=True,
        check=both(signals_are(converted(frames=4000, raw=sample_raw(frames=4000))), no_events))


# --- whole files broken at the byte level ---------------------------------------------------------


def truncated(fraction):
    def make(data):
        return data[: int(len(data) * fraction)]
    return make


def corrupted(seed, count):
    def make(data):
        rng = np.random.default_rng(seed)
        buffer = bytearray(data)
        # Overwrite runs of bytes in the first 4 KiB, where the superblock and object headers are.
        for start in rng.integers(0, min(len(buffer), 4096) - 16, size=count):
            buffer[start:start + 8] = rng.integers(0, 256, size=8, dtype=np.uint8).tobytes()
        return bytes(buffer)
    return make


def random_bytes(data):
    return np.random.default_rng(11).integers(0, 256, size=len(data), dtype=np.uint8).tobytes()


def superblock_then_noise(data):
    return data[:96] + random_bytes(data)[96:]


BROKEN = {
    "random-bytes": random_bytes,
    "superblock-then-noise": superblock_then_noise,
    **{f"truncated-at-{f:g}": truncated(f) for f in (0.0005, 0.01, 0.1, 0.5, 0.9, 0.999)},
    "one-byte-short": lambda data: data[:-1],
    **{f"corrupted-{seed}": corrupted(seed, 3) for seed in range(4)},
}
