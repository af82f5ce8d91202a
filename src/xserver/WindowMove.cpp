/*
 * Moves and resizes windows and changes their shape or border, reusing pixels already on the
 * screen where it can. Moving and resizing share one sequence for a viewable window: mark the
 * siblings affected at the old place, change geometry and stacking, mark again at the new place,
 * recompute clips, copy surviving pixels, process exposures, then call the after-recompute hook.
 * Shape and border changes use shorter forms of it. Regions of the old state are saved before
 * recomputation replaces them. InstallWindowMoveProcedures puts the four operations into the
 * screen's table, through which ConfigureWindow reaches them.
 */
#include "xserver/NeighbourServices.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <cstdlib>

namespace kvlc::xserver {

namespace {

using namespace WindowState;

ScreenProcedures* Procs(WindowRecord* w) { return &w->drawable.screen->procs; }

// The caller owns the copy and frees it. Failure shows as a broken region, not as null, so callers
// can pass the result straight on.
Region* NewRegionCopy(const Region* r) {
    Region* copy = RegionAlloc(nullptr, 0);
    if (copy != &BrokenRegion && !RegionCopy(copy, r)) RegionMarkBroken(copy);
    return copy;
}

Region* NewDifference(const Region* a, const Region* b) {
    Region* r = RegionAlloc(nullptr, 0);
    if (r != &BrokenRegion && !RegionSubtract(r, a, b)) RegionMarkBroken(r);
    return r;
}

void Check(Region* r, bool ok) {
    if (!ok) RegionMarkBroken(r);
}

void AfterRecompute(ScreenProcedures* p, WindowRecord* parent, WindowRecord* child, int kind) {
    if (p->afterRecomputeClips) p->afterRecomputeClips(parent, child, kind);
}

}  // namespace

// x and y are the outer corner relative to the parent. The border width is read from the window,
// so a caller that changes it as well must store it first.
void SlideWindow(WindowRecord* w, int x, int y, WindowRecord* nextSibling, int kind) {
    WindowRecord* parent = w->parent;
    if (!parent) return;
    ScreenProcedures* p = Procs(w);
    const bool wasViewable = IsViewable(w);
    const int oldX = w->drawable.x, oldY = w->drawable.y, bw = w->borderWidth;
    Region* oldRegion = nullptr;
    WindowRecord* layer = w;
    bool anyMarked = false;
    if (wasViewable) {
        // Saved now because recomputeClips replaces borderClip, while moveWindowBits needs to know
        // what was visible at the old place.
        oldRegion = NewRegionCopy(&w->borderClip);
        anyMarked = p->markOverlappedSiblings(w, w, &layer);
    }
    w->originX = int16_t(x + bw);
    w->originY = int16_t(y + bw);
    w->drawable.x = int16_t(parent->drawable.x + x + bw);
    w->drawable.y = int16_t(parent->drawable.y + y + bw);
    UpdateWindowSizeRegion(w);
    UpdateBorderSizeRegion(w);
    if (p->windowMoved) p->windowMoved(w, w->drawable.x, w->drawable.y);
    WindowRecord* firstChange = RestackWindowBefore(w, nextSibling);
    RepositionChildren(w, w->drawable.x - oldX, w->drawable.y - oldY, 0, 0);
    if (wasViewable) {
        // The first marking covered the old position; this one covers the siblings at the new
        // position and in the new stacking order.
        anyMarked |= p->markOverlappedSiblings(w, layer != w ? layer : firstChange, nullptr);
        if (anyMarked) {
            p->recomputeClips(layer->parent, nullptr, kind);
            // The copy needs the new clips, and it comes before exposures are processed so that
            // painting does not overwrite pixels still to be moved.
            if (p->moveWindowBits) p->moveWindowBits(w, oldX, oldY, oldRegion);
            RegionFree(oldRegion);
            p->processExposures(layer->parent);
            AfterRecompute(p, layer->parent, nullptr, kind);
        } else {
            RegionFree(oldRegion);
        }
    }
    if (IsRealized(w)) RefreshPointerCursor();
}

// Sorts the old visible pixels into buckets by gravity, since each gravity moves by its own
// distance, then copies bucket after bucket in rising order. Children go by window gravity, the
// window's own contents by bit gravity. What no bucket could save is left in the exposed regions.
void DefaultMoveResizeWindow(WindowRecord* w, int x, int y, int width, int height, WindowRecord* nextSibling) {
    WindowRecord* parent = w->parent;
    if (!parent) return;
    ScreenProcedures* p = Procs(w);
    const bool wasViewable = IsViewable(w);
    const int oldX = w->drawable.x, oldY = w->drawable.y;
    const int oldW = w->drawable.width, oldH = w->drawable.height, bw = w->borderWidth;
    const int newX = parent->drawable.x + x + bw, newY = parent->drawable.y + y + bw;
    const int bitGravity = BitGravityOf(w);
    Region* buckets[11] = {};
    Region* oldRegion = nullptr;
    Region* oldWinClip = nullptr;
    Region* borderVisible = nullptr;
    WindowRecord* layer = w;
    bool anyMarked = false;
    if (wasViewable) {
        // The part of the old inside that can still serve as a copy source; it shrinks as buckets
        // are copied.
        oldRegion = NewRegionCopy(&w->winSize);
        for (WindowRecord* c = w->firstChild; c; c = c->nextSib) {
            int g = WinGravityOf(c);
            if (g != 0) {
                if (!buckets[g]) {
                    buckets[g] = NewRegionCopy(&c->borderClip);
                } else {
                    Check(buckets[g], RegionUnion(buckets[g], buckets[g], &c->borderClip));
                }
            } else {
                // Gravity 0 keeps no pixels: the child is unmapped, so it gets no bucket.
                if (IsMapped(c) && c->parent) {
                    c->hostFlags &= ~(1u << 27);
                    ServerChangeFlag = 1;
                    c->state &= ~Mapped;
                    if (IsRealized(c)) UnrealizeWindowTree(c, true);
                    ServerChangeFlag = 0;
                }
                anyMarked = true;
            }
        }
        anyMarked |= p->markOverlappedSiblings(w, w, &layer);
        // With bit gravity 0 the contents are given up and the whole new clip list stays exposed.
        if (bitGravity != 0) oldWinClip = NewRegionCopy(&w->clipList);
        bool shrunk = oldH > height || oldW > width;
        bool moved = newX != oldX || newY != oldY;
        if ((oldW != width || oldH != height) && HasBorder(w)) {
            // A pixmap border on a window that also moved is recorded as an empty region, so none
            // of it counts as visible before.
            if ((w->state & BorderIsPixel) || !moved)
                borderVisible = (shrunk || moved) ? NewDifference(&w->borderClip, &w->winSize)
                                                  : NewRegionCopy(&w->borderClip);
            else
                borderVisible = RegionAlloc(nullptr, 0);
        }
    }
    w->originX = int16_t(x + bw);
    w->originY = int16_t(y + bw);
    w->drawable.width = uint16_t(width);
    w->drawable.height = uint16_t(height);
    w->drawable.x = int16_t(newX);
    w->drawable.y = int16_t(newY);
    UpdateWindowSizeRegion(w);
    UpdateBorderSizeRegion(w);
    const int dw = int16_t(width - oldW), dh = int16_t(height - oldH);
    RepositionChildren(w, newX - oldX, newY - oldY, dw, dh);
    if (p->windowMoved) p->windowMoved(w, newX, newY);
    WindowRecord* firstChange = RestackWindowBefore(w, nextSibling);
    Region scratch;
    RegionInitEmpty(&scratch);
    PendingValidation* rec = nullptr;
    if (wasViewable) {
        anyMarked |= p->markOverlappedSiblings(w, layer != w ? layer : firstChange, nullptr);
        // The record takes over borderVisible; the local pointer is cleared so that the cleanup
        // below does not free it as well.
        if ((rec = ValidationRecord(w))) {
            rec->resized = 1;
            if (rec->borderVisible) RegionFree(rec->borderVisible);
            rec->borderVisible = borderVisible;
            borderVisible = nullptr;
        }
        if (anyMarked) p->recomputeClips(layer->parent, firstChange, ClipKindOther);
        // Starts from everything visible; the pixels saved by bit gravity are taken off in the
        // copy loop.
        if ((rec = ValidationRecord(w))) Check(&rec->exposed, RegionCopy(&rec->exposed, &w->clipList));
    }
    if (borderVisible) RegionFree(borderVisible);
    int nx, ny;
    ApplyGravity(newX, newY, oldX, oldY, dw, dh, bitGravity, &nx, &ny);
    if (wasViewable) {
        if (HasBorder(w)) {
            int shiftX = 0, shiftY = 0;
            // The buckets are in old coordinates and winSize in new ones, so winSize is shifted
            // back for each gravity, moving only by the difference from the last shift. With x
            // unchanged at 100 and dw 40, gravity 2 needs -20 and gravity 3 needs -40, so the
            // second step is another -20.
            for (int g = 0; g <= 10; ++g) {
                if (!buckets[g]) continue;
                ApplyGravity(newX, newY, oldX, oldY, dw, dh, g, &nx, &ny);
                RegionTranslate(&w->winSize, (oldX - nx) - shiftX, (oldY - ny) - shiftY);
                shiftX = oldX - nx;
                shiftY = oldY - ny;
                Check(buckets[g], RegionIntersect(buckets[g], buckets[g], &w->winSize));
            }
            RegionTranslate(&w->winSize, -shiftX, -shiftY);
        }
        if (oldWinClip) {
            RegionTranslate(oldWinClip, nx - oldX, ny - oldY);
            Check(oldWinClip, RegionIntersect(oldWinClip, oldWinClip, &w->clipList));
            // Higher gravities are copied later. Their source areas are left out of the contents'
            // destination, or this copy would overwrite pixels still waiting to be moved.
            for (int g = bitGravity + 1; g <= 10; ++g)
                if (buckets[g]) Check(oldWinClip, RegionSubtract(oldWinClip, oldWinClip, buckets[g]));
            RegionTranslate(oldWinClip, oldX - nx, oldY - ny);
            // Either way oldWinClip's ownership ends here: it is merged and freed, or becomes the
            // bucket.
            if (buckets[bitGravity]) {
                Check(buckets[bitGravity], RegionUnion(buckets[bitGravity], buckets[bitGravity], oldWinClip));
                RegionFree(oldWinClip);
            } else {
                buckets[bitGravity] = oldWinClip;
            }
            oldWinClip = nullptr;
        }
        Region* destClip = nullptr;
        for (int g = 0; g <= 10; ++g) {
            Region* bucket = buckets[g];
            if (!bucket) continue;
            ApplyGravity(newX, newY, oldX, oldY, dw, dh, g, &nx, &ny);
            // The old corner that makes the copy distance right for this gravity. With x unchanged
            // at 100 and dw 40, gravity 3 gives nx 140 and corner 60, so the pixels travel 40 to
            // the right.
            int cornerX = oldX + newX - nx, cornerY = oldY + newY - ny;
            Check(bucket, RegionIntersect(bucket, bucket, oldRegion));
            // destClip gathers the areas already written. Shifted into this bucket's source
            // coordinates, it removes pixels that an earlier copy has replaced.
            if (destClip) {
                RegionTranslate(destClip, cornerX - newX, cornerY - newY);
                Check(bucket, RegionSubtract(bucket, bucket, destClip));
                RegionTranslate(destClip, newX - cornerX, newY - cornerY);
            }
            if ((cornerX != newX || cornerY != newY || IsRedirected(w)) && p->moveWindowBits)
                p->moveWindowBits(w, cornerX, cornerY, bucket);
            Check(oldRegion, RegionSubtract(oldRegion, oldRegion, bucket));
            for (WindowRecord* c = w->firstChild; c; c = c->nextSib) {
                if (WinGravityOf(c) != g) continue;
                // The bucket is compared with new clips from here on, so it has to be at its
                // destination by now.
                Check(&scratch, RegionIntersect(&scratch, &c->borderClip, bucket));
                for (WindowRecord* d = c; d;) {
                    PendingValidation* v = ValidationRecord(d);
                    bool descend = v && !IsRedirected(d);
                    if (descend) {
                        // Only what the copy did not bring along remains to be painted, for the
                        // inside and then for the border.
                        Check(&v->exposed, RegionSubtract(&v->exposed, &d->clipList, &scratch));
                        Check(&v->borderExposed, RegionSubtract(&v->borderExposed, &d->borderClip, &d->winSize));
                        Check(&v->borderExposed, RegionSubtract(&v->borderExposed, &v->borderExposed, &scratch));
                    }
                    if (descend && d->firstChild) {
                        d = d->firstChild;
                        continue;
                    }
                    while (d != c && !d->nextSib) d = d->parent;
                    d = d == c ? nullptr : d->nextSib;
                }
            }
            if (g == bitGravity && (rec = ValidationRecord(w)))
                Check(&rec->exposed, RegionSubtract(&rec->exposed, &rec->exposed, bucket));
            // The first bucket becomes destClip and later ones are merged into it and freed.
            // Clearing the slot keeps the final cleanup from freeing a region twice.
            if (!destClip) {
                destClip = bucket;
            } else {
                Check(destClip, RegionUnion(destClip, destClip, bucket));
                RegionFree(bucket);
            }
            buckets[g] = nullptr;
        }
        RegionFree(oldRegion);
        if (destClip) RegionFree(destClip);
        if (anyMarked) {
            p->processExposures(layer->parent);
            AfterRecompute(p, layer->parent, firstChange, ClipKindOther);
        }
    }
    RegionUninit(&scratch);
    for (Region* b : buckets)
        if (b) RegionFree(b);
    if (oldWinClip) RegionFree(oldWinClip);
    if (IsRealized(w)) RefreshPointerCursor();
}

void ApplyWindowShape(WindowRecord* w, int kind) {
    ScreenProcedures* p = Procs(w);
    // Kind 2 leaves the clips alone and at most refreshes the cursor.
    if (kind != 2) {
        bool viewable = IsViewable(w), anyMarked = false;
        WindowRecord* layer = w;
        if (viewable) {
            anyMarked = p->markOverlappedSiblings(w, w, &layer);
            if (PendingValidation* v = ValidationRecord(w)) {
                if (HasBorder(w)) {
                    if (v->borderVisible) RegionFree(v->borderVisible);
                    // Taken before the regions are rebuilt, while borderClip and winSize still
                    // describe the old shape.
                    v->borderVisible = NewDifference(&w->borderClip, &w->winSize);
                }
                v->resized = 1;
            }
        }
        UpdateWindowSizeRegion(w);
        UpdateBorderSizeRegion(w);
        // All zeros: the children stay where they are, but their regions are rebuilt.
        RepositionChildren(w, 0, 0, 0, 0);
        if (viewable) {
            anyMarked |= p->markOverlappedSiblings(w, w, nullptr);
            if (anyMarked) {
                p->recomputeClips(layer->parent, nullptr, ClipKindOther);
                UpdateWindowShapeRgn(w);
                p->processExposures(layer->parent);
                AfterRecompute(p, layer->parent, nullptr, ClipKindOther);
            }
        }
    }
    if (IsRealized(w)) RefreshPointerCursor();
}

// The inside stays where it is and the border grows or shrinks around it, which is why
// ConfigureWindow calls this only when the inside corner does not move.
void ChangeBorderWidth(WindowRecord* w, int width) {
    int old = w->borderWidth;
    if (old == width) return;
    ScreenProcedures* p = Procs(w);
    bool hadBorder = HasBorder(w), viewable = IsViewable(w), anyMarked = false;
    WindowRecord* layer = w;
    // Marking has to happen while the border is at its larger width, or siblings beneath the
    // changed strip would be missed. Going from 5 to 2 marks first and then stores the width;
    // going from 2 to 5 stores first.
    if (viewable && width < old) {
        anyMarked = p->markOverlappedSiblings(w, w, &layer);
        w->borderWidth = uint16_t(width);
        UpdateBorderSizeRegion(w);
    } else {
        w->borderWidth = uint16_t(width);
        UpdateBorderSizeRegion(w);
        if (viewable && width > old) {
            anyMarked = p->markOverlappedSiblings(w, w, &layer);
            PendingValidation* v = ValidationRecord(w);
            // borderClip has not been recomputed yet, so the difference is still the old border.
            if (v && hadBorder) {
                if (v->borderVisible) RegionFree(v->borderVisible);
                v->borderVisible = NewDifference(&w->borderClip, &w->winSize);
            }
        }
    }
    if (anyMarked) {
        p->recomputeClips(layer->parent, layer, ClipKindOther);
        p->processExposures(layer->parent);
        AfterRecompute(p, layer->parent, layer, ClipKindOther);
    }
    if (IsRealized(w)) RefreshPointerCursor();
}

void InstallWindowMoveProcedures(ScreenRecord* screen) {
    ScreenProcedures& p = screen->procs;
    p.slideWindow = SlideWindow;
    p.moveResizeWindow = DefaultMoveResizeWindow;
    p.shapeChanged = ApplyWindowShape;
    p.borderWidthChanged = ChangeBorderWidth;
}

}  // namespace kvlc::xserver
