/*
 * Copies an area between drawables and finds the part of the destination the source could not
 * supply. CopyWithExposures builds the region to draw, CopyRegionOrdered sorts its boxes for
 * overlap and calls the copy procedure, and HandleCopyExposures then subtracts what the source has
 * from what was asked for, paints a window's background there and returns the rest for graphics
 * exposures. Drawing works in the absolute coordinates of the clip lists; the exposure step takes
 * and returns drawable-relative ones.
 */
#include "xserver/Pixmap.h"
#include "xserver/Screen.h"
#include "xserver/Software.h"
#include "xserver/Window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvlc::xserver {

namespace {

// Above this many boxes a window's graphics exposures are replaced by their bounding box.
constexpr long ExposureBoxLimit = 25;

// The cast relies on the drawable header being the first member of WindowRecord.
WindowRecord* AsWindow(DrawableHeader* d) {
    return d->type == DrawablePixmap ? nullptr : reinterpret_cast<WindowRecord*>(d);
}

// Callers pass the result to RegionFree; a failed copy yields a region marked broken instead of
// null.
Region* NewCopy(const Region* r) {
    Region* copy = RegionAlloc(nullptr, 0);
    if (copy != &BrokenRegion && !RegionCopy(copy, r)) RegionMarkBroken(copy);
    return copy;
}

bool BoxInside(const Region* r, const Box& box) { return RegionContainsRect(r, box) == PIXMAN_REGION_IN; }

}  // namespace

