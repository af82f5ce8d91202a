// Win32: the presenter's GDI transfers (pixmap boxes into a window's device context, layered
// windows whole), pixmaps with a DC of their own, X regions as GDI regions, two-colour bitmaps.
#include "display/PresenterWin32.h"

#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "media/PixelRoutines.h"
#include "xserver/Screen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace kvlc::display {

namespace xs = kvlc::xserver;

namespace {

// BITMAPV4HEADER and room for 256 colours, rebuilt by each description.
struct SharedBitmapInfo {
    BITMAPV4HEADER header;
    RGBQUAD colours[256];
};
SharedBitmapInfo SharedInfo;

}  // namespace

BITMAPINFO* MakePixmapBitmapInfo(int width, int height, int depth, int bitsPerPixel, const uint32_t* colormap) {
    SharedBitmapInfo& s = SharedInfo;
    std::memset(&s, 0, sizeof s);
    BITMAPV4HEADER& h = s.header;
    h.bV4Size = sizeof(BITMAPV4HEADER);
    h.bV4Width = width;
    h.bV4Height = -height;
    h.bV4Planes = 1;
    h.bV4BitCount = WORD(bitsPerPixel);
    h.bV4V4Compression = BI_RGB;
    if (depth == 2) {
        h.bV4BitCount = 8;
    } else if (depth == 12) {
        h.bV4BitCount = 16;
        return reinterpret_cast<BITMAPINFO*>(&s);
    }
    if (depth <= 8) {
        // The palette follows the 40-byte header.
        h.bV4Size = sizeof(BITMAPINFOHEADER);
        RGBQUAD* colours = reinterpret_cast<BITMAPINFO*>(&s)->bmiColors;
        for (int i = 0; i < 256; ++i) {
            const uint32_t c = colormap ? colormap[i] : uint32_t(i) << 16;
            colours[i] = RGBQUAD{BYTE(c), BYTE(c >> 8), BYTE(c >> 16), 0};
        }
    } else if (depth >= 15) {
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
        BITMAPINFO* info = MakePixmapBitmapInfo(strideInPixels, h, source.depth, source.bitsPerPixel, source.colormap);
        const auto* rows = static_cast<const uint8_t*>(source.pixels) + ptrdiff_t(b.y1) * source.stride;
        int tx = b.x1 - dx, ty = b.y1 - dy, tw = w, th = h;
        if (DisplayScale.rootScaled) {
            const DisplayScaleRecord& k = DisplayScale;
            tx = int(std::floor(tx * k.scaleX + 0.5));
            ty = int(std::floor(ty * k.scaleY + 0.5));
            tw = int16_t(std::floor(w * k.scaleX + 0.5));
            th = int16_t(std::floor(h * k.scaleY + 0.5));
        }
        // Unscaled boxes go through the plain transfer, which needs no stretching pass.
        const int lines = DisplayScale.rootScaled ? StretchDIBits(static_cast<HDC>(hdc), tx, ty, tw, th, b.x1, 0, w, h,
                                                                  rows, info, DIB_RGB_COLORS, SRCCOPY)
                                                  : SetDIBitsToDevice(static_cast<HDC>(hdc), tx, ty, DWORD(w), DWORD(h),
                                                                      b.x1, 0, 0, UINT(h), rows, info, DIB_RGB_COLORS);
        if (lines == 0) ok = false;
    }
    return ok;
}

void ReleasePixmapDC(void* dc, void* bitmap) {
    if (dc) DeleteDC(static_cast<HDC>(dc));
    if (bitmap) DeleteObject(static_cast<HBITMAP>(bitmap));
}

HDC GetPixmapDC(xs::PixmapRecord* pixmap, bool bottomUp) {
    PixmapDevice* device = PixmapDeviceOf(pixmap);
    if (!device) return nullptr;
    if (device->dc) return static_cast<HDC>(device->dc);
    xs::WindowRecord* root = xs::CurrentRootWindow;
    HDC dc = CreateCompatibleDC(root ? static_cast<HDC>(root->hdc) : nullptr);
    if (!dc) return nullptr;
    device->dc = dc;
    const int height = pixmap->drawable.height;
    BITMAPINFO* info = MakePixmapBitmapInfo(pixmap->drawable.width, height, pixmap->drawable.depth,
                                            pixmap->drawable.bitsPerPixel, nullptr);
    if (bottomUp) info->bmiHeader.biHeight = height;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap || !bits || !pixmap->pixels) {
        if (bitmap) DeleteObject(bitmap);
        return dc;
    }
    // The DIB's rows are as long as the pixmap's; from now on the DIB holds the pixels.
    const int32_t stride = pixmap->stride;
    auto* to = static_cast<uint8_t*>(bits);
    const auto* from = static_cast<const uint8_t*>(pixmap->pixels);
    for (int y = 0; y < height; ++y)
        std::memcpy(to + ptrdiff_t(bottomUp ? height - 1 - y : y) * stride, from + ptrdiff_t(y) * stride,
                    size_t(stride));
    pixmap->pixels = bottomUp ? to + ptrdiff_t(height - 1) * stride : to;
    if (bottomUp) pixmap->stride = -stride;
    device->bitmap = bitmap;
    SelectObject(dc, bitmap);
    return dc;
}

