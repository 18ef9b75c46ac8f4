"""Structure-aware fuzzing of recordings.

Writes recordings with h5py whose every part is drawn at random, close to the layout korvane
reads and around it: the types, shapes and values of the scalars and attributes, the channel
table's compound type, the raw samples' type, shape, size, storage layout and filters, links
and groups in place of datasets, and now and then a few bytes of the written file changed.
Each file is read by korvane, by the tools' engine and by the tools' own inspection in a child
interpreter that loads the modules built with AddressSanitizer and UBSan; a child that crashes, hangs, runs out
of its memory budget or trips a sanitizer gives a finding, and its file is kept with the
report.

    ./dev fuzz --minutes 10 [--seed K]     (./dev test runs it for about a minute, seed 1)

The run fails (exit status 1) on a finding whose report points into our own code or that no
report explains (a hang, a plain crash); findings whose report starts inside libhdf5 are
listed as the library's, since the tools contain them by reading in child processes.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from korvane_tools import layout  # noqa: E402

# A file read under the sanitizers (a debug build) may take tens of seconds where the release
# build takes a fraction of one (one-sample chunks); longer than this is a hang.
PER_FILE_SECONDS = 60
MEMORY_BUDGET_MB = 3000
PROTOCOL = "@@fuzz "

# --- the child: reads the files named on its standard input, one after the other -------------

CHILD = r"""
import glob, importlib.util, json, os, sys
import numpy as np
import korvane
# The engine built with the sanitizers, in place of the installed one.
built = glob.glob(os.path.join(sys.argv[2], "**", "_engine.*.so"), recursive=True)
if built:
    spec = importlib.util.spec_from_file_location("korvane_tools._engine", built[0])
    engine_module = importlib.util.module_from_spec(spec)
    sys.modules["korvane_tools._engine"] = engine_module
    spec.loader.exec_module(engine_module)
from korvane_tools import engine
from korvane_tools.recording import RecordingError, inspect_recording
scratch = sys.argv[1]
for line in sys.stdin:
    path = line.rstrip("\n")
    print("@@fuzz begin", flush=True)
    outcome = {}
    signals = None
    try:
        results = korvane.processAllChannels(path, True, scratch)
        outcome["module"] = "ok %d" % len(results)
        signals = [np.asarray(r.signal, dtype=np.float64) for r in results]
    except Exception as e:
        outcome["module"] = "%s: %s" % (type(e).__name__, e)
    try:
        with engine.Recording(path) as rec:
            found = rec.analyze(max_memory=1 << 30, workers=2)
            outcome["engine"] = "ok %d" % len(found)
            # Where both read the file, the engine's values are the module's, bit for bit.
            if signals is not None and rec.channel_count * rec.frames <= 20_000_000:
                values = rec.read(range(rec.channel_count), workers=2)
                if len(values) != len(signals):
                    outcome["values"] = "differ: %d channels, the module %d" % (len(values), len(signals))
                else:
                    for k, (mine, theirs) in enumerate(zip(values, signals)):
                        if mine.shape != theirs.shape or not np.array_equal(mine.view(np.int64), theirs.view(np.int64)):
                            outcome["values"] = "differ: channel %d" % k
                            break
                    else:
                        outcome["values"] = "same"
    except Exception as e:
        outcome["engine"] = "%s: %s" % (type(e).__name__, e)
    try:
        inspect_recording(path)
        outcome["inspect"] = "ok"
    except RecordingError:
        outcome["inspect"] = "refused"
    except Exception as e:
        outcome["inspect"] = "%s: %s" % (type(e).__name__, e)
    for name in os.listdir(scratch):
        os.unlink(os.path.join(scratch, name))
    sys.stdout.flush()
    print("@@fuzz end " + json.dumps(outcome), flush=True)
