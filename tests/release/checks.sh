#!/usr/bin/env bash
# The release checks: a vendor's release built once, in a copy of this tree that is a git
# repository of its own, in a folder with spaces and CJK letters, with a generated image of
# another size and database version, the vendor's own version and names, USB ids, signed with a
# throw-away code-signing certificate, and traced (bash -x). That one build serves the content,
# signing and planting checks and the later runs that must refuse or replace; a second build, of
# the first one's source archive unpacked (no .git) inside somebody else's repository, under
# another umask, time zone and locale, must give the same bytes.
#
#   tests/release/checks.sh
# Needs the linux, win64 and win32 preset builds (devsim, the probe, the planting DLLs; only after
# both releases are built, see KESTRIX_AWAIT_BUILDS below), root for
# the .deb test in a Debian 12 chroot (made with debootstrap once and kept in build/), and Wine.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/release
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-release.XXXXXX")
mounts=()
cleanup() {
    local m pid
    # What runs in the background ends first, so that nothing is mounted in what is removed.
    for pid in ${release_a_pid:-} ${preset_pid:-} ${debian_pid:-}; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    [ -n "${devsim_pid:-}" ] && kill "$devsim_pid" 2>/dev/null
    for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null; done
    # The agent of the throw-away keyring, which the key's making started.
    [ -d "$GNUPGHOME" ] && gpgconf --kill gpg-agent 2>/dev/null
    rm -rf "$work"
}
# Every gpg here, the release's too, uses a throw-away keyring.
export GNUPGHOME=$work/gnupg
trap cleanup EXIT
started=$SECONDS
step() { echo "$* (at $((SECONDS - started)) s)"; }

passed=0 failed=0
ok() { echo "    ok: $*"; passed=$((passed + 1)); }
bad() { echo "    FAILED: $*"; failed=$((failed + 1)); }
check() { # description command...
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}
finish() {
    echo "release checks: $((SECONDS - started)) s"
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

# ---- inputs
image=$work/vendor-image.bin
image_size=1999873 image_db=2027
make_image() { # file size db seed
    python3 - "$root/res" "$@" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import make_image
with open(sys.argv[2], "wb") as f:
    f.write(make_image.make_image(int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
EOF
}
make_image "$image" "$image_size" "$image_db" 195939070
image_sha=$(sha256sum "$image" | cut -d' ' -f1)
version=2.3.4.5
vendor="Vendor GmbH & Söhne 株式会社"
copyright="© 2026 Vendor GmbH"
maintainer="Vendor Packaging <packages@vendor.example>"
usb_ids="1A86:7523, 10c4:ea60"
base=Kestrix-UPDATER-$version
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1767225600)

# Throw-away certificates: code signing with a password and without one, a TLS server's, one
# issued by a CA that its PKCS#12 does not carry, one valid only from tomorrow and one valid from
# just after the sources' time. The others are valid from a day before the sources' time, which
# the signatures carry without a time stamp.
certs=$work/certs
mkdir -p "$certs/ca-db"
password=$(openssl rand -hex 24)
printf '%s' "$password" >"$certs/password" # for grep -f, so that no grep has it on its command line
: >"$certs/ca-db/index.txt"
echo 01 >"$certs/ca-db/serial"
cat >"$certs/ca.cnf" <<EOF
[ca]
default_ca = test
[test]
database = $certs/ca-db/index.txt
new_certs_dir = $certs/ca-db
serial = $certs/ca-db/serial
default_md = sha256
policy = anything
x509_extensions = leaf
[anything]
commonName = supplied
[leaf]
extendedKeyUsage = codeSigning
[root_codeSigning]
basicConstraints = critical,CA:TRUE
subjectKeyIdentifier = hash
extendedKeyUsage = codeSigning
[root_serverAuth]
basicConstraints = critical,CA:TRUE
subjectKeyIdentifier = hash
extendedKeyUsage = serverAuth
EOF
stamp() { date -u -d "@$1" +%Y%m%d%H%M%SZ; }
valid_from=$(stamp $((epoch - 86400))) valid_until=$(date -u -d '3 days' +%Y%m%d%H%M%SZ)
issue() { # name from until [-selfsign -extensions SECTION | -cert CA.pem -keyfile CA.key]
    local name=$1 from=$2 until=$3
    shift 3
    openssl req -new -newkey rsa:2048 -nodes -keyout "$certs/$name.key" -out "$certs/$name.csr" \
        -subj "/CN=Kestrix test $name" 2>/dev/null &&
        openssl ca -batch -config "$certs/ca.cnf" -in "$certs/$name.csr" -startdate "$from" -enddate "$until" \
            -out "$certs/$name.pem" "$@" 2>/dev/null
}
cert() { # name extendedKeyUsage: a self-signed certificate
    issue "$1" "$valid_from" "$valid_until" -selfsign -keyfile "$certs/$1.key" -extensions "root_$2"
}
cert signer codeSigning
openssl pkcs12 -export -inkey "$certs/signer.key" -in "$certs/signer.pem" -out "$certs/signer.p12" \
    -passout fd:3 3<"$certs/password"
openssl pkcs12 -export -inkey "$certs/signer.key" -in "$certs/signer.pem" -out "$certs/open.p12" -passout pass:
cert tls serverAuth
openssl pkcs12 -export -inkey "$certs/tls.key" -in "$certs/tls.pem" -out "$certs/tls.p12" -passout pass:
cert ca codeSigning
by_ca=(-cert "$certs/ca.pem" -keyfile "$certs/ca.key")
issue leaf "$valid_from" "$valid_until" "${by_ca[@]}"
openssl pkcs12 -export -inkey "$certs/leaf.key" -in "$certs/leaf.pem" -out "$certs/orphan.p12" -passout pass:
for case in "future|$(date -u -d tomorrow +%Y%m%d%H%M%SZ)" "late|$(stamp $((epoch + 1)))"; do
    IFS='|' read -r name from <<<"$case"
    issue "$name" "$from" "$valid_until" "${by_ca[@]}"
    cat "$certs/ca.pem" >>"$certs/$name.pem"
    openssl pkcs12 -export -inkey "$certs/$name.key" -in "$certs/$name.pem" -out "$certs/$name.p12" -passout pass:
done

# A throw-away OpenPGP key for SHA256SUMS.
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --passphrase '' --quick-gen-key "Kestrix test release <release@kestrix.example>" ed25519 sign 2d \
    >"$work/gpg-key.log" 2>&1
gpg_fpr=$(gpg --batch --with-colons --list-secret-keys release@kestrix.example 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')

real_osslsigncode=$(command -v osslsigncode) || { echo "osslsigncode is not installed" >&2; exit 1; }
# Stand-ins first on the PATH: osslsigncode records its command lines; cmake, when told to,
# replaces the image as the Windows x64 build is configured (the vendor's tool writing a new one).
mkdir -p "$work/bin"
cat >"$work/bin/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/argv.log"
exec "$real_osslsigncode" "\$@"
EOF
real_cmake=$(command -v cmake)
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
if [ -n "\${KX_SWAP_IMAGE:-}" ]; then
    case "\$*" in *mingw-x86_64.cmake*) cp "\$KX_SWAP_IMAGE" "\$KX_IMAGE_FILE" ;; esac
fi
exec "$real_cmake" "\$@"
EOF
# A python3 first on the PATH that is not Debian's: the release must never run it.
cat >"$work/bin/python3" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/path-python.log"
exec /usr/bin/python3 "\$@"
EOF
chmod +x "$work/bin/osslsigncode" "$work/bin/cmake" "$work/bin/python3"

# The web page's build script, as the hook sees it: it fills the folder it is given.
web_stand_in() { # tree
    cat >"$1/scripts/build-web.sh" <<'EOF'
#!/usr/bin/env bash
set -eu
image="" build=""
while [ $# -gt 1 ]; do
    case $1 in --image) image=$2; shift 2 ;; --build) build=$2; shift 2 ;; --usb-ids) shift 2 ;; *) shift ;; esac
done
mkdir -p "$1/assets" "$build/wasm"
printf '<!doctype html><title>Kestrix UPDATER</title>\n' >"$1/index.html"
# The module carries the image, as emscripten's --embed-file puts it in, and emscripten built it.
{ printf 'wasm stand-in\n'; cat "$image"; } >"$1/assets/engine.wasm"
printf 'CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/em++\n' >"$build/wasm/CMakeCache.txt"
cp "$image" "$1/assets/image.bin"
EOF
}
export_tree() { # dest
    mkdir -p "$1"
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$root" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) | tar -xf - -C "$1"
    else
        tar -C "$root" --exclude=./build --exclude=./dist -cf - . | tar -xf - -C "$1"
    fi
    web_stand_in "$1"
}
git_commit() { # dir epoch: one commit of everything, at that time
    (cd "$1" && git init -q && git add -A && GIT_AUTHOR_DATE="@$2 +0000" GIT_COMMITTER_DATE="@$2 +0000" \
        git -c user.name=vendor -c user.email=vendor@kestrix.example commit -qm release)
}

# Copy A: a repository of its own. Copy B: exported, inside another repository with other times;
# release B is built from release A's source archive, unpacked beside it (src_c).
src_a="$work/a b/源码 kestrix"
enclosing=$work/other
src_b=$enclosing/much-longer-folder-name/kestrix
src_c=$enclosing/another-folder/kestrix-from-the-archive
export_tree "$src_a"
git_commit "$src_a" "$epoch"
export_tree "$src_b"
printf 'not the sources\n' >"$enclosing/notes.txt"
git_commit "$enclosing" 1000000000
dist_a="$work/dist A"
dist_b=$work/dist-B

