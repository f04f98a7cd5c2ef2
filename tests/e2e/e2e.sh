#!/usr/bin/env bash
# Runs the end-to-end test against the preset builds: build the win64 (and win32) presets and
# the linux preset's devsim first. Extra arguments go to run_e2e.py (for example --only NAME).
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
exec python3 "$root/tests/e2e/run_e2e.py" "${args[@]}" "$@"
