#!/bin/sh
# The guest's first process: the file systems, the USB modules, device nodes as udev would
# make them, then the test's /test/main.sh; the guest powers off when it returns.
export PATH=/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
# The channel back to the host: raw, so that nothing is added to what the test writes.
stty -F /dev/ttyS1 raw -echo 2>/dev/null
exec 3>/dev/ttyS1
# mdev sets the owner and mode of new nodes (/etc/mdev.conf), as udev's rules would.
mdev -d
while read -r module; do
    # shellcheck disable=SC2046
    insmod "/lib/modules/$module" $(sed -n "s/^${module%.ko} //p" /lib/modules/params 2>/dev/null) ||
        echo "guest: insmod $module failed" >&3
done </lib/modules/order
mount -t configfs configfs /sys/kernel/config
. /lib/guest/gadget.sh
echo "guest: up after $(cut -d' ' -f1 /proc/uptime) s" >&3
. /test/main.sh
echo "guest: done after $(cut -d' ' -f1 /proc/uptime) s" >&3
exec 3>&-
sync
poweroff -f