release() { # src log [NAME=VALUE...] -- [release.sh arguments]: settings exported, never on a command line
    local src=$1 log=$2 env=()
    shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do env+=("$1"); shift; done
    shift
    (
        [ ${#env[@]} -gt 0 ] && export "${env[@]}"
        export PATH="$work/bin:$PATH" KESTRIX_JOBS=${KESTRIX_JOBS:-6}
        cd "$src" && ${KX_TRACE:+bash -x} scripts/release.sh "$@"
    ) >"$log" 2>&1
}
support_url=https://support.vendor.example/cameras
printf 'Terms of Vendor GmbH & Söhne: use with our cameras only.\n' >"$work/vendor-terms.txt"
vendor_args=(--image "$image" --version "$version" --vendor "$vendor" --vendor-domain Vendor.Example
             --copyright "$copyright" --maintainer "$maintainer" --usb-ids "$usb_ids"
             --support-url "$support_url" --license-file "$work/vendor-terms.txt")

step "---- the exported tree refuses without a valid SOURCE_DATE_EPOCH"
for sde in unset "" 12abc -5 " 7" 1e9; do
    if [ "$sde" = unset ]; then
        (unset SOURCE_DATE_EPOCH; release "$src_b" "$work/sde.log" -- "${vendor_args[@]}" --exported-tree --out "$work/dist-sde")
    else
        release "$src_b" "$work/sde.log" SOURCE_DATE_EPOCH="$sde" -- "${vendor_args[@]}" --exported-tree --out "$work/dist-sde"
    fi
    got=$?
    if [ "$got" -eq 0 ] || [ -e "$work/dist-sde" ] || grep -q '^==== release: linux' "$work/sde.log"; then
        bad "SOURCE_DATE_EPOCH '$sde' in an exported tree inside another repository: exit $got"
    else
        ok "SOURCE_DATE_EPOCH '$sde' refused before building: $(grep -m1 '^release:' "$work/sde.log")"
    fi
done

# The Debian 12 system of the .deb test is made (once, kept in build/) while the releases build:
# most of that time is the download.
debian_cache=$root/build/release-checks/debian12-minbase.tar.gz
debian_made=
if [ ! -f "$debian_cache" ] && [ "$(id -u)" -eq 0 ] && command -v debootstrap >/dev/null; then
    debian_made=$work/debootstrap.status
    (
        status=0
        mkdir -p "$(dirname "$debian_cache")" &&
            debootstrap --variant=minbase bookworm "$work/debootstrap" >"$work/debootstrap.log" 2>&1 &&
            tar -C "$work/debootstrap" -czf "$debian_cache.part" . && mv "$debian_cache.part" "$debian_cache" ||
            status=1
        rm -rf "$work/debootstrap"
        echo "$status" >"$debian_made"
    ) &
    debian_pid=$!
fi

step "---- sources that nothing can check, or that hold more than was committed, refused before building"
# A git that is too old for -C, as the release would meet it first on the PATH.
mkdir -p "$work/old-git"
printf '#!/bin/sh\necho "Unknown option: -C" >&2\nexit 129\n' >"$work/old-git/git"
chmod +x "$work/old-git/git"
sources_case() { # setup|teardown name
    case $1-$2 in
        setup-dubious) chown nobody "$src_a" ;;
        teardown-dubious) chown root "$src_a" ;;
        setup-untracked) printf 'stray\n' >"$src_a/res/fonts/Stray.otf" && printf 'Stray.otf: a stray licence\n' >"$src_a/res/fonts/LICENSE-Stray.txt" ;;
        teardown-untracked) rm -f "$src_a/res/fonts/Stray.otf" "$src_a/res/fonts/LICENSE-Stray.txt" ;;
    esac
}
# name | tree | environment | arguments | exit status | text the refusal says (grep -E)
for case in "dubious|$src_a|SOURCE_DATE_EPOCH=$epoch|-|1|dubious ownership.*safe.directory.*git cannot read it as this tree's repository" \
    "old git|$src_a|PATH=$work/old-git:$PATH|-|1|Unknown option: -C.*git cannot read it" \
    "exported|$src_b|SOURCE_DATE_EPOCH=$epoch|-|1|nothing can check what it holds.*give --exported-tree and SOURCE_DATE_EPOCH" \
    "clone as exported|$src_a||--exported-tree|64|is a git repository of its own" \
    "untracked|$src_a||-|1|res/fonts/LICENSE-Stray.txt.*res/fonts/Stray.otf.*untracked files among the build's inputs"; do
    IFS='|' read -r name tree env extra want text <<<"$case"
    [ "$extra" = - ] && extra=
    sources_case setup "$name"
    rm -rf "$work/dist-sources"
    # shellcheck disable=SC2086 # the settings and arguments are words
    release "$tree" "$work/sources.log" $env -- "${vendor_args[@]}" $extra --out "$work/dist-sources"
    got=$?
    sources_case teardown "$name"
    joined=$(tr '\n' ' ' <"$work/sources.log")
    if [ "$got" != "$want" ] || [ -e "$work/dist-sources" ] || grep -q '^==== release: linux' "$work/sources.log"; then
        bad "$name: exit $got (want $want), not refused up front: $(grep -m1 '^release:' "$work/sources.log")"
    elif ! grep -qE -- "$text" <<<"$joined"; then
        bad "$name: refused without saying '$text': $joined"
    else
        ok "$name refused before building: $(grep -m1 '^release:' "$work/sources.log" | cut -c1-160)"
    fi
done

# Both releases are built side by side: B as soon as A has written its source archive, which A
# makes before it builds anything.
step "==== release A (own repository, signed, traced) in $src_a, and beside it"
step "==== release B (A's source archive unpacked, no .git, inside another repository, umask 077, Tokyo time, Russian locale)"
(umask 022; TZ=UTC KX_TRACE=1 release "$src_a" "$work/release-a.log" \
    KESTRIX_SIGN_PKCS12="$certs/signer.p12" KESTRIX_SIGN_PASSWORD="$password" LC_ALL=C.UTF-8 \
    -- "${vendor_args[@]}" --out "$dist_a") &
release_a_pid=$!
source_archive=
for _ in $(seq 1200); do
    source_archive=$(sed -n 's/^release: source archive \(.*\) (commit [0-9a-f]*)$/\1/p' "$work/release-a.log" 2>/dev/null)
    [ -n "$source_archive" ] || ! kill -0 "$release_a_pid" 2>/dev/null && break
    sleep 0.1
done
mkdir -p "$(dirname "$src_c")"
if [ -f "$source_archive" ] && tar -C "$(dirname "$src_c")" -xzf "$source_archive" &&
    mv "$(dirname "$src_c")/$base-source" "$src_c"; then
    # As a user who unpacked it under umask 077 would have it.
    chmod -R go-rwx "$src_c"
    (umask 077; TZ=Asia/Tokyo release "$src_c" "$work/release-b.log" \
        KESTRIX_SIGN_PKCS12="$certs/signer.p12" KESTRIX_SIGN_PASSWORD="$password" LANG=ru_RU.UTF-8 \
        LC_ALL=ru_RU.UTF-8 -- "${vendor_args[@]}" --out "$dist_b")
    release_b=$?
else
    echo "release A wrote no source archive: $(grep -m1 'source archive' "$work/release-a.log")" >"$work/release-b.log"
    release_b=1
fi
wait "$release_a_pid"
release_a=$?
release_a_pid=
if [ "$release_a" -ne 0 ]; then
    grep -v '^+' "$work/release-a.log" | tail -n 30
    bad "release A built"
fi
if [ "$release_b" -ne 0 ]; then
    tail -n 30 "$work/release-b.log"
    bad "release B built"
fi
[ "$release_a" -eq 0 ] && [ "$release_b" -eq 0 ] || finish
build_a="$src_a/build/release"

step "---- reproducible"
if diff -r "$dist_a" "$dist_b" >"$work/diff.txt"; then
    ok "both releases are the same bytes ($(find "$dist_a" -type f | wc -l) files)"
else
    bad "the releases differ: $(cut -c1-200 "$work/diff.txt" | head -n 5)"
fi
commit_a=$(git -C "$src_a" rev-parse HEAD)
check "release B was built from the source archive of A's commit, checked against its SOURCE.txt" \
    grep -q "is the source archive of commit $commit_a: its time is $epoch, its files are checked against SOURCE.txt" \
    "$work/release-b.log"
check "RELEASE.txt names the commit" grep -qx "commit: $commit_a" "$dist_a/RELEASE.txt"
# The archive is git archive of the commit, with SOURCE.txt, every entry at the sources' time.
mkdir -p "$work/git-archive" "$work/source-archive"
git -C "$src_a" archive HEAD | tar -x -C "$work/git-archive"
tar -C "$work/source-archive" -xzf "$dist_a/$base-source.tar.gz"
check "$base-source.tar.gz holds the commit's files as git archive gives them, and SOURCE.txt" \
    diff -r -x SOURCE.txt "$work/git-archive" "$work/source-archive/$base-source"
check "its SOURCE.txt names the commit and its time, and the checksum of every file" \
    bash -c 'head -n 1 "$1/SOURCE.txt" | grep -q "^Kestrix UPDATER sources of commit $2, $3 (" &&
        [ "$(tail -n +2 "$1/SOURCE.txt" | cut -c67- | tr "\n" " ")" = "$(cd "$1" && find . -type f ! -name SOURCE.txt | sed "s|^\./||" | LC_ALL=C sort | tr "\n" " ")" ] &&
        cd "$1" && tail -n +2 SOURCE.txt | sha256sum --quiet --strict -c -' _ "$work/source-archive/$base-source" "$commit_a" "$epoch"
printf '\n' >>"$src_c/README.md"
release "$src_c" "$work/changed.log" -- "${vendor_args[@]}" --out "$work/dist-changed"
got=$?
if [ "$got" -ne 0 ] && [ ! -e "$work/dist-changed" ] && ! grep -q '^==== release: linux' "$work/changed.log" &&
    grep -q "files of the source archive have changed since it was made" "$work/changed.log" &&
    grep -q "README.md: FAILED" "$work/changed.log"; then
    ok "a changed file of the unpacked source archive is refused, named: $(grep -m1 'FAILED' "$work/changed.log")"
else
    bad "a changed file of the unpacked source archive: exit $got, $(grep -m1 '^release:' "$work/changed.log")"
fi
(cd "$src_c" && head -c -1 README.md >README.md.part && mv README.md.part README.md)
printf 'stray\n' >"$src_c/res/fonts/Stray.otf"
release "$src_c" "$work/changed.log" -- "${vendor_args[@]}" --out "$work/dist-changed"
got=$?
if [ "$got" -ne 0 ] && [ ! -e "$work/dist-changed" ] && ! grep -q '^==== release: linux' "$work/changed.log" &&
    grep -q "files that the source archive did not hold" "$work/changed.log" && grep -q "?? res/fonts/Stray.otf" "$work/changed.log"; then
    ok "a file that the source archive did not hold is refused, named: $(grep -m1 'Stray' "$work/changed.log")"
else
    bad "a file added to the unpacked source archive: exit $got, $(grep -m1 '^release:' "$work/changed.log")"
fi
rm "$src_c/res/fonts/Stray.otf"
check "its entries carry the sources' time, root's ownership and modes 0755/0644" \
    python3 -c 'import sys, tarfile
for i in tarfile.open(sys.argv[1]):
    assert i.mtime == int(sys.argv[2]) and i.uid == 0 and i.uname == "root", i.name
    assert i.mode in (0o755, 0o644), (i.name, oct(i.mode))' "$dist_a/$base-source.tar.gz" "$epoch"

step "---- what a vendor uploads"
expected=("BUILD-RECORD.txt" "$base-linux-x86_64.tar.gz" "$base-source.tar.gz" "$base-symbols.zip" "$base-web.zip" "$base-windows-x64.zip"
          "$base-windows-x86.zip" "$base.spdx.json" "RELEASE.txt" "kestrix-update_${version}_amd64.deb"
          "web/LICENSE-VENDOR.txt" "web/LICENSE.txt" "web/assets/engine.wasm" "web/assets/image.bin" "web/index.html")
listed=$(cut -c67- "$dist_a/SHA256SUMS" | tr '\n' ' ')
check "SHA256SUMS covers the archives, the .deb, RELEASE.txt, the build record and the page's files: $listed" \
    test "$listed" = "$(printf '%s ' "${expected[@]}")"
