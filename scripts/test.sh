#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the native and sanitizer builds (address and
# undefined behaviour, then threads) and runs their tests, runs the fuzzers briefly, cross-builds
# the Windows programs and runs their tests under Wine, runs the real Update.exe end to end,
# checks the release (one vendor's signed release for its contents, DLL planting, signing, the .deb
# and the refusals; a second one for reproducibility), runs the update on the kernel's real USB
# serial driver in a QEMU guest (tests/usb/), tries the release's .deb as a shop runs its station
# service in a guest with systemd and udev (tests/service/), and gives the benchmark a short run.
#
# The parts run side by side as soon as what they need is built: most of the tests wait (on
# devices, time-outs, Wine, the browser) rather than compute, and the builds fill the cores
# meanwhile. Each part writes its own log into build/test-logs/; a line says when a part starts
# and how it ended, and the log of every part that failed is shown at the end. The exit status is
# 0 only when every part passed. One run at a time uses build/: a second one says so and stops,
# leaving the first one's logs alone.
#   scripts/test.sh              every part, the format check first
#   scripts/test.sh PART...      the named parts and what they need, nothing else (unit: the
#                                native unit tests; format: the format check)
#   scripts/test.sh --list [PART...]  the parts, what each needs and runs; touches nothing
#   KESTRIX_TEST_JOBS=N          tests run side by side (default: the cores, at least 8)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
jobs=$(nproc)
test_jobs=${KESTRIX_TEST_JOBS:-$((jobs > 8 ? jobs : 8))}
# Several builds run at once (three preset builds, both releases, the page), each with a
# share of the cores, so that memory holds on a small machine.
build_jobs=$(((jobs + 2) / 3))
[ "$build_jobs" -ge 2 ] || build_jobs=2
logs=$root/build/test-logs
begun=$SECONDS

section() { printf '\n==== %s\n' "$*"; }
clock() { printf '%d:%02d' $(((SECONDS - begun) / 60)) $(((SECONDS - begun) % 60)); }

# part NAME "NEEDS" COMMAND...: declares a part that runs COMMAND into $logs/NAME.log; its exit
# status goes to $logs/NAME.status, its line for the summary to $logs/NAME.summary. In NEEDS:
#   OTHER           start once OTHER has passed (running NAME runs OTHER too)
#   ~OTHER          start once OTHER has ended, however, if OTHER runs (an order, not a need)
#   &OTHER          run OTHER too, but start at once (the part waits for it itself)
#   @SET            the packages of scripts/install-deps.sh --SET (besides the native build's,
#                   which every part gets): a part asks for what it runs itself, and gets what
#                   it needs built by the parts it needs
# The parts start in the order they are declared in, as soon as what they need allows.
part_names=()
declare -A part_needs=() part_command=()
part() {
    local name=$1 needs=$2
    shift 2
    part_names+=("$name")
    part_needs[$name]=$needs
    part_command[$name]=$(printf '%q ' "$@")
}
# Other names for parts on the command line.
declare -A alias_of=([unit]=linux-tests)

