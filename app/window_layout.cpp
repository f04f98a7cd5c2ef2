#include "app/window_layout.h"

namespace layout {
namespace {

// Below the banner, at 96 DPI: offsets from the banner's bottom edge and sizes. A line is a cell
// of the font, and a little more for the state line's, whose Chinese falls back to a font with
// a taller line.
constexpr int kMargin = 5;
constexpr int kLineHeight = 24;
constexpr int kStateLineHeight = 25;
constexpr int kStateY = 10;
constexpr int kProgressY = kStateY + kStateLines * kStateLineHeight + 12;
constexpr int kProgressHeight = 25;
constexpr int kButtonsY = kProgressY + kProgressHeight + 13;
constexpr int kButtonWidth = 130;
constexpr int kButtonHeight = 35;
// The two buttons and their gaps share the width left of this.
constexpr int kButtonsWidth = 260;
constexpr int kVersionY = kButtonsY + kButtonHeight + 5;
constexpr int kBottom = kVersionY + kLineHeight + kMargin;
// The hidden buttons, at the right.
constexpr int kHiddenButtonWidth = 90;
constexpr int kHiddenButtonInset = 100;
constexpr int kSetupY = 2;
constexpr int kFileY = 42;

constexpr int kUiFontHeight = 24;

RECT At(int x, int y, int width, int height) {
    return RECT{x, y, x + width, y + height};
}

} // namespace

int Scale(int pixels, int dpi) {
    return MulDiv(pixels, dpi, kBaseDpi);
}

int UiFontHeight(int dpi) {
    return Scale(kUiFontHeight, dpi);
}

WindowLayout LayOut(int dpi, SIZE banner) {
    const auto s = [dpi](int pixels) { return Scale(pixels, dpi); };
    const int w = banner.cx;
    const int h = banner.cy;
    const int margin = s(kMargin);
    const int lineWidth = w - 2 * margin;
    const int gap = (w - s(kButtonsWidth)) / 3;
    const int hiddenX = w - s(kHiddenButtonInset);
    WindowLayout l = {};
    l.client = SIZE{w, h + s(kBottom)};
    l.banner = At(0, 0, w, h);
    l.setup = At(hiddenX, h + s(kSetupY), s(kHiddenButtonWidth), s(kButtonHeight));
    l.state = At(margin, h + s(kStateY), lineWidth, s(kStateLines * kStateLineHeight));
    l.file = At(hiddenX, h + s(kFileY), s(kHiddenButtonWidth), s(kButtonHeight));
    l.update = At(margin + gap, h + s(kButtonsY), s(kButtonWidth), s(kButtonHeight));
    l.exit =
        At(margin + 2 * gap + s(kButtonWidth), h + s(kButtonsY), s(kButtonWidth), s(kButtonHeight));
    l.progress = At(margin, h + s(kProgressY), lineWidth, s(kProgressHeight));
    l.version = At(margin, h + s(kVersionY), lineWidth, s(kLineHeight));
    return l;
}

} // namespace layout
