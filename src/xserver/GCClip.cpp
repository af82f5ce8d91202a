/*
 * Keeps the two clip regions of a GC: the client's own clip, and the composite clip that combines
 * it with what the drawable allows. Setting a clip replaces the client region and marks GCClipMask
 * as changed; ComputeCompositeClip then derives the composite for one drawable. The
 * OwnsCompositeClip bit is shared by these functions and decides whether the composite may be
 * overwritten and freed or is only borrowed from a window.
 */
#include "xserver/Pixmap.h"
#include "xserver/Screen.h"
#include "xserver/Software.h"
#include "xserver/Window.h"

#include <cstdlib>

namespace kvlc::xserver {

namespace {

bool OwnsComposite(const GCRecord* gc) { return gc->style & GCStyle::OwnsCompositeClip; }

// A borrowed composite is only forgotten, since freeing it would destroy the window's clip list.
void FreeOwnedComposite(GCRecord* gc) {
    if (OwnsComposite(gc) && gc->compositeClip) RegionFree(gc->compositeClip);
    gc->compositeClip = nullptr;
    gc->style &= ~GCStyle::OwnsCompositeClip;
}

}  // namespace

void DestroyGCClipState(GCRecord* gc) {
    if (gc->layerPixmap) ReleasePixmapOf(gc->screen, gc->layerPixmap);
    gc->layerPixmap = nullptr;
    FreeOwnedComposite(gc);
}

void ClearGCClip(GCRecord* gc) {
    if (gc->clientClip) RegionFree(gc->clientClip);
    gc->clientClip = nullptr;
}

// Takes over value: the pixmap reference is released, the region kept, or the rectangle array
// freed after conversion, so that array must come from malloc.
void ChangeGCClip(GCRecord* gc, int kind, void* value, int count) {
    if (gc->funcs && gc->funcs->clearClip)
        gc->funcs->clearClip(gc);
    else
        ClearGCClip(gc);
    if (kind == 1) {
        auto* pixmap = static_cast<PixmapRecord*>(value);
        ScreenRecord* screen = gc->screen;
        gc->clientClip = screen && screen->procs.regionFromBitmap ? screen->procs.regionFromBitmap(pixmap)
                                                                  : BitmapToRegion(pixmap);
        ReleasePixmapOf(screen, pixmap);
    } else if (kind == 2) {
        gc->clientClip = static_cast<Region*>(value);
    } else if (kind != 0) {
        gc->clientClip = RegionFromRectangles(uint32_t(count < 0 ? 0 : count), static_cast<XRectangle*>(value), kind);
        std::free(value);
    }
    gc->changes |= GCClipMask;
}

// The source keeps its region, and the copy passes to the destination's setClip. If copying fails,
// the destination gets a region marked broken instead of an unclipped state.
void CopyGCClip(GCRecord* destination, GCRecord* source) {
    if (source->clientClip) {
        Region* copy = RegionAlloc(nullptr, 0);
        if (copy != &BrokenRegion && !RegionCopy(copy, source->clientClip)) RegionMarkBroken(copy);
        destination->funcs->setClip(destination, 2, copy, 0);
    } else {
        destination->funcs->setClip(destination, 0, nullptr, 0);
    }
}

void ComputeCompositeClip(GCRecord* gc, DrawableHeader* drawable) {
    if (drawable->type != DrawablePixmap) {
        auto* window = reinterpret_cast<WindowRecord*>(drawable);
        bool temporary = IncludeInferiorsOf(gc);
        // The unclipped region is a fresh one that must be freed or kept here, while clipList
        // belongs to the window.
        Region* windowRegion = temporary ? WindowUnclippedRegion(window) : &window->clipList;
        if (!gc->clientClip) {
            FreeOwnedComposite(gc);
            gc->compositeClip = windowRegion;
            if (temporary) gc->style |= GCStyle::OwnsCompositeClip;
            return;
        }
        // Moves the client clip into the window's coordinates and back afterwards. With the window
        // at x 100 and a clip origin of 5, a box from 0 to 10 becomes 105 to 115.
        int ox = window->drawable.x + gc->clipOriginX, oy = window->drawable.y + gc->clipOriginY;
        RegionTranslate(gc->clientClip, ox, oy);
        // Only an owned region may serve as the target; writing into a borrowed one would change
        // the window's clip list.
        if (OwnsComposite(gc) && gc->compositeClip && gc->compositeClip != &BrokenRegion) {
            if (!RegionIntersect(gc->compositeClip, windowRegion, gc->clientClip)) RegionMarkBroken(gc->compositeClip);
            if (temporary) RegionFree(windowRegion);
        } else {
            FreeOwnedComposite(gc);
            if (temporary) {
                if (windowRegion != &BrokenRegion && !RegionIntersect(windowRegion, windowRegion, gc->clientClip))
                    RegionMarkBroken(windowRegion);
                gc->compositeClip = windowRegion;
            } else {
                Region* r = RegionAlloc(nullptr, 0);
                if (r != &BrokenRegion && !RegionIntersect(r, &window->clipList, gc->clientClip)) RegionMarkBroken(r);
                gc->compositeClip = r;
            }
        }
        gc->style |= GCStyle::OwnsCompositeClip;
        RegionTranslate(gc->clientClip, -ox, -oy);
        return;
    }
    Box box{drawable->x, drawable->y, int16_t(drawable->x + drawable->width), int16_t(drawable->y + drawable->height)};
    if (OwnsComposite(gc) && gc->compositeClip && gc->compositeClip != &BrokenRegion) {
        RegionReset(gc->compositeClip, box);
    } else {
        FreeOwnedComposite(gc);
        gc->compositeClip = RegionAlloc(&box, 0);
        gc->style |= GCStyle::OwnsCompositeClip;
    }
    if (!gc->clientClip || gc->compositeClip == &BrokenRegion) return;
    Region* cc = gc->compositeClip;
    // Here the composite moves instead of the client clip. For a pixmap 100 wide and a clip origin
    // of 10 it becomes -10 to 90, meets a clip box of 0 to 50, and moves back as 10 to 60.
    if (drawable->x == 0 && drawable->y == 0) {
        RegionTranslate(cc, -gc->clipOriginX, -gc->clipOriginY);
        if (!RegionIntersect(cc, cc, gc->clientClip)) RegionMarkBroken(cc);
        RegionTranslate(cc, gc->clipOriginX, gc->clipOriginY);
    } else {
        int ox = drawable->x + gc->clipOriginX, oy = drawable->y + gc->clipOriginY;
        RegionTranslate(gc->clientClip, ox, oy);
        if (!RegionIntersect(cc, cc, gc->clientClip)) RegionMarkBroken(cc);
        RegionTranslate(gc->clientClip, -ox, -oy);
    }
}

}  // namespace kvlc::xserver
