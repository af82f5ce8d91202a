/*
 * Copies a bitmap into one movable global block laid out as a packed DIB: header, colour table for
 * 8 bits or fewer, then the pixels. The caller owns the returned block. Null comes back for a
 * bitmap that cannot be measured or is too large, when memory runs out, or when no scan line could
 * be read.
 */
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "transfer/BitmapsWin32.h"

HGLOBAL BitmapToDibBlock(HBITMAP bitmap, int bitCount) {
    BITMAP info = {};
    if (!GetObjectW(bitmap, sizeof info, &info) || info.bmWidth <= 0 || info.bmHeight <= 0) return nullptr;
    int bits = bitCount;
    if (bits == 0) {
        bits = info.bmPlanes * info.bmBitsPixel;
        // The bitmap's own depth is rounded up to 1, 4, 8 or 24 bits, so 16 gives 24; 32 also
        // gives 24.
        bits = bits <= 1 ? 1 : bits <= 4 ? 4 : bits <= 8 ? 8 : 24;
    }
    const int colours = bits <= 8 ? 1 << bits : 0;
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = info.bmWidth;
    header.biHeight = info.bmHeight;
    header.biPlanes = 1;
    header.biBitCount = WORD(bits);
    header.biCompression = BI_RGB;
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 words, 16
    // bytes.
    const size_t stride = ((size_t(bits) * size_t(info.bmWidth) + 31) / 32) * 4;
    const size_t image = stride * size_t(info.bmHeight);
    if (image > 0x7FFFFFFF) return nullptr;
    header.biSizeImage = DWORD(image);
    const size_t total = sizeof header + size_t(colours) * sizeof(RGBQUAD) + image;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, total);
    if (!block) return nullptr;
    auto* p = static_cast<uint8_t*>(GlobalLock(block));
    if (!p) {
        GlobalFree(block);
        return nullptr;
    }
    memcpy(p, &header, sizeof header);
    HDC screen = GetDC(nullptr);
    HPALETTE old = SelectPalette(screen, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
    RealizePalette(screen);
    // GetDIBits fills the colour table behind the header as well as the pixels, so the pixel
    // address must skip `colours` entries.
    const int lines = GetDIBits(screen, bitmap, 0, UINT(info.bmHeight), p + sizeof header + colours * sizeof(RGBQUAD),
                                reinterpret_cast<BITMAPINFO*>(p), DIB_RGB_COLORS);
    SelectPalette(screen, old, FALSE);
    ReleaseDC(nullptr, screen);
    GlobalUnlock(block);
    if (lines <= 0) {
        GlobalFree(block);
        return nullptr;
    }
    return block;
}
