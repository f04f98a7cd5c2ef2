# The scenarios on the kernel's own cdc_acm driver, run in the guest as its /test/main.sh (see
# README.md): kestrix-update as a plain user (group dialout) on /dev/ttyACM0, devsim as the camera
# on the gadget's /dev/ttyGS0. Each case writes "case NAME: ok (S s)" or "case NAME: FAILED" with
# what went wrong and the logs to the channel (fd 3); the last line is "scenarios: N failed".
# USB_ONLY (a space list of case names, in /test/only) runs only those.

IMAGE=/test/image.bin
BLOCKS=1358
W=/tmp/w
mkdir -p "$W"
chmod 1777 "$W"
SERIAL=KX-0001
ONLY=$(cat /test/only 2>/dev/null)

gadget_make cam 1209 0001 Kestrix "Dash Camera" "$SERIAL"
GS=$(gadget_tty cam)

now() { cut -d' ' -f1 /proc/uptime; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
# lt A B: A < B, as decimals
lt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

# The node ready for the user: there, and given to dialout (mdev, as udev would).
node_ready() {
    local n=0
    while [ "$(stat -c %G "$1" 2>/dev/null)" != dialout ]; do
        [ "$n" -ge 100 ] && return 1
        usleep 100000
        n=$((n + 1))
    done
}

plug() {
    gadget_plug cam
    node_ready "${1:-/dev/ttyACM0}" || problem "${1:-/dev/ttyACM0} did not come after the plug"
}

unplug() {
    gadget_unplug cam
    UNPLUGGED=$(now)
}

# A camera that stopped reading still holds what it was sent: it is restarted for the next case.
replug() {
    gadget_unplug cam
    wait_gone /dev/ttyACM0
    plug
}

failed=0
wanted() { [ -z "$ONLY" ] || echo " $ONLY " | grep -q " $1 "; }

begin() {
    CASE=$1
    PROBLEMS=""
    T0=$(now)
    OUT=$W/$CASE.out
    SIM=$W/$CASE.devsim
    GOT=$W/$CASE.bin
    TRACE=$W/$CASE.trace
    rm -f "$GOT"
}

problem() {
    PROBLEMS="$PROBLEMS
  - $*"
}

finish() {
    stop_devsim
    if [ -z "$PROBLEMS" ]; then
        echo "case $CASE: ok ($(since "$T0") s)" >&3
        return
    fi
    failed=$((failed + 1))
    {
        echo "case $CASE: FAILED after $(since "$T0") s:$PROBLEMS"
        for f in "$OUT" "$SIM" "$TRACE"; do
            [ -s "$f" ] || continue
            echo "  --- ${f##*/} (its last 30 lines)"
            tail -n 30 "$f" | sed 's/^/  | /'
        done
    } >&3
}

# The camera: devsim on the gadget's tty, until the case ends.
start_devsim() {
    devsim --device "$GS" --output "$GOT" "$@" >"$SIM" 2>&1 &
    DEVSIM=$!
    local n=0
    until grep -q "listening on" "$SIM"; do
        [ "$n" -ge 50 ] && { problem "devsim did not start"; return 1; }
        usleep 100000
        n=$((n + 1))
    done
}

stop_devsim() {
    [ -n "${DEVSIM:-}" ] || return 0
    kill "$DEVSIM" 2>/dev/null
    wait "$DEVSIM" 2>/dev/null
    DEVSIM=""
}

# kestrix-update as the plain user, in the background; `finish_update` waits for it.
start_update() {
    STARTED=$(now)
    su user -c 'exec "$0" "$@"' -- /bin/kestrix-update "$@" >"$OUT" 2>&1 &
    PROG=$!
}

finish_update() {
    wait "$PROG"
    STATUS=$?
    ENDED=$(now)
}

update() {
    start_update "$@"
    finish_update
}

expect_status() { [ "$STATUS" = "$1" ] || problem "exit status $STATUS, expected $1"; }
expect_out() { grep -Eq -- "$1" "$OUT" || problem "the output lacks /$1/"; }
expect_no_out() { ! grep -Eq -- "$1" "$OUT" || problem "the output has /$1/"; }
expect_devsim() { grep -Eq -- "$1" "$SIM" || problem "devsim's line lacks /$1/"; }
expect_no_devsim() { ! grep -Eq -- "$1" "$SIM" || problem "devsim's line has /$1/"; }
expect_image() {
    cmp -s "$GOT" "$IMAGE" || problem "the camera's image differs from the one sent ($(wc -c <"$GOT" 2>/dev/null || echo no) bytes)"
}
# expect_within SECONDS SINCE WHAT: the program ended within SECONDS of the time SINCE.
expect_within() {
    local took
    took=$(awk -v a="$2" -v b="$ENDED" 'BEGIN { printf "%.2f", b - a }')
    echo "  $CASE: ended $took s after $3" >&3
    lt "$took" "$1" || problem "ended $took s after $3, expected within $1 s"
}
# The port's settings as the program found them (the node keeps them for its next open), only
# without echo: 9600 baud, not the update's 921600.
expect_settings_back() {
    local speed
    speed=$(stty -F /dev/ttyACM0 speed 2>&1)
    [ "$speed" = 9600 ] || problem "the port was left at '$speed' baud, not the 9600 it had"
}

# Waits until the program has the node open.
wait_open() {
    local n=0
    until ls -l "/proc/$PROG/fd" 2>/dev/null | grep -q -- "-> $1\$"; do
        [ "$n" -ge 100 ] && { problem "the program never opened $1"; return 1; }
        usleep 20000
        n=$((n + 1))
    done
}

# A case about what the program does when something happens must find it still running.
still_running() { kill -0 "$PROG" 2>/dev/null || problem "the program had already ended"; }
# Waits until the trace holds `count` lines that match.
wait_trace_count() {
    local n=0
    until [ "$(grep -Ec -- "$1" "$TRACE" 2>/dev/null)" -ge "$2" ]; do
        [ "$n" -ge 600 ] && { problem "the trace never had $2 lines /$1/"; return 1; }
        usleep 50000
        n=$((n + 1))
    done
}
wait_devsim_count() {
    local n=0
    until [ "$(grep -Ec -- "$1" "$SIM")" -ge "$2" ]; do
        [ "$n" -ge 600 ] && { problem "devsim never told $2 times of /$1/"; return 1; }
        usleep 100000
        n=$((n + 1))
    done
}
# The time of the trace's first line that matches, in seconds since the program started.
trace_time() { grep -E -m1 -- "$1" "$TRACE" | awk '{ printf "%.3f", $1 / 1000 }'; }

SUCCESS="update successful"
WHOLE="received 1389600 bytes in $BLOCKS packets, address 0x1000"

plug

# ---- discovery: ids, strings, --match by id and by text ----
if wanted list; then
    begin list
    update --list
    expect_status 0
    expect_out "/dev/ttyACM0"
    expect_out "1209:0001"
    expect_out "Dash Camera"
    expect_out "$SERIAL"
    for m in 1209:0001 "Dash Camera"; do
        update --list --match "$m"
        expect_out "/dev/ttyACM0.*$SERIAL"
    done
    update --list --match 1209:0002
    expect_no_out "/dev/ttyACM0"
    finish
fi

# ---- sound updates: --port, the search, --all ----
if wanted port; then
    begin port
    start_devsim
    update --port /dev/ttyACM0
    expect_status 0
    expect_out "$SUCCESS"
    expect_devsim "$WHOLE"
    expect_no_devsim "before the query"
    expect_image
    finish
fi

if wanted search; then
    begin search
    start_devsim
    update
    expect_status 0
    expect_out "/dev/ttyACM0"
    expect_out "$SUCCESS"
    expect_image
    finish
fi

if wanted all; then
    begin all
    start_devsim
    update --all --match 1209:0001
    expect_status 0
    expect_devsim "$WHOLE"
    expect_image
    finish
fi

# ---- a camera that wrote a banner before the port was opened, twice ----
# The first open of a node since the driver was loaded echoes what the camera queued (the line
# discipline gets it within open() itself, with the driver's cooked defaults); the version is
# still recognised. The node keeps the settings that the program leaves, without echo, so the
# next open echoes nothing.
if wanted banner; then
    begin banner
    for k in 1 2; do
        start_devsim --banner 'BOOT v2\r\n'
        usleep 300000
        update --port /dev/ttyACM0
        expect_status 0
        expect_out "$SUCCESS"
        # Not taken for an old camera.
        expect_devsim "$WHOLE"
        expect_image
        [ "$k" = 1 ] && echo "  banner: the first update's camera got $(sed -n 's/.*, \([0-9]*\) bytes before the query.*/\1/p' "$SIM" | grep . || echo 0) bytes before the query" >&3
        stop_devsim
    done
    expect_no_devsim "before the query"
    finish
fi

# ---- a camera that stops taking data ----
if wanted stall; then
    begin stall
    start_devsim --stall-at 100
    update --port /dev/ttyACM0 --trace "$TRACE"
    expect_status 4
    expect_out "took no data for block"
    decided=$(trace_time "^[0-9.]+ status 4 ")
    expect_within 1.5 "$(awk -v a="$STARTED" -v d="${decided:-0}" 'BEGIN { print a + d }')" \
        "its decision (status 4 at ${decided:-?} s)"
    expect_settings_back
    replug
    finish
fi

# Ctrl-C five seconds into an update whose camera stopped taking data.
for how in port all watch; do
    wanted "stop-$how" || continue
    begin "stop-$how"
    start_devsim --stall-at 100
    case $how in
    port) start_update --port /dev/ttyACM0 ;;
    all) start_update --all --match 1209:0001 ;;
    watch) start_update --watch --match 1209:0001 ;;
    esac
    sleep 5
    stopped=$(now)
    kill -INT "$PROG"
    finish_update
    expect_status 130
    expect_within 1.5 "$stopped" "Ctrl-C"
    expect_settings_back
    replug
    finish
