#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root (or through sudo): the native
# build and its unit tests always, and each named set besides, with the sets it takes in.
#   install-deps.sh [--SET...]
#   --format   clang-format-14 for the format check
#   --fuzz     clang and its runtime for the libFuzzer build
#   --bench    lrzsz, the benchmark's other sender
#   --usb      QEMU, the Debian kernel and busybox for the guest with a real USB serial port
#   --mingw    the mingw-w64 cross compilers for the Windows builds
#   --wine     Wine (32 and 64 bit), Xvfb, xdotool and image tools for the Windows programs'
#              tests (takes in --mingw)
#   --web      emscripten for the web page
#   --browser  Chromium with the DevTools client, the bridge's WebSocket server, image tools and
#              axe-core (from npm, at the version pinned below, into build/npm) for the page's
#              browser test (takes in --web)
#   --release  osslsigncode and openssl for signing a release, what the .deb needs
#              (dpkg-shlibdeps; lintian, man-db and debootstrap for its test), gnupg for signed
#              checksums and python3-jsonschema for the bill of materials' check (takes in --wine
#              and --web)
#   --service  QEMU and qemu-img, the Debian kernel, debootstrap and e2fsprogs for the station's
#              service in a guest
#   --windows  all a vendor's release and its tests need: --release, --service and --browser
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

native=(cmake ninja-build g++ make git python3 libgtest-dev libgmock-dev googletest)
# ---- the station's journal and service state (libsystemd, linked on Linux) ----
native+=(libsystemd-dev pkg-config)
# ---- end of the station's list ----
# Each set's own packages.
declare -A sets=()
# ---- the format check (scripts/check-format.sh): the one clang-format version it accepts ----
sets[format]="clang-format-14"
# ---- end of the format check's list ----
sets[fuzz]="clang libclang-rt-14-dev"
sets[bench]="lrzsz"
# ---- the guest with a real USB serial port (tests/usb/): QEMU, the Debian kernel, busybox ----
sets[usb]="qemu-system-x86 linux-image-amd64 busybox-static cpio kmod"
# ---- end of the guest's list ----
sets[mingw]="mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64"
sets[wine]="wine wine64 xvfb xdotool x11-utils imagemagick fonts-wqy-microhei procps"
sets[release]="osslsigncode openssl dpkg-dev lintian man-db debootstrap gnupg"
# ---- the release checks: the bill of materials against SPDX 2.3's JSON schema ----
sets[release]+=" python3-jsonschema"
# ---- end of the release checks' list ----
# ---- the station as a service in a guest with systemd (tests/service/): the release's .deb in a
# debootstrapped Debian 12 root on an ext4 image, under QEMU with the Debian kernel ----
sets[service]="qemu-system-x86 qemu-utils linux-image-amd64 busybox-static cpio kmod debootstrap e2fsprogs"
# ---- end of the service guest's list ----
# ---- the web page and its browser test ----
sets[web]="emscripten nodejs"
sets[browser]="chromium python3-websocket python3-websockets imagemagick fonts-wqy-microhei"
# From npm, at exact versions, into build/npm: the accessibility checks of the browser test.
browser_npm=(axe-core@4.14.1)
npm_prefix=$root/build/npm
# ---- end of the web page's list ----
sets[windows]=""

# The sets that a set takes in besides its own packages.
declare -A takes=([wine]="mingw" [browser]="web" [release]="wine web" [windows]="release service browser")

usage() { sed -n '2,/^set -e/s/^# \{0,1\}//p' "$0"; }
declare -A chosen=()
choose() { # SET
    local set
    [ -n "${chosen[$1]:-}" ] && return
    chosen[$1]=1
    for set in ${takes[$1]:-}; do choose "$set"; done
}
for arg in "$@"; do
    set=${arg#--}
    case $arg in
    -h | --help) usage; exit 0 ;;
    --*) [ -n "${sets[$set]+set}" ] && { choose "$set"; continue; } ;;
    esac
    echo "install-deps: unknown set $arg (try --help)" >&2
    exit 64
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

need=()
add_missing() { # PACKAGE...: those not installed go to need
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
    done
}

add_missing "${native[@]}"
for set in "${!chosen[@]}"; do
    read -ra packages <<<"${sets[$set]}"
    add_missing "${packages[@]}"
done
if [ -n "${chosen[wine]:-}" ]; then
    # 32-bit Windows programs need the i386 Wine loader.
    dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
    add_missing wine32:i386
fi
# npm comes with some Node.js builds; Debian's own is a package of its own.
[ -n "${chosen[browser]:-}" ] && ! command -v npm >/dev/null && need+=(npm)
if [ ${#need[@]} -gt 0 ]; then
    mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
    echo "install-deps: installing ${need[*]}"
    $SUDO apt-get update -q
    $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q "${need[@]}"
fi

# What npm installs goes into the checkout's build/, by its exact version, only when it differs.
if [ -n "${chosen[browser]:-}" ]; then
    for spec in "${browser_npm[@]}"; do
        name=${spec%@*} version=${spec##*@}
        have=$(node -p "require('$npm_prefix/node_modules/$name/package.json').version" 2>/dev/null || true)
        [ "$have" = "$version" ] && continue
        echo "install-deps: installing $spec from npm into $npm_prefix"
        mkdir -p "$npm_prefix"
        npm install --prefix "$npm_prefix" --no-save --no-package-lock --no-audit --no-fund "$spec"
    done
fi