"""

# --- the generator ---------------------------------------------------------------------------

INT_TYPES = ["<i1", "<i2", "<i4", "<i8", "<u1", "<u2", "<u4", "<u8", ">i4", ">i2"]
FLOAT_TYPES = ["<f2", "<f4", "<f8", ">f8"]
ODD_VALUES = [0, 1, -1, 2, 12, 16, 255, 2**15, 2**31 - 1, 2**31, -(2**31), 2**40, 1e300, -1e300, float("nan"),
              float("inf"), float("-inf"), 0.5, 1e-300, 5e-324]


def pick(rng, options):
    return options[int(rng.integers(len(options)))]


def chance(rng, p):
    return bool(rng.random() < p)


def odd_number(rng, usual):
    return usual if chance(rng, 0.7) else pick(rng, ODD_VALUES)


def number_array(rng, value):
    """A numeric value in a random type and shape (mostly one value)."""
    kind = rng.random()
    shape = pick(rng, [(), (1,), (1,), (1, 1), (2,), (0,), (3, 1)]) if chance(rng, 0.3) else ()
    count = int(np.prod(shape)) if shape else 1
    if kind < 0.45:
        dtype = np.dtype(pick(rng, FLOAT_TYPES))
    elif kind < 0.9:
        dtype = np.dtype(pick(rng, INT_TYPES))
    elif kind < 0.94:
        return np.array(str(value).encode(), dtype=np.bytes_)
    elif kind < 0.97:
        return np.array([(1, value)] * count, dtype=[("a", "<i4"), ("b", "<f8")]).reshape(shape or ())
    else:
        return np.array([True] * count).reshape(shape or ())
    with np.errstate(all="ignore"):
        try:
            data = np.full(shape, value).astype(dtype) if shape else np.array(value).astype(dtype)
        except (OverflowError, ValueError):
            data = np.zeros(shape, dtype=dtype)
    return data


def table_dtype(rng):
    """The channel table's compound type: mostly Row and Col, with variations."""
    if chance(rng, 0.6):
        return layout.CHS_DTYPE
    names = ["Row", "Col"]
    if chance(rng, 0.2):
        names.remove(pick(rng, names))
    names += [f"extra{i}" for i in range(int(rng.integers(0, 3)))]
    rng.shuffle(names)
    formats = []
    for _ in names:
        roll = rng.random()
        if roll < 0.7:
            formats.append(pick(rng, INT_TYPES))
        elif roll < 0.85:
            formats.append(pick(rng, FLOAT_TYPES))
        elif roll < 0.92:
            formats.append("S4")
        else:
            formats.append(np.dtype([("x", "<i2"), ("y", "<i4")]))
    sizes = [np.dtype(f).itemsize for f in formats]
    offsets, at = [], 0
    for size in sizes:
        at += int(rng.integers(0, 3)) * 2
        offsets.append(at)
        at += size
    return np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": at + int(rng.integers(0, 8))})


def table_data(rng, channels):
    dtype = table_dtype(rng)
    table = np.zeros(channels, dtype=dtype)
    for name in dtype.names:
        if dtype[name].kind in "iuf":
            with np.errstate(all="ignore"):
                values = rng.integers(-3, 70, size=channels)
                if chance(rng, 0.1):
                    values[: min(channels, 2)] = pick(rng, [2**31 - 1, -(2**31), 16000, -1])
                table[name] = values.astype(dtype[name])
    if chance(rng, 0.1) and channels:
        return table.reshape(pick(rng, [(channels, 1), (1, channels)]))
    return table


def raw_data(rng, channels, frames):
    count = channels * frames
    if chance(rng, 0.15):
        count = max(0, count + int(rng.integers(-channels - 2, channels + 3)))
    samples = rng.integers(-2000, 2000, size=count).astype(np.int16)
    if chance(rng, 0.05) and count:
        samples[:] = pick(rng, [32767, -32768])
    roll = rng.random()
    if roll < 0.8:
        data = samples
    elif roll < 0.9:
        data = samples.astype(pick(rng, ["<i1", "<i4", "<f4", "<f8", "<u2", ">i2"]))
    else:
        data = samples.astype("<f8") * pick(rng, [1e10, float("nan"), float("inf")])
    if chance(rng, 0.05) and count and frames:
        data = data[: channels * frames].reshape(frames, channels) if data.size >= channels * frames else data
    return data


def storage_options(rng, data, folder):
    """Layout and filters of a dataset; external storage now and then."""
    options = {}
    if data.ndim == 0 or data.size == 0:
        return options
    roll = rng.random()
    if roll < 0.4:
        return options
    if roll < 0.55 and data.nbytes < 30000:
        # Compact layout is not offered by the high-level interface; see write_dataset.
        return {"compact": True}
    if roll < 0.6 and data.dtype.kind in "iuf":
        foreign = folder / f"external-{int(rng.integers(1 << 30))}.bin"
        foreign.write_bytes(rng.integers(0, 256, size=data.nbytes, dtype=np.uint8).tobytes())
        return {"external": [(str(foreign), 0, data.nbytes)]}
    chunk = max(1, min(data.shape[0], int(pick(rng, [1, 3, 64, 1000, 4096, data.shape[0]]))))
    options["chunks"] = (chunk,) + tuple(data.shape[1:])
    if chance(rng, 0.3):
        options["maxshape"] = (None,) + tuple(data.shape[1:])
    if chance(rng, 0.5):
        options["compression"] = "gzip"
        options["compression_opts"] = int(rng.integers(0, 10))
    if chance(rng, 0.3):
        options["shuffle"] = True
    if chance(rng, 0.2):
        options["fletcher32"] = True
    if chance(rng, 0.15) and data.dtype.kind in "iu":
        options["scaleoffset"] = 0
    return options


