#!/usr/bin/env bash
# Lists every #include that crosses into a layer its file may not use, and fails on any.
#
#   tools/check-layers.sh [ROOT]
#
# Each source file belongs to one layer (by its path, below).  An include is resolved as the
# compiler would find it: beside the file for "quoted" names, then in the project's include
# folders; a name found in none of them is a system or library header and is not checked.  The
# layer of the header found must be the file's own or one the file's layer may use.  The build
# gives each layer's target only the include paths it may use; this check also catches what
# an include path lets through (a header beside another in the same folder, a relative path).
set -euo pipefail
ROOT=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$ROOT"

# Where the compiler looks, in order, after the including file's own folder.
INCLUDE_DIRS=(driver/include driver platform/include platform usermode/include hardware tracedrv
              tracerecord machine tools tests/support tests fuzz)

# The layer of a file, by its path.
layer_of() {
    case "$1" in
        driver/include/*)                     echo driver-public ;;
        driver/*)                             echo driver ;;
        platform/include/platform/machine.h)  echo kernel ;;
        platform/include/platform/ntsystem.h) echo system-services ;;
        platform/include/platform/pnp.h)      echo pnp ;;
        platform/include/platform/usbbus.h)   echo usb ;;
        platform/include/platform/usbdevice.h|platform/usb/usbdevice.cpp) echo cable ;;
        platform/include/usb100.h)            echo usb-standard ;;
        platform/include/*)                   echo ddk ;;
        platform/kernel/*)                    echo kernel ;;
        platform/pnp/*)                       echo pnp ;;
        platform/usb/*)                       echo usb ;;
        hardware/*)                           echo hardware ;;
        tracerecord/*)                        echo tracerecord ;;
        tracedrv/*)                           echo tracedrv ;;
        usermode/include/*)                   echo usermode-api ;;
        usermode/*)                           echo usermode ;;
        machine/*)                            echo machine ;;
        tools/dfuload/simhost.*)              echo loader-sim ;;
        tools/dfuload/win32/*)                echo loader-win32 ;;
        tools/dfuload/*)                      echo loader ;;
        tools/tracemon/*)                     echo tracemon ;;
        tests/support/*)                      echo testsupport ;;
        fuzz/*)                               echo fuzz ;;
        tests/*)                              echo tests ;;
        bench/*)                              echo bench ;;
        *)                                    echo unknown ;;
    esac
}

# The layers each layer may use besides itself.
may_use() {
    case "$1" in
        ddk)             echo "usb-standard" ;;
        usb-standard)    echo "ddk" ;;
        driver-public)   echo "ddk" ;;
        driver)          echo "ddk driver-public" ;;
        cable)           echo "" ;;
        system-services) echo "ddk" ;;
        kernel)          echo "ddk system-services" ;;
        pnp)             echo "ddk kernel" ;;
        usb)             echo "ddk kernel pnp cable" ;;
        hardware)        echo "cable driver-public" ;;
        tracerecord)     echo "" ;;
        tracedrv)        echo "ddk kernel tracerecord" ;;
        usermode-api)    echo "ddk" ;;
        usermode)        echo "ddk usermode-api system-services" ;;
        machine)         echo "ddk kernel pnp usb cable hardware tracedrv tracerecord driver-public" ;;
        loader)          echo "usermode-api driver-public usb-standard" ;;
        loader-win32)    echo "loader usermode-api" ;;
        loader-sim)      echo "loader machine" ;;
        tracemon)        echo "tracerecord" ;;
        # The test support boots machines and looks at them from every side, but as a program
        # sees the driver: through its public headers.
        testsupport)     echo "ddk kernel system-services pnp usb cable hardware tracedrv tracerecord
                               usermode-api usermode machine driver-public loader loader-sim" ;;
        # The fuzz targets drive the assembled machine as a program and a device would.
        fuzz)            echo "ddk kernel pnp usb cable hardware tracedrv tracerecord usermode-api machine
                               driver-public loader" ;;
        # Tests look inside the layer they test; the benchmarks time the layers they measure.
        tests|bench)     echo "*" ;;
        *)               echo "" ;;
    esac
}

# The project file an include names, or nothing for a system header.
resolve() {   # resolve FILE NAME QUOTED
    local file=$1 name=$2 quoted=$3 dir candidate
    if [ "$quoted" = 1 ]; then
        candidate=$(dirname "$file")/$name
        if [ -f "$candidate" ]; then
            case "$candidate" in
                *..*) realpath -m --relative-to="$ROOT" "$candidate" ;;
                *)    echo "$candidate" ;;
            esac
            return
        fi
    fi
    for dir in "${INCLUDE_DIRS[@]}"; do
        if [ -f "$dir/$name" ]; then echo "$dir/$name"; return; fi
    done
}

crossings=0
files=$(find driver platform hardware tracerecord tracedrv usermode machine tools tests bench fuzz \
             -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]*)[>"]'
for file in $files; do
    from=$(layer_of "$file")
    read -r -a uses <<<"$(may_use "$from" | tr '\n' ' ')"
    allowed=" ${uses[*]:-} "
    # The platform's headers come with its USB standard header.
    case "$allowed" in *" ddk "*) allowed="$allowed usb-standard " ;; esac
    [ "$allowed" = " * " ] && continue
    line=0
    while IFS= read -r text; do
        line=$((line + 1))
        [[ $text =~ $include_line ]] || continue
        quoted=0
        [ "${BASH_REMATCH[1]}" = '"' ] && quoted=1
        target=$(resolve "$file" "${BASH_REMATCH[2]}" "$quoted")
        [ -n "$target" ] || continue
        to=$(layer_of "$target")
        [ "$to" = "$from" ] && continue
        case "$allowed" in *" $to "*) continue ;; esac
        echo "$file:$line: $from includes $target ($to), which it may not use"
        crossings=$((crossings + 1))
    done < "$file"
done

if [ "$crossings" -gt 0 ]; then
    echo "check-layers: $crossings include(s) cross a layer" >&2
    exit 1
fi
echo "check-layers: every include stays within what its layer may use"
