#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root (or through sudo).
#   install-deps.sh            native build and tests
#   install-deps.sh --windows  also the mingw-w64 cross compilers, Wine, Xvfb and friends, and
#                              osslsigncode and openssl for signing a release, and what
#                              the .deb needs (dpkg-shlibdeps; lintian, man-db and
#                              debootstrap for its test), gnupg for signed checksums,
#                              python3-jsonschema for the bill of materials' check, and
#                              QEMU and the Debian kernel for its service's test in a guest
#   install-deps.sh --web      also emscripten for the web page, and Chromium with the DevTools
#                              client and image tools for its browser test (--windows takes it in)
set -euo pipefail

want_windows=0
[ "${1:-}" = "--windows" ] && want_windows=1
want_web=$want_windows
[ "${1:-}" = "--web" ] && want_web=1

native=(cmake ninja-build g++ make git python3 libgtest-dev libgmock-dev googletest
        clang libclang-rt-14-dev lrzsz)
# ---- the format check (scripts/check-format.sh): the one clang-format version it accepts ----
native+=(clang-format-14)
# ---- end of the format check's list ----
# ---- the station's journal and service state (libsystemd, linked on Linux) ----
native+=(libsystemd-dev pkg-config)
# ---- end of the station's list ----
# ---- the guest with a real USB serial port (tests/usb/): QEMU, the Debian kernel, busybox ----
native+=(qemu-system-x86 linux-image-amd64 busybox-static cpio kmod)
# ---- end of the guest's list ----
windows=(mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64
         wine wine64 xvfb xdotool x11-utils imagemagick fonts-wqy-microhei procps
         osslsigncode openssl
         dpkg-dev lintian man-db debootstrap gnupg)
# ---- the release checks: the bill of materials against SPDX 2.3's JSON schema ----
windows+=(python3-jsonschema)
# ---- end of the release checks' list ----
# ---- the station as a service in a guest with systemd (tests/service/): the release's .deb in a
# debootstrapped Debian 12 root on an ext4 image, under QEMU with the Debian kernel ----
windows+=(qemu-system-x86 qemu-utils linux-image-amd64 busybox-static cpio kmod debootstrap e2fsprogs)
# ---- end of the service guest's list ----

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

missing() {
    local p out=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
    done
    echo "${out[@]:-}"
}

# ---- the web page and its browser test ----
web=(emscripten nodejs chromium python3-websocket imagemagick fonts-wqy-microhei)
# ---- end of the web page's list ----

need=$(missing "${native[@]}")
[ "$want_web" = 1 ] && need="$need $(missing "${web[@]}")"
if [ "$want_windows" = 1 ]; then
    need="$need $(missing "${windows[@]}")"
    # 32-bit Windows programs need the i386 Wine loader.
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
        need="$need wine32:i386"
    elif [ -n "$(missing wine32:i386)" ]; then
        need="$need wine32:i386"
    fi
fi
need=$(echo $need)
if [ -n "$need" ]; then
    echo "install-deps: installing $need"
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q $need
fi
