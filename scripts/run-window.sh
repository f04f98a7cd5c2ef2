#!/usr/bin/env bash
# Opens the real Update.exe under Wine on the current display, with the simulated camera plugged
# in as "Talvor USB-Serial Communications Port (COM7)". Press "Update" and watch; close the window
# to end. Expects the win64 preset's Update.exe and the linux preset's devsim to be built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
exe=$root/build/win64/app/Update.exe
devsim=$root/build/linux/tools/devsim/devsim
[ -x "$devsim" ] && [ -f "$exe" ] || { echo "run-window: build the win64 and linux presets first" >&2; exit 1; }

# shellcheck source=wine-env.sh
source scripts/wine-env.sh
work=$(mktemp -d)
sim=
cleanup() {
    [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
    kx_wine_stop
    rm -rf "$work"
}
trap cleanup EXIT
kx_wine_start

received=$work/received.bin
"$devsim" --link "$WINEPREFIX/dosdevices/com7" --output "$received" --count 0 >"$work/devsim.log" 2>&1 &
sim=$!
key='HKEY_LOCAL_MACHINE\System\CurrentControlSet\Enum\USB\VID_1234&PID_5678\0001'
# ClassGUID goes last: the device is listed as soon as it has one.
printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' "[$key]" \
    '"FriendlyName"="Talvor USB-Serial Communications Port (COM7)"' \
    '"DeviceDesc"="Talvor USB-Serial Communications Port"' '"Mfg"="Talvor"' '"Class"="Ports"' \
    '"ClassGUID"="{4D36E978-E325-11CE-BFC1-08002BE10318}"' '' "[$key\\Device Parameters]" \
    '"PortName"="COM7"' | iconv -f UTF-8 -t UTF-16 >"$work/device.reg"
wine regedit /S "$work/device.reg"

echo "Kestrix UPDATER is open on $DISPLAY with the simulated camera on COM7; close its window to end."
mkdir -p "$work/cwd"
(cd "$work/cwd" && wine "$exe") || true

kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
sim=
grep '^devsim: received' "$work/devsim.log" || echo "The simulated camera received no update."
if [ -f "$received" ]; then
    if cmp -s "$received" res/TolmUpdate.bin; then
        echo "The simulated camera holds the embedded image byte for byte."
    else
        echo "The simulated camera's last update differs from the embedded image." >&2
        exit 1
    fi
fi