def write_dataset(h5, rng, path, data, folder):
    import h5py

    options = storage_options(rng, data, folder)
    if options.pop("compact", False):
        space = h5py.h5s.create_simple(data.shape) if data.ndim else h5py.h5s.create(h5py.h5s.SCALAR)
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_layout(h5py.h5d.COMPACT)
        parent = h5.require_group(path.rsplit("/", 1)[0] or "/")
        dataset = h5py.h5d.create(parent.id, path.rsplit("/", 1)[1].encode(), h5py.h5t.py_create(data.dtype),
                                  space, dcpl=dcpl)
        dataset.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(data))
        return
    try:
        h5.create_dataset(path, data=data, **options)
    except (ValueError, TypeError):
        # A combination h5py refuses to write (a lossy filter with a checksum, a filter on a
        # type it does not take): the plain dataset instead.
        if path in h5:
            del h5[path]
        h5.create_dataset(path, data=data)


def replace_with_oddity(h5, rng, path, folder):
    """A group, a link or an empty dataset where a dataset belongs."""
    import h5py

    roll = rng.random()
    if path in h5:
        del h5[path]
    if roll < 0.25:
        h5.create_group(path)
    elif roll < 0.5:
        h5[path] = h5py.SoftLink(pick(rng, ["/nowhere", "/3BData/Raw", layout.CHS_PATH, path]))
    elif roll < 0.7:
        h5[path] = h5py.ExternalLink(pick(rng, [str(folder / "sibling.h5"), "missing.h5"]), path)
    elif roll < 0.85:
        h5.create_dataset(path, shape=(0,), dtype="<f8")
    else:
        h5.create_dataset(path, data=h5py.Empty("<f8"))


def write_recording(rng, path: Path, folder: Path) -> dict:
    import h5py

    channels = int(pick(rng, [0, 1, 2, 3, 5, 16, 64]))
    frames = int(pick(rng, [0, 1, 2, 10, 200, 1500]))
    recipe = {"channels": channels, "frames": frames}
    libver = pick(rng, ["earliest", "earliest", "v110", "latest"])
    with h5py.File(path, "w", libver=libver) as h5:
        table = table_data(rng, channels)
        write_dataset(h5, rng, layout.CHS_PATH, table, folder)
        values = {layout.NREC_FRAMES: frames, layout.SAMPLING_RATE: pick(rng, [100.0, 1000.0, 1.0, 7.5]),
                  layout.SIGNAL_INVERSION: 1.0, layout.MAX_VOLT: 4125.0, layout.MIN_VOLT: -4125.0,
                  layout.BIT_DEPTH: 12}
        for name, usual in values.items():
            if chance(rng, 0.03):
                continue
            write_dataset(h5, rng, layout.SCALAR_PATHS[name], number_array(rng, odd_number(rng, usual)), folder)
        attributes = layout.derived_attributes(4125.0, -4125.0, 12)
        if chance(rng, 0.8):
            for name, usual in attributes.items():
                if chance(rng, 0.05):
                    continue
                h5.attrs[name] = number_array(rng, odd_number(rng, usual))
        write_dataset(h5, rng, layout.RAW_PATH, raw_data(rng, channels, frames), folder)
        for target in [layout.CHS_PATH, layout.RAW_PATH, *layout.SCALAR_PATHS.values(), "/3BData",
                       "/3BRecInfo/3BRecVars"]:
            if chance(rng, 0.02):
                replace_with_oddity(h5, rng, target, folder)
                recipe.setdefault("oddities", []).append(target)
    return recipe


