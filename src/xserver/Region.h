// Regions: sets of pixels as y-x banded lists of non-overlapping boxes.
//
// The records are pixman's 16-bit region types, so pixman's set operations work on them
// directly. Allocation failures turn a region into the broken region, which reads as empty.
#pragma once

#include <pixman.h>

#include <cstdint>
#include <cstdlib>

namespace kvlc::xserver {

using Box = pixman_box16_t;
using Region = pixman_region16_t;
using RegionData = pixman_region16_data_t;

// X11 rectangle: i16 x, i16 y, u16 width, u16 height.
struct XRectangle {
    int16_t x, y;
    uint16_t width, height;
};

// Shared markers: never freed (size 0), never written.
extern const Box EmptyBox;
extern RegionData EmptyRegionData;
extern RegionData BrokenRegionData;
extern Region BrokenRegion;

// X11 clip-rectangle ordering that means "already banded".
constexpr int YXBanded = 18;
// A requested box capacity at or above this counts as an allocation failure.
constexpr uint32_t MaxRegionBoxes = 0xffffffe;

inline Box* RegionBoxes(const Region* r) { return reinterpret_cast<Box*>(r->data + 1); }
inline long RegionBoxCount(const Region* r) { return r->data ? r->data->numRects : 1; }
// The boxes of a region: its extents when it has no box data.
inline const Box* RegionBoxesOrExtents(const Region* r) { return r->data ? RegionBoxes(r) : &r->extents; }

Region* RegionAlloc(const Box* box, uint32_t n);
void RegionFree(Region* region);
bool RegionMarkBroken(Region* region);
bool RegionGrowBoxes(Region* region, uint32_t n);
bool RegionAppendBoxes(Region* destination, const Region* source);
void SortBoxesYX(Box* boxes, long count);
bool RegionNormalize(Region* region, bool* overlap);
Region* RegionFromRectangles(uint32_t count, const XRectangle* rectangles, int ordering);

// Internal steps of normalisation, exposed for tests.
long RegionCoalesce(Region* region, long previousStart, long currentStart);
bool RegionAppendNonOverlap(Region* region, const Box* first, const Box* end, int y1, int y2);
bool RegionOpUnion(Region* result, const Region* a, const Region* b, bool* overlap);

inline void RegionInitEmpty(Region* r) {
    r->extents = EmptyBox;
    r->data = &EmptyRegionData;
}
// Frees allocated box data (never a size-0 marker); the data pointer is left dangling.
inline void RegionFreeData(Region* r) {
    if (r->data && r->data->size) std::free(r->data);
}
inline void RegionReset(Region* r, const Box& box) {
    RegionFreeData(r);
    r->extents = box;
    r->data = nullptr;
}
inline void RegionUninit(Region* r) { RegionFreeData(r); }
inline bool RegionIsBroken(const Region* r) { return r->data == &BrokenRegionData; }
inline bool RegionNotEmpty(const Region* r) { return !r->data || r->data->numRects > 0; }

// Set operations and tests, taken from pixman.
inline bool RegionCopy(Region* dst, const Region* src) { return pixman_region_copy(dst, const_cast<Region*>(src)); }
inline bool RegionUnion(Region* dst, const Region* a, const Region* b) {
    return pixman_region_union(dst, const_cast<Region*>(a), const_cast<Region*>(b));
}
inline bool RegionIntersect(Region* dst, const Region* a, const Region* b) {
    return pixman_region_intersect(dst, const_cast<Region*>(a), const_cast<Region*>(b));
}
inline bool RegionSubtract(Region* dst, const Region* a, const Region* b) {
    return pixman_region_subtract(dst, const_cast<Region*>(a), const_cast<Region*>(b));
}
inline void RegionTranslate(Region* r, int dx, int dy) { pixman_region_translate(r, dx, dy); }
inline bool RegionContainsPoint(const Region* r, int x, int y) {
    return pixman_region_contains_point(const_cast<Region*>(r), x, y, nullptr);
}
inline pixman_region_overlap_t RegionContainsRect(const Region* r, const Box& box) {
    return pixman_region_contains_rectangle(const_cast<Region*>(r), const_cast<Box*>(&box));
}

// A new region from consecutive 8-byte boxes (i16 x1, y1, x2, y2; empty boxes dropped), or null
// when there are none.
Region* RegionFromBoxList(const uint8_t* bytes, uint32_t length);

}  // namespace kvlc::xserver
