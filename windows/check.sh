#!/usr/bin/env bash
# check.sh DIR - inspects the real-platform build and fails when the driver file drifts from
# what Windows 2000/XP loads: native subsystem, entry point DriverEntry, imports only from
# ntoskrnl.exe, hal.dll and usbd.sys, an INIT section that is discardable, a pageable PAGE
# section, the image flags of a driver, and the version resource; both binaries stripped with
# their symbol files beside them; the INF's line endings and the files it names.
set -euo pipefail
DIR=$1
SYS=$DIR/dfudrv.sys
INF=$DIR/dfudrv.inf
OBJDUMP=i686-w64-mingw32-objdump
HERE=$(dirname "$0")
fail=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }

headers=$($OBJDUMP -p "$SYS")
fileinfo=$($OBJDUMP -f "$SYS")
check "PE32 for i386"                  "grep -q 'file format pei-i386' <<<\"\$fileinfo\""
check "native subsystem"               "grep -Eq '^Subsystem[[:space:]]+00000001' <<<\"\$headers\""
check "not a DLL (IMAGE_FILE_DLL clear)" \
      "(( (0x\$(awk '/^Characteristics/ {print \$2}' <<<\"\$headers\" | sed 's/^0x//') & 0x2000) == 0 ))"
check "DllCharacteristics IMAGE_DLLCHARACTERISTICS_WDM_DRIVER" \
      "grep -Eq '^DllCharacteristics[[:space:]]+00002000' <<<\"\$headers\""
# Stripped, the symbols beside them: the symbol checks read the symbol file.
for image in "$SYS" "$DIR/dfuload.exe"; do
    [ -f "$image" ] || continue
    name=$(basename "$image")
    check "$name is stripped"          "$OBJDUMP -t '$image' | grep -q 'no symbols' && ! $OBJDUMP -h '$image' | grep -q ' \\.debug_'"
    check "$name.debug beside it, named in .gnu_debuglink" \
          "[ -s '$image.debug' ] && $OBJDUMP -s -j .gnu_debuglink '$image' | grep -q '$(printf '%s' "$name.debug" | head -c 12)'"
done
SYMBOLS=$SYS.debug
entry=$(awk '/^AddressOfEntryPoint/ {print $2}' <<<"$headers")
check "entry point is DriverEntry"     "[ \"\$(perl '$HERE/pe-sections.pl' '$SYMBOLS' --symbol-rva DriverEntry '$OBJDUMP')\" = $entry ]"
dlls=$(grep -E '^[[:space:]]*DLL Name:' <<<"$headers" | awk '{print tolower($3)}' | sort -u | tr '\n' ' ')
check "imports only ntoskrnl.exe, hal.dll, usbd.sys ($dlls)" \
      "[ -z \"\$(tr ' ' '\n' <<<\"\$dlls\" | grep -vE '^(ntoskrnl\\.exe|hal\\.dll|usbd\\.sys)?$')\" ]"
sections=$($OBJDUMP -h "$SYS")
check "INIT section present"           "grep -Eq '[[:space:]]INIT[[:space:]]' <<<\"\$sections\""
check "PAGE section present"           "grep -Eq '[[:space:]]PAGE[[:space:]]' <<<\"\$sections\""
check "INIT is discardable"            "perl '$(dirname "$0")/pe-sections.pl' '$SYS' | grep -Eq '^INIT .*discardable'"
check "DriverEntry lives in INIT"      "perl '$HERE/pe-sections.pl' '$SYMBOLS' --symbol-section DriverEntry '$OBJDUMP' | grep -qx INIT"
check "UsbAddDevice lives in PAGE"     "perl '$HERE/pe-sections.pl' '$SYMBOLS' --symbol-section UsbAddDevice '$OBJDUMP' | grep -qx PAGE"
check "completion routine is resident" "perl '$HERE/pe-sections.pl' '$SYMBOLS' --symbol-section Usb_SimpleReadWrite_Complete '$OBJDUMP' | grep -qx .text"
for s in 'FileVersion=2.1.0.2' 'ProductVersion=2.0.0.5' 'LegalTrademarks=' 'PrivateBuild=' 'SpecialBuild='; do
    check "version string $s"          "perl '$(dirname "$0")/pe-version.pl' '$SYS' | grep -qx '$s'"
done
check "fixed version 2.0.0.1, OS 4, type 2, flags 0/0x3F, 0809/04B0, filed under 0809" \
      "perl '$(dirname "$0")/pe-version.pl' '$SYS' | grep -qx 'fixed file=2.0.0.1 product=2.0.0.1 flagsmask=0x3f flags=0x0 os=0x4 type=0x2 translation=0809/04b0 resource-language=0809'"
check "INF has CRLF line endings"      "[ -s '$INF' ] && ! grep -q \$'[^\\r]\$' '$INF' && ! grep -q '^\$' '$INF'"
catalog=$(grep -i '^[[:space:]]*CatalogFile' "$INF" | sed 's/.*=[[:space:]]*//; s/[[:space:]\r]*$//' || true)
check "INF names no catalog that is not shipped (${catalog:-none})" "[ -z '$catalog' ] || [ -f '$DIR/$catalog' ]"
check "INF lists the models for Windows 2000 and XP" "grep -q '^\\[Models\\]' '$INF' && grep -q '^\\[Models.NTx86\\]' '$INF'"
if [ -f "$DIR/dfuload.exe" ]; then
    exe=$($OBJDUMP -p "$DIR/dfuload.exe")
    check "dfuload.exe is a Win32 console program" "grep -Eq '^Subsystem[[:space:]]+00000003' <<<\"\$exe\""
    exedlls=$(grep -E '^[[:space:]]*DLL Name:' <<<"$exe" | awk '{print tolower($3)}' | sort -u | tr '\n' ' ')
    check "dfuload.exe imports only system DLLs ($exedlls)" \
          "[ -z \"\$(tr ' ' '\n' <<<\"\$exedlls\" | grep -vE '^(kernel32\\.dll|msvcrt\\.dll|setupapi\\.dll)?$')\" ]"
fi
exit $fail
