// Native frames and placement of X top-levels.
#include "display/NativeFrames.h"

#include "display/DisplayScreen.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Seam.h"

#include <algorithm>
#include <cstdlib>

namespace kvlc::display {

namespace {

Seam<NativeFrameHooks> FrameSeam;

// Tests a root point against the work areas of layout 1. The right and bottom edges are outside,
// so adjoining monitors do not both claim a point.
bool InsideWorkArea(int32_t x, int32_t y) {
    for (const MonitorInfoEntry& m : MonitorLayouts[1].monitors)
        if (x >= m.work.left && x < m.work.right && y >= m.work.top && y < m.work.bottom) return true;
    return false;
}

}  // namespace

PlacementRecord Placement;
bool ServerConfigureActive = false;
uint32_t ServerConfigureMask = 0xFFFFFFFFu;

void SetNativeFrameHooks(const NativeFrameHooks& hooks) { FrameSeam.set(hooks); }
NativeFrameHooks GetNativeFrameHooks() { return FrameSeam.get(); }

// Gives the root position where placement starts: the visible offset when the root's origin is
// hidden, else 0, 0. The result tells which case applied.
bool PlacementOrigin(int32_t* x, int32_t* y) {
    *x = RootAreas.originHidden ? RootAreas.visibleOffsetX : 0;
    *y = RootAreas.originHidden ? RootAreas.visibleOffsetY : 0;
    return RootAreas.originHidden;
}

void ResetCascadePosition() { PlacementOrigin(&RootAreas.newWindowOffsetX, &RootAreas.newWindowOffsetY); }

// Derives the Win32 style from the window type first, then from the Motif hints. The hints are
// turned into a set of frame parts (w), which is then translated into style bits. closeLeftOut is
// false on every early return.
uint32_t HostStyleForWindow(const xs::WindowRecord* window, bool* closeLeftOut) {
    if (closeLeftOut) *closeLeftOut = false;
    const uint32_t type = FirstWindowType(window);
    if (type == WindowTypeDesktop && !IsGreeterWindow(window)) return kStylePopup;
    if (type == WindowTypeUtility) return kStyleCaption | kStyleSysMenu | kStyleThickFrame;
    const xs::PropertyNode* motif = FindWindowProperty(window, AtomMotifHints);
    uint32_t flags, functions, decorations;
    if (!PropertyElement32(motif, 0, &flags) || !PropertyElement32(motif, 1, &functions) ||
        !PropertyElement32(motif, 2, &decorations))
        return kStyleOverlappedWindow;

    const bool hasFunctions = flags & 1, hasDecorations = flags & 2;
    // Bit 0 means all parts except those listed, so the remaining bits are inverted: functions
    // 0x21 gives f = 0x1E, everything but close. Without the matching flag, all parts are taken.
    uint32_t f = !hasFunctions ? 0x3E : (functions & 1) ? ~functions & 0x3E : functions & ~1u;
    uint32_t d = !hasDecorations ? 0x7E : (decorations & 1) ? ~decorations & 0x7E : decorations & ~1u;
    // An explicit request for no decorations also drops the functions, or the function bits below
    // would bring frame parts back.
    if (hasDecorations && decorations == 0) d = f = 0;

    // Frame set: 0 border, 1 title, 2 menu, 3 move, 4 close, 5 resize handle, 6 minimise, 7 maximise.
    uint32_t w = 0xFF;
    if (!(d & 0x04)) w &= ~0x20u;
    if (!(d & 0x40)) w &= ~0x80u;
    if (!(d & 0x20)) w &= ~0x40u;
    if (!(d & 0x02)) w &= ~0x01u;
    // A menu or title cannot stand without a border, so either one restores the border bit cleared
    // above.
    w = (d & 0x10) ? w | 0x01 : w & ~0x04u;
    w = (d & 0x08) ? w | 0x01 : w & ~0x02u;
    if (hasFunctions) {
        // Given functions decide on resizing, minimising and maximising alone, replacing what the
        // decorations chose for these three.
        w = (w & ~0xE0u) | ((f & 0x02) ? 0x20 : 0) | ((f & 0x10) ? 0x80 : 0) | ((f & 0x08) ? 0x40 : 0);
        if (!(f & 0x04)) w &= ~0x08u;
        if (!(f & 0x20)) w &= ~0x10u;
        // Move, close, minimise and maximise are reached through the system menu, so any of them
        // brings it back.
        if (w & 0xD8) w |= 0x04;
    } else {
        // Decorations of 0x02 alone leave w = 1. No later test looks at that bit, so every frame
        // style is removed and the window ends as a plain popup.
        if (d == 0)
            w = 0;
        else if (d == 0x02)
            w = 0x01;
        if (w & 0xD0) w |= 0x04;
    }

    uint32_t style = kStyleCaption | kStyleSysMenu | kStyleThickFrame | kStyleMaximizeBox;
    if (w & 0x40) style |= kStyleMinimizeBox;
    if (!(w & 0x80)) style &= ~kStyleMaximizeBox;
    if (!(w & 0x20)) style &= ~kStyleThickFrame;
    if (!(w & 0x04)) style &= ~kStyleSysMenu;
    // Title, menu, minimise and maximise all need the caption; it goes only when none of them is
    // left.
    if (!(w & 0xC6)) {
        style &= ~kStyleCaption;
        if (style & kStyleThickFrame) style |= kStyleBorder;
    }
    if ((style & kStyleCaption) != kStyleCaption) style |= kStylePopup;
    if (closeLeftOut && d != 0) *closeLeftOut = !(w & 0x10);
    return style;
}

// The hook works in desktop coordinates, so the rectangle is shifted by the root's origin and
// back. Without a hook it stays as it is, as if the frame had no size.
void AdjustFrameRectForDpi(const xs::WindowRecord* window, MonitorRect* rect, uint32_t style, uint32_t exStyle) {
    const auto adjust = FrameSeam.get().adjustFrameRect;
    if (!adjust) return;
    MonitorRect desktop{rect->left + RootRect.x, rect->top + RootRect.y, rect->right + RootRect.x,
                        rect->bottom + RootRect.y};
    adjust(window ? window->hwnd : nullptr, &desktop, style, exStyle);
    *rect = MonitorRect{desktop.left - RootRect.x, desktop.top - RootRect.y, desktop.right - RootRect.x,
                        desktop.bottom - RootRect.y};
}

// Converts an X rectangle to the host window's outer rectangle in desktop coordinates. It is not a
// pure conversion: it clears the initial placement flag and may advance the shared cascade
// position, so a second call can give another result.
HostRect XToHostRect(xs::WindowRecord* window, int32_t x, int32_t y, int32_t width, int32_t height) {
    const int32_t ox = RootRect.x, oy = RootRect.y;
    // These windows are placed without a frame, so only the root's origin is added.
    if (xs::OverrideRedirectOf(window) || WindowMode.load() == 2 || (window->hostFlags & HostFlag::ClientManaged))
        return HostRect{x + ox, y + oy, width, height};

    const NativeFrameHooks hooks = FrameSeam.get();
    // An existing host window is measured with the style it has now; the hints serve only before
    // it is created or without the hook.
    const uint32_t style = window->hwnd && hooks.windowStyle ? hooks.windowStyle(window->hwnd)
                                                             : HostStyleForWindow(window, nullptr) & ~kStyleMinimize;
    MonitorRect grown{x, y, x + width, y + height};
    AdjustFrameRectForDpi(window, &grown, style, NativeExStyle(window));
    const bool clientAtCorner = AppliedSettings.configWindowPosToClient ||
                                (window->paintFlags & PaintFlag::UnmappedOnce);
    // With the client area at the X corner, the frame extends beyond it: for x = 100 and a left
    // border of 8, the frame starts at 92. Otherwise the frame itself starts at 100.
    HostRect r{clientAtCorner ? grown.left : x, clientAtCorner ? grown.top : y, grown.width(), grown.height()};

    int32_t originX = 0, originY = 0;
    const bool originValid = PlacementOrigin(&originX, &originY);
    // A corner outside every work area is pulled back to the placement origin. A negative X
    // coordinate was asked for as such and is left alone.
    if (!InsideWorkArea(r.x + ox, r.y + oy)) {
        if (x >= 0 && (r.x < originX || r.x > RootRect.width)) r.x = originX;
        if (y >= 0 && (r.y < originY || r.y > RootRect.height)) r.y = originY;
    }

    const xs::PropertyNode* normal = FindWindowProperty(window, AtomWmNormalHints);
    uint32_t normalFlags = 0;
    PropertyElement32(normal, 0, &normalFlags);
    // Cascading is for a first placement at 0, 0 whose normal hints do not carry the
    // user-specified position bit.
    if (x == 0 && y == 0 && AppliedSettings.cascadeWindows && (window->hostFlags & HostFlag::InitialPlacement) &&
        !(normalFlags & 1)) {
        int32_t& cascadeX = RootAreas.newWindowOffsetX;
        int32_t& cascadeY = RootAreas.newWindowOffsetY;
        // Restarts the cascade when the window would cross the root's edge: at 1200, a window 800
        // wide needs 2000 of a 1920 root. At cascadeX 0 a restart could gain nothing, so an
        // oversized window stays there.
        if ((int64_t(cascadeX) + r.width > RootRect.width || int64_t(cascadeY) + r.height > RootRect.height) &&
            cascadeX != 0) {
            cascadeX = originValid ? originX : 0;
            cascadeY = originValid ? originY : 0;
        }
        r.x = cascadeX;
        r.y = cascadeY;
        const int32_t step = hooks.cascadeStep ? hooks.cascadeStep() : 0;
        cascadeX += step;
        cascadeY += step;
    }
    // Cleared even when no cascade took place, so later conversions keep the position they are
    // given.
    window->hostFlags &= ~HostFlag::InitialPlacement;

    // Once the geometry is synced, the size is limited only while a server configure is being
    // handled.
    if (!(window->hostFlags & HostFlag::GeometrySynced) || ServerConfigureActive) {
        if (AppliedSettings.fitWindowToDisplay) {
            if (xs::IsMapped(window)) {
                HostRect desktop{r.x + ox, r.y + oy, r.width, r.height};
                FitRectToMonitor(&desktop);
                r = HostRect{desktop.x - ox, desktop.y - oy, desktop.width, desktop.height};
            } else {
                r.width = std::min<int32_t>(r.width, RootRect.width);
                r.height = std::min<int32_t>(r.height, RootRect.height);
            }
        } else {
            const double overdraw = AppliedSettings.maxWindowOverdraw;
            r.width = std::min<int32_t>(r.width, int32_t(RootRect.width * overdraw));
            r.height = std::min<int32_t>(r.height, int32_t(RootRect.height * overdraw));
        }
    }

    // Runs after the cascade and the limits, so a clear bit discards their position on that axis
    // and keeps only their size.
    if (!(Placement.cornerChoice & 1)) r.x = grown.left;
    if (!(Placement.cornerChoice & 2)) r.y = grown.top;
    r.x += ox;
    r.y += oy;
    return r;
}

// Tries the rectangle on each work area of layout 1 and keeps the one that needs the shortest
// move; a tie goes to the earlier monitor. With no monitors the rectangle is unchanged.
void FitRectToMonitor(HostRect* rect) {
    bool found = false;
    HostRect best;
    int64_t bestMove = 0;
    for (const MonitorInfoEntry& m : MonitorLayouts[1].monitors) {
        HostRect c = *rect;
        const MonitorRect& w = m.work;
        // The right edge is fitted before the left, so a window that is too wide ends at the left
        // edge and is then cut. On a work area from 0 to 1920, x = 1800 with width 400 moves to
        // 1520, while width 2500 becomes 1920 at 0.
        if (int64_t(c.x) + c.width > w.right) c.x = w.right - c.width;
        if (c.x < w.left) c.x = w.left;
        if (c.width > w.width()) c.width = w.width();
        if (int64_t(c.y) + c.height > w.bottom) c.y = w.bottom - c.height;
        if (c.y < w.top) c.y = w.top;
        if (c.height > w.height()) c.height = w.height();
        const int64_t move = std::llabs(int64_t(c.x) - rect->x) + std::llabs(int64_t(c.y) - rect->y);
        if (!found || move < bestMove) found = true, best = c, bestMove = move;
    }
    if (found && best.width > 0 && best.height > 0) *rect = best;
}

// Fits a client rectangle by adding the frame and X borders, limiting the outer rectangle and
// taking the same amounts off again. The additions and subtractions must stay matched, or a window
// that already fits would change.
void FitFramedRect(const xs::WindowRecord* window, int* x, int* y, int* width, int* height) {
    const NativeFrameHooks hooks = FrameSeam.get();
    const int32_t side = hooks.frameWidth ? hooks.frameWidth() : 0, top = hooks.cascadeStep ? hooks.cascadeStep() : 0;
    // The frame's corner lies at the X corner unless the client area is placed there.
    const bool clientAtCorner = AppliedSettings.configWindowPosToClient ||
                                (window->paintFlags & PaintFlag::UnmappedOnce);
    const int32_t dx = clientAtCorner ? side : 0, dy = clientAtCorner ? top : 0;
    const int32_t bw2 = 2 * window->borderWidth;
    // For width 800, X border 1 and side 8, the outer width is 800 + 2 + 16 = 818.
    HostRect r{RootRect.x + *x - dx, RootRect.y + *y - dy, *width + bw2 + 2 * side, *height + bw2 + top + side};
    if (AppliedSettings.fitWindowToDisplay) {
        FitRectToMonitor(&r);
    } else {
        const double overdraw = AppliedSettings.maxWindowOverdraw;
        r.width = std::min<int32_t>(r.width, int32_t(RootRect.width * overdraw));
        r.height = std::min<int32_t>(r.height, int32_t(RootRect.height * overdraw));
    }
    *x = r.x + dx - RootRect.x;
    *y = r.y + dy - RootRect.y;
    *width = std::max(1, r.width - bw2 - 2 * side);
    *height = std::max(1, r.height - bw2 - top - side);
}

// Restores the placement state but leaves the installed hooks in place.
void NativeFramesResetForTest() {
    Placement = PlacementRecord{};
    RootAreas.originHidden = false;
    RootAreas.visibleOffsetX = RootAreas.visibleOffsetY = 0;
    RootAreas.newWindowOffsetX = RootAreas.newWindowOffsetY = 0;
    ServerConfigureActive = false;
    ServerConfigureMask = 0xFFFFFFFFu;
}

}  // namespace kvlc::display
