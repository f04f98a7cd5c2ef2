#!/bin/sh
# devsim is the independent side of every test of the updater: it must speak the protocol with
# its own code. Fails, naming the lines, when a devsim source includes a header of the updater.
#   devsim_independent.sh DEVSIM_SOURCE_DIR
dir=${1:?devsim source folder}
[ -f "$dir/sim_device.cpp" ] || { echo "no devsim sources in $dir" >&2; exit 2; }
if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](engine|serial|platform|cli|app|framework|res|web)/' "$dir"; then
    echo "devsim includes the updater's own code (above)" >&2
    exit 1
fi
exit 0
