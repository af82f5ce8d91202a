/*
 * Recomputes which parts of a window's children are visible after the window tree changes.
 * Affected windows must be marked before they move, since marking records their old position in
 * valdata; RecomputeClipTree then runs on the parent. It pools the area the marked children held
 * with the parent's own and hands it out from the first child down, and ComputeWindowClips does
 * the same inside each subtree. The results are clipList and borderClip, with newly visible areas
 * left in valdata. A failed region operation marks its result broken instead of stopping the pass.
 */
#include "foundation/util/AppliedSettings.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <algorithm>
#include <cstdlib>

namespace kvlc::xserver {

namespace {

using namespace WindowState;

ScreenProcedures* Procs(WindowRecord* w) { return w->drawable.screen ? &w->drawable.screen->procs : nullptr; }

void ClipChanged(WindowRecord* w, int dx, int dy) {
    ScreenProcedures* p = Procs(w);
    if (p && p->clipChanged) p->clipChanged(w, dx, dy);
}

bool OverlayTransparent(const WindowRecord* c) {
    return AppliedSettings.overlaySupport && c->parent && OverlayLevel(c) != OverlayLevel(c->parent);
}

// True for windows that take no area from their parent or the siblings below: redirect value 2, or
// an overlay level unlike the parent's.
bool ClipTransparent(const WindowRecord* c) { return ((c->state & RedirectMask) >> 25) == 2 || OverlayTransparent(c); }

// Stores a failed operation in the region itself, where later RegionIsBroken tests can find it.
void Check(Region* r, bool ok) {
    if (!ok) RegionMarkBroken(r);
}

// The overlap tests and clips rely on these two regions, so broken ones are rebuilt first.
void RepairRegions(WindowRecord* w) {
    if (RegionIsBroken(&w->winSize)) UpdateWindowSizeRegion(w);
    if (RegionIsBroken(&w->borderSize)) UpdateBorderSizeRegion(w);
}

void FreeBorderVisible(PendingValidation* v) {
    if (v && v->borderVisible) {
        RegionFree(v->borderVisible);
        v->borderVisible = nullptr;
    }
}

// True when `a` lies above `b` on the screen (smaller y, or equal y and smaller x).
bool LiesAbove(const WindowRecord* a, const WindowRecord* b) {
    return a->drawable.y < b->drawable.y || (a->drawable.y == b->drawable.y && a->drawable.x < b->drawable.x);
}

// Calls f for the windows from `first` to the last child, downward or upward as the
// screen positions suggest (which makes the following normalisation cheap).
template <typename F>
void ForChildrenInAppendOrder(WindowRecord* first, WindowRecord* last, F&& f) {
    if (!first) return;
    // Only the two end windows are compared; a poor guess makes normalising slower but leaves the
    // union the same.
    if (LiesAbove(first, last)) {
        for (WindowRecord* c = first; c; c = c->nextSib) f(c);
    } else {
        for (WindowRecord* c = last; c; c = c->prevSib) {
            f(c);
            if (c == first) break;
        }
    }
}

// On entry universe is the area w and its border may show in. It is used as working space: a full
// pass leaves w's old clipList in it, so callers rebuild it before each call. exposedTmp is
// scratch shared by the whole recursion.
void ComputeWindowClips(WindowRecord* w, Region* universe, int kind, Region* exposedTmp) {
    const int bw = w->borderWidth, x = w->drawable.x, y = w->drawable.y;
    // Region boxes are 16-bit, so the edges are clamped before the casts.
    const Box borderBox{int16_t(std::max(x - bw, -32768)), int16_t(std::max(y - bw, -32768)),
                        int16_t(std::min(x + w->drawable.width + bw, 32767)),
                        int16_t(std::min(y + w->drawable.height + bw, 32767))};
    // The area a redirected window has on its parent is kept in the composite borderClip, and
    // whatever is new there becomes damage. The window's own clips then start from its full
    // borderSize, so siblings above do not cut into them.
    if (IsRedirected(w)) {
        kind &= ~RecomputeBroken;
        uint32_t savedHost = w->hostFlags;
        w->hostFlags |= 1;
        if (((w->state & RedirectMask) >> 25) == 2 || OverlayTransparent(w)) RegionMakeEmpty(universe);
        if (CompositeWindowPrivate* cp = CompositePrivateOf(w)) {
            // The stored clip belongs to the window's earlier position, so it is shifted before
            // being compared with universe.
            RegionTranslate(&cp->borderClip, x - cp->borderClipX, y - cp->borderClipY);
            Region newly;
            RegionInitEmpty(&newly);
            Check(&newly, RegionSubtract(&newly, universe, &cp->borderClip));
            AddDrawableDamage(&w->drawable, &newly, false, -1);
            FlushPendingDamage(&w->drawable);
            RegionUninit(&newly);
            Check(&cp->borderClip, RegionCopy(&cp->borderClip, universe));
            cp->borderClipX = x;
            cp->borderClipY = y;
        }
        Check(universe, RegionCopy(universe, &w->borderSize));
        w->hostFlags = (w->hostFlags & ~1u) | (savedHost & 1u);
    }

    const uint32_t oldVis = VisibilityOf(w);
    uint32_t newVis;
    switch (RegionContainsRect(universe, borderBox)) {
        case PIXMAN_REGION_IN: newVis = VisibilityUnobscured; break;
        case PIXMAN_REGION_OUT: newVis = VisibilityFullyObscured; break;
        default:
            newVis = VisibilityPartiallyObscured;
            // The border box of a shaped window can look partly covered just because its corners
            // lie outside the shape, so each shape box is tested instead. One box fully in and
            // another fully out already means partially obscured.
            if (w->optional && w->optional->boundingShape) {
                const Region* shape = w->optional->boundingShape;
                const Box* boxes = RegionBoxesOrExtents(shape);
                long n = RegionNotEmpty(shape) ? RegionBoxCount(shape) : 0;
                bool anyIn = false, anyOut = false, partly = false;
                for (long i = 0; i < n && !partly; ++i) {
                    Box b{int16_t(std::clamp(boxes[i].x1 + x, int(borderBox.x1), int(borderBox.x2))),
                          int16_t(std::clamp(boxes[i].y1 + y, int(borderBox.y1), int(borderBox.y2))),
                          int16_t(std::clamp(boxes[i].x2 + x, int(borderBox.x1), int(borderBox.x2))),
                          int16_t(std::clamp(boxes[i].y2 + y, int(borderBox.y1), int(borderBox.y2)))};
                    pixman_region_overlap_t r = (b.x1 >= b.x2 || b.y1 >= b.y2) ? PIXMAN_REGION_OUT
                                                                               : RegionContainsRect(universe, b);
                    if (r == PIXMAN_REGION_PART)
                        partly = true;
                    else if (r == PIXMAN_REGION_IN)
                        anyIn = true;
                    else
                        anyOut = true;
                    if (anyIn && anyOut) partly = true;
                }
                newVis = partly ? VisibilityPartiallyObscured
                                : (anyIn ? VisibilityUnobscured : VisibilityFullyObscured);
            }
            break;
    }
    SetVisibility(w, newVis);

    PendingValidation* rec = ValidationRecord(w);
    // Distance moved since marking; zero for an unmarked window.
    const int dx = rec ? x - rec->oldX : 0, dy = rec ? y - rec->oldY : 0;

    if (kind & RecomputeBroken) {
        // With the old clips emptied, everything visible counts as newly exposed below.
        RegionMakeEmpty(&w->borderClip);
        RegionMakeEmpty(&w->clipList);
    } else if (kind == ClipKindMove && newVis == oldVis &&
               (oldVis == VisibilityUnobscured || oldVis == VisibilityFullyObscured)) {
        // A window wholly visible, or wholly hidden, both before and after a move keeps the shape
        // of its clips. The subtree is shifted in place, without region arithmetic per child.
        for (WindowRecord* c = w; c;) {
            bool viewable = IsViewable(c);
            if (viewable) {
                if (VisibilityOf(c) != VisibilityFullyObscured) {
                    RegionTranslate(&c->borderClip, dx, dy);
                    RegionTranslate(&c->clipList, dx, dy);
                    c->drawable.serialNumber = NextSerialNumber();
                    ClipChanged(c, dx, dy);
                }
                if (PendingValidation* v = ValidationRecord(c)) {
                    FreeBorderVisible(v);
                    RegionUninit(&v->borderExposed);
                    RegionInitEmpty(&v->borderExposed);
                    // A parent-relative background lines up with the parent's origin, so after a
                    // move the whole visible border needs repainting although no new area was
                    // uncovered.
                    if (!(c->state & BorderIsPixel) && HasBorder(c) && BackgroundStateOf(c) == BackgroundParentRelative)
                        Check(&v->borderExposed, RegionSubtract(&v->borderExposed, &c->borderClip, &c->winSize));
                    RegionUninit(&v->exposed);
                    RegionInitEmpty(&v->exposed);
                }
            }
            c = NextPreOrder(c, w, viewable);
        }
        return;
    } else if ((kind == ClipKindOther || kind == ClipKindMove) && (dx || dy)) {
        // Shifting the old clips makes the later subtractions compare the same window pixels: a
        // clip spanning x 0 to 100 moved by 10 becomes 10 to 110, and an equal new clip exposes
        // nothing.
        RegionTranslate(&w->borderClip, dx, dy);
        RegionTranslate(&w->clipList, dx, dy);
    }

    Region* borderVisible = rec ? rec->borderVisible : nullptr;
    if (rec) {
        // Ownership passes to the local pointer, which is freed on either path below.
        rec->borderVisible = nullptr;
        RegionUninit(&rec->exposed);
        RegionInitEmpty(&rec->exposed);
        RegionUninit(&rec->borderExposed);
        RegionInitEmpty(&rec->borderExposed);
    }
    if (HasBorder(w)) {
        if (borderVisible) {
            Check(exposedTmp, RegionSubtract(exposedTmp, universe, borderVisible));
            RegionFree(borderVisible);
        } else {
            Check(exposedTmp, RegionSubtract(exposedTmp, universe, &w->borderClip));
        }
        bool wholeBorder = !(w->state & BorderIsPixel) && BackgroundStateOf(w) == BackgroundParentRelative &&
                           (dx || dy);
        if (rec)
            Check(&rec->borderExposed,
                  RegionSubtract(&rec->borderExposed, wholeBorder ? universe : exposedTmp, &w->winSize));
        Check(&w->borderClip, RegionCopy(&w->borderClip, universe));
        // borderClip has been saved with the border included; from here on universe covers the
        // interior alone, for the children and clipList.
        Check(universe, RegionIntersect(universe, universe, &w->winSize));
    } else {
        if (borderVisible) RegionFree(borderVisible);
        Check(&w->borderClip, RegionCopy(&w->borderClip, universe));
    }

    if (IsMapped(w) && w->firstChild) {
        Region childUnion;
        RegionInitEmpty(&childUnion);
        ForChildrenInAppendOrder(w->firstChild, w->lastChild, [&](WindowRecord* c) {
            if (IsViewable(c) && !ClipTransparent(c)) RegionAppendBoxes(&childUnion, &c->borderSize);
        });
        // If children do not overlap, their union can be subtracted once after the loop. If they
        // do, each is subtracted in turn: children at 0 to 10 and 5 to 15 get 0 to 10 and 10 to
        // 15.
        bool overlap = false;
        RegionNormalize(&childUnion, &overlap);
        Region childClip;
        RegionInitEmpty(&childClip);
        for (WindowRecord* c = w->firstChild; c; c = c->nextSib) {
            if (!IsViewable(c)) continue;
            if (IsMarked(c)) {
                Check(&childClip, RegionIntersect(&childClip, universe, &c->borderSize));
                ComputeWindowClips(c, &childClip, kind, exposedTmp);
            }
            // Unmarked children keep their clips but still take their area from the siblings
            // below.
            if (overlap && !ClipTransparent(c)) Check(universe, RegionSubtract(universe, universe, &c->borderSize));
        }
        RegionUninit(&childClip);
        if (!overlap) Check(universe, RegionSubtract(universe, universe, &childUnion));
        RegionUninit(&childUnion);
    }

    if (rec) {
        // A window that showed nothing before is exposed in full; otherwise only what its old,
        // already shifted clipList lacks. If it is now fully obscured, exposed stays empty.
        if (oldVis == VisibilityFullyObscured || oldVis == VisibilityNotViewable)
            Check(&rec->exposed, RegionCopy(&rec->exposed, universe));
        else if (newVis != VisibilityFullyObscured)
            Check(&rec->exposed, RegionSubtract(&rec->exposed, universe, &w->clipList));
    }
    // What the children left over becomes clipList. The new serial number makes GCs validated
    // against the old clip validate again.
    std::swap(w->clipList, *universe);
    w->drawable.serialNumber = NextSerialNumber();
    ClipChanged(w, dx, dy);
}

}  // namespace

// Also makes a broken region usable again, as data is replaced by the shared empty record. The top
// left corner of the extents is kept.
void RegionMakeEmpty(Region* r) {
    RegionFreeData(r);
    r->extents.x2 = r->extents.x1;
    r->extents.y2 = r->extents.y1;
    r->data = &EmptyRegionData;
}

// A second call changes nothing, so the position from the first mark survives later moves. calloc
// leaves borderVisible null.
void MarkWindowForRecompute(WindowRecord* w) {
    if (w->valdata) return;
    auto* v = static_cast<PendingValidation*>(std::calloc(1, sizeof(PendingValidation)));
    if (!v) return;  // the window simply stays unmarked
    v->oldX = w->drawable.x;
    v->oldY = w->drawable.y;
    RegionInitEmpty(&v->exposed);
    RegionInitEmpty(&v->borderExposed);
    w->valdata = v;
}

WindowRecord* GetFirstChild(WindowRecord* w) { return w->firstChild; }

// Marks viewable windows from `first` on that overlap w, and returns whether any were marked. When
// first is w itself, its whole viewable subtree is marked without an overlap test.
bool MarkOverlappedSiblings(WindowRecord* w, WindowRecord* first, WindowRecord** layer) {
    if (layer) *layer = w;
    bool any = false;
    if (first == w) {
        for (WindowRecord* c = w; c;) {
            bool viewable = IsViewable(c);
            if (viewable) {
                RepairRegions(c);
                MarkWindowForRecompute(c);
            }
            c = NextPreOrder(c, w, viewable);
        }
        any = true;
        first = w->nextSib;
    }
    if (first) {
        // The test uses w's extents, not its exact shape, so a window beside a shaped w may be
        // marked too; that only costs extra recomputing.
        const Box box = w->borderSize.extents;
        WindowRecord* parent = first->parent;
        for (WindowRecord* c = first; c;) {
            bool descend = false;
            if (IsViewable(c)) {
                RepairRegions(c);
                if (RegionContainsRect(&c->borderSize, box) != PIXMAN_REGION_OUT) {
                    MarkWindowForRecompute(c);
                    any = true;
                    descend = true;
                }
            }
            // Walk first's later siblings and their subtrees.
            if (descend && c->firstChild) {
                c = c->firstChild;
                continue;
            }
            while (c && c->parent != parent && !c->nextSib) c = c->parent;
            c = c ? c->nextSib : nullptr;
        }
    }
    // The parent's clipList changes along with its children's, so it needs a record as well.
    if (any && w->parent) MarkWindowForRecompute(w->parent);
    return any;
}

void MarkUnrealizedWindow(WindowRecord* child, WindowRecord* window, bool fromConfigure) {
    // The top window of an unmapped subtree keeps its borderClip here, because RecomputeClipTree
    // adds that area to the pool before it empties the clip itself.
    if (child == window && !fromConfigure) return;
    RegionMakeEmpty(&child->clipList);
    ClipChanged(child, 0, 0);
    RegionMakeEmpty(&child->borderClip);
}

// Shares out the parent's area among its marked children from `child` down, or from the first
// child when `child` is null. Whatever they leave becomes the parent's clipList.
void RecomputeClipTree(WindowRecord* parent, WindowRecord* child, int kind) {
    if (!child) child = parent->firstChild;
    Region totalClip, childUnion, childClip, exposedTmp;
    RegionInitEmpty(&totalClip);
    RegionInitEmpty(&childUnion);
    RegionInitEmpty(&childClip);
    RegionInitEmpty(&exposedTmp);
    int numMarked = 0;
    // With clipList broken, the pool is rebuilt from borderClip, minus the windows above `child`,
    // and the client is sent an expose for the whole parent.
    if (RegionIsBroken(&parent->clipList) && !RegionIsBroken(&parent->borderClip)) {
        XRectangle all{0, 0, parent->drawable.width, parent->drawable.height};
        sendExpose(parent->drawable.id, 1, &all);
        kind |= RecomputeBroken;
        Check(&totalClip, RegionIntersect(&totalClip, &parent->borderClip, &parent->winSize));
        for (WindowRecord* c = parent->firstChild; c && c != child; c = c->nextSib)
            if (IsViewable(c) && !ClipTransparent(c))
                Check(&totalClip, RegionSubtract(&totalClip, &totalClip, &c->borderSize));
        for (WindowRecord* c = child; c; c = c->nextSib)
            if (IsMarked(c) && IsViewable(c)) ++numMarked;
        RegionMakeEmpty(&parent->clipList);
    } else {
        ForChildrenInAppendOrder(child, parent->lastChild, [&](WindowRecord* c) {
            if (!IsMarked(c)) return;
            const Region* old = &c->borderClip;
            // A redirected child's own borderClip ignores its siblings; the area it really held on
            // the parent is in the composite record.
            if (IsRedirected(c))
                if (CompositeWindowPrivate* cp = CompositePrivateOf(c)) old = &cp->borderClip;
            RegionAppendBoxes(&totalClip, old);
            // Unmapped windows are not counted, yet their old area went into the pool, which is
            // how the windows below get it.
            if (IsViewable(c)) ++numMarked;
        });
        bool ignored;
        RegionNormalize(&totalClip, &ignored);
    }
    bool overlap = true;
    Check(&totalClip, RegionUnion(&totalClip, &totalClip, &parent->clipList));
    // With a single marked child the union saves nothing, so overlap stays true and the child is
    // subtracted directly in the loop.
    if (numMarked > 1) {
        ForChildrenInAppendOrder(child, parent->lastChild, [&](WindowRecord* c) {
            if (IsMarked(c) && IsViewable(c) && !ClipTransparent(c)) RegionAppendBoxes(&childUnion, &c->borderSize);
        });
        bool ov = false;
        RegionNormalize(&childUnion, &ov);
        if (!ov) {
            overlap = false;
        } else {
            RegionUninit(&childUnion);
            RegionInitEmpty(&childUnion);
        }
    }
    for (WindowRecord* c = child; c; c = c->nextSib) {
        if (IsViewable(c)) {
            if (IsMarked(c)) {
                Check(&childClip, RegionIntersect(&childClip, &totalClip, &c->borderSize));
                ComputeWindowClips(c, &childClip, kind, &exposedTmp);
                if (overlap && !ClipTransparent(c))
                    Check(&totalClip, RegionSubtract(&totalClip, &totalClip, &c->borderSize));
            }
        } else if (IsMarked(c)) {
            // A marked window that is no longer viewable has nothing to expose, so its clips are
            // emptied and its record is freed here.
            RegionMakeEmpty(&c->clipList);
            ClipChanged(c, 0, 0);
            RegionMakeEmpty(&c->borderClip);
            if (PendingValidation* v = ValidationRecord(c)) {
                FreeBorderVisible(v);
                RegionUninit(&v->exposed);
                RegionUninit(&v->borderExposed);
                std::free(v);
            }
            c->valdata = nullptr;
        }
    }
    RegionUninit(&childClip);
    if (!overlap) Check(&totalClip, RegionSubtract(&totalClip, &totalClip, &childUnion));
    RegionUninit(&childUnion);
    if (!parent->valdata) MarkWindowForRecompute(parent);
    if (PendingValidation* v = ValidationRecord(parent)) {
        RegionUninit(&v->exposed);
        RegionInitEmpty(&v->exposed);
        RegionUninit(&v->borderExposed);
        RegionInitEmpty(&v->borderExposed);
        // This must come before clipList is overwritten, as the difference is the newly visible
        // area. Mapping a child only takes area from the parent, so it exposes nothing.
        if (kind != ClipKindMap) Check(&v->exposed, RegionSubtract(&v->exposed, &totalClip, &parent->clipList));
    }
    Check(&parent->clipList, RegionCopy(&parent->clipList, &totalClip));
    parent->drawable.serialNumber = NextSerialNumber();
    RegionUninit(&totalClip);
    RegionUninit(&exposedTmp);
    ClipChanged(parent, 0, 0);
}

}  // namespace kvlc::xserver
