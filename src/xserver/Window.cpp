/*
 * Keeps the tree of X windows and the state that hangs from each one: creation, linking, attribute
 * changes, mapping, hit testing and teardown. Rarely needed values sit in an optional record that
 * exists only where a window differs from its ancestors, so a lookup climbs to the nearest one,
 * and a change must first pin the old value in children that inherit it. Sizes and clips are
 * regions in root coordinates, worked out from the parent's, so a parent has to be up to date
 * before its children. Drawing and clip recomputation go through the screen's procedure table,
 * usually in the order mark, change state, recompute, process exposures. Teardown runs the other
 * way from creation: unmap while still linked, free descendants, release resources, unlink.
 */
#include "xserver/Window.h"

#include "xserver/Cursor.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"
#include "xserver/Screen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kvlc::xserver {

// Set by CreateRootWindow and cleared by FreeWindow when that window goes away. FindWindowAtPoint
// starts here and returns null while it is unset.
WindowRecord* CurrentRootWindow = nullptr;

namespace {

using namespace WindowState;

// Box coordinates are 16 bits wide, so values are pinned at the limits rather than wrapped: 40000
// becomes 32767, where a plain cast would give -25536.
int16_t Clamp16(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

// Null for a window without a screen, which is why callers test the table before they test a hook
// in it.
ScreenProcedures* Procs(WindowRecord* w) { return w->drawable.screen ? &w->drawable.screen->procs : nullptr; }

// Next window of a pre-order walk of the subtree under `top`, or null at the end.
}  // namespace

// Puts the window on top of its siblings, except that a child returned by ChildHeadHook stays
// above it. With no such child the window becomes the first, and in an empty list also the last.
void LinkChild(WindowRecord* parent, WindowRecord* w) {
    WindowRecord* head = ChildHeadHook(parent);
    InsertChildBefore(parent, w, head ? head->nextSib : parent->firstChild);
}

// Leaves w->parent set, so only the sibling links and the parent's end pointers change. The end
// pointers are moved first, while w's own links still hold its neighbours.
void UnlinkChild(WindowRecord* w) {
    WindowRecord* parent = w->parent;
    if (!parent) return;
    if (parent->firstChild == w) parent->firstChild = w->nextSib;
    if (parent->lastChild == w) parent->lastChild = w->prevSib;
    if (w->nextSib) w->nextSib->prevSib = w->prevSib;
    if (w->prevSib) w->prevSib->nextSib = w->nextSib;
    w->nextSib = w->prevSib = nullptr;
}

namespace {

// The head is advanced before a node is freed, so the list stays valid at each step and ends up
// null. The record itself is left to the caller.
void FreeProperties(WindowOptionalPart* o) {
    while (PropertyNode* p = o->properties) {
        o->properties = p->next;
        std::free(p->data);
        std::free(p);
        CountObjectFreed(PrivateProperty, nullptr);
    }
}

void FreeShape(Region*& r) {
    if (r) RegionFree(r);
    r = nullptr;
}

// Frees the region's storage but leaves a valid empty region behind, so hooks that run later in
// the teardown can still read it.
void UninitRegion(Region* r) {
    RegionUninit(r);
    RegionInitEmpty(r);
}

}  // namespace

// Gives the next window in parent-first order within the subtree of `top`. With `descend` false
// the children of w are skipped. The climb tests for `top` before looking at a sibling, so the
// walk cannot leak into the siblings of `top` itself; w must lie inside that subtree.
WindowRecord* NextPreOrder(WindowRecord* w, WindowRecord* top, bool descend) {
    if (descend && w->firstChild) return w->firstChild;
    while (w != top) {
        if (w->nextSib) return w->nextSib;
        w = w->parent;
    }
    return nullptr;
}

// A null `next` appends at the bottom of the stack. The window must already be out of any sibling
// list, since its old links are overwritten without being repaired.
void InsertChildBefore(WindowRecord* parent, WindowRecord* w, WindowRecord* next) {
    w->parent = parent;
    w->nextSib = next;
    w->prevSib = next ? next->prevSib : parent->lastChild;
    // A missing neighbour on either side means w is now an end of the list, so the parent's
    // pointer is set instead of a sibling's.
    if (w->prevSib)
        w->prevSib->nextSib = w;
    else
        parent->firstChild = w;
    if (next)
        next->prevSib = w;
    else
        parent->lastChild = w;
}

// Finds the record that governs w: its own if it has one, otherwise the nearest ancestor's. A null
// w is allowed and gives null, which callers rely on when they pass the parent of a root.
WindowOptionalPart* AncestorOptional(const WindowRecord* w) {
    for (; w; w = w->parent)
        if (w->optional) return w->optional;
    return nullptr;
}

// On any failure *out stays null. Lookup errors that only say the id is not a suitable drawable
// are folded into BadWindow with the id as the error value, while other errors pass through
// unchanged.
int FindWindowById(WindowRecord** out, ResourceId id, ClientRecord* client) {
    void* value;
    *out = nullptr;
    int err = FindResourceByClass(&value, id, ResourceClassDrawable, client);
    if (err == BadValue || err == BadMatch || err == BadDrawable) {
        if (client) client->errorValue = id;
        return BadWindow;
    }
    if (err != Success) return err;
    auto* d = static_cast<DrawableHeader*>(value);
    // Pixmaps share the drawable resource class with windows, so a successful lookup still has to
    // be checked by type.
    if (d->type != DrawableWindow && d->type != DrawableInputOnly) {
        if (client) client->errorValue = id;
        return BadWindow;
    }
    *out = static_cast<WindowRecord*>(value);
    return Success;
}

// Sets `region` to the part of the box that lies inside the window's winSize. The box is first cut
// to the extents, which keeps it small, then intersected with the full region because a shaped
// window does not fill its extents.
void ClipBoxToWindowInside(WindowRecord* window, Region* region, int x, int y, int w, int h) {
    const Box& e = window->winSize.extents;
    int x1 = std::max<int>(x, e.x1), y1 = std::max<int>(y, e.y1);
    int x2 = std::min<int>(x + w, e.x2), y2 = std::min<int>(y + h, e.y2);
    // A box wholly outside would come out inverted. With extents 0 to 100 and a box at x 150,
    // width 20, x1 is 150 and x2 is 100, so x2 is raised to 150 and the box is empty instead of
    // backwards.
    if (x2 < x1) x2 = x1;
    if (y2 < y1) y2 = y1;
    RegionReset(region, Box{Clamp16(x1), Clamp16(y1), Clamp16(x2), Clamp16(y2)});
    if (!RegionIntersect(region, region, &window->winSize)) RegionMarkBroken(region);
}

// Recomputes the interior region from the window's position and size, clipped to the parent's
// interior. It reads the parent's winSize, so the parent must be done first. Redirected windows
// and roots are not clipped by a parent, only to the 16-bit range.
void UpdateWindowSizeRegion(WindowRecord* w) {
    int x = w->drawable.x, y = w->drawable.y;
    if (IsRedirected(w) || !w->parent)
        RegionReset(&w->winSize, Box{Clamp16(x), Clamp16(y), Clamp16(std::min(x + w->drawable.width, 32767)),
                                     Clamp16(std::min(y + w->drawable.height, 32767))});
    else
        ClipBoxToWindowInside(w->parent, &w->winSize, x, y, w->drawable.width, w->drawable.height);
    // Shapes are stored relative to the window's interior origin while winSize is in root
    // coordinates, so the region is moved to the origin for the intersections and moved back
    // afterwards.
    if (w->optional && (w->optional->boundingShape || w->optional->clipShape)) {
        RegionTranslate(&w->winSize, -x, -y);
        if (w->optional->boundingShape && !RegionIntersect(&w->winSize, &w->winSize, w->optional->boundingShape))
            RegionMarkBroken(&w->winSize);
        if (w->optional->clipShape && !RegionIntersect(&w->winSize, &w->winSize, w->optional->clipShape))
            RegionMarkBroken(&w->winSize);
        RegionTranslate(&w->winSize, x, y);
    }
}

// Must run after UpdateWindowSizeRegion, because it copies or merges winSize. Without a border the
// two regions are equal.
void UpdateBorderSizeRegion(WindowRecord* w) {
    if (!HasBorder(w)) {
        if (!RegionCopy(&w->borderSize, &w->winSize)) RegionMarkBroken(&w->borderSize);
        return;
    }
    // The border lies outside the drawable's rectangle: with x 100, width 50 and border 2 the box
    // runs from 98 to 152.
    int b = w->borderWidth, x = w->drawable.x, y = w->drawable.y;
    if (IsRedirected(w) || !w->parent)
        RegionReset(&w->borderSize, Box{Clamp16(x - b), Clamp16(y - b), Clamp16(x + w->drawable.width + b),
                                        Clamp16(y + w->drawable.height + b)});
    else
        ClipBoxToWindowInside(w->parent, &w->borderSize, x - b, y - b, w->drawable.width + 2 * b,
                              w->drawable.height + 2 * b);
    if (w->optional && w->optional->boundingShape) {
        RegionTranslate(&w->borderSize, -x, -y);
        if (!RegionIntersect(&w->borderSize, &w->borderSize, w->optional->boundingShape))
            RegionMarkBroken(&w->borderSize);
        RegionTranslate(&w->borderSize, x, y);
        if (!RegionUnion(&w->borderSize, &w->borderSize, &w->winSize)) RegionMarkBroken(&w->borderSize);
    }
}

// Returns a newly allocated region that the caller has to free: the window's borderClip cut down
// to its interior. When allocation yields the shared BrokenRegion, it is passed back without being
// written to.
Region* WindowUnclippedRegion(WindowRecord* window) {
    Region* r = RegionAlloc(nullptr, 0);
    if (r != &BrokenRegion && !RegionIntersect(r, &window->borderClip, &window->winSize)) RegionMarkBroken(r);
    return r;
}

// Returns the new window linked under its parent but unmapped, or null with *error set. The id is
// only stored in the drawable; registering it as a resource is not done here. x and y give the
// outer corner of the border, relative to the parent's interior.
WindowRecord* CreateXWindow(ResourceId id, WindowRecord* parent, int x, int y, int width, int height, int borderWidth,
                            int klass, uint32_t visual, int* error) {
    *error = Success;
    if (!parent) {
        *error = BadWindow;
        return nullptr;
    }
    // Class 0 takes the parent's class. Class 2 is input-only: it may not have a border, and it
    // may not have a class 1 child.
    if (klass == 0) klass = parent->drawable.klass;
    if (klass != 1 && klass != 2) {
        if (ServerClient) ServerClient->errorValue = uint32_t(klass);
        *error = BadValue;
        return nullptr;
    }
    if ((klass == 2 && borderWidth != 0) || (klass == 1 && parent->drawable.klass == 2)) {
        *error = BadMatch;
        return nullptr;
    }
    ScreenRecord* screen = parent->drawable.screen;
    WindowOptionalPart* ancestor = AncestorOptional(parent);
    uint32_t ancestorVisual = ancestor ? ancestor->visual : 0;
    if (visual == 0) visual = ancestorVisual;
    int depth = 0;
    // No depth is passed in: it is the depth whose visual list contains the chosen visual, and a
    // visual in none of them is a BadMatch. The search is skipped only when the visual is
    // inherited and the parent has depth 0, so the child gets depth 0 too.
    if (visual != ancestorVisual || parent->drawable.depth != 0) {
        bool found = false;
        for (int i = 0; screen && i < screen->depthCount && !found; ++i) {
            const Depth& d = screen->depths[i];
            for (int k = 0; k < d.visualCount && !found; ++k) {
                if (d.visualIds[k] == visual) {
                    depth = d.depth;
                    found = true;
                }
            }
        }
        if (!found) {
            *error = BadMatch;
            return nullptr;
        }
    }
    int32_t total = PrivateTotal(PrivateWindow, screen);
    // The record and its private area share one block, so freeing the record frees both. Zeroed
    // memory matters here: the links, the optional pointer and valdata start out null without
    // being set below.
    auto* bytes = static_cast<char*>(std::calloc(1, sizeof(WindowRecord) + total));
    if (!bytes) {
        *error = BadAlloc;
        return nullptr;
    }
    auto* w = reinterpret_cast<WindowRecord*>(bytes);
    CountScreenObject(PrivateWindow, screen);
    w->privateArea = total ? bytes + sizeof(WindowRecord) : nullptr;
    // Copying the parent's header brings the screen and bits per pixel along. The fields that
    // differ are overwritten below, and bits per pixel is worked out again only if the depth
    // changed.
    w->drawable = parent->drawable;
    w->drawable.depth = uint8_t(depth);
    if (depth != parent->drawable.depth) w->drawable.bitsPerPixel = uint8_t(BitsPerPixelOfDepth(depth));
    w->drawable.type = klass == 2 ? DrawableInputOnly : DrawableWindow;
    w->drawable.serialNumber = NextSerialNumber();
    w->drawable.id = id;
    w->drawable.klass = uint8_t(klass);
    // A new window starts unmapped, with no cursor and with visibility 3, the value
    // UnrealizeWindowTree also puts back.
    w->state = CursorIsNone | (3u << VisibilityShift) | (1u << WinGravityShift);
    // A record is needed only for a visual that differs from the inherited one. This runs before
    // the border pixmap is counted and before the window is linked, so on failure freeing the
    // block is enough.
    if (visual != ancestorVisual) {
        auto* o = static_cast<WindowOptionalPart*>(std::calloc(1, sizeof(WindowOptionalPart)));
        if (!o) {
            CountObjectFreed(PrivateWindow, screen);
            std::free(w);
            *error = BadAlloc;
            return nullptr;
        }
        o->visual = visual;
        o->colormap = parent->drawable.klass == 2 ? 0 : (ancestor ? ancestor->colormap : 0);
        o->backingPlanes = 0xffffffff;
        w->optional = o;
    }
    w->background.pixel = screen ? screen->whitePixel : 0;
    w->borderWidth = uint16_t(borderWidth);
    w->border = parent->border;
    w->state |= parent->state & BorderIsPixel;
    // The border is shared with the parent, so a pixmap border needs its own reference;
    // ReleaseWindowResources gives it back.
    if (!(w->state & BorderIsPixel) && w->border.pixmap) ++w->border.pixmap->refCount;
    // Origins refer to the interior corner. With x 10, border 2 and a parent interior at 100,
    // originX is 12 and drawable.x is 112.
    w->originX = int16_t(x + borderWidth);
    w->originY = int16_t(y + borderWidth);
    w->drawable.width = uint16_t(width);
    w->drawable.height = uint16_t(height);
    w->drawable.x = int16_t(parent->drawable.x + w->originX);
    w->drawable.y = int16_t(parent->drawable.y + w->originY);
    RegionInitEmpty(&w->clipList);
    RegionInitEmpty(&w->borderClip);
    RegionInitEmpty(&w->winSize);
    RegionInitEmpty(&w->borderSize);
    // Linking sets w->parent, which the size updates need in order to clip against the parent;
    // unlinked, the window would be sized like a root.
    LinkChild(parent, w);
    UpdateWindowSizeRegion(w);
    UpdateBorderSizeRegion(w);
    ScreenProcedures* p = Procs(w);
    if (p && p->windowCreated && !p->windowCreated(w)) {
        // By now the window is linked and holds references, so a refusal by the hook goes through
        // the full teardown instead of a plain free.
        FreeWindow(w, id);
        *error = BadAlloc;
        return nullptr;
    }
    if (p && p->windowMoved) p->windowMoved(w, w->drawable.x, w->drawable.y);
    return w;
}

// Does not free properties or shapes, so callers must have released them or checked that there are
// none. The cursor state is kept consistent: a window that had a cursor goes on to inherit one,
// and a window without one is marked as having none.
void DropWindowOptional(WindowRecord* w) {
    WindowOptionalPart* o = w->optional;
    if (!o) return;
    if (o->cursor) {
        FreeCursor(o->cursor, 0);
        w->state &= ~CursorIsNone;
    } else {
        w->state |= CursorIsNone;
    }
    std::free(o);
    w->optional = nullptr;
}

// Gives the window its own record filled with what it would inherit, so that adding it changes no
// effective value. Returns false, with nothing altered, if memory runs out.
bool EnsureWindowOptional(WindowRecord* w) {
    if (w->optional) return true;
    auto* o = static_cast<WindowOptionalPart*>(std::calloc(1, sizeof(WindowOptionalPart)));
    if (!o) return false;
    o->backingPlanes = 0xffffffff;
    WindowOptionalPart* a = AncestorOptional(w->parent);
    if (a) {
        o->visual = a->visual;
        o->colormap = a->colormap;
        // A copied cursor is a second holder and needs its own reference. A window marked
        // CursorIsNone must not pick up the ancestor's.
        if (!(w->state & CursorIsNone) && a->cursor) {
            o->cursor = a->cursor;
            ++o->cursor->refCount;
        }
    }
    w->optional = o;
    return true;
}

// The reverse of EnsureWindowOptional: drops the record once everything in it equals what would be
// inherited. It may free w->optional, so a pointer into the record is invalid afterwards. A root
// keeps its record, as there is nothing above it to inherit from.
void TrimWindowOptional(WindowRecord* w) {
    WindowOptionalPart* o = w->optional;
    if (!w->parent || !o) return;
    WindowOptionalPart* a = AncestorOptional(w->parent);
    if (o->properties || o->backingPlanes != 0xffffffff || o->backingPixel || o->boundingShape || o->clipShape ||
        o->inputShape)
        return;
    if (!a || o->visual != a->visual || o->colormap != a->colormap) return;
    // A cursor is redundant only if it is the ancestor's and the parent does not hide it with
    // CursorIsNone. Having no cursor is no obstacle, because DropWindowOptional records that in
    // the state bits.
    if (o->cursor && !(o->cursor == a->cursor && !(w->parent->state & CursorIsNone))) return;
    DropWindowOptional(w);
}

const Visual* WindowVisual(const WindowRecord* w) {
    uint32_t id = WindowVisualId(w);
    ScreenRecord* s = w->drawable.screen;
    for (int i = 0; s && i < s->visualCount; ++i)
        if (s->visuals[i].id == id) return &s->visuals[i];
    return nullptr;
}

// The visitor steers the walk: 0 stops it and makes the result 0, 1 goes on into the children, and
// any other value skips them. A walk that reaches the end returns 3. The visitor must not free its
// window, whose links are read for the next step.
int WalkWindowTree(WindowRecord* window, int (*visitor)(WindowRecord*, void*), void* data) {
    for (WindowRecord* w = window; w;) {
        int r = visitor(w, data);
        if (r == 0) return 0;
        w = NextPreOrder(w, window, r == 1);
    }
    return 3;
}

// Gives up what the window owns but not the window itself, which stays linked and allocated for
// the caller. The regions are left empty rather than dead.
void ReleaseWindowResources(WindowRecord* w) {
    ScreenRecord* screen = w->drawable.screen;
    UninitRegion(&w->clipList);
    UninitRegion(&w->winSize);
    UninitRegion(&w->borderClip);
    UninitRegion(&w->borderSize);
    if (w->optional) {
        FreeShape(w->optional->boundingShape);
        FreeShape(w->optional->clipShape);
        FreeShape(w->optional->inputShape);
    }
    // After the release the state is switched to a pixel border, so no later test takes the old
    // pointer for a reference still held.
    if (!(w->state & BorderIsPixel)) ReleasePixmapOf(screen, w->border.pixmap);
    w->border.pixel = 0;
    w->state |= BorderIsPixel;
    if (BackgroundStateOf(w) == BackgroundPixmap) ReleasePixmapOf(screen, w->background.pixmap);
    if (BackgroundStateOf(w) == BackgroundPixmap) {
        w->background.pixel = 0;
        SetBackgroundState(w, BackgroundPixel);
    }
    if (w->optional) FreeProperties(w->optional);
    // The hook runs while the optional record still exists, though its shapes and properties are
    // already gone.
    if (screen && screen->procs.windowDestroyed) screen->procs.windowDestroyed(w);
    DropWindowOptional(w);
}

void FreeWindowDescendants(WindowRecord* window) {
    // Post-order without recursion: a child's subtree before the child, siblings from the top.
    WindowRecord* w = window->firstChild;
    while (w && w->firstChild) w = w->firstChild;
    while (w && w != window) {
        // The successor is chosen before w is freed: the deepest first descendant of the next
        // sibling, or the parent once no siblings are left.
        WindowRecord* next;
        if (w->nextSib) {
            next = w->nextSib;
            while (next->firstChild) next = next->firstChild;
        } else {
            next = w->parent;
        }
        WindowRecord* parent = w->parent;
        RemoveResource(w->drawable.id, ResourceTypeWindow);
        w->state &= ~Viewable;
        // Usually UnmapWindow has cleared this already. It returns early for a window without a
        // parent, though, so the descendants of a root can still be realized here and the screen
        // must be told.
        if (w->state & Realized) {
            w->state &= ~(Realized | Viewable);
            ScreenProcedures* p = Procs(w);
            if (p && p->windowUnrealized) p->windowUnrealized(w);
        }
        ReleaseWindowResources(w);
        // Siblings are freed front to back, so w is always its parent's first child and only the
        // front of the list needs repair.
        parent->firstChild = w->nextSib;
        if (w->nextSib) w->nextSib->prevSib = nullptr;
        if (!parent->firstChild) parent->lastChild = nullptr;
        CountObjectFreed(PrivateWindow, w->drawable.screen);
        std::free(w);
        w = next;
    }
    window->firstChild = window->lastChild = nullptr;
}

// Unmapping comes first because it needs the sibling links and regions to work out which area is
// uncovered. Unlinking waits until the descendants and resources are gone. A null value is
// accepted.
int FreeWindow(void* value, ResourceId) {
    auto* w = static_cast<WindowRecord*>(value);
    if (!w) return Success;
    UnmapWindow(w, false);
    FreeWindowDescendants(w);
    ReleaseWindowResources(w);
    if (w->parent) {
        UnlinkChild(w);
    } else if (w->drawable.screen && w->drawable.screen->root == w) {
        w->drawable.screen->root = nullptr;
    }
    CountObjectFreed(PrivateWindow, w->drawable.screen);
    if (CurrentRootWindow == w) CurrentRootWindow = nullptr;
    std::free(w);
    return Success;
}

// Expects the parent of `window` to be realized, which its callers check. An unmapped window is
// skipped with its whole subtree, even if windows inside it are mapped. Class 2 windows become
// realized but not viewable.
void RealizeWindowTree(WindowRecord* window) {
    for (WindowRecord* w = window; w;) {
        bool descend = IsMapped(w);
        if (descend) {
            w->state |= Realized;
            if (w->drawable.klass == 1) w->state |= Viewable;
            ScreenProcedures* p = Procs(w);
            if (p && p->windowRealized) p->windowRealized(w);
        }
        w = NextPreOrder(w, window, descend);
    }
}

// Undoes RealizeWindowTree, skipping subtrees whose top is not realized. The windowUnrealized hook
// still sees Viewable set, while markUnrealized runs after it is cleared and only for windows that
// were viewable.
void UnrealizeWindowTree(WindowRecord* window, bool fromConfigure) {
    for (WindowRecord* w = window; w;) {
        bool wasRealized = IsRealized(w);
        if (wasRealized) {
            bool wasViewable = IsViewable(w);
            w->state &= ~Realized;
            SetVisibility(w, 3);
            ScreenProcedures* p = Procs(w);
            if (p && p->windowUnrealized) p->windowUnrealized(w);
            if (wasViewable) {
                w->state &= ~Viewable;
                if (p && p->markUnrealized) p->markUnrealized(w, window, fromConfigure);
                w->drawable.serialNumber = NextSerialNumber();
            }
        }
        w = NextPreOrder(w, window, wasRealized);
    }
}

int MapWindow(WindowRecord* w) {
    if (IsMapped(w)) return Success;
    ScreenProcedures* p = Procs(w);
    // A root has no siblings to compare with and no parent to recompute from, so it is realized
    // directly and the hooks are called in turn.
    if (!w->parent) {
        w->state |= Mapped | Realized;
        if (w->drawable.klass == 1) w->state |= Viewable;
        if (p && p->windowRealized) p->windowRealized(w);
        if (p && p->clipChanged) p->clipChanged(w, 0, 0);
        if (p && p->afterRecomputeClips) p->afterRecomputeClips(nullptr, w, ClipKindMap);
        if (p && p->exposeWindow) {
            Region copy;
            RegionInitEmpty(&copy);
            // The hook gets a copy, so whatever it does to the region leaves the window's clipList
            // alone.
            if (!RegionCopy(&copy, &w->clipList)) RegionMarkBroken(&copy);
            p->exposeWindow(w, &copy);
            RegionUninit(&copy);
        }
        return Success;
    }
    w->state |= Mapped;
    // Under an unrealized parent only the Mapped bit changes; the window is realized later, when
    // RealizeWindowTree reaches it through an ancestor.
    if (IsRealized(w->parent)) RealizeWindowTree(w);
    WindowRecord* layer = nullptr;
    // Clips are recomputed only if marking reports affected windows. The layer it hands back
    // decides which parent the work is done under, and that need not be w's own parent.
    if (IsViewable(w) && p && p->markOverlappedSiblings && p->markOverlappedSiblings(w, w, &layer)) {
        p->recomputeClips(layer->parent, layer, ClipKindMap);
        p->processExposures(layer->parent);
        if (p->afterRecomputeClips) p->afterRecomputeClips(layer->parent, layer, ClipKindMap);
    }
    RefreshPointerCursor();
    return Success;
}

// Does nothing for a root or a window already unmapped. With fromConfigure set, the marking, clip
// recomputation and pointer refresh are left out, but the subtree is still unrealized and the flag
// is passed on.
int UnmapWindow(WindowRecord* w, bool fromConfigure) {
    if (!IsMapped(w) || !w->parent) return Success;
    ServerChangeFlag = 1;
    ScreenProcedures* p = Procs(w);
    bool wasViewable = IsViewable(w), wasRealized = IsRealized(w);
    WindowRecord* layer = w;
    const bool revalidate = wasViewable && !fromConfigure && p && p->markOverlappedSiblings && p->recomputeClips;
    // Marking has to happen while the window is still mapped and viewable. It starts at the next
    // sibling down, since those below are the ones that gain the area. The recomputation follows
    // after the subtree is unrealized.
    if (revalidate) {
        w->valdata = UnmapValidationMarker;
        p->markOverlappedSiblings(w, w->nextSib, &layer);
        p->markWindowForRecompute(layer->parent);
    }
    w->state &= ~Mapped;
    w->hostFlags &= ~(1u << 27);
    if (wasRealized) UnrealizeWindowTree(w, fromConfigure);
    if (revalidate) {
        p->recomputeClips(layer->parent, w, ClipKindUnmap);
        p->processExposures(layer->parent);
        if (p->afterRecomputeClips) p->afterRecomputeClips(layer->parent, w, ClipKindUnmap);
    }
    if (wasRealized && !fromConfigure) RefreshPointerCursor();
    ServerChangeFlag = 0;
    return Success;
}

// Maps all children but recomputes clips once at the end, not once per child as repeated MapWindow
// calls would. Children that were already mapped are passed over.
void MapSubwindows(WindowRecord* window) {
    ScreenProcedures* p = Procs(window);
    WindowRecord* first = nullptr;
    bool anyMarked = false;
    for (WindowRecord* c = window->firstChild; c; c = c->nextSib) {
        if (IsMapped(c)) continue;
        c->state |= Mapped;
        if (!first) first = c;
        if (!IsRealized(window)) continue;
        RealizeWindowTree(c);
        WindowRecord* layer = nullptr;
        if (IsViewable(c) && p && p->markOverlappedSiblings) anyMarked |= p->markOverlappedSiblings(c, c, &layer);
    }
    if (first && p && p->recomputeClips) {
        WindowRecord* layer = p->layerWindow ? p->layerWindow(window) : window->firstChild;
        // If the layer hangs under another parent, the marks made among the siblings are not
        // enough, so marking is repeated from the layer and the recomputation starts there.
        if (layer->parent != window && p->markOverlappedSiblings) {
            WindowRecord* unused = nullptr;
            anyMarked |= p->markOverlappedSiblings(window, layer, &unused);
            first = layer;
        }
        if (anyMarked && layer->parent) {
            p->recomputeClips(layer->parent, first, ClipKindMap);
            p->processExposures(layer->parent);
            if (p->afterRecomputeClips) p->afterRecomputeClips(layer->parent, first, ClipKindMap);
        }
    }
    RefreshPointerCursor();
}

// Goes from the bottom child upwards and stops at the one given by ChildHeadHook, which stays
// mapped. Without such a child all children are unmapped. As in MapSubwindows, one recomputation
// serves them all.
void UnmapSubwindows(WindowRecord* window) {
    if (!window->firstChild) return;
    ScreenProcedures* p = Procs(window);
    bool viewable = IsViewable(window);
    WindowRecord* layer = viewable && p && p->layerWindow ? p->layerWindow(window) : nullptr;
    if (!layer) layer = window->firstChild;
    WindowRecord* stop = ChildHeadHook(window);
    bool anyViewable = false;
    for (WindowRecord* c = window->lastChild; c && c != stop; c = c->prevSib) {
        if (!IsMapped(c)) continue;
        // The marker has to be set before UnrealizeWindowTree clears Viewable, since that bit
        // decides which children need clip work.
        if (IsViewable(c)) {
            c->valdata = UnmapValidationMarker;
            anyViewable = true;
        }
        c->hostFlags &= ~(1u << 27);
        c->state &= ~Mapped;
        if (IsRealized(c)) UnrealizeWindowTree(c, false);
    }
    if (viewable && anyViewable && p && p->recomputeClips) {
        WindowRecord* start = stop;
        if (layer->parent == window) {
            p->markWindowForRecompute(window);
        } else {
            p->markOverlappedSiblings(window, layer, nullptr);
            p->markWindowForRecompute(layer->parent);
            for (WindowRecord* w = window; w && w != layer->parent; w = w->parent) p->markWindowForRecompute(w);
            start = window->firstChild;
        }
        p->recomputeClips(layer->parent, start, ClipKindUnmap);
        p->processExposures(layer->parent);
        if (p->afterRecomputeClips) p->afterRecomputeClips(layer->parent, start, ClipKindUnmap);
    }
    if (IsRealized(window)) RefreshPointerCursor();
}

// Finds the deepest mapped window under a point in root coordinates. A hit moves down to the first
// child and a miss moves on to the next sibling, so the topmost match wins at each level and the
// search never backs up. If no child matches, the result is the root itself, even for a point
// outside it.
WindowRecord* FindWindowAtPoint(int px, int py) {
    WindowRecord* found = CurrentRootWindow;
    if (!found) return nullptr;
    WindowRecord* w = found->firstChild;
    while (w) {
        int b = w->borderWidth, x = w->drawable.x, y = w->drawable.y;
        // The border counts as part of the window and the far edges are exclusive: x 100, width 50
        // and border 2 match px from 98 to 151.
        bool hit = IsMapped(w) && px >= x - b && px < x + w->drawable.width + b && py >= y - b &&
                   py < y + w->drawable.height + b;
        // borderSize already has the bounding shape applied and is in root coordinates, so the
        // point is used as is. The input shape is relative to the window, so the point is shifted
        // for it.
        if (hit && w->optional && w->optional->boundingShape) hit = RegionContainsPoint(&w->borderSize, px, py);
        if (hit && w->optional && w->optional->inputShape)
            hit = RegionContainsPoint(w->optional->inputShape, px - x, py - y);
        if (hit) {
            found = w;
            w = w->firstChild;
        } else {
            w = w->nextSib;
        }
    }
    return found;
}

// Deleting a property that does not exist also returns Success.
int DeleteProperty(WindowRecord* w, int32_t atom) {
    if (ServerClient) ServerClient->errorValue = uint32_t(atom);
    if (!w->optional) return Success;
    for (PropertyNode** pp = &w->optional->properties; *pp; pp = &(*pp)->next) {
        PropertyNode* node = *pp;
        if (node->name != atom) continue;
        bool wasFirst = pp == &w->optional->properties;
        *pp = node->next;
        std::free(node->data);
        std::free(node);
        CountObjectFreed(PrivateProperty, nullptr);
        // With the last property gone the record may have become redundant. Trimming can free the
        // record that pp points into, so the function returns straight after.
        if (wasFirst && !w->optional->properties) TrimWindowOptional(w);
        return Success;
    }
    return Success;
}

// The root always gets an optional record: it ends every AncestorOptional climb from below and
// supplies the default visual and colormap.
WindowRecord* CreateRootWindow(ResourceId id, ScreenRecord* screen) {
    int32_t total = PrivateTotal(PrivateWindow, screen);
    auto* bytes = static_cast<char*>(std::calloc(1, sizeof(WindowRecord) + total));
    auto* o = static_cast<WindowOptionalPart*>(std::calloc(1, sizeof(WindowOptionalPart)));
    // The two allocations are checked together; freeing the one that is null is harmless.
    if (!bytes || !o) {
        std::free(bytes);
        std::free(o);
        return nullptr;
    }
    auto* w = reinterpret_cast<WindowRecord*>(bytes);
    CountScreenObject(PrivateWindow, screen);
    w->privateArea = total ? bytes + sizeof(WindowRecord) : nullptr;
    DrawableHeader& d = w->drawable;
    d.type = DrawableWindow;
    d.klass = 1;
    d.depth = screen->rootDepth;
    d.bitsPerPixel = uint8_t(PixmapFormats[screen->rootDepth].bitsPerPixel);
    d.id = id;
    d.width = uint16_t(screen->width);
    d.height = uint16_t(screen->height);
    d.screen = screen;
    d.serialNumber = NextSerialNumber();
    o->visual = screen->rootVisual;
    o->colormap = screen->defaultColormap;
    o->backingPlanes = 0xffffffff;
    w->optional = o;
    w->state = CursorIsNone | BorderIsPixel | BackgroundPixel | (3u << VisibilityShift) | (1u << WinGravityShift);
    w->background.pixel = screen->whitePixel;
    w->border.pixel = screen->blackPixel;
    // With no border and no parent, all four regions are simply the screen's rectangle.
    Box box{0, 0, Clamp16(screen->width), Clamp16(screen->height)};
    RegionReset(&w->winSize, box);
    RegionReset(&w->borderSize, box);
    RegionReset(&w->clipList, box);
    RegionReset(&w->borderClip, box);
    // Both root pointers are set before the hooks are called, so a hook can already find the root
    // through them.
    screen->root = w;
    CurrentRootWindow = w;
    if (screen->procs.assignWindowPixmap && screen->procs.screenPixmap)
        screen->procs.assignWindowPixmap(w, screen->procs.screenPixmap(screen));
    if (screen->procs.windowCreated) screen->procs.windowCreated(w);
    if (!AddResource(id, ResourceTypeWindow, w)) return nullptr;
    return w;
}

}  // namespace kvlc::xserver

