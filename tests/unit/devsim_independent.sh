#!/bin/sh
# devsim is the independent side of every test of the updater: it must speak the protocol with
# its own code. Fails, naming the lines, when a devsim source includes a header of any folder of
# the product: every folder that the top-level CMakeLists.txt builds, but devsim's and the tests'.
#   devsim_independent.sh PROJECT_SOURCE_DIR
root=${1:?the project source folder}
dir=$root/tools/devsim
[ -f "$dir/sim_device.cpp" ] || { echo "no devsim sources in $dir" >&2; exit 2; }
folders=$(sed -n 's/^[[:space:]]*add_subdirectory(\([a-z_]*\))$/\1/p' "$root/CMakeLists.txt" | grep -vx tests | sort -u | paste -sd'|')
case $folders in *frontend*) ;; *) echo "no product folders found in $root/CMakeLists.txt" >&2; exit 2 ;; esac
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]('"$folders"')/'
if grep -rnE "$pattern" "$dir"; then
    echo "devsim includes the updater's own code (above; product folders: $folders)" >&2
    exit 1
fi
exit 0
