#!/usr/bin/env bash
# The versions and names of the version blocks are build inputs: configuring with each value of
# the table below must stop with the reason, or go on and put it into build_info.h as given.
#   version_input.sh CMAKE SOURCE_DIR
set -uo pipefail
cmake=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# variable | value | configure succeeds (1/0) | text of its output, or of build_info.h
cases=(
    "KESTRIX_FILE_VERSION|1.0.0|0|is not four numbers such as 1.0.0.2"
    "KESTRIX_FILE_VERSION|1.0.0.65536|0|each number is 0 to 65535"
    "KESTRIX_PRODUCT_VERSION|01.0.0.1|0|without leading zeros"
    "KESTRIX_FILE_VERSION|65535.0.7.1|1|#define KESTRIX_FILE_VERSION_NUM 65535, 0, 7, 1"
    "KESTRIX_VERSION_SUFFIX|dirty|0|is not ~ or + and letters, digits or dots"
    "KESTRIX_VERSION_SUFFIX|-dirty|0|is not ~ or + and letters, digits or dots"
    "KESTRIX_VERSION_SUFFIX|+dirty|1|#define KESTRIX_PRODUCT_VERSION_STR \"1.0.0.1+dirty\""
    "KESTRIX_VERSION_SUFFIX|~dirty|1|#define KESTRIX_FILE_VERSION_STR \"1.0.0.2~dirty\""
    "KESTRIX_PRIVATE_BUILD|changes to \"main\"|0|holds a quote, a backslash or a control character"
    "KESTRIX_PRIVATE_BUILD|uncommitted changes|1|#define KESTRIX_HAS_PRIVATE_BUILD 1 #define KESTRIX_PRIVATE_BUILD \"uncommitted changes\""
    "KESTRIX_COMPANY_NAME|Acme \"Cams\"|0|holds a quote, a backslash or a control character"
    "KESTRIX_COPYRIGHT|C:\\cams|0|holds a quote, a backslash or a control character"
    "KESTRIX_COMPANY_NAME||0|KESTRIX_COMPANY_NAME is empty"
    "KESTRIX_COPYRIGHT|© 2026 Söhne 株式会社|1|#define KESTRIX_COPYRIGHT \"© 2026 Söhne 株式会社\""
)
failed=0 n=0
for c in "${cases[@]}"; do
    IFS='|' read -r var value ok text <<<"$c"
    n=$((n + 1))
    out=$(timeout 120 "$cmake" -S "$src" -B "$work/build-$n" -G Ninja -DKESTRIX_TESTS=OFF "-D$var=$value" 2>&1)
    got=$?
    [ "$got" -eq 0 ] && out=$(cat "$work/build-$n/generated/build_info.h")
    # CMake wraps long messages: compare with the lines joined.
    out=$(tr -s ' \n' '  ' <<<"$out")
    if { [ "$ok" = 1 ] && [ "$got" -ne 0 ]; } || { [ "$ok" = 0 ] && [ "$got" -eq 0 ]; } ||
        ! grep -qF -- "$text" <<<"$out"; then
        echo "FAILED: $var='$value': exit $got, expected to see '$text' in:" >&2
        echo "$out" >&2
        failed=$((failed + 1))
    fi
    rm -rf "$work/build-$n"
done
echo "$((n - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
