#!/usr/bin/env bash
# The update on the kernel's real USB serial driver: boots a guest (tests/usb/guest.sh) with a
# USB gadget that plays the camera and runs tests/usb/scenarios.sh in it, with this build's
# kestrix-update and devsim. Prints each case, the guest's boot and run times, and exits 1 when a
# case failed, one was missing, or the guest did not boot or power off in time.
#   tests/usb/run.sh [--build DIR] [--work DIR] [--updater FILE] [--note FILE] [CASE...]
#     default: build/linux's programs, every case; --updater tests another kestrix-update (an
#     older build) against this build's devsim; --note writes the boot and run times to FILE
#     (the test command's summary line shows them)
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$root/build/linux
work=$root/build/usb-guest
updater=""
note=""
only=()
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$(realpath "$2"); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --updater) updater=$(realpath "$2"); shift 2 ;;
    --note) note=$2; shift 2 ;;
    *) only+=("$1"); shift ;;
    esac
done
cases=(list port search all banner stall stop-port stop-all stop-watch stop-listening unplug-query
       unplug-block unplug-eot watch busy)
[ ${#only[@]} -gt 0 ] && cases=("${only[@]}")
# A guest that has not powered off by then is stuck.
limit=${USB_GUEST_SECONDS:-420}

. tests/usb/guest.sh
guest_install || exit 1
guest_kernel || exit 1
updater=${updater:-$build/cli/kestrix-update}
for program in "$updater" "$build/tools/devsim/devsim"; do
    [ -x "$program" ] || { echo "usb: $program is not built"; exit 1; }
done

mkdir -p "$work"
started=$SECONDS
guest_stage "$work/root"
guest_add_program "$work/root" "$build/tools/devsim/devsim"
guest_add_program "$work/root" "$updater"
[ "$(basename "$updater")" = kestrix-update ] || mv "$work/root/bin/$(basename "$updater")" "$work/root/bin/kestrix-update"
cp tests/usb/scenarios.sh "$work/root/test/main.sh"
cp res/TolmUpdate.bin "$work/root/test/image.bin"
[ ${#only[@]} -gt 0 ] && echo "${only[*]}" >"$work/root/test/only"
guest_pack "$work/root" "$work/initrd.gz"
echo "usb: kernel $GUEST_KVER, $(guest_accel), initramfs $(du -k "$work/initrd.gz" | cut -f1) KiB"

booted=$SECONDS
guest_boot "$work/initrd.gz" "$work" "$limit"
powered=$?
ran=$((SECONDS - booted))
say() { echo "usb: $*"; }
guest_outcome "$work" "$powered" "$limit" "$note" say || exit 1
status=$GUEST_STATUS
up=$GUEST_UP
for c in "${cases[@]}"; do
    grep -q "^case $c: ok" "$work/channel.log" && continue
    grep -q "^case $c: FAILED" "$work/channel.log" || echo "usb: case $c did not run to its end"
    status=1
done
grep -q '^scenarios: 0 failed$' "$work/channel.log" || status=1
times="guest up after $up s, ${ran} s from boot to power-off"
echo "usb: $times, $((SECONDS - started)) s in all"
[ -n "$note" ] && echo "$times" >"$note"
exit "$status"
