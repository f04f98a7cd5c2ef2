#!/usr/bin/env bash
# The update benchmarks: kestrix-update against lrzsz's sz on the same simulated receiver, against
# the limit of a 921600-baud wire, its CPU and memory cost, its scaling with the image size, and
# several cameras updated at once.
#   bench/run.sh           the full benchmark (about 10 minutes); rewrites bench/README.md,
#                          bench/update-bench.png and bench/multi-bench.png from what it measured
#   bench/run.sh --smoke   one short run of each kind (seconds), for CI; rewrites nothing
#   bench/run.sh --compare OLD_BUILD
#                          only the cost of the end of the transfer on a sound device: this
#                          build against an older one built alike (its cli/ and tools/devsim/),
#                          unpaced, paced and with --trace; rewrites bench/end-of-transfer.md
# Extra arguments go to bench/bench.py (e.g. --rounds 9, --paced-16m, --multi-rounds 5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

smoke=0
for a in "$@"; do [ "$a" = "--smoke" ] && smoke=1; done

# Debian's own python3 (a python3 earlier in PATH may not see Debian's matplotlib).
py=/usr/bin/python3
need=()
command -v sz >/dev/null || need+=(lrzsz)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v cc >/dev/null || need+=(gcc)
[ -x "$py" ] || need+=(python3)
if [ "$smoke" -eq 0 ] && ! { [ -x "$py" ] && "$py" -c 'import matplotlib' 2>/dev/null; }; then
    need+=(python3-matplotlib)
fi
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "bench: installing ${need[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# KESTRIX_BENCH_PROGRAMS: a build that has kestrix-update and devsim already, optimized (the test
# command's smoke run uses its native build); by default they are built here, as Release.
build="$root/build/bench"
programs=${KESTRIX_BENCH_PROGRAMS:-$build}
if [ -z "${KESTRIX_BENCH_PROGRAMS:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIX_TESTS=OFF >/dev/null
    cmake --build "$build" --target kestrix-update devsim >/dev/null
fi
mkdir -p "$build"
cc -O2 -Wall -Wextra -o "$build/spawn" bench/spawn.c
cc -O2 -Wall -Wextra -o "$build/wakeup" bench/wakeup.c

if [ "$smoke" -eq 1 ]; then
    out="$build/results-smoke"
else
    out="$build/results"
fi
rm -f "$out/results.json"
status=0
"$py" bench/bench.py --build "$programs" --spawn "$build/spawn" --image res/TolmUpdate.bin \
    --out "$out" "$@" || status=$?
if [ "$smoke" -eq 0 ] && [ -f "$out/results.json" ]; then
    cmd="bench/run.sh${*:+ $*}"
    "$py" bench/report.py --results "$out/results.json" --readme bench/README.md \
        --plot bench/update-bench.png --multi-plot bench/multi-bench.png --command "$cmd"
elif [ -f "$out/results.json" ]; then
    "$py" bench/report.py --results "$out/results.json" --summary-only
fi
exit "$status"
