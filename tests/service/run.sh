#!/usr/bin/env bash
# The station as a service, as a shop runs it: a QEMU guest with a Debian 12 root (systemd,
# udev, logrotate; made once by tests/service/root.sh and kept), in which the release's .deb is
# installed with apt, a configfs USB gadget plays the camera on the kernel's real cdc_acm driver,
# and tests/service/checks.sh tries the package's unit, journal records, log rotation, udev rule,
# restarts and a full log folder; the guest then powers off and boots again on the same disk (a
# reboot), and tests/service/after-reboot.sh tries the station after it, and the package's
# upgrade, removal and purge. Prints each check, the guest's boot and run times, and exits 1 when
# a check failed or did not run, or the guest did not boot or power off in time.
#   tests/service/run.sh --deb FILE [--build DIR] [--work DIR] [--cache DIR] [--note FILE]
#     --deb    the release's kestrix-update_<version>_amd64.deb, or a folder that holds only
#              that one (made with USB ids: the gadget takes the first pair of its udev rule)
#     --build  the build whose devsim plays the camera (default build/linux)
#     --work   the guest's files (default build/service-guest)
#     --cache  where the root is kept (default /var/cache/kestrix-service-guest)
#     --note   writes the boot and run times to FILE (the test command's summary line shows them)
# Needs root (debootstrap, the root's owners), QEMU and the Debian kernel (scripts/install-deps.sh).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/service
build=$root/build/linux
work=$root/build/service-guest
cache=/var/cache/kestrix-service-guest
deb=""
note=""
while [ $# -gt 1 ]; do
    case $1 in
    --deb) deb=$(realpath -m "$2") ;;
    --build) build=$(realpath -m "$2") ;;
    --work) work=$(realpath -m "$2") ;;
    --cache) cache=$(realpath -m "$2") ;;
    --note) note=$(realpath -m "$2") ;;
    *) break ;;
    esac
    shift 2
done
if [ $# -gt 0 ]; then
    echo "usage: $0 --deb FILE [--build DIR] [--work DIR] [--cache DIR] [--note FILE]" >&2
    exit 64
fi
cd "$root" || exit 1
# A guest that has not powered off by then is stuck.
limit=${SERVICE_GUEST_SECONDS:-270}
started=$SECONDS
say() { echo "service: $*"; }
# The USB guest's own pieces: the accelerator's choice and the reading of a boot's outcome.
. tests/usb/guest.sh
fail() {
    say "$*"
    [ -n "$note" ] && echo "$*" >"$note"
    exit 1
}

if [ -d "$deb" ]; then
    debs=("$deb"/kestrix-update_*_amd64.deb)
    [ ${#debs[@]} = 1 ] || fail "$deb holds ${#debs[@]} packages, not one: $(ls "$deb" | tr '\n' ' ')"
    deb=${debs[0]}
fi
[ -f "$deb" ] || fail "no .deb to install (--deb ${deb:-FILE})"
devsim=$build/tools/devsim/devsim
[ -x "$devsim" ] || fail "$devsim is not built"
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, and the root's owners)"
for tool in qemu-system-x86_64 qemu-img debootstrap mkfs.ext4 busybox cpio modprobe depmod dpkg-deb; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh)"
done

# ---- what the package says of itself: what it depends on and recommends (apt installs both), the
# camera's USB ids, its image
depends=$(for field in Depends Recommends; do dpkg-deb -f "$deb" "$field"; echo; done | tr ',' '\n' |
    sed 's/|.*//; s/(.*//; s/:any//; s/ //g' | grep . | sort -u)
rule=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/udev/rules.d/70-kestrix-update.rules 2>/dev/null)
usb_id=$(sed -n 's/^SUBSYSTEM=="tty", ATTRS{idVendor}=="\([0-9a-f]*\)", ATTRS{idProduct}=="\([0-9a-f]*\)".*/\1:\2/p' \
    <<<"$rule" | head -n 1)
[ -n "$usb_id" ] || fail "the .deb has no udev rule with the camera's USB ids (a release made without --usb-ids)"
image_line=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/kestrix-update/changelog.gz | zcat |
    tr '\n' ' ' | sed -n 's/.*Update image [^:]*: \([0-9]*\) bytes, .*SHA-256 \([0-9a-f]\{64\}\).*/\1 \2/p')
[ -n "$image_line" ] || fail "the .deb's changelog names no image (size and SHA-256)"
say "$(basename "$deb"): the camera is $usb_id, the image $image_line; depends on $(echo $depends)"

