#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the native and sanitizer builds (address and
# undefined behaviour, then threads) and runs their tests, runs the fuzzers briefly, cross-builds
# the Windows programs and runs their tests under Wine, runs the real Update.exe end to end,
# checks the release (one vendor's signed release for its contents, DLL planting, signing, the .deb
# and the refusals; a second one for reproducibility), and gives
# the benchmark a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

section() { printf '\n==== %s\n' "$*"; }

section "dependencies"
scripts/install-deps.sh --windows

for preset in linux linux-asan linux-tsan; do
    section "build and test: $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

section "fuzz (short runs)"
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j "$jobs"
for fuzzer in build/linux-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    corpus=$(mktemp -d)
    dict=()
    [ -f "tests/fuzz/$(basename "$fuzzer").dict" ] && dict=(-dict="tests/fuzz/$(basename "$fuzzer").dict")
    "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 "${dict[@]}" "$corpus" 2>&1 |
        tail -n 2
    rm -rf "$corpus"
done

section "Windows builds and tests under Wine"
scripts/wine-tests.sh

section "end to end: Update.exe under Wine and Xvfb against the simulated camera"
tests/e2e/e2e.sh

section "web page: the engine in WebAssembly, in headless Chromium against the simulated camera"
web/test/browser-test.sh

section "release: one vendor's signed release (contents, notices, signatures, DLLs planted under Wine, the .deb in a Debian 12 chroot, refusals) and a second one for reproducibility"
tests/release/checks.sh

section "the station over a short day: random plugs, faulty cameras among sound ones"
python3 bench/station_day.py --build build/linux --cameras 8 --plugs 48 --seed 1

section "benchmark smoke run"
bench/run.sh --smoke

section "all tests passed"
