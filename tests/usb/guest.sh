# A Linux guest with a real USB serial port, for tests on the kernel's own cdc_acm driver.
# Sourced by tests/usb/run.sh (and by any other test that needs such a guest); see README.md.
#
# The guest is the Debian kernel of this machine, booted under QEMU from a small busybox
# initramfs that holds the modules for dummy_hcd (a USB host and device controller pair in one),
# libcomposite and usb_f_acm (a configfs gadget with one ACM function: /dev/ttyGS0 is the camera's
# end) and cdc_acm (the host's driver, which makes /dev/ttyACM0 of it), the programs a test
# copies in with their shared libraries, and the test's own script. The guest's /init runs that
# script and powers off; what the script writes to /dev/ttyS1 comes back to the host in a file,
# apart from the kernel's console on ttyS0.
#
#   guest_install              installs the packages (apt-get) when one is missing
#   guest_kernel               sets GUEST_KVER and GUEST_VMLINUZ
#   guest_stage DIR            a fresh initramfs tree in DIR: busybox, modules, users, /init
#   guest_add_program DIR FILE...  copies programs in (to /bin) with their shared libraries
#   guest_pack DIR IMAGE       packs DIR into an initramfs IMAGE
#   guest_boot IMAGE WORK SECONDS  boots, runs the script, waits at most SECONDS; the console
#                              goes to WORK/console.log, the script's channel to WORK/channel.log
#   guest_outcome WORK QEMU_STATUS LIMIT NOTE SAY  reads a boot's outcome (GUEST_UP, GUEST_STATUS)
#   guest_accel                the accelerator's options: KVM only where it works
#
# In the guest, /lib/guest/gadget.sh holds the gadget's functions (gadget_make, gadget_plug,
# gadget_unplug, wait_node) and /init sources /test/main.sh, which a test puts there.

GUEST_PACKAGES=(qemu-system-x86 linux-image-amd64 busybox-static cpio kmod)
GUEST_MODULES=(dummy_hcd libcomposite usb_f_acm cdc_acm)
GUEST_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

