#!/usr/bin/env bash
# The real-platform build: dfudrv.sys (32-bit x86 kernel driver for Windows 2000/XP) and
# dfuload.exe (the loader, Win32), from the same sources as the stand-in build, with the
# mingw-w64 i686 cross toolchain and its own kernel headers and import libraries.  Both ship
# stripped, their symbols in a file beside them (NAME.debug, named in the image's .gnu_debuglink
# section, where debuggers look for it).  Then checks the files: native subsystem, entry point,
# imports, sections, image flags, version resource, the INF.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
OUT=$ROOT/build-windows
TARGET=i686-w64-mingw32
SYSROOT=/usr/$TARGET

missing=()
for p in g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev libcli11-dev nlohmann-json3-dev; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "missing packages: ${missing[*]} (run as root)" >&2; exit 1; }
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

CXX=$TARGET-g++
WINDRES=$TARGET-windres
mkdir -p "$OUT/obj"

# ---- the driver
DRIVER_FLAGS=(-std=gnu++20 -O2 -g -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
              -fno-stack-protector -fno-threadsafe-statics -ffreestanding -mno-stack-arg-probe
              -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset
              -I"$ROOT/windows/include" -I"$SYSROOT/include/ddk" -I"$ROOT/driver" -I"$ROOT/driver/include"
              -Wall -Wno-unknown-pragmas -Wno-unused-parameter)
objs=()
for src in "$ROOT"/driver/*.cpp; do
    obj="$OUT/obj/$(basename "${src%.cpp}").o"
    "$CXX" "${DRIVER_FLAGS[@]}" -c "$src" -o "$obj"
    objs+=("$obj")
done
"$WINDRES" -I"$SYSROOT/include" -i "$ROOT/windows/dfudrv.rc" -o "$OUT/obj/dfudrv.res.o"
"$CXX" -shared -nostdlib -nostartfiles -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8 \
       -Wl,--image-base,0x10000 -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000 \
       -Wl,--enable-stdcall-fixup -Wl,--exclude-all-symbols -o "$OUT/dfudrv.sys" "${objs[@]}" "$OUT/obj/dfudrv.res.o" \
       -lntoskrnl -lhal -lusbd -lgcc
"$ROOT/windows/split-symbols.sh" "$OUT/dfudrv.sys"
# The image flags of a driver, the INIT section discardable, and the checksum, last.
perl "$ROOT/windows/pe-fixup.pl" "$OUT/dfudrv.sys"
cp "$ROOT/windows/dfudrv.inf" "$OUT/"

# ---- the loader
if [ -x "$ROOT/tools/dfuload/build-win32.sh" ]; then
    "$ROOT/tools/dfuload/build-win32.sh" "$OUT"
fi

# ---- the example loader for people who write their own (plain C; msvcrt.dll is the system's)
"$TARGET-gcc" -std=c99 -O2 -s -Wall -Wextra -Wno-unused-parameter -D_WIN32_WINNT=0x0500 \
    -I"$ROOT/driver/include" -o "$OUT/dfuflash.exe" "$ROOT/examples/dfuflash.c" -lsetupapi

"$ROOT/windows/check.sh" "$OUT"
echo "built: $(cd "$OUT" && ls dfudrv.sys dfudrv.inf dfuload.exe dfuflash.exe 2>/dev/null | tr "\n" " ")"
