#!/usr/bin/env bash
# check.sh DIR - inspects the real-platform build and fails when the driver file drifts from
# what Windows 2000/XP loads: native subsystem, entry point DriverEntry, imports only from
# ntoskrnl.exe, hal.dll and usbd.sys, an INIT section that is discardable, a pageable PAGE
# section, and the version resource strings.
set -euo pipefail
DIR=$1
SYS=$DIR/dfudrv.sys
OBJDUMP=i686-w64-mingw32-objdump
fail=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }

headers=$($OBJDUMP -p "$SYS")
fileinfo=$($OBJDUMP -f "$SYS")
disassembly=$($OBJDUMP -d "$SYS")
check "PE32 for i386"                  "grep -q 'file format pei-i386' <<<\"\$fileinfo\""
check "native subsystem"               "grep -Eq '^Subsystem[[:space:]]+00000001' <<<\"\$headers\""
entry=$(awk '/^AddressOfEntryPoint/ {print $2}' <<<"$headers")
base=$(awk '/^ImageBase/ {print $2}' <<<"$headers")
entry_va=$(printf '%08x' $((0x$entry + 0x$base)))
check "entry point is DriverEntry"     "grep -Eq '^$entry_va <_?DriverEntry(@8)?>:' <<<\"\$disassembly\""
dlls=$(grep -E '^[[:space:]]*DLL Name:' <<<"$headers" | awk '{print tolower($3)}' | sort -u | tr '\n' ' ')
check "imports only ntoskrnl.exe, hal.dll, usbd.sys ($dlls)" \
      "[ -z \"\$(tr ' ' '\n' <<<\"\$dlls\" | grep -vE '^(ntoskrnl\\.exe|hal\\.dll|usbd\\.sys)?$')\" ]"
sections=$($OBJDUMP -h "$SYS")
check "INIT section present"           "grep -Eq '[[:space:]]INIT[[:space:]]' <<<\"\$sections\""
check "PAGE section present"           "grep -Eq '[[:space:]]PAGE[[:space:]]' <<<\"\$sections\""
check "INIT is discardable"            "perl '$(dirname "$0")/pe-sections.pl' '$SYS' | grep -Eq '^INIT .*discardable'"
check "DriverEntry lives in INIT"      "perl '$(dirname "$0")/pe-sections.pl' '$SYS' --symbol-section DriverEntry '$OBJDUMP' | grep -qx INIT"
check "UsbAddDevice lives in PAGE"     "perl '$(dirname "$0")/pe-sections.pl' '$SYS' --symbol-section UsbAddDevice '$OBJDUMP' | grep -qx PAGE"
check "completion routine is resident" "perl '$(dirname "$0")/pe-sections.pl' '$SYS' --symbol-section Usb_SimpleReadWrite_Complete '$OBJDUMP' | grep -qx .text"
for s in 'FileVersion=2.1.0.2' 'ProductVersion=2.0.0.5' 'LegalTrademarks=' 'PrivateBuild=' 'SpecialBuild='; do
    check "version string $s"          "perl '$(dirname "$0")/pe-version.pl' '$SYS' | grep -qx '$s'"
done
check "fixed version 2.0.0.1, OS 4, type 2, flags 0/0x3F, 0809/04B0" \
      "perl '$(dirname "$0")/pe-version.pl' '$SYS' | grep -qx 'fixed file=2.0.0.1 product=2.0.0.1 flagsmask=0x3f flags=0x0 os=0x4 type=0x2 translation=0809/04b0'"
if [ -f "$DIR/dfuload.exe" ]; then
    exe=$($OBJDUMP -p "$DIR/dfuload.exe")
    check "dfuload.exe is a Win32 console program" "grep -Eq '^Subsystem[[:space:]]+00000003' <<<\"\$exe\""
    exedlls=$(grep -E '^[[:space:]]*DLL Name:' <<<"$exe" | awk '{print tolower($3)}' | sort -u | tr '\n' ' ')
    check "dfuload.exe imports only system DLLs ($exedlls)" \
          "[ -z \"\$(tr ' ' '\n' <<<\"\$exedlls\" | grep -vE '^(kernel32\\.dll|msvcrt\\.dll|setupapi\\.dll)?$')\" ]"
fi
exit $fail