guest_install() {
    local p missing=()
    for p in "${GUEST_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "guest: installing ${missing[*]}"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

# The newest kernel in /boot whose modules are installed.
guest_kernel() {
    local v best=""
    for v in /boot/vmlinuz-*; do
        v=${v#/boot/vmlinuz-}
        [ -d "/lib/modules/$v" ] || continue
        if [ -z "$best" ] || [ "$(printf '%s\n%s\n' "$best" "$v" | sort -V | tail -n 1)" = "$v" ]; then
            best=$v
        fi
    done
    [ -n "$best" ] || { echo "guest: no kernel with modules in /boot" >&2; return 1; }
    GUEST_KVER=$best
    GUEST_VMLINUZ=/boot/vmlinuz-$best
    [ -r "$GUEST_VMLINUZ" ] || { echo "guest: cannot read $GUEST_VMLINUZ" >&2; return 1; }
}

guest_stage() {
    local dir=$1 m ko
    rm -rf "$dir"
    mkdir -p "$dir"/{bin,sbin,etc,proc,sys,dev,tmp,run,root,home/user,lib/modules,lib/guest,test}
    cp /bin/busybox "$dir/bin/busybox"
    local applet
    for applet in $(/bin/busybox --list); do
        [ "$applet" = busybox ] || ln -sf busybox "$dir/bin/$applet"
    done
    for m in "${GUEST_MODULES[@]}"; do
        while read -r _ ko _; do
            [ -n "$ko" ] || continue
            cp -n "$ko" "$dir/lib/modules/" 2>/dev/null || true
            # Load order, each module once.
            grep -qx "$(basename "$ko")" "$dir/lib/modules/order" 2>/dev/null ||
                basename "$ko" >>"$dir/lib/modules/order"
        done < <(modprobe -S "$GUEST_KVER" --show-depends "$m")
    done
    chmod 1777 "$dir/tmp"
    # Only root can give the guest's user its home; elsewhere it stays the builder's.
    chown 1000:1000 "$dir/home/user" 2>/dev/null || true
    printf 'root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/home/user:/bin/sh\n' >"$dir/etc/passwd"
    printf 'root:x:0:\ndialout:x:20:user\nuser:x:1000:\n' >"$dir/etc/group"
    # What udev's rules would do for a USB modem node: the group dialout may open it.
    printf 'ttyACM[0-9]* root:dialout 660\n' >"$dir/etc/mdev.conf"
    cp "$GUEST_DIR/guest-init.sh" "$dir/init"
    cp "$GUEST_DIR/gadget.sh" "$dir/lib/guest/gadget.sh"
    chmod 755 "$dir/init"
}

# Each program with what it links: the loader resolves the same paths in the guest.
guest_add_program() {
    local dir=$1 file lib
    shift
    for file in "$@"; do
        cp "$file" "$dir/bin/"
        for lib in $(ldd "$file" 2>/dev/null | grep -o '/[^ ]*'); do
            [ -e "$dir$lib" ] && continue
            mkdir -p "$dir$(dirname "$lib")"
            cp -L "$lib" "$dir$lib"
        done
    done
}

guest_pack() {
    local dir=$1 image=$2
    (cd "$dir" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$image"
}

# KVM only where it works: a writable /dev/kvm that is not a PVM (the Debian kernel hangs in its
# decompressor under kvm_pvm). Everything else is QEMU's software emulation.
guest_accel() {
    if [ -w /dev/kvm ] && [ ! -e /sys/module/kvm_pvm ] && [ -z "${GUEST_NO_KVM:-}" ]; then
        echo "-accel kvm -cpu host"
    else
        echo "-accel tcg,thread=multi -cpu max"
    fi
}

# After a boot: shows what the guest sent back on its channel and says what went wrong with the
# boot itself (SAY is the caller's function for its lines). Sets GUEST_UP, the seconds the guest
# took to come up, and GUEST_STATUS, 1 when it did not power off in time. Returns 1 when the guest
# never came up (and writes so to NOTE, where one is given).
#   guest_outcome WORK QEMU_STATUS LIMIT NOTE SAY
guest_outcome() {
    local work=$1 powered=$2 limit=$3 note=$4 say=$5
    cat "$work/channel.log"
    GUEST_STATUS=0
    if [ "$powered" != 0 ]; then
        "$say" "the guest did not power off within $limit s (QEMU: $powered); its console's end:"
        tail -n 40 "$work/console.log"
        GUEST_STATUS=1
    fi
    GUEST_UP=$(sed -n 's/^guest: up after \([0-9.]*\) s.*/\1/p' "$work/channel.log")
    if [ -z "$GUEST_UP" ]; then
        [ -n "$note" ] && echo "the guest did not come up" >"$note"
        "$say" "the guest did not come up; its console and QEMU said:"
        tail -n 40 "$work/console.log" "$work/qemu.log"
        return 1
    fi
}

# 0 when the guest powered off by itself within `seconds`; 1 when it had to be killed.
guest_boot() {
    local image=$1 work=$2 seconds=$3 pid waited=0 status=0
    : >"$work/console.log"
    : >"$work/channel.log"
    # shellcheck disable=SC2046
    qemu-system-x86_64 $(guest_accel) -smp "${GUEST_CPUS:-2}" -m "${GUEST_MEMORY:-768}" \
        -nodefaults -display none -no-reboot -monitor none \
        -kernel "$GUEST_VMLINUZ" -initrd "$image" \
        -append "rdinit=/init console=ttyS0 panic=-1 quiet loglevel=4 ${GUEST_APPEND:-}" \
        -serial "file:$work/console.log" -serial "file:$work/channel.log" \
        </dev/null >"$work/qemu.log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$waited" -ge $((seconds * 10)) ]; then
            echo "guest: no power-off within $seconds s: killed" >>"$work/qemu.log"
            kill "$pid" 2>/dev/null
            status=1
            break
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    wait "$pid" 2>/dev/null
    return "$status"
}
