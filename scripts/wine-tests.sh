#!/usr/bin/env bash
# Cross-builds the Windows programs (x86_64 and i686) and runs their tests under Wine, in one
# private prefix with a private X server (the window suites need a display).
#   KESTRIX_WINE_PRESETS="win64" scripts/wine-tests.sh    only the 64-bit build
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
presets=${KESTRIX_WINE_PRESETS:-win64 win32}

for preset in $presets; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done

runs=()
for preset in $presets; do
    runs+=("ctest --preset $preset")
done
joined=$(printf ' && %s' "${runs[@]}")
scripts/wine-run.sh --xvfb bash -c "${joined# && }"
