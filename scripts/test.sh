#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the native and sanitizer builds (address and
# undefined behaviour, then threads) and runs their tests, runs the fuzzers briefly, cross-builds
# the Windows programs and runs their tests under Wine, runs the real Update.exe end to end,
# checks the release (DLL planting, reproducibility with a vendor's image, signing), and gives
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

section "release: DLLs planted beside Update.exe stay out (under Wine)"
python3 tests/release/planting.py --build build/win64 --build build/win32 \
    --devsim build/linux/tools/devsim/devsim --image res/TolmUpdate.bin --out build/e2e-output/planting

section "release: reproducible, with a vendor's image, sent natively and under Wine"
tests/release/reproducible.sh

section "release: signed with a throw-away certificate"
tests/release/signing.sh

section "the station over a short day: random plugs, faulty cameras among sound ones"
python3 bench/station_day.py --build build/linux --cameras 8 --plugs 48 --seed 1

section "benchmark smoke run"
bench/run.sh --smoke

section "all tests passed"
