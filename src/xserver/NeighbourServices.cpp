/*
 * Turns a packed list of box corners into a region, and holds display and GLX flags that start at
 * zero. The corners are put together byte by byte, low byte first, so the list needs no alignment.
 */
#include "xserver/NeighbourServices.h"

#include <cstring>

namespace kvlc::xserver {

int32_t ServerChangeFlag = 0;
int32_t OwnConfigureFlag = 0;
int32_t GlxUsedFlag = 0;
CompositeWindowPrivate* (*CompositePrivateOf)(WindowRecord* window) = nullptr;

void AddDrawableDamage(WindowRecord*, Region*, int, int) {}
void FlushPendingDamage(WindowRecord*) {}
int32_t GlxReadyFlag = 0;

Region* RegionFromBoxList(const uint8_t* bytes, uint32_t length) {
    // Eight bytes make a box: 20 bytes give two, and the last four are ignored.
    uint32_t n = length / 8;
    if (n == 0) return nullptr;
    auto readBox = [&](uint32_t i) {
        Box b;
        const uint8_t* p = bytes + 8 * i;
        b.x1 = int16_t(p[0] | p[1] << 8);
        b.y1 = int16_t(p[2] | p[3] << 8);
        b.x2 = int16_t(p[4] | p[5] << 8);
        b.y2 = int16_t(p[6] | p[7] << 8);
        return b;
    };
    if (n == 1) {
        Box b = readBox(0);
        if (b.x1 >= b.x2 || b.y1 >= b.y2) return RegionAlloc(nullptr, 0);
        return RegionAlloc(&b, 0);
    }
    Region* r = RegionAlloc(nullptr, n);
    // The loop below can write n boxes, so a failed or too small allocation is returned before it.
    if (RegionIsBroken(r) || r->data->size < long(n)) return r;
    long kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        Box b = readBox(i);
        // Empty and inverted boxes are dropped, so kept may end below n.
        if (b.x1 < b.x2 && b.y1 < b.y2) RegionBoxes(r)[kept++] = b;
    }
    r->data->numRects = kept;
    r->extents = EmptyBox;  // unsorted: normalise whatever order the boxes came in
    bool overlap;
    RegionNormalize(r, &overlap);
    return r;
}

void RefreshPointerCursor() {}
void UpdateWindowShapeRgn(WindowRecord*) {}
void FocusTopLevelHwnd(WindowRecord*) {}
int ApplySizeHints(WindowRecord*, int, int, int*, int*) { return 0; }
void RepaintColormapWindows(uint32_t) {}

}  // namespace kvlc::xserver
