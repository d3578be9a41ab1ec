#!/usr/bin/env bash
# The shipped files on an independent Windows: dfuload.exe flashes a simulated device through
# dfudrv.sys on Wine, over the virtual USB bus (wine/virtusb), and every step is checked
# against the same step on the stand-in (build/dfuload): the loader's output, and what the
# driver printed to the debugger, line by line (addresses and times aside).
#
# Installs what it needs when missing (as root), builds the Windows files (./run windows) and
# the bus (wine/CMakeLists.txt, in build-wine/bus/), makes a fresh 32-bit prefix in
# build-wine/, installs the bus and then dfudrv.sys through its INF as a user would, and runs
# the cases below.  Exits non-zero when a step or a comparison fails; every Wine command runs
# under a time limit.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
WIN=$ROOT/build-windows
OUT=$ROOT/build-wine
BUS=$OUT/bus            # the bus's build: it stays from one run to the next, as the others do
JOBS=$(nproc 2>/dev/null || echo 2)
STEP_SECONDS=120        # the longest any one Wine command may take

# ---- what it needs, and the files
. "$ROOT/.ci/packages.sh"
need_packages wine wine32:i386 g++-mingw-w64-i686-posix
echo "== building the Windows files (build-windows/), the bus (build-wine/bus/) and the stand-in loaders (build/)"
mkdir -p "$WIN"
"$ROOT/run" windows >"$WIN/run-windows.log" 2>&1 || { cat "$WIN/run-windows.log"; exit 1; }
# The toolchain file counts only when a build folder is first configured.
configure() {   # configure SOURCE DIR TOOLCHAIN [cmake args...]
    local src=$1 dir=$2 toolchain=$3; shift 3
    local args=("$@")
    [ -f "$dir/CMakeCache.txt" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$toolchain.cmake")
    cmake -S "$src" -B "$dir" "${args[@]}" >/dev/null
}
# The bus's device models lock with std::mutex: the cross toolchain's POSIX-thread variant.
configure "$ROOT/wine" "$BUS" mingw-i686 -DDFU_CROSS_THREADS=posix
cmake --build "$BUS" -j "$JOBS" >"$BUS/build.log" 2>&1 || { cat "$BUS/build.log"; exit 1; }
configure "$ROOT" "$ROOT/build" i386 -DCMAKE_BUILD_TYPE=Debug
cmake --build "$ROOT/build" -j "$JOBS" --target dfuload dfuflash >/dev/null

# ---- a fresh prefix
# Wine turns the command line and the file names it is given into UTF-16 by the host's
# character set, and back: UTF-8, whatever the caller's locale, so that the names outside the
# ANSI code page below reach the loader as they are.
export LC_ALL=C.UTF-8
export WINEPREFIX=$OUT/prefix WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
rm -rf "$OUT/prefix" "$OUT/cases"
mkdir -p "$OUT/cases"
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
# One server for the whole run: the bus and the devices on it live in its winedevice.exe,
# which would end with the server a few seconds after the last program.  The services (and
# the drivers in them) write to the log of the command that starts them.
mkdir -p "$WINEPREFIX"
wineserver -p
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
busctl() { timeout "$STEP_SECONDS" wine "$BUS/busctl.exe" "$@"; }

echo "== installing the virtual USB bus, then dfudrv.sys from its INF"
step "installing the bus" wine "$BUS/busctl.exe" install-bus "$BUS/virtusb.inf" || exit 1
# Wine binds a new root device to its driver when the system starts: a restart, as a wizard
# would ask for.  Its services keep their drivers' debugger lines (channel debugstr) in
# build-wine/wine.log; the bus says there which routines it mended.
wineserver -k
wineserver -p
WINEDEBUG=-all,warn+debugstr timeout "$STEP_SECONDS" wineboot >>"$OUT/wine.log" 2>&1
step "starting the bus" wine "$BUS/busctl.exe" wait-bus 30 || exit 1
grep -a -o 'virtusb: .*' "$OUT/wine.log" | sed 's/^/   /' || true
step "adding dfudrv.inf to the system's INF folder" wine "$BUS/busctl.exe" add-driver "$WIN/dfudrv.inf" >/dev/null || exit 1

# ---- the cases: each plugs its device, runs one dfuload command on it, unplugs it, waits for
# the driver's removal and unloads the driver, so that what the driver printed covers its
# whole life, as a stand-in run of the same command does.
EXAMPLE=$ROOT/tools/dfuload/examples/example-firmware.dfu

# One form of a loader's output on both systems: line ends, and the times and rates that
# differ from run to run (a rate or time left the loader shows as "--" when too little time has
# passed to tell: Wine's clock moves in steps of milliseconds).
normalize_output() {
    tr -d '\r' | sed -E 's/([0-9]+|--):([0-9]{2}|--) left/<t> left/g; s/[0-9]+(\.[0-9]+)? (B|KiB|MiB|GiB)\/s/<rate>/g; s/\(--\)/(<rate>)/g; s/  --  /  <rate>  /g; s/[0-9]+(\.[0-9]+)? s\b/<t> s/g'
}
# What the driver printed, a line per line of text as a debugger shows it, the empty ones left
# out; addresses (five or more hexadecimal digits) masked.  Wine names device interfaces in
# lower case.
normalize_debugger() {
    tr -d '\r' | grep -v '^$' | sed -E 's/\<(0x)?[0-9a-fA-F]{5,8}\>/<addr>/g; s/(\\\?\?\\[^ ]*)/\L\1/g' |
        without_departure_polls || true
}
# After a detach or a port cycle the loader asks the driver whether the device is still there
# (IOCTL_ABORT_COM) until it has left: how often, and where among the lines of the departure a
# question and its refusal fall, depends on the moment the departure comes, on either system.
# So those questions and refusals are left out, up to the next device's arrival.
without_departure_polls() {
    awk '/^IOCTL_(DFU_DETACH|RESET_PORT) *$/ { polling = 1 }
         /^AddDevice$/ { polling = 0 }
         polling && (/^IOCTL_ABORT_COM : / || /^!!! STATUS_(DELETE_PENDING|DEVICE_NOT_CONNECTED) !!!$/) { next }
         { print }'
}

# Two known differences of Wine's Plug and Play manager, left out of the stand-in's lines:
# - it asks a started device's stack for its capabilities no more (the platform does, after the
#   start): the driver's answer to that request goes;
# - it never unloads a function driver whose last device has gone (the platform does, and loads
#   it again for the next device): the driver's entry's lines after the first go.
without_wine_differences() {
    awk '/ Irp : <addr> Start Process/ && !skipping { held = $0; next }
         held != "" { if ($0 ~ /IRP_MN_QUERY_CAPABILITIES/) skipping = 1; else print held; held = "" }
         skipping { if ($0 ~ / Irp : <addr> End Process/) skipping = 0; next }
         /^VARNOKDFU Version / { if (entered++) next }
         { print }
         END { if (held != "") print held }'
}

compare() {   # compare WHAT EXPECTED ACTUAL
    if ! diff -u "$2" "$3" >"$3.diff"; then
        fail "$1 (diff in ${3#$ROOT/}.diff)"
        head -20 "$3.diff"
    fi
}

# run_case [--example] NAME SIM [arguments...]: the same command of dfuload (or, with --example,
# of the example loader in C, dfuflash) on the stand-in and on Wine, in a folder that holds the
# example image (as IMAGE when that is set, else under its own name).
run_case() {
    local program=dfuload linux=$ROOT/build/dfuload
    if [ "$1" = --example ]; then
        program=dfuflash linux=$ROOT/build/examples/dfuflash
        shift
    fi
    local name=$1 sim=$2; shift 2
    local dir=$OUT/cases/$name port rc
    mkdir -p "$dir/linux" "$dir/wine"
    cp "$EXAMPLE" "$dir/linux/${IMAGE:-}"
    cp "$EXAMPLE" "$dir/wine/${IMAGE:-}"
    echo "-- $name: $program ${sim:+--sim $sim }$*"
    (cd "$dir/linux" && "$linux" ${sim:+--sim "$sim"} --debugger ../linux.debugger "$@" >../linux.out 2>../linux.err; echo $? >../linux.rc) || true

    busctl take-debug "$dir/before.debugger" >/dev/null     # what was printed between cases
    port=$(busctl plug "$sim" | tr -d '\r') || { fail "$name: plugging the device"; return; }
    busctl wait "$port" started 1 30 || { fail "$name: the driver did not start on the device"; return; }
    rc=0
    (cd "$dir/wine" && timeout "$STEP_SECONDS" wine "$WIN/$program.exe" "$@" >../wine.out 2>../wine.err) || rc=$?
    echo "$rc" >"$dir/wine.rc"
    [ "$rc" -ne 124 ] || fail "$name: $program.exe did not end in time"
    [ "$rc" -eq 0 ] || tr -d '\r' <"$dir/wine.err" | grep -v '%' | sed "s/^/   exit $rc: /"
    finish_case "$name" "$port"
    for f in out err; do
        normalize_output <"$dir/linux.$f" >"$dir/linux.$f.n"
        normalize_output <"$dir/wine.$f" >"$dir/wine.$f.n"
        compare "$name: the loader's std$f" "$dir/linux.$f.n" "$dir/wine.$f.n"
    done
    compare "$name: the loader's exit code" "$dir/linux.rc" "$dir/wine.rc"
    normalize_debugger <"$dir/linux.debugger" | without_wine_differences >"$dir/linux.debugger.n"
    normalize_debugger <"$dir/wine.debugger" >"$dir/wine.debugger.n"
    compare "$name: the driver's debugger output" "$dir/linux.debugger.n" "$dir/wine.debugger.n"
}

# The device leaves, the driver's removal ends, and the driver is unloaded (its unload routine
# runs); then what it printed is taken.
finish_case() {   # finish_case NAME PORT
    local dir=$OUT/cases/$1
    busctl unplug "$2" || fail "$1: unplugging the device"
    busctl wait "$2" removed 0 30 || fail "$1: the driver's removal"
    busctl unload dfudrv || fail "$1: unloading dfudrv"
    busctl take-debug "$dir/wine.debugger" || fail "$1: taking the debugger output"
}

# A device pulled out while the loader has it open, in the middle of a download: the loader
# must say so and fail, and the driver's removal must end once the handle is closed.  The
# stand-in has no such moment on its command line, so only the Wine side is checked.
unplug_while_open() {
    local dir=$OUT/cases/unplug port rc=0 pid
    mkdir -p "$dir/wine"
    cp "$EXAMPLE" "$dir/wine/"
    echo "-- unplug: dfuload --sim mode=dfu,poll=100 download example-firmware.dfu, unplugged after 1 s"
    port=$(busctl plug "mode=dfu,poll=100" | tr -d '\r') || { fail "unplug: plugging the device"; return; }
    busctl wait "$port" started 1 30 || { fail "unplug: the driver did not start on the device"; return; }
    (cd "$dir/wine" && exec timeout "$STEP_SECONDS" wine "$WIN/dfuload.exe" download example-firmware.dfu >../wine.out 2>../wine.err) &
    pid=$!
    sleep 1
    busctl unplug "$port" || fail "unplug: unplugging the device"
    wait "$pid" || rc=$?
    tr -d '\r' <"$dir/wine.err" | grep -v '%' | sed 's/^/   /'
    [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || fail "unplug: dfuload.exe ended with $rc"
    busctl wait "$port" removed 0 30 || fail "unplug: the driver's removal"
    busctl unload dfudrv || fail "unplug: unloading dfudrv"
    busctl take-debug "$dir/wine.debugger" || fail "unplug: taking the debugger output"
}

echo "== cases"
run_case list "" list
# The file Wine's installation put in place is the one the Windows build made.
installed=$WINEPREFIX/drive_c/windows/system32/drivers/dfudrv.sys
if [ "$(sha256sum <"$installed")" = "$(sha256sum <"$WIN/dfudrv.sys")" ]; then
    echo "   dfudrv.sys as installed is the build's: sha256 $(sha256sum <"$WIN/dfudrv.sys" | cut -c1-64)"
else
    fail "dfudrv.sys as installed differs from the build's"
fi
run_case info "" info
run_case download "" --verify download example-firmware.dfu
run_case upload "mode=dfu,image=6000" upload upload.bin
run_case stall "mode=dfu,stall-at=5" download example-firmware.dfu
run_case hang "mode=dfu,hang-at=5" --timeout 5 download example-firmware.dfu
run_case self-detach "attrs=0f" download example-firmware.dfu
run_case late "mode=dfu,delay-at=4:300" download example-firmware.dfu
run_case short "mode=dfu,short-at=4:3" download example-firmware.dfu
run_case --example example "" example-firmware.dfu
run_case --example example-stall "mode=dfu,stall-at=5" example-firmware.dfu
# File names outside the ANSI code page, which the loader opens, creates and shows by the
# wide-character API: the output compared shows each name as it is.
IMAGE=прошивка.dfu run_case cyrillic "mode=dfu" --verify download прошивка.dfu
IMAGE=固件.dfu run_case cjk "mode=dfu" --verify download 固件.dfu
run_case upload-unicode "mode=dfu,image=6000" upload 固件-прошивка.bin
unplug_while_open
for upload in upload/upload.bin upload-unicode/固件-прошивка.bin; do
    if ! cmp -s "$OUT/cases/${upload%%/*}/linux/${upload#*/}" "$OUT/cases/${upload%%/*}/wine/${upload#*/}"; then
        fail "${upload%%/*}: the files read back differ"
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "== $failures failed (the run's files are in build-wine/)"
    exit 1
fi
echo "== all passed"
