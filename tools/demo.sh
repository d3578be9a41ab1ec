#!/usr/bin/env bash
# The main job, as a person runs it: flash the example firmware image into the default simulated
# DFU device through the driver, with verification, on a stand-in machine whose clock follows the
# host's, so the progress can be watched; then the same machine runs the shipped driver file.
# Called by ./run demo with the build folder, after the real-platform build.
set -euo pipefail
BUILD=${1:?usage: demo.sh BUILD_DIR}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMAGE=$ROOT/tools/dfuload/examples/example-firmware.dfu
TRACE=$BUILD/demo-trace.txt
DEBUGGER=$BUILD/demo-debugger.txt
CAPTURE=$BUILD/demo-usb.pcap

cd "$(dirname "$IMAGE")"

# Shows a command as it is run (the build's program under its plain name), then runs it.
run() {
    local shown=("dfuload" "${@:2}")
    echo "\$ ${shown[*]}"
    "$@"
}

run "$BUILD/dfuload" list
echo
status=0
run "$BUILD/dfuload" --realtime --verify --trace "$TRACE" --debugger "$DEBUGGER" --capture "$CAPTURE" \
    download "$(basename "$IMAGE")" || status=$?
echo
echo "The driver's trace records (decoded): $TRACE ($(wc -l <"$TRACE") lines)"
echo "The kernel-debugger lines:            $DEBUGGER ($(wc -l <"$DEBUGGER") lines)"
echo "The USB traffic, for Wireshark:       $CAPTURE ($(stat -c %s "$CAPTURE") bytes; see the README)"
echo
# The same machine with the driver file that ships (./run windows), loaded as the platform loads it.
SYS=$ROOT/build-windows/dfudrv.sys
run "$BUILD/dfuload" --driver "$SYS" --sim mode=dfu info || status=$?
exit $status
