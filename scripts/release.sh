#!/usr/bin/env bash
# Builds a release: Update.exe and the console kestrix-update.exe for x64 and x86 Windows and
# kestrix-update for Linux x86-64, each platform as one archive with a README.txt, the licence
# and the third-party notices; the debug files in a symbols archive; a .deb for Debian and
# Ubuntu; the web page when scripts/build-web.sh is there; the source archive of the commit; a
# build record and an SPDX bill of materials; SHA256SUMS over all of it. The Windows executables
# are signed when a certificate is given.
#
#   scripts/release.sh [--image FILE] [--out DIR] [--build DIR] [--version X.Y.Z.W]
#                      [--product-version X.Y.Z.W] [--vendor NAME] [--vendor-domain DOMAIN]
#                      [--copyright TEXT] [--maintainer 'NAME <EMAIL>'] [--support-url URL]
#                      [--license-file FILE] [--usb-ids VVVV:PPPP,...] [--ca-file FILE]
#                      [--gpg-key KEY] [--allow-dirty] [--exported-tree]
#
#   --image FILE     the update image to embed (default: res/TolmUpdate.bin); it is copied once
#                    at the start, and every program is built from that copy
#   --out DIR        where the release goes (default: dist). A folder that holds exactly an
#                    earlier release is replaced; any other non-empty folder is refused
#   --build DIR      the build folders (default: build/release)
#   --version V      the file version of every program, and the release's (default 1.0.0.2)
#   --product-version V  the product version (default: 1.0.0.1, or --version when given)
#   --vendor NAME    CompanyName of the version blocks (default: Kestrix UPDATER, and the
#                    release is a test release); needs --maintainer and --vendor-domain
#   --vendor-domain DOMAIN  the vendor's internet domain (example.com): the namespace of the
#                    bill of materials and the package's AppStream id are made from it
#   --copyright TEXT LegalCopyright of the version blocks (default: none)
#   --maintainer M   the .deb's maintainer, who answers for it (default without --vendor:
#                    Kestrix UPDATER <support@kestrix.example>)
#   --support-url URL  where users get help (https://..., http://... or mailto:...): the
#                    README files name it
#   --license-file FILE  the vendor's own terms (UTF-8 text), shipped beside the project's
#                    licence (Apache-2.0) as LICENSE-VENDOR.txt, and named in the .deb's
#                    copyright file and the bill of materials
#   --usb-ids IDS    the camera's USB ids: the programs match cameras by them and the .deb's udev
#                    rule opens them to the logged-in user (default: none, and no udev rule)
#   --ca-file FILE   the certificates (PEM) of the CA that issued the signing certificate, when
#                    its PKCS#12 does not carry them; they go into the signatures
#   --gpg-key KEY    sign SHA256SUMS with this key of the vendor's keyring (gpg): a detached,
#                    armoured SHA256SUMS.asc, verified before the release ends
#   --allow-dirty    build a work tree with uncommitted changes or untracked files; the version
#                    then ends in ~dirty, below the clean release's, and the version blocks say
#                    it is a private build
#   --exported-tree  build a tree that is neither a git repository nor an unpacked source
#                    archive, so that nothing can check it: the version ends in ~unverified (as
#                    ~dirty, below the clean release's) and RELEASE.txt says so; it needs
#                    SOURCE_DATE_EPOCH, the sources' commit time in seconds since 1970
#
# Signing (Authenticode, SHA-256), from the environment:
#   KESTRIX_SIGN_PKCS12          the code-signing certificate and its key, a PKCS#12 file
#   KESTRIX_SIGN_PASSWORD        its password, if it has one; never put on a command line, into
#                                a file or into a trace (bash -x)
#   KESTRIX_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamping service (optional; without one the
#                                signatures carry the sources' time and lapse when the
#                                certificate does, so the certificate must be valid then)
#
# The same sources and image give the same bytes in any folder, under any umask, time zone and
# locale. The time stamped into the files is the commit's time from this project's own git
# repository, or from the SOURCE.txt of an unpacked source archive, or SOURCE_DATE_EPOCH with
# --exported-tree.
set -euo pipefail
export LC_ALL=C TZ=UTC
umask 022

# The password stays in this shell: the compilers and CMake do not inherit it, and no trace shows
# it (the braces' own trace goes to /dev/null).
{ xtrace=${-//[^x]/}; set +x; } 2>/dev/null
sign_password=${KESTRIX_SIGN_PASSWORD:-}
# Whether there is one: a test of the password itself would show it in a trace.
has_password=0
[ -n "$sign_password" ] && has_password=1
export -n KESTRIX_SIGN_PASSWORD 2>/dev/null || true
unset KESTRIX_SIGN_PASSWORD
[ -n "$xtrace" ] && set -x
sign_pkcs12=${KESTRIX_SIGN_PKCS12:-}
sign_tsa=${KESTRIX_SIGN_TIMESTAMP_URL:-}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
# Debian's interpreter, whatever python3 comes first on the PATH: the build record names it.
python=/usr/bin/python3
[ -x "$python" ] || { echo "release: Debian's python3 ($python) is not installed (scripts/install-deps.sh)" >&2; exit 1; }
image=$root/res/TolmUpdate.bin
out=$root/dist
build=$root/build/release
# The defaults live in one place.
default_of() { sed -n "s/^set($1 \"\\(.*\\)\" CACHE.*/\\1/p" "$root/cmake/KestrixVersion.cmake"; }
file_version=$(default_of KESTRIX_FILE_VERSION)
product_version=$(default_of KESTRIX_PRODUCT_VERSION)
vendor=$(default_of KESTRIX_COMPANY_NAME)
copyright=
maintainer=
usb_ids=
ca_file=
gpg_key=
vendor_domain=
support_url=
license_file=
vendor_given=0
allow_dirty=0
exported_tree=0
version_given=0 product_given=0

# The comment at the top of this file.
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" | sed '$d'; }
while [ $# -gt 0 ]; do
    case $1 in
        --image | --out | --build | --version | --product-version | --vendor | --copyright | \
            --maintainer | --usb-ids | --ca-file | --gpg-key | --vendor-domain | --support-url | \
            --license-file)
            [ $# -ge 2 ] || { echo "release: $1 needs a value (try --help)" >&2; exit 64; }
            case $1 in
                --image) image=$2 ;;
                --out) out=$2 ;;
                --build) build=$2 ;;
                --version) file_version=$2 version_given=1 ;;
                --product-version) product_version=$2 product_given=1 ;;
                --vendor) vendor=$2 vendor_given=1 ;;
                --vendor-domain) vendor_domain=$2 ;;
                --copyright) copyright=$2 ;;
                --maintainer) maintainer=$2 ;;
                --support-url) support_url=$2 ;;
                --license-file) license_file=$2 ;;
                --usb-ids) usb_ids=$2 ;;
                --ca-file) ca_file=$2 ;;
                --gpg-key) gpg_key=$2 ;;
            esac
            shift 2 ;;
        --allow-dirty) allow_dirty=1; shift ;;
        --exported-tree) exported_tree=1; shift ;;
        -h | --help) usage; exit 0 ;;
        *) echo "release: unknown argument '$1' (try --help)" >&2; exit 64 ;;
    esac
