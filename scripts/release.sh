#!/usr/bin/env bash
# Builds a release: Update.exe and the console kestrix-update.exe for x64 and x86 Windows, and
# kestrix-update for Linux x86-64, with the debug information moved into .debug files beside them,
# the Windows executables signed when a certificate is given, and a SHA256SUMS file.
#
#   scripts/release.sh [--image FILE] [--out DIR] [--build DIR]
#
#   --image FILE  the update image to embed (default: res/TolmUpdate.bin)
#   --out DIR     where the release goes (default: dist); an earlier release there is replaced
#   --build DIR   the build folders (default: build/release)
#
# Signing (Authenticode, SHA-256), from the environment:
#   KESTRIX_SIGN_PKCS12          the code-signing certificate and its key, a PKCS#12 file
#   KESTRIX_SIGN_PASSWORD        its password; it is never put on a command line or printed
#   KESTRIX_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamping service (optional)
#
# The same commit and image give the same bytes in any folder: no build paths, and the Windows
# files' time stamp is the commit's time (SOURCE_DATE_EPOCH, if set, instead).
set -euo pipefail

# The password stays in this shell: the compilers and CMake do not inherit it.
sign_password=${KESTRIX_SIGN_PASSWORD:-}
export -n KESTRIX_SIGN_PASSWORD 2>/dev/null || true
unset KESTRIX_SIGN_PASSWORD
sign_pkcs12=${KESTRIX_SIGN_PKCS12:-}
sign_tsa=${KESTRIX_SIGN_TIMESTAMP_URL:-}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
image=$root/res/TolmUpdate.bin
out=$root/dist
build=$root/build/release

# The comment at the top of this file.
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
while [ $# -gt 0 ]; do
    case $1 in
        --image | --out | --build)
            [ $# -ge 2 ] || { echo "release: $1 needs a value (try --help)" >&2; exit 64; }
            case $1 in --image) image=$2 ;; --out) out=$2 ;; --build) build=$2 ;; esac
            shift 2 ;;
        -h | --help) usage; exit 0 ;;
        *) echo "release: unknown argument '$1' (try --help)" >&2; exit 64 ;;
    esac
done
fail() { echo "release: $*" >&2; exit 1; }
[ -f "$image" ] || fail "the image $image is not a file"
image=$(cd "$(dirname "$image")" && pwd)/$(basename "$image")
mkdir -p "$build" "$(dirname "$out")"
build=$(cd "$build" && pwd)
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
case $root/ in "$out"/*) fail "--out $out would replace the sources" ;; esac
# Only an earlier release is replaced: a mistyped --out must not cost a folder.
if [ -e "$out" ] && [ ! -f "$out/SHA256SUMS" ] && [ -n "$(ls -A "$out" 2>/dev/null)" ]; then
    fail "--out $out is a folder that holds no release: not replacing it"
fi

for tool in cmake ninja objcopy sha256sum x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh --windows)"
done
if [ -n "$sign_pkcs12" ]; then
    [ -f "$sign_pkcs12" ] || fail "KESTRIX_SIGN_PKCS12: $sign_pkcs12 is not a file"
    command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (scripts/install-deps.sh)"
    case $sign_tsa in
        "" | http://* | https://*) ;;
        *) fail "KESTRIX_SIGN_TIMESTAMP_URL must be an http:// or https:// address" ;;
    esac
fi

# name  toolchain file (empty: native)  targets
# objcopy stamps the Windows files it writes with this time; the linker stamps none.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH

configs=(
    "linux-x86_64||kestrix-update"
    "windows-x64|$root/cmake/mingw-x86_64.cmake|Update kestrix-update"
    "windows-x86|$root/cmake/mingw-i686.cmake|Update kestrix-update"
)

stage=$build/stage
rm -rf "$stage"
for config in "${configs[@]}"; do
    IFS='|' read -r name toolchain targets <<<"$config"
    echo "==== release: $name"
    dir=$build/$name
    args=(-S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIX_TESTS=OFF
          -DKESTRIX_REPRODUCIBLE=ON "-DKESTRIX_IMAGE=$image"
          "-DCMAKE_C_FLAGS=-g" "-DCMAKE_CXX_FLAGS=-g" "-DCMAKE_ASM_FLAGS=-g")
    objcopy=objcopy
    if [ -n "$toolchain" ]; then
        args+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
        prefix=$(sed -n 's/^set(TOOL_PREFIX \(.*\))$/\1/p' "$toolchain")
        objcopy=$prefix-objcopy
    fi
    if ! cmake "${args[@]}" >"$build/$name-configure.log" 2>&1; then
        grep -v '^--' "$build/$name-configure.log" >&2
        fail "configuring $name failed"
    fi
    grep '^-- Update image' "$build/$name-configure.log" || true
    # shellcheck disable=SC2086 # the targets are words
    cmake --build "$dir" -j "${KESTRIX_JOBS:-8}" --target $targets
    mkdir -p "$stage/$name"
    for target in $targets; do
        exe=$target
        [ -n "$toolchain" ] && exe=$target.exe
        built=$dir/cli/$exe
        [ "$target" = Update ] && built=$dir/app/$exe
        [ -f "$built" ] || fail "$exe was not built"
        # The debug information goes beside the program, which names it (and its checksum).
        (
            cd "$stage/$name"
            "$objcopy" --only-keep-debug "$built" "$exe.debug"
            "$objcopy" --strip-all --add-gnu-debuglink="$exe.debug" "$built" "$exe"
        )
    done
done

sign() {
    local exe=$1 args
    args=(sign -pkcs12 "$sign_pkcs12" -h sha256 -n "Kestrix UPDATER" -in "$exe" -out "$exe.signed")
    [ -n "$sign_tsa" ] && args+=(-ts "$sign_tsa")
    # The password reaches osslsigncode through a pipe that only it reads: it is on no command
    # line and in no file.
    if ! osslsigncode "${args[@]}" -readpass <(printf '%s' "$sign_password") >"$exe.log" 2>&1; then
        sed "s/^/  /" "$exe.log" >&2
        rm -f "$exe.signed" "$exe.log"
        fail "signing $(basename "$exe") failed"
    fi
    rm -f "$exe.log"
    mv "$exe.signed" "$exe"
}

if [ -n "$sign_pkcs12" ]; then
    for exe in "$stage"/windows-*/*.exe; do
        sign "$exe"
        echo "release: signed ${exe#"$stage"/}"
    done
else
    echo "release: no certificate given (KESTRIX_SIGN_PKCS12): the Windows executables are unsigned"
fi

(
    cd "$stage"
    find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS
)
rm -rf "$out"
mv "$stage" "$out"
echo "==== release in $out"
cat "$out/SHA256SUMS"