// Two windows are ordered too because they can share the same storage. Negative dy moves pixels
// down, so the bottom goes first; negative dx moves them right, so the right side goes first. With
// boxes A B in one band and C in the next, both negative give C B A.
void CopyRegionOrdered(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, const Region* region, int dx, int dy,
                       CopyProc copyProc, uint32_t bitPlane) {
    const Box* boxes = RegionBoxesOrExtents(region);
    long n = RegionBoxCount(region);
    if (n <= 0) return;
    bool reverse = false, upsideDown = false;
    std::vector<Box> ordered;
    const bool order = src == dst || (src->type != DrawablePixmap && dst->type != DrawablePixmap);
    if (order) {
        try {
            if (dy < 0) {
                upsideDown = true;
                if (n > 1) {
                    ordered.reserve(n);
                    // Bands last to first, boxes of each band left to right.
                    long end = n;
                    while (end > 0) {
                        long start = end - 1;
                        while (start > 0 && boxes[start - 1].y1 == boxes[end - 1].y1) --start;
                        ordered.insert(ordered.end(), boxes + start, boxes + end);
                        end = start;
                    }
                    boxes = ordered.data();
                }
            }
            if (dx < 0) {
                // With dy above 0 each row is read from below the row being written, so its pixels
                // need no reversal.
                reverse = dy <= 0;
                if (n > 1) {
                    // boxes may already point into ordered, so the second order is built apart and
                    // swapped in.
                    std::vector<Box> rev;
                    rev.reserve(n);
                    long i = 0;
                    while (i < n) {
                        long j = i;
                        while (j < n && boxes[j].y1 == boxes[i].y1) ++j;
                        for (long k = j - 1; k >= i; --k) rev.push_back(boxes[k]);
                        i = j;
                    }
                    ordered.swap(rev);
                    boxes = ordered.data();
                }
            }
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    copyProc(src, dst, gc, boxes, int(n), dx, dy, reverse, upsideDown, bitPlane, nullptr);
}

Region* CopyWithExposures(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                          int height, int dstX, int dstY, CopyProc copyProc, uint32_t bitPlane) {
    WindowRecord* dstWin = AsWindow(dst);
    if (dstWin && !IsRealized(dstWin)) return nullptr;
    ScreenRecord* srcScreen = src->screen;
    if (srcScreen && srcScreen->procs.prepareSource)
        srcScreen->procs.prepareSource(src, srcX, srcY, width, height, IncludeInferiorsOf(gc));

    // srcClip is only borrowed; madeClip is set when the region was made here and must be freed.
    // freeSource means the drawable's bounds are the sole limit on reading.
    const Region* srcClip = nullptr;
    Region* madeClip = nullptr;
    bool freeSource = false;
    WindowRecord* srcWin = AsWindow(src);
    if (!srcWin) {
        if (src == dst && !gc->clientClip)
            srcClip = gc->compositeClip;
        else
            freeSource = true;
    } else if (IncludeInferiorsOf(gc)) {
        if (!srcWin->parent && RegionNotEmpty(&srcWin->borderClip))
            freeSource = true;
        else if (src == dst && !gc->clientClip)
            srcClip = gc->compositeClip;
        else
            srcClip = madeClip = WindowUnclippedRegion(srcWin);
    } else {
        srcClip = &srcWin->clipList;
    }

    // HandleCopyExposures takes the untranslated positions.
    const int origSrcX = srcX, origSrcY = srcY, origDstX = dstX, origDstY = dstY;
    srcX += src->x;
    srcY += src->y;
    dstX += dst->x;
    dstY += dst->y;
    const int dx = srcX - dstX, dy = srcY - dstY;
    int bx1 = srcX, by1 = srcY, bx2 = srcX + width, by2 = srcY + height;
    bool inside = true, clippedToComposite = false;
    const Region* cc = gc->compositeClip;
    // Clips to the source, then moves into destination coordinates. With both origins at 0, a
    // pixmap 100 wide, srcX 80, width 40 and dstX 10, dx is 70: the right edge 120 is cut to 100,
    // inside is false, and 80 to 100 becomes 10 to 30.
    if (freeSource) {
        int sx1 = src->x, sy1 = src->y, sx2 = src->x + src->width, sy2 = src->y + src->height;
        inside = bx1 >= sx1 && by1 >= sy1 && bx2 <= sx2 && by2 <= sy2;
        bx1 = std::max(bx1, sx1);
        by1 = std::max(by1, sy1);
        bx2 = std::min(bx2, sx2);
        by2 = std::min(by2, sy2);
        bx1 -= dx, bx2 -= dx, by1 -= dy, by2 -= dy;
        // No data means the composite clip is one rectangle, so min and max replace the region
        // intersection below.
        if (cc && !cc->data) {
            bx1 = std::max<int>(bx1, cc->extents.x1);
            by1 = std::max<int>(by1, cc->extents.y1);
            bx2 = std::min<int>(bx2, cc->extents.x2);
            by2 = std::min<int>(by2, cc->extents.y2);
            clippedToComposite = true;
        }
    }
    Region region;
    // Box holds 16-bit edges; a larger int would wrap.
    auto clamp16 = [](int v) { return int16_t(std::clamp(v, -32768, 32767)); };
    if (bx1 < bx2 && by1 < by2) {
        Box b{clamp16(bx1), clamp16(by1), clamp16(bx2), clamp16(by2)};
        region.extents = b;
        region.data = nullptr;
    } else {
        RegionInitEmpty(&region);
    }
    // Here the box is still in source coordinates, where srcClip is, so it is moved only after the
    // intersection.
    if (!freeSource) {
        if (srcClip && !RegionIntersect(&region, &region, srcClip)) RegionMarkBroken(&region);
        RegionTranslate(&region, -dx, -dy);
    }
    if (!clippedToComposite) {
        if (cc) {
            if (!RegionIntersect(&region, &region, cc)) RegionMarkBroken(&region);
        } else {
            RegionUninit(&region);
            RegionInitEmpty(&region);
        }
    }
    if (RegionNotEmpty(&region) && width && height)
        CopyRegionOrdered(src, dst, gc, &region, dx, dy, copyProc, bitPlane);

    Region* exposed = nullptr;
    // A source read from inside its bounds has nothing missing.
    if (!(freeSource && inside) && (gc->style & GCStyle::Expose))
        exposed = HandleCopyExposures(src, dst, gc, origSrcX, origSrcY, width, height, origDstX, origDstY);
    RegionUninit(&region);
    if (madeClip) RegionFree(madeClip);
    return exposed;
}

Region* HandleCopyExposures(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int sx, int sy, int width,
                            int height, int dstX, int dstY) {
    WindowRecord* dstWin = AsWindow(dst);
    // A window goes on even without graphics exposures, because its background must still be
    // painted.
    if (!GraphicsExposuresOf(gc) && !dstWin) return nullptr;
    auto c16 = [](int v) { return int16_t(std::clamp(v, -32768, 32767)); };
    Box srcBox{c16(sx), c16(sy), c16(sx + width), c16(sy + height)};

    Region* srcClip = nullptr;
    WindowRecord* srcWin = AsWindow(src);
    if (!srcWin) {
        if (sx >= 0 && sy >= 0 && srcBox.x2 <= int(src->width) && srcBox.y2 <= int(src->height)) return nullptr;
        Box b{0, 0, int16_t(src->width), int16_t(src->height)};
        srcClip = RegionAlloc(&b, 0);
    } else {
        Box moved{c16(srcBox.x1 + src->x), c16(srcBox.y1 + src->y), c16(srcBox.x2 + src->x), c16(srcBox.y2 + src->y)};
        if (IncludeInferiorsOf(gc)) {
            srcClip = WindowUnclippedRegion(srcWin);
            if (BoxInside(srcClip, moved)) {
                RegionFree(srcClip);
                return nullptr;
            }
        } else {
            if (BoxInside(&srcWin->clipList, moved)) return nullptr;
            srcClip = NewCopy(&srcWin->clipList);
        }
        RegionTranslate(srcClip, -src->x, -src->y);
    }

    Region* dstClip;
    if (src == dst) {
        // Shared, not copied: the end of the function frees it once.
        dstClip = srcClip;
    } else if (!dstWin) {
        Box b{0, 0, int16_t(dst->width), int16_t(dst->height)};
        dstClip = RegionAlloc(&b, 0);
    } else {
        dstClip = IncludeInferiorsOf(gc) ? WindowUnclippedRegion(dstWin) : NewCopy(&dstWin->clipList);
        RegionTranslate(dstClip, -dst->x, -dst->y);
    }

    Region exposed;
    exposed.extents = srcBox;
    exposed.data = nullptr;
    if (srcBox.x1 >= srcBox.x2 || srcBox.y1 >= srcBox.y2) RegionInitEmpty(&exposed);
    // What remains is the part the source lacks. With a source 100 wide, 80 to 120 less 0 to 100
    // leaves 100 to 120, which a dstX of 10 shifts by 10 - 80 to 30 to 50.
    if (!RegionSubtract(&exposed, &exposed, srcClip)) RegionMarkBroken(&exposed);
    RegionTranslate(&exposed, dstX - sx, dstY - sy);
    if (!RegionIntersect(&exposed, &exposed, dstClip)) RegionMarkBroken(&exposed);
    if (gc->clientClip && !RegionIntersect(&exposed, &exposed, gc->clientClip)) RegionMarkBroken(&exposed);

    bool extents = GraphicsExposuresOf(gc) && RegionBoxCount(&exposed) > ExposureBoxLimit && dstWin;
    // A source rectangle reaching outside the window's shape keeps its exact boxes.
    if (extents && srcWin && srcWin->optional) {
        const Region* shape = srcWin->optional->clipShape ? srcWin->optional->clipShape
                                                          : srcWin->optional->boundingShape;
        if (shape && !BoxInside(shape, srcBox)) extents = false;
    }
    Box expBox = exposed.extents;
    if (extents) RegionReset(&exposed, expBox);

    if (dstWin && BackgroundStateOf(dstWin) != BackgroundNone && RegionNotEmpty(&exposed)) {
        RegionTranslate(&exposed, dst->x, dst->y);
        // The bounding box can cover ground outside the visible region, so painting is clipped
        // again; the plain box is put back afterwards.
        if (extents && !RegionIntersect(&exposed, &exposed, &dstWin->clipList)) RegionMarkBroken(&exposed);
        ScreenRecord* screen = dst->screen;
        if (screen && screen->procs.paintWindowArea) screen->procs.paintWindowArea(dstWin, &exposed, PaintBackground);
        if (extents)
            RegionReset(&exposed, expBox);
        else
            RegionTranslate(&exposed, -dst->x, -dst->y);
    }
    if (dstClip != srcClip) RegionFree(dstClip);
    RegionFree(srcClip);

    if (!GraphicsExposuresOf(gc)) {
        RegionUninit(&exposed);
        return nullptr;
    }
    // The struct copy hands the box data to the result, so exposed is not released on that path.
    // The caller gets the shared BrokenRegion when malloc fails.
    auto* result = static_cast<Region*>(std::malloc(sizeof(Region)));
    if (!result) {
        RegionUninit(&exposed);
        return &BrokenRegion;
    }
    *result = exposed;
    return result;
}

}  // namespace kvlc::xserver