namespace kvlc::xserver {

namespace {

// CursorIsNone wins over any ancestor; only without it is the inherited record consulted.
CursorRecord* CurrentCursorOf(WindowRecord* w) {
    if (w->state & WindowState::CursorIsNone) return nullptr;
    WindowOptionalPart* o = AncestorOptional(w);
    return o ? o->cursor : nullptr;
}

// The error value is set whether or not the lookup succeeds, so a caller that later rejects the
// pixmap for its depth or screen can return BadMatch without setting it again.
int LookupPixmapValue(PixmapRecord** out, uint32_t id, ClientRecord* client) {
    void* value;
    int err = FindResourceByType(&value, id, ResourceTypePixmap, client);
    *out = static_cast<PixmapRecord*>(value);
    if (client) client->errorValue = id;
    return err;
}

}  // namespace

// Takes one value for each set bit of the mask, lowest bit first. The first error ends the loop,
// but attributes already applied stay applied and are still reported to the screen hook. `changed`
// collects the bits to report, which can differ from those requested.
int ChangeWindowAttributes(WindowRecord* w, uint32_t mask, const uint32_t* values, ClientRecord* client) {
    using namespace WindowState;
    constexpr uint32_t InputOnlyBits = 0x20 | 0x200 | 0x800 | 0x1000 | 0x4000;
    // Class 2 windows are checked against the whole mask up front, so a forbidden bit is refused
    // before anything is altered.
    if (w->drawable.klass == 2 && (mask & ~InputOnlyBits)) return BadMatch;
    ScreenRecord* screen = w->drawable.screen;
    WindowRecord* parent = w->parent;
    uint32_t changed = 0;
    bool repaintBorder = false, checkTrim = false;
    int error = Success;
    auto setError = [&](int e, uint32_t value) {
        error = e;
        if (client) client->errorValue = value;
    };
    for (uint32_t rest = mask; rest && error == Success;) {
        // Isolates the lowest set bit: mask 0x12 gives 0x2 first, then 0x10.
        uint32_t bit = rest & (~rest + 1);
        rest &= ~bit;
        uint32_t v = *values++;
        switch (bit) {
            case 0x1:
                if (v == 0 || v == 1) {
                    // Sharing the parent's background only works between equal depths.
                    if (v == 1 && parent && parent->drawable.depth != w->drawable.depth) {
                        error = BadMatch;
                        break;
                    }
                    if (BackgroundStateOf(w) == BackgroundPixmap) ReleasePixmapOf(screen, w->background.pixmap);
                    w->background.pixel = screen ? screen->whitePixel : 0;
                    // A root has no parent to show through, so both special values turn into a
                    // plain white pixel, reported as a pixel change.
                    if (!parent) {
                        SetBackgroundState(w, BackgroundPixel);
                        changed |= 0x2;
                    } else {
                        SetBackgroundState(w, v == 0 ? BackgroundNone : BackgroundParentRelative);
                        changed |= 0x1;
                    }
                    if (v == 1) repaintBorder = true;
                } else {
                    PixmapRecord* p;
                    if ((error = LookupPixmapValue(&p, v, client)) != Success) break;
                    if (p->drawable.depth != w->drawable.depth || p->drawable.screen != screen) {
                        error = BadMatch;
                        break;
                    }
                    // The new reference is taken before the old one is released. If the same
                    // pixmap is set again with a count of 1, it goes to 2 and back to 1 instead of
                    // dropping to 0 first.
                    ++p->refCount;
                    if (BackgroundStateOf(w) == BackgroundPixmap) ReleasePixmapOf(screen, w->background.pixmap);
                    w->background.pixmap = p;
                    SetBackgroundState(w, BackgroundPixmap);
                    changed |= 0x1;
                }
                break;
            case 0x2:
                if (BackgroundStateOf(w) == BackgroundParentRelative) repaintBorder = true;
                if (BackgroundStateOf(w) == BackgroundPixmap) ReleasePixmapOf(screen, w->background.pixmap);
                SetBackgroundState(w, BackgroundPixel);
                w->background.pixel = v;
                // The pixel replaces a pixmap set by the same request, so mask 0x3 reports only
                // 0x2.
                changed = (changed & ~0x1u) | 0x2;
                break;
            case 0x4: {
                PixmapRecord* p = nullptr;
                // Zero copies the parent's current border, as a pixel or a shared pixmap, and
                // needs a parent of equal depth. It is a one-time copy that does not follow later
                // changes in the parent.
                if (v == 0) {
                    if (!parent || parent->drawable.depth != w->drawable.depth) {
                        error = BadMatch;
                        break;
                    }
                    if (parent->state & BorderIsPixel) {
                        if (!(w->state & BorderIsPixel)) ReleasePixmapOf(screen, w->border.pixmap);
                        w->border.pixel = parent->border.pixel;
                        w->state |= BorderIsPixel;
                        changed |= 0x8;
                        break;
                    }
                    p = parent->border.pixmap;
                } else {
                    if ((error = LookupPixmapValue(&p, v, client)) != Success) break;
                    if (p->drawable.depth != w->drawable.depth || p->drawable.screen != screen) {
                        error = BadMatch;
                        break;
                    }
                }
                if (!p) break;
                ++p->refCount;
                if (!(w->state & BorderIsPixel)) ReleasePixmapOf(screen, w->border.pixmap);
                w->border.pixmap = p;
                w->state &= ~BorderIsPixel;
                changed |= 0x4;
                break;
            }
            case 0x8:
                if (!(w->state & BorderIsPixel)) ReleasePixmapOf(screen, w->border.pixmap);
                w->state |= BorderIsPixel;
                w->border.pixel = v;
                changed = (changed & ~0x4u) | 0x8;
                break;
            case 0x10:
            case 0x20:
                if (v > 10) {
                    setError(BadValue, v);
                    break;
                }
                if (bit == 0x10)
                    w->state = (w->state & ~(0xfu << BitGravityShift)) | (v << BitGravityShift);
                else
                    w->state = (w->state & ~(0xfu << WinGravityShift)) | (v << WinGravityShift);
                changed |= bit;
                break;
            case 0x40:
                if (v > 2) {
                    setError(BadValue, v);
                    break;
                }
                w->state = (w->state & ~(3u << BackingStoreShift)) | (v << BackingStoreShift);
                changed |= bit;
                break;
            case 0x80:
            case 0x100: {
                // These are the values a window without a record is taken to have, so storing them
                // needs no record. If one exists already, the value is written and the record
                // becomes a candidate for trimming.
                uint32_t neutral = bit == 0x80 ? 0xffffffffu : 0;
                if (v != neutral) {
                    if (!EnsureWindowOptional(w)) {
                        error = BadAlloc;
                        break;
                    }
                } else if (!w->optional) {
                    changed |= bit;
                    break;
                } else {
                    // The trim waits until the loop is over, because later bits of the same mask
                    // may use the record again.
                    checkTrim = true;
                }
                (bit == 0x80 ? w->optional->backingPlanes : w->optional->backingPixel) = v;
                changed |= bit;
                break;
            }
            case 0x200:
            case 0x400:
                if (v > 1) {
                    setError(BadValue, v);
                    break;
                }
                if (bit == 0x200)
                    w->state = v ? w->state | OverrideRedirect : w->state & ~OverrideRedirect;
                else
                    w->state = v ? w->state | SaveUnder : w->state & ~SaveUnder;
                changed |= bit;
                break;
            case 0x2000: {
                if (v == 0) {
                    error = BadMatch;
                    break;
                }
                void* cmap;
                error = FindResourceByType(&cmap, v, ResourceTypeColormap, client);
                if (error != Success) break;
                // Its own colormap or the one it inherits: nothing changes.
                WindowOptionalPart* a = AncestorOptional(w);
                if (w->drawable.klass == 1 && a && a->colormap == v) break;
                if (!EnsureWindowOptional(w)) {
                    error = BadAlloc;
                    break;
                }
                // Each child is given a record holding the old colormap before the window's own is
                // replaced; otherwise children that inherit would silently switch too. Running out
                // of memory here leaves the effective colormaps as they were.
                for (WindowRecord* c = w->firstChild; c && error == Success; c = c->nextSib)
                    if (!EnsureWindowOptional(c)) error = BadAlloc;
                if (error != Success) break;
                w->optional->colormap = v;
                checkTrim = true;
                // Children that already used the new colormap may now match their parent again and
                // can drop their records.
                for (WindowRecord* c = w->firstChild; c; c = c->nextSib)
                    if (c->optional && c->optional->colormap == v) TrimWindowOptional(c);
                int depth = w->drawable.depth;
                if (depth == 2 || depth == 4 || depth == 8 || depth == 12) RepaintColormapWindows(v);
                changed |= bit;
                break;
            }
            case 0x4000: {
                CursorRecord* cursor = nullptr;
                if (v) {
                    void* value;
                    error = FindResourceByType(&value, v, ResourceTypeCursor, client);
                    if (error != Success) break;
                    cursor = static_cast<CursorRecord*>(value);
                }
                CursorRecord* old = CurrentCursorOf(w);
                if (cursor == old) {
                    changed |= bit;
                    break;
                }
                // Only children that inherit need the old cursor pinned; those with a record or
                // marked CursorIsNone are unaffected by the change.
                for (WindowRecord* c = w->firstChild; c && error == Success; c = c->nextSib)
                    if (!c->optional && !(c->state & CursorIsNone) && !EnsureWindowOptional(c)) error = BadAlloc;
                if (error != Success) break;
                CursorRecord* released = w->optional ? w->optional->cursor : nullptr;
                if (!cursor) {
                    w->state |= CursorIsNone;
                    if (w->optional) w->optional->cursor = nullptr;
                    checkTrim = true;
                } else {
                    if (!EnsureWindowOptional(w)) {
                        error = BadAlloc;
                        break;
                    }
                    // Read again because EnsureWindowOptional may just have made a record holding
                    // a counted copy of the inherited cursor, which now has to be released.
                    released = w->optional->cursor;
                    ++cursor->refCount;
                    w->optional->cursor = cursor;
                    // Has to precede the loop below, since TrimWindowOptional keeps a child's
                    // cursor for as long as the parent is marked CursorIsNone.
                    w->state &= ~CursorIsNone;
                    for (WindowRecord* c = w->firstChild; c; c = c->nextSib)
                        if (c->optional && c->optional->cursor == cursor) TrimWindowOptional(c);
                }
                // The pointer is refreshed before the old cursor is released, so the refresh never
                // runs with a cursor that has just been given up.
                if (IsRealized(w)) RefreshPointerCursor();
                if (released) FreeCursor(released, 0);
                changed |= bit;
                break;
            }
            // A bit without a case above is reported with the whole mask as the error value, not
            // the single bit.
            default: setError(BadValue, mask); break;
        }
    }
    if (checkTrim) TrimWindowOptional(w);
    ScreenProcedures* p = Procs(w);
    if (p && p->windowAttributesChanged) p->windowAttributesChanged(w, changed);
    // 0xc covers both kinds of border change. The area painted is borderClip minus the interior,
    // that is, the visible part of the border ring, so window contents are not touched.
    if (((changed & 0xc) || repaintBorder) && IsViewable(w) && HasBorder(w) && p && p->paintWindowArea) {
        Region border;
        RegionInitEmpty(&border);
        if (!RegionSubtract(&border, &w->borderClip, &w->winSize)) RegionMarkBroken(&border);
        p->paintWindowArea(w, &border, 1);
        RegionUninit(&border);
    }
    return error;
}

}  // namespace kvlc::xserver