done

# Ctrl-C while a camera that still listens checks a block: it is told that the transfer is over.
if wanted stop-listening; then
    begin stop-listening
    start_devsim --slow-at 200 --slow-ms 3000
    start_update --port /dev/ttyACM0 --trace "$TRACE"
    wait_trace_count " tx 02 " 200
    usleep 300000
    still_running
    stopped=$(now)
    kill -INT "$PROG"
    finish_update
    expect_status 130
    expect_within 1.5 "$stopped" "Ctrl-C"
    wait_devsim_count "aborted by the host" 1
    expect_settings_back
    finish
fi

# ---- unplugged: during the version query, mid-transfer, while EOT's answer is awaited ----
if wanted unplug-query; then
    begin unplug-query
    start_devsim --silent
    start_update --port /dev/ttyACM0
    # Well within the two seconds of listening.
    wait_open /dev/ttyACM0
    usleep 400000
    still_running
    unplug
    finish_update
    expect_status 4
    expect_out "hung up"
    expect_no_out "start command"
    expect_within 1.0 "$UNPLUGGED" "the unplug"
    plug
    finish
fi

if wanted unplug-block; then
    begin unplug-block
    start_devsim --slow-at 300 --slow-ms 20000
    start_update --port /dev/ttyACM0 --trace "$TRACE"
    wait_trace_count " tx 02 " 300
    usleep 300000
    still_running
    unplug
    finish_update
    expect_status 4
    expect_out "hung up during block 300 of $BLOCKS"
    expect_within 1.0 "$UNPLUGGED" "the unplug"
    plug
    finish