done
fail() { echo "release: $*" >&2; exit 1; }
usage_error() { echo "release: $* (try --help)" >&2; exit 64; }
warn() { echo "release: warning: $*" >&2; }
[ "$version_given" = 1 ] && [ "$product_given" = 0 ] && product_version=$file_version
for v in "$file_version" "$product_version"; do
    [[ $v =~ ^(0|[1-9][0-9]{0,4})(\.(0|[1-9][0-9]{0,4})){3}$ ]] || usage_error "version '$v' is not four numbers such as 1.0.0.2"
    for n in ${v//./ }; do [ "$n" -le 65535 ] || usage_error "version '$v': each number is 0 to 65535"; done
done
# The names go into C and resource strings and the .deb's fields as they are.
for name in vendor copyright; do
    value=${!name}
    [[ $value =~ [[:cntrl:]\"\\] ]] && usage_error "--$name '$value' holds a quote, a backslash or a control character"
done
[ -n "$vendor" ] || usage_error "--vendor is empty"
[[ $vendor == *[\<\>]* ]] &&
    usage_error "--vendor '$vendor' holds < or >: give the vendor's name alone, and its address with --maintainer 'NAME <EMAIL>'"
# Whoever answers for a vendor's package is the vendor's to say, never the project's address;
# so are the names that the bill of materials and the AppStream id are made in.
test_release=0
if [ "$vendor_given" = 1 ]; then
    [ -n "$maintainer" ] || usage_error "--vendor needs --maintainer 'NAME <EMAIL>': the .deb names who answers for it"
    [ -n "$vendor_domain" ] ||
        usage_error "--vendor needs --vendor-domain DOMAIN (such as example.com): the bill of materials' namespace and the package's AppStream id are made from it"
else
    test_release=1
    [ -n "$maintainer" ] || maintainer="$vendor <support@kestrix.example>"
    [ -n "$vendor_domain" ] || vendor_domain=kestrix.example
fi
[[ $maintainer =~ ^[^\<\>]+\ \<[^\<\>\ ]+@[^\<\>\ ]+\>$ ]] || usage_error "--maintainer '$maintainer' is not 'NAME <EMAIL>'"
vendor_domain=${vendor_domain,,}
[[ $vendor_domain =~ ^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$ ]] ||
    usage_error "--vendor-domain '$vendor_domain' is not an internet domain such as example.com"
# The AppStream id: the vendor's domain reversed, each part as AppStream takes it.
appstream_id=$(tr . '\n' <<<"$vendor_domain" | tac | sed 's/-/_/g; s/^[0-9]/_&/' | paste -sd .).kestrix_update
test_line=
if [ "$test_release" = 1 ]; then
    test_line="TEST RELEASE: no --vendor; the maintainer ($maintainer), the bill of materials' namespace and the AppStream id ($appstream_id) are placeholders"
    warn "no --vendor: a test release, with the project's placeholders for the maintainer ($maintainer), the bill of materials' namespace and the AppStream id ($appstream_id)"
fi
if [ -n "$support_url" ]; then
    [[ $support_url =~ ^(https?://[^[:space:][:cntrl:]\"\\<>]+|mailto:[^[:space:][:cntrl:]\"\\<>@]+@[^[:space:][:cntrl:]\"\\<>@]+)$ ]] ||
        usage_error "--support-url '$support_url' is not an https://, http:// or mailto: address"
fi
if [ -n "$license_file" ]; then
    [ -f "$license_file" ] && [ -s "$license_file" ] || usage_error "--license-file $license_file is not a file with text"
    "$python" -c 'import sys; t = open(sys.argv[1], "rb").read().decode("utf-8"); sys.exit("\0" in t)' \
        "$license_file" 2>/dev/null || usage_error "--license-file $license_file is not UTF-8 text"
fi
# The camera's USB ids, as the build checks them, before anything is built.
if [ -n "$usb_ids" ]; then
    IFS=, read -ra items <<<"$usb_ids,"
    for item in "${items[@]}"; do
        item=${item#"${item%%[![:space:]]*}"}
        item=${item%"${item##*[![:space:]]}"}
        [[ $item =~ ^[0-9A-Fa-f]{4}:[0-9A-Fa-f]{4}$ ]] ||
            usage_error "--usb-ids '$usb_ids': '$item' is not VVVV:PPPP (four hex digits each, comma-separated)"
    done
fi
if [ -n "$ca_file" ]; then
    [ -n "$sign_pkcs12" ] || usage_error "--ca-file goes with a signing certificate (KESTRIX_SIGN_PKCS12)"
    [ -f "$ca_file" ] || usage_error "--ca-file $ca_file is not a file"
fi
[ -f "$image" ] || usage_error "the image $image is not a file"

# ---- where things go: refuse before anything is built or deleted
abs_path() { # the absolute, physical path of $1, which need not exist yet
    local p=$1 tail=
    while [ ! -d "$p" ]; do
        tail=/$(basename "$p")$tail
        p=$(dirname "$p")
    done
    p=$(cd "$p" && pwd -P)$tail
    echo "${p//\/\//\/}"
}
out=$(abs_path "$out")
build=$(abs_path "$build")
inside() { local p=${2%/}; case $1/ in "$p"/*) return 0 ;; esac; return 1; } # $1 is $2 or lies in it
case $(basename "$out") in . | ..) fail "--out $out: name a folder, not . or .." ;; esac
inside "$root" "$out" && fail "--out $out would replace the sources"
inside "$build" "$out" && fail "--out $out holds the build folder $build: give two separate folders"
inside "$out" "$build" && fail "--out $out lies in the build folder $build: give two separate folders"
marker=.kestrix-release
# Only exactly an earlier release is replaced: a mistyped --out must not cost anyone a file.
earlier_release() {
    local dir=$1 entry
    [ -f "$dir/SHA256SUMS" ] && [ ! -L "$dir/SHA256SUMS" ] && [ -f "$dir/$marker" ] || return 1
    # The marker lists every file of the release with its checksum; nothing else may be there.
    (cd "$dir" && sha256sum --quiet --strict -c "$marker" >/dev/null 2>&1) || return 1
    while IFS= read -r -d '' entry; do
        entry=${entry#./}
        [ "$entry" = "$marker" ] && continue
        if [ -d "$dir/$entry" ] && [ ! -L "$dir/$entry" ]; then
            cut -c67- "$dir/$marker" | awk -v p="$entry/" 'index($0, p) == 1 { f = 1 } END { exit !f }' ||
                return 1
        else
            [ -f "$dir/$entry" ] && [ ! -L "$dir/$entry" ] || return 1
            [ "$entry" = SHA256SUMS ] || grep -qxF -- "$entry" <(cut -c67- "$dir/$marker") || return 1
        fi
    done < <(cd "$dir" && find . -mindepth 1 -print0)
}
if [ -L "$out" ] || { [ -e "$out" ] && [ ! -d "$out" ]; }; then
    fail "--out $out is not a folder: not replacing it"
elif [ -d "$out" ] && [ -n "$(ls -A "$out")" ] && ! earlier_release "$out"; then
    fail "--out $out holds files that are not exactly an earlier release: not touching it (give an empty or new folder)"
fi
# The release goes there last, after the build: the folder that receives it must take it now.
landing=$(dirname "$out")
while [ ! -d "$landing" ]; do landing=$(dirname "$landing"); done
if probe=$(mktemp -d "$landing/.kestrix-release-probe.XXXXXX" 2>&1); then
    rmdir "$probe"
else
    fail "--out $out: cannot write into $landing ($probe): give a folder that you can write"
fi

# ---- tools
for tool in cmake ninja objcopy objdump sha256sum "$python" dpkg-deb dpkg-shlibdeps \
    x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh --windows)"
done

# ---- the sources' time and state
if [ -n "${SOURCE_DATE_EPOCH+set}" ]; then
    [[ $SOURCE_DATE_EPOCH =~ ^[0-9]{1,11}$ ]] ||
        fail "SOURCE_DATE_EPOCH '$SOURCE_DATE_EPOCH' is not a number of seconds since 1970"
    SOURCE_DATE_EPOCH=$((10#$SOURCE_DATE_EPOCH))
fi
version_suffix=
commit=
from_archive=0
# The environment must not point git at some other repository than the tree that is built.
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES \
    GIT_COMMON_DIR GIT_NAMESPACE
image_abs=$(abs_path "$image")
# A file that is not committed, among the files the build may read: neither the build folder, nor
# the release, nor the image that was given by name.
input_file() { # path relative to the sources
    local abs=$root/$1
    ! inside "$abs" "$build" && ! inside "$abs" "$out" && [ "$abs" != "$image_abs" ]
}
mark_dirty() { # what remedy: the version becomes ~dirty with --allow-dirty, else the release stops
    if [ "$allow_dirty" = 0 ]; then
        sed 's/^/  /' "$dirt" >&2
        fail "$1: $2, or give --allow-dirty to build them with the version marked ~dirty"
    fi
    version_suffix=~dirty
    echo "release: building what $1 says: the version is ${file_version}~dirty"
}
dirt=$(mktemp)
trap 'rm -f "$dirt"' EXIT
if [ -e "$root/.git" ]; then
    # This project's own repository: git must read it, or nothing tells what the tree holds.
    command -v git >/dev/null ||
        fail "$root is a git repository, but git is not installed: install it (scripts/install-deps.sh) to build it"
    if ! top=$(git -C "$root" rev-parse --show-toplevel 2>&1) || [ "$top" != "$root" ]; then
        sed 's/^/  /' <<<"$top" >&2
        fail "$root holds .git, but git cannot read it as this tree's repository (git's reason above), so the tree cannot be checked for changes: not building it"
    fi
    git -C "$root" rev-parse -q --verify HEAD >/dev/null 2>&1 ||
        fail "$root is a git repository without a commit: commit the sources first"
    [ "$exported_tree" = 0 ] ||
        usage_error "--exported-tree: $root is a git repository of its own, which the release checks; leave out --exported-tree"
    commit=$(git -C "$root" rev-parse HEAD)
    : "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct HEAD)}"
    git -C "$root" status --short --untracked-files=no >"$dirt"
    [ -s "$dirt" ] && mark_dirty "the work tree has uncommitted changes" "commit them"
    while IFS= read -r -d '' f; do
        input_file "$f" && printf '?? %s\n' "$f"
    done < <(git -C "$root" ls-files --others --exclude-standard -z) >"$dirt"
    [ -s "$dirt" ] && [ -z "$version_suffix" ] &&
        mark_dirty "the work tree has untracked files among the build's inputs" "commit or remove them"
elif [ -f "$root/SOURCE.txt" ]; then
    # A release's source archive, unpacked: SOURCE.txt names its commit and time and lists the
    # checksum of every file of it.
    [ "$exported_tree" = 0 ] ||
        usage_error "--exported-tree: $root is an unpacked source archive, which the release checks against its SOURCE.txt; leave out --exported-tree"
    read -r _ _ _ _ _ commit source_epoch _ <"$root/SOURCE.txt"
    from_archive=1
    commit=${commit%,}
    [[ $commit =~ ^[0-9a-f]{40}$ && $source_epoch =~ ^[0-9]{1,11}$ ]] ||
        fail "$root/SOURCE.txt does not begin with 'Kestrix UPDATER sources of commit ID, SECONDS': no source archive of a release"
    [ "${SOURCE_DATE_EPOCH:-$source_epoch}" = "$source_epoch" ] ||
        fail "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH is not the time of these sources, $source_epoch (SOURCE.txt)"
    SOURCE_DATE_EPOCH=$source_epoch
    echo "release: $root is the source archive of commit $commit: its time is $SOURCE_DATE_EPOCH, its files are checked against SOURCE.txt"
    (cd "$root" && tail -n +2 SOURCE.txt | sha256sum --quiet --strict -c - >"$dirt" 2>&1) || true
    [ -s "$dirt" ] && mark_dirty "files of the source archive have changed since it was made" "undo the changes"
    # Files that the archive did not hold, but for what its .gitignore leaves out (the build).
    prune=() names=()
    while IFS= read -r pattern; do
        if [[ $pattern =~ ^/([^/*?[]+)/?$ ]]; then
            prune+=(-path "./${BASH_REMATCH[1]}" -prune -o)
        elif [[ $pattern =~ ^\*\.[A-Za-z0-9]+$ ]]; then
            names+=(! -name "$pattern")
        fi
    done < <(cat "$root/.gitignore" 2>/dev/null)
    (cd "$root" && find . "${prune[@]}" ! -type d "${names[@]}" -print) | sed 's|^\./||' | LC_ALL=C sort |
        comm -23 - <({ echo SOURCE.txt; tail -n +2 "$root/SOURCE.txt" | cut -c67-; } | LC_ALL=C sort) |
        while IFS= read -r f; do input_file "$f" && printf '?? %s\n' "$f"; done >"$dirt"
    [ -s "$dirt" ] && [ -z "$version_suffix" ] &&
        mark_dirty "the tree holds files that the source archive did not hold" "remove them"
elif [ "$exported_tree" = 1 ]; then
    [ -n "${SOURCE_DATE_EPOCH:-}" ] ||
        usage_error "--exported-tree needs SOURCE_DATE_EPOCH, the sources' commit time in seconds since 1970"
    version_suffix=~unverified
    warn "$root is an exported tree that nothing can check (no git repository, no source archive's SOURCE.txt): the version is ${file_version}~unverified, and RELEASE.txt says that its sources are unverified"
else
    fail "$root is neither a git repository of its own nor an unpacked source archive of a release (no .git, no SOURCE.txt), so nothing can check what it holds: build a clone, or the source archive unpacked; or give --exported-tree and SOURCE_DATE_EPOCH to build it with the version marked ~unverified"
fi
export SOURCE_DATE_EPOCH
version=$file_version$version_suffix
base=Kestrix-UPDATER-$version
# Windows marks such a build in its version block.
private_build=
case $version_suffix in
    ~dirty) private_build="uncommitted changes${commit:+ to ${commit:0:12}}" ;;
    ~unverified) private_build="unverified sources (an exported tree)" ;;
esac

# ---- the certificate, checked before anything is built
with_password() { # command...: runs it with the password on descriptor 3, untraced
    { local x=${-//[^x]/} rc=0; set +x; } 2>/dev/null
    "$@" 3< <(printf '%s' "$sign_password") || rc=$?
    [ -n "$x" ] && set -x
    return $rc
}
pkcs12() { # openssl pkcs12 arguments: reads the signer's file with its password
    if [ "$has_password" = 0 ]; then
        openssl pkcs12 -in "$sign_pkcs12" -passin pass: "$@" 2>/dev/null ||
            openssl pkcs12 -legacy -in "$sign_pkcs12" -passin pass: "$@" 2>/dev/null
    else
        with_password openssl pkcs12 -in "$sign_pkcs12" -passin fd:3 "$@" 2>/dev/null ||
            with_password openssl pkcs12 -legacy -in "$sign_pkcs12" -passin fd:3 "$@" 2>/dev/null
    fi
}
mkdir -p "$build"
signer=$build/signer
# One time stamp asked for now, so that a service that is down, or is none, stops the release
# before the build rather than at the first signature.
time_stamp_probe() {
    openssl ts -query -data "$signer/certificate.pem" -sha256 -cert -out "$signer/probe.tsq" &&
        "$python" -c 'import sys, urllib.request
request = urllib.request.Request(sys.argv[1], data=open(sys.argv[2], "rb").read(),
                                 headers={"Content-Type": "application/timestamp-query"})
with urllib.request.urlopen(request, timeout=30) as answer:
    open(sys.argv[3], "wb").write(answer.read())' "$sign_tsa" "$signer/probe.tsq" "$signer/probe.tsr" &&
        openssl ts -reply -in "$signer/probe.tsr" -text | grep -q '^Status: Granted'
}
rm -rf "$signer"
if [ -n "$sign_pkcs12" ]; then
    [ -f "$sign_pkcs12" ] || fail "KESTRIX_SIGN_PKCS12: $sign_pkcs12 is not a file"
    for tool in osslsigncode openssl; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh --windows)"
    done
    case $sign_tsa in
        "" | http://* | https://*) ;;
        *) fail "KESTRIX_SIGN_TIMESTAMP_URL must be an http:// or https:// address" ;;
    esac
    mkdir -p "$signer"
    if ! pkcs12 -noout; then
        if [ "$has_password" = 0 ]; then
            fail "KESTRIX_SIGN_PKCS12: $sign_pkcs12 is protected by a password: set KESTRIX_SIGN_PASSWORD (or it is no PKCS#12 file)"
        fi
        fail "KESTRIX_SIGN_PKCS12: $sign_pkcs12 cannot be read with KESTRIX_SIGN_PASSWORD (a wrong password, or no PKCS#12 file)"
    fi
    # Certificates are public: the signer's, and the chain the signatures are checked against.
    pkcs12 -nokeys -clcerts -out "$signer/certificate.pem"
    pkcs12 -nokeys -out "$signer/chain.pem"
    grep -q 'BEGIN CERTIFICATE' "$signer/certificate.pem" ||
        fail "KESTRIX_SIGN_PKCS12: $sign_pkcs12 holds no certificate for its key"
    subject=$(openssl x509 -in "$signer/certificate.pem" -noout -subject -nameopt oneline | sed 's/^subject= *//')
    usage=$(openssl x509 -in "$signer/certificate.pem" -noout -ext extendedKeyUsage,keyUsage 2>/dev/null || true)
    grep -A1 'Extended Key Usage' <<<"$usage" | grep -q 'Code Signing' ||
        fail "the certificate '$subject' is not for code signing (its extended key usage lacks Code Signing): Windows rejects its signatures"
    if grep -q 'X509v3 Key Usage' <<<"$usage" && ! grep -A1 'X509v3 Key Usage' <<<"$usage" | grep -q 'Digital Signature'; then
        fail "the certificate '$subject' may not make digital signatures (its key usage lacks Digital Signature)"
    fi
    openssl x509 -in "$signer/certificate.pem" -noout -checkend 0 >/dev/null ||
        fail "the certificate '$subject' has expired"
    not_before=$(openssl x509 -in "$signer/certificate.pem" -noout -startdate | sed 's/^notBefore=//')
    not_before_epoch=$(date -u -d "$not_before" +%s)
    [ "$not_before_epoch" -le "$(date -u +%s)" ] ||
        fail "the certificate '$subject' is not valid yet: not before $not_before"
    # Without a time stamp the signatures carry the sources' time, which Windows holds against
    # the certificate's validity.
    [ -n "$sign_tsa" ] || [ "$not_before_epoch" -le "$SOURCE_DATE_EPOCH" ] ||
        fail "the certificate '$subject' is valid from $not_before, after the sources' time $(date -u -d "@$SOURCE_DATE_EPOCH" '+%b %e %H:%M:%S %Y GMT') that its signatures would carry without a time stamp, so they would not verify: give a time-stamping service (KESTRIX_SIGN_TIMESTAMP_URL) or a certificate valid then"
    not_after=$(openssl x509 -in "$signer/certificate.pem" -noout -enddate | sed 's/^notAfter=//')
    # The chain in the file, the vendor's CA file, and the system's roots for a certificate that a
    # public CA issued.
    cp "$signer/chain.pem" "$signer/trust.pem"
    if [ -n "$ca_file" ]; then
        grep -q 'BEGIN CERTIFICATE' "$ca_file" || fail "--ca-file $ca_file holds no PEM certificate"
        cat "$ca_file" >>"$signer/trust.pem"
    fi
    [ -f /etc/ssl/certs/ca-certificates.crt ] && cat /etc/ssl/certs/ca-certificates.crt >>"$signer/trust.pem"
    # The chain must reach a trusted root now, not after three platforms are built and signed.
    if ! openssl verify -CAfile "$signer/trust.pem" -purpose any "$signer/certificate.pem" >"$signer/verify.log" 2>&1; then
        issuer=$(openssl x509 -in "$signer/certificate.pem" -noout -issuer -nameopt oneline | sed 's/^issuer= *//')
        sed 's/^/  /' "$signer/verify.log" >&2
        fail "the certificate '$subject' does not verify: its issuer '$issuer' is neither in KESTRIX_SIGN_PKCS12${ca_file:+ nor in --ca-file $ca_file} nor among the system's CA certificates (give the CA's certificates with --ca-file)"
    fi
    if [ -z "$sign_tsa" ]; then
        warn "no time-stamping service (KESTRIX_SIGN_TIMESTAMP_URL): the signatures lapse when the certificate does ($not_after)"
    elif ! time_stamp_probe >"$signer/tsa.log" 2>&1; then
        tail -n 3 "$signer/tsa.log" | sed 's/^/  /' >&2
        fail "the time-stamping service $sign_tsa (KESTRIX_SIGN_TIMESTAMP_URL) gave no time stamp: no release"
    else
        echo "release: the time-stamping service $sign_tsa answers"
    fi
    echo "release: signing with '$subject' (code signing, valid until $not_after)"
fi

# ---- the key that signs SHA256SUMS, checked before anything is built
gpg_fingerprints=
if [ -n "$gpg_key" ]; then
    command -v gpg >/dev/null || fail "gpg is not installed (scripts/install-deps.sh --windows)"
    keys=$(gpg --batch --with-colons --fixed-list-mode --list-secret-keys -- "$gpg_key" 2>/dev/null) ||
        fail "--gpg-key $gpg_key: the keyring holds no secret key of that name (gpg --list-secret-keys)"
    [ "$(grep -c '^sec:' <<<"$keys")" = 1 ] ||
        fail "--gpg-key $gpg_key names $(grep -c '^sec:' <<<"$keys") secret keys: give its fingerprint"
    # Field 12 of the primary key: the capabilities of the whole key; S when it can sign now.
    awk -F: '$1 == "sec" && $12 ~ /S/ { ok = 1 } END { exit !ok }' <<<"$keys" ||
        fail "--gpg-key $gpg_key cannot sign (expired, revoked or without a signing key)"
    # A signature now, so that a key that is locked (its passphrase asked for now, and kept by
    # the agent) or unusable stops the release before the build, not after it.
    printf 'Kestrix UPDATER release %s\n' "$version" |
        gpg --batch --yes --local-user "$gpg_key" --detach-sign --output /dev/null >/dev/null 2>"$build/gpg-test.log" ||
        { sed 's/^/  /' "$build/gpg-test.log" >&2; fail "--gpg-key $gpg_key cannot sign here (its passphrase, or gpg-agent)"; }
    gpg_fingerprints=$(awk -F: '$1 == "fpr" { print $10 }' <<<"$keys")
    gpg_uid=$(awk -F: '$1 == "uid" { print $10; exit }' <<<"$keys")
    echo "release: SHA256SUMS will be signed by '$gpg_uid' ($(head -n 1 <<<"$gpg_fingerprints"))"
fi

# ---- the image: one copy, read once, that every platform is built from
input=$build/input
rm -rf "$input"
mkdir -p "$input"
cp -- "$image" "$input/image.bin"
image_size=$(stat -c %s "$input/image.bin")
# As the build checks it, but naming the vendor's file: the 12-byte header, and the largest device.
image_max=$(sed -n 's/^set(KESTRIX_IMAGE_MAX_BYTES \([0-9]*\))$/\1/p' "$root/cmake/KestrixImage.cmake")
image_smallest=4190208 # capacity code 1
[ "$image_size" -gt 0 ] || usage_error "the image $image is empty"
[ "$image_size" -ge 12 ] || usage_error "the image $image has $image_size bytes, fewer than its 12-byte header"
[ "$image_size" -le "$image_max" ] ||
    usage_error "the image $image has $image_size bytes, more than the $image_max bytes of the largest camera"
[ "$image_size" -le "$image_smallest" ] ||
    warn "the image $image has $image_size bytes, more than the $image_smallest bytes of the smallest cameras: cameras of capacity code 1 will refuse it"
image_sha=$(sha256sum "$input/image.bin" | cut -d' ' -f1)
image_db=$("$python" -c 'import sys; d = open(sys.argv[1], "rb").read(12); print(int.from_bytes(d[8:12], "little") if len(d) == 12 else "none")' "$input/image.bin")
image_line="$(basename "$image"): $image_size bytes, database version $image_db, SHA-256 $image_sha"
echo "release: image $image_line"

# ---- the fonts that Update.exe embeds, as its resource script names them, each with the licence
# file that says it is for that font
fonts=()
declare -A font_licence=()
while IFS= read -r font; do
    [ -f "$root/res/$font" ] || fail "res/Update.rc embeds $font, which is not in res/"
    for lic in "$(dirname "$root/res/$font")"/LICENSE-*.txt; do
        [ -f "$lic" ] && head -n 1 "$lic" | grep -q "^$(basename "$font") " && font_licence[$root/res/$font]=$lic
    done
    [ -n "${font_licence[$root/res/$font]:-}" ] ||
        fail "no LICENSE-*.txt beside res/$font begins with its name: its licence is unknown"
    fonts+=("$root/res/$font")
done < <(sed -n 's/^IDR_FONT[A-Z_]* OTF "\(.*\)"$/\1/p' "$root/res/Update.rc")
[ ${#fonts[@]} -gt 0 ] || fail "res/Update.rc names no font"

# ---- the sources: exactly what is built, as an archive that builds the same bytes
stage=$build/stage
rm -rf "$stage"
packed=$stage/packed
mkdir -p "$stage/programs" "$stage/symbols" "$packed"
if [ -n "$commit" ] && [ -z "$version_suffix" ]; then
    tree=$stage/source/$base-source
    mkdir -p "$tree"
    if [ "$from_archive" = 0 ]; then
        git -C "$root" archive --format=tar "$commit" | tar -x -C "$tree"
        rm -f "$tree/SOURCE.txt"
        {
            echo "Kestrix UPDATER sources of commit $commit, $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))"
            (cd "$tree" && find . -type f | sed 's|^\./||' | sort | xargs -d '\n' sha256sum)
        } >"$stage/SOURCE.txt"
        mv "$stage/SOURCE.txt" "$tree/SOURCE.txt"
    else
        # The archive's own files, as SOURCE.txt lists them (checked above), and SOURCE.txt.
        tail -n +2 "$root/SOURCE.txt" | cut -c67- | while IFS= read -r f; do
            mkdir -p "$tree/$(dirname "$f")"
            cp -- "$root/$f" "$tree/$f"
        done
        cp "$root/SOURCE.txt" "$tree/SOURCE.txt"
    fi
    "$python" "$root/scripts/release/pack.py" "$packed/$base-source.tar.gz" "$tree" "$SOURCE_DATE_EPOCH"
    rm -rf "$stage/source"
    echo "release: source archive $packed/$base-source.tar.gz (commit $commit)"
elif [ -n "$commit" ]; then
    echo "release: uncommitted changes: no source archive"
else
    echo "release: an exported tree: no source archive (there is no commit to archive)"
fi

# ---- build
configs=(
    "linux-x86_64||kestrix-update"
    "windows-x64|$root/cmake/mingw-x86_64.cmake|Update kestrix-update"
    "windows-x86|$root/cmake/mingw-i686.cmake|Update kestrix-update"
)
objcopies=()
for config in "${configs[@]}"; do
    IFS='|' read -r name toolchain targets <<<"$config"
    echo "==== release: $name"
    dir=$build/$name
    flags="-g"
    args=(-S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIX_TESTS=OFF
          -DKESTRIX_REPRODUCIBLE=ON "-DKESTRIX_IMAGE=$input/image.bin"
          "-DKESTRIX_FILE_VERSION=$file_version" "-DKESTRIX_PRODUCT_VERSION=$product_version"
          "-DKESTRIX_VERSION_SUFFIX=$version_suffix" "-DKESTRIX_PRIVATE_BUILD=$private_build"
          "-DKESTRIX_COMPANY_NAME=$vendor"
          "-DKESTRIX_COPYRIGHT=$copyright" "-DKESTRIX_USB_IDS=$usb_ids")
    objcopy=objcopy
    if [ -n "$toolchain" ]; then
        args+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DCMAKE_EXE_LINKER_FLAGS=")
        prefix=$(sed -n 's/^set(TOOL_PREFIX \(.*\))$/\1/p' "$toolchain")
        objcopy=$prefix-objcopy
    else
        # Debian's hardening, as its own packages have it.
        flags="-g -D_FORTIFY_SOURCE=2 -fstack-protector-strong"
        args+=("-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now")
    fi
    args+=("-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_ASM_FLAGS=-g")
    objcopies+=("$objcopy")
    if ! cmake "${args[@]}" >"$build/$name-configure.log" 2>&1; then
        grep -v '^--' "$build/$name-configure.log" >&2
        fail "configuring $name failed"
    fi
    grep '^-- Update image' "$build/$name-configure.log" | sed "s|$input/image.bin|$(basename "$image")|" || true
    # shellcheck disable=SC2086 # the targets are words
    cmake --build "$dir" -j "${KESTRIX_JOBS:-8}" --target $targets
    mkdir -p "$stage/programs/$name" "$stage/symbols/$name"
    for target in $targets; do
        exe=$target
        [ -n "$toolchain" ] && exe=$target.exe
        built=$dir/cli/$exe
        [ "$target" = Update ] && built=$dir/app/$exe
        [ -f "$built" ] || fail "$exe was not built"
        # The program names its debug file (and its checksum), which goes to the symbols archive.
        (
            cd "$stage/symbols/$name"
            "$objcopy" --only-keep-debug "$built" "$exe.debug"
            chmod 0644 "$exe.debug"
            "$objcopy" --strip-all --remove-section=.comment --add-gnu-debuglink="$exe.debug" "$built" "$stage/programs/$name/$exe"
        )
    done
done

# ---- signing, and every signature checked
sign() {
    local exe=$1 args
    args=(sign -pkcs12 "$sign_pkcs12" -h sha256 -n "Kestrix UPDATER" -in "$exe" -out "$exe.signed")
    # The CA's certificates travel in the signature, so that Windows can build the chain.
    [ -n "$ca_file" ] && args+=(-ac "$ca_file")
    # Without a time stamp the signing time is the sources' time, so the signature is reproducible.
    if [ -n "$sign_tsa" ]; then args+=(-ts "$sign_tsa"); else args+=(-time "$SOURCE_DATE_EPOCH"); fi
    rm -f "$exe.signed"
    # The password reaches osslsigncode through a descriptor that only it reads: it is on no
    # command line and in no file. A file without a password has an empty one.
    local ok=1
    if [ "$has_password" = 1 ]; then
        with_password osslsigncode "${args[@]}" -readpass /dev/fd/3 >"$exe.log" 2>&1 || ok=0
    else
        osslsigncode "${args[@]}" -pass "" >"$exe.log" 2>&1 || ok=0
    fi
    if [ "$ok" = 0 ] || [ ! -s "$exe.signed" ]; then
        sed "s/^/  /" "$exe.log" >&2
        rm -f "$exe.signed" "$exe.log"
        fail "signing $(basename "$exe") failed"
    fi
    mv "$exe.signed" "$exe"
    args=(verify -CAfile "$signer/trust.pem" -in "$exe")
    # Checked as Windows checks it: at the time stamp's time, or else at the signing time.
    if [ -n "$sign_tsa" ]; then
        [ -f /etc/ssl/certs/ca-certificates.crt ] && args+=(-TSA-CAfile /etc/ssl/certs/ca-certificates.crt)
    else
        args+=(-time "$SOURCE_DATE_EPOCH")
    fi
    if ! osslsigncode "${args[@]}" >"$exe.log" 2>&1 || ! grep -q "Signature verification: ok" "$exe.log"; then
        sed "s/^/  /" "$exe.log" >&2
        rm -f "$exe.log"
        fail "the signature of $(basename "$exe") does not verify against the certificate's chain: no release"
    fi
    rm -f "$exe.log"
}
signed=
if [ -n "$sign_pkcs12" ]; then
    for exe in "$stage"/programs/windows-*/*.exe; do
        sign "$exe"
        echo "release: signed and verified ${exe#"$stage"/programs/}"
    done
    signed="signed (Authenticode, SHA-256) by: $subject"
else
    echo "release: no certificate given (KESTRIX_SIGN_PKCS12): the Windows executables are unsigned"
    signed="not signed"
fi

# ---- the archives
linux_bin=$stage/programs/linux-x86_64/kestrix-update
glibc=$(objdump -T "$linux_bin" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
needed=$(objdump -p "$linux_bin" | sed -n 's/^ *NEEDED *//p' | sort | tr '\n' ' ')
usb_ids_normal=$(sed -n 's/^#define KESTRIX_USB_IDS "\(.*\)"$/\1/p' "$build/linux-x86_64/generated/build_info.h")
gen=$root/scripts/release

support_line=
[ -n "$support_url" ] && support_line="Support: $support_url"
own_terms="Everything else in them is Kestrix UPDATER's own, under the Apache License 2.0 (LICENSE.txt)${license_file:+, with the terms of $vendor (LICENSE-VENDOR.txt)}."
crlf() { sed 's/\r*$/\r/'; }
licences() { # folder platform: the project's licence, and the vendor's terms (Windows' line ends for Windows)
    local filter=cat
    case $2 in windows-*) filter=crlf ;; esac
    "$filter" <"$root/LICENSE" >"$1/LICENSE.txt"
    [ -z "$license_file" ] || "$filter" <"$license_file" >"$1/LICENSE-VENDOR.txt"
    chmod 0644 "$1"/LICENSE*.txt
}

readme() { # platform: README.txt of that archive
    local platform=$1
    cat <<EOF
Kestrix UPDATER $version ($platform)
$(printf '%*s' $((${#version} + ${#platform} + 19)) '' | tr ' ' '=')

Brings a Kestrix dashboard camera up to date over USB with the update image built in:
  $image_line
Sources of $(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M UTC').
$support_line
EOF
    [ "$test_release" = 1 ] && cat <<EOF

This is a test release: no vendor named it, and its names are the project's placeholders.
EOF
    cat <<EOF

Files
EOF
    case $platform in
        windows-*)
            cat <<EOF
  Update.exe               the update tool: connect the camera, run it, press "Update"
  kestrix-update.exe       the same update from a command prompt (kestrix-update.exe --help);
                           on Windows it finds the camera as Update.exe does, or takes --port
                           COMn: --all, --list, --watch and --match are for Linux
EOF
            ;;
        linux-*)
            cat <<EOF
  kestrix-update           the update from the command line (kestrix-update --help); it needs
                           glibc $glibc or later (Debian 12, Ubuntu 22.04 and later)
  kestrix-update.1         its manual page (man ./kestrix-update.1)
  kestrix-update.bash-completion  completion of its options for bash
EOF
            [ -n "$usb_ids_normal" ] && cat <<EOF
  70-kestrix-update.rules  udev rule: the logged-in user may open the camera without root, and
                           ModemManager leaves it alone (copy it to /etc/udev/rules.d/)
EOF
            ;;
    esac
    cat <<EOF
  README.txt               this file
  LICENSE.txt              the licence of Kestrix UPDATER (Apache License 2.0)
EOF
    [ -n "$license_file" ] && cat <<EOF
  LICENSE-VENDOR.txt       the terms of $vendor, beside that licence
EOF
    cat <<EOF
  THIRD-PARTY-NOTICES.txt  the licences of the third-party parts in the programs
EOF
    [ "${platform%%-*}" = linux ] && cat <<EOF

On Debian 12, Ubuntu 22.04 and later the release's .deb installs all of this:
  sudo apt install ./kestrix-update_${version}_amd64.deb
EOF
    cat <<EOF

Checking what you downloaded
  The release's SHA256SUMS lists the checksum of every archive:
    sha256sum -c --ignore-missing SHA256SUMS
EOF
    [ -n "$gpg_key" ] && cat <<EOF
  SHA256SUMS.asc is its OpenPGP signature by '$gpg_uid'; with that key imported:
    gpg --verify SHA256SUMS.asc SHA256SUMS
  and check that it names the key $(head -n 1 <<<"$gpg_fingerprints").
EOF
    case $platform in
        windows-*)
            echo "  On Windows: certutil -hashfile $base-$platform.zip SHA256, and compare."
            if [ -n "$sign_pkcs12" ]; then
                cat <<EOF
  The programs are $signed.
  On Windows: the file's Properties, Digital Signatures; or signtool verify /pa Update.exe.
  On Linux: osslsigncode verify -in Update.exe (add -CAfile for a private CA).
EOF
            else
                echo "  The programs are not signed."
            fi
            ;;
    esac
    cat <<EOF

Debug information for crash reports: $base-symbols.zip (not needed to run the programs).
EOF
}

notices() { # platform dir programs...: the notices of what those programs link and embed
    local platform=$1 dir=$2 args=() program
    shift 2
    for program in "$@"; do
        args+=(--program "$program" "$dir/link-maps/$program.map")
        if [ "$program" = Update ]; then
            for font in "${fonts[@]}"; do args+=(--font Update "$font" "${font_licence[$font]}"); done
        fi
    done
    if [ "$platform" = linux-x86_64 ]; then
        # shellcheck disable=SC2086,SC2206 # the libraries are words
        args+=(--runtime kestrix-update $needed)
    fi
    "$python" "$gen/notices.py" "$platform.notices" --title "Kestrix UPDATER $version ($platform): third-party notices" \
        --own "$root" --own "$build" --own-terms "$own_terms" "${args[@]}" --data "$platform.sbom.json" ||
        fail "the notices of $platform cannot be written"
}

for config in "${configs[@]}"; do
    IFS='|' read -r name toolchain targets <<<"$config"
    folder=$stage/tree/$base-$name
    mkdir -p "$folder"
    cp "$stage/programs/$name"/* "$folder/"
    chmod 0755 "$folder"/*
    licences "$folder" "$name"
    # Windows' own line ends for the Windows archives' text.
    case $name in
        windows-*) readme "$name" | crlf >"$folder/README.txt" ;;
        *) readme "$name" >"$folder/README.txt" ;;
    esac
    # shellcheck disable=SC2086 # the targets are words
    (cd "$stage" && notices "$name" "$build/$name" $targets)
    mv "$stage/$name.notices" "$folder/THIRD-PARTY-NOTICES.txt"
    if [ "$name" = linux-x86_64 ]; then
        "$python" "$gen/debian.py" extras "$folder" "$folder/kestrix-update" "$version" "$usb_ids_normal" ||
            fail "the man page, completion or udev rule cannot be written"
    fi
    chmod 0644 "$folder"/*.txt
    case $name in
        windows-*) archive=$base-$name.zip ;;
        *) archive=$base-$name.tar.gz ;;
    esac
    "$python" "$gen/pack.py" "$packed/$archive" "$folder" "$SOURCE_DATE_EPOCH"
done
mv "$stage/symbols" "$stage/$base-symbols"
licences "$stage/$base-symbols" symbols
"$python" "$gen/pack.py" "$packed/$base-symbols.zip" "$stage/$base-symbols" "$SOURCE_DATE_EPOCH"

echo "==== release: the .deb"
"$python" "$gen/debian.py" deb "$packed" "$stage/tree/$base-linux-x86_64" "$version" "$maintainer" \
    "$vendor" "$copyright" "$SOURCE_DATE_EPOCH" "$image_line" "$appstream_id" "$support_url" ||
    fail "the .deb cannot be built"

if [ -f "$root/scripts/build-web.sh" ]; then
    echo "==== release: the web page"
    mkdir -p "$stage/web"
    # The page carries the same copy of the image and the same USB ids as the programs,
    # and shows the same version and vendor.
    bash "$root/scripts/build-web.sh" --image "$input/image.bin" --usb-ids "$usb_ids" \
        --version "$file_version" --version-suffix "$version_suffix" --vendor "$vendor" \
        --build "$build/web" "$stage/web" || fail "scripts/build-web.sh failed: no release"
    [ -n "$(ls -A "$stage/web")" ] || fail "scripts/build-web.sh wrote nothing"
    licences "$stage/web" web
    cp -r "$stage/web" "$stage/$base-web"
    "$python" "$gen/pack.py" "$packed/$base-web.zip" "$stage/$base-web" "$SOURCE_DATE_EPOCH"
    mv "$stage/web" "$packed/web"
fi

# ---- the bill of materials: every file of the release by its checksum, and what each one holds,
# the programs' parts from the same link maps as their notices
sbom_args=()
for config in "${configs[@]}"; do
    IFS='|' read -r name _ _ <<<"$config"
    sbom_args+=(--platform "$name" "$stage/$name.sbom.json" "$stage/programs/$name")
done
for font in "${fonts[@]}"; do sbom_args+=(--font "$font" "${font_licence[$font]}"); done
[ -n "$license_file" ] && sbom_args+=(--license-file "$license_file")
# The runtime that emscripten compiled into the page's module.
[ -d "$packed/web" ] && web_compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/web/wasm/CMakeCache.txt" 2>/dev/null) &&
    [ -n "$web_compiler" ] && sbom_args+=(--emscripten "$(dirname "$(realpath "$web_compiler")")")
"$python" "$gen/sbom.py" "$packed/$base.spdx.json" --released "$packed" --name "$base" --version "$version" \
    --vendor "$vendor" --domain "$vendor_domain" --copyright "$copyright" --epoch "$SOURCE_DATE_EPOCH" \
    --image "$input/image.bin" "$(basename "$image")" "$image_db" "${sbom_args[@]}" ||
    fail "the bill of materials cannot be written"

checksums_signed="SHA256SUMS not signed"
[ -n "$gpg_key" ] &&
    checksums_signed="SHA256SUMS signed (OpenPGP, SHA256SUMS.asc) by: $gpg_uid, $(head -n 1 <<<"$gpg_fingerprints")"

# ---- the build record: the packages of the toolchain, since only they give the same bytes
record_args=(--title "Kestrix UPDATER $version: build record")
for config in "${configs[@]}"; do
    IFS='|' read -r name _ _ <<<"$config"
    record_args+=(--build "$build/$name")
    for map in "$build/$name"/link-maps/*.map; do record_args+=(--map "$map"); done
done
# The page's compilers, when scripts/build-web.sh built it with CMake.
[ -d "$stage/$base-web" ] && [ -f "$build/web/wasm/CMakeCache.txt" ] && record_args+=(--build "$build/web/wasm")
# What ran besides, as the PATH gave it, and the interpreter of the release's own scripts.
ran=(cmake ninja "$python" dpkg-deb dpkg-shlibdeps sha256sum)
[ -n "$sign_pkcs12" ] && ran+=(osslsigncode)
[ -n "$gpg_key" ] && ran+=(gpg)
for tool in "${ran[@]}" "${objcopies[@]}"; do record_args+=(--ran "$(command -v "$tool")"); done
"$python" "$gen/record.py" "$packed/BUILD-RECORD.txt" "${record_args[@]}" || fail "the build record cannot be written"

case $version_suffix in
    ~unverified) sources_line="sources: UNVERIFIED, an exported tree that nothing checked (--exported-tree)" ;;
    ~dirty) sources_line="sources: with changes or files that were not committed (--allow-dirty)" ;;
    *) sources_line="sources: as committed, checked for changes" ;;
esac
licence_line="Apache-2.0 (LICENSE.txt)"
[ -n "$license_file" ] && licence_line+=", and the terms of $vendor (LICENSE-VENDOR.txt)"
cat >"$packed/RELEASE.txt" <<EOF
Kestrix UPDATER $version
${test_line:+$test_line
}commit: ${commit:-none (built from an exported tree)}
$sources_line
file version $file_version$version_suffix, product version $product_version$version_suffix
vendor: $vendor${copyright:+
copyright: $copyright}
sources of $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))
image: $image_line
Windows executables: $signed
checksums: $checksums_signed
Linux: needs glibc $glibc or later
camera USB ids: ${usb_ids_normal:-none}
licence: $licence_line
support: ${support_url:-none given}
EOF
(
    cd "$packed"
    # Everything a user downloads, the page's files in web/ too.
    find . -type f ! -name SHA256SUMS ! -name "$marker" | sed 's|^\./||' | sort |
        xargs -d '\n' sha256sum >SHA256SUMS
    if [ -n "$gpg_key" ]; then
        gpg --batch --yes --local-user "$gpg_key" --armor --detach-sign --output SHA256SUMS.asc SHA256SUMS ||
            fail "gpg could not sign SHA256SUMS with $gpg_key: no release"
        # A good signature by that very key, as a user's gpg --verify sees it.
        gpg --batch --status-fd 1 --verify SHA256SUMS.asc SHA256SUMS 2>"$build/gpg-verify.log" >"$build/gpg-status.log" || true
        signer_fpr=$(sed -n 's/^\[GNUPG:\] VALIDSIG \([0-9A-F]*\) .*/\1/p' "$build/gpg-status.log")
        if [ -z "$signer_fpr" ] || ! grep -qx "$signer_fpr" <<<"$gpg_fingerprints"; then
            sed 's/^/  /' "$build/gpg-verify.log" >&2
            fail "the signature of SHA256SUMS does not verify as made by $gpg_key: no release"
        fi
        echo "release: SHA256SUMS signed and verified: SHA256SUMS.asc by $signer_fpr"
    fi
    find . -type f ! -name "$marker" | sed 's|^\./||' | sort | xargs -d '\n' sha256sum >"$marker"
)
find "$packed" -type d -exec chmod 0755 {} + && find "$packed" -type f -exec chmod 0644 {} +

# The earlier release goes only once the new one is whole.
left() { fail "$1: the new release is whole in $packed"; }
if [ -d "$out" ]; then
    old=$(mktemp -d "$(dirname "$out")/.$(basename "$out").old.XXXXXX") || left "no room beside $out"
    rmdir "$old"
    mv "$out" "$old" || left "the earlier release in $out cannot be moved aside"
    mv "$packed" "$out" || { mv "$old" "$out"; left "the release cannot be moved into $out (the earlier one is back)"; }
    rm -rf "$old"
else
    { mkdir -p "$(dirname "$out")" && mv "$packed" "$out"; } || left "the release cannot be moved into $out"
fi
rm -rf "$stage"
echo "==== release $version in $out, from ${commit:+commit }${commit:-an exported tree}"
echo "image: $image_line"
cat "$out/SHA256SUMS"
