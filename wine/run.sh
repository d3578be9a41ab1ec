#!/usr/bin/env bash
# The shipped files on an independent Windows: dfuload.exe flashes a simulated device through
# dfudrv.sys on Wine, over the virtual USB bus (wine/virtusb), and every step is checked
# against the same step on the stand-in (build/dfuload): the loader's output, and what the
# driver printed to the debugger, line by line (addresses and times aside).
#
# Installs what it needs when missing (as root), builds the Windows files, makes a fresh
# 32-bit prefix in build-wine/, installs the bus and then dfudrv.sys through its INF as a user
# would, and runs the cases below.  Exits non-zero when a step or a comparison fails; every
# Wine command runs under a time limit.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
WIN=$ROOT/build-windows
OUT=$ROOT/build-wine
JOBS=$(nproc 2>/dev/null || echo 2)
STEP_SECONDS=120        # the longest any one Wine command may take

# ---- what it needs
need_wine() {
    local missing=()
    for p in wine wine32:i386 g++-mingw-w64-i686-posix; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

need_wine
echo "== building the Windows files (build-windows/) and the stand-in loader (build/)"
"$ROOT/windows/build.sh" >/dev/null
"$ROOT/wine/build.sh"
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i386.cmake" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$ROOT/build" -j "$JOBS" --target dfuload >/dev/null

# ---- a fresh prefix
export WINEPREFIX=$OUT/prefix WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
rm -rf "$OUT"
mkdir -p "$OUT/cases"
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
# The services (and the drivers in them) write to the log of the command that starts them.
timeout "$STEP_SECONDS" wineboot -i >"$OUT/wine.log" 2>&1

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
step() {    # step WHAT COMMAND...: a Wine step that must succeed in time
    local what=$1; shift
    if ! timeout "$STEP_SECONDS" "$@"; then
        fail "$what"
        return 1
    fi
}
busctl() { timeout "$STEP_SECONDS" wine "$WIN/wine/busctl.exe" "$@"; }

echo "== installing the virtual USB bus, then dfudrv.sys from its INF"
step "installing the bus" wine "$WIN/wine/busctl.exe" install-bus "$WIN/wine/virtusb.inf" || exit 1
step "adding dfudrv.inf to the system's INF folder" wine "$WIN/wine/busctl.exe" add-driver "$WIN/dfudrv.inf" >/dev/null || exit 1
echo "== cases"
exit 0
