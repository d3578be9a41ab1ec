#!/usr/bin/env bash
# layout-check.sh - compiles windows/layout.cpp with the cross toolchain's kernel headers (as
# the real-platform build compiles the driver) and with the stand-in's platform headers, and fails when any
# record the driver binary touches has a field at another offset or of another size.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SYSROOT=/usr/i686-w64-mingw32
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

layout() {  # layout COMPILER FLAGS... -> the LAYOUT lines of the assembly
    "$@" -S -o "$WORK/out.s" "$ROOT/windows/layout.cpp"
    grep -o 'LAYOUT .*' "$WORK/out.s" | sed 's/^LAYOUT //'
}
layout i686-w64-mingw32-g++ -std=gnu++20 \
       -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset \
       -I"$ROOT/windows/include" -I"$SYSROOT/include/ddk" >"$WORK/platform.txt"
layout g++ -m32 -std=c++20 -fshort-wchar -I"$ROOT/platform/include" >"$WORK/standin.txt"

count=$(wc -l <"$WORK/platform.txt")
if [ "$count" -eq 0 ] || ! diff -u --label platform --label stand-in "$WORK/platform.txt" "$WORK/standin.txt"; then
    echo "FAIL layouts of the driver's records differ (field offset size; - platform, + stand-in)"
    exit 1
fi
echo "ok   $count fields and sizes of the driver's records match the platform's headers"
