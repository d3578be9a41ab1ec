#!/usr/bin/env bash
# split-symbols.sh IMAGE - moves the symbols and debug information of a PE image into IMAGE.debug
# beside it, strips the image, and names the symbol file in the image's .gnu_debuglink section
# (with its CRC), where debuggers look for it.
set -euo pipefail
IMAGE=$1
OBJCOPY=${OBJCOPY:-i686-w64-mingw32-objcopy}
"$OBJCOPY" --only-keep-debug "$IMAGE" "$IMAGE.debug"
# The link is made in the image's folder, so that it holds the file's name without a path.
(cd "$(dirname "$IMAGE")" && "$OBJCOPY" --strip-all --add-gnu-debuglink="$(basename "$IMAGE").debug" "$(basename "$IMAGE")")