# begin [PART...]: the parts this run runs (all, or the named ones and what they need), then,
# unless --list only lists them, the packages they need, the format check, and the parts
# started, each in the background once what it needs allows; their ids go to pids.
begin() {
    usage() { sed -n '/^#   scripts\/test.sh /,/^#   KESTRIX/s/^# //p' "$0"; }
    list=0 format=0 asked=()
    for arg in "$@"; do
        case $arg in
        --list) list=1 ;;
        -h | --help) echo "usage:"; usage; exit 0 ;;
        -*) echo "test.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
        format) format=1 ;;
        *)
            name=${alias_of[$arg]:-$arg}
            [ -n "${part_command[$name]:-}" ] || {
                echo "test.sh: no part named $arg (scripts/test.sh --list shows them)" >&2
                exit 2
            }
            asked+=("$name")
            ;;
        esac
    done
    declare -gA in_run=()
    take() { # NAME: NAME and what it needs run
        local need
        [ -n "${in_run[$1]:-}" ] && return
        in_run[$1]=1
        for need in ${part_needs[$1]}; do
            case $need in
            "~"* | "@"*) ;;
            "&"*) take "${need#&}" ;;
            *) take "$need" ;;
            esac
        done
    }
    if [ ${#asked[@]} -eq 0 ] && [ "$format" = 0 ]; then
        format=1
        asked=("${part_names[@]}")
    fi
    for name in "${asked[@]}"; do take "$name"; done
    parts=()
    packages=()
    [ "$format" = 1 ] && packages+=(--format)
    local need
    for name in "${part_names[@]}"; do
        [ -n "${in_run[$name]:-}" ] || continue
        parts+=("$name")
        for need in ${part_needs[$name]}; do
            case $need in "@"*) case " ${packages[*]} " in *" --${need#@} "*) ;; *) packages+=("--${need#@}") ;; esac ;; esac
        done
    done

    if [ "$list" = 1 ]; then
        printf '%-18s %-50s %s\n' PART NEEDS RUNS
        [ "$format" = 1 ] && printf '%-18s %-50s %s\n' format "" "scripts/check-format.sh (first, before the parts)"
        for name in "${parts[@]}"; do
            printf '%-18s %-50s %s\n' "$name" "${part_needs[$name]}" "${part_command[$name]% }"
        done
        for name in "${!alias_of[@]}"; do printf '%-18s %s\n' "$name" "= ${alias_of[$name]}"; done
        printf '%s\n' "NEEDS: OTHER once it passed, ~OTHER once it ended (if it runs), &OTHER beside it," \
            "@SET the packages of install-deps.sh --SET"
        printf 'packages: scripts/install-deps.sh %s\n' "${packages[*]}"
        exit 0
    fi

    # One run at a time: two would build into the same folders and write the same logs.
    mkdir -p build
    exec {lock}>>build/test-logs.lock
    if ! flock -n "$lock"; then
        echo "test.sh: another run of the tests is using build/ ($(cat build/test-logs.lock 2>/dev/null ||
            echo "unknown")): not starting; its logs in $logs are left as they are" >&2
        exit 1
    fi
    printf 'pid %s, started at %s\n' "$$" "$(date '+%F %T')" >build/test-logs.lock

    section "dependencies"
    scripts/install-deps.sh "${packages[@]}" || exit 1

    # Quick checks: anything that fails in seconds runs here, before the long parts start.
    if [ "$format" = 1 ]; then
        section "format: every source as .clang-format says"
        scripts/check-format.sh || exit 1
    fi
    [ ${#parts[@]} -gt 0 ] || exit 0

    rm -rf "$logs"
    mkdir -p "$logs"

    pids=()
    # A pipe that nobody writes to: a read of it with a time-out pauses a waiting part without
    # starting a process twice a second.
    mkfifo "$logs/.tick"
    exec {tick}<>"$logs/.tick"
    start() { # NAME: runs the part in the background once what it needs allows
        local name=$1 need
        (
            for need in ${part_needs[$name]}; do
                case $need in
                "&"* | "@"*) continue ;;
                "~"*) [ -n "${in_run[${need#\~}]:-}" ] || continue ;;
                esac
                while [ ! -f "$logs/${need#\~}.status" ]; do read -r -t 0.5 -u "$tick" || true; done
                if [ "${need:0:1}" != "~" ] && [ "$(cat "$logs/$need.status")" != 0 ]; then
                    echo "not run: $need failed" >"$logs/$name.log"
                    printf '%-22s not run (%s failed)\n' "$name" "$need" >"$logs/$name.summary"
                    echo 1 >"$logs/$name.status"
                    printf '==== %s\n' "$(cat "$logs/$name.summary")"
                    exit 1
                fi
            done
            local started=$SECONDS status=0 cpu
            printf '==== %-22s started at %s\n' "$name" "$(clock)"
            eval "${part_command[$name]}" '>"$logs/$name.log" 2>&1 </dev/null {tick}<&- {lock}>&-' || status=$?
            # The processor time of the part's own processes (what its daemons use is not counted).
            times >"$logs/$name.times"
            cpu=$(sed -n 2p "$logs/$name.times" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] } printf "%d", t }')
            # A part may add a note of its own to its line (the guest's boot and run times).
            local note=""
            [ -s "$logs/$name.note" ] && note=" ($(cat "$logs/$name.note"))"
            if [ "$status" = 0 ]; then
                printf '%-22s passed in %4d s, %4s s of processor time, ended at %s%s\n' "$name" \
                    $((SECONDS - started)) "$cpu" "$(clock)" "$note" >"$logs/$name.summary"
            else
                printf '%-22s FAILED with %d after %d s, at %s: %s%s\n' "$name" "$status" \
                    $((SECONDS - started)) "$(clock)" "$logs/$name.log" "$note" >"$logs/$name.summary"
            fi
            echo "$status" >"$logs/$name.status.part" && mv "$logs/$name.status.part" "$logs/$name.status"
            printf '==== %s\n' "$(cat "$logs/$name.summary")"
            exit "$status"
        ) &
        pids+=($!)
    }
    # Ctrl-C or a kill stops every part (each one's own traps clean up after it).
    trap 'trap "" INT TERM; kill 0 2>/dev/null; exit 130' INT TERM
    for name in "${parts[@]}"; do start "$name"; done
}

