# The checks after the guest's reboot, sourced by checks.sh with its helpers: the station, enabled
# before the reboot, came up at boot before any camera or its driver, and takes the camera plugged
# in now; then the package is upgraded, removed and purged as a shop would (apt), with a camera
# still plugged in.
# shellcheck shell=bash

# ---- the station after the reboot: started at boot, before the camera's driver was loaded by
# its first plug, it can open the camera
step "after the reboot: the station enabled, no camera plugged at boot, then one plugged in"
station_args
[ "$(prop "$UNIT" ActiveState)/$(prop "$UNIT" SubState)" = active/running ] && [ -n "$PID" ] && [ "$PID" != 0 ] &&
    ok "$UNIT started at boot (pid $PID)" || bad "after the reboot: $(prop "$UNIT" ActiveState)/$(prop "$UNIT" SubState)"
drivers=$(awk '$2 == "ttyACM" || $2 == "ttyUSB" { print $2 }' /proc/devices | sort | tr '\n' ' ')
[ "$drivers" = "ttyACM ttyUSB " ] && ok "the unit's serial drivers were loaded with it: $drivers" ||
    bad "the serial drivers in /proc/devices: '$drivers' (want ttyACM and ttyUSB)"
# The gadget's side only: the host's cdc_acm comes as a camera's first plug brings it (udev), or
# with the unit.
modprobe -a dummy_hcd libcomposite usb_f_acm || bad "the USB gadget's modules did not load"
gadget_make || bad "the gadget could not be made"
CAMERA=KX-SVC-9
devsim reboot
if updated_on_plug "$CAMERA" 1; then
    ok "the camera plugged in after the reboot was updated (the whole image), the same process ($(same_process && echo yes || echo no))"
else
    bad "after the reboot the camera was not updated: $(tail -n 1 "$DEVSIM_LOG"); its record: $(journal_field KESTRIX_CAUSE KESTRIX_SERIAL="$CAMERA")"
fi
before=$(since_updated "$(cat "$W/status-before-reboot")")
now_status=$(prop "$UNIT" StatusText)
[ -n "$before" ] && [ "$(since_updated "$now_status")" = $((before + 1)) ] &&
    ok "its counts go on from before the reboot: \"$(totals "$now_status")\"" ||
    bad "its counts before the reboot: \"$(cat "$W/status-before-reboot")\"; now: \"$now_status\""

# ---- upgraded: the unit stays enabled and is restarted; its logs and state are kept, and the
# camera it updated, still plugged in, is not updated again
step "apt install of a newer version of the package, with the updated camera still plugged in"
version=$(dpkg-deb -f "$DEB" Version)
rm -rf "$W/newer"
dpkg-deb -R "$DEB" "$W/newer"
sed -i "s/^Version: .*/Version: $version+newer/" "$W/newer/DEBIAN/control"
# Not compressed: xz under software emulation took seconds.
dpkg-deb --root-owner-group -Znone -b "$W/newer" "$W/kestrix-update-newer.deb" >/dev/null
cp "$STATION_LOG" "$W/log-before-upgrade"
old=$PID
t=$(now)
if apt install -y "$W/kestrix-update-newer.deb" >"$W/apt-upgrade.log" 2>&1; then
    ok "apt install of $version+newer ($(took "$t") s)"
else
    bad "the upgrade failed: $(tail -n 5 "$W/apt-upgrade.log" | tr '\n' ' ')"
fi
wait_until 50 journal_count_is 1 KESTRIX_EVENT=already_updated KESTRIX_SERIAL="$CAMERA"
station_args
state="$(systemctl is-enabled "$UNIT"), $(prop "$UNIT" ActiveState), pid $PID (was $old)"
[[ $state == "enabled, active, pid "* ]] && [ "$PID" != "$old" ] && ok "after the upgrade: $state" ||
    bad "after the upgrade: $state (want enabled, active, another pid)"
sleep 1
[ "$(received_count)" = 1 ] && journal_count_is 1 KESTRIX_RESULT="$RESULT_UPDATED" KESTRIX_SERIAL="$CAMERA" &&
    ok "the camera still plugged in was not updated again" ||
    bad "the camera still plugged in: $(received_count) update(s) served, $(journal_count KESTRIX_RESULT="$RESULT_UPDATED" KESTRIX_SERIAL="$CAMERA") record(s) (want 1, 1)"
head -c "$(stat -c %s "$W/log-before-upgrade")" "$STATION_LOG" | cmp -s - "$W/log-before-upgrade" && [ -s "$STATE_FILE" ] &&
    ok "the log kept its $(lines "$W/log-before-upgrade") line(s), the state file is there" ||
    bad "after the upgrade the log or the state is not as before: $(ls -l "$STATION_LOG" "$STATE_FILE" 2>&1 | tr '\n' ' ')"
unplug
stop_devsim

# ---- removed: the station stopped; its logs and state stay until a purge
step "apt-get remove kestrix-update"
LOG_FOLDER=$(readlink -f "$(dirname "$STATION_LOG")")
STATE_FOLDER=$(readlink -f "$(dirname "$STATE_FILE")")
if apt-get remove -y kestrix-update >"$W/apt-remove.log" 2>&1; then
    ok "apt-get remove"
else
    bad "apt-get remove failed: $(tail -n 5 "$W/apt-remove.log" | tr '\n' ' ')"
fi
running=$(pgrep -x kestrix-update | tr '\n' ' ')
[ "$(prop "$UNIT" ActiveState)" != active ] && [ -z "$running" ] && [ -s "$STATION_LOG" ] && [ -s "$STATE_FILE" ] &&
    ok "the station stopped (no kestrix-update runs), its log and state kept" ||
    bad "after the removal: $(prop "$UNIT" ActiveState), running: '$running', $(ls "$LOG_FOLDER" "$STATE_FOLDER" 2>&1 | tr '\n' ' ')"

# ---- purged: no link, no log, no state, no configuration left
step "apt-get purge kestrix-update"
if apt-get purge -y kestrix-update >"$W/apt-purge.log" 2>&1; then
    ok "apt-get purge"
else
    bad "apt-get purge failed: $(tail -n 5 "$W/apt-purge.log" | tr '\n' ' ')"
fi
left=""
for f in /etc/systemd/system/multi-user.target.wants/$UNIT /etc/systemd/system/$UNIT "$LOG_FOLDER" "$STATE_FOLDER" \
    /var/log/${UNIT%.service} /var/lib/${UNIT%.service} /etc/default/${UNIT%.service} /etc/logrotate.d/${UNIT%.service}; do
    [ -e "$f" ] || [ -L "$f" ] && left+=" $f"
done
known=$(systemctl list-unit-files "$UNIT" --no-legend 2>/dev/null | grep -c .)
[ -z "$left" ] && [ "$known" = 0 ] && ok "nothing of the station left: no enable link, log, state or configuration, no unit" ||
    bad "after the purge:$left left, $known unit file(s)"