fi

if wanted unplug-eot; then
    begin unplug-eot
    # A block answered after 1.5 s makes EOT's answer awaited for 3 s and more.
    start_devsim --eot none --slow-at 1000 --slow-ms 1500
    start_update --port /dev/ttyACM0
    # devsim tells of the update once the EOTs have stopped coming, while EOT's answer is awaited.
    wait_devsim_count "$WHOLE" 1
    still_running
    unplug
    finish_update
    # The last block was taken: a camera may restart once it holds the image.
    expect_status 0
    expect_out "$SUCCESS"
    expect_image
    expect_within 1.0 "$UNPLUGGED" "the unplug"
    plug
    finish
fi

# ---- a station over plugs: three, a replug within 0.3 s, one that comes back as ttyACM1 ----
if wanted watch; then
    begin watch
    start_devsim --count 0
    LOG=$W/watch.jsonl
    start_update --watch --match 1209:0001 --log "$LOG" --log-format json
    wait_devsim_count "$WHOLE" 1
    for k in 2 3; do
        unplug
        wait_gone /dev/ttyACM0 || problem "ttyACM0 stayed after the unplug"
        plug
        wait_devsim_count "$WHOLE" "$k"
    done
    # Out and in again before the station's next look.
    unplug
    usleep 300000
    plug
    wait_devsim_count "$WHOLE" 4
    # Someone still holds the old node when the camera comes back: it is ttyACM1 now.
    sleep 1000 <>/dev/ttyACM0 &
    holder=$!
    usleep 200000
    unplug
    usleep 500000
    plug /dev/ttyACM1
    wait_devsim_count "$WHOLE" 5
    kill "$holder"
    wait "$holder" 2>/dev/null
    # The station has written its record of the last one too: Ctrl-C now stops no update.
    n=0
    while [ "$(grep -c '"result_code"' "$LOG")" -lt 5 ] && [ "$n" -lt 100 ]; do
        usleep 100000
        n=$((n + 1))
    done
    kill -INT "$PROG"
    finish_update
    # A station's status says how it ended (Ctrl-C); its cameras' results are in the log.
    expect_status 130
    expect_image
    [ "$(grep -c '"result_code":0' "$LOG")" = 5 ] ||
        problem "the log has $(grep -c '"result_code":0' "$LOG") updates, expected 5"
    grep -q '"device":"/dev/ttyACM1"' "$LOG" || problem "the log has no update on ttyACM1"
    expect_no_devsim "incomplete"
    # The next plug, with nobody on the old node, is ttyACM0 again.
    unplug
    wait_gone /dev/ttyACM1
    plug
    finish
fi

# ---- a second reader on the real node ----
if wanted busy; then
    begin busy
    start_devsim
    su user -c 'exec cat /dev/ttyACM0' >/dev/null 2>&1 &
    reader=$!
    usleep 500000
    update --port /dev/ttyACM0
    kill "$reader"
    wait "$reader" 2>/dev/null
    [ "$STATUS" != 0 ] || problem "updated although another program reads the port"
    expect_out "busy: cat \(pid $reader\) has the port open"
    expect_no_devsim "received"
    finish
fi

echo "scenarios: $failed failed" >&3
