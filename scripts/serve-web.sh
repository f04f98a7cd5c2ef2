#!/usr/bin/env bash
# Serves the web page on this machine, for a browser on it (Web Serial needs a secure context:
# localhost, or HTTPS elsewhere), with the headers a host must send.
#
#   scripts/serve-web.sh [--port N] [DIR]
#
#   DIR       the page's files (default: dist/web, else builds them into build/web/page)
#   --port N  the port on 127.0.0.1 (default 8089)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=8089
dir=""
while [ $# -gt 0 ]; do
    case $1 in
        --port) [ $# -ge 2 ] || { echo "serve-web: --port needs a value" >&2; exit 64; }
                port=$2; shift 2 ;;
        -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
        -*) echo "serve-web: unknown option '$1' (try --help)" >&2; exit 64 ;;
        *) dir=$1; shift ;;
    esac
done
case $port in '' | *[!0-9]*) echo "serve-web: --port takes a number" >&2; exit 64 ;; esac
if [ -z "$dir" ]; then
    if [ -f "$root/dist/web/index.html" ]; then
        dir=$root/dist/web
    else
        dir=$root/build/web/page
        "$root/scripts/build-web.sh" "$dir"
    fi
fi
[ -f "$dir/index.html" ] || { echo "serve-web: $dir holds no page (index.html)" >&2; exit 1; }
echo "serve-web: open http://localhost:$port/ in Chrome or Edge (Ctrl-C ends it)"
exec /usr/bin/python3 "$root/web/serve.py" --port "$port" "$dir"