# Builds run at a lower priority than tests, so that a test that waits on a time-out gets a core
# as soon as it wakes; among the builds, those that more parts wait for come first.
build() { # niceness preset [target...]
    local niceness=$1 preset=$2 targets=() settings=()
    shift 2
    [ $# -gt 0 ] && targets=(--target "$@")
    # Line tables are all the debug information that a test's report uses; the full one costs a
    # third of the native build's compile time and changes no instruction. The top CMakeLists.txt
    # takes them from the environment, so that they stay out of the preset's cache and a later
    # plain configure builds with full debug information again; a cache that an older run of
    # this script left them in is reset.
    if [ "$preset" = linux ]; then
        export KESTRIX_LINE_TABLES=1
        grep -qx 'CMAKE_C\(XX\)\?_FLAGS_RELWITHDEBINFO:STRING=-O2 -g1 -DNDEBUG' build/linux/CMakeCache.txt 2>/dev/null &&
            settings=(-UCMAKE_C_FLAGS_RELWITHDEBINFO -UCMAKE_CXX_FLAGS_RELWITHDEBINFO)
    fi
    cmake --preset "$preset" "${settings[@]}" >/dev/null || return 1
    nice -n "$niceness" cmake --build --preset "$preset" -j "$build_jobs" "${targets[@]}"
}
native_tests() { ctest --preset "$1" -j "$test_jobs"; }

# The fuzzers run once the preset builds are done, as many side by side as there are cores, each
# for its full time on a core of its own; each one's last lines are shown after all have ended.
fuzz() {
    local fuzzer status=0 fuzzer_pids=() names=()
    for fuzzer in build/linux-fuzz/tests/fuzz/fuzz_*; do
        [ -x "$fuzzer" ] || continue
        while [ "$(jobs -pr | wc -l)" -ge "$jobs" ]; do wait -n; done
        local name corpus dict=()
        name=$(basename "$fuzzer")
        corpus=$(mktemp -d)
        [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
        (
            "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 "${dict[@]}" \
                -artifact_prefix="$logs/$name-" "$corpus" \
                >"$logs/$name.log" 2>&1
            rc=$?
            rm -rf "$corpus"
            exit "$rc"
        ) &
        fuzzer_pids+=($!)
        names+=("$name")
    done
    [ ${#fuzzer_pids[@]} -gt 0 ] || { echo "no fuzzers were built"; return 1; }
    local i
    for i in "${!fuzzer_pids[@]}"; do
        if wait "${fuzzer_pids[$i]}"; then
            echo "${names[$i]}: $(grep -m1 'Done [0-9]* runs' "$logs/${names[$i]}.log" || tail -n 1 "$logs/${names[$i]}.log")"
        else
            echo "${names[$i]} FAILED:"
            tail -n 40 "$logs/${names[$i]}.log"
            status=1
        fi
    done
    return "$status"
}

# The release checks start at once: they build their two releases from copies of the tree, and
# wait for the preset builds (devsim, the probe, the planting DLLs) only where they use them.
export KESTRIX_AWAIT_BUILDS="$logs/linux.status $logs/win64.status $logs/win32.status"

# The three preset builds that most parts wait for and the releases (the longest chain of
# parts) come first, side by side; the sanitizer and fuzzer builds follow the preset builds, and
# the page builds below them.
part linux "" build 2 linux
part win64 "@mingw" build 2 win64
part win32 "@mingw" build 2 win32
part release "@release &linux &win64 &win32" nice -n 2 env KESTRIX_JOBS="$build_jobs" tests/release/checks.sh
part linux-asan "~linux" build 8 linux-asan
part linux-tsan "~win32" build 8 linux-tsan
part fuzz-build "@fuzz ~win64" build 12 linux-fuzz fuzz_scanner fuzz_transfer fuzz_handshake fuzz_device_text
part web-build "@web" nice -n 5 env KESTRIX_WEB_JOBS="$build_jobs" web/test/browser-test.sh --build-only

part linux-tests "linux" native_tests linux
part station "linux" python3 bench/station_day.py --build build/linux --cameras 8 --plugs 48 --seed 1
part wine-tests "@wine win64 win32" scripts/wine-tests.sh
part e2e "@wine linux win64 win32" tests/e2e/e2e.sh
part web "@browser linux web-build" env KESTRIX_WEB_BUILT=1 web/test/browser-test.sh
part linux-asan-tests "linux-asan" native_tests linux-asan
part linux-tsan-tests "linux-tsan" native_tests linux-tsan
part fuzz "fuzz-build ~linux ~win64 ~win32 ~linux-asan ~linux-tsan ~web-build" fuzz
part bench "@bench linux" env KESTRIX_BENCH_PROGRAMS="$root/build/linux" bench/run.sh --smoke
# The real USB serial driver (cdc_acm) in a guest under QEMU; its summary line has the guest's
# boot and run times.
part usb "@usb linux" tests/usb/run.sh --note "$logs/usb.note"
# The station as a service in a guest with systemd and udev: the release's .deb (which the release
# checks leave in build/release-checks/deb/) with its unit, journal, rotation and udev rule.
part service "@service linux release" tests/service/run.sh --deb build/release-checks/deb --note "$logs/service.note"

failed=()
begin "$@"
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${parts[$i]}")
done

section "parts"
for name in "${parts[@]}"; do
    printf '  %s\n' "$(cat "$logs/$name.summary" 2>/dev/null || echo "$name ended without a status")"
done
for name in "${failed[@]}"; do
    section "log of $name ($logs/$name.log, its last 200 lines)"
    tail -n 200 "$logs/$name.log"
done
if [ ${#failed[@]} -gt 0 ]; then
    section "FAILED: ${failed[*]} (after $(clock))"
    exit 1
fi
section "all tests passed in $(clock)"
