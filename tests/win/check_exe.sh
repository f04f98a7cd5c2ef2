#!/usr/bin/env bash
# Checks a Windows executable: it imports only known DLLs, which Windows always takes from its
# system folder (so no C++ runtime, libgcc, winpthread or comctl32 DLL that could lie beside it),
# and has ASLR and DEP on (and high-entropy ASLR on x86_64).
#   check_exe.sh OBJDUMP EXE x86_64|i686
set -euo pipefail
objdump=$1 exe=$2 arch=$3
allowed='^(KERNEL32|USER32|GDI32|ADVAPI32|COMDLG32|SETUPAPI|SHELL32|SHLWAPI|OLE32|OLEAUT32|IMM32|RPCRT4|WS2_32|msvcrt)\.dll$'
headers=$("$objdump" -p "$exe")
status=0
while read -r dll; do
    if ! grep -Eqi "$allowed" <<<"$dll"; then
        echo "$exe imports $dll, which is not a known DLL" >&2
        status=1
    fi
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
flags=$((16#$(sed -n 's/^DllCharacteristics\s*//p' <<<"$headers")))
want=$((0x0040 | 0x0100)) # dynamic base, NX compatible
[ "$arch" = x86_64 ] && want=$((want | 0x0020)) # high-entropy VA
if [ $((flags & want)) -ne "$want" ]; then
    printf '%s: DllCharacteristics 0x%04x lacks 0x%04x\n' "$exe" "$flags" "$want" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "$exe: known DLLs only; DllCharacteristics 0x$(printf '%04x' "$flags")"
exit "$status"
