// Win32: the presenter's GDI transfer of pixmap boxes into a window's device context and the
// shared bitmap description of pixmaps.
#include "display/PresenterWin32.h"

#include "display/DisplayNative.h"
#include "foundation/util/AppliedSettings.h"

#include <cmath>
#include <cstring>

namespace kvlc::display {

namespace {

// BITMAPV4HEADER and room for 256 colours, rebuilt by each description.
struct SharedBitmapInfo {
    BITMAPV4HEADER header;
    RGBQUAD colours[256];
};
SharedBitmapInfo SharedInfo;

}  // namespace

// The returned pointer refers to the one static buffer, so a caller must finish with it before the
// next call and must not free it.
BITMAPINFO* MakePixmapBitmapInfo(int width, int height, int depth, int bitsPerPixel, const uint32_t* colormap) {
    SharedBitmapInfo& s = SharedInfo;
    std::memset(&s, 0, sizeof s);
    BITMAPV4HEADER& h = s.header;
    h.bV4Size = sizeof(BITMAPV4HEADER);
    h.bV4Width = width;
    // A negative height tells GDI that the first row in memory is the top one.
    h.bV4Height = -height;
    h.bV4Planes = 1;
    h.bV4BitCount = WORD(bitsPerPixel);
    h.bV4V4Compression = BI_RGB;
    // Depth 2 is described as 8 bits per pixel whatever the caller passed, and then takes the
    // palette branch below.
    if (depth == 2) {
        h.bV4BitCount = 8;
    } else if (depth == 12) {
        h.bV4BitCount = 16;
        // Depth 12 leaves here as plain BI_RGB at 16 bits, which GDI reads as 5-5-5, so no masks
        // or image size are set.
        return reinterpret_cast<BITMAPINFO*>(&s);
    }
    if (depth <= 8) {
        // The palette follows the 40-byte header.
        h.bV4Size = sizeof(BITMAPINFOHEADER);
        // bmiColors starts right after the 40 bytes, so these entries overwrite the V4 mask fields
        // and run on into the colours array. Mask fields must therefore not be written for these
        // depths.
        RGBQUAD* colours = reinterpret_cast<BITMAPINFO*>(&s)->bmiColors;
        for (int i = 0; i < 256; ++i) {
            const uint32_t c = colormap ? colormap[i] : uint32_t(i) << 16;
            // RGBQUAD is ordered blue, green, red: 0x00FF8000 gives blue 0, green 0x80 and red
            // 0xFF.
            colours[i] = RGBQUAD{BYTE(c), BYTE(c >> 8), BYTE(c >> 16), 0};
        }
    } else if (depth >= 15) {
        // DIB rows are padded to 32 bits: 5 pixels at 24 bits are 120 bits, which round up to 4
        // words or 16 bytes.
        const int scanline = ((width * bitsPerPixel + 31) / 32) * 4;
        h.bV4V4Compression = BI_BITFIELDS;
        h.bV4SizeImage = DWORD(scanline) * DWORD(height);
        if (bitsPerPixel == 16 && depth == 15) {
            h.bV4RedMask = 0x7c00;
            h.bV4GreenMask = 0x3e0;
            h.bV4BlueMask = 0x1f;
            h.bV4AlphaMask = 0x8000;
        } else if (bitsPerPixel == 16) {
            h.bV4RedMask = 0xf800;
            h.bV4GreenMask = 0x7e0;
            h.bV4BlueMask = 0x1f;
        } else {
            // BI_BITFIELDS is valid for 16 and 32 bits only; under BI_RGB the masks set below are
            // ignored.
            if (bitsPerPixel == 24) h.bV4V4Compression = BI_RGB;
            h.bV4RedMask = 0xff0000;
            h.bV4GreenMask = 0xff00;
            h.bV4BlueMask = 0xff;
            if (bitsPerPixel == 32) h.bV4AlphaMask = 0xff000000;
        }
    }
    return reinterpret_cast<BITMAPINFO*>(&s);
}

bool NativeWindowVisible(void* hwnd) { return hwnd && IsWindowVisible(static_cast<HWND>(hwnd)); }

bool BlitBoxesToDC(void* hdc, const PresentSource& source, const PresentBox* boxes, int count, int dx, int dy) {
    if (!hdc || !source.pixels || source.bitsPerPixel == 0) return false;
    // The DIB's width is the stride in pixels, so that rows follow each other as in the pixmap.
    const int strideInPixels = int((source.stride / 4) * 32 / source.bitsPerPixel);
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        const PresentBox& b = boxes[i];
        const int w = b.x2 - b.x1, h = b.y2 - b.y1;
        if (w <= 0 || h <= 0) continue;
        // The description is rebuilt for each box because its height is the box's own.
        BITMAPINFO* info = MakePixmapBitmapInfo(strideInPixels, h, source.depth, source.bitsPerPixel, source.colormap);
        // The rows start at the box's top, which is why the source y is 0 in both transfers while
        // the source x stays b.x1.
        const auto* rows = static_cast<const uint8_t*>(source.pixels) + ptrdiff_t(b.y1) * source.stride;
        int tx = b.x1 - dx, ty = b.y1 - dy, tw = w, th = h;
        if (AppliedSettings.rootScaled) {
            const DisplayScaleRecord& k = DisplayScale;
            // Adding 0.5 before floor rounds halves upwards: 5 at a scale of 1.5 is 7.5 and
            // becomes 8.
            tx = int(std::floor(tx * k.scaleX + 0.5));
            ty = int(std::floor(ty * k.scaleY + 0.5));
            tw = int16_t(std::floor(w * k.scaleX + 0.5));
            th = int16_t(std::floor(h * k.scaleY + 0.5));
        }
        // Unscaled boxes go through the plain transfer, which needs no stretching pass.
        const int lines = AppliedSettings.rootScaled
                              ? StretchDIBits(static_cast<HDC>(hdc), tx, ty, tw, th, b.x1, 0, w, h, rows, info,
                                              DIB_RGB_COLORS, SRCCOPY)
                              : SetDIBitsToDevice(static_cast<HDC>(hdc), tx, ty, DWORD(w), DWORD(h), b.x1, 0, 0,
                                                  UINT(h), rows, info, DIB_RGB_COLORS);
        // A failed box does not stop the others; it only turns the final result false.
        if (lines == 0) ok = false;
    }
    return ok;
}

}  // namespace kvlc::display
