#!/usr/bin/env bash
# Sets up and runs one update of the camera.
#   run.sh                 the built-in simulated device: with a display (DISPLAY set), the real
#                          window under Wine; without one, the command line in this terminal
#   run.sh /dev/ttyACM0    a real camera on that serial port, from the command line
#   run.sh --web           the web page, served on localhost for Chrome or Edge on this machine
set -euo pipefail
cd "$(dirname "$0")/.."

# ---- the web page ----
if [ "${1:-}" = "--web" ]; then
    scripts/install-deps.sh --web
    scripts/build-web.sh build/web/page
    exec scripts/serve-web.sh build/web/page
fi
# ---- end of the web page's block ----

if [ $# -eq 0 ] && [ -n "${DISPLAY:-}" ]; then
    # With a display: the real window under Wine, against the simulated camera.
    scripts/install-deps.sh --windows
    cmake --preset linux >/dev/null
    cmake --build --preset linux -j "$(nproc)" --target devsim
    cmake --preset win64 >/dev/null
    cmake --build --preset win64 -j "$(nproc)" --target Update
    exec scripts/run-window.sh
fi

scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target kestrix-update devsim

cli=build/linux/cli/kestrix-update
if [ $# -gt 0 ]; then
    exec "$cli" --port "$1"
fi

work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
received="$work/received.bin"
build/linux/tools/devsim/devsim --output "$received" --idle-timeout 30000 >"$work/devsim.log" 2>&1 &
sim=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^devsim: listening on //p' "$work/devsim.log")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { cat "$work/devsim.log"; echo "run: the simulated device did not start" >&2; exit 1; }
echo "Simulated camera on $port"

status=0
"$cli" --port "$port" || status=$?
wait "$sim" || true
grep '^devsim: received' "$work/devsim.log" || true
if [ "$status" -eq 0 ] && cmp -s "$received" res/TolmUpdate.bin; then
    echo "The simulated camera holds the embedded image byte for byte ($(stat -c %s "$received") bytes)."
else
    echo "run: the update did not come through (exit status $status)" >&2
    exit 1
fi
