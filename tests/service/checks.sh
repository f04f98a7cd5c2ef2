#!/bin/bash
# The checks in the guest (tests/service/run.sh boots it; kestrix-guest.service runs this as
# root under systemd, once basic.target is up): the release's .deb installed with apt, its
# kestrix-station.service enabled and started as a shop would, and a camera played by a configfs
# USB gadget (the package's USB ids) on the kernel's cdc_acm driver, with devsim on the gadget's
# tty. Each check writes "ok: WHAT" or "FAILED: WHAT AND WHY", after the guest's uptime, to the
# channel back to the host (the second serial port); the last line is "checks: N passed, M failed".
# The first boot ends in a power-off with the station enabled and "guest: rebooting": the host
# boots the guest again, and this script then runs after-reboot.sh's checks instead.
set -u
stty -F /dev/ttyS1 raw -echo 2>/dev/null
exec 3>/dev/ttyS1
now() { cut -d' ' -f1 /proc/uptime; }
W=/kestrix-test/work
if [ -e "$W/rebooting" ]; then
    echo "guest: up again after $(now) s ($(systemctl is-system-running 2>/dev/null))" >&3
else
    echo "guest: up after $(now) s ($(systemctl is-system-running 2>/dev/null))" >&3
fi
. /kestrix-test/settings # USB_ID IMAGE_SIZE IMAGE_SHA256 DEB
UNIT=kestrix-station.service
# The station's words: a record's result, and the text log's line when an update begins.
RESULT_UPDATED=updated
RESULT_FAILED=failed
STARTED_TEXT="plugged in: updating"
SERIALS=(KX-SVC-1 KX-SVC-2 KX-SVC-3 KX-SVC-4)
mkdir -p "$W"
# Every command with its time, for the evidence of a failure; the second boot's after the first's.
exec 4>>"$W/xtrace.log"
BASH_XTRACEFD=4
PS4='+ $EPOCHREALTIME '
set -x
passed=0 failed=0
[ -f "$W/counts" ] && read -r passed failed <"$W/counts"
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
# took SINCE: the seconds from the uptime SINCE to now.
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# What the guest knows when something failed: the unit's journal, the logs, devsim's lines.
evidence() {
    {
        echo "  --- journalctl -u $UNIT (last 40)"
        journalctl -u "$UNIT" --no-pager -n 40 -o short-monotonic
        for f in "$W"/*.log ${STATION_LOG:+"$STATION_LOG"*} ${STATE_FILE:+"$STATE_FILE"}; do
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
# journal_count_is N FIELD=VALUE...: whether there are N such entries.
journal_count_is() { [ "$(journal_count "${@:2}")" = "$1" ]; }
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

# The station's process: whether it has the camera's port open, and whether it is still the one
# that was started (PID).
port_open() {
    local fd
    for fd in "/proc/$PID/fd"/*; do
        [ "$(readlink "$fd")" = /dev/ttyACM0 ] && return 0
    done
    return 1
}
same_process() { [ "$(prop "$UNIT" MainPID)" = "$PID" ] && [ "$(prop "$UNIT" ActiveState)" = active ]; }
# station_args: PID, and the log, its format and the state file from the station's own command
# line (whatever the configuration calls them).
station_args() {
    local i
    PID=$(prop "$UNIT" MainPID)
    mapfile -d '' ARGS <"/proc/$PID/cmdline"
    STATION_LOG="" LOG_FORMAT=text STATE_FILE=""
    for i in "${!ARGS[@]}"; do
        case ${ARGS[$i]} in
        --log) STATION_LOG=${ARGS[$((i + 1))]} ;;
        --log-format) LOG_FORMAT=${ARGS[$((i + 1))]} ;;
        --state) STATE_FILE=${ARGS[$((i + 1))]} ;;
        esac
    done
}
# updated_on_plug SERIAL N: the camera SERIAL, plugged in, gets the whole image from the station
# (devsim plays it), and its record comes, the Nth with its serial.
updated_on_plug() {
    plug "$1" && wait_until 600 devsim_ended && image_whole &&
        wait_until 50 journal_count_is "$2" KESTRIX_RESULT="$RESULT_UPDATED" KESTRIX_SERIAL="$1"
}
# received_count: how many updates devsim has served since it started ("received" lines).
received_count() { grep -c "received" "$DEVSIM_LOG"; }
# totals STATUS: the station's counts in a status text, without the cameras running now.
totals() { sed 's/^[0-9]* camera(s) running; //; s/; the log is behind.*//' <<<"$1"; }
# since_updated STATUS: the count of all updates in a status text ("since 2027-01-04: 3 updated").
since_updated() { sed -n 's/.*since [0-9-]*: \([0-9]*\) updated.*/\1/p' <<<"$1"; }

if [ -e "$W/rebooting" ]; then
    rm -f "$W/rebooting"
    . /kestrix-test/after-reboot.sh
    finish
fi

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
station_args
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
echo "  $UNIT: ${ARGS[*]}" >&3
[ -n "$STATION_LOG" ] && ok "it logs to $STATION_LOG ($LOG_FORMAT)" || bad "it was started with no --log"
[ -n "$STATE_FILE" ] && ok "it keeps its state in $STATE_FILE" || bad "it was started with no --state"
# The names a technician reads: the package recommends nss-systemd, which maps the dynamic user.
shown="ps: $(ps -o user= -p "$PID"), ls -l: $(stat -c %U "$STATION_LOG" 2>&1)"
[ "$shown" = "ps: kestrix-station, ls -l: kestrix-station" ] && ok "ps and ls -l name its user ($shown)" ||
    bad "ps and ls -l show the station's user as: $shown (want kestrix-station)"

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

# ---- the journal names the station: its lines, the summary at its stop among them, under its own
# name, not the shell's that started it
step "journalctl -t kestrix-update"
journalctl --sync 2>/dev/null
summary=$(journalctl -t kestrix-update -b --no-pager -o cat 2>/dev/null | grep -cE '^[0-9]+ updated, [0-9]+ failed, [0-9]+ stopped$')
shells=$(journalctl -u "$UNIT" -b --no-pager -o json 2>/dev/null | grep -c '"SYSLOG_IDENTIFIER":"sh"')
[ "$summary" = 1 ] && [ "$shells" = 0 ] && ok "journalctl -t kestrix-update holds the station's summary, and no line of the unit is the shell's" ||
    bad "journalctl -t kestrix-update: $summary summary line(s) (want 1); $shells line(s) of the unit under 'sh' (want 0)"

# ---- wrong options end the station at once and for good, said under its own name
step "a wrong option in /etc/default/${UNIT%.service}"
cp "/etc/default/${UNIT%.service}" "$W/default.saved"
echo KESTRIX_LOG_FORMAT=xml >>"/etc/default/${UNIT%.service}"
systemctl start "$UNIT" >/dev/null 2>&1
failed_unit() { [ "$(prop "$UNIT" ActiveState)" = failed ]; }
wait_until 50 failed_unit
sleep 1
state="$(prop "$UNIT" ActiveState)/$(prop "$UNIT" SubState), status $(prop "$UNIT" ExecMainStatus), $(prop "$UNIT" NRestarts) restart(s)"
said=$(journalctl -t kestrix-update -b --no-pager -o cat -n 5 2>/dev/null | grep -c 'log-format is text or json')
shown=$(systemctl status "$UNIT" --no-pager 2>&1 | grep -c '/bin/sh')
[ "$state" = "failed/failed, status 64, 0 restart(s)" ] && [ "$said" -ge 1 ] && [ "$shown" = 0 ] &&
    ok "it ends with 64 and is not started again, it says why under its own name, systemctl status shows no shell line" ||
    bad "with a wrong option: $state (want failed/failed, status 64, 0 restarts), the journal's word: $said, shell lines in systemctl status: $shown"
cp "$W/default.saved" "/etc/default/${UNIT%.service}"
systemctl reset-failed "$UNIT"

# ---- a restart does not update a camera that is still plugged in; its next plug is updated
step "systemctl restart with an updated camera still plugged in, then a replug"
systemctl start "$UNIT" >"$W/start.log" 2>&1 || bad "the station did not start again: $(tr '\n' ' ' <"$W/start.log")"
station_args
CAMERA=KX-SVC-5
devsim restart
if updated_on_plug "$CAMERA" 1; then
    ok "the camera was updated and recorded"
else
    bad "the camera was not updated: $(tail -n 1 "$DEVSIM_LOG")"
fi
before=$(prop "$UNIT" StatusText)
systemctl restart "$UNIT"
old=$PID
station_args
# READY comes once the first look is done: the camera has been seen by then.
wait_until 50 journal_has KESTRIX_EVENT=already_updated KESTRIX_SERIAL="$CAMERA"
sleep 2
outcome="$(journal_count KESTRIX_EVENT=already_updated KESTRIX_SERIAL="$CAMERA") line(s) that it was updated before, $(received_count) update(s) served, $(journal_count KESTRIX_RESULT="$RESULT_UPDATED" KESTRIX_SERIAL="$CAMERA") record(s)"
if [ "$PID" != "$old" ] && [ "$outcome" = "1 line(s) that it was updated before, 1 update(s) served, 1 record(s)" ] && ! port_open; then
    ok "after the restart (pid $old, now $PID) the camera is left alone: $outcome"
else
    bad "after the restart (pid $old, now $PID): $outcome (want 1, 1, 1), port open: $(port_open && echo yes || echo no)"
fi
after=$(prop "$UNIT" StatusText)
[ -n "$(totals "$before")" ] && [ "$(totals "$after")" = "$(totals "$before")" ] &&
    ok "its counts outlive the restart: \"$(totals "$after")\"" ||
    bad "its counts before the restart: \"$before\"; after it: \"$after\""
status=$(systemctl status "$UNIT" --no-pager 2>&1)
grep -qF "Status: \"$after\"" <<<"$status" && ! grep -q '/bin/sh' <<<"$status" &&
    ok "systemctl status shows the station's status, and no shell line" ||
    bad "systemctl status: $(head -n 8 <<<"$status" | tr '\n' '|')"
unplug
devsim replug
if updated_on_plug "$CAMERA" 2; then
    ok "plugged in again it is updated again (its second record)"
else
    bad "the replug: $(tail -n 1 "$DEVSIM_LOG"), $(journal_count KESTRIX_RESULT="$RESULT_UPDATED" KESTRIX_SERIAL="$CAMERA") record(s) (want 2)"
fi
unplug

# ---- a full log folder: the station goes on, the journal has every record, and the log gets
# them, in order, once it can be written again
step "a full log folder (a small file system), cameras plugged while it is full and after it is freed"
FULL=(KX-SVC-6 KX-SVC-7)
AFTER=KX-SVC-8
systemctl stop "$UNIT"
folder=$(readlink -f "$(dirname "$STATION_LOG")")
truncate -s 4M "$W/logs.img"
if ! { mkfs.ext4 -q -F -m 0 -b 1024 "$W/logs.img" && mount -o loop "$W/logs.img" "$folder"; } >"$W/mount.log" 2>&1; then
    bad "the small log folder could not be made: $(tr '\n' ' ' <"$W/mount.log")"
else
    # Full before the station starts, to the last block.
    dd if=/dev/zero of="$folder/filler" bs=64k >/dev/null 2>&1
    dd if=/dev/zero of="$folder/filler-end" bs=1k >/dev/null 2>&1
    sync
    systemctl start "$UNIT" >"$W/start.log" 2>&1
    station_args
    status=$(prop "$UNIT" StatusText)
    [ "$(prop "$UNIT" ActiveState)" = active ] && [[ $status == *"the log is behind"* ]] &&
        journal_has KESTRIX_EVENT=log_behind PRIORITY=4 &&
        ok "it starts on a full log folder, says so (\"$status\", a warning in the journal)" ||
        bad "on a full log folder: $(prop "$UNIT" ActiveState), \"$status\", $(tr '\n' ' ' <"$W/start.log")"
    for camera in "${FULL[@]}"; do
        devsim "$camera"
        updated_on_plug "$camera" 1 &&
            ok "$camera, plugged in while the log folder is full, was updated, its record in the journal" ||
            bad "$camera while the log folder is full: $(tail -n 1 "$DEVSIM_LOG"), $(journal_count KESTRIX_RESULT="$RESULT_UPDATED" KESTRIX_SERIAL="$camera") record(s)"
        unplug
    done
    logged=$(lines "$STATION_LOG")
    rm -f "$folder/filler" "$folder/filler-end"
    kept() { grep -qF "${FULL[1]}" "$STATION_LOG" 2>/dev/null; }
    wait_until 100 kept
    order=$(grep -noF -e "${FULL[0]}" -e "${FULL[1]}" "$STATION_LOG" | cut -d: -f2 | tr '\n' ' ')
    [ "$logged" = 0 ] && [ "$order" = "${FULL[0]} ${FULL[1]} " ] && journal_has KESTRIX_EVENT=log_caught_up &&
        ok "once freed, the log has the kept records, in order, once each (it held $logged line(s) while full)" ||
        bad "once freed: the log held $logged line(s) while full, now: $order(want ${FULL[*]} once each, in order)"
    devsim "$AFTER"
    plug "$AFTER" || bad "no /dev/ttyACM0 came after the plug"
    logged_once() { [ "$(grep -cF "$1" "$STATION_LOG")" = 1 ]; }
    wait_until 600 devsim_ended && image_whole && wait_until 50 logged_once "$AFTER"
    records=""
    for camera in "${FULL[@]}" "$AFTER"; do
        records+=" $camera: $(grep -cF "$camera" "$STATION_LOG") in the log, $(journal_count KESTRIX_RESULT="$RESULT_UPDATED" KESTRIX_SERIAL="$camera") in the journal;"
    done
    [ "$records" = " ${FULL[0]}: 1 in the log, 1 in the journal; ${FULL[1]}: 1 in the log, 1 in the journal; $AFTER: 1 in the log, 1 in the journal;" ] &&
        same_process && [ "$(prop "$UNIT" NRestarts)" = 0 ] && [[ $(prop "$UNIT" StatusText) != *behind* ]] &&
        ok "every record once in the log and once in the journal, the same process throughout:$records" ||
        bad "records:$records process: $(prop "$UNIT" MainPID) (was $PID), $(prop "$UNIT" NRestarts) restart(s), \"$(prop "$UNIT" StatusText)\""
    unplug
    systemctl stop "$UNIT"
    umount "$folder" || bad "the small log folder could not be unmounted"
fi
stop_devsim

# ---- the reboot: the station enabled and running, no camera plugged
step "a reboot with the station enabled and no camera plugged"
systemctl start "$UNIT"
prop "$UNIT" StatusText >"$W/status-before-reboot"
[ "$(systemctl is-enabled "$UNIT")" = enabled ] && [ ! -e /dev/ttyACM0 ] &&
    ok "enabled, running, no camera plugged: \"$(cat "$W/status-before-reboot")\"" ||
    bad "before the reboot: $(systemctl is-enabled "$UNIT"), $(ls /dev/ttyACM* 2>/dev/null)"
[ "$failed" -gt 0 ] && evidence
echo "$passed $failed" >"$W/counts"
# The guest's unit powers it off once this script has ended; the host boots it again.
touch "$W/rebooting"
echo "guest: rebooting after $(now) s" >&3
exit 0