# ---- the kernel: the newest in /boot with its modules
kver=""
for v in /boot/vmlinuz-*; do
    v=${v#/boot/vmlinuz-}
    [ -d "/lib/modules/$v" ] || continue
    [ -z "$kver" ] || [ "$(printf '%s\n%s\n' "$kver" "$v" | sort -V | tail -n 1)" = "$v" ] && kver=$v
done
[ -n "$kver" ] || fail "no kernel with modules in /boot (linux-image-amd64)"

# ---- the root, made once
root_made=$SECONDS
# shellcheck disable=SC2086 # one package a word
image=$("$here/root.sh" --cache "$cache" $depends) || fail "the guest's root could not be made"
root_made=$((SECONDS - root_made))

mkdir -p "$work"
rm -rf "$work/initramfs" "$work/payload"

# ---- the initramfs: busybox and what mounts the root disk
modules_of() { # module...: the .ko files in load order, each once
    local m
    for m in "$@"; do
        modprobe -S "$kver" --show-depends "$m" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
    done | awk '!seen[$0]++'
}
ird=$work/initramfs
mkdir -p "$ird"/{bin,proc,sys,dev,newroot,lib/modules}
cp "$(command -v busybox)" "$ird/bin/busybox"
for applet in sh mount umount insmod usleep tar switch_root poweroff mkdir cat; do
    ln -s busybox "$ird/bin/$applet"
done
for ko in $(modules_of virtio_pci virtio_blk ext4 crc32c_generic); do
    cp "$ko" "$ird/lib/modules/"
    basename "$ko" >>"$ird/lib/modules/order"
done
cp "$here/initramfs-init.sh" "$ird/init"
chmod 755 "$ird/init"
(cd "$ird" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$work/initrd.gz"

# ---- this run's files, laid over the root: the checks and their units, the package, devsim,
# the USB modules (with their dependency list, for modprobe)
p=$work/payload
mkdir -p "$p/kestrix-test" "$p/etc/systemd/system" "$p/lib/modules/$kver"
cp "$here/checks.sh" "$here/after-reboot.sh" "$p/kestrix-test/"
chmod 755 "$p/kestrix-test/checks.sh"
cp "$here/guest/kestrix-guest.target" "$here/guest/kestrix-guest.service" "$p/etc/systemd/system/"
# What a test guest has no use for, and what would only slow its boot under emulation.
for unit in $(grep -v '^#' "$here/guest/masked"); do
    ln -s /dev/null "$p/etc/systemd/system/$unit"
done
echo kestrix-guest >"$p/etc/hostname"
cp "$deb" "$p/kestrix-test/$(basename "$deb")"
cp "$devsim" "$p/kestrix-test/devsim"
printf 'USB_ID=%s\nIMAGE_SIZE=%s\nIMAGE_SHA256=%s\nDEB=/kestrix-test/%s\n' "${usb_id}" ${image_line} \
    "$(basename "$deb")" >"$p/kestrix-test/settings"
# usbserial for the unit's ttyUSB devices, loop for the small log folder that is made full.
for ko in $(modules_of dummy_hcd libcomposite usb_f_acm cdc_acm usbserial loop); do
    mkdir -p "$p$(dirname "$ko")"
    cp "$ko" "$p$ko"
done
cp "/lib/modules/$kver/modules.order" "/lib/modules/$kver/modules.builtin" \
    "/lib/modules/$kver/modules.builtin.modinfo" "$p/lib/modules/$kver/" 2>/dev/null
depmod -b "$p" "$kver" || fail "depmod failed"
tar -C "$p" --owner=root --group=root -cf "$work/payload.tar" .

# ---- boot: the root under a copy-on-write layer of this run's own (the cache stays as it was),
# which the second boot, after the checks' power-off, finds as the first one left it. The layer
# stands on a link of its own to the cached root: a run beside this one that makes another root
# removes the cache's.
accel=$(guest_accel)
say "kernel $kver, $accel, root $(basename "$image"), $(du -k "$work/payload.tar" | cut -f1) KiB of this run's files"
rm -f "$work/root.qcow2" "$work/root.img"
ln "$image" "$work/root.img" 2>/dev/null || cp --sparse=always "$image" "$work/root.img" ||
    fail "the cached root $image cannot be taken"
qemu-img create -q -f qcow2 -F raw -b "$work/root.img" "$work/root.qcow2" || fail "qemu-img cannot layer the root"
boot() { # SUFFIX: one boot, its console and channel in console.log and channel.log with SUFFIX
    : >"$work/console$1.log"
    : >"$work/channel$1.log"
    # shellcheck disable=SC2086 # the accelerator's options are words
    timeout --kill-after=5 "$limit" qemu-system-x86_64 $accel -smp "${SERVICE_GUEST_CPUS:-2}" -m 1024 \
        -nodefaults -display none -no-reboot -monitor none -nic none \
        -kernel "/boot/vmlinuz-$kver" -initrd "$work/initrd.gz" \
        -append "rdinit=/init console=ttyS0 panic=-1 quiet loglevel=3 systemd.show_status=0 systemd.unit=kestrix-guest.target" \
        -drive "file=$work/root.qcow2,if=virtio,format=qcow2" \
        -drive "file=$work/payload.tar,if=virtio,format=raw,readonly=on" \
        -serial "file:$work/console$1.log" -serial "file:$work/channel$1.log" \
        </dev/null >"$work/qemu$1.log" 2>&1
}
booted=$SECONDS
boot ""
powered=$?
# The checks' last line before the power-off: the guest is booted again.
if [ "$powered" = 0 ] && grep -q '^guest: rebooting' "$work/channel.log"; then
    boot -2
    powered=$?
    cat "$work/channel-2.log" >>"$work/channel.log"
    cat "$work/console-2.log" >>"$work/console.log"
    cat "$work/qemu-2.log" >>"$work/qemu.log"
    grep -q '^guest: up again after' "$work/channel-2.log" || {
        say "the guest did not come up again after its reboot; its console said:"
        tail -n 40 "$work/console-2.log"
        powered=1
    }
fi
ran=$((SECONDS - booted))
guest_outcome "$work" "$powered" "$limit" "$note" say || exit 1
status=$GUEST_STATUS
up=$GUEST_UP
if ! grep -q '^checks: [0-9]* passed, [0-9]* failed$' "$work/channel.log"; then
    say "the checks did not run to their end; the guest's console said:"
    tail -n 40 "$work/console.log"
    status=1
fi
grep -q '^checks: [0-9]* passed, 0 failed$' "$work/channel.log" || status=1
root_note=""
[ "$root_made" -ge 5 ] && root_note=", the root made in $root_made s"
again=$(sed -n 's/^guest: up again after \([0-9.]*\) s.*/, up again after \1 s/p' "$work/channel.log")
times="guest up after $up s$again, $ran s from the first boot to the last power-off$root_note"
say "$times, $((SECONDS - started)) s in all"
[ -n "$note" ] && echo "$times" >"$note"
exit "$status"
