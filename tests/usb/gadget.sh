# The camera's USB side in the guest: configfs gadgets with one ACM function each, on the
# dummy_hcd device controllers. Sourced by the guest's /init; a test calls these.
#   gadget_make NAME VID PID MANUFACTURER PRODUCT SERIAL   makes it (not plugged)
#   gadget_tty NAME        the gadget's tty, /dev/ttyGSN: the camera's end of the line
#   gadget_plug NAME [UDC] plugs it in (by default on the first free controller)
#   gadget_unplug NAME     pulls it out: the host's ttyACM hangs up and goes
#   acm_node SERIAL        the host's node of the plugged device with this serial, or nothing
#   wait_node PATH [TENTHS]  waits for a node to be there (default 10 s); 1 if it never came
#   wait_gone PATH [TENTHS]  waits for it to go
GADGETS=/sys/kernel/config/usb_gadget

gadget_make() {
    local g=$GADGETS/$1
    mkdir "$g" || return 1
    echo "0x$2" >"$g/idVendor"
    echo "0x$3" >"$g/idProduct"
    mkdir "$g/strings/0x409"
    echo "$4" >"$g/strings/0x409/manufacturer"
    echo "$5" >"$g/strings/0x409/product"
    echo "$6" >"$g/strings/0x409/serialnumber"
    mkdir "$g/configs/c.1" "$g/functions/acm.$1"
    ln -s "$g/functions/acm.$1" "$g/configs/c.1/"
}

gadget_tty() {
    echo "/dev/ttyGS$(cat "$GADGETS/$1/functions/acm.$1/port_num")"
}

gadget_plug() {
    local udc=${2:-} u used
    if [ -z "$udc" ]; then
        for u in $(ls /sys/class/udc); do
            used=$(cat $GADGETS/*/UDC 2>/dev/null | grep -cx "$u")
            [ "$used" = 0 ] && udc=$u && break
        done
    fi
    echo "$udc" >"$GADGETS/$1/UDC"
}

gadget_unplug() {
    echo "" >"$GADGETS/$1/UDC"
}

acm_node() {
    local t
    for t in /sys/class/tty/ttyACM*; do
        [ -e "$t/device/../serial" ] || continue
        [ "$(cat "$t/device/../serial")" = "$1" ] && echo "/dev/${t##*/}" && return 0
    done
    return 1
}

wait_node() {
    local n=0
    while [ ! -c "$1" ]; do
        [ "$n" -ge "${2:-100}" ] && return 1
        usleep 100000
        n=$((n + 1))
    done
}

wait_gone() {
    local n=0
    while [ -e "$1" ]; do
        [ "$n" -ge "${2:-100}" ] && return 1
        usleep 100000
        n=$((n + 1))
    done
}
