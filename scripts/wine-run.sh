#!/usr/bin/env bash
# Runs a command (typically ctest for a Windows build) in a private Wine prefix with one
# persistent wineserver and the test COM ports in place, then tears everything down.
#
#   scripts/wine-run.sh [--xvfb] COMMAND [ARG...]
#   scripts/wine-run.sh ctest --preset win64
#
# COM ports of the run (the Windows tests read their numbers from the environment):
#   COM9 and COM12   one pseudo-terminal whose far end echoes every byte (KESTRIX_ECHO_PORT,
#                    KESTRIX_ECHO_PORT_LONG): the short and the long device name
#   COM13            a pseudo-terminal that hangs up on the first byte written (KESTRIX_HANGUP_PORT)
#   COM14            a pseudo-terminal that echoes half a second late (KESTRIX_DELAY_PORT)
#   COM15            a pseudo-terminal whose far end reads nothing (KESTRIX_STALL_PORT)
#   COM6             /dev/null, a device that is no serial line (KESTRIX_NOT_SERIAL_PORT)
#   COM7             absent (KESTRIX_ABSENT_PORT)
# --xvfb starts a private X server for programs that show windows.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine-env.sh
source "$here/wine-env.sh"

use_xvfb=0
if [ "${1:-}" = "--xvfb" ]; then
    use_xvfb=1
    shift
fi
if [ $# -eq 0 ]; then
    echo "usage: $0 [--xvfb] COMMAND [ARG...]" >&2
    exit 2
fi

helpers=()
xvfb_pid=

teardown() {
    local pid
    for pid in "${helpers[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${helpers[@]}"; do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    done
    kx_wine_stop
    if [ -n "$xvfb_pid" ]; then
        kill -TERM "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
}
trap teardown EXIT
trap 'exit 130' INT TERM

# Starts one pseudo-terminal helper and waits until its links are in place.
start_pty() {
    local mode=$1 ready
    shift
    ready=$(mktemp -u "$KX_WINE_RUN_DIR/pty-$mode.XXXXXX")
    # Started without job control and with no terminal of ours, so it can own the pty.
    python3 "$here/wine-pty.py" "$mode" "$@" --ready "$ready" </dev/null &
    for _ in $(seq 100); do
        [ -s "$ready" ] && break
        sleep 0.05
    done
    if [ ! -s "$ready" ]; then
        echo "wine-run: the $mode pseudo-terminal did not start" >&2
        return 1
    fi
    helpers+=("$(cat "$ready")")
}

if [ "$use_xvfb" = 1 ]; then
    exec 5< <(Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>&1 2>/dev/null)
    xvfb_pid=$!
    read -r -t 10 display <&5 || { echo "wine-run: Xvfb did not start" >&2; exit 1; }
    export DISPLAY=:$display
fi

kx_wine_start || { echo "wine-run: could not start Wine" >&2; exit 1; }
dos=$WINEPREFIX/dosdevices
rm -f "$dos/com6" "$dos/com7" "$dos/com9" "$dos/com12" "$dos/com13" "$dos/com14" "$dos/com15"
ln -s /dev/null "$dos/com6"
start_pty echo "$dos/com9" "$dos/com12" || exit 1
start_pty hangup "$dos/com13" || exit 1
start_pty delay "$dos/com14" || exit 1
start_pty stall "$dos/com15" || exit 1

export KESTRIX_WINE_HARNESS=1
export KESTRIX_ECHO_PORT=9 KESTRIX_ECHO_PORT_LONG=12 KESTRIX_HANGUP_PORT=13 KESTRIX_DELAY_PORT=14
export KESTRIX_STALL_PORT=15
export KESTRIX_NOT_SERIAL_PORT=6 KESTRIX_ABSENT_PORT=7

"$@"
