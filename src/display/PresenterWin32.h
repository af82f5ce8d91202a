// Win32: the presenter's GDI services for the rest of the layer: the shared bitmap description of
// pixmaps, pixmaps with a DC of their own, X regions as GDI regions and two-colour bitmaps.
// Notifier thread only (the bitmap description is one process-wide buffer, used at once).
#pragma once

#define NOMINMAX
#include <windows.h>

#include "xserver/Pixmap.h"
#include "xserver/Region.h"
#include "xserver/Window.h"

#include <cstdint>

namespace kvlc::display {

// The description of a pixmap's rows for GDI: top-down rows of `width` pixels at the depth's bits
// per pixel; depths up to 8 with a 256-entry palette (the colormap's 0x00RRGGBB entries, else red
// levels). Rebuilt by every call.
BITMAPINFO* MakePixmapBitmapInfo(int width, int height, int depth, int bitsPerPixel, const uint32_t* colormap);

// The pixmap's memory DC, made on first use: its rows move into a DIB section selected into it,
// which from then on holds the pixmap's pixels (last row first when bottom-up: the stride is then
// negative). The pixmap's last release deletes both. Null without the pixmap device key or when
// no DC could be made; a DC without a bitmap when the DIB section could not be made.
HDC GetPixmapDC(xserver::PixmapRecord* pixmap, bool bottomUp);

// A GDI region of the boxes moved by minus (dx, dy); null when memory ran out. The caller owns it.
HRGN RegionToHrgn(const xserver::Box* boxes, long count, int dx, int dy);
// The window's visible part in its native window's client coordinates (WindowVisibleRegion);
// null when it is empty or memory ran out. The caller owns it.
HRGN GetWindowVisibleRgn(xserver::WindowRecord* window);

// Draws a depth-1 drawable (a window: its pixmap) at the DC's origin, 0 bits in c0 and 1 bits in
// c1 (COLORREF values). StretchDIBits's result.
int BlitBitmapTwoColour(HDC dc, int width, int height, xserver::DrawableHeader* drawable, COLORREF c0, COLORREF c1);

}  // namespace kvlc::display
