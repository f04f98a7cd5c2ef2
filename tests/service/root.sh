#!/usr/bin/env bash
# The guest's Debian 12 root: debootstrap's minbase with systemd, udev and logrotate, and the
# packages that the .deb under test depends on, as an ext4 disk image. Made once and kept in
# CACHE (default /var/cache/kestrix-service-guest) with the list of what it has installed: a
# later run whose packages are all in an image made by this same recipe (this file's text)
# takes that image; otherwise a new one is made, with them, and the older images are removed.
# Two runs at once take turns on a lock; the one that comes second finds the image made.
#   tests/service/root.sh [--cache DIR] PACKAGE...    prints the image's path
# Needs root and debootstrap.
set -euo pipefail
cache=/var/cache/kestrix-service-guest
if [ "${1:-}" = --cache ]; then
    cache=$2
    shift 2
fi
# What a shop's minimal station has, beside the package's own dependencies: systemd as init,
# udev to apply the package's rule, kmod to load the USB modules, logrotate to rotate the logs,
# ps to see who runs the station.
wanted=$(printf '%s\n' systemd systemd-sysv udev kmod logrotate procps "$@" | sort -u)
packages=$(tr '\n' , <<<"$wanted")
packages=${packages%,}
recipe=$(sha256sum <"$0" | cut -c1-12)
image=$cache/root-$recipe-$(sha256sum <<<"$packages" | cut -c1-8).img

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
for made in "$cache/root-$recipe"-*.img; do
    [ -f "$made" ] && [ -f "${made%.img}.installed" ] || continue
    if [ -z "$(comm -23 <(echo "$wanted") <(sort -u "${made%.img}.installed"))" ]; then
        echo "$made"
        exit 0
    fi
done

started=$SECONDS
tree=$(mktemp -d "$cache/.tree.XXXXXX")
trap 'rm -rf "$tree" "$image.part" "${image%.img}.part"' EXIT
echo "service guest: making its Debian 12 root with $packages (once; kept in $cache)" >&2
if ! debootstrap --variant=minbase --include="$packages" bookworm "$tree" >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log" >&2
    exit 1
fi
# The guest has no network: the downloaded packages and the lists of the registry's are of no
# use there, and apt reading the lists when it installs a local .deb took 11 s under emulation.
rm -f "$tree"/var/cache/apt/archives/*.deb "$tree"/var/cache/apt/*.bin
find "$tree/var/lib/apt/lists" -maxdepth 1 -type f -delete
printf '# the root disk\n/dev/vda / ext4 rw,noatime 0 1\n' >"$tree/etc/fstab"
# Room for the journal, the package and the logs on top of what is there.
size=$(($(du -sm "$tree" | cut -f1) + 384))
truncate -s "${size}M" "$image.part"
mkfs.ext4 -q -F -L kestrix-root -d "$tree" "$image.part"
for old in "$cache"/root-*.img; do
    rm -f "$old" "${old%.img}.installed"
done
chroot "$tree" dpkg-query -W -f '${Package}\n' >"${image%.img}.part"
mv "$image.part" "$image"
mv "${image%.img}.part" "${image%.img}.installed"
echo "service guest: root made in $((SECONDS - started)) s ($(du -m "$image" | cut -f1) MiB in use)" >&2
echo "$image"
