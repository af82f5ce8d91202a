/*
 * Keeps the pixmaps of X windows and the output of their native GL child windows in step. While a
 * window is presented, UpdateGlChildClips walks its subtree and takes out of the region whatever
 * must not be copied from the start window's pixmap. In the other direction, the wrapped
 * prepareSource reads GL output into the pixmap and sets ReadBack, the flag by which the clip
 * visitor later decides whether the pixmap may be shown in place of the GL child. Desktop queries
 * go through the Hooks seam, and a step whose hook is unset is left out.
 */
#include "display/PresenterGl.h"

#include "display/DisplayScreen.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Seam.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Pixmap.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kvlc::display {

namespace {

using xs::Box;
using xs::Region;
using xs::WindowRecord;

// This code sets only ReadBack. VisibleOnly limits a read-back to the part visible on the desktop,
// and together with GlMoved it stops the read-back.
constexpr uint32_t ReadBack = 1u << 0, GlMoved = 1u << 1, VisibleOnly = 1u << 2;  // paintFlags
constexpr uint32_t OwnNativeWindow = 0x10;                                        // nativeFlags
constexpr uint32_t HostCompareMask = 0xffu << 13;                                 // hostFlags 13-20

Seam<GlPresenterHooks> Hooks;

// glHwnd may equal hwnd; GL then has no separate child window, and the window is treated like a
// plain one.
bool HasOwnGlChild(const WindowRecord* w) { return w->glHwnd && w->glHwnd != w->hwnd; }

// A region that frees itself.
struct ScopedRegion {
    Region r;
    ScopedRegion() { xs::RegionInitEmpty(&r); }
    ~ScopedRegion() { xs::RegionUninit(&r); }
    ScopedRegion(const ScopedRegion&) = delete;
    ScopedRegion& operator=(const ScopedRegion&) = delete;
};

// The window's colormap id (its own or the nearest ancestor's); 0 for an InputOnly window.
uint32_t ColormapOf(WindowRecord* w) {
    if (w->drawable.klass != 1) return 0;
    for (; w; w = w->parent)
        if (w->optional && w->optional->colormap) return w->optional->colormap;
    return 0;
}

// The window must be presented from its own pixmap, not the start window's.
bool PresentedApart(WindowRecord* w, WindowRecord* start) {
    if (w->drawable.bitsPerPixel > start->drawable.bitsPerPixel) return true;
    // Colormaps matter only where both the window and its parent have at most 12 planes. The
    // comparison is with the direct parent, not with the start window.
    if (w->parent && w->drawable.depth <= 12 && w->parent->drawable.depth <= 12 &&
        ColormapOf(w) != ColormapOf(w->parent))
        return true;
    return (w->hostFlags & HostCompareMask) != (start->hostFlags & HostCompareMask);
}

// Sends an Expose of a region (screen coordinates) of the window: its rectangles when it has 2
// to 25, otherwise its bounding rectangle.
void ExposeGlArea(WindowRecord* w, Region* area) {
    // Moves the caller's region in place to window coordinates, so the caller cannot use it as a
    // screen region afterwards.
    xs::RegionTranslate(area, -w->drawable.x, -w->drawable.y);
    const long n = xs::RegionBoxCount(area);
    const Box* boxes = xs::RegionBoxesOrExtents(area);
    std::vector<xs::XRectangle> rects;
    auto add = [&rects](const Box& b) {
        rects.push_back(xs::XRectangle{b.x1, b.y1, uint16_t(b.x2 - b.x1), uint16_t(b.y2 - b.y1)});
    };
    if (n >= 2 && n <= 25) {
        for (long i = 0; i < n; ++i) add(boxes[i]);
    } else {
        add(area->extents);
    }
    xs::sendExpose(w->drawable.id, int(rects.size()), rects.data());
}

// Region r shrinks as the walk goes on, so each window sees only what earlier ones left. The
// result steers WalkSubtree: 2 skips the children, 1 enters them.
int GlChildClipVisitor(WindowRecord* w, WindowRecord* start, Region* r, RegionPresenter present) {
    if (!xs::IsRealized(w) || w->drawable.klass != 1) return 2;
    if (HasOwnGlChild(w)) {
        if (!(w->paintFlags & ReadBack)) {
            // The GL child shows that area.
            xs::RegionSubtract(r, r, &w->clipList);
            return 2;
        }
        // After a read-back the pixmap can be copied except where it is dirty. The dirty region is
        // relative to the window: a box from 0 to 10 in a window at x 100 becomes 100 to 110
        // before it is clipped.
        if (w->dirtyRegion && xs::RegionNotEmpty(w->dirtyRegion)) {
            ScopedRegion e, v;
            xs::RegionCopy(&e.r, w->dirtyRegion);
            xs::RegionTranslate(&e.r, w->drawable.x, w->drawable.y);
            xs::RegionIntersect(&e.r, &e.r, &w->clipList);
            // v has to be taken before r loses the dirty part, or there would be nothing left to
            // expose.
            xs::RegionIntersect(&v.r, r, &e.r);
            xs::RegionSubtract(r, r, &e.r);
            if (xs::RegionNotEmpty(&v.r)) SubtractCoveringWindows(w, &v.r);
            if (xs::RegionNotEmpty(&v.r)) ExposeGlArea(w, &v.r);
        }
    }
    // This test must come before the ones below. The start window is never presented apart from
    // itself, and the nested walk further down, which begins at its own start window, would
    // otherwise recurse without end.
    if (w == start) return 1;
    if (PresentedApart(w, start)) {
        // R loses the whole area, also what the presenting clips away.
        ScopedRegion own, shown;
        // A redirected window is clipped by its composite borderClip, since that is kept apart
        // from the borderClip in the window record.
        xs::CompositeWindowPrivate* cw = xs::IsRedirected(w) ? xs::CompositePrivateOf(w) : nullptr;
        xs::RegionIntersect(&own.r, r, cw ? &cw->borderClip : &w->borderClip);
        if (present && xs::RegionCopy(&shown.r, &own.r)) present(w, &shown.r);
        xs::RegionSubtract(r, r, &own.r);
        return 2;
    }
    if (xs::IsRedirected(w) && w->firstChild)
        if (xs::CompositeWindowPrivate* cw = xs::CompositePrivateOf(w)) {
            // b starts as a copy of a and loses what the nested walk takes out; a minus b is then
            // what r must lose. With a from 0 to 100 and a child removing 20 to 40, a ends as 20
            // to 40. If b ends empty, a stays whole and r loses all of it.
            ScopedRegion a, b;
            xs::RegionIntersect(&a.r, &cw->borderClip, r);
            xs::RegionCopy(&b.r, &a.r);
            WalkSubtree(w, [&](WindowRecord* c) { return GlChildClipVisitor(c, w, &b.r, present); });
            if (xs::RegionNotEmpty(&a.r) && xs::RegionNotEmpty(&b.r)) {
                // When the extents do not overlap, the subtraction could not change a, so it is
                // skipped.
                const Box* ea = &a.r.extents;
                const Box* eb = &b.r.extents;
                if (ea->x1 < eb->x2 && eb->x1 < ea->x2 && ea->y1 < eb->y2 && eb->y1 < ea->y2)
                    xs::RegionSubtract(&a.r, &a.r, &b.r);
            }
            xs::RegionSubtract(r, r, &a.r);
            return 2;
        }
    return 1;
}

// GL read-back before the X server reads window contents.
int GlReadBackVisitor(WindowRecord* w) {
    if (!xs::IsRealized(w) || w->drawable.klass != 1) return 2;
    // Returning 1 here still enters the children, which may have GL windows of their own to read
    // back.
    if (!HasOwnGlChild(w) || w->drawable.depth != 24 || (w->paintFlags & ReadBack)) return 1;
    if (xs::RegionNotEmpty(&w->clipList)) {
        ScopedRegion clip;
        xs::RegionCopy(&clip.r, &w->clipList);
        ReadBackGlWindow(w, &clip.r);
        xs::RegionCopy(&clip.r, &w->clipList);
        // The pixels changed without an X drawing request, so the damage is reported by hand for
        // the area read.
        xs::AddDrawableDamage(&w->drawable, &clip.r, false, -1);
        xs::FlushPendingDamage(&w->drawable);
    }
    w->paintFlags |= ReadBack;
    return 1;
}

void (*SavedPrepareSource)(xs::DrawableHeader*, int, int, int, int, int) = nullptr;

void GlReadBackPrepareSource(xs::DrawableHeader* d, int x, int y, int width, int height, int includeInferiors) {
    // The type test has to precede the cast, as only a window's header is the start of a
    // WindowRecord.
    if (xs::GlxUsedFlag && AppliedSettings.draw2DOverGlx && d->type == xs::DrawableWindow)
        WalkSubtree(reinterpret_cast<WindowRecord*>(d), GlReadBackVisitor);
    // Unwraps itself for the call, as the layers below wrap (each puts itself back afterwards).
    xs::ScreenProcedures& p = d->screen->procs;
    p.prepareSource = SavedPrepareSource;
    if (SavedPrepareSource) SavedPrepareSource(d, x, y, width, height, includeInferiors);
    // Takes the pointer from the slot again, because the called procedure may have left a
    // different one there.
    SavedPrepareSource = p.prepareSource;
    p.prepareSource = GlReadBackPrepareSource;
}

}  // namespace

