#!/usr/bin/env bash
# Runs the end-to-end test against the preset builds: build the win64 (and win32) presets and
# the linux preset's devsim first. Extra arguments go to run_e2e.py (for example --only NAME).
# Without them the scenarios run in groups side by side, each in its own Wine prefix with its own
# X server and COM port, and every group's output is shown when all have ended.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
win64=${KESTRIX_WIN64_BUILD:-$root/build/win64}
win32=${KESTRIX_WIN32_BUILD:-$root/build/win32}
linux=${KESTRIX_LINUX_BUILD:-$root/build/linux}
args=(--exe "$win64/app/Update.exe" --probe "$win64/tests/e2e/kx_probe.exe"
      --devsim "$linux/tools/devsim/devsim" --image "$root/res/TolmUpdate.bin"
      --out "${KESTRIX_E2E_OUTPUT:-$root/build/e2e-output}")
if [ -f "$win64/cli/kestrix-update.exe" ]; then
    args+=(--cli "$win64/cli/kestrix-update.exe")
fi
if [ -f "$win64/tests/win/kx_ctrl_launcher.exe" ]; then
    args+=(--launcher "$win64/tests/win/kx_ctrl_launcher.exe")
fi
if [ -f "$win32/app/Update.exe" ]; then
    args+=(--exe32 "$win32/app/Update.exe")
fi
if [ $# -gt 0 ]; then
    exec python3 "$root/tests/e2e/run_e2e.py" "${args[@]}" "$@"
fi

# The scenarios in four groups side by side: each of the two longest ones (every language at every
# DPI, an update each) alone, the next longest together, and every other one, so that a new
# scenario is never left out.
groups=(languages_at_every_dpi keys_during_update
        "stalled,two_console_copies_one_camera,closed_while_device_silent,no_device,closing_asks,unplugged")
logs=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-e2e.XXXXXX")
trap 'rm -rf "$logs"' EXIT
pids=()
for i in "${!groups[@]}"; do
    python3 "$root/tests/e2e/run_e2e.py" "${args[@]}" --only "${groups[$i]}" >"$logs/$i.log" 2>&1 &
    pids+=($!)
done
status=0
all=$(IFS=,; echo "${groups[*]}")
python3 "$root/tests/e2e/run_e2e.py" "${args[@]}" --skip "$all" >"$logs/rest.log" 2>&1 || status=1
for i in "${!groups[@]}"; do
    wait "${pids[$i]}" || status=1
    echo "---- scenarios: ${groups[$i]}"
    cat "$logs/$i.log"
done
echo "---- every other scenario"
cat "$logs/rest.log"
exit "$status"
