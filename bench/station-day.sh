#!/usr/bin/env bash
# The station's long day: 32 cameras of devsim's rack plugged and unplugged at random a few
# hundred times over several minutes (some plugs far shorter than an update, some pulled and back
# within one poll), two cameras too small for the image among them, against kestrix-update
# --watch with a JSON log. See bench/station_day.py for what it checks; extra arguments go to it
# (e.g. --seed 7, --plugs 1000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/linux
if [ ! -x "$build/cli/kestrix-update" ] || [ ! -x "$build/tools/devsim/devsim" ]; then
    cmake --preset linux >/dev/null
    cmake --build --preset linux --target kestrix-update devsim >/dev/null
fi
exec python3 bench/station_day.py --build "$build" --cameras 32 --plugs 400 --max-on 12 \
    --max-off 6 "$@"
