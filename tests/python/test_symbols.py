"""Both libraries keep their native operations as visible dynamic symbols."""

import re
import shutil
import subprocess

import pytest

import korvane
import tavrel

KORVANE_OPERATIONS = ["processAllChannels", "expandTilde", "createFilePath", "get_cat_envelop",
                      "getChs", "KorvaneLEGIT", "findpeaks", "movvar"]
TAVREL_OPERATIONS = ["Tavrel::analyze_signal", "Tavrel::find_baseline"] + [
    f"Tavrel::{kind}_{name}" for name in ("n_std_dev", "distance", "slope_threshold",
                                          "sampling_rate", "baseline_window", "snr_threshold")
    for kind in ("get", "set")]


def exported_functions(library):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", "-C", library], check=True,
                             capture_output=True, text=True).stdout
    # Lines are "address type name"; text symbols (T, or W for inline ones) are functions.
    return [line.split(" ", 2)[2] for line in listing.splitlines()
            if len(line.split(" ", 2)) == 3 and line.split(" ", 2)[1] in ("T", "W")]


@pytest.mark.parametrize("module,operations", [
    pytest.param(korvane, KORVANE_OPERATIONS, id="korvane"),
    pytest.param(tavrel, TAVREL_OPERATIONS, id="tavrel"),
])
def test_native_operations_are_exported(module, operations):
    names = exported_functions(module.__file__)
    assert f"PyInit_{module.__name__}" in names
    missing = [op for op in operations
               if not any(re.search(r"(^|[\s:])" + re.escape(op) + r"\(", name) for name in names)]
    assert missing == []


def test_korvane_and_the_engine_share_one_hdf5_lock():
    # Both modules carry the reader but share one HDF5 library, which is not thread-safe: a
    # lock per module would let a korvane call and an engine read enter the library together.
    import ctypes

    from korvane_tools import _engine

    lock = "_ZZN7korvane9hdf5MutexEvE4lock"
    addresses = {ctypes.addressof(ctypes.c_char.in_dll(ctypes.CDLL(module.__file__), lock))
                 for module in (korvane, _engine)}
    assert len(addresses) == 1
