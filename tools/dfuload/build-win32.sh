#!/usr/bin/env bash
# Builds dfuload.exe, the loader for 32-bit Windows, from the same sources as the stand-in build,
# with the mingw-w64 i686 cross toolchain.  The stand-in back end (simhost.cpp) is replaced by the
# real system's (win32/host.cpp); everything else is compiled unchanged.  The program ships
# stripped, with its symbols in dfuload.exe.debug beside it.
#
# CLI11 and nlohmann-json are header-only; they come from the distribution's packages, through a
# folder of links to their own folders only: the host's /usr/include as a whole would bring the
# host C library's headers into a Windows build.
#   tools/dfuload/build-win32.sh OUTDIR
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=${1:-$ROOT/build-windows}
CXX=${CXX_WIN32:-i686-w64-mingw32-g++}
mkdir -p "$OUT/obj-dfuload" "$OUT/include-libs"
for lib in CLI nlohmann; do
    [ -d "/usr/include/$lib" ] || { echo "missing /usr/include/$lib (packages libcli11-dev, nlohmann-json3-dev)" >&2; exit 1; }
    ln -sfn "/usr/include/$lib" "$OUT/include-libs/$lib"
done

FLAGS=(-std=gnu++20 -O2 -g -Wall -Wextra -Wno-unused-parameter -Wno-unknown-pragmas
       -D_WIN32_WINNT=0x0500 -I"$ROOT/driver/include" -I"$ROOT/tools" -I"$OUT/include-libs")
objs=()
for src in "$HERE"/*.cpp "$HERE"/win32/host.cpp; do
    case "$(basename "$src")" in simhost.cpp) continue ;; esac
    obj="$OUT/obj-dfuload/$(basename "$(dirname "$src")")-$(basename "${src%.cpp}").o"
    "$CXX" "${FLAGS[@]}" -c "$src" -o "$obj"
    objs+=("$obj")
done
# Static runtime: the program needs nothing beyond the system's own DLLs.
"$CXX" -static -municode -o "$OUT/dfuload.exe" "${objs[@]}" -lsetupapi
"$ROOT/windows/split-symbols.sh" "$OUT/dfuload.exe"
echo "built $OUT/dfuload.exe"
