/*
 * Implements screen procedures of the software layer: finding a window's pixmap, reading pixels
 * back as images or spans, moving a window's bits and tearing the screen down. The link from
 * window to pixmap is one pointer in the window's private area, and the getter, the setter and the
 * window move reach it through the same slot lookup. Reads first resolve the drawable to raw
 * storage, then pass horizontal positions and widths to the blitters in bits, not pixels. A read
 * from a window with an empty border clip returns with the output buffer untouched.
 */
#include "xserver/Picture.h"
#include "xserver/Pixmap.h"
#include "xserver/Screen.h"
#include "xserver/Software.h"
#include "xserver/Window.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kvlc::xserver {

namespace {

// Null until the key is initialized and the window has a private area; the getter then returns
// null and the setter drops the assignment.
PixmapRecord** WindowPixmapSlot(WindowRecord* window) {
    PrivateStorageKey* key = SoftwareWindowKey(window->drawable.screen);
    if (!key || !key->initialized || !window->privateArea) return nullptr;
    return static_cast<PixmapRecord**>(PrivateSlice(window->privateArea, key));
}

bool EmptyWindowBorderClip(DrawableHeader* d) {
    return d->type != DrawablePixmap && !RegionNotEmpty(&reinterpret_cast<WindowRecord*>(d)->borderClip);
}

}  // namespace

PixmapRecord* SoftwareWindowPixmap(WindowRecord* window) {
    PixmapRecord** slot = WindowPixmapSlot(window);
    return slot ? *slot : nullptr;
}

void SoftwareAssignWindowPixmap(WindowRecord* window, PixmapRecord* pixmap) {
    if (PixmapRecord** slot = WindowPixmapSlot(window)) *slot = pixmap;
}

void SoftwareReadImage(DrawableHeader* drawable, int x, int y, int w, int h, int format, uint32_t planeMask,
                       uint8_t* out) {
    if (EmptyWindowBorderClip(drawable) || w <= 0 || h <= 0) return;
    DrawableStorage s;
    if (!LookupDrawableStorage(drawable, &s)) return;
    const uint32_t* src = s.base + ptrdiff_t(y + drawable->y + s.yOffset) * s.stride;
    const int srcX = s.bpp * (x + drawable->x + s.xOffset);
    if (format == 2 || s.bpp == 1) {
        int rowBytes = PixmapBytePad(w, drawable->depth);
        uint32_t pm = WidenPixel(planeMask, s.bpp);
        // The blit leaves bits outside the plane mask as they were in the output, so a partial
        // mask needs a zeroed buffer.
        if (pm != 0xffffffffu) std::memset(out, 0, size_t(rowBytes) * h);
        BlitBits(src, s.stride, srcX, reinterpret_cast<uint32_t*>(out), rowBytes / 4, 0, w * s.bpp, h, 3, pm, s.bpp,
                 false, false);
    } else {
        // One plane becomes a bitmap padded to 32-bit units, so 33 pixels take 2 units a row. The
        // and/xor pairs write 1 where the plane bit is set and 0 elsewhere.
        int units = (w + 31) / 32;
        ExtractPlane(src, s.stride, srcX, s.bpp, reinterpret_cast<uint32_t*>(out), units, 0, w * s.bpp, h, 0,
                     0xffffffffu, 0, 0, planeMask);
    }
}

void SoftwareReadSpans(DrawableHeader* drawable, int, const void* points, const int32_t* widths, int count,
                       uint8_t* out) {
    if (EmptyWindowBorderClip(drawable)) return;
    DrawableStorage s;
    if (!LookupDrawableStorage(drawable, &s)) return;
    const auto* pts = static_cast<const Point16*>(points);
    for (int i = 0; i < count; ++i) {
        int w = widths[i];
        if (w <= 0) continue;
        uintptr_t addr = reinterpret_cast<uintptr_t>(out);
        // The blitter takes 32-bit units, so an unaligned output is rounded down and the rest
        // becomes a bit offset: an address ending in 6 gives a base ending in 4 and dstX 16.
        auto* dst = reinterpret_cast<uint32_t*>(addr & ~uintptr_t(3));
        int dstX = int(addr & 3) * 8;
        BlitBits(s.base + ptrdiff_t(pts[i].y + s.yOffset) * s.stride, s.stride, s.bpp * (pts[i].x + s.xOffset), dst, 0,
                 dstX, w * s.bpp, 1, 3, 0xffffffffu, s.bpp, false, false);
        out += PixmapBytePad(w, drawable->depth);
    }
}

void SoftwareMoveWindowBits(WindowRecord* window, int oldX, int oldY, Region* oldRegion) {
    // The offset leads from the new position back to the old one. A move from x 10 to 30 gives dx
    // -20: the region shifts right by 20 and the copy reads 20 pixels to the left. The caller's
    // oldRegion stays shifted.
    int dx = oldX - window->drawable.x, dy = oldY - window->drawable.y;
    RegionTranslate(oldRegion, -dx, -dy);
    Region dest;
    RegionInitEmpty(&dest);
    if (!RegionIntersect(&dest, &window->borderClip, oldRegion)) RegionMarkBroken(&dest);
    PixmapRecord* pixmap = SoftwareWindowPixmap(window);
    if (pixmap && (pixmap->screenX || pixmap->screenY)) RegionTranslate(&dest, -pixmap->screenX, -pixmap->screenY);
    if (pixmap && RegionNotEmpty(&dest))
        CopyRegionOrdered(&pixmap->drawable, &pixmap->drawable, nullptr, &dest, dx, dy, CopyBoxes, 0);
    RegionUninit(&dest);
}

bool SoftwareShutdownScreen(ScreenRecord* screen) {
    FreeVisualsAndDepths(screen);
    if (auto* pixmap = static_cast<PixmapRecord*>(screen->screenPixmapOrSetup)) {
        CountObjectFreed(PrivatePixmap, screen);
        std::free(pixmap);
        screen->screenPixmapOrSetup = nullptr;
    }
    DestroyGlyphCache();
    return true;
}

}  // namespace kvlc::xserver
