/*
 * Carries out configure and reparent requests and works out where a window belongs among its
 * siblings. ConfigureWindow decodes the mask and value list, validates it, lets
 * ChooseStackPosition turn a stack mode into the sibling that will lie directly below, and drops
 * requests that change nothing. What remains goes to the screen's slide, resize or border
 * procedure, or, for pure restacking, through RestackWindowBefore and a clip recomputation. Child
 * lists run from top to bottom, so a null next sibling means the bottom. ServerChangeFlag stays
 * raised from before the beforeConfigure hook until the change is done.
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

enum StackMode { Above = 0, Below = 1, TopIf = 2, BottomIf = 3, Opposite = 4 };

ScreenProcedures* Procs(WindowRecord* w) { return w->drawable.screen ? &w->drawable.screen->procs : nullptr; }

// drawable.x and y are the corner inside the border, so the border is added on all sides. Box
// holds 16-bit values; unclamped, a window at 32760 that is 100 wide would wrap to a negative
// right edge.
Box OuterBox(const WindowRecord* w) {
    int b = w->borderWidth, x = w->drawable.x, y = w->drawable.y;
    return Box{int16_t(std::clamp(x - b, -32768, 32767)), int16_t(std::clamp(y - b, -32768, 32767)),
               int16_t(std::clamp(x + w->drawable.width + b, -32768, 32767)),
               int16_t(std::clamp(y + w->drawable.height + b, -32768, 32767))};
}

bool BoxesMeet(const Box& a, const Box& b) { return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2; }

}  // namespace

// The bounding shape is kept relative to the window's inside corner, so the region is shifted
// there, cut and shifted back. The caller frees the result; a failed intersection gives a broken
// region, not null.
Region* ShapedBoundingRegion(WindowRecord* w, const Box& box) {
    Region* r = RegionAlloc(&box, 0);
    if (r == &BrokenRegion || !w->optional || !w->optional->boundingShape) return r;
    RegionTranslate(r, -w->drawable.x, -w->drawable.y);
    if (!RegionIntersect(r, r, w->optional->boundingShape)) RegionMarkBroken(r);
    RegionTranslate(r, w->drawable.x, w->drawable.y);
    return r;
}

bool ShapesOverlap(WindowRecord* w, const Box& box, WindowRecord* s, const Box& sbox) {
    bool wShaped = w->optional && w->optional->boundingShape;
    bool sShaped = s->optional && s->optional->boundingShape;
    // Without shapes the boxes decide, and the callers have already tested those with BoxesMeet.
    if (!wShaped && !sShaped) return true;
    Region* a = ShapedBoundingRegion(w, box);
    Region* b = ShapedBoundingRegion(s, sbox);
    bool meet = false;
    if (!RegionIsBroken(a) && !RegionIsBroken(b)) {
        Region r;
        RegionInitEmpty(&r);
        if (RegionIntersect(&r, a, b)) meet = RegionNotEmpty(&r);
        RegionUninit(&r);
    }
    RegionFree(a);
    RegionFree(b);
    return meet;
}

bool AnySiblingAboveOverlaps(WindowRecord* w, WindowRecord* stop, const Box& box) {
    for (WindowRecord* s = w->prevSib; s && s != stop; s = s->prevSib) {
        Box sbox = OuterBox(s);
        if (IsMapped(s) && BoxesMeet(sbox, box) && ShapesOverlap(w, box, s, sbox)) return true;
    }
    return false;
}

bool OverlapsAnySiblingBelow(WindowRecord* w, const Box& box) {
    for (WindowRecord* s = w->nextSib; s; s = s->nextSib) {
        Box sbox = OuterBox(s);
        if (IsMapped(s) && BoxesMeet(sbox, box) && ShapesOverlap(w, box, s, sbox)) return true;
    }
    return false;
}

// Returns the sibling w should lie directly above, or null for the bottom. Position and size
// describe the outer box, border included, in absolute coordinates. An answer equal to w->nextSib
// means no change, which ConfigureWindow tests for.
WindowRecord* ChooseStackPosition(WindowRecord* w, WindowRecord* sibling, int x, int y, int width, int height,
                                  int mode) {
    WindowRecord* parent = w->parent;
    if (!parent || (!w->prevSib && !w->nextSib)) return nullptr;
    Box box{int16_t(std::clamp(x, -32768, 32767)), int16_t(std::clamp(y, -32768, 32767)),
            int16_t(std::clamp(x + width, -32768, 32767)), int16_t(std::clamp(y + height, -32768, 32767))};
    WindowRecord* head = ChildHeadHook(parent);
    WindowRecord* first = head ? head->nextSib : parent->firstChild;
    auto siblingAbove = [&] {
        for (WindowRecord* c = parent->firstChild; c; c = c->nextSib) {
            if (c == sibling) return true;
            if (c == w) return false;
        }
        return false;
    };
    auto siblingOverlaps = [&] { return RegionContainsRect(&sibling->borderSize, box) != PIXMAN_REGION_OUT; };
    switch (mode) {
        case Above:
            if (sibling) return sibling;
            return w == first ? w->nextSib : first;
        case Below:
            if (!sibling) return nullptr;
            // With the order S, w, T, going below S would name w itself as the next sibling, so T
            // is returned and the order stays.
            return sibling->nextSib != w ? sibling->nextSib : w->nextSib;
        default: break;
    }
    if (!IsMapped(w) || (sibling && !IsMapped(sibling))) return w->nextSib;
    switch (mode) {
        case TopIf:
            if (sibling) return siblingAbove() && siblingOverlaps() ? first : w->nextSib;
            return AnySiblingAboveOverlaps(w, head, box) ? first : w->nextSib;
        case BottomIf:
            if (sibling) return !siblingAbove() && siblingOverlaps() ? nullptr : w->nextSib;
            return OverlapsAnySiblingBelow(w, box) ? nullptr : w->nextSib;
        case Opposite:
            if (sibling) {
                if (!siblingOverlaps()) return w->nextSib;
                return siblingAbove() ? first : nullptr;
            }
            if (AnySiblingAboveOverlaps(w, head, box)) return first;
            if (OverlapsAnySiblingBelow(w, box)) return nullptr;
            return w->nextSib;
        default: return w->nextSib;
    }
}

// Relinks w directly above next and returns the highest window in the new order whose place
// changed, so that clip recomputation can start there.
WindowRecord* RestackWindowBefore(WindowRecord* w, WindowRecord* next) {
    if (w->nextSib == next) return w;
    WindowRecord* parent = w->parent;
    WindowRecord* oldNext = w->nextSib;
    const bool toTop = next && parent->firstChild == next;
    // Read before UnlinkChild, which changes the parent's list.
    const bool wasFirst = parent->firstChild == w, wasLast = parent->lastChild == w;
    UnlinkChild(w);
    InsertChildBefore(parent, w, next);
    // Example with A, B, C, D from the top: putting B above D gives A, C, B, D, and the answer is
    // C, the old neighbour of B. Putting D above C makes D, formerly last, the answer.
    WindowRecord* firstChange;
    if (!next) {
        firstChange = oldNext;
    } else if (toTop) {
        firstChange = w;
    } else if (wasFirst) {
        firstChange = oldNext;
    } else if (wasLast) {
        firstChange = w;
    } else {
        // In the new order: the window when it went up, its old next sibling when it went down.
        firstChange = parent->firstChild;
        while (firstChange != w && firstChange != oldNext) firstChange = firstChange->nextSib;
    }
    ScreenProcedures* p = Procs(w);
    if (p && p->windowRestacked) p->windowRestacked(w, oldNext);
    return firstChange;
}

// Codes 2 to 9 add none, half or all of the growth on each axis, and code 10 returns the old
// position. With dw 100 and dh 40, code 5 takes (10, 10) to (60, 30). Halves round toward zero, so
// a dw of -5 adds -2.
void ApplyGravity(int x, int y, int oldX, int oldY, int dw, int dh, int gravity, int* outX, int* outY) {
    switch (gravity) {
        case 2: *outX = x + dw / 2, *outY = y; break;
        case 3: *outX = x + dw, *outY = y; break;
        case 4: *outX = x, *outY = y + dh / 2; break;
        case 5: *outX = x + dw / 2, *outY = y + dh / 2; break;
        case 6: *outX = x + dw, *outY = y + dh / 2; break;
        case 7: *outX = x, *outY = y + dh; break;
        case 8: *outX = x + dw / 2, *outY = y + dh; break;
        case 9: *outX = x + dw, *outY = y + dh; break;
        case 10: *outX = oldX, *outY = oldY; break;
        default: *outX = x, *outY = y; break;
    }
}

// The parent's own drawable position must already be updated. Gravity applies only if the size
// changed; with four zeros the call just recomputes absolute positions and regions for the whole
// subtree.
void RepositionChildren(WindowRecord* window, int dx, int dy, int dw, int dh) {
    for (WindowRecord* c = window->firstChild; c; c = c->nextSib) {
        int g = WinGravityOf(c);
        if ((dw || dh) && g > 1) {
            int nx, ny;
            // Taking off dx keeps a child of gravity 10 still on the screen: when the parent goes
            // from 100 to 110, origin 20 becomes 10 and the absolute position stays 120.
            ApplyGravity(c->originX, c->originY, c->originX - dx, c->originY - dy, dw, dh, g, &nx, &ny);
            c->originX = int16_t(nx);
            c->originY = int16_t(ny);
        }
        // Parents come before their children because each position is built on the parent's new
        // one.
        for (WindowRecord* d = c; d;) {
            d->drawable.x = int16_t(d->parent->drawable.x + d->originX);
            d->drawable.y = int16_t(d->parent->drawable.y + d->originY);
            UpdateWindowSizeRegion(d);
            UpdateBorderSizeRegion(d);
            ScreenProcedures* p = Procs(d);
            if (p && p->windowMoved) p->windowMoved(d, d->drawable.x, d->drawable.y);
            d = NextPreOrder(d, c, true);
        }
    }
}

int ConfigureWindow(WindowRecord* w, uint32_t mask, const uint32_t* values, ClientRecord* client) {
    enum Action { Move, Resize, Restack } action;
    if ((w->drawable.klass == 2 && (mask & 0x10)) || ((mask & 0x20) && !(mask & 0x40))) return BadMatch;
    WindowRecord* parent = w->parent;
    const int bw0 = w->borderWidth;
    // Requests speak of the outer corner relative to the parent's inside, so the border is taken
    // off the drawable position.
    int x = parent ? w->drawable.x - parent->drawable.x - bw0 : w->drawable.x;
    int y = parent ? w->drawable.y - parent->drawable.y - bw0 : w->drawable.y;
    int width = w->drawable.width, height = w->drawable.height, bw = bw0;
    const int oldX = x, oldY = y;
    // The list holds one value per set mask bit, in bit order, so the reads below must keep that
    // order. A mask of 0x9 puts the height right after x.
    const uint32_t* v = values;
    if ((mask & 0x3) && !(mask & 0xc))
        action = Move;
    else if (mask & 0xf)
        action = Resize;
    else
        action = Restack;
    if (mask & 0x1) x = int16_t(*v++ & 0xffff);
    if (mask & 0x2) y = int16_t(*v++ & 0xffff);
    if (mask & 0x4) width = int(*v++ & 0xffff);
    if (mask & 0x8) height = int(*v++ & 0xffff);
    if (action == Resize && (width == 0 || height == 0)) {
        if (client) client->errorValue = 0;
        return BadValue;
    }
    WindowRecord* sibling = nullptr;
    int stackMode = -1;
    if (mask & 0x10) bw = int(*v++ & 0xffff);
    if (mask & 0x20) {
        uint32_t sid = *v++;
        void* value;
        // The drawable class covers pixmaps too, so those are turned away by type, and drawable
        // lookup errors are reported as BadWindow.
        int err = FindResourceByClass(&value, sid, ResourceClassDrawable, client);
        if (client) client->errorValue = sid;
        if (err == BadValue || err == BadMatch || err == BadDrawable) return BadWindow;
        if (err != Success) return err;
        auto* d = static_cast<DrawableHeader*>(value);
        if (d->type == DrawablePixmap) return BadWindow;
        sibling = static_cast<WindowRecord*>(value);
        if (sibling->parent != parent || sibling == w) return BadMatch;
    }
    if (mask & 0x40) {
        stackMode = int(*v++ & 0xff);
        if (stackMode > Opposite) {
            if (client) client->errorValue = uint32_t(stackMode);
            return BadValue;
        }
    }
    if (mask & ~0x7fu) {
        if (client) client->errorValue = mask;
        return BadValue;
    }
    if (!parent) return Success;
    WindowRecord* newNext = stackMode >= 0
                                ? ChooseStackPosition(w, sibling, parent->drawable.x + x, parent->drawable.y + y,
                                                      width + 2 * bw, height + 2 * bw, stackMode)
                                : w->nextSib;
    if (action == Resize && ::WindowMode.load() == 1 && !OverrideRedirectOf(w)) {
        int cw, ch;
        if (ApplySizeHints(w, width, height, &cw, &ch)) {
            bool requested = width != w->drawable.width || height != w->drawable.height;
            if (requested && cw == w->drawable.width && ch == w->drawable.height) w->hostFlags |= 8;
            width = cw;
            height = ch;
        }
    }
    // A resize that ends at the present size, perhaps after the size hints, is downgraded so that
    // it takes the cheaper move or restack path. Mask 0xf with an unchanged size becomes a move.
    if (action == Resize && width == w->drawable.width && height == w->drawable.height) {
        if (mask & 0x3)
            action = Move;
        else if (mask & 0x50)
            action = Restack;
        else
            return Success;
    }
    // Nothing but stacking can differ past this test. Raising a window that is already on top
    // leaves the order alone but may still focus its host window.
    if (action != Resize && (!(mask & 0x1) || x == oldX) && (!(mask & 0x2) || y == oldY) &&
        (!(mask & 0x10) || bw == bw0)) {
        if (stackMode < 0) return Success;
        if (newNext == w->nextSib) {
            if (!w->prevSib && stackMode == Above && !sibling && !OverrideRedirectOf(w) && OwnConfigureFlag == 0)
                FocusTopLevelHwnd(w);
            return Success;
        }
    }
    ServerChangeFlag = 1;
    ScreenProcedures* p = Procs(w);
    // The hook can veto the request, so it runs before position, size, border width or stacking is
    // touched.
    if (p && p->beforeConfigure) {
        int err = p->beforeConfigure(w, x, y, width, height, bw, newNext);
        if (err) {
            if (client) client->errorValue = 0;
            ServerChangeFlag = 0;
            return err;
        }
    }
    bool restack = action == Restack;
    if (mask & 0x10) {
        // The outer corner stays put, so a new border width shifts the inside. The width is stored
        // first because SlideWindow reads it: with x 10 and the border going from 2 to 5, the
        // inside origin moves from 12 to 15.
        if (action == Restack) {
            w->borderWidth = uint16_t(bw);
            p->slideWindow(w, x, y, newNext, ClipKindOther);
            ServerChangeFlag = 0;
            return Success;
        }
        // Here the inside stays put and only the border changes, as when x goes from 10 to 8 while
        // the border goes from 2 to 4. The width must not be stored beforehand, since
        // ChangeBorderWidth compares it with the old one and returns when they are equal.
        if (action == Move && oldX + bw0 == x + bw && oldY + bw0 == y + bw) {
            p->borderWidthChanged(w, bw);
            restack = true;
        } else {
            w->borderWidth = uint16_t(bw);
        }
    }
    if (!restack) {
        if (action == Move)
            p->slideWindow(w, x, y, newNext, (mask & 0x10) ? ClipKindOther : ClipKindMove);
        else
            p->moveResizeWindow(w, x, y, width, height, newNext);
        ServerChangeFlag = 0;
        return Success;
    }
    WindowRecord* firstChange = RestackWindowBefore(w, newNext);
    WindowRecord* layer = w;
    if (IsViewable(w) && p->markOverlappedSiblings(w, firstChange, &layer)) {
        // If marking picked another window as the layer, recomputation starts at that window,
        // under its own parent.
        WindowRecord* start = layer == w ? firstChange : layer;
        p->recomputeClips(layer->parent, start, ClipKindOther);
        p->processExposures(layer->parent);
        if (p->afterRecomputeClips) p->afterRecomputeClips(layer->parent, start, ClipKindOther);
    }
    if (IsRealized(w)) RefreshPointerCursor();
    ServerChangeFlag = 0;
    return Success;
}

int ReparentWindow(WindowRecord* w, WindowRecord* newParent, int x, int y) {
    // A window cannot go under itself or one of its descendants, as that would close the tree into
    // a loop.
    for (WindowRecord* a = newParent; a; a = a->parent)
        if (a == w) return BadMatch;
    // Attributes such as the visual are looked up through the nearest ancestor with an optional
    // part. The window needs its own part before it is unlinked, or it would take on those of its
    // new ancestors.
    if (!EnsureWindowOptional(w)) return BadAlloc;
    bool wasMapped = IsMapped(w);
    if (wasMapped) UnmapWindow(w, false);
    WindowRecord* oldParent = w->parent;
    UnlinkChild(w);
    LinkChild(newParent, w);
    // x and y place the outer corner, so the border is added to get the inside origin.
    w->originX = int16_t(x + w->borderWidth);
    w->originY = int16_t(y + w->borderWidth);
    w->drawable.x = int16_t(newParent->drawable.x + w->originX);
    w->drawable.y = int16_t(newParent->drawable.y + w->originY);
    UpdateWindowSizeRegion(w);
    UpdateBorderSizeRegion(w);
    ScreenProcedures* p = Procs(w);
    if (p && p->windowReparented) p->windowReparented(w, oldParent);
    if (p && p->windowMoved) p->windowMoved(w, w->drawable.x, w->drawable.y);
    RepositionChildren(w, 0, 0, 0, 0);
    TrimWindowOptional(w);
    if (wasMapped) MapWindow(w);
    return Success;
}

}  // namespace kvlc::xserver
