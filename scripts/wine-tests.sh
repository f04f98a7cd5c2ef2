#!/usr/bin/env bash
# Cross-builds the Windows programs (x86_64 and i686) and runs their tests under Wine. Each build's
# tests get a private prefix with its own COM ports and a private X server (the window suites
# need a display), so the two builds' tests run side by side; within one build, only the suites
# that share its ports or its window wait for each other (tests/win/CMakeLists.txt).
#   KESTRIX_WINE_PRESETS="win64" scripts/wine-tests.sh    only the 64-bit build
#   KESTRIX_TEST_JOBS=N                                   tests run side by side per build
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The tests mostly wait on ports and time-outs, so more of them run than there are cores.
test_jobs=${KESTRIX_TEST_JOBS:-$((jobs > 8 ? jobs : 8))}
presets=${KESTRIX_WINE_PRESETS:-win64 win32}

for preset in $presets; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-wine-tests.XXXXXX")
trap 'rm -rf "$logs"' EXIT
pids=()
for preset in $presets; do
    scripts/wine-run.sh --xvfb ctest --preset "$preset" -j "$test_jobs" >"$logs/$preset.log" 2>&1 &
    pids+=($!)
done
status=0
set -- $presets
for pid in "${pids[@]}"; do
    preset=$1
    shift
    if wait "$pid"; then
        echo "---- $preset: passed"
    else
        echo "---- $preset: FAILED"
        status=1
    fi
    cat "$logs/$preset.log"
done
exit "$status"