check "SHA256SUMS holds" bash -c "cd \"\$1\" && sha256sum --quiet --strict -c SHA256SUMS" _ "$dist_a"
check "the page's files are in web/ too" test -f "$dist_a/web/index.html" -a -f "$dist_a/web/assets/engine.wasm"
x=$work/extract
mkdir -p "$x"
for a in "$dist_a"/*.zip; do (cd "$x" && unzip -q "$a"); done
tar -C "$x" -xzf "$dist_a/$base-linux-x86_64.tar.gz"
contents() { (cd "$x/$1" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' '); }
check "windows-x64.zip: the programs, README.txt, the licences and the notices" test "$(contents "$base-windows-x64")" = \
    "LICENSE-VENDOR.txt LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt Update.exe kestrix-update.exe "
check "windows-x86.zip: the programs, README.txt, the licences and the notices" test "$(contents "$base-windows-x86")" = \
    "LICENSE-VENDOR.txt LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt Update.exe kestrix-update.exe "
check "linux-x86_64.tar.gz: the program, its man page, completion and udev rule, README.txt, the licences, notices" \
    test "$(contents "$base-linux-x86_64")" = \
    "70-kestrix-update.rules LICENSE-VENDOR.txt LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt kestrix-update kestrix-update.1 kestrix-update.bash-completion "
check "web.zip: what scripts/build-web.sh wrote, and the licences" test "$(contents "$base-web")" = \
    "LICENSE-VENDOR.txt LICENSE.txt assets assets/engine.wasm assets/image.bin index.html "
line_ends() { # file crlf(1/0): every line ends in CR LF, or none does
    python3 -c 'import sys
lines = open(sys.argv[1], "rb").read().split(b"\n")
assert lines.pop() == b"", "no newline at the end"
crlf = [l.endswith(b"\r") for l in lines]
sys.exit(0 if all(crlf) == (sys.argv[2] == "1") and len(set(crlf)) == 1 else 1)' "$@"
}
# Apache-2.0 as Debian ships it, beside the vendor's own terms, in every archive.
licence_check() { # dir crlf(1/0)
    local filter=cat
    [ "$2" = 1 ] && filter="sed s/\r$//"
    cmp -s <($filter <"$1/LICENSE.txt") /usr/share/common-licenses/Apache-2.0 &&
        cmp -s <($filter <"$1/LICENSE-VENDOR.txt") "$work/vendor-terms.txt" &&
        { [ "$2" = 0 ] || line_ends "$1/LICENSE.txt" 1; }
}
check "the page is built from the release's copy of the vendor's image" \
    cmp -s "$x/$base-web/assets/image.bin" "$image"
check "symbols.zip: the debug files and the licences" test "$(contents "$base-symbols")" = \
    "LICENSE-VENDOR.txt LICENSE.txt linux-x86_64 linux-x86_64/kestrix-update.debug windows-x64 windows-x64/Update.exe.debug windows-x64/kestrix-update.exe.debug windows-x86 windows-x86/Update.exe.debug windows-x86/kestrix-update.exe.debug "
for archive in "$base-linux-x86_64|0" "$base-symbols|0" "$base-web|0" "$base-windows-x64|1" "$base-windows-x86|1"; do
    IFS='|' read -r folder crlf <<<"$archive"
    ends=
    [ "$crlf" = 1 ] && ends=" (Windows line ends)"
    check "$folder: LICENSE.txt is Debian's Apache-2.0$ends, LICENSE-VENDOR.txt the vendor's terms" \
        licence_check "$x/$folder" "$crlf"
done
check "the debug files are not executable" test -z "$(find "$x/$base-symbols" -type f -perm /111)"
check "the programs are executable (tar)" test -x "$x/$base-linux-x86_64/kestrix-update"
# The same archives unpacked under umask 077 came from release B: modes are the release's own.
check "zip entries carry mode 0755/0644, whatever the umask" \
    python3 -c 'import sys, zipfile
for n in sys.argv[1:]:
    for i in zipfile.ZipFile(n).infolist():
        m = (i.external_attr >> 16) & 0o777
        want = 0o755 if i.filename.endswith((".exe", "/")) else 0o644
        assert m == want, (n, i.filename, oct(m))' "$dist_b"/*.zip

programs=("$base-linux-x86_64/kestrix-update" "$base-windows-x64/Update.exe" "$base-windows-x64/kestrix-update.exe"
          "$base-windows-x86/Update.exe" "$base-windows-x86/kestrix-update.exe")
# The build record names the packages of the compilers, binutils, the runtime linked in, zlib and
# liblzma, each with the version that this machine has; what ran, Debian's python3 rather than the
# one first on the PATH, and the stand-ins first on the PATH as not Debian's; and nothing else of
# the machine's paths.
installed() { # package: its version and architecture, the system's own of several
    dpkg-query -W -f='${Version} ${Architecture}\n' "$1" 2>/dev/null | awk '$2 == "amd64" || $2 == "all" { print; exit }'
}
record_check() { # record
    local record=$1 pkg line want missing=()
    for pkg in g++-12 gcc-12 binutils g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
        binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 mingw-w64-x86-64-dev mingw-w64-i686-dev \
        libc6-dev cmake python3-minimal zlib1g liblzma5 emscripten "${@:2}"; do
        line=$(awk -v p="$pkg" '$1 == p' "$record")
        [ -n "$line" ] || { missing+=("$pkg"); continue; }
        want=$(installed "$pkg")
        [ "$(awk '{print $2, $3}' <<<"$line")" = "$want" ] || missing+=("$pkg (not $want: $line)")
    done
    # Every package line holds the version installed.
    while read -r pkg v arch _; do
        [ "$(installed "$pkg")" = "$v $arch" ] || missing+=("$pkg $v $arch")
    done < <(sed -n '/^built on: /,$p' "$record" | tail -n +3 | grep -v ':$')
    grep -qE "^  /usr/bin/python3 -> /usr/bin/python3\.[0-9]+ +python3-minimal, python3\.[0-9]+-minimal +\(Python 3" "$record" ||
        missing+=("Debian's python3 as what ran")
    for tool in osslsigncode cmake python3; do
        grep -qE "^  $work/bin/$tool +NOT FROM A DEBIAN PACKAGE" "$record" || [ "$tool" = python3 ] ||
            missing+=("the stand-in $tool as not Debian's")
    done
    grep -q "$work/bin/python3" "$record" && missing+=("the PATH's python3")
    grep -v 'NOT FROM A DEBIAN PACKAGE' "$record" | grep -q "$work" && missing+=("a path of this machine")
    [ ${#missing[@]} -eq 0 ] || { echo "      build record: ${missing[*]}"; return 1; }
    echo "      $(sed -n '/^built on: /,$p' "$record" | tail -n +3 | grep -cv ':$') packages, $(grep '^built on' "$record")"
}
check "BUILD-RECORD.txt: what ran (Debian's python3, the stand-ins as not Debian's), the packages and versions of the compilers, binutils, the runtime, zlib and liblzma" \
    record_check "$dist_a/BUILD-RECORD.txt"
check "the release never ran the python3 first on the PATH" test ! -e "$work/path-python.log"

step "---- stripped, with the debug information in the symbols archive"
for exe in "${programs[@]}"; do
    platform=${exe%%/*}
    platform=${platform#"$base"-}
    case $platform in
        windows-x64) objdump=x86_64-w64-mingw32-objdump ;;
        windows-x86) objdump=i686-w64-mingw32-objdump ;;
        *) objdump=objdump ;;
    esac
    sections=$("$objdump" -h "$x/$exe")
    debug=$x/$base-symbols/$platform/$(basename "$exe").debug
    if grep -q '\.debug_' <<<"$sections"; then
        bad "$exe carries debug sections"
    elif ! grep -q '\.gnu_debuglink' <<<"$sections"; then
        bad "$exe does not name its debug file"
    elif ! grep -q '\.debug_info' <<<"$("$objdump" -h "$debug" 2>/dev/null)"; then
        bad "$(basename "$debug") holds no debug information"
    else
        ok "$exe stripped, its debug file in the symbols archive"
    fi
    case $platform in
        windows-x64) check "$exe imports known DLLs only" "$root/tests/win/check_exe.sh" "$objdump" "$x/$exe" x86_64 ;;
        windows-x86) check "$exe imports known DLLs only" "$root/tests/win/check_exe.sh" "$objdump" "$x/$exe" i686 ;;
    esac
done

step "---- one image in every program, named in the release"
python3 - "$image" "$x" "${programs[@]}" <<'EOF' && ok "every program carries the vendor's image byte for byte" || bad "an image is missing"
import sys
image = open(sys.argv[1], "rb").read()
status = 0
for exe in sys.argv[3:]:
    if open(sys.argv[2] + "/" + exe, "rb").read().find(image) < 0:
        print("      %s does not carry the image" % exe)
        status = 1
sys.exit(status)
EOF
check "RELEASE.txt names the image's size, database version and SHA-256" \
    grep -qx "image: vendor-image.bin: $image_size bytes, database version $image_db, SHA-256 $image_sha" "$dist_a/RELEASE.txt"
check "the release printed the image it copied" \
    grep -q "^release: image vendor-image.bin: $image_size bytes, database version $image_db, SHA-256 $image_sha" "$work/release-b.log"
check "kestrix-update --version names the vendor's version, the image, the vendor and the copyright" \
    test "$(LC_ALL=C.UTF-8 "$x/$base-linux-x86_64/kestrix-update" --version)" = \
    "$(printf 'kestrix-update %s\nbuilt-in image: database version %s, %s bytes\nvendor: %s\n%s' "$version" \
        "$image_db" "$image_size" "$vendor" "$copyright")"

step "---- version blocks and manifests"
version_blocks() { # extract-dir version db exe...: every program's version block and manifest
    local dir=$1 want=$2 db=$3
    shift 3
    python3 - "$here/pe_info.py" "$dir" "$want" "$db" "$vendor" "$copyright" "$@" <<'EOF'
import json, subprocess, sys
tool, folder, want, db, vendor, copyright = sys.argv[1:7]
status = 0
for exe in sys.argv[7:]:
    info = json.loads(subprocess.run([sys.executable, tool, folder + "/" + exe], capture_output=True,
                                     check=True).stdout)
    v, m = info["version"] or {}, info["manifest"] or ""
    numeric = want.split("~")[0]
    dirty = want != numeric
    expect = {"FixedFileVersion": numeric, "FixedProductVersion": numeric, "FileVersion": want,
              "ProductVersion": want, "CompanyName": vendor, "LegalCopyright": copyright,
              "Comments": "Update image database version " + db,
              # VS_FF_PRIVATEBUILD, with the PrivateBuild text, for uncommitted changes only
              "FileFlags": 0x8 if dirty else 0}
    wrong = ["%s=%r (want %r)" % (k, v.get(k), e) for k, e in expect.items() if v.get(k) != e]
    if dirty != bool(v.get("PrivateBuild", "").startswith("uncommitted changes")):
        wrong.append("PrivateBuild=%r" % v.get("PrivateBuild"))
    if 'requestedExecutionLevel level="asInvoker" uiAccess="false"' not in m or "<supportedOS " not in m:
        wrong.append("no asInvoker manifest with supportedOS")
    if ' version="%s" processorArchitecture' % numeric not in m:
        wrong.append("the manifest's assemblyIdentity is not version %s" % numeric)
    if wrong:
        print("      %s: %s" % (exe, "; ".join(wrong)))
        status = 1
sys.exit(status)
EOF
}
windows_programs=("${programs[@]:1}")
check "every Windows program: version $version (numbers, strings, the manifest's), the vendor's names, the image, an asInvoker manifest, no private build" \
    version_blocks "$x" "$version" "$image_db" "${windows_programs[@]}"

step "---- README.txt and the notices in each archive"
glibc=$(objdump -T "$x/$base-linux-x86_64/kestrix-update" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
for platform in windows-x64 windows-x86 linux-x86_64; do
    readme=$x/$base-$platform/README.txt
    missing=
    for f in $(contents "$base-$platform"); do grep -qF "$f" "$readme" || missing+=" $f"; done
    check "$platform README.txt names every file of its archive${missing:+ (not:$missing)}" test -z "$missing"
    check "$platform README.txt says how to check the checksums" grep -q 'sha256sum -c' "$readme"
done
check "the Windows README.txt names the signer and how to check the signature" \
    grep -q "signed (Authenticode, SHA-256) by: .*Kestrix test signer" "$x/$base-windows-x64/README.txt"
check "the Linux README.txt names the glibc the program needs ($glibc)" \
    grep -q "glibc $glibc or later" "$x/$base-linux-x86_64/README.txt"
check "the Windows README.txt has Windows line ends, the Linux one Unix line ends" \
    bash -c "$(declare -f line_ends); line_ends \"\$1\" 1 && line_ends \"\$2\" 1 && line_ends \"\$3\" 0" _ \
    "$x/$base-windows-x64/README.txt" "$x/$base-windows-x86/README.txt" "$x/$base-linux-x86_64/README.txt"
# What kestrix-update.exe refuses on Windows (exit 64) is said where a Windows user reads.
linux_only=$(grep -o -- '--[a-z]*' <<<"$(grep -o 'kestrix-update: --all.* are for Linux' "$root/cli/camera_finder_win32.cpp")" | sort | tr '\n' ' ')
# The help that kestrix-update.exe prints is the text it holds, from "usage:" to its end.
windows_help() { # exe
    python3 -c 'import sys
data = open(sys.argv[1], "rb").read()
start = data.index(b"usage: kestrix-update")
sys.stdout.write(data[start:data.index(b"\0", start)].decode())' "$1"
}
windows_help "$x/$base-windows-x64/kestrix-update.exe" >"$work/windows-help.txt"
"$x/$base-linux-x86_64/kestrix-update" --help >"$work/linux-help.txt"
check "the Windows README.txt and --help say which options are for Linux only ($linux_only)" \
    bash -c 'for o in $1; do for f in "$2" "$3"; do
        tr -d "\r" <"$f" | tr "\n" " " | grep -qE -- "$o([^a-z-][^.]*)? are for Linux" || exit 1; done; done' _ "$linux_only" \
    "$x/$base-windows-x64/README.txt" "$work/windows-help.txt"
# Each system's --help speaks of its own: its ports, signals and language setting.
help_check() { # help words-it-must-have words-it-must-not-have
    local w
    for w in $2; do grep -qF -- "$w" "$1" || { echo "      $(basename "$1") lacks $w"; return 1; }; done
    for w in $3; do grep -qF -- "$w" "$1" && { echo "      $(basename "$1") has $w"; return 1; }; done
    return 0
}
check "the Windows --help speaks of COM ports, Ctrl-Break and the system's language, not of /dev, signals or LC_ALL" \
    help_check "$work/windows-help.txt" "COMn Ctrl-Break language --help --version" "/dev/ LC_ALL SIGHUP SIGTERM"
check "the Linux --help speaks of /dev, signals and LC_ALL, and its synopsis names --station-name, --help and --version" \
    help_check "$work/linux-help.txt" "/dev/ttyACM0 SIGHUP LC_ALL --station-name" "COMn Ctrl-Break Windows"
check "the Linux synopsis names --station-name, --help and --version" \
    bash -c 'sed -n "/^usage:/,/^$/p" "$1" | grep -q -- "--station-name NAME" && sed -n "/^usage:/,/^$/p" "$1" | grep -q -- "--help | --version"' _ \
    "$work/linux-help.txt"
check "the README.txt of every archive names the vendor's support address" \
    bash -c 'for p in windows-x64 windows-x86 linux-x86_64; do grep -q "^Support: $2" "$1-$p/README.txt" || exit 1; done' _ \
    "$x/$base" "$support_url"
# What each program links, from its link map, and the package each part comes from: every such
# package's licence text and every font licence must be in the archive's notices.
notice_check() { # platform notices map...
    local platform=$1 notices=$2 missing=() pkg path
    shift 2
    while read -r path; do
        pkg=$(dpkg-query -S "$path" 2>/dev/null | head -n 1 | sed 's/[:,].*//')
        [ -n "$pkg" ] || pkg=$(dpkg-query -S "$(realpath "$path")" 2>/dev/null | head -n 1 | sed 's/[:,].*//')
        [ -n "$pkg" ] || pkg=$(dpkg-query -S "/usr$(realpath "$path")" 2>/dev/null | head -n 1 | sed 's/[:,].*//')
        [ -n "$pkg" ] || { missing+=("$path: no package"); continue; }
        grep -q "Debian package.* $pkg " "$notices" && grep -qF -f <(grep -v '^\s*$' "/usr/share/doc/$pkg/copyright" | head -n 3) "$notices" ||
            missing+=("$(basename "$path") ($pkg)")
    done < <(sed -n -e 's/^\(\/[^ ()]*\.a\)(.*/\1/p' -e 's/^LOAD \(\/.*\.o\)$/\1/p' "$@" | sort -u)
    echo "      $platform links: $(sed -n 's/^\(\/[^ ()]*\.a\)(.*/\1/p' "$@" | sort -u | xargs -r -n1 basename | tr '\n' ' ')"
    [ ${#missing[@]} -eq 0 ] || { echo "      no notice for: ${missing[*]}"; return 1; }
}
for platform in windows-x64 windows-x86 linux-x86_64; do
    check "$platform: every linked library's licence is in THIRD-PARTY-NOTICES.txt" \
        notice_check "$platform" "$x/$base-$platform/THIRD-PARTY-NOTICES.txt" "$build_a/$platform"/link-maps/*.map
done
check "the static winpthreads and mingw-w64 runtime are among them" \
    bash -c 'grep -q "Linked into .*libpthread.a" "$1" && grep -q "winpthreads" "$1" && grep -q "libmingwex.a" "$1" &&
        grep -q "libstdc++.a" "$1"' _ \
    "$x/$base-windows-x86/THIRD-PARTY-NOTICES.txt"
fonts_ok=1
for font in $(sed -n 's/^IDR_FONT[A-Z_]* OTF "\(.*\)"$/\1/p' "$root/res/Update.rc"); do
    [ -f "$root/res/$font" ] || continue
    ls "$root/res/fonts"/LICENSE-*.txt >/dev/null 2>&1 || { echo "      $font: no licence file"; fonts_ok=0; }
done
for lic in "$root"/res/fonts/LICENSE-*.txt; do
    for platform in windows-x64 windows-x86; do
        grep -qF -f <(grep -v '^\s*$' "$lic" | head -n 5) "$x/$base-$platform/THIRD-PARTY-NOTICES.txt" ||
            { echo "      $platform lacks $(basename "$lic")"; fonts_ok=0; }
    done
done
check "the embedded fonts' licences are in the Windows notices" test "$fonts_ok" = 1

step "---- the bill of materials (SPDX 2.3), checked and held against the notices and the files"
# The document against SPDX 2.3's JSON schema (Debian's python3-jsonschema), its identifiers and
# relationships; every file that SHA256SUMS lists (the release's own texts aside) in it by its
# checksum, with what it holds; supplier and version for every package; and what it says each
# program holds against what the notices say.
sbom_check() { # sbom extract-dir release-dir
    /usr/bin/python3 - "$1" "$2" "$3" "$base" "$image_sha" "$image_db" "$here/spdx-schema-2.3.json" \
        "$work/vendor-terms.txt" <<'EOF'
import hashlib, json, os, re, subprocess, sys
import jsonschema
path, x, dist, base, image_sha, image_db, schema, terms = sys.argv[1:9]
doc = json.load(open(path, encoding="utf-8"))
errors = []
def need(cond, what):
    if not cond:
        errors.append(what)
sha = lambda p: hashlib.sha256(open(p, "rb").read()).hexdigest()
validator = jsonschema.Draft7Validator(json.load(open(schema, encoding="utf-8")))
for e in sorted(validator.iter_errors(doc), key=str)[:5]:
    need(False, "schema: %s at %s" % (e.message[:150], "/".join(map(str, e.absolute_path))))
for key, want in (("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"), ("SPDXID", "SPDXRef-DOCUMENT")):
    need(doc.get(key) == want, "%s is %r, not %r" % (key, doc.get(key), want))
need(re.match(r"^https://vendor\.example/spdx/[^#\s]+$", doc.get("documentNamespace", "")),
     "documentNamespace %r is not in the vendor's domain" % doc.get("documentNamespace"))
info = doc.get("creationInfo", {})
need(re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", info.get("created", "")), "creationInfo.created")
need(info.get("creators") and all(re.match(r"^(Tool|Organization|Person): \S", c) for c in info["creators"]),
     "creationInfo.creators")
ids = {}
for p in doc.get("packages", []) + doc.get("files", []):
    pid = p.get("SPDXID", "")
    need(re.match(r"^SPDXRef-[A-Za-z0-9.-]+$", pid) and pid not in ids, "id %r" % pid)
    ids[pid] = p
    for c in p.get("checksums", []):
        need(re.match(r"^[0-9a-f]{40}([0-9a-f]{24})?$", c.get("checksumValue", "")), "%s: checksum" % pid)
checksum = lambda pid: next(c["checksumValue"] for c in ids[pid]["checksums"] if c["algorithm"] == "SHA256")
packages = {p["SPDXID"]: p for p in doc.get("packages", [])}
# The minimum elements of a component (NTIA): its supplier and its version, for every package.
for pid, p in packages.items():
    need(p.get("filesAnalyzed", True) is False or "packageVerificationCode" in p, "%s: filesAnalyzed" % pid)
    need(re.match(r"^(Organization|Person): \S", p.get("supplier", "")), "%s: no supplier" % pid)
    need(p.get("versionInfo") not in (None, "", "NOASSERTION"), "%s: no version" % pid)
kinds = {"DESCRIBES", "CONTAINS", "STATIC_LINK", "DYNAMIC_LINK", "COPY_OF", "GENERATED_FROM"}
rel = {}
for r in doc.get("relationships", []):
    a, t, b = r.get("spdxElementId"), r.get("relationshipType"), r.get("relatedSpdxElement")
    need(t in kinds and (a in ids or a == "SPDXRef-DOCUMENT") and b in ids, "relationship %r" % r)
    rel.setdefault((a, t), set()).add(b)
described = rel.get(("SPDXRef-DOCUMENT", "DESCRIBES"), set())
# Every shipped file, by its name and checksum, and what each one holds.
listed = [line[66:] for line in open(os.path.join(dist, "SHA256SUMS"), encoding="utf-8").read().splitlines()]
shipped = {}
for name in listed:
    if name in ("RELEASE.txt", "BUILD-RECORD.txt", os.path.basename(path)):
        continue
    found = [pid for pid, e in ids.items() if e.get("name") == name or e.get("fileName") == "./" + name]
    need(len(found) == 1 and found[0] in described, "%s: not in the bill as one element it describes" % name)
    if found:
        shipped[name] = found[0]
        need(checksum(found[0]) == sha(os.path.join(dist, name)), "%s: checksum" % name)
holds = lambda name: {ids[b].get("name") or ids[b]["fileName"] for b in rel.get((shipped.get(name), "CONTAINS"), ())}
for platform, exes in (("windows-x64", ("Update.exe", "kestrix-update.exe")), ("windows-x86", ("Update.exe", "kestrix-update.exe")),
                       ("linux-x86_64", ("kestrix-update",))):
    archive = "%s-%s.%s" % (base, platform, "zip" if platform.startswith("windows") else "tar.gz")
    need(holds(archive) == {"%s (%s)" % (e, platform) for e in exes}, "%s holds %s" % (archive, sorted(holds(archive))))
deb = [n for n in shipped if n.endswith(".deb")]
need(deb and holds(deb[0]) == {"kestrix-update (linux-x86_64)"}, "the .deb holds %s" % (holds(deb[0]) if deb else None))
web = {"./" + n for n in shipped if n.startswith("web/")}
need(holds(base + "-web.zip") == web, "the web archive holds %s, not the page's files" % sorted(holds(base + "-web.zip")))
module, image_file = shipped.get("web/assets/engine.wasm"), shipped.get("web/assets/image.bin")
image_ids = [pid for pid, p in packages.items() if p.get("primaryPackagePurpose") == "FIRMWARE"]
need(len(image_ids) == 1 and checksum(image_ids[0]) == image_sha and packages[image_ids[0]]["versionInfo"] == image_db,
     "the image: one package of SHA-256 %s whose version is its database version %s" % (image_sha, image_db))
need(image_ids and rel.get((module, "CONTAINS")) == set(image_ids[:1]), "the page's module does not hold the image")
need(image_ids and rel.get((image_file, "COPY_OF")) == set(image_ids[:1]), "the page's image is no copy of the image")
runtime = {packages[b]["name"] for b in rel.get((module, "STATIC_LINK"), ())}
need(runtime == {"musl", "libc++", "libc++abi", "compiler-rt"}, "the page's module links %s" % sorted(runtime))
for b in rel.get((module, "STATIC_LINK"), ()):
    need(packages[b]["licenseDeclared"] in ("MIT", "Apache-2.0 WITH LLVM-exception"), "%s: licence" % b)
source = shipped.get(base + "-source.tar.gz")
need(source and packages[source]["primaryPackagePurpose"] == "SOURCE", "no source archive")
# The licences: the project's and the vendor's terms for what the release makes, as declared by
# their authors for the fonts and Debian's runtime.
extracted = {e["licenseId"]: e["extractedText"] for e in doc.get("hasExtractedLicensingInfos", [])}
need(extracted.get("LicenseRef-Vendor-Terms") == open(terms, encoding="utf-8").read(), "the vendor's terms")
programs = {p["name"]: pid for pid, p in packages.items() if p.get("primaryPackagePurpose") == "APPLICATION"}
for name, pid in list(programs.items()) + [(n, i) for n, i in shipped.items() if i in packages and i != source]:
    need(packages[pid]["licenseDeclared"] == "Apache-2.0 AND LicenseRef-Vendor-Terms",
         "%s: licence %s" % (name, packages[pid]["licenseDeclared"]))
for name, pid in programs.items():
    need(source in rel.get((pid, "GENERATED_FROM"), ()), "%s: not generated from the source archive" % name)
for pid, p in packages.items():
    if p["name"] in ("libc6", "libc6-dev", "libgcc-s1", "libstdc++6", "libsystemd0") or "mingw-w64-" in p["name"] and p["name"].startswith("g"):
        need(p["licenseDeclared"] != "NOASSERTION", "%s: no declared licence" % pid)
name_ver = lambda pid: "%s %s" % (ids[pid]["name"], ids[pid].get("versionInfo"))
owner = lambda lib: next(o for o in (subprocess.run(["dpkg-query", "-S", d + lib], capture_output=True, text=True)
                                      .stdout.split(":")[0] for d in ("/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/"))
                         if o)
version = lambda pkg: subprocess.run(["dpkg-query", "-W", "-f=${Version}\n", pkg + ":amd64"], capture_output=True,
                                     text=True).stdout.split("\n")[0]
for platform in ("windows-x64", "windows-x86", "linux-x86_64"):
    folder = "%s/%s-%s" % (x, base, platform)
    notices = open(folder + "/THIRD-PARTY-NOTICES.txt", encoding="utf-8").read()
    linked = {}  # program -> packages the notices name for it
    groups = re.findall(r"^Linked into (.+?): .*\nFrom the Debian packages? (.+); its copyright file follows\.$",
                        notices, re.M)
    for progs, pkgs in groups:
        for prog in progs.split(", "):
            linked.setdefault(prog, set()).update(pkgs.split(", "))
    exe = ".exe" if platform.startswith("windows") else ""
    mine = {n[:-len(" (%s)" % platform)]: pid for n, pid in programs.items() if n.endswith(" (%s)" % platform)}
    need(sorted(mine) == sorted(f for f in os.listdir(folder) if os.access(os.path.join(folder, f), os.X_OK)),
         "%s: the programs %s" % (platform, sorted(mine)))
    in_sbom = set()
    for name, pid in mine.items():
        prog = name[:-len(exe)] if exe else name
        static = {name_ver(b) for b in rel.get((pid, "STATIC_LINK"), ())}
        in_sbom |= static
        need(static <= linked.get(prog, set()), "%s %s links %s, which its notices do not name" % (platform, name, static - linked.get(prog, set())))
        need(checksum(pid) == sha(os.path.join(folder, name)), "%s %s: checksum" % (platform, name))
        need(image_sha in [checksum(b) for b in rel.get((pid, "CONTAINS"), ())],
             "%s %s: no image of SHA-256 %s" % (platform, name, image_sha))
        dynamic = {name_ver(b) for b in rel.get((pid, "DYNAMIC_LINK"), ())}
        m = re.search(r"^%s uses these libraries of the system at run time \(not shipped here\): (.*)$" % re.escape(prog),
                      notices, re.M)
        libs = m.group(1).split(", ") if m else []
        need(dynamic == {"%s %s" % (owner(l), version(owner(l))) for l in libs},
             "%s %s: loads %s, the notices say %s" % (platform, name, sorted(dynamic), libs))
        font_ids = [b for b in rel.get((pid, "CONTAINS"), ()) if ids[b]["name"].endswith(".otf")]
        licences = set(re.findall(r"^Embedded in %s: the user-interface font (\S+); its licence (\S+) follows\.$" % re.escape(prog),
                                  notices, re.M))
        need({(ids[b]["name"], ids[b].get("comment", "").partition("licence: ")[2]) for b in font_ids} == licences,
             "%s %s: the fonts and their licences differ from the notices' %s" % (platform, name, sorted(licences)))
        for b in font_ids:
            need(ids[b]["licenseDeclared"] == "OFL-1.1", "%s: licence %s, not OFL-1.1" % (b, ids[b]["licenseDeclared"]))
    # The notices give one section to packages of the same licence text: each program they name
    # links one of that section's packages at least.
    for progs, pkgs in groups:
        for prog in progs.split(", "):
            pid = mine.get(prog + exe)
            need(pid and {name_ver(b) for b in rel.get((pid, "STATIC_LINK"), ())} & set(pkgs.split(", ")),
                 "%s %s: the notices say it links one of %s, the bill names none" % (platform, prog, pkgs))
    need(in_sbom == set().union(*linked.values()) if linked else not in_sbom,
         "%s: the packages linked in differ: bill %s, notices %s" % (platform, sorted(in_sbom), sorted(set().union(*linked.values()))))
for e in errors:
    print("      " + e)
print("      %d packages, %d files, %d relationships, %d shipped files" % (
    len(packages), len(doc.get("files", [])), len(doc.get("relationships", [])), len(shipped)))
sys.exit(1 if errors else 0)
EOF
}
check "$base.spdx.json: valid against SPDX 2.3's schema; every shipped file by its checksum with what it holds; supplier and version of every package; each program's parts, runtime, fonts and image as its notices say" \
    sbom_check "$dist_a/$base.spdx.json" "$x" "$dist_a"

step "---- signed"
for exe in "${windows_programs[@]}"; do
    if "$real_osslsigncode" verify -CAfile "$certs/signer.pem" -in "$x/$exe" >"$work/verify.log" 2>&1 &&
        grep -q "Signature verification: ok" "$work/verify.log" &&
        grep -q "Message digest algorithm *: SHA256" "$work/verify.log"; then
        ok "$exe: a SHA-256 signature by the test certificate, matching the file"
    else
        bad "$exe does not verify: $(grep -iE 'verification|mismatch|error' "$work/verify.log" | head -n 3)"
    fi
done
python3 - "$x/$base-windows-x64/Update.exe" "$work/tampered.exe" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[0x1000] ^= 0x01
open(sys.argv[2], "wb").write(data)
EOF
if "$real_osslsigncode" verify -CAfile "$certs/signer.pem" -in "$work/tampered.exe" >"$work/verify.log" 2>&1; then
    bad "a file changed after signing still verifies"
else
    ok "a file changed after signing fails verification"
fi
n=0
for exe in "${windows_programs[@]}"; do
    grep -q "Signature verification: ok" <<<"$("$real_osslsigncode" verify -CAfile "$certs/signer.pem" -time "$epoch" -in "$x/$exe" 2>&1)" &&
        n=$((n + 1))
done
check "every signature verifies at its signing time, the sources' time: $n of 4" test "$n" = 4
check "the release warned that signatures without a time stamp lapse with the certificate" \
    grep -q "warning: no time-stamping service.*lapse when the certificate does" "$work/release-a.log"
step "---- the password stays secret"
grep -q -- "-readpass" "$work/argv.log" && ok "osslsigncode read the password from a descriptor" ||
    bad "osslsigncode was not given -readpass"
grep -qF -f "$certs/password" "$work/argv.log" && bad "the password was on osslsigncode's command line" ||
    ok "the password was on no command line of osslsigncode"
check "release A ran traced (bash -x)" grep -q '^+ ' "$work/release-a.log"
grep -qF -f "$certs/password" "$work/release-a.log" "$work/release-b.log" && bad "the password is in a release's log or trace" ||
    ok "the password is in neither release's log, nor in the trace"
if [ -n "$(grep -rlF -f "$certs/password" "$src_a/build" "$src_c/build" "$dist_a" "$dist_b" 2>/dev/null)" ]; then
    bad "a file in the build or the release holds the password"
else
    ok "no file in the builds or the releases holds the password"
fi

step "---- the udev rule, and the .deb"
rule=$x/$base-linux-x86_64/70-kestrix-update.rules
check "the udev rule matches each USB id: uaccess, and no ModemManager" test "$(grep -v '^#' "$rule")" = \
    "$(printf '%s\n' \
        'SUBSYSTEM=="tty", ATTRS{idVendor}=="1a86", ATTRS{idProduct}=="7523", TAG+="uaccess", ENV{ID_MM_DEVICE_IGNORE}="1"' \
        'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="1a86", ATTR{idProduct}=="7523", ENV{ID_MM_DEVICE_IGNORE}="1"' \
        'SUBSYSTEM=="tty", ATTRS{idVendor}=="10c4", ATTRS{idProduct}=="ea60", TAG+="uaccess", ENV{ID_MM_DEVICE_IGNORE}="1"' \
        'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="10c4", ATTR{idProduct}=="ea60", ENV{ID_MM_DEVICE_IGNORE}="1"')"
deb=$dist_a/kestrix-update_${version}_amd64.deb
# The service guest (tests/service/) installs this package as a shop would: it is left for it.
rm -rf "$root/build/release-checks/deb" && mkdir -p "$root/build/release-checks/deb" &&
    cp "$deb" "$root/build/release-checks/deb/"
dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$work/deb-files.txt"
check "the .deb installs the program, man page, completion, udev rule and its AppStream id in the vendor's domain, README, copyright and changelog" \
    bash -c 'for f in ./usr/bin/kestrix-update ./usr/share/man/man1/kestrix-update.1.gz \
        ./usr/share/bash-completion/completions/kestrix-update ./lib/udev/rules.d/70-kestrix-update.rules \
        ./usr/share/metainfo/example.vendor.kestrix_update.metainfo.xml ./usr/share/doc/kestrix-update/README \
        ./usr/share/doc/kestrix-update/copyright ./usr/share/doc/kestrix-update/changelog.gz; do
        grep -qx "$f" "$1" || { echo "      missing $f"; exit 1; }; done' _ "$work/deb-files.txt"
# ---- the station as a service: its unit, configuration and log rotation in the .deb
check "the .deb has the station's unit, its defaults and logrotate file (both configuration files)" \
    bash -c 'for f in ./lib/systemd/system/kestrix-station.service ./etc/default/kestrix-station \
        ./etc/logrotate.d/kestrix-station; do
        grep -qx "$f" "$1" || { echo "      missing $f"; exit 1; }; done
        dpkg-deb -I "$2" conffiles | grep -qx /etc/default/kestrix-station &&
        dpkg-deb -I "$2" conffiles | grep -qx /etc/logrotate.d/kestrix-station' _ "$work/deb-files.txt" "$deb"
# Its postinst enables the unit again only where an earlier version had it enabled (dh's
# --no-enable); the guest of tests/service/ installs, upgrades, removes and purges it.
check "the station's unit is not enabled by the package, and its clean stops count as success" \
    bash -c '! dpkg-deb -c "$1" | grep -q "wants/kestrix-station" &&
        dpkg-deb -I "$1" postinst | grep -q "deb-systemd-helper debian-installed" &&
        dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./lib/systemd/system/kestrix-station.service |
        grep -qx "SuccessExitStatus=130 143"' _ "$deb"
# ---- end of the station's part
deb_file() { dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "$1"; }
deb_file ./usr/share/doc/kestrix-update/copyright >"$work/deb-copyright"
# The copyright file as Debian's machine-readable format has it: the program under Apache-2.0
# (Debian's common licence) and the vendor's terms, and the third-party notices.
copyright_check() {
    /usr/bin/python3 - "$work/deb-copyright" "$work/vendor-terms.txt" "$x/$base-linux-x86_64/THIRD-PARTY-NOTICES.txt" "$copyright" <<'EOF'
import re, sys
text, terms, notices = (open(p, encoding="utf-8").read() for p in sys.argv[1:4])
holder = sys.argv[4]
paragraphs = [dict(re.findall(r"^([A-Za-z-]+):[ ]?(.*(?:\n .*)*)", p, re.M)) for p in text.strip().split("\n\n")]
unfold = lambda v: "\n".join("" if l.strip() == "." else l[1:] for l in v.split("\n")[1:])
errors = []
if paragraphs[0].get("Format") != "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/":
    errors.append("no machine-readable Format")
files = {p["Files"]: p for p in paragraphs if "Files" in p}
licences = {p["License"].split("\n")[0]: unfold(p["License"]) for p in paragraphs if "License" in p and "Files" not in p}
if files.get("*", {}).get("License") != "Apache-2.0 and Vendor-Terms" or holder not in files.get("*", {}).get("Copyright", ""):
    errors.append("Files: * is not %s's, under Apache-2.0 and Vendor-Terms" % holder)
if "/usr/share/common-licenses/Apache-2.0" not in licences.get("Apache-2.0", ""):
    errors.append("the Apache-2.0 paragraph does not point at Debian's common licence")
if terms.strip() not in licences.get("Vendor-Terms", ""):
    errors.append("the vendor's terms are not there")
if " ".join(notices.split()) not in " ".join(licences.get("Third-Party-Notices", "").split()):
    errors.append("the third-party notices are not there")
for e in errors:
    print("      " + e)
sys.exit(1 if errors else 0)
EOF
}
check "the .deb's copyright file is machine-readable: Apache-2.0 as Debian's common licence, the vendor's terms, the notices" \
    copyright_check
deb_file ./usr/share/doc/kestrix-update/README >"$work/deb-readme"
check "the .deb's README names the vendor's support address and the station's service" \
    bash -c 'grep -qx "Support: $2" "$1" && grep -q "systemctl enable --now kestrix-station" "$1"' _ "$work/deb-readme" "$support_url"
check "its dependencies come from dpkg-shlibdeps (libc6 with a version)" \
    bash -c 'dpkg-deb -f "$1" Depends | grep -q "libc6 (>= "' _ "$deb"
check "its man page is the program's --help" \
    bash -c 'dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./usr/share/man/man1/kestrix-update.1.gz | zcat | grep -q "watch"' _ "$deb"
man_page=$x/$base-linux-x86_64/kestrix-update.1
man_check() { # page program: the standard sections, and every option and exit status of --help
    local page=$1 program=$2 text warnings sections want got counts
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "      man --warnings: $warnings" | head -n 5; return 1; }
    text=$(LC_ALL=C MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
    sections=$(grep -E '^[A-Z][A-Z ]+$' <<<"$text" | tr '\n' ',')
    [ "$sections" = "NAME,SYNOPSIS,DESCRIPTION,OPTIONS,EXIT STATUS,ENVIRONMENT,FILES,JOURNAL,NOTES,SEE ALSO," ] ||
        { echo "      sections: $sections"; return 1; }
    # What the service's unit points at it for: the service, its options, its log, the ports'
    # lock files and the journal's fields.
    local section want_text
    for want_text in "FILES|/lib/systemd/system/kestrix-station.service" "FILES|/etc/default/kestrix-station" \
        "FILES|KESTRIX_MATCH" "FILES|/var/log/kestrix-station/" "FILES|/run/lock/LCK..DEVICE" \
        "FILES|/lib/udev/rules.d/70-kestrix-update.rules" "ENVIRONMENT|LC_ALL" "ENVIRONMENT|JOURNAL_STREAM" \
        "JOURNAL|KESTRIX_EVENT" "JOURNAL|KESTRIX_IMAGE_SHA256" "SEE ALSO|journalctl(1)" "SYNOPSIS|--station-name NAME" \
        "SYNOPSIS|--help | --version"; do
        section=${want_text%%|*}
        sed -n "/^$section\$/,/^[A-Z]/p" <<<"$text" | tr -s ' \n' '  ' | grep -qF -- "${want_text#*|}" ||
            { echo "      $section lacks ${want_text#*|}"; return 1; }
    done
    # An entry is a term at the first indentation with its text below it, as man shows it.
    want=$("$program" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p' | tr '\n' ' ')
    got=$(sed -n '/^OPTIONS$/,/^[A-Z]/s/^       \(--[a-z-]*\).*/\1/p' <<<"$text" | tr '\n' ' ')
    [ "$want" = "$got" ] || { echo "      options of --help: $want; of the man page: $got"; return 1; }
    counts="$(wc -w <<<"$got") options"
    want=$("$program" --help | sed -n '/^exit status:$/,/^$/s/^  \([0-9][0-9]*\)  .*/\1/p' | tr '\n' ' ')
    got=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/s/^       \([0-9][0-9]*\)  .*/\1/p' <<<"$text" | tr '\n' ' ')
    [ "$want" = "$got" ] && [ -n "$want" ] ||
        { echo "      exit statuses of --help: $want; of the man page: $got"; return 1; }
    counts+=" and $(wc -w <<<"$got") exit statuses"
    # One entry's text is its own: the next status does not run into it.
    want=$("$program" --help | sed -n 's/^  0  *//p')
    got=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/{s/^       0  *//p}' <<<"$text")
    [ "$want" = "$got" ] || { echo "      exit status 0: '$got', not '$want'"; return 1; }
    echo "      $counts, as --help has them"
}
check "the man page: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXIT STATUS, ENVIRONMENT, FILES, JOURNAL, NOTES, SEE ALSO; the service, its files, the lock files and the journal's fields; man finds no fault; every option and exit status of --help" \
    man_check "$man_page" "$x/$base-linux-x86_64/kestrix-update"
check "the .deb's man page is the archive's" \
    bash -c 'cmp -s <(dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./usr/share/man/man1/kestrix-update.1.gz | zcat) "$2"' _ \
    "$deb" "$man_page"
check "the .deb's maintainer is the one given with --vendor" test "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer"
# Completion as bash offers it, in a private /dev that holds a camera, a USB serial adapter and
# ports that no camera is on.
completion_check() {
    # Only /dev is made private (in a chroot the root is no mount point of its own to change).
    unshare --mount --propagation unchanged bash -c '
        mount --make-rprivate /dev && mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 &&
            ln -s /proc/self/fd /dev/fd || exit 1
        touch /dev/ttyACM0 /dev/ttyUSB3 /dev/tty0 /dev/ttyS0 /dev/tty
        source "$1"
        offer() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kestrix_update; printf "%s " "${COMPREPLY[@]}"; }
        got=$(offer kestrix-update --port "")
        [ "$got" = "/dev/ttyACM0 /dev/ttyUSB3 " ] || { echo "      --port offers: $got"; exit 1; }
        got=$(offer kestrix-update --port /dev/ttyU)
        [ "$got" = "/dev/ttyUSB3 " ] || { echo "      --port /dev/ttyU offers: $got"; exit 1; }
        got=$(offer kestrix-update --watch --log l.txt --log-format "")
        [ "$got" = "text json " ] || { echo "      --log-format offers: $got"; exit 1; }
        got=$(offer kestrix-update --ev)
        [ "$got" = "--events " ] || { echo "      --ev offers: $got"; exit 1; }' _ "$1"
}
if [ "$(id -u)" -eq 0 ]; then
    check "bash completion: /dev/ttyACM* and /dev/ttyUSB* after --port, text and json after --log-format" \
        completion_check "$x/$base-linux-x86_64/kestrix-update.bash-completion"
