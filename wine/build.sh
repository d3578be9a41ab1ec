#!/usr/bin/env bash
# Builds the Wine run's own files into build-windows/wine/: the virtual USB bus driver
# (virtusb.sys, with the device models of hardware/) and its control program (busctl.exe).
# Test files only: nothing here ships or goes into dfudrv.inf.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
OUT=$ROOT/build-windows/wine
TARGET=i686-w64-mingw32
SYSROOT=/usr/$TARGET
# The device models lock with std::mutex: the toolchain's POSIX-thread variant has it.
CXX=$TARGET-g++-posix
mkdir -p "$OUT/obj"

COMMON=(-std=gnu++20 -O2 -g -Wall -Wno-unknown-pragmas -Wno-unused-parameter -Wno-multichar)
# The models see the cable (<platform/usbdevice.h>) and the DFU protocol header; the bus sees
# the toolchain's kernel headers besides.
MODEL_FLAGS=("${COMMON[@]}" -I"$ROOT/hardware" -I"$ROOT/platform/usb/include-cable" -I"$ROOT/driver/include")
BUS_FLAGS=(-D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset -I"$SYSROOT/include/ddk" "${MODEL_FLAGS[@]}" -I"$ROOT/wine/virtusb")

objs=()
compile() {   # compile SOURCE FLAGS...
    local src=$1; shift
    local obj="$OUT/obj/$(basename "${src%.cpp}").o"
    "$CXX" "$@" -c "$src" -o "$obj"
    objs+=("$obj")
}
for src in "$ROOT"/hardware/*.cpp "$ROOT"/platform/usb/usbdevice.cpp; do
    compile "$src" "${MODEL_FLAGS[@]}"
done
for src in "$ROOT"/wine/virtusb/*.cpp; do
    compile "$src" "${BUS_FLAGS[@]}"
done
# A driver image whose C++ runtime comes from msvcrt and a static libstdc++; Wine calls its
# entry as a DLL's too (see bus.cpp).
"$CXX" -shared -Wl,--subsystem,native -Wl,--entry,_BusEntry@8 -static -static-libgcc -static-libstdc++ \
       -o "$OUT/virtusb.sys" "${objs[@]}" -lntoskrnl -lhal
cp "$ROOT/wine/virtusb/virtusb.inf" "$OUT/"

"$CXX" "${COMMON[@]}" -municode -I"$ROOT/wine/virtusb" -I"$ROOT/driver/include" -static \
       -o "$OUT/busctl.exe" "$ROOT"/wine/busctl/*.cpp -lsetupapi -lnewdev
