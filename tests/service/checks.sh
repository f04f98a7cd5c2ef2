#!/bin/bash
# The checks in the guest (tests/service/run.sh boots it; kestrix-guest.service runs this as
# root under systemd, once basic.target is up): the release's .deb installed with apt, its
# kestrix-station.service enabled and started as a shop would, and a camera played by a configfs
# USB gadget (the package's USB ids) on the kernel's cdc_acm driver, with devsim on the gadget's
# tty. Each check writes "ok: WHAT" or "FAILED: WHAT AND WHY", after the guest's uptime, to the
# channel back to the host (the second serial port); the last line is "checks: N passed, M failed".
set -u
stty -F /dev/ttyS1 raw -echo 2>/dev/null
exec 3>/dev/ttyS1
now() { cut -d' ' -f1 /proc/uptime; }
echo "guest: up after $(now) s ($(systemctl is-system-running 2>/dev/null))" >&3
. /kestrix-test/settings # USB_ID IMAGE_SIZE IMAGE_SHA256 DEB
UNIT=kestrix-station.service
# The station's words: a record's result, and the text log's line when an update begins.
RESULT_UPDATED=updated
RESULT_FAILED=failed
STARTED_TEXT="plugged in: updating"
SERIALS=(KX-SVC-1 KX-SVC-2 KX-SVC-3 KX-SVC-4)
W=/kestrix-test/work
mkdir -p "$W"
# Every command with its time, for the evidence of a failure.
exec 4>"$W/xtrace.log"
BASH_XTRACEFD=4
PS4='+ $EPOCHREALTIME '
set -x
passed=0 failed=0
ok() { printf '  %6.1f ok: %s\n' "$(now)" "$*" >&3; passed=$((passed + 1)); }
bad() { printf '  %6.1f FAILED: %s\n' "$(now)" "$*" >&3; failed=$((failed + 1)); }
step() { echo "---- $* (at $(now) s)" >&3; }
# wait_until TENTHS COMMAND...: 0 once COMMAND succeeds, 1 when it has not within TENTHS.
wait_until() {
    local n=0 limit=$1
    shift
    until "$@"; do
        [ "$n" -ge "$limit" ] && return 1
        sleep 0.1
        n=$((n + 1))
    done
}
prop() { systemctl show -P "$2" "$1"; }
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
# What the guest knows when something failed: the unit's journal, the logs, devsim's lines.
evidence() {
    {
        echo "  --- journalctl -u $UNIT (last 40)"
        journalctl -u "$UNIT" --no-pager -n 40 -o short-monotonic
        for f in "$W"/*.log ${STATION_LOG:+"$STATION_LOG"*}; do
            [ -f "$f" ] || continue
            echo "  --- $f (last 15)"
            tail -n 15 "$f"
        done
    } 2>&1 | sed 's/^/      /' >&3
}
finish() {
    [ "$failed" -gt 0 ] && evidence
    echo "guest: done after $(now) s" >&3
    echo "checks: $passed passed, $failed failed" >&3
    exec 3>&-
    exit 0
}

# ---- the camera: a gadget with the package's USB ids, devsim on its tty
G=/sys/kernel/config/usb_gadget/camera
gadget_make() {
    mkdir "$G" || return 1
    echo "0x${USB_ID%%:*}" >"$G/idVendor"
    echo "0x${USB_ID##*:}" >"$G/idProduct"
    mkdir "$G/strings/0x409" "$G/configs/c.1" "$G/functions/acm.camera"
    echo Kestrix >"$G/strings/0x409/manufacturer"
    echo "Dash Camera" >"$G/strings/0x409/product"
    ln -s "$G/functions/acm.camera" "$G/configs/c.1/"
}
# plug SERIAL: the camera with this serial plugged in, its node made and handled by udev.
plug() {
    echo "$1" >"$G/strings/0x409/serialnumber"
    ls /sys/class/udc >"$G/UDC"
    wait_until 100 test -c /dev/ttyACM0 && udevadm settle -t 10
}
unplug() {
    echo "" >"$G/UDC"
    wait_until 100 test ! -e /dev/ttyACM0
    udevadm settle -t 10
}
DEVSIM=""
# devsim NAME [OPTION...]: the camera's side for the next plug; its lines in $W/devsim-NAME.log,
# what it received in $W/received-NAME.bin.
devsim() {
    stop_devsim
    DEVSIM_LOG=$W/devsim-$1.log
    RECEIVED=$W/received-$1.bin
    /kestrix-test/devsim --device /dev/ttyGS0 --count 0 --output "$RECEIVED" "${@:2}" >"$DEVSIM_LOG" 2>&1 &
    DEVSIM=$!
    wait_until 50 grep -q "listening on" "$DEVSIM_LOG"
}
stop_devsim() {
    [ -n "$DEVSIM" ] || return 0
    kill "$DEVSIM" 2>/dev/null
    wait "$DEVSIM" 2>/dev/null
    DEVSIM=""
}
devsim_ended() { grep -q "received" "$DEVSIM_LOG"; }
image_whole() {
    [ "$(stat -c %s "$RECEIVED" 2>/dev/null)" = "$IMAGE_SIZE" ] &&
        [ "$(sha256sum <"$RECEIVED" | cut -d' ' -f1)" = "$IMAGE_SHA256" ]
}

# journal_count FIELD=VALUE...: the unit's journal entries with these fields.
journal_count() {
    journalctl --sync 2>/dev/null
    journalctl -u "$UNIT" "$@" -o json --no-pager 2>/dev/null | grep -c '^{'
}
journal_has() { [ "$(journal_count "$@")" -ge 1 ]; }
# journal_field FIELD FIELD=VALUE...: FIELD of the last such entry.
journal_field() {
    journalctl -u "$UNIT" "${@:2}" -o verbose --no-pager -n 1 2>/dev/null | sed -n "s/^ *$1=//p" | tail -n 1
}

# udev_says NODE: what udev gave the node and its USB device, as "ID_MM_DEVICE_IGNORE=… TAGS=…".
udev_says() {
    local info usb
    info=$(udevadm info "$1" 2>&1)
    usb=$(udevadm info -q property "/sys$(udevadm info -q path "$1" | sed 's|/[^/]*:[^/]*/tty/[^/]*$||')" 2>&1)
    echo "node ID_MM_DEVICE_IGNORE=$(sed -n 's/^E: ID_MM_DEVICE_IGNORE=//p' <<<"$info")" \
        "TAGS=$(sed -n 's/^E: TAGS=//p' <<<"$info"), USB device ID_MM_DEVICE_IGNORE=$(sed -n 's/^ID_MM_DEVICE_IGNORE=//p' <<<"$usb")"
}

# ---- the camera before the package: udev's own rules give its node neither mark
step "the camera before the package is installed"
modprobe -a dummy_hcd libcomposite usb_f_acm cdc_acm || bad "the USB modules did not load"
gadget_make || bad "the gadget could not be made"
if plug KX-SVC-0; then
    before=$(udev_says /dev/ttyACM0)
    [[ $before == "node ID_MM_DEVICE_IGNORE= TAGS="*", USB device ID_MM_DEVICE_IGNORE=" && $before != *uaccess* ]] &&
        ok "without the package udev gives it neither ID_MM_DEVICE_IGNORE nor uaccess ($before)" ||
        bad "without the package: $before"
else
    bad "no /dev/ttyACM0 came after the plug"
fi
unplug

# ---- the package
step "apt install ./$(basename "$DEB")"
t=$(now)
if apt install -y "$DEB" >"$W/apt.log" 2>&1; then
    ok "apt install of the package ($(awk -v a="$t" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s)"
else
    bad "apt install failed: $(tail -n 5 "$W/apt.log" | tr '\n' ' ')"
    finish
fi
if [ "$(prop "$UNIT" LoadState)" != loaded ]; then
    bad "the package installs no $UNIT ($(prop "$UNIT" LoadState))"
    finish
fi
state="$(systemctl is-enabled "$UNIT" 2>&1), $(systemctl is-active "$UNIT" 2>&1)"
[ "$state" = "disabled, inactive" ] && ok "$UNIT is installed disabled and not running" ||
    bad "$UNIT after the install: $state (expected disabled, inactive)"

# ---- the unit starts
step "systemctl enable --now $UNIT"
# A shorter watchdog than the package's, so that pings that stop (while idle, or while an update
# waits on a slow camera) show within this test's half minute: the station pings at its share of
# whatever interval systemd gives it.
mkdir -p "/etc/systemd/system/$UNIT.d"
printf '[Service]\nWatchdogSec=10s\n' >"/etc/systemd/system/$UNIT.d/watchdog.conf"
systemctl daemon-reload
t=$(now)
if systemctl enable --now "$UNIT" >"$W/enable.log" 2>&1; then
    took=$(awk -v a="$t" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
    if [ "$(prop "$UNIT" Type)" = notify ] && [ "$(prop "$UNIT" ActiveState)/$(prop "$UNIT" SubState)" = active/running ]; then
        STATUS_AT_START=$(prop "$UNIT" StatusText)
        ok "started and READY (Type=notify, active/running after $took s): \"$STATUS_AT_START\""
    else
        bad "after the start: Type=$(prop "$UNIT" Type), $(prop "$UNIT" ActiveState)/$(prop "$UNIT" SubState)"
    fi
else
    bad "systemctl enable --now failed: $(tail -n 3 "$W/enable.log" | tr '\n' ' ')"
    finish
fi
PID=$(prop "$UNIT" MainPID)
# A DynamicUser= has no line in /etc/passwd (only nss-systemd knows its name): the unit names it.
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$PID/status")
STATION_USER=$(getent passwd "$uid" | cut -d: -f1)
[ -n "$STATION_USER" ] || STATION_USER="$(prop "$UNIT" User) (dynamic)"
dialout=$(getent group dialout | cut -d: -f3)
groups=$(awk '/^Groups:/ { $1 = ""; print }' "/proc/$PID/status")
if [ -n "$uid" ] && [ "$uid" != 0 ] && [ "$uid" -lt 65534 ] && [[ " $groups " == *" $dialout "* ]]; then
    ok "it runs as the system user $STATION_USER, uid $uid, in dialout (groups:$groups)"
else
    bad "it runs as $STATION_USER, uid ${uid:-?} (groups:$groups), not as a user of its own in dialout ($dialout)"
fi
# The log and its format from the station's own command line (whatever the configuration calls them).
mapfile -d '' ARGS <"/proc/$PID/cmdline"
STATION_LOG="" LOG_FORMAT=text
for i in "${!ARGS[@]}"; do
    case ${ARGS[$i]} in
    --log) STATION_LOG=${ARGS[$((i + 1))]} ;;
    --log=*) STATION_LOG=${ARGS[$i]#--log=} ;;
    --log-format) LOG_FORMAT=${ARGS[$((i + 1))]} ;;
    --log-format=*) LOG_FORMAT=${ARGS[$i]#--log-format=} ;;
    esac
done
echo "  $UNIT: ${ARGS[*]}" >&3
[ -n "$STATION_LOG" ] && ok "it logs to $STATION_LOG ($LOG_FORMAT)" || bad "it was started with no --log"

# ---- a camera plugged in is updated
step "a camera plugged in"
devsim sound
plug "${SERIALS[0]}" || bad "no /dev/ttyACM0 came after the plug"
if wait_until 600 devsim_ended && image_whole; then
    ok "the camera was updated: devsim received the whole image ($IMAGE_SIZE bytes, SHA-256 as in the package)"
else
    bad "the camera was not updated: $(tail -n 1 "$DEVSIM_LOG") ($(stat -c %s "$RECEIVED" 2>/dev/null || echo no) bytes)"
fi
# udev applied the package's rule to the camera's node and its USB device.
after=$(udev_says /dev/ttyACM0)
[[ $after == "node ID_MM_DEVICE_IGNORE=1 TAGS="*:uaccess:*", USB device ID_MM_DEVICE_IGNORE=1" ]] &&
    ok "udevadm info: the package's rule gave ID_MM_DEVICE_IGNORE=1 and the uaccess tag ($after)" ||
    bad "udevadm info after the install: $after (want ID_MM_DEVICE_IGNORE=1 and uaccess on the node, ID_MM_DEVICE_IGNORE=1 on the USB device)"
node=$(stat -c '%G %a' /dev/ttyACM0)
[ "$node" = "dialout 660" ] && ok "/dev/ttyACM0 is group dialout, 660" || bad "/dev/ttyACM0 is $node"
unplug

# ---- its record, asked by field
step "journalctl -u ${UNIT%.service} KESTRIX_RESULT=$RESULT_UPDATED"
wait_until 50 journal_has KESTRIX_RESULT="$RESULT_UPDATED"
n=$(journal_count KESTRIX_RESULT="$RESULT_UPDATED")
if [ "$n" = 1 ]; then
    wrong=""
    for want in "KESTRIX_SERIAL=${SERIALS[0]}" "KESTRIX_IMAGE_SHA256=$IMAGE_SHA256" "KESTRIX_DEVICE_VERSION=2.05" \
        "KESTRIX_PORT_PATH=1-1" "PRIORITY=5"; do
        got=$(journal_field "${want%%=*}" KESTRIX_RESULT="$RESULT_UPDATED")
        [ "$got" = "${want#*=}" ] || wrong+=" ${want%%=*}='$got' (want '${want#*=}')"
    done
    [ -z "$wrong" ] && ok "one record, with the camera's serial, version, port path and the image's SHA-256, priority notice" ||
        bad "the record's fields:$wrong"
else
    bad "KESTRIX_RESULT=$RESULT_UPDATED gives $n records, expected 1"
fi

# ---- a camera that refuses: a failure on record, the station goes on
step "a camera that refuses the update"
devsim refuse --refuse
plug "${SERIALS[1]}" || bad "no /dev/ttyACM0 came after the plug"
wait_until 300 journal_has KESTRIX_RESULT="$RESULT_FAILED"
n=$(journal_count KESTRIX_RESULT="$RESULT_FAILED")
serial=$(journal_field KESTRIX_SERIAL KESTRIX_RESULT="$RESULT_FAILED")
cause=$(journal_field KESTRIX_CAUSE KESTRIX_RESULT="$RESULT_FAILED")
priority=$(journal_field PRIORITY KESTRIX_RESULT="$RESULT_FAILED")
if [ "$n" = 1 ] && [ "$serial" = "${SERIALS[1]}" ] && [ -n "$cause" ] && [ "$priority" = 3 ]; then
    ok "journalctl -u ${UNIT%.service} KESTRIX_RESULT=$RESULT_FAILED: its one record, priority error, KESTRIX_CAUSE=\"$cause\""
else
    bad "KESTRIX_RESULT=$RESULT_FAILED: $n records, serial '$serial', cause '$cause', priority '$priority' (want 1, ${SERIALS[1]}, a cause, 3)"
fi
[ "$(prop "$UNIT" ActiveState)" = active ] && [ "$(prop "$UNIT" MainPID)" = "$PID" ] &&
    ok "the station goes on after the failure" || bad "after the failure the unit is $(prop "$UNIT" ActiveState)"
status=$(prop "$UNIT" StatusText)
[ -n "$status" ] && [ "$status" != "${STATUS_AT_START:-}" ] && ok "its status says more now: \"$status\"" ||
    bad "its status after an update and a failure: \"$status\" (at the start: \"${STATUS_AT_START:-}\")"
unplug

port_open() {
    local fd
    for fd in "/proc/$PID/fd"/*; do
        [ "$(readlink "$fd")" = /dev/ttyACM0 ] && return 0
    done
    return 1
}
same_process() { [ "$(prop "$UNIT" MainPID)" = "$PID" ] && [ "$(prop "$UNIT" ActiveState)" = active ]; }

# ---- the log rotated by the package's logrotate file (rename, create, reload) during an update
step "logrotate -f /etc/logrotate.d/${UNIT%.service} during an update"
devsim rotate --slow-at 300 --slow-ms 8000
plug "${SERIALS[2]}" || bad "no /dev/ttyACM0 came after the plug"
if ! wait_until 100 port_open; then
    bad "the station did not open the camera's port"
else
    # Past the version query and into the blocks: devsim holds packet 300's answer for 8 s.
    sleep 1
    lock=$(tr -d ' \n' </run/lock/LCK..ttyACM0 2>/dev/null)
    [ "$lock" = "$PID" ] && ok "the port is locked for the station in /run/lock (LCK..ttyACM0: $lock)" ||
        bad "/run/lock/LCK..ttyACM0 holds '${lock}' during the update, not the station's pid $PID"
    cp "$STATION_LOG" "$W/log-before-rotation"
    logrotate -v -f "/etc/logrotate.d/${UNIT%.service}" >"$W/logrotate.log" 2>&1 ||
        bad "logrotate failed: $(grep -i error "$W/logrotate.log" | head -n 3 | tr '\n' ' ')"
    during=no
    port_open && ! devsim_ended && during=yes
    if [ -f "$STATION_LOG.1" ] && head -c "$(stat -c %s "$W/log-before-rotation")" "$STATION_LOG.1" |
        cmp -s - "$W/log-before-rotation"; then
        ok "the log was rotated to $(basename "$STATION_LOG").1 with all it held"
    else
        bad "logrotate did not rotate the log whole: $(ls "$(dirname "$STATION_LOG")" | tr '\n' ' ')"
    fi
    wait_until 300 devsim_ended
    if [ "$during" = yes ] && image_whole && grep -qF "${SERIALS[2]}" "$STATION_LOG" 2>/dev/null; then
        ok "the update went on through the rotation (devsim received the whole image), its record is in the new log"
    else
        bad "the update over the rotation: during it: $during, devsim: $(tail -n 1 "$DEVSIM_LOG"), the new log: $(lines "$STATION_LOG") lines"
    fi
    same_process && ok "the rotation's reload restarted nothing (the same process, active)" ||
        bad "after the rotation: $(prop "$UNIT" ActiveState), pid $(prop "$UNIT" MainPID) (was $PID)"
fi
unplug

# ---- the log renamed, then a reload: the station writes to a new file at the path at once
step "the log renamed, then systemctl reload"
mv "$STATION_LOG" "$STATION_LOG.renamed"
cp "$STATION_LOG.renamed" "$W/log-renamed"
if systemctl reload "$UNIT" >"$W/reload.log" 2>&1 && wait_until 50 test -f "$STATION_LOG"; then
    ok "systemctl reload: the log is open again at its path ($(stat -c 'owner %u:%g, mode %a' "$STATION_LOG"))"
else
    bad "systemctl reload: $(tr '\n' ' ' <"$W/reload.log"), the log at its path: $(ls -l "$STATION_LOG" 2>&1)"
fi
same_process && ok "the reload restarted nothing (the same process, active)" ||
    bad "the reload: $(prop "$UNIT" ActiveState), pid $(prop "$UNIT" MainPID) (was $PID)"

# ---- systemctl stop during an update
step "the log removed, then systemctl stop during an update"
# As logrotate removes its oldest copy: the station finds no file at the path at its next record
# and makes one anew (the copy keeps what the removed file held, for the count below).
cp "$STATION_LOG" "$W/log-removed" 2>/dev/null || : >"$W/log-removed"
rm -f "$STATION_LOG"
devsim stop --slow-at 300 --slow-ms 6000
plug "${SERIALS[3]}" || bad "no /dev/ttyACM0 came after the plug"
if ! wait_until 100 port_open; then
    bad "the station did not open the camera's port"
else
    # Into the blocks, most likely while devsim holds packet 300's answer.
    sleep 1.5
    [ "$(prop "$UNIT" NRestarts)" = 0 ] && same_process &&
        ok "the watchdog ($(prop "$UNIT" WatchdogUSec)) never fired: the same process since the start" ||
        bad "the station was restarted $(prop "$UNIT" NRestarts) times (pid $(prop "$UNIT" MainPID), was $PID)"
    t=$(now)
    systemctl stop "$UNIT"
    took=$(awk -v a="$t" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
    wait_until 50 devsim_ended
    grep -q "aborted by the host" "$DEVSIM_LOG" && ok "the camera was told: $(grep -m1 received "$DEVSIM_LOG")" ||
        bad "the camera was not told of the stop: $(tail -n 1 "$DEVSIM_LOG")"
    n=$(journal_count KESTRIX_RESULT=stopped KESTRIX_SERIAL="${SERIALS[3]}")
    [ "$n" = 1 ] && [ "$(journal_field PRIORITY KESTRIX_RESULT=stopped)" = 4 ] &&
        ok "its record: KESTRIX_RESULT=stopped, priority warning" ||
        bad "KESTRIX_RESULT=stopped KESTRIX_SERIAL=${SERIALS[3]}: $n records, priority $(journal_field PRIORITY KESTRIX_RESULT=stopped)"
    state="$(systemctl is-active "$UNIT"), result $(prop "$UNIT" Result), status $(prop "$UNIT" ExecMainStatus)"
    if [[ $state =~ ^inactive,\ result\ success,\ status\ (130|143)$ ]]; then
        ok "stopped in $took s, inactive and not failed ($state)"
    else
        bad "after systemctl stop ($took s): $state (expected inactive, result success, status 143 or 130)"
    fi
fi
unplug
stop_devsim

# ---- nothing lost: the renamed log as it was at the reload, and each camera on record once
# over the rotated, renamed, removed and new logs
cmp -s "$STATION_LOG.renamed" "$W/log-renamed" && ok "the renamed log got nothing after the reload" ||
    bad "the renamed log was written to after the reload"
missing=""
for s in "${SERIALS[@]}"; do
    n=$(cat "$STATION_LOG.1" "$STATION_LOG.renamed" "$W/log-removed" "$STATION_LOG" 2>/dev/null | grep -F "$s" |
        grep -vcF "$STARTED_TEXT")
    [ "$n" = 1 ] || missing+=" $s: $n"
done
[ -z "$missing" ] && ok "each camera's record is there once over the rotated, renamed, removed and new logs" ||
    bad "records over the rotated, renamed, removed and new logs (want 1 each):$missing"
grep -qF "${SERIALS[3]}" "$STATION_LOG" && ok "the stopped camera's record is in the log made anew at the path" ||
    bad "the stopped camera's record is not in a log at the path: $(ls "$(dirname "$STATION_LOG")" | tr '\n' ' ')"

finish
