#!/usr/bin/env bash
# A longer fuzzing run outside CI: every fuzzer of the linux-fuzz preset at once, each on several
# cores, with its corpus kept in build/fuzz-corpus/NAME and its log in build/fuzz-logs/NAME.log.
#   scripts/fuzz-long.sh [SECONDS] [PROCESSES]     (default 600 seconds, 3 processes each)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
forks=${2:-3}

cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j 8
mkdir -p build/fuzz-corpus build/fuzz-logs
pids=()
for fuzzer in build/linux-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    dict=()
    [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
    mkdir -p "build/fuzz-corpus/$name" "build/fuzz-logs/$name"
    # Crash reproducers land beside the log.
    "$fuzzer" -fork="$forks" -max_total_time="$seconds" "${dict[@]}" \
        -artifact_prefix="build/fuzz-logs/$name/" "build/fuzz-corpus/$name" \
        >"build/fuzz-logs/$name.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
for log in build/fuzz-logs/*.log; do
    echo "== $(basename "$log" .log): $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
done
exit "$status"
