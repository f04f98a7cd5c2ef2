#!/usr/bin/env bash
# The image is a build input: configuring with each image of the table below must stop with the
# reason, or go on and name the image's size and database version.
#   image_input.sh CMAKE SOURCE_DIR
set -uo pipefail
cmake=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c 11 /dev/zero >"$work/short.bin"
: >"$work/empty.bin"
mkdir "$work/folder.bin"
mkfifo "$work/fifo.bin"
# The largest capacity a device reports is 16 MiB - 4096; one byte more is too much.
max=$((16 * 1024 * 1024 - 4096))
head -c $((max + 1)) /dev/zero >"$work/huge.bin"
head -c "$max" /dev/zero >"$work/max.bin"
# 12 bytes: 8 header bytes, then the database version 0xFFFFFFFE little-endian.
printf 'KSTXDB01\xfe\xff\xff\xff' >"$work/header-only.bin"

# image | configure succeeds (1/0) | text its output must hold
cases=(
    "$work/missing.bin|0|does not exist"
    "$work/folder.bin|0|is a folder, not an image file"
    "$work/empty.bin|0|is empty"
    "$work/fifo.bin|0|is empty (or not a regular file)"
    "$work/short.bin|0|has 11 bytes, fewer than its 12-byte header"
    "$work/huge.bin|0|has $((max + 1)) bytes, more than the $max bytes of the largest device"
    "$work/max.bin|1|$max bytes, database version 0"
    "$work/header-only.bin|1|12 bytes, database version 4294967294"
)
failed=0 n=0
for c in "${cases[@]}"; do
    IFS='|' read -r image ok text <<<"$c"
    n=$((n + 1))
    out=$(timeout 120 "$cmake" -S "$src" -B "$work/build-$n" -G Ninja -DKESTRIX_TESTS=OFF \
        "-DKESTRIX_IMAGE=$image" 2>&1)
    got=$?
    # CMake wraps long messages: compare with the lines joined.
    out=$(tr -s ' \n' '  ' <<<"$out")
    if { [ "$ok" = 1 ] && [ "$got" -ne 0 ]; } || { [ "$ok" = 0 ] && [ "$got" -eq 0 ]; } ||
        ! grep -qF -- "$text" <<<"$out"; then
        echo "FAILED: $(basename "$image"): exit $got, expected to see '$text' in:" >&2
        echo "$out" >&2
        failed=$((failed + 1))
    fi
    rm -rf "$work/build-$n"
done
echo "$((n - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