def mutate(rng, data: bytes) -> tuple[bytes, str]:
    """A few bytes of the file changed, or the file cut short."""
    buffer = bytearray(data)
    roll = rng.random()
    if roll < 0.15:
        cut = int(rng.integers(0, len(buffer)))
        return bytes(buffer[:cut]), f"cut at {cut}"
    # Most of the structure (superblock, object headers, type messages) lies in the first
    # kilobytes; the rest is mostly samples.
    span = len(buffer) if chance(rng, 0.2) else min(len(buffer), 6144)
    changes = []
    for _ in range(int(rng.integers(1, 5))):
        at = int(rng.integers(0, span))
        if chance(rng, 0.5):
            buffer[at] ^= 1 << int(rng.integers(8))
        else:
            buffer[at] = pick(rng, [0x00, 0xFF, 0x7F, 0x80, 0x01, int(rng.integers(256))])
        changes.append(at)
    return bytes(buffer), "bytes changed at " + ",".join(map(str, changes))


def make_case(seed: int, index: int, folder: Path) -> tuple[Path, dict]:
    import h5py

    case_dir = folder / f"case-{index}"
    case_dir.mkdir()
    if not (folder / "sibling.h5").exists():
        with h5py.File(folder / "sibling.h5", "w") as h5:
            h5.create_dataset(layout.RAW_PATH, data=np.arange(64, dtype=np.int16))
    path = case_dir / "rec.h5"
    for attempt in range(20):
        # A draw that h5py cannot write at all is drawn again, the same way every run.
        rng = np.random.default_rng([seed, index, attempt])
        try:
            with np.errstate(all="ignore"):
                recipe = write_recording(rng, path, case_dir)
            break
        except (ValueError, TypeError, OSError, OverflowError):
            path.unlink(missing_ok=True)
    else:
        raise RuntimeError(f"case {index}: no writable draw")
    if chance(rng, 0.5):
        data, how = mutate(rng, path.read_bytes())
        path.write_bytes(data)
        recipe["mutation"] = how
    return path, recipe


# --- running the children --------------------------------------------------------------------


def sanitizer_env(build: Path, log_dir: Path) -> dict:
    compiler = shutil.which("g++") or "g++"
    runtime = [subprocess.run([compiler, f"-print-file-name={name}"], capture_output=True, text=True,
                              check=True).stdout.strip() for name in ("libasan.so", "libstdc++.so")]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(build), str(ROOT)])
    env["LD_PRELOAD"] = " ".join(runtime)
    common = f"log_path={log_dir}/report:print_stacktrace=1:halt_on_error=1"
    env["ASAN_OPTIONS"] = (f"detect_leaks=0:allocator_may_return_null=1:hard_rss_limit_mb={MEMORY_BUDGET_MB}:"
                           f"{common}")
    env["UBSAN_OPTIONS"] = common
    env.pop("HDF5_PLUGIN_PATH", None)
    env["KORVANE_FUZZ_BUILD"] = str(build)
    return env


