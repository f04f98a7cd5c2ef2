#!/usr/bin/env bash
# The release with a vendor's own image: scripts/release.sh from two copies of this tree in two
# different folders, with a generated image of another size and database version than the
# committed one. Checks that
#   - both releases are the same bytes, file by file, and SHA256SUMS holds;
#   - the executables carry no debug sections and name their .debug files, which hold them; the
#     Windows ones import known DLLs only;
#   - each program carries the generated image byte for byte and names its database version
#     (the Windows executables' version blocks, `kestrix-update --version`);
#   - kestrix-update for Linux sends exactly that image to the simulated camera;
#   - Update.exe (x64 and x86) sends exactly that image under Wine (the end-to-end test).
#
#   tests/release/reproducible.sh
# Needs the linux and win64 preset builds (devsim, kx_probe) for the last two checks.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-release.XXXXXX")
cleanup() { [ -n "${devsim_pid:-}" ] && kill "$devsim_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

passed=0 failed=0
ok() { echo "    ok: $*"; passed=$((passed + 1)); }
bad() { echo "    FAILED: $*"; failed=$((failed + 1)); }
check() { # description command...
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

# Another size (not a multiple of 1024) and another database version than the committed image.
image=$work/vendor-image.bin
image_size=1999873 image_db=2027
python3 - "$root/res" "$image" "$image_size" "$image_db" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import make_image
with open(sys.argv[2], "wb") as f:
    f.write(make_image.make_image(int(sys.argv[3]), int(sys.argv[4]), 0x0BADCAFE))
EOF

# Both copies from the same commit: same time stamp; everything else comes from the files.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}
copies=("$work/a/src" "$work/other/much-longer-folder-name/kestrix")
for i in 0 1; do
    src=${copies[$i]}
    mkdir -p "$src"
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$root" && git ls-files -co --exclude-standard | tar -cf - -T -) | tar -xf - -C "$src"
    else
        tar -C "$root" --exclude=./build --exclude=./dist -cf - . | tar -xf - -C "$src"
    fi
    echo "==== release $((i + 1)) in $src"
    if ! (cd "$src" && scripts/release.sh --image "$image" --out "$work/dist-$i") >"$work/release-$i.log" 2>&1; then
        tail -n 30 "$work/release-$i.log"
        bad "release $((i + 1)) built"
        echo "$passed passed, $failed failed"
        exit 1
    fi
done
dist=$work/dist-0

echo "---- reproducible"
if diff -r "$work/dist-0" "$work/dist-1" >"$work/diff.txt"; then
    ok "both releases are the same bytes ($(find "$dist" -type f | wc -l) files)"
else
    bad "the releases differ: $(cut -c1-200 "$work/diff.txt" | head -n 5)"
fi
check "SHA256SUMS holds for every file" \
    bash -c "cd '$dist' && sha256sum --quiet -c SHA256SUMS && [ \$(wc -l <SHA256SUMS) -eq \$(find . -type f ! -name SHA256SUMS | wc -l) ]"
check "an unsigned release says so" grep -q "the Windows executables are unsigned" "$work/release-0.log"
check "the image's size and database version are named at configure" \
    grep -q "Update image .*vendor-image.bin: $image_size bytes, database version $image_db" "$work/release-0.log"

echo "---- stripped, with the debug information beside"
for exe in linux-x86_64/kestrix-update windows-x64/Update.exe windows-x64/kestrix-update.exe \
    windows-x86/Update.exe windows-x86/kestrix-update.exe; do
    case $exe in
        windows-x64/*) objdump=x86_64-w64-mingw32-objdump ;;
        windows-x86/*) objdump=i686-w64-mingw32-objdump ;;
        *) objdump=objdump ;;
    esac
    sections=$("$objdump" -h "$dist/$exe")
    debug_sections=$("$objdump" -h "$dist/$exe.debug" 2>/dev/null)
    if grep -q '\.debug_' <<<"$sections"; then
        bad "$exe carries debug sections"
    elif ! grep -q '\.gnu_debuglink' <<<"$sections"; then
        bad "$exe does not name its debug file"
    elif ! grep -q '\.debug_info' <<<"$debug_sections"; then
        bad "$exe.debug holds no debug information"
    else
        ok "$exe stripped, $exe.debug beside it"
    fi
    case $exe in
        windows-x64/*) check "$exe imports known DLLs only" \
            "$root/tests/win/check_exe.sh" "$objdump" "$dist/$exe" x86_64 ;;
        windows-x86/*) check "$exe imports known DLLs only" \
            "$root/tests/win/check_exe.sh" "$objdump" "$dist/$exe" i686 ;;
    esac
done

echo "---- the vendor's image, carried and named"
python3 - "$image" "$image_db" "$dist" <<'EOF' && ok "every executable carries the image byte for byte; the Windows ones' version blocks name database version $image_db" || bad "image or version block"
import sys
image = open(sys.argv[1], "rb").read()
comment = ("Update image database version %s" % sys.argv[2]).encode("utf-16-le")
status = 0
for exe in ["linux-x86_64/kestrix-update", "windows-x64/Update.exe", "windows-x64/kestrix-update.exe",
            "windows-x86/Update.exe", "windows-x86/kestrix-update.exe"]:
    data = open(sys.argv[3] + "/" + exe, "rb").read()
    if data.find(image) < 0:
        print("      %s does not carry the image" % exe)
        status = 1
    if exe.endswith(".exe") and data.find(comment) < 0:
        print("      %s: no version comment for the image" % exe)
        status = 1
sys.exit(status)
EOF
version=$("$dist/linux-x86_64/kestrix-update" --version)
check "kestrix-update --version names the image" \
    test "$version" = "$(printf 'kestrix-update %s\nbuilt-in image: database version %s, %s bytes' \
        "$(sed -n 's/^project(KestrixUpdater VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")" \
        "$image_db" "$image_size")"

echo "---- the vendor's image, sent"
devsim=$root/build/linux/tools/devsim/devsim
if [ -x "$devsim" ]; then
    received=$work/received.bin
    exec 7< <("$devsim" --output "$received" 2>&1)
    devsim_pid=$!
    read -r -t 10 line <&7
    pty=${line##* }
    if [ "${line#devsim: listening on}" = "$line" ]; then
        bad "devsim did not start: $line"
    elif ! timeout 120 "$dist/linux-x86_64/kestrix-update" --port "$pty" >"$work/cli.log" 2>&1; then
        bad "kestrix-update for Linux did not update the simulated camera: $(tail -n 3 "$work/cli.log")"
    else
        wait "$devsim_pid" 2>/dev/null
        devsim_pid=
        check "kestrix-update for Linux sent the image byte for byte" cmp -s "$image" "$received"
    fi
else
    bad "no devsim at $devsim (build the linux preset)"
fi

probe=$root/build/win64/app/kx_probe.exe
if [ -f "$probe" ]; then
    if python3 "$root/tests/e2e/run_e2e.py" --exe "$dist/windows-x64/Update.exe" \
        --exe32 "$dist/windows-x86/Update.exe" --probe "$probe" --devsim "$devsim" --image "$image" \
        --out "${KESTRIX_E2E_OUTPUT:-$root/build/e2e-output}/release" --only success_x64,success_x86 \
        >"$work/e2e.log" 2>&1 && grep -q '^2 passed, 0 failed' "$work/e2e.log"; then
        ok "Update.exe x64 and x86 under Wine sent the image byte for byte and showed DB VER: $image_db"
    else
        bad "Update.exe under Wine: $(grep -E 'FAILED|passed' "$work/e2e.log" | head -n 5)"
    fi
else
    bad "no probe at $probe (build the win64 preset)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
