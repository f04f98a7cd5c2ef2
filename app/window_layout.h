// The main window's layout: its controls around the banner, in the pixels of 96 DPI scaled to the
// window's DPI, so that every DPI gets the same window at its own size.
#pragma once

#include <windows.h>

namespace layout {

constexpr int kBaseDpi = USER_DEFAULT_SCREEN_DPI;
// The banner's size at 96 DPI; also the layout's when the picture cannot be loaded.
constexpr int kBannerWidth = 452;
constexpr int kBannerHeight = 211;
// The state line's room, in lines: what it says after a failure (or to a camera too small for
// the image) takes a second line, and a long language a third.
constexpr int kStateLines = 3;

// `pixels` at 96 DPI, at `dpi`.
int Scale(int pixels, int dpi);

// The user-interface font's cell height at `dpi`.
int UiFontHeight(int dpi);

// Where everything goes, in client coordinates.
struct WindowLayout {
    SIZE client;
    RECT banner;
    RECT setup; // hidden
    RECT state;
    RECT file; // hidden
    RECT update;
    RECT exit;
    RECT progress;
    RECT version;
};

// The layout at `dpi` under a banner of `banner` pixels (its size at that DPI). The client area
// is as wide as the banner; every line fits inside it between equal margins.
WindowLayout LayOut(int dpi, SIZE banner);

} // namespace layout