void SetGlPresenterHooks(const GlPresenterHooks& hooks) { Hooks.set(hooks); }
GlPresenterHooks GetGlPresenterHooks() { return Hooks.get(); }

// Shrinks the caller's region in place. The window itself is the start of the walk, so `present`
// is called only for windows below it.
void UpdateGlChildClips(WindowRecord* window, Region* region, RegionPresenter present) {
    WalkSubtree(window, [&](WindowRecord* w) { return GlChildClipVisitor(w, window, region, present); });
}

void SubtractCoveringWindows(WindowRecord* window, Region* r) {
    if (!xs::RegionNotEmpty(r)) return;
    const bool composition = MainWindowState.compositionEnabled != 0;
    ScopedRegion visible;
    if (composition) {
        // The full 16-bit range: with composition on, neither the monitors nor, further down, the
        // covering windows reduce r.
        xs::RegionReset(&visible.r, Box{-32768, -32768, 32767, 32767});
    } else {
        for (const MonitorInfoEntry& m : MonitorLayouts[1].monitors) {
            ScopedRegion one;
            xs::RegionReset(&one.r, Box{int16_t(m.monitor.left), int16_t(m.monitor.top), int16_t(m.monitor.right),
                                        int16_t(m.monitor.bottom)});
            xs::RegionUnion(&visible.r, &visible.r, &one.r);
        }
    }
    // ox and oy turn desktop positions into the coordinates of r. With RootRect.x 0, rootOrigin.x
    // 0 and a client origin at 200, dx is -200, and a covering window at 250 lands at 50.
    int32_t ox = -RootRect.x, oy = -RootRect.y;
    const GlPresenterHooks hooks = Hooks.get();
    WindowRecord* root = xs::CurrentRootWindow;
    if (::WindowMode == 0 && root) {
        int32_t cx = 0, cy = 0;
        if (hooks.clientOrigin) hooks.clientOrigin(root->hwnd, &cx, &cy);
        ScopedRegion client;
        // Box coordinates have 16 bits. A right edge of 32000 + 1920 = 33920 would wrap to -31616
        // without the limit.
        xs::RegionReset(&client.r, Box{int16_t(cx), int16_t(cy), int16_t(std::min(cx + root->drawable.width, 32767)),
                                       int16_t(std::min(cy + root->drawable.height, 32767))});
        xs::RegionIntersect(&visible.r, &visible.r, &client.r);
        const int dx = std::clamp(rootOrigin.x - cx, -32768, 32767), dy = std::clamp(rootOrigin.y - cy, -32768, 32767);
        xs::RegionTranslate(&visible.r, dx, dy);
        ox += dx;
        oy += dy;
    }
    xs::RegionIntersect(r, r, &visible.r);
    // The covering windows are asked for last, and only if something is left that they could hide.
    if (!xs::RegionNotEmpty(r) || composition || !hooks.windowsAbove) return;
    std::vector<MonitorRect> above;
    hooks.windowsAbove(window->hwnd, &above);
    for (const MonitorRect& a : above) {
        ScopedRegion cover;
        // Clamped after the shift, so a far-off edge stays on its side: -40000 becomes -32768
        // instead of wrapping to 25536.
        xs::RegionReset(&cover.r, Box{int16_t(std::clamp(a.left + ox, -32768, 32767)),
                                      int16_t(std::clamp(a.top + oy, -32768, 32767)),
                                      int16_t(std::clamp(a.right + ox, -32768, 32767)),
                                      int16_t(std::clamp(a.bottom + oy, -32768, 32767))});
        xs::RegionSubtract(r, r, &cover.r);
    }
}

