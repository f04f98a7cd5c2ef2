#include "app/banner.h"

#include "app/window_layout.h"
#include "framework/dialog.h"

namespace {

HBITMAP LoadPicture(UINT id, SIZE* size) {
    auto bitmap = static_cast<HBITMAP>(LoadImageW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id),
                                                  IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    BITMAP info = {};
    if (bitmap && GetObjectW(bitmap, sizeof(info), &info)) {
        *size = SIZE{info.bmWidth, info.bmHeight};
        return bitmap;
    }
    if (bitmap) DeleteObject(bitmap);
    return nullptr;
}

// `source` drawn at `size` into a new bitmap; nullptr when that cannot be made.
HBITMAP Resample(HBITMAP source, SIZE from, SIZE size) {
    HDC screen = GetDC(nullptr);
    HDC in = CreateCompatibleDC(screen);
    HDC out = CreateCompatibleDC(screen);
    HBITMAP made = CreateCompatibleBitmap(screen, size.cx, size.cy);
    if (in && out && made) {
        HGDIOBJ oldIn = SelectObject(in, source);
        HGDIOBJ oldOut = SelectObject(out, made);
        SetStretchBltMode(out, HALFTONE);
        SetBrushOrgEx(out, 0, 0, nullptr);
        const BOOL drawn =
            StretchBlt(out, 0, 0, size.cx, size.cy, in, 0, 0, from.cx, from.cy, SRCCOPY);
        SelectObject(in, oldIn);
        SelectObject(out, oldOut);
        if (!drawn) {
            DeleteObject(made);
            made = nullptr;
        }
    } else if (made) {
        DeleteObject(made);
        made = nullptr;
    }
    if (in) DeleteDC(in);
    if (out) DeleteDC(out);
    ReleaseDC(nullptr, screen);
    return made;
}

} // namespace

HBITMAP LoadBanner(UINT plainId, UINT doubleId, int dpi, SIZE* plain) {
    SIZE from = {};
    int factor = 2;
    HBITMAP source = dpi > layout::kBaseDpi ? LoadPicture(doubleId, &from) : nullptr;
    if (!source) {
        factor = 1;
        source = LoadPicture(plainId, &from);
    }
    if (!source) return nullptr;
    *plain = SIZE{from.cx / factor, from.cy / factor};
    const SIZE size = {layout::Scale(plain->cx, dpi), layout::Scale(plain->cy, dpi)};
    if (size.cx == from.cx && size.cy == from.cy) return source;
    HBITMAP drawn = Resample(source, from, size);
    if (!drawn) return source; // the picture at another size rather than none
    DeleteObject(source);
    return drawn;
}
