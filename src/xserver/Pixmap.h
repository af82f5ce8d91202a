// Pixmaps: the memory every pixel of the core lives in.
#pragma once

#include "xserver/Drawable.h"
#include "xserver/Resource.h"

#include <cstdint>

namespace kvlc::xserver {

struct PixmapRecord {
    DrawableHeader drawable;
    void* privateArea;
    int32_t refCount;
    int32_t stride;  // bytes per row, a multiple of 4
    void* pixels;
    int16_t screenX, screenY;
    uint32_t usageHint;
};

// Largest row and height a pixmap may have.
constexpr int32_t MaxPixmapStride = 0x1fffc;
constexpr int32_t MaxPixmapHeight = 0x7fff;

// Delete and size functions of the pixmap resource type.
int ReleasePixmapResource(void* pixmap, ResourceId id);
void PixmapResourceSize(void* pixmap, ResourceId id, ResourceSizes* out);

// Software screen procedures.
PixmapRecord* SoftwareNewPixmap(ScreenRecord* screen, int width, int height, int depth, uint32_t usageHint);
bool SoftwareReleasePixmap(PixmapRecord* pixmap);
void SoftwareBestTileSize(int kind, uint16_t* width, uint16_t* height, ScreenRecord* screen);
// Releases a pixmap through its screen's releasePixmap (the software release without one).
void ReleasePixmapOf(ScreenRecord* screen, PixmapRecord* pixmap);
PixmapRecord* AcquireScratchPixmap(ScreenRecord* screen, int width, int height, int depth, int bitsPerPixel, int stride,
                                   void* pixels);
void ReturnScratchPixmap(ScreenRecord* screen, PixmapRecord* pixmap);

}  // namespace kvlc::xserver
