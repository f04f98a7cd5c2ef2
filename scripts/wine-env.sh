# shellcheck shell=bash
# Shell functions for running Windows test programs under Wine. Source this file; wine-run.sh
# uses it. Every run gets a private copy of a cached prefix template and one persistent
# wineserver, so that each test program costs tenths of a second instead of seconds.
#
#   kx_wine_template            make (once) and print the cached template prefix
#   kx_wine_start               copy the template to a private prefix, start its wineserver
#   kx_wine_stop                stop the wineserver and remove the private prefix
#
# Knobs: KESTRIX_WINE_CACHE (template location, default ~/.cache/kestrix), TMPDIR.

KX_WINE_CACHE=${KESTRIX_WINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrix}
# Raise it whenever the template's recipe below changes, so that cached templates are made again.
# Each recipe has its own folder: a run of another branch may be copying the older one right now.
KX_WINE_TEMPLATE_RECIPE=2
# The font of message boxes and captions in the template: one with Chinese characters.
KX_WINE_CJK_FONT="WenQuanYi Micro Hei"

kx_wine_log() { echo "wine-env: $*" >&2; }

kx_wine_base_env() {
    export WINEDLLOVERRIDES="mscoree,mshtml="
    export WINEDEBUG=-all
    unset WINEARCH
}

# Sets one of the system's fonts (a LOGFONTW value of WindowMetrics) to KX_WINE_CJK_FONT at Wine's
# default size, 8 points (-11 pixels), with the given weight.
kx_wine_metrics_font() {
    local hex
    hex=$(python3 -c 'import struct, sys
head = struct.pack("<5l8B", -11, 0, 0, 0, int(sys.argv[1]), 0, 0, 0, 0, 0, 0, 0, 0x22)
print((head + sys.argv[2].encode("utf-16-le").ljust(64, b"\0")).hex())' "$2" "$KX_WINE_CJK_FONT") ||
        return 1
    wine reg add 'HKCU\Control Panel\Desktop\WindowMetrics' /v "$1" /t REG_BINARY /d "$hex" /f \
        >/dev/null 2>&1
}

# The template is rebuilt when Wine or the recipe changes; a lock keeps parallel runs from building
# it twice.
kx_wine_template() {
    kx_wine_base_env
    local version tpl marker
    version=$(wine --version 2>/dev/null) || { kx_wine_log "wine is not installed"; return 1; }
    version="$version recipe $KX_WINE_TEMPLATE_RECIPE"
    tpl=$KX_WINE_CACHE/wine-template-$KX_WINE_TEMPLATE_RECIPE
    marker=$tpl/.kestrix-template
    mkdir -p "$KX_WINE_CACHE" || return 1
    (
        flock 9
        if [ -f "$marker" ] && [ "$(cat "$marker")" = "$version" ]; then
            exit 0
        fi
        kx_wine_log "making the Wine prefix template in $tpl (about 30 s, once)"
        rm -rf "$tpl"
        export WINEPREFIX=$tpl
        wineboot -i >/dev/null 2>&1 || exit 1
        # Without a window manager Wine draws captions itself and hides windows at once.
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || exit 1
        # Message boxes and captions in a font with Chinese characters: Wine's own draws each as
        # an empty square. Only these two fonts change; a font replacement or link would also give
        # the window's own font a fallback that hides a font made for the wrong character set.
        kx_wine_metrics_font MessageFont 400 || exit 1
        kx_wine_metrics_font CaptionFont 700 || exit 1
        wineserver -w
        echo "$version" >"$marker"
    ) 9>"$KX_WINE_CACHE/wine-template.lock" || { kx_wine_log "template failed"; return 1; }
    echo "$tpl"
}

# Exports WINEPREFIX and KX_WINESERVER_PID.
kx_wine_start() {
    local tpl
    tpl=$(kx_wine_template) || return 1
    KX_WINE_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-wine.XXXXXX") || return 1
    export KX_WINE_RUN_DIR
    export WINEPREFIX=$KX_WINE_RUN_DIR/prefix
    cp -a "$tpl" "$WINEPREFIX" || return 1
    wineserver -f -p &
    KX_WINESERVER_PID=$!
    export KX_WINESERVER_PID
    # The first program in a new wineserver starts its services; pay that once, here.
    wine cmd.exe /c exit 0 >/dev/null 2>&1 || true
}

kx_wine_stop() {
    [ -n "${WINEPREFIX:-}" ] || return 0
    wineserver -k >/dev/null 2>&1 || true
    if [ -n "${KX_WINESERVER_PID:-}" ]; then
        wait "$KX_WINESERVER_PID" 2>/dev/null || true
        KX_WINESERVER_PID=
    fi
    if [ -n "${KX_WINE_RUN_DIR:-}" ]; then
        rm -rf "$KX_WINE_RUN_DIR"
        KX_WINE_RUN_DIR=
    fi
}
