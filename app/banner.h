// The banner picture at the window's DPI.
#pragma once

#include <windows.h>

// The banner at `dpi`: the plain picture `plainId` at 96 DPI; above it the picture of twice the
// size, `doubleId` (or the plain one where that is missing), drawn to the DPI's size with
// halftoning, so that no DPI shows a picture the system has blurred by stretching. Its size at
// 96 DPI, the plain picture's, in *plain. nullptr when neither loads; the caller owns the bitmap.
HBITMAP LoadBanner(UINT plainId, UINT doubleId, int dpi, SIZE* plain);
