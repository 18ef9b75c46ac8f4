#!/usr/bin/env bash
# A private HDF5 1.14 (C and C++ libraries) built from Debian 13's source package, for the tests
# against 1.14 on a Debian 12 machine and for the libraries a wheel carries.
#
#   tools/hdf5-1.14.sh prefix     prepare the prefix if needed and print its path
#
# Debian 13's binaries need a newer C library than Debian 12's, so the source package is fetched
# with an apt configuration of its own (the system's sources stay untouched) and built with
# CMake. The result is cached by source version under $KORVANE_CACHE (default
# ~/.cache/korvane): later runs reuse it without a rebuild, and without the network when Debian's
# package lists cannot be reached.
#
# Exit status: 0 with the prefix on standard output; 3 when the prefix cannot be prepared on this
# machine (the reason in one line on standard error, prefixed "skip:"); 1 when the build failed.
# Progress goes to standard error. CMAKE and NINJA name the tools to use (default: from PATH),
# JOBS the build's parallel jobs (default 2).
set -euo pipefail

CACHE=${KORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane}
CMAKE=${CMAKE:-cmake}
NINJA=${NINJA:-ninja}
JOBS=${JOBS:-2}
SUITE=trixie
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

say() { printf '    %s\n' "$*" >&2; }
skip() { printf 'skip: %s\n' "$*" >&2; exit 3; }
fail() { printf 'error: %s\n' "$*" >&2; exit 1; }

newest_cached() {
    local d
    for d in $(ls -d "$CACHE"/hdf5-1.14.* 2>/dev/null | sort -V -r); do
        [ -f "$d/.complete" ] && { echo "$d"; return 0; }
    done
    return 1
}

prepare() {
    mkdir -p "$CACHE"
    # One preparation at a time per cache: a second caller waits and then finds it done.
    exec 9>"$CACHE/.hdf5-1.14.lock"
    flock 9

    command -v "$CMAKE" >/dev/null 2>&1 || skip "cmake not found ($CMAKE)"
    command -v "$NINJA" >/dev/null 2>&1 || skip "ninja not found ($NINJA)"

    local apt="$CACHE/apt-$SUITE"
    mkdir -p "$apt/etc/sources.list.d" "$apt/etc/preferences.d" "$apt/state/lists/partial" \
        "$apt/cache/archives/partial"
    [ -r "$KEYRING" ] || skip "Debian's archive keyring $KEYRING is missing (apt-get install debian-archive-keyring)"
    echo "deb-src [signed-by=$KEYRING] http://deb.debian.org/debian $SUITE main" >"$apt/etc/sources.list"
    local opts=(-o "Dir::Etc::sourcelist=$apt/etc/sources.list" -o "Dir::Etc::sourceparts=$apt/etc/sources.list.d"
                -o "Dir::Etc::preferencesparts=$apt/etc/preferences.d" -o "Dir::State=$apt/state"
                -o "Dir::Cache=$apt/cache" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
                -o "Acquire::Retries=2" -o "Acquire::http::Timeout=30")

    local version="" cached
    if timeout 300 apt-get "${opts[@]}" -qq update >"$apt/update.log" 2>&1; then
        version=$(apt-cache "${opts[@]}" showsrc --only-source hdf5 2>/dev/null \
                  | awk '/^Version:/ {print $2}' | sort -V | tail -n 1) || version=""
    fi
    if [ -z "$version" ]; then
        if cached=$(newest_cached); then
            say "Debian $SUITE's package lists not reachable; using the cached $(basename "$cached")"
            echo "$cached"
            return 0
        fi
        skip "Debian $SUITE's package lists cannot be reached and no HDF5 1.14 is cached in $CACHE ($(tail -n 1 "$apt/update.log" 2>/dev/null))"
    fi
    case "$version" in
        1.14.*) ;;
        *) skip "Debian $SUITE's HDF5 source package is $version, not 1.14" ;;
    esac

    local prefix="$CACHE/hdf5-$version"
    if [ -f "$prefix/.complete" ]; then
        say "HDF5 $version: cached in $prefix ($(cat "$prefix/.complete"))"
        echo "$prefix"
        return 0
    fi
    command -v dpkg-source >/dev/null 2>&1 || skip "dpkg-source not found (apt-get install dpkg-dev)"

    local work="$CACHE/work-hdf5-$version" log="$CACHE/hdf5-$version.build.log"
    # A prefix without its stamp is what an interrupted build left: start again.
    rm -rf "$work" "$prefix"
    mkdir -p "$work/download"
    say "fetching HDF5 $version from Debian $SUITE's source package"
    (cd "$work/download" && timeout 600 apt-get "${opts[@]}" -qq source --download-only "hdf5=$version") \
        >"$log" 2>&1 || skip "fetching Debian $SUITE's hdf5 $version source failed: $(tail -n 1 "$log")"
    # dpkg-source checks the tarballs against the checksums of the .dsc, which apt checked
    # against the signed package lists; it applies Debian's patches.
    dpkg-source -x "$work/download"/hdf5_*.dsc "$work/src" >>"$log" 2>&1 \
        || fail "unpacking the hdf5 $version source failed (log: $log)"

    say "building HDF5 $version (C and C++ libraries, zlib) with $JOBS jobs; log: $log"
    local start=$SECONDS
    # Shared libraries only, serial and not thread-safe like Debian's own build, without the
    # tools, tests, high-level, Fortran and Java parts nothing here uses. Szip is left out, so
    # that the wheel carries no further library; deflate (zlib) is in.
    "$CMAKE" -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v "$NINJA")" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DBUILD_TESTING=OFF \
        -DHDF5_BUILD_CPP_LIB=ON -DHDF5_BUILD_HL_LIB=OFF -DHDF5_BUILD_TOOLS=OFF -DHDF5_BUILD_UTILS=OFF \
        -DHDF5_BUILD_EXAMPLES=OFF -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_JAVA=OFF -DHDF5_BUILD_DOC=OFF \
        -DHDF5_ENABLE_Z_LIB_SUPPORT=ON -DHDF5_ENABLE_SZIP_SUPPORT=OFF -DHDF5_ENABLE_THREADSAFE=OFF \
        >>"$log" 2>&1 || fail "configuring HDF5 $version failed (log: $log)"
    "$CMAKE" --build "$work/build" -j "$JOBS" >>"$log" 2>&1 || fail "building HDF5 $version failed (log: $log)"
    "$CMAKE" --install "$work/build" >>"$log" 2>&1 || fail "installing HDF5 $version failed (log: $log)"
    # The stamp comes last, so an interrupted build is never taken for a cached one.
    printf 'Debian %s hdf5 %s, built %s in %d s\n' "$SUITE" "$version" "$(date -u +%FT%TZ)" \
        $((SECONDS - start)) >"$prefix/.complete"
    rm -rf "$work"
    say "HDF5 $version built in $((SECONDS - start)) s into $prefix"
    echo "$prefix"
}

case "${1:-}" in
    prefix) prepare ;;
    *) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
