#!/usr/bin/env bash
# The web page's browser test: builds the page (with USB ids, so that the chooser's filter is
# checked too, and a vendor's version and name) and runs it in headless Chromium against devsim from the linux preset's build.
# Extra arguments go to browser_test.py (for example --only NAME, or --bench --cli PATH).
#   browser-test.sh --build-only    only builds the page (scripts/test.sh builds it beside the
#                                   preset builds, then runs the test with KESTRIX_WEB_BUILT=1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
linux=${KESTRIX_LINUX_BUILD:-$root/build/linux}
build=$root/build/web-test
if [ "${KESTRIX_WEB_BUILT:-0}" != 1 ]; then
    "$root/scripts/build-web.sh" --usb-ids 1209:0001 --version 3.1.4.1 --vendor "Example Cameras Ltd" \
        --build "$build" "$build/page"
fi
[ "${1:-}" = --build-only ] && exit 0
exec /usr/bin/python3 "$root/web/test/browser_test.py" --page "$build/page" \
    --devsim "$linux/tools/devsim/devsim" --image "$root/res/TolmUpdate.bin" \
    --axe "${KESTRIX_AXE:-$root/build/npm/node_modules/axe-core/axe.min.js}" \
    --out "${KESTRIX_WEB_OUTPUT:-$root/build/web-output}" "$@"