class Child:
    """One child interpreter that reads files one after the other."""

    def __init__(self, python: str, env: dict, scratch: Path):
        self.proc = subprocess.Popen([python, "-c", CHILD, str(scratch), env["KORVANE_FUZZ_BUILD"]],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True,
                                     start_new_session=True)
        self.pending = b""
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.proc.stdout, selectors.EVENT_READ)

    def run(self, path: Path, seconds: float) -> tuple[str, dict | None]:
        """('ok', outcome), ('crash', None) or ('hang', None)."""
        try:
            self.proc.stdin.write(str(path) + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            return "crash", None
        deadline = time.monotonic() + seconds
        end = (PROTOCOL + "end ").encode()
        while True:
            # Lines are taken from a buffer of our own: a buffered reader could hold complete
            # lines that the selector no longer sees.
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                if line.startswith(end):
                    return "ok", json.loads(line[len(end):].decode())
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(timeout=left):
                self.kill()
                return "hang", None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                self.proc.wait()
                return "crash", None
            self.pending += chunk

    def kill(self) -> None:
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
        self.proc.wait()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()


FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+ (?:in (\S+))?(.*)$")
RUNTIME = ("libasan", "libubsan", "libc.so", "libc-", "libstdc++", "libgcc", "ld-linux", "libpython",
           "python3.10", "sanitizer_common", "asan_", "ubsan_")


def whose(report: str) -> str:
    """'libhdf5', 'ours' or 'unknown': who the first frame of a report outside the runtimes is."""
    for line in report.splitlines():
        match = FRAME.match(line)
        if not match:
            continue
        function = match.group(1) or ""
        where = match.group(2).strip()
        module = os.path.basename(where.strip("()").split("+")[0]) if where.startswith("(") else where
        # The C library's own frames (memmove and the like) name their source, not their file.
        in_libc = "/sysdeps/" in where or where.startswith("../sysdeps/")
        if in_libc or any(name in module for name in RUNTIME) or \
                function.startswith(("__interceptor_", "__asan", "__ubsan", "__mem", "__str")):
            continue
        if "libhdf5" in module or re.match(r"H5[A-Z]?[a-z]*_", function):
            return "libhdf5"
        if "korvane" in module or "tavrel" in module or "/korvane/" in where or "/engine/" in where:
            return "ours"
        return "unknown"
    return "unknown"


def fuzz(args) -> int:
    build = Path(args.build).resolve()
    out = Path(args.out).resolve()
    findings = out / "findings"
    findings.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="fuzz-", dir=out))
    logs = work / "logs"
    logs.mkdir()
    scratch = work / "scratch"
    scratch.mkdir()
    env = sanitizer_env(build, logs)
    python = args.python or sys.executable

    def reports() -> str:
        text = ""
        for report in sorted(logs.iterdir()):
            text += report.read_text(errors="replace")
            report.unlink()
        # An allocation refused under the memory budget is the module's MemoryError, not a
        # finding: the warning alone does not count.
        return "".join(line for line in text.splitlines(keepends=True)
                       if "AddressSanitizer failed to allocate" not in line)

    def confirm(path: Path) -> tuple[str, str]:
        """Runs one file alone in a fresh child: its kind and report."""
        reports()
        child = Child(python, env, scratch)
        kind, _ = child.run(path, PER_FILE_SECONDS)
        child.close()
        return kind, reports()

    started = time.monotonic()
    seen, counts, kept = set(), {"files": 0, "ok": 0}, []
    child = Child(python, env, scratch)
    index = 0
    try:
        while time.monotonic() - started < args.seconds:
            path, recipe = make_case(args.seed, index, work)
            index += 1
            kind, outcome = child.run(path, PER_FILE_SECONDS)
            counts["files"] += 1
            if kind == "ok":
                counts["ok"] += 1
                text = reports()
                if not text and not outcome.get("values", "").startswith("differ"):
                    shutil.rmtree(path.parent)
                    continue
                kind, report = ("sanitizer", text) if text else \
                    ("mismatch", f"the engine's values are not the module's: {outcome['values']}\n")
            else:
                first_report = reports()
                child = Child(python, env, scratch)
                alone, report = confirm(path)
                if alone == "ok" and not report:
                    # The failure needed the files read before it in the same process; the
                    # file alone is fine. Kept as a finding all the same, with its report.
                    kind, report = f"{kind}-in-sequence", first_report
                else:
                    kind = alone if alone != "ok" else "sanitizer"
            if kind == "mismatch":
                owner = "ours"
            elif "hard rss limit" in report or "allocation-size-too-big" in report or "out of memory" in report:
                owner = "memory"
            else:
                owner = whose(report) if report else "unknown"
            digest = hashlib.sha256(path.read_bytes()).hexdigest()[:16]
            if digest not in seen:
                seen.add(digest)
                target = findings / f"{kind}-{owner}-{digest}"
                target.mkdir(exist_ok=True)
                shutil.copy(path, target / "rec.h5")
                for extra in path.parent.iterdir():
                    if extra.name != "rec.h5":
                        shutil.copy(extra, target / extra.name) if extra.is_file() else None
                (target / "report.txt").write_text(
                    f"kind: {kind}\nowner: {owner}\nseed: {args.seed} case: {index - 1}\n"
                    f"recipe: {json.dumps(recipe)}\noutcome: {json.dumps(outcome)}\n\n{report}")
                kept.append((kind, owner, target))
                print(f"finding: {kind} ({owner}) kept in {target}", flush=True)
            shutil.rmtree(path.parent, ignore_errors=True)
    finally:
        child.close()
        shutil.rmtree(work, ignore_errors=True)
    ours = [k for k in kept if k[1] in ("ours", "unknown")]
    print(f"fuzz: {counts['files']} files in {time.monotonic() - started:.0f} s (seed {args.seed}), "
          f"{len(kept)} findings ({len(ours)} not explained as the library's or a memory budget); "
          f"kept in {findings}")
    return 1 if ours else 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--build", required=True, help="folder with the sanitized korvane and tavrel modules")
    parser.add_argument("--out", required=True, help="folder for the findings")
    parser.add_argument("--python", help="interpreter of the children (default: this one)")
    return fuzz(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
