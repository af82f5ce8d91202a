/*
 * Creates, releases and recycles pixmaps. A software pixmap is one zeroed heap block holding the
 * record, its private area and the pixel rows, so one free returns it all. Releases normally go
 * through the screen's own procedure, which lets a screen substitute another implementation, and
 * fall back to the software release. The scratch functions keep at most one idle pixmap on the
 * screen, and a borrower gets it back into circulation by returning it.
 */
#include "xserver/Pixmap.h"

#include "xserver/Privates.h"
#include "xserver/Screen.h"

#include <cstdlib>
#include <cstring>

namespace kvlc::xserver {

namespace {

// Prefers the size stored on the screen. When that is zero or there is no screen, it adds the
// private total to the record and rounds up to a multiple of 4.
uint32_t RecordSize(ScreenRecord* screen) {
    uint32_t size = screen ? screen->pixmapRecordSize : 0;
    if (size == 0) size = (sizeof(PixmapRecord) + PrivateTotal(PrivatePixmap, screen) + 3) & ~3u;
    return size;
}

}  // namespace

PixmapRecord* SoftwareNewPixmap(ScreenRecord* screen, int width, int height, int depth, uint32_t usageHint) {
    if (depth < 0 || depth > 32 || width < 0 || height < 0) return nullptr;
    int bpp = PixmapFormats[depth].bitsPerPixel;
    if (bpp <= 0) return nullptr;
    // Rows are padded to whole 32-bit words: width 33 at 1 bit per pixel gives (33 + 31) / 32 = 2
    // words, so 8 bytes. The 64-bit arithmetic keeps a huge width from wrapping before the limit
    // check.
    uint64_t stride = 4 * ((uint64_t(width) * bpp + 31) / 32);
    if (stride > uint64_t(MaxPixmapStride) || height > MaxPixmapHeight) return nullptr;
    uint32_t base = RecordSize(screen);
    // Places the pixels at an offset divisible by 8: a base of 100 gets 4 bytes of padding and
    // they start at 104.
    uint32_t padding = base % 8 ? 8 - base % 8 : 0;
    uint64_t size = uint64_t(base) + padding + stride * uint64_t(height);
    if (size > 0xffffffffull) return nullptr;
    auto* bytes = static_cast<char*>(std::calloc(1, size));
    if (!bytes) return nullptr;
    auto* pixmap = reinterpret_cast<PixmapRecord*>(bytes);
    CountScreenObject(PrivatePixmap, screen);
    pixmap->privateArea = PrivateTotal(PrivatePixmap, screen) ? bytes + sizeof(PixmapRecord) : nullptr;
    DrawableHeader& d = pixmap->drawable;
    d.type = DrawablePixmap;
    d.klass = 0;
    d.depth = uint8_t(depth);
    d.bitsPerPixel = uint8_t(bpp);
    d.id = 0;
    d.x = d.y = 0;
    d.width = uint16_t(width);
    d.height = uint16_t(height);
    d.screen = screen;
    d.serialNumber = NextSerialNumber();
    pixmap->pixels = bytes + base + padding;
    pixmap->usageHint = usageHint;
    pixmap->stride = int32_t(stride);
    pixmap->refCount = 1;
    pixmap->screenX = pixmap->screenY = 0;
    return pixmap;
}

bool SoftwareReleasePixmap(PixmapRecord* pixmap) {
    if (!pixmap) return true;
    if (--pixmap->refCount > 0) return true;
    CountObjectFreed(PrivatePixmap, pixmap->drawable.screen);
    std::free(pixmap);
    return true;
}

void ReleasePixmapOf(ScreenRecord* screen, PixmapRecord* pixmap) {
    if (!pixmap) return;
    if (screen && screen->procs.releasePixmap)
        screen->procs.releasePixmap(pixmap);
    else
        SoftwareReleasePixmap(pixmap);
}

int ReleasePixmapResource(void* value, ResourceId) {
    auto* pixmap = static_cast<PixmapRecord*>(value);
    if (pixmap) ReleasePixmapOf(pixmap->drawable.screen, pixmap);
    return Success;
}

void PixmapResourceSize(void* value, ResourceId, ResourceSizes* out) {
    auto* p = static_cast<PixmapRecord*>(value);
    // A zero count has to leave here, because the count divides the byte total below.
    if (!p || p->refCount == 0) {
        *out = ResourceSizes{0, 0, 0};
        return;
    }
    int64_t bytes = int64_t(p->drawable.bitsPerPixel / 8) * p->drawable.width * p->drawable.height;
    out->resourceBytes = int32_t(bytes);
    out->pixmapBytes = int32_t(bytes / p->refCount);
    out->referenceCount = p->refCount;
}

void SoftwareBestTileSize(int kind, uint16_t* width, uint16_t* height, ScreenRecord* screen) {
    if (kind == 0) {
        if (screen && *width > uint16_t(screen->width)) *width = uint16_t(screen->width);
        if (screen && *height > uint16_t(screen->height)) *height = uint16_t(screen->height);
        return;
    }
    uint16_t w = *width;
    // w & (w - 1) is non-zero when w is not a power of two, so 20 becomes 32. Widths of 32 and
    // above, and the height, stay as asked.
    if (w > 0 && w < 32 && (w & (w - 1))) {
        uint16_t p = 1;
        while (p < w) p <<= 1;
        *width = p;
    }
}

// Empties the slot while the pixmap is out, so a nested request creates another one instead of
// sharing it. The header call then gives it its size and pixels; if that fails, the pixmap is
// released and null is returned.
PixmapRecord* AcquireScratchPixmap(ScreenRecord* screen, int width, int height, int depth, int bitsPerPixel, int stride,
                                   void* pixels) {
    PixmapRecord* pixmap = screen->scratchPixmap;
    if (pixmap) {
        screen->scratchPixmap = nullptr;
    } else {
        pixmap = screen->procs.newPixmap ? screen->procs.newPixmap(screen, 0, 0, depth, 0) : nullptr;
        if (!pixmap) return nullptr;
    }
    if (!screen->procs.setPixmapHeader ||
        !screen->procs.setPixmapHeader(pixmap, width, height, depth, bitsPerPixel, stride, pixels)) {
        if (screen->procs.releasePixmap) screen->procs.releasePixmap(pixmap);
        return nullptr;
    }
    return pixmap;
}

// The slot holds one pixmap, so one returned while it is occupied is released.
void ReturnScratchPixmap(ScreenRecord* screen, PixmapRecord* pixmap) {
    if (!pixmap) return;
    if (!screen->scratchPixmap)
        screen->scratchPixmap = pixmap;
    else if (screen->procs.releasePixmap)
        screen->procs.releasePixmap(pixmap);
}

}  // namespace kvlc::xserver
