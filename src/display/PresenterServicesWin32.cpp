// Win32: the presenter's services beyond the box transfer: pixmaps with a DC of their own,
// layered windows presented whole, X regions as GDI regions and two-colour bitmaps.
#include "display/PresenterWin32.h"

#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "media/PixelRoutines.h"
#include "xserver/Screen.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace kvlc::display {

namespace xs = kvlc::xserver;

// The DC goes first, because a bitmap cannot be deleted while it is selected into a DC.
void ReleasePixmapDC(void* dc, void* bitmap) {
    if (dc) DeleteDC(static_cast<HDC>(dc));
    if (bitmap) DeleteObject(static_cast<HBITMAP>(bitmap));
}

// Makes the DC on the first call and returns the same one afterwards, so `bottomUp` counts only on
// that first call. The DC belongs to the pixmap's device record; callers do not delete it.
HDC GetPixmapDC(xs::PixmapRecord* pixmap, bool bottomUp) {
    PixmapDevice* device = PixmapDeviceOf(pixmap);
    if (!device) return nullptr;
    if (device->dc) return static_cast<HDC>(device->dc);
    xs::WindowRecord* root = xs::CurrentRootWindow;
    HDC dc = CreateCompatibleDC(root ? static_cast<HDC>(root->hdc) : nullptr);
    if (!dc) return nullptr;
    // Stored before the bitmap is tried: if no DIB can be made, the DC is still kept and returned,
    // and the pixmap's pixels stay where they are.
    device->dc = dc;
    const int height = pixmap->drawable.height;
    BITMAPINFO* info = MakePixmapBitmapInfo(pixmap->drawable.width, height, pixmap->drawable.depth,
                                            pixmap->drawable.bitsPerPixel, nullptr);
    // A positive height makes a DIB whose first row in memory is the bottom one.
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
    // pixels keeps pointing at the top row in both layouts. With 100 rows of 400 bytes bottom-up
    // it is bits + 39600, and the stride of -400 leads down to row 99 at bits. Code that steps by
    // the stride needs no special case.
    pixmap->pixels = bottomUp ? to + ptrdiff_t(height - 1) * stride : to;
    if (bottomUp) pixmap->stride = -stride;
    device->bitmap = bitmap;
    SelectObject(dc, bitmap);
    return dc;
}

bool PresentLayeredWindow(void* hwnd, xs::PixmapRecord* pixmap) {
    HDC source = GetPixmapDC(pixmap, false);
    if (!hwnd || !source) return false;
    // GDI batches its drawing, so pending calls have to finish before the DIB's contents are used.
    GdiFlush();
    SIZE size{pixmap->drawable.width, pixmap->drawable.height};
    POINT origin{0, 0};
    // The constant alpha of 255 leaves the opacity to each pixel's own alpha, which
    // UpdateLayeredWindow expects already multiplied into the colours.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    return UpdateLayeredWindow(static_cast<HWND>(hwnd), nullptr, nullptr, &size, source, &origin, 0, &blend,
                               ULW_ALPHA) != FALSE;
}

// Moves the boxes by -dx, -dy: an x1 of 150 with dx 100 becomes 50. The caller owns the returned
// region and must be ready for null.
HRGN RegionToHrgn(const xs::Box* boxes, long count, int dx, int dy) {
    if (count < 0) count = 0;
    const size_t bytes = sizeof(RGNDATAHEADER) + size_t(count) * sizeof(RECT);
    // Avoids the heap for small regions: after the 32-byte header there is room for (1024 - 32) /
    // 16 = 62 rectangles.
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
    // Starts inside out, beyond the 16-bit box coordinates, so that the first box replaces all
    // four sides.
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

// Null stands for an empty visible region as well as for a failure; a region that is returned is
// the caller's to delete.
HRGN GetWindowVisibleRgn(xs::WindowRecord* window) {
    xs::Region region;
    xs::RegionInitEmpty(&region);
    HRGN result = nullptr;
    if (WindowVisibleRegion(window, &region) && xs::RegionNotEmpty(&region))
        result = RegionToHrgn(xs::RegionBoxesOrExtents(&region), xs::RegionBoxCount(&region), 0, 0);
    xs::RegionUninit(&region);
    return result;
}

// Returns 0 when the drawable has no 1-bit pixels or memory runs out, otherwise the result of
// StretchDIBits. Bits of 0 are drawn in c0 and bits of 1 in c1.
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
    // The width comes from the stride, not from the drawable, so that the DIB's rows have the
    // buffer's length: 8 bytes give 64 pixels. The surplus pixels on the right are not drawn
    // unless `width` reaches them.
    info.header.biWidth = stride / 4 * 32;
    // A negative height declares the rows top-down, as the buffer holds them.
    info.header.biHeight = -rows;
    info.header.biPlanes = 1;
    info.header.biBitCount = 1;
    info.header.biCompression = BI_RGB;
    for (int i = 0; i < 256; ++i) info.colours[i] = RGBQUAD{0, 0, BYTE(i), 0};
    // COLORREF has red in its lowest byte while RGBQUAD begins with blue, so the parts are taken
    // out one by one.
    info.colours[0] = RGBQUAD{GetBValue(c0), GetGValue(c0), GetRValue(c0), 0};
    info.colours[1] = RGBQUAD{GetBValue(c1), GetGValue(c1), GetRValue(c1), 0};
    // Source and destination have the same size, so nothing is scaled.
    return StretchDIBits(dc, 0, 0, width, height, 0, 0, width, height, buffer, reinterpret_cast<BITMAPINFO*>(&info),
                         DIB_RGB_COLORS, SRCCOPY);
}

}  // namespace kvlc::display