bool PresentLayeredWindow(void* hwnd, xs::PixmapRecord* pixmap) {
    HDC source = GetPixmapDC(pixmap, false);
    if (!hwnd || !source) return false;
    GdiFlush();
    SIZE size{pixmap->drawable.width, pixmap->drawable.height};
    POINT origin{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    return UpdateLayeredWindow(static_cast<HWND>(hwnd), nullptr, nullptr, &size, source, &origin, 0, &blend,
                               ULW_ALPHA) != FALSE;
}

HRGN RegionToHrgn(const xs::Box* boxes, long count, int dx, int dy) {
    if (count < 0) count = 0;
    const size_t bytes = sizeof(RGNDATAHEADER) + size_t(count) * sizeof(RECT);
    alignas(RGNDATA) uint8_t local[1024];
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* buffer = local;
    if (bytes > sizeof local) {
        heap.reset(new (std::nothrow) uint8_t[bytes]);
        if (!heap) return nullptr;
        buffer = heap.get();
    }
    auto* data = reinterpret_cast<RGNDATA*>(buffer);
    auto* rects = reinterpret_cast<RECT*>(data->Buffer);
    RECT bounds{65536, 65536, -65536, -65536};
    for (long i = 0; i < count; ++i) {
        const RECT r{boxes[i].x1 - dx, boxes[i].y1 - dy, boxes[i].x2 - dx, boxes[i].y2 - dy};
        rects[i] = r;
        bounds.left = std::min(bounds.left, r.left);
        bounds.top = std::min(bounds.top, r.top);
        bounds.right = std::max(bounds.right, r.right);
        bounds.bottom = std::max(bounds.bottom, r.bottom);
    }
    data->rdh.dwSize = sizeof(RGNDATAHEADER);
    data->rdh.iType = RDH_RECTANGLES;
    data->rdh.nCount = DWORD(count);
    data->rdh.nRgnSize = DWORD(size_t(count) * sizeof(RECT));
    data->rdh.rcBound = bounds;
    return ExtCreateRegion(nullptr, DWORD(bytes), data);
}

HRGN GetWindowVisibleRgn(xs::WindowRecord* window) {
    xs::Region region;
    xs::RegionInitEmpty(&region);
    HRGN result = nullptr;
    if (WindowVisibleRegion(window, &region) && xs::RegionNotEmpty(&region))
        result = RegionToHrgn(xs::RegionBoxesOrExtents(&region), xs::RegionBoxCount(&region), 0, 0);
    xs::RegionUninit(&region);
    return result;
}

int BlitBitmapTwoColour(HDC dc, int width, int height, xs::DrawableHeader* drawable, COLORREF c0, COLORREF c1) {
    xs::PixmapRecord* pixmap = nullptr;
    if (drawable->type == xs::DrawableWindow) {
        xs::ScreenRecord* screen = drawable->screen;
        if (screen && screen->procs.windowPixmap)
            pixmap = screen->procs.windowPixmap(reinterpret_cast<xs::WindowRecord*>(drawable));
    } else {
        pixmap = reinterpret_cast<xs::PixmapRecord*>(drawable);
    }
    if (!pixmap || !pixmap->pixels || pixmap->drawable.bitsPerPixel != 1) return 0;
    // X bitmaps have their first pixel in bit 0, DIBs in bit 7.
    const int32_t stride = pixmap->stride < 0 ? -pixmap->stride : pixmap->stride;
    const int rows = pixmap->drawable.height;
    const size_t bytes = size_t(stride) * size_t(rows);
    uint8_t local[1024];
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* buffer = local;
    if (bytes > sizeof local) {
        heap.reset(new (std::nothrow) uint8_t[bytes]);
        if (!heap) return 0;
        buffer = heap.get();
    }
    const auto* pixels = static_cast<const uint8_t*>(pixmap->pixels);
    for (int y = 0; y < rows; ++y)
        PixelRoutines.ReverseBitsInBytes(buffer + ptrdiff_t(y) * stride, pixels + ptrdiff_t(y) * pixmap->stride,
                                         stride);
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[256];
    } info{};
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    info.header.biWidth = stride / 4 * 32;
    info.header.biHeight = -rows;
    info.header.biPlanes = 1;
    info.header.biBitCount = 1;
    info.header.biCompression = BI_RGB;
    for (int i = 0; i < 256; ++i) info.colours[i] = RGBQUAD{0, 0, BYTE(i), 0};
    info.colours[0] = RGBQUAD{GetBValue(c0), GetGValue(c0), GetRValue(c0), 0};
    info.colours[1] = RGBQUAD{GetBValue(c1), GetGValue(c1), GetRValue(c1), 0};
    return StretchDIBits(dc, 0, 0, width, height, 0, 0, width, height, buffer, reinterpret_cast<BITMAPINFO*>(&info),
                         DIB_RGB_COLORS, SRCCOPY);
}

}  // namespace kvlc::display
