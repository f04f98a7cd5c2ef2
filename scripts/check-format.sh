#!/usr/bin/env bash
# Checks that the C and C++ sources follow the checked-in .clang-format, with Debian's
# clang-format-14 (another version formats differently). Prints each file that drifts and exits 1;
# 0 when none does, 2 when the check cannot run.
#   check-format.sh            every C/C++ source of the tree
#   check-format.sh FILE...    only these
# Checked: *.c *.cc *.cpp *.cxx *.h *.hh *.hpp that git tracks or would track (new files too).
# Skipped: build folders and whatever git ignores (the generated build_info.h and texts.js live
# there), and resource scripts and assembly (*.rc, *.S), which clang-format does not understand.
# The tree holds no third-party sources: GoogleTest is built from Debian's /usr/src/googletest.
# To mend a file: clang-format-14 -i FILE.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."

formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
    echo "check-format: $formatter not found (scripts/install-deps.sh installs it)" >&2
    exit 2
fi

files=()
if [ $# -gt 0 ]; then
    for f in "$@"; do
        case $f in /*) ;; *) f=$here/$f ;; esac
        if [ ! -f "$f" ]; then
            echo "check-format: no file $f" >&2
            exit 2
        fi
        files+=("$f")
    done
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    while IFS= read -r -d '' f; do
        files+=("$f")
    done < <(git ls-files -z --cached --others --exclude-standard -- \
        '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' ':!:build/**')
else
    # A source tree without git (an unpacked archive): every source outside the build folders.
    while IFS= read -r -d '' f; do
        files+=("${f#./}")
    done < <(find . \( -path ./build -o -path ./.git \) -prune -o -type f \
        \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.h' \
        -o -name '*.hh' -o -name '*.hpp' \) -print0 | sort -z)
fi

drift=0
checked=0
for f in "${files[@]}"; do
    # A file git still lists but that was deleted in the working tree has nothing to check.
    [ -e "$f" ] || continue
    checked=$((checked + 1))
    if ! "$formatter" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
        # A file the formatter cannot read at all is reported the same way: it needs a look.
        echo "$f"
        drift=$((drift + 1))
    fi
done

if [ "$drift" -gt 0 ]; then
    echo "check-format: $drift of $checked files differ from .clang-format" \
        "(clang-format-14 -i FILE mends one)" >&2
    exit 1
fi
echo "check-format: $checked files follow .clang-format"
