#!/usr/bin/env bash
# The wheel: built against the private HDF5 1.14 of tools/hdf5-1.14.sh, repaired so that it
# carries those libraries renamed inside it, and tested installed alone where no other HDF5 can
# be loaded.
#
#   tools/wheel.sh build PYTHON HDF5_PREFIX BUILD_DIR OUT_DIR   build and repair; print the wheel's path
#   tools/wheel.sh test WHEEL BASE_PYTHON VENV_DIR              fresh venv, hidden HDF5, tests
#
# PYTHON is an environment with the build requirements, auditwheel and patchelf; BASE_PYTHON a
# Python 3.10 to create the fresh environment with.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() { printf '    %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

build() {
    local python=$1 prefix=$2 build=$3 out=$4
    local bin raw wheel
    bin=$(dirname "$python")
    raw="$build/wheel-raw"
    rm -rf "$raw" "$out"
    mkdir -p "$raw" "$out"
    # The modules find the prefix's libraries through their run path until auditwheel replaces
    # it with the copies inside the wheel.
    "$python" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w "$raw" \
        --config-settings=build-dir="$build/wheel-hdf5-1.14" \
        --config-settings=cmake.define.HDF5_ROOT="$prefix" \
        --config-settings=cmake.define.CMAKE_INSTALL_RPATH="$prefix/lib" \
        "$ROOT" >"$build/wheel-build.log" 2>&1 || { tail -n 60 "$build/wheel-build.log" >&2; die "building the wheel failed"; }
    # The oldest policy whose symbol versions the build satisfies (auditwheel's "auto"). Only
    # libraries outside every policy's list are bundled: HDF5's two; the C and C++ runtimes and
    # zlib are the system's on every manylinux platform.
    PATH="$bin:$PATH" "$bin/auditwheel" repair --plat auto -w "$out" "$raw"/korvane-*.whl \
        >"$build/wheel-repair.log" 2>&1 || { cat "$build/wheel-repair.log" >&2; die "auditwheel repair failed"; }
    wheel=$(ls "$out"/korvane-*.whl)
    PATH="$bin:$PATH" "$bin/auditwheel" show "$wheel" >"$build/wheel-show.log" 2>&1 \
        || { cat "$build/wheel-show.log" >&2; die "auditwheel show refused $wheel"; }
    grep -q 'is consistent with' "$build/wheel-show.log" || { cat "$build/wheel-show.log" >&2; die "auditwheel show refused $wheel"; }
    # The README promises glibc 2.34 and GCC 11's C++ runtime (RHEL 9 and its like): a newer tag
    # means a newer runtime symbol crept into a module; auditwheel's report above names it.
    case "$(basename "$wheel")" in
        *-manylinux_2_34_x86_64.whl) ;;
        *) cat "$build/wheel-show.log" >&2; die "the wheel needs a newer platform than manylinux_2_34: $(basename "$wheel")" ;;
    esac
    echo "$wheel"
}

# Every copy of libhdf5 on this machine outside the fresh environment: the system's, the private
# prefix, h5py's in other environments.
other_hdf5_copies() {
    local venv=$1 places=(/usr /lib /opt "$HOME" "$ROOT")
    [ -n "${KORVANE_CACHE:-}" ] && places+=("$KORVANE_CACHE")
    find "${places[@]}" -xdev \( -path "$venv" -o -path /proc -o -path /sys \) -prune \
        -o -type f -name 'libhdf5*.so*' -print 2>/dev/null | sort -u
}

test_wheel() {
    local wheel=$1 base=$2 venv=$3
    unshare -m true 2>/dev/null || die "cannot make a private mount namespace here (unshare -m needs root)"
    say "fresh environment $venv with only $(basename "$wheel") and the test runner"
    rm -rf "$venv"
    "$base" -m venv "$venv"
    local log="$venv.install.log"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel" pytest >"$log" 2>&1 \
        || { grep -v '^WARNING: Location .* is ignored' "$log" >&2; die "installing the wheel failed"; }

    local hidden
    hidden=$(other_hdf5_copies "$venv" | paste -sd: -)
    [ -n "$hidden" ] || die "found no other copy of libhdf5 to hide"
    say "hiding $(tr ':' '\n' <<<"$hidden" | wc -l) other copies of libhdf5 (the system's, the build's, other environments')"
    local tests="$ROOT/tests/python"
    # In a private mount namespace, /dev/null is mounted over every other copy of libhdf5, so the
    # dynamic loader cannot load one. The tests run from an empty folder with the repository's
    # test files only, so that the installed package is the one imported.
    local work
    work=$(mktemp -d)
    KORVANE_HIDDEN_HDF5="$hidden" unshare -m --propagation private bash -euo pipefail -c '
        IFS=: read -r -a files <<<"$KORVANE_HIDDEN_HDF5"
        for f in "${files[@]}"; do mount --bind /dev/null "$f"; done
        cd "$1"
        shift
        exec "$@"' _ "$work" "$venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$ROOT" -c "$ROOT/pyproject.toml" \
        "$ROOT/tests/wheel/test_installed_wheel.py" \
        "$tests/test_korvane_module.py" "$tests/test_reader.py" "$tests/test_cli.py" \
        "$tests/test_engine_read.py" "$tests/test_tavrel.py" || { rm -rf "$work"; die "the installed wheel failed its tests"; }
    rm -rf "$work"
}

case "${1:-}" in
    build) shift; build "$@" ;;
    test) shift; test_wheel "$@" ;;
    *) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
