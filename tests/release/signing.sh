#!/usr/bin/env bash
# Signing a release: a throw-away self-signed code-signing certificate made with openssl, then
# scripts/release.sh with it. Checks that
#   - every Windows executable carries an Authenticode SHA-256 signature that osslsigncode
#     verifies against the certificate, and SHA256SUMS is of the signed files;
#   - a signed file changed afterwards fails verification;
#   - the password is on no command line, in no log and in no file left behind;
#   - a wrong password or an unreachable time-stamping service stops the release, with no
#     SHA256SUMS written.
#
#   tests/release/signing.sh
# It builds the release of this tree in build/release (once: later runs only sign again).
set -uo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
image=$tree/res/TolmUpdate.bin
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-signing.XXXXXX")
trap 'rm -rf "$work"' EXIT

passed=0 failed=0
ok() { echo "    ok: $*"; passed=$((passed + 1)); }
bad() { echo "    FAILED: $*"; failed=$((failed + 1)); }

real_osslsigncode=$(command -v osslsigncode) || {
    echo "signing: osslsigncode is not installed (scripts/install-deps.sh)" >&2
    exit 1
}
# A stand-in first on the PATH records each command line that release.sh gives osslsigncode.
mkdir "$work/bin"
cat >"$work/bin/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/argv.log"
exec "$real_osslsigncode" "\$@"
EOF
chmod +x "$work/bin/osslsigncode"

password=$(openssl rand -hex 24)
printf '%s' "$password" >"$work/password" # for grep -f, so no grep has it on its command line
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj "/CN=Kestrix test signer" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.p12" \
    -passout fd:3 3<"$work/password"

release() { # out log [NAME=VALUE...]: the settings are exported, never put on a command line
    local out=$1 log=$2
    shift 2
    (
        export PATH="$work/bin:$PATH" KESTRIX_SIGN_PKCS12="$work/signer.p12" "$@"
        cd "$tree" && scripts/release.sh --image "$image" --out "$out"
    ) >"$log" 2>&1
}

echo "---- signed release"
if ! release "$work/dist" "$work/release.log" KESTRIX_SIGN_PASSWORD="$password"; then
    tail -n 20 "$work/release.log"
    bad "the signed release was built"
    echo "$passed passed, $failed failed"
    exit 1
fi
exes=("$work"/dist/windows-*/*.exe)
[ ${#exes[@]} -eq 4 ] && ok "four Windows executables" || bad "Windows executables: ${exes[*]}"
for exe in "${exes[@]}"; do
    name=${exe#"$work/dist/"}
    if "$real_osslsigncode" verify -CAfile "$work/cert.pem" -in "$exe" >"$work/verify.log" 2>&1 &&
        grep -q "Signature verification: ok" "$work/verify.log" &&
        grep -q "Message digest algorithm  *: SHA256" "$work/verify.log" &&
        grep -q "Subject: /CN=Kestrix test signer" "$work/verify.log"; then
        ok "$name: SHA-256 signature by the test certificate, matching the file"
    else
        bad "$name does not verify: $(grep -iE 'verification|mismatch|error' "$work/verify.log" | head -n 3)"
    fi
done
(cd "$work/dist" && sha256sum --quiet -c SHA256SUMS) && ok "SHA256SUMS is of the signed files" ||
    bad "SHA256SUMS does not match the signed files"

# One byte of the code changed after signing.
tampered=$work/tampered.exe
python3 - "$work/dist/windows-x64/Update.exe" "$tampered" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[0x1000] ^= 0x01
open(sys.argv[2], "wb").write(data)
EOF
if "$real_osslsigncode" verify -CAfile "$work/cert.pem" -in "$tampered" >"$work/verify.log" 2>&1; then
    bad "a file changed after signing still verifies"
else
    grep -q "MISMATCH" "$work/verify.log" && ok "a file changed after signing fails verification" ||
        bad "the changed file failed for another reason: $(tail -n 2 "$work/verify.log")"
fi

echo "---- the password stays secret"
grep -q -- "-readpass" "$work/argv.log" && ok "osslsigncode read the password from a descriptor" ||
    bad "osslsigncode was not given -readpass: $(head -n 1 "$work/argv.log")"
if grep -qF -f "$work/password" "$work/argv.log"; then
    bad "the password was on osslsigncode's command line"
else
    ok "the password was on no command line of osslsigncode"
fi
grep -qF -f "$work/password" "$work/release.log" && bad "the password is in the release log" ||
    ok "the password is not in the release log"
if grep -rlF -f "$work/password" "$tree/build/release" "$work/dist" 2>/dev/null | grep -q .; then
    bad "a file in the build or the release holds the password"
else
    ok "no file in the build or the release holds the password"
fi

echo "---- failures stop the release"
if release "$work/dist-wrong" "$work/wrong.log" KESTRIX_SIGN_PASSWORD="not-$password"; then
    bad "a wrong password gave a release"
elif [ -e "$work/dist-wrong/SHA256SUMS" ]; then
    bad "a wrong password left a SHA256SUMS"
elif grep -qF -f "$work/password" "$work/wrong.log"; then
    bad "the password is in the failed release's log"
else
    ok "a wrong password stops the release: $(grep -m1 '^release:' "$work/wrong.log")"
fi
# Port 9 (discard) on the loopback: nothing listens there, so the service cannot be reached.
if release "$work/dist-tsa" "$work/tsa.log" KESTRIX_SIGN_PASSWORD="$password" \
    KESTRIX_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/; then
    bad "an unreachable time-stamping service gave a release without time stamps"
elif ! grep -q -- "-ts http://127.0.0.1:9/" "$work/argv.log"; then
    bad "the time-stamping service was not handed to osslsigncode"
else
    ok "an unreachable time-stamping service stops the release"
fi
if release "$work/dist-bad-url" "$work/bad-url.log" KESTRIX_SIGN_PASSWORD="$password" \
    KESTRIX_SIGN_TIMESTAMP_URL=-n; then
    bad "a time-stamping address that is an option was taken"
else
    ok "a time-stamping address must be http(s): $(grep -m1 '^release:' "$work/bad-url.log")"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