else
    bad "the completion test needs root (a private /dev)"
fi
if command -v lintian >/dev/null; then
    lintian -I "$deb" >"$work/lintian.log" 2>&1
    grep -v 'running with root privileges' "$work/lintian.log" >"$work/lintian.tags"
    check "lintian finds nothing (not even information tags)" test ! -s "$work/lintian.tags"
    [ -s "$work/lintian.tags" ] && sed 's/^/      /' "$work/lintian.tags" | head -n 10
else
    bad "lintian is not installed (scripts/install-deps.sh --windows)"
fi

# The checks that use the preset builds (the chroot, Wine) run in the background, beside the later
# runs on release A's tree below, which need neither; their lines are shown and counted after those.
preset_checks() {
    trap 'for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null; done
          [ -n "${devsim_pid:-}" ] && kill "$devsim_pid" 2>/dev/null' EXIT
    # When the preset builds are being made beside these checks (scripts/test.sh), KESTRIX_AWAIT_BUILDS
    # names one status file per build: wait until each holds its exit status, and stop if one failed.
    await_builds() {
        local f
        for f in ${KESTRIX_AWAIT_BUILDS:-}; do
            while [ ! -f "$f" ]; do sleep 1; done
            [ "$(cat "$f")" = 0 ] || { bad "a preset build that these checks need failed ($f)"; return 1; }
        done
    }
    await_builds || return 0

    chroot_test() {
        local cache=$debian_cache jail=$work/debian12 uid
        if [ -n "$debian_made" ]; then
            echo "      the Debian 12 chroot was made while the releases were built (debootstrap, once; kept in $cache)"
            while [ ! -f "$debian_made" ]; do sleep 1; done
            [ "$(cat "$debian_made")" = 0 ] || { tail -n 5 "$work/debootstrap.log"; return 1; }
        fi
        mkdir -p "$jail"
        tar -C "$jail" -xzf "$cache"
        mount -t proc proc "$jail/proc" && mounts+=("$jail/proc")
        mount -t devpts -o newinstance,ptmxmode=0666 devpts "$jail/dev/pts" && mounts+=("$jail/dev/pts")
        mount --bind "$jail/dev/pts/ptmx" "$jail/dev/ptmx" && mounts+=("$jail/dev/ptmx")
        in_jail() { chroot "$jail" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
        in_jail useradd -m camera
        uid=$(in_jail id -u camera):$(in_jail id -g camera)
        as_camera() { chroot --userspec="$uid" "$jail" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/camera LC_ALL=C "$@"; }
        snapshot() { in_jail find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /home -o -path /var/lib/dpkg \
            -o -path /var/log -o -path /var/cache -o -path /run \) -prune -o -print | sort; }
        snapshot >"$work/before.txt"
        cp "$deb" "$jail/tmp/kestrix-update.deb"
        cp "$root/build/linux/tools/devsim/devsim" "$image" "$jail/tmp/"
        chmod 0755 "$jail/tmp/devsim"
        chmod 0644 "$jail/tmp/$(basename "$image")"
        in_jail dpkg -i /tmp/kestrix-update.deb >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; return 1; }
        echo "      dpkg -i: $(grep -c . "$work/dpkg-i.log") lines, exit 0"
        local v
        v=$(as_camera kestrix-update --version 2>&1)
        [ "$(head -n 1 <<<"$v")" = "kestrix-update $version" ] || { echo "      --version: $v"; return 1; }
        echo "      as user camera: $(head -n 1 <<<"$v")"
        # The camera's side as the same user, on a pseudo-terminal of the chroot.
        timeout 180 chroot --userspec="$uid" "$jail" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/camera LC_ALL=C \
            /bin/sh -c 'cd /home/camera || exit 1
            /tmp/devsim --output received.bin --idle-timeout 30000 >devsim.log 2>&1 &
            for i in 1 2 3 4 5 6 7 8 9 10; do grep -q "listening on" devsim.log && break; sleep 0.5; done
            pty=$(sed -n "s/.*listening on //p" devsim.log)
            timeout 120 kestrix-update --port "$pty" >cli.log 2>&1
            echo "exit $?" >>cli.log
            wait'
        local home=$jail/home/camera
        grep -q '^exit 0$' "$home/cli.log" || { echo "      the update: $(tail -n 3 "$home/cli.log" "$home/devsim.log")"; return 1; }
        cmp -s "$image" "$home/received.bin" || { echo "      devsim received another image"; return 1; }
        echo "      as user camera: the simulated camera received the image byte for byte"
        # Purged: its configuration files (the logrotate file, the station's defaults) go too.
        in_jail dpkg --purge kestrix-update >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; return 1; }
        snapshot >"$work/after.txt"
        if ! diff "$work/before.txt" "$work/after.txt" >"$work/left.txt"; then
            echo "      dpkg -r left: $(head -n 5 "$work/left.txt" | tr '\n' ' ')"
            return 1
        fi
        echo "      dpkg -r: no file of the package left ($(in_jail dpkg-query -W -f='${db:Status-Status}' kestrix-update 2>/dev/null || echo 'unknown to dpkg'))"
    }
    if [ "$(id -u)" -ne 0 ] || ! command -v debootstrap >/dev/null; then
        bad "the .deb test in a Debian 12 chroot needs root and debootstrap"
    else
        check "the .deb in a fresh Debian 12: dpkg -i, --version and an update of devsim as a user, dpkg -r leaves nothing" chroot_test
        for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null; done
        mounts=()
    fi

    step "---- the vendor's image, sent"
    devsim=$root/build/linux/tools/devsim/devsim
    if [ -x "$devsim" ]; then
        received=$work/received.bin
        exec 7< <("$devsim" --output "$received" 2>&1)
        devsim_pid=$!
        read -r -t 10 line <&7
        pty=${line##* }
        if [ "${line#devsim: listening on}" = "$line" ]; then
            bad "devsim did not start: $line"
        elif ! timeout 120 "$x/$base-linux-x86_64/kestrix-update" --port "$pty" >"$work/cli.log" 2>&1; then
            bad "kestrix-update for Linux did not update the simulated camera: $(tail -n 3 "$work/cli.log")"
        else
            wait "$devsim_pid" 2>/dev/null
            devsim_pid=
            check "kestrix-update for Linux sent the image byte for byte" cmp -s "$image" "$received"
        fi
    else
        bad "no devsim at $devsim (build the linux preset)"
    fi
    probe=$root/build/win64/tests/e2e/kx_probe.exe
    e2e_out=${KESTRIX_E2E_OUTPUT:-$root/build/e2e-output}
    if [ -f "$probe" ]; then
        if python3 "$root/tests/e2e/run_e2e.py" --exe "$x/$base-windows-x64/Update.exe" \
            --exe32 "$x/$base-windows-x86/Update.exe" --probe "$probe" --devsim "$devsim" --image "$image" \
            --out "$e2e_out/release" --only success_x64,success_x86 >"$work/e2e.log" 2>&1 &&
            grep -q '^2 passed, 0 failed' "$work/e2e.log"; then
            ok "the signed Update.exe x64 and x86 under Wine sent the image byte for byte and showed DB VER: $image_db"
        else
            bad "Update.exe under Wine: $(grep -E 'FAILED|passed' "$work/e2e.log" | head -n 5)"
        fi
    else
        bad "no probe at $probe (build the win64 preset)"
    fi

    step "---- DLLs planted beside the released Update.exe stay out (under Wine)"
    if [ -f "$root/build/win64/tests/release/kx_plant.dll" ] && [ -f "$root/build/win32/tests/release/kx_plant.dll" ]; then
        if python3 "$here/planting.py" --build "$root/build/win64" --build "$root/build/win32" \
            --program "x64=$x/$base-windows-x64/Update.exe" --program "x86=$x/$base-windows-x86/Update.exe" \
            --devsim "$devsim" --image "$image" --out "$e2e_out/planting" >"$work/planting.log" 2>&1; then
            ok "planting: $(tail -n 1 "$work/planting.log")"
        else
            bad "planting: $( (grep -E 'FAILED|passed' "$work/planting.log" || tail -n 3 "$work/planting.log") | head -n 5)"
        fi
    else
        bad "no planting DLLs (build the win64 and win32 presets)"
    fi
    echo "preset checks: done"
}
preset_checks >"$work/preset-checks.log" 2>&1 &
preset_pid=$!