void ReadBackGlWindow(WindowRecord* window, Region* region) {
    xs::ScreenRecord* screen = window->drawable.screen;
    xs::PixmapRecord* pixmap = screen && screen->procs.windowPixmap ? screen->procs.windowPixmap(window) : nullptr;
    // The hook delivers 32-bit values that are copied unconverted, so other pixel sizes are
    // refused.
    if (!xs::RegionNotEmpty(region) || !pixmap || !pixmap->pixels || pixmap->drawable.bitsPerPixel != 32) return;
    ScopedRegion s;
    if (window->paintFlags & VisibleOnly) {
        if (window->paintFlags & GlMoved) return;
        xs::RegionCopy(&s.r, &window->clipList);
        // Each redirected ancestor clips the window too. The walk stops at the first ancestor with
        // a native window of its own, after that one's clip has been applied.
        for (WindowRecord* a = window->parent; a; a = a->parent) {
            if (xs::IsRedirected(a))
                if (xs::CompositeWindowPrivate* cw = xs::CompositePrivateOf(a))
                    xs::RegionIntersect(&s.r, &s.r, &cw->borderClip);
            if (a->nativeFlags & OwnNativeWindow) break;
        }
        SubtractCoveringWindows(window, &s.r);
        xs::RegionIntersect(&s.r, region, &s.r);
    } else {
        xs::RegionCopy(&s.r, region);
    }
    // Never outside the pixmap.
    xs::Region bounds;
    xs::RegionInitEmpty(&bounds);
    xs::RegionReset(&bounds, Box{int16_t(pixmap->screenX), int16_t(pixmap->screenY),
                                 int16_t(pixmap->screenX + pixmap->drawable.width),
                                 int16_t(pixmap->screenY + pixmap->drawable.height)});
    xs::RegionIntersect(&s.r, &s.r, &bounds);
    xs::RegionUninit(&bounds);
    if (!xs::RegionNotEmpty(&s.r)) return;
    const GlPresenterHooks hooks = Hooks.get();
    if (!hooks.readGlPixels) return;
    // The bounding box is read in one call, and only the region's boxes are copied from it. The
    // region is not empty here, so width and height are positive.
    const Box e = s.r.extents;
    const int width = e.x2 - e.x1, height = e.y2 - e.y1;
    // The border shifts both GL coordinates. With no border, a window at y 100 of height 50 and an
    // extent from 110 to 120 give 50 + 100 - 120 = 30, the lowest wanted row counted from the
    // bottom.
    const int bw = window->borderWidth;
    std::vector<uint32_t> buffer(size_t(width) * size_t(height));
    // GL rows count from the bottom.
    if (!hooks.readGlPixels(window, bw + e.x1 - window->drawable.x,
                            window->drawable.height + window->drawable.y + bw - e.y2, width, height, buffer.data()))
        return;
    const long n = xs::RegionBoxCount(&s.r);
    const Box* boxes = xs::RegionBoxesOrExtents(&s.r);
    auto* pixels = static_cast<uint8_t*>(pixmap->pixels);
    for (long i = 0; i < n; ++i) {
        const Box& b = boxes[i];
        for (int y = b.y1; y < b.y2; ++y) {
            // Turns the rows over: with height 10 the top row of the extent comes from buffer row
            // 9 and the last from row 0.
            const uint32_t* from = buffer.data() + size_t(height - 1 - (y - e.y1)) * size_t(width) + (b.x1 - e.x1);
            // The signed offset also suits a negative stride, which GetPixmapDC sets for a
            // bottom-up bitmap.
            uint8_t* to = pixels + ptrdiff_t(y - pixmap->screenY) * pixmap->stride +
                          ptrdiff_t(b.x1 - pixmap->screenX) * 4;
            std::memcpy(to, from, size_t(b.x2 - b.x1) * 4);
        }
    }
    // What was just read is no longer dirty. dirtyRegion is relative to the window, so s is moved
    // first; it is not needed in screen coordinates again.
    if (window->dirtyRegion) {
        xs::RegionTranslate(&s.r, -window->drawable.x, -window->drawable.y);
        xs::RegionSubtract(window->dirtyRegion, window->dirtyRegion, &s.r);
    }
}

// There is one saved pointer, so this is to be called once, for one screen; a second call would
// save the wrapper itself.
void InstallGlReadBack(xs::ScreenRecord* screen) {
    SavedPrepareSource = screen->procs.prepareSource;
    screen->procs.prepareSource = GlReadBackPrepareSource;
}

}  // namespace kvlc::display
