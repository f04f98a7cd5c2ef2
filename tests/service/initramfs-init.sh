#!/bin/sh
# The guest's first process, in a small busybox initramfs: it loads what the root disk needs,
# mounts the cached Debian root (a copy-on-write snapshot, so the cache stays as it was), lays
# this run's files over it from the second disk (a tar archive), and hands over to systemd.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
    insmod "/lib/modules/$module" 2>/dev/null
done </lib/modules/order
n=0
while [ ! -b /dev/vda ] || [ ! -b /dev/vdb ]; do
    [ "$n" -ge 100 ] && { echo "initramfs: no root disk" >/dev/ttyS1; poweroff -f; }
    usleep 100000
    n=$((n + 1))
done
mkdir -p /newroot
mount -t ext4 -o rw /dev/vda /newroot || { echo "initramfs: cannot mount the root" >/dev/ttyS1; poweroff -f; }
tar -xf /dev/vdb -C /newroot || { echo "initramfs: cannot unpack this run's files" >/dev/ttyS1; poweroff -f; }
umount /proc /sys
mount --move /dev /newroot/dev 2>/dev/null || umount /dev
exec switch_root /newroot /lib/systemd/systemd
