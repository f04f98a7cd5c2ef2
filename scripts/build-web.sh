#!/usr/bin/env bash
# Builds the web page: the engine compiled to WebAssembly with emscripten, behind one static page,
# and writes its files into OUTDIR (replacing what an earlier build put there).
#
#   scripts/build-web.sh [--image FILE] [--usb-ids IDS] [--version X.Y.Z.W] [--version-suffix S]
#                        [--vendor NAME] [--build DIR] OUTDIR
#
#   --image FILE    the update image the page carries (default: $KESTRIX_IMAGE, else
#                   res/TolmUpdate.bin)
#   --usb-ids IDS   the camera's USB ids, VVVV:PPPP,... for the port chooser's filter (default:
#                   $KESTRIX_USB_IDS, else none: the chooser lists every serial port)
#   --version X.Y.Z.W  the release's version, which the page shows (default: the file version of
#                   cmake/KestrixVersion.cmake)
#   --version-suffix S  appended to it, such as +dirty (default: none)
#   --vendor NAME   the vendor's name, which the page shows (default: that of
#                   cmake/KestrixVersion.cmake)
#   --build DIR     the build folder (default: build/web)
#
# The same commit and image give the same bytes in any folder. Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
image=${KESTRIX_IMAGE:-$root/res/TolmUpdate.bin}
usb_ids=${KESTRIX_USB_IDS:-}
build=$root/build/web
out=""
# What the page shows of its release; unset ones take cmake/KestrixVersion.cmake's defaults.
version_args=(-UKESTRIX_FILE_VERSION -UKESTRIX_VERSION_SUFFIX -UKESTRIX_COMPANY_NAME)

usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
fail() { echo "build-web: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
    case $1 in
        --image | --usb-ids | --build | --version | --version-suffix | --vendor)
            [ $# -ge 2 ] || { echo "build-web: $1 needs a value (try --help)" >&2; exit 64; }
            case $1 in
                --image) image=$2 ;;
                --usb-ids) usb_ids=$2 ;;
                --build) build=$2 ;;
                --version) version_args[0]="-DKESTRIX_FILE_VERSION=$2" ;;
                --version-suffix) version_args[1]="-DKESTRIX_VERSION_SUFFIX=$2" ;;
                --vendor) version_args[2]="-DKESTRIX_COMPANY_NAME=$2" ;;
            esac
            shift 2 ;;
        -h | --help) usage; exit 0 ;;
        -*) echo "build-web: unknown option '$1' (try --help)" >&2; exit 64 ;;
        *) [ -z "$out" ] || { echo "build-web: one OUTDIR only (try --help)" >&2; exit 64; }
           out=$1; shift ;;
    esac
done
[ -n "$out" ] || { echo "build-web: OUTDIR is missing (try --help)" >&2; exit 64; }
[ -f "$image" ] || fail "the image $image is not a file"
for tool in emcmake emcc cmake ninja c++; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh --web)"
done
image=$(cd "$(dirname "$image")" && pwd)/$(basename "$image")
mkdir -p "$build" "$out"
build=$(cd "$build" && pwd)
out=$(cd "$out" && pwd)
case $root/ in "$out"/*) fail "OUTDIR $out would replace the sources" ;; esac

# emscripten's JavaScript tools need Debian's acorn and friends, also under another node.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

# The texts, from the table the window and the command line use, by a small native program.
c++ -std=c++17 -O2 -Wall -Wextra -I"$root" -o "$build/make-texts" \
    "$root/web/make_texts.cpp" "$root/frontend/words.cpp" "$root/frontend/texts.cpp"
"$build/make-texts" "$build/texts.js"

emcmake cmake -S "$root" -B "$build/wasm" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTRIX_TESTS=OFF -DKESTRIX_REPRODUCIBLE=ON -DKESTRIX_IMAGE="$image" \
    -DKESTRIX_USB_IDS="$usb_ids" "${version_args[@]}" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; fail "configuring the WebAssembly build failed"; }
cmake --build "$build/wasm" -j "${KESTRIX_WEB_JOBS:-6}" --target kestrix_web

files=(
    "$root/web/index.html" "$root/web/page.css" "$root/web/page.js" "$root/web/clock-worker.js"
    "$build/texts.js"
    "$build/wasm/web/kestrix.js" "$build/wasm/web/kestrix.wasm"
    "$root/res/images/banner.bmp" "$root/res/images/banner-2x.png" "$root/res/images/Update.ico"
    "$root/res/fonts/ElektraTextPro-Bold.otf" "$root/res/fonts/LICENSE-NotoSerifCJK.txt"
)
find "$out" -mindepth 1 -maxdepth 1 -type f \( -name '*.html' -o -name '*.css' -o -name '*.js' \
    -o -name '*.wasm' -o -name '*.bmp' -o -name '*.png' -o -name '*.ico' -o -name '*.otf' -o -name '*.txt' \) -delete
for f in "${files[@]}"; do
    install -m 0644 "$f" "$out/"
done
# The module carries emscripten's C and C++ runtime (musl, libc++, compiler-rt): their notices,
# as the Debian package that built it gives them.
runtime_notices=/usr/share/doc/emscripten/copyright
[ -f "$runtime_notices" ] || fail "$runtime_notices is missing: the page's notices cannot be written"
{
    printf 'Kestrix UPDATER web page: notices of the runtime compiled into kestrix.wasm\n'
    printf '(emscripten %s, from its Debian package'"'"'s copyright file)\n\n' \
        "$(emcc --version | sed -n '1s/.* \([0-9][0-9.]*\).*/\1/p')"
    cat "$runtime_notices"
} >"$out/THIRD-PARTY-NOTICES.txt"
chmod 0644 "$out/THIRD-PARTY-NOTICES.txt"
echo "build-web: the page is in $out"