# ---- later runs on release A's tree and build folder: they refuse, or replace exactly a release
step "---- --out never costs anyone a file"
snapshot_of() { (cd "$1" && find . -printf '%p %s %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }
downloads=$work/Downloads
mkdir -p "$downloads/photos"
head -c 4096 /dev/urandom >"$downloads/debian-12.iso"
(cd "$downloads" && sha256sum debian-12.iso >SHA256SUMS)
printf 'jpeg\n' >"$downloads/photos/holiday.jpg"
cp -r "$dist_a" "$work/tampered-release"
printf 'mine\n' >"$work/tampered-release/notes.txt"
cp -r "$dist_a" "$work/edited-release"
printf 'x' >>"$work/edited-release/RELEASE.txt"
cp -r "$dist_a" "$work/earlier-release"
mkdir "$work/empty"
for case in "$downloads|a folder with someone's files and a SHA256SUMS" \
    "$work/tampered-release|an earlier release with a file added" \
    "$work/edited-release|an earlier release with a file changed" \
    "$build_a|the build folder" "$build_a/stage|a folder inside the build folder" "/|/" \
    "..|.. (the parent of the sources)" ".|the sources" \
    "$work/fresh|a new folder that is the build folder too|$work/fresh"; do
    IFS='|' read -r target what build_dir <<<"$case"
    before=
    [ -d "$target" ] && [ "$target" != / ] && [ "$target" != .. ] && [ "$target" != . ] &&
        before=$(snapshot_of "$target")
    release "$src_a" "$work/guard.log" -- "${vendor_args[@]}" --out "$target" ${build_dir:+--build "$build_dir"}
    got=$?
    if [ "$got" -eq 0 ]; then
        bad "--out $what: exit 0"
    elif grep -q '^==== release: linux' "$work/guard.log"; then
        bad "--out $what: refused only after building"
    elif [ -n "$before" ] && [ "$before" != "$(snapshot_of "$target")" ]; then
        bad "--out $what: its files changed"
    else
        ok "--out $what is refused up front, untouched: $(grep -m1 '^release:' "$work/guard.log")"
    fi
done
check "the build folder survived" test -f "$build_a/linux-x86_64/CMakeCache.txt"
# A folder that the release could not move into after the build is refused before it.
mkdir -p "$work/read-only/parent"
if mount --bind "$work/read-only" "$work/read-only" && mounts+=("$work/read-only") &&
    mount -o remount,bind,ro "$work/read-only"; then
    for target in "$work/read-only/dist" "$work/read-only/parent/new/dist"; do
        release "$src_a" "$work/guard.log" -- "${vendor_args[@]}" --out "$target"
        got=$?
        if [ "$got" -eq 0 ] || grep -q '^==== release: linux' "$work/guard.log"; then
            bad "--out $target on a read-only file system: exit $got, refused only after building"
        else
            check "--out $target on a read-only file system is refused up front: $(grep -m1 '^release:' "$work/guard.log" | cut -c1-120)" \
                grep -q "cannot write into $work/read-only" "$work/guard.log"
        fi
    done
    umount "$work/read-only"
else
    bad "no read-only mount for the --out check (root is needed)"
fi

step "---- the vendor's inputs, refused before building and naming the vendor's own file"
: >"$work/empty.bin"
head -c 11 "$image" >"$work/short.bin"
head -c 16773121 /dev/zero >"$work/huge.bin"
# what | arguments after the vendor's | exit status | text the refusal says
for case in "an empty image|--image $work/empty.bin|64|the image $work/empty.bin is empty (try --help)" \
    "an image shorter than its header|--image $work/short.bin|64|the image $work/short.bin has 11 bytes, fewer than its 12-byte header (try --help)" \
    "an image too large for every camera|--image $work/huge.bin|64|the image $work/huge.bin has 16773121 bytes, more than the 16773120 bytes of the largest camera (try --help)" \
    "no image|--image $work/no-such.bin|64|the image $work/no-such.bin is not a file (try --help)" \
    "a version of three numbers|--version 2.3.4|64|version '2.3.4' is not four numbers such as 1.0.0.2 (try --help)" \
    "a version number above 65535|--product-version 2.3.4.65536|64|version '2.3.4.65536': each number is 0 to 65535 (try --help)" \
    "--vendor without --vendor-domain|--no-vendor-domain|64|--vendor needs --vendor-domain DOMAIN" \
    "a vendor domain that is none|--vendor-domain vendor..example|64|--vendor-domain 'vendor..example' is not an internet domain" \
    "a support address that is none|--support-url support.vendor.example|64|--support-url 'support.vendor.example' is not an https://, http:// or mailto: address" \
    "vendor terms that are no file|--license-file $work/no-such.txt|64|--license-file $work/no-such.txt is not a file with text" \
    "vendor terms that are no text|--license-file $image|64|is not UTF-8 text" \
    "USB ids of three hex digits|--usb-ids 1a86:752|64|--usb-ids '1a86:752': '1a86:752' is not VVVV:PPPP" \
    "USB ids with a dash|--usb-ids 1a86:7523,10c4-ea60|64|'10c4-ea60' is not VVVV:PPPP" \
    "USB ids with an empty item|--usb-ids 1a86:7523,,10c4:ea60|64|'' is not VVVV:PPPP" \
    "--vendor without --maintainer|--no-maintainer|64|--vendor needs --maintainer 'NAME <EMAIL>'" \
    "a vendor with an address|--vendor Acme_<sales@acme.example>|64|--vendor 'Acme <sales@acme.example>' holds < or >: give the vendor's name alone" \
    "a vendor with a quote|--vendor Acme_\"Cams\"|64|--vendor 'Acme \"Cams\"' holds a quote" \
    "--ca-file without a certificate|--ca-file $certs/ca.pem|64|--ca-file goes with a signing certificate" \
    "an OpenPGP key not in the keyring|--gpg-key nobody@kestrix.invalid|1|--gpg-key nobody@kestrix.invalid: the keyring holds no secret key of that name"; do
    IFS='|' read -r what extra want text <<<"$case"
    # shellcheck disable=SC2206 # the arguments are words; _ stands for a space within one
    extra=(${extra})
    for i in "${!extra[@]}"; do extra[i]=${extra[i]//_/ }; done
    # --no-OPTION: the vendor's arguments without OPTION and its value.
    args=()
    for ((i = 0; i < ${#vendor_args[@]}; i++)); do
        if [ "${extra[0]}" = "--no-${vendor_args[i]#--}" ]; then i=$((i + 1)); else args+=("${vendor_args[i]}"); fi
    done
    [[ ${extra[0]} == --no-* ]] && extra=()
    rm -rf "$work/dist-input"
    release "$src_a" "$work/input.log" -- "${args[@]}" "${extra[@]}" --out "$work/dist-input"
    got=$?
    if [ "$got" != "$want" ] || [ -e "$work/dist-input" ] || grep -q '^==== release: linux' "$work/input.log"; then
        bad "$what: exit $got (want $want), not refused up front: $(grep -m1 '^release:' "$work/input.log")"
    elif ! grep -qF -- "$text" "$work/input.log"; then
        bad "$what: refused without saying '$text': $(grep -m1 '^release:' "$work/input.log")"
    else
        ok "$what: refused before building: $(grep -m1 '^release:' "$work/input.log")"
    fi
done

# The certificates first: they build what release A built, so its build folder serves them as it
# is; the dirty tree and the open run below each change what is built.
step "---- certificates that must not sign, and a password that must not show"
# name | environment | text the refusal says
for case in "tls|KESTRIX_SIGN_PKCS12=$certs/tls.p12|is not for code signing" \
    "wrong password|KESTRIX_SIGN_PKCS12=$certs/signer.p12 KESTRIX_SIGN_PASSWORD=not-$password|cannot be read with KESTRIX_SIGN_PASSWORD" \
    "no password for a protected file|KESTRIX_SIGN_PKCS12=$certs/signer.p12|is protected by a password: set KESTRIX_SIGN_PASSWORD" \
    "a time-stamping address that is an option|KESTRIX_SIGN_PKCS12=$certs/open.p12 KESTRIX_SIGN_TIMESTAMP_URL=-n|must be an http" \
    "a certificate not valid yet|KESTRIX_SIGN_PKCS12=$certs/future.p12|Kestrix test future' is not valid yet" \
    "a certificate valid only after the sources' time, without a time stamp|KESTRIX_SIGN_PKCS12=$certs/late.p12|Kestrix test late' is valid from .*, after the sources' time .* give a time-stamping service" \
    "an unreachable time-stamping service|KESTRIX_SIGN_PKCS12=$certs/open.p12 KESTRIX_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/|the time-stamping service http://127.0.0.1:9/ (KESTRIX_SIGN_TIMESTAMP_URL) gave no time stamp" \
    "a certificate whose CA its PKCS#12 lacks|KESTRIX_SIGN_PKCS12=$certs/orphan.p12|issuer .*Kestrix test ca.* is neither in KESTRIX_SIGN_PKCS12 nor among the system's CA certificates (give the CA's certificates with --ca-file)"; do
    IFS='|' read -r what env text <<<"$case"
    rm -rf "$work/dist-cert"
    # shellcheck disable=SC2086 # the settings are words
    release "$src_a" "$work/cert.log" $env -- "${vendor_args[@]}" --out "$work/dist-cert"
    got=$?
    if [ "$got" -eq 0 ] || [ -e "$work/dist-cert" ] || grep -q '^==== release: linux' "$work/cert.log"; then
        bad "$what: exit $got, not refused up front"
    elif ! grep -q "$text" "$work/cert.log"; then
        bad "$what: refused without saying '$text': $(grep -m1 '^release:' "$work/cert.log")"
    elif grep -qF -f "$certs/password" "$work/cert.log"; then
        bad "$what: the password is in the log"
    else
        ok "$what: refused before building: $(grep -m1 '^release:' "$work/cert.log")"
    fi
done

step "---- --ca-file for a PKCS#12 without its CA, and SHA256SUMS signed with --gpg-key"
if release "$src_a" "$work/ca.log" KESTRIX_SIGN_PKCS12="$certs/orphan.p12" -- "${vendor_args[@]}" \
    --ca-file "$certs/ca.pem" --gpg-key "$gpg_fpr" --out "$work/dist-ca"; then
    rm -rf "$x/ca"
    mkdir -p "$x/ca"
    for a in "$work/dist-ca"/*-windows-*.zip; do (cd "$x/ca" && unzip -q "$a"); done
    n=0 carried=0
    for exe in "$x/ca/$base"-windows-*/*.exe; do
        grep -q "Signature verification: ok" <<<"$("$real_osslsigncode" verify -CAfile "$certs/ca.pem" -in "$exe" 2>&1)" &&
            n=$((n + 1))
        rm -f "$work/sig.pem"
        "$real_osslsigncode" extract-signature -pem -in "$exe" -out "$work/sig.pem" >/dev/null 2>&1 &&
            openssl pkcs7 -in "$work/sig.pem" -print_certs -noout 2>/dev/null | grep -q "CN *= *Kestrix test ca" &&
            carried=$((carried + 1))
    done
    check "signed by a certificate whose CA came with --ca-file: $n of 4 verify against that CA" test "$n" = 4
    check "the CA's certificate travels in each signature: $carried of 4" test "$carried" = 4
    gpg --batch --status-fd 1 --verify "$work/dist-ca/SHA256SUMS.asc" "$work/dist-ca/SHA256SUMS" >"$work/gpg-status.log" 2>/dev/null
    check "SHA256SUMS.asc: a good signature of SHA256SUMS by the release's key" \
        grep -q "^\[GNUPG:\] VALIDSIG $gpg_fpr " "$work/gpg-status.log"
    check "SHA256SUMS.asc is armoured and detached" \
        bash -c 'head -n 1 "$1" | grep -qx -- "-----BEGIN PGP SIGNATURE-----" && ! grep -q "BEGIN PGP SIGNED MESSAGE" "$1"' _ \
        "$work/dist-ca/SHA256SUMS.asc"
    cp "$work/dist-ca/SHA256SUMS" "$work/SHA256SUMS.changed"
    sed -i '1s/^0/x/;1s/^[^x]/0/;1s/^x/1/' "$work/SHA256SUMS.changed"
    ! gpg --batch --verify "$work/dist-ca/SHA256SUMS.asc" "$work/SHA256SUMS.changed" 2>/dev/null
    check "a changed SHA256SUMS fails the signature's verification" test $? = 0
    check "the release said that it verified the signature, RELEASE.txt names the key" \
        bash -c 'grep -q "^release: SHA256SUMS signed and verified: SHA256SUMS.asc by $2" "$1" &&
            grep -q "^checksums: SHA256SUMS signed (OpenPGP, SHA256SUMS.asc) by: Kestrix test release <release@kestrix.example>, $2" "$3"' _ \
        "$work/ca.log" "$gpg_fpr" "$work/dist-ca/RELEASE.txt"
    check "the README.txt says how to check the signature of SHA256SUMS" \
        grep -q "gpg --verify SHA256SUMS.asc SHA256SUMS" "$x/ca/$base-windows-x64/README.txt"
    check "SHA256SUMS.asc belongs to the release (its marker lists it)" grep -q "  SHA256SUMS.asc$" "$work/dist-ca/.kestrix-release"
    check "the build record of a release that gpg signed names gpg, what ran and its package" \
        bash -c 'grep -qE "^  /usr/bin/gpg +gpg +\(gpg \(GnuPG\)" "$1" && grep -qE "^gpg +[^ ]+ +amd64 +ran" "$1"' _ \
        "$work/dist-ca/BUILD-RECORD.txt"
else
    bad "--ca-file and --gpg-key gave no release: $(grep -m1 -i '^release:.*\(fail\|not\|cannot\)' "$work/ca.log")"
fi

step "---- a dirty work tree"
printf '\n' >>"$src_a/README.md"
release "$src_a" "$work/dirty.log" -- "${vendor_args[@]}" --out "$work/dist-dirty"
if [ $? -ne 0 ] && grep -q "uncommitted changes" "$work/dirty.log" && ! grep -q '^==== release: linux' "$work/dirty.log"; then
    ok "an uncommitted change is refused: $(grep -m1 'uncommitted' "$work/dirty.log")"
else
    bad "an uncommitted change was not refused up front"
fi
# An image larger than the smallest cameras take (capacity code 1, 4,190,208 bytes) still builds;
# a stray font and licence beside the fonts are no input of the build, even when they are let in.
make_image "$work/big-image.bin" 4500000 4040 11
sources_case setup untracked
if release "$src_a" "$work/dirty.log" -- "${vendor_args[@]}" --image "$work/big-image.bin" \
    --out "$work/earlier-release" --allow-dirty; then
    dirty=$base~dirty
    rm -rf "$x/dirty"
    mkdir -p "$x/dirty"
    (cd "$x/dirty" && unzip -q "$work/earlier-release/$dirty-windows-x86.zip" &&
        tar -xzf "$work/earlier-release/$dirty-linux-x86_64.tar.gz")
    check "an earlier release is replaced whole" test ! -e "$work/earlier-release/$base-symbols.zip"
    check "--allow-dirty: kestrix-update --version says $version~dirty" \
        bash -c '"$1" --version | head -n 1 | grep -qx "kestrix-update $2"' _ \
        "$x/dirty/$dirty-linux-x86_64/kestrix-update" "$version~dirty"
    check "--allow-dirty: the version blocks say $version~dirty and a private build" \
        version_blocks "$x/dirty" "$version~dirty" 4040 "$dirty-windows-x86/Update.exe" \
        "$dirty-windows-x86/kestrix-update.exe"
    deb_dirty=$work/earlier-release/kestrix-update_${version}~dirty_amd64.deb
    check "--allow-dirty: the .deb's version sorts below the clean release's, so apt never upgrades to it" \
        bash -c 'v=$(dpkg-deb -f "$1" Version) && [ "$v" = "$2~dirty" ] && dpkg --compare-versions "$v" lt "$2"' _ \
        "$deb_dirty" "$version"
    check "an image larger than the smallest cameras take builds, with a warning that names it" \
        grep -q "warning: the image $work/big-image.bin has 4500000 bytes, more than the 4190208 bytes of the smallest cameras: cameras of capacity code 1 will refuse it" \
        "$work/dirty.log"
    check "a stray font and licence beside the fonts are neither in the notices nor in the bill of materials" \
        bash -c '! grep -q Stray "$1/$2-windows-x86/THIRD-PARTY-NOTICES.txt" && ! grep -q Stray "$3/$2.spdx.json" &&
            grep -q "ElektraTextPro-Italic.otf" "$3/$2.spdx.json"' _ "$x/dirty" "$dirty" "$work/earlier-release"
else
    bad "--allow-dirty built no release: $(grep -m1 '^release:' "$work/dirty.log")"
fi
sources_case teardown untracked
(cd "$src_a" && git checkout -q README.md)

step "---- an exported tree (--exported-tree), a test release (no --vendor), a PKCS#12 without a password, no USB ids, and the image replaced while the release runs"
cp "$image" "$work/changing-image.bin"
make_image "$work/other-image.bin" 1500000 3030 7
# Release A's tree with its repository moved away: its build folder serves as it is.
mv "$src_a/.git" "$work/src-a.git"
release "$src_a" "$work/open.log" KESTRIX_SIGN_PKCS12="$certs/open.p12" KX_SWAP_IMAGE="$work/other-image.bin" \
    KX_IMAGE_FILE="$work/changing-image.bin" SOURCE_DATE_EPOCH="$epoch" -- --image "$work/changing-image.bin" \
    --version "$version" --exported-tree --out "$work/dist-open"
got=$?
mv "$work/src-a.git" "$src_a/.git"
unverified=Kestrix-UPDATER-$version~unverified
if [ "$got" -eq 0 ]; then
    check "--exported-tree: the release warned that nothing checked the sources, and RELEASE.txt says so" \
        bash -c 'grep -q "warning: .* is an exported tree that nothing can check .* the version is $2~unverified" "$1/open.log" &&
            grep -qx "sources: UNVERIFIED, an exported tree that nothing checked (--exported-tree)" "$1/dist-open/RELEASE.txt" &&
            grep -qx "commit: none (built from an exported tree)" "$1/dist-open/RELEASE.txt"' _ "$work" "$version"
    check "--exported-tree: the .deb's version is $version~unverified, below the clean release's" \
        bash -c 'v=$(dpkg-deb -f "$1" Version) && [ "$v" = "$2~unverified" ] && dpkg --compare-versions "$v" lt "$2"' _ \
        "$work/dist-open/kestrix-update_${version}~unverified_amd64.deb" "$version"
    check "no --vendor: the release warned that it is a test release, and RELEASE.txt, README.txt and the bill of materials say so" \
        bash -c 'grep -q "warning: no --vendor: a test release" "$1/open.log" && grep -q "^TEST RELEASE: no --vendor" "$1/dist-open/RELEASE.txt" &&
            grep -q "https://kestrix.example/spdx/" "$1/dist-open/$2.spdx.json" &&
            tar -xzOf "$1/dist-open/$2-linux-x86_64.tar.gz" "$2-linux-x86_64/README.txt" | grep -q "This is a test release"' _ \
        "$work" "$unverified"
    rm -rf "$x/open" && mkdir -p "$x/open"
    (cd "$x/open" && tar -xzf "$work/dist-open/$unverified-linux-x86_64.tar.gz" &&
        for a in "$work/dist-open"/*-windows-*.zip; do unzip -q "$a"; done)
    check "--exported-tree: kestrix-update --version says $version~unverified" \
        bash -c '"$1" --version | head -n 1 | grep -qx "kestrix-update $2~unverified"' _ \
        "$x/open/$unverified-linux-x86_64/kestrix-update" "$version"
    check "the stand-in replaced the image during the run" cmp -s "$work/other-image.bin" "$work/changing-image.bin"
    python3 - "$image" "$work/other-image.bin" "$x/open" "${programs[@]//$base/$unverified}" <<'EOF' &&
import sys
first, other = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
bad = [e for e in sys.argv[4:] if open(sys.argv[3] + "/" + e, "rb").read().find(first) < 0]
sys.exit(1 if bad else 0)
EOF
        ok "every platform carries the image as it was when the release started" ||
        bad "the programs carry different images"
    check "RELEASE.txt names the image the release started with" grep -q "SHA-256 $image_sha" "$work/dist-open/RELEASE.txt"
    n=0
    for exe in "$x/open/$unverified"-windows-*/*.exe; do
        grep -q "Signature verification: ok" <<<"$("$real_osslsigncode" verify -CAfile "$certs/signer.pem" -in "$exe" 2>&1)" &&
            n=$((n + 1))
    done
    check "signed with a PKCS#12 that has no password: $n of 4 verify" test "$n" = 4
    check "no USB ids: no udev rule in the archive" test ! -e "$x/open/$unverified-linux-x86_64/70-kestrix-update.rules"
    check "no USB ids: no udev rule in the .deb" \
        bash -c '! dpkg-deb -c "$1" | grep -q udev' _ "$work/dist-open/kestrix-update_${version}~unverified_amd64.deb"
else
    bad "a PKCS#12 without a password gave no release: $(grep -m1 -i 'release:\|fail' "$work/open.log")"
fi

wait "$preset_pid"
preset_pid=
cat "$work/preset-checks.log"
passed=$((passed + $(grep -c '^    ok: ' "$work/preset-checks.log")))
failed=$((failed + $(grep -c '^    FAILED: ' "$work/preset-checks.log")))
grep -qx 'preset checks: done' "$work/preset-checks.log" || bad "the checks with the preset builds did not run to their end"

finish
