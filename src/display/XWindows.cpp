#include "display/XWindows.h"

#include "display/DesktopOwner.h"
#include "display/DisplayHandlers.h"
#include "display/DisplayNative.h"
#include "display/DisplayServices.h"
#include "display/DisplayScreen.h"
#include "display/FramedGeometry.h"
#include "display/Ime.h"
#include "display/MonitorLayout.h"
#include "display/TopLevelFocus.h"
#include "display/WindowControl.h"
#include "display/WindowHints.h"
#include "display/NativeRecreation.h"
#include "display/TopLevelProperties.h"
#include "display/WindowModeSwitch.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/XErrors.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "shell/DesktopSenders.h"
#include "xserver/Resource.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

namespace kvlc::display {

bool configureGuard = false;
bool xSizeMoveLoop = false;
bool inputSeen = false;

namespace {

using xs::WindowRecord;

constexpr uint32_t StylePopup = 0x80000000u, StyleMinimizeBox = 0x00020000u, StyleMaximizeBox = 0x00010000u;
constexpr uint32_t ExStyleToolWindow = 0x00000080u, ExStyleTransparent = 0x00000020u;
constexpr uint32_t ConfigX = 0x1, ConfigY = 0x2, ConfigWidth = 0x4, ConfigHeight = 0x8, ConfigSibling = 0x20,
                   ConfigStackMode = 0x40;
constexpr uint32_t StackAbove = 0, StackBelow = 1;
constexpr int32_t AtomKeepOnTop = 72;
constexpr int32_t IconicPosition = -32000;

// The last configure notice sent.
struct NoticeRecord {
    uint32_t id = 0;
    int32_t x = 0, y = 0, native[4] = {0, 0, 0, 0}, sibling = 0;
} Notice;

// A pass of the layer's own z-order moves, which the window procedures do not report; a
// `RestoreXStacking` pass under way keeps its 2.
class RestackPass {
public:
    RestackPass() : was_(restackGuard) { restackGuard = was_ == 2 ? 2 : 1; }
    ~RestackPass() { restackGuard = was_; }
    RestackPass(const RestackPass&) = delete;
    RestackPass& operator=(const RestackPass&) = delete;

private:
    int32_t was_;
};

bool Multiple() { return WindowMode.load() != 0; }
bool Native() { return WindowMode.load() == 1; }

// The saved procedures of the screen's slots.
struct SavedProcedures {
    bool (*windowMoved)(WindowRecord*, int, int) = nullptr;
    bool (*windowRealized)(WindowRecord*) = nullptr;
    bool (*windowUnrealized)(WindowRecord*) = nullptr;
    void (*windowRestacked)(WindowRecord*, WindowRecord*) = nullptr;
    void (*windowReparented)(WindowRecord*, WindowRecord*) = nullptr;
    bool (*windowAttributesChanged)(WindowRecord*, uint32_t) = nullptr;
    void (*moveResizeWindow)(WindowRecord*, int, int, int, int, WindowRecord*) = nullptr;
    void (*afterRecomputeClips)(WindowRecord*, WindowRecord*, int) = nullptr;
} Saved;

bool Owns(const WindowRecord* w) { return (w->nativeFlags & XFlag::OwnsHwnd) && w->hwnd; }

// Root coordinates of a window's outer corner.
int32_t OuterX(const WindowRecord* w) { return w->drawable.x - w->borderWidth - xs::CurrentRootWindow->drawable.x; }
int32_t OuterY(const WindowRecord* w) { return w->drawable.y - w->borderWidth - xs::CurrentRootWindow->drawable.y; }
int32_t OuterWidth(const WindowRecord* w) { return w->drawable.width + 2 * w->borderWidth; }
int32_t OuterHeight(const WindowRecord* w) { return w->drawable.height + 2 * w->borderWidth; }

bool Counts(const WindowRecord* w) { return (StackUnmapped != 0) || xs::IsRealized(w); }

// The native rectangle of a top-level: its outer box framed and placed.
HostRect PlacedRect(WindowRecord* w) { return XToHostRect(w, OuterX(w), OuterY(w), OuterWidth(w), OuterHeight(w)); }

// The style of a framed window: its frame, without the boxes when it is a transient.
uint32_t FramedStyle(WindowRecord* w, WindowRecord* owner, bool* closeLeftOut = nullptr) {
    uint32_t style = HostStyleForWindow(w, closeLeftOut) & ~kStyleMinimize;
    if (owner) style &= ~(StyleMinimizeBox | StyleMaximizeBox);
    return style;
}

// The window after `w` in a depth-first walk of `top`'s subtree, or null.
WindowRecord* Next(WindowRecord* w, WindowRecord* top) {
    if (w->firstChild) return w->firstChild;
    while (w != top && !w->nextSib) w = w->parent;
    return w == top ? nullptr : w->nextSib;
}

int32_t ForEachInSubtree(WindowRecord* top, void (*visit)(WindowRecord* w, WindowRecord* top)) {
    int32_t n = 0;
    for (WindowRecord* w = top->firstChild; w; w = Next(w, top)) {
        visit(w, top);
        ++n;
    }
    return n;
}

// The nearest realized sibling above with a native window, or null.
WindowRecord* MappedSiblingAbove(WindowRecord* w) {
    for (WindowRecord* s = w->prevSib; s; s = s->prevSib)
        if (Counts(s) && s->hwnd) return s;
    return nullptr;
}

void* MappedHwndAbove(WindowRecord* w) {
    WindowRecord* above = MappedSiblingAbove(w);
    return above ? above->hwnd : nullptr;
}

// The run of docks nearest the top of the X stacking placed natively in X order, each after the
// one before (the first after the windows X has above the run).
void RestackDocks(WindowRecord* root) {
    std::vector<uint32_t> docks;
    uint32_t previousId = 0;
    for (WindowRecord* c = root->firstChild; c; c = c->nextSib) {
        if (!Counts(c) || !c->hwnd) continue;
        if (c->hostFlags & HostFlag::Dock)
            docks.push_back(c->drawable.id);
        else if (!docks.empty())
            break;
        else
            previousId = c->drawable.id;
    }
    for (const uint32_t id : docks) {
        WindowRecord* previous = XWindowOfId(previousId);
        WindowRecord* dock = XWindowOfId(id);
        if (!dock || !dock->hwnd) continue;
        LayerSetWindowPos(dock, previous && previous->hwnd ? previous->hwnd : kHwndTop, 0, 0, 0, 0,
                          Swp::NoActivate | Swp::NoMove | Swp::NoSize);
        previousId = id;
    }
}

bool KeepOnTop(WindowRecord* w) {
    return (w->hostFlags & HostFlag::KeepOnTop) || FindWindowProperty(w, AtomKeepOnTop) != nullptr;
}

// ConfigureWindow of the layer's own, under configureGuard.
void ConfigureFromNative(WindowRecord* w, uint32_t mask, const uint32_t* values) {
    if (!mask) return;
    const bool was = configureGuard;
    configureGuard = true;
    xs::ConfigureWindow(w, mask, values, xs::ServerClient);
    configureGuard = was;
}

void PushStackSync(std::vector<uint32_t> ids) {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer || ids.size() > 0x3FFFFD || !DesktopModeSends()) return;
    writer->push(new XMorvoStackSync(writer->majorOpcode(), std::move(ids)));
}

std::vector<NativeStackEntry> NativeOrder() {
    std::vector<NativeStackEntry> order;
    if (const auto list = GetTopLevelHooks().stackingOrder) list(&order);
    return order;
}

bool Topmost(const TopLevelHooks& h, void* hwnd) { return hwnd && h.exStyle && (h.exStyle(hwnd) & kExStyleTopmost); }

}  // namespace

WindowRecord* XWindowOfId(uint32_t id) {
    if (!id) return nullptr;
    WindowRecord* w = nullptr;
    if (xs::FindWindowById(&w, id, nullptr) != Success || !w || !w->parent) return nullptr;
    return w;
}

WindowRecord* LookupHwndWindow(void* hwnd) {
    const auto idOf = GetTopLevelHooks().windowIdOf;
    const uint32_t id = hwnd && idOf ? idOf(hwnd) : 0;
    void* value = nullptr;
    if (!id || xs::FindResourceByClass(&value, id, 0x40000000, nullptr) != 0) return nullptr;
    return static_cast<WindowRecord*>(value);
}

WindowRecord* WindowFromHwnd(void* hwnd) {
    if (!hwnd) return nullptr;
    if (hwnd == MainWindowState.mainWindow) return WindowMode.load() == 0 ? xs::CurrentRootWindow : nullptr;
    return LookupHwndWindow(hwnd);
}

// --- native windows ---------------------------------------------------------------------------

WindowRecord* framedWindowCache = nullptr;

namespace {

constexpr uint32_t ExStyleLayered = 0x00080000u;
constexpr uint32_t FrameAndBoxBits = 0x00CF0000u;  // caption, frame, minimise and maximise boxes

// A 32-bit window drawn with per-pixel alpha into a layered native window ("AlphaBlendedWindows").
bool AlphaBlended(const WindowRecord* w) { return AppliedSettings.alphaBlendedWindows && w->drawable.depth == 32; }

// WM_HINTS asks for an iconic start (the state flag with initial state 3).
bool HintsStartIconic(const WindowRecord* w) {
    const xs::PropertyNode* hints = FindWindowProperty(w, AtomWmHints);
    uint32_t flags = 0, state = 0;
    return PropertyElement32(hints, 0, &flags) && (flags & 2) && PropertyElement32(hints, 2, &state) && state == 3;
}

// Makes the hidden native window of a top-level and gives it to the record; 1, or 0 when no
// window or device context could be had. The rectangle it was made with in *placed.
int MakeNativeWindow(WindowRecord* w, bool framed, uint32_t style, uint32_t exStyle, void* owner,
                     HostRect* placed = nullptr) {
    const TopLevelHooks h = GetTopLevelHooks();
    if (!h.createNative) return 0;
    const HostRect rect = PlacedRect(w);
    if (placed) *placed = rect;
    void* dc = nullptr;
    const uint32_t id = w->drawable.id;
    void* hwnd = h.createNative(id, framed, style, exStyle, rect, owner, &dc);
    // The new window's procedures ran: the record is looked up again.
    w = XWindowOfId(id);
    if (!w) {
        if (hwnd && h.destroyNative) h.destroyNative(hwnd, dc);
        return 0;
    }
    if (!hwnd) return 0;
    w->hwnd = hwnd;
    w->hdc = dc;
    w->nativeFlags |= XFlag::OwnsHwnd;
    AttachPresentDamage(w);
    if (h.detachInputContext && DecideImeMode() == 0) h.detachInputContext(hwnd);
    if (h.hideContents && AppliedSettings.hideWindowContents) h.hideContents(hwnd);
    return dc ? 1 : 0;
}

// A top-level that is destroyed may have kept the topmost group: when no dock or framed
// keep-on-top window is left, the group ends and every window that no longer keeps on top leaves
// the topmost band, bottom to top.
void ReturnToNormalBand() {
    WindowRecord* root = xs::CurrentRootWindow;
    if (!TopmostMade || !root) return;
    bool kept = false;
    for (WindowRecord* c = root->firstChild; c; c = c->nextSib)
        if ((c->hostFlags & HostFlag::Dock) || ((c->hostFlags & HostFlag::KeepOnTop) && !xs::OverrideRedirectOf(c)))
            kept = true;
    if (!kept) {
        TopmostMade = false;
        for (WindowRecord* c = root->firstChild; c; c = c->nextSib) c->hostFlags &= ~HostFlag::KeepOnTop;
    }
    std::vector<uint32_t> bottomUp;
    for (WindowRecord* c = root->lastChild; c; c = c->prevSib) bottomUp.push_back(c->drawable.id);
    const TopLevelHooks h = GetTopLevelHooks();
    for (const uint32_t id : bottomUp) {
        WindowRecord* c = XWindowOfId(id);
        if (!c || !Owns(c) || KeepOnTop(c) || (h.isWindow && !h.isWindow(c->hwnd)) ||
            (TopmostMade && xs::OverrideRedirectOf(c)) || !Topmost(h, c->hwnd))
            continue;
        LayerSetWindowPos(c, kHwndNoTopmost, 0, 0, 0, 0, Swp::NoActivate | Swp::NoMove | Swp::NoSize);
    }
}

}  // namespace

int CreateXWindowHwnd(WindowRecord* w) {
    uint32_t exStyle = 0;
    if (AppliedSettings.useToolWindowStyle || WindowMode.load() != 2) exStyle |= ExStyleToolWindow;
    if (w->drawable.klass == 2) exStyle |= ExStyleTransparent;
    if (AlphaBlended(w)) {
        exStyle |= ExStyleLayered;
        w->paintFlags |= XFlag::Layered;
    }
    if (xs::OverrideRedirectOf(w)) w->nativeFlags |= XFlag::OverridePopup;
    const uint32_t id = w->drawable.id;
    // In mode 2 the popups share one owner (one taskbar button) unless they are tool windows.
    void* owner = nullptr;
    if (!AppliedSettings.useToolWindowStyle && WindowMode.load() != 1 && w->parent) {
        owner = DesktopOwnerWindow();
        if (!(w = XWindowOfId(id))) return 0;
    }
    return MakeNativeWindow(w, false, StylePopup, exStyle, owner);
}

int CreateNativeXWindowHwnd(WindowRecord* w, WindowRecord* owner) {
    if (owner == w || owner == xs::CurrentRootWindow) owner = nullptr;
    const uint32_t id = w->drawable.id;
    w->hostFlags &= ~HostFlag::GeometrySynced;
    framedWindowCache = w;
    // It starts iconic when placed where minimised windows lie, or, unless it is a transient, when
    // its state asks for it.
    if (w->drawable.x < IconicPosition + 1 || w->drawable.y < IconicPosition + 1 ||
        (!owner && (InitialWindowState(w) == 3 || HintsStartIconic(w)))) {
        w->nativeFlags |= NativeFlag::Iconic;
        w->hostFlags &= ~XFlag::PaintFromContents;
    }
    if (!(w->paintFlags & PaintFlag::UnmappedOnce)) w->hostFlags |= HostFlag::InitialPlacement;
    w->nativeFlags &= ~NativeFlag::Transient;
    if (owner) w->nativeFlags |= NativeFlag::Transient;
    bool closeLeftOut = false;
    const uint32_t style = FramedStyle(w, owner, &closeLeftOut);
    uint32_t exStyle = NativeExStyle(w);
    if (AlphaBlended(w) && !(style & FrameAndBoxBits)) {
        exStyle |= ExStyleLayered;
        w->paintFlags |= XFlag::Layered;
    }
    HostRect placed;
    if (!MakeNativeWindow(w, true, style, exStyle, owner ? owner->hwnd : nullptr, &placed) || !(w = XWindowOfId(id)))
        return 0;
    // Sized again now that the window procedure finds the X window: the system's size limits at
    // creation knew nothing of its size hints.
    LayerSetWindowPos(w, nullptr, 0, 0, placed.width, placed.height, Swp::NoActivate | Swp::NoZOrder | Swp::NoMove);
    if (!(w = XWindowOfId(id)) || !w->hwnd) return 0;
    const TopLevelHooks h = GetTopLevelHooks();
    if (h.buildSystemMenu) h.buildSystemMenu(w->hwnd);
    // Title and icons now: properties set before the first map show with it.
    UpdateWindowTitle(w, AtomWmName);
    if (!(w = XWindowOfId(id))) return 0;
    UpdateWindowIcon(w);
    if (!recreateBatch) {
        if (!(w = XWindowOfId(id))) return 0;
        UpdateNativeFrameStyle(w);
        if (!(w = XWindowOfId(id))) return 0;
        ApplySizeHintsToHwnd(w, w->drawable.width, w->drawable.height);
    }
    // A re-creation above may have given it another native window, with its own menu.
    if (!(w = XWindowOfId(id)) || !w->hwnd) return 0;
    if (h.enableSystemClose) h.enableSystemClose(w->hwnd, !closeLeftOut);
    return 1;
}

WindowRecord* EnsureTopLevelHwnd(WindowRecord* w) {
    WindowRecord* top = w;
    while (top->parent && top->parent->parent) top = top->parent;
    if (!top->parent) return top;
    const uint32_t id = top->drawable.id;
    RealizeWindowHwnd(top);
    if ((top = XWindowOfId(id))) ShareParentHwnd(top);
    return top;
}

int RealizeWindowHwnd(WindowRecord* w) {
    if (!w->parent) return 1;
    if (!Multiple() || !IsTopLevel(w)) {
        w->hwnd = w->parent->hwnd;
        w->hdc = w->parent->hdc;
        return 1;
    }
    if (Owns(w)) return 1;
    if (WindowMode.load() == 2 || xs::OverrideRedirectOf(w)) return CreateXWindowHwnd(w);
    return CreateNativeXWindowHwnd(w, TransientOwner(w));
}

void ShareParentHwnd(WindowRecord* top) {
    ForEachInSubtree(top, [](WindowRecord* w, WindowRecord*) {
        if (Owns(w)) return;
        w->hwnd = w->parent->hwnd;
        w->hdc = w->parent->hdc;
    });
}

void HostOffset(const WindowRecord* w, int32_t* x, int32_t* y) {
    const WindowRecord* owner = w;
    while (owner->parent && !(owner->nativeFlags & XFlag::OwnsHwnd)) owner = owner->parent;
    *x = w->drawable.x - owner->drawable.x + owner->borderWidth;
    *y = w->drawable.y - owner->drawable.y + owner->borderWidth;
}

void PlaceGlChildWindow(WindowRecord* w) {
    const auto place = GetTopLevelHooks().placeGlChild;
    if (!w->glHwnd || !place) return;
    int32_t x = 0, y = 0;
    HostOffset(w, &x, &y);
    if (!Multiple()) x -= rootOrigin.x, y -= rootOrigin.y;
    const bool moved = place(w->glHwnd, w->hwnd, x, y, w->drawable.width, w->drawable.height);
    if (moved && !(w->paintFlags & XFlag::GlPlaced)) w->paintFlags |= XFlag::GlMoved;
}

void PlaceGlChildWindows(WindowRecord* w) {
    PlaceGlChildWindow(w);
    ForEachInSubtree(w, [](WindowRecord* c, WindowRecord*) { PlaceGlChildWindow(c); });
}

void DestroyWindowHwnd(WindowRecord* w) {
    framedWindowCache = nullptr;
    w->paintFlags &= ~XFlag::Layered;
    // The last top-level going (with a native window or none yet): new windows cascade from the
    // placement origin again.
    WindowRecord* root = xs::CurrentRootWindow;
    if (root && IsTopLevel(w) && root->firstChild == w && root->lastChild == w) ResetCascadePosition();
    if (!(w->nativeFlags & XFlag::OwnsHwnd)) return;
    // The surface's swap chain belongs to the native window.
    DestroyD2DSurface(w->d2dSurface);
    w->d2dSurface = nullptr;
    void* hwnd = w->hwnd;
    void* dc = w->hdc;
    const uint32_t id = w->drawable.id;
    w->hwnd = w->hdc = nullptr;
    w->nativeFlags &= ~(XFlag::OwnsHwnd | XFlag::OverridePopup);
    w->hostFlags &= ~(HostFlag::KeepOnTop | HostFlag::GeometrySynced);
    ForEachInSubtree(w, [](WindowRecord* c, WindowRecord*) {
        if (!Owns(c)) c->hwnd = c->hdc = nullptr;
    });
    if (Native() && !recreateBatch) {
        if (w->nativeFlags & NativeFlag::TransientOwner) UnlinkTransient(id, 0);
        if (w->nativeFlags & NativeFlag::Transient) UnlinkTransient(0, id);
    }
    const TopLevelHooks h = GetTopLevelHooks();
    if (hwnd && h.destroyIcons) h.destroyIcons(hwnd);
    // The watermark's overlay goes too (a re-creation has parked it apart from the native window).
    if (h.destroyOverlay && SettingsGetInt("WatermarkShow", 0)) h.destroyOverlay(w);
    if (hwnd && h.destroyNative) h.destroyNative(hwnd, dc);
    // A window re-created comes back at once: the band stays. Its moves may free the record.
    if (!recreateBatch) ReturnToNormalBand();
}

void ForgetXWindow(WindowRecord* w) {
    if (Notice.id == w->drawable.id) Notice.id = 0;
    ForgetSavedPlacement(w);
    DestroyWindowHwnd(w);
}

// --- screen procedures ------------------------------------------------------------------------

namespace {

// The GL child windows of `top`'s subtree go into the native window `into` (placed later).
void ReparentGlChild(WindowRecord* top, void* into) {
    const auto place = GetTopLevelHooks().placeGlChild;
    if (!into || !place) return;
    for (WindowRecord* c = top; c; c = Next(c, top))
        if (c->glHwnd) place(c->glHwnd, into, 0, 0, c->drawable.width, c->drawable.height);
}

// The native side of a reparenting in a multiple-window mode.
void ReparentNative(WindowRecord* w, WindowRecord* oldParent) {
    const uint32_t id = w->drawable.id;
    if (oldParent && !oldParent->parent) {
        // No longer a top-level: the subtree draws into its new top-level's native window (made
        // now when it has none), where its GL child windows go before its own native window is
        // destroyed with its children.
        if (!w->parent->hwnd && w->parent->parent) {
            EnsureTopLevelHwnd(w->parent);
            if (!(w = XWindowOfId(id))) return;
        }
        ReparentGlChild(w, w->parent->hwnd);
        DestroyWindowHwnd(w);
        w->hwnd = w->parent->hwnd;
        w->hdc = w->parent->hdc;
        ShareParentHwnd(w);
        return;
    }
    if (IsTopLevel(w)) {
        w->hwnd = w->hdc = nullptr;
        if (!xs::IsRealized(w) && WindowMode.load() != 2) {
            ShareParentHwnd(w);
            return;
        }
        if (!RealizeWindowHwnd(w) || !(w = XWindowOfId(id))) return;
        ShareParentHwnd(w);
        ReparentGlChild(w, w->hwnd);
        // Its frame and owner as a top-level: a transient or override-redirect window is made anew.
        UpdateNativeFrameStyle(w);
        if (!(w = XWindowOfId(id))) return;
        RestackPass pass;
        HostRestackWindow(w, nullptr);
        return;
    }
    w->hwnd = w->parent->hwnd;
    w->hdc = w->parent->hdc;
    ShareParentHwnd(w);
}

}  // namespace

bool HostWindowMoved(WindowRecord* w, int x, int y) {
    if (Saved.windowMoved) Saved.windowMoved(w, x, y);
    if (configureGuard) return true;
    // Windows below are told of their own moves, once their positions follow.
    if (!Multiple() || !Owns(w)) {
        PlaceGlChildWindow(w);
        return true;
    }
    const uint32_t id = w->drawable.id;
    const TopLevelHooks h = GetTopLevelHooks();
    // The frame's corner goes where the server moves the window; any other change (a resize, the
    // root's new size) keeps the client area on the X window, else every synchronisation after it
    // would move the X window by the frame again.
    int32_t client[4];
    const bool keepClient = !ServerConfigureActive ||
                            (h.clientRect && h.clientRect(w->hwnd, client) && client[0] - RootRect.x == OuterX(w) &&
                             client[1] - RootRect.y == OuterY(w));
    const uint32_t corner = Placement.cornerChoice;
    if (keepClient) Placement.cornerChoice = 0;
    const HostRect r = PlacedRect(w);
    Placement.cornerChoice = corner;
    w->hostFlags = (w->hostFlags & ~XFlag::StackPending) | XFlag::GeometryPending;
    if (h.isZoomed && h.showWindow && h.isZoomed(w->hwnd)) {
        // Restored without changing its visibility.
        const bool visible = h.isVisible && h.isVisible(w->hwnd);
        LayerShowWindow(w, Sw::ShowNormal);
        if (!(w = XWindowOfId(id))) return true;
        if (!visible) LayerShowWindow(w, Sw::Hide);
        if (!(w = XWindowOfId(id))) return true;
    }
    LayerSetWindowPos(w, nullptr, r.x, r.y, r.width, r.height, Swp::NoActivate | Swp::NoZOrder);
    if ((w = XWindowOfId(id))) PlaceGlChildWindow(w);
    return true;
}

void HostAfterRecomputeClips(WindowRecord* parent, WindowRecord* child, int kind) {
    if (Saved.afterRecomputeClips) Saved.afterRecomputeClips(parent, child, kind);
    if (WindowRecord* w = parent ? parent : child) PlaceGlChildWindows(w);
}

void HostMoveResizeWindow(WindowRecord* w, int x, int y, int width, int height, WindowRecord* sibling) {
    if (Native() && ServerConfigureActive && IsTopLevel(w) && xs::IsMapped(w) && !xs::OverrideRedirectOf(w) &&
        !(w->hostFlags & HostFlag::ClientManaged)) {
        FitFramedRect(w, &x, &y, &width, &height);
    }
    if (Saved.moveResizeWindow) Saved.moveResizeWindow(w, x, y, width, height, sibling);
}

namespace {

// The native side of a window becoming viewable: its own native window for a top-level of a
// multiple-window mode, shown and stacked; any other window shares its parent's.
bool RealizeNative(WindowRecord* w) {
    if (!w->parent) return true;
    if (!Multiple() || !IsTopLevel(w)) {
        if (!w->hwnd) {
            w->hwnd = w->parent->hwnd;
            w->hdc = w->parent->hdc;
        }
        return true;
    }
    const uint32_t id = w->drawable.id;
    w->hostFlags &= ~(HostFlag::GeometrySynced | HostFlag::ConfigureSent);
    ForgetGeometryNotice();
    // With desktop composition the first paint comes from the contents alone.
    if (const auto composition = GetTopLevelHooks().compositionEnabled; composition && composition())
        w->hostFlags |= XFlag::PaintFromContents;
    if (!Owns(w)) {
        if (!RealizeWindowHwnd(w) || !(w = XWindowOfId(id))) return true;
        ShareParentHwnd(w);
    } else {
        // A change of owner or override-redirect while unmapped gives a new native window now.
        UpdateNativeFrameStyle(w);
        if (!(w = XWindowOfId(id))) return true;
    }
    if (!w->hwnd) return true;
    const TopLevelHooks h = GetTopLevelHooks();
    UpdateNarrowToolStyle(w, -1);
    if (w->drawable.klass == 2) return true;
    // A shaped window shows in its shape.
    xs::UpdateWindowShapeRgn(w);
    if (!(w = XWindowOfId(id)) || !w->hwnd) return true;
    if (Native()) {
        // Its type may make it a client-managed popup (a new native window) or topmost.
        ApplyWindowType(w);
        if (!(w = XWindowOfId(id)) || !w->hwnd) return true;
    }
    void* insertAfter = kHwndTop;
    const bool desktop = IsDesktopTypeWindow(w);
    // Desktop windows stay hidden while the desktop backdrop is off, at the bottom as in X (the
    // stacking synchronisation reads hidden native windows too).
    if (desktop && !MainWindowState.showBackdrop) {
        LayerSetWindowPos(w, kHwndBottom, 0, 0, 0, 0, Swp::HideWindow | Swp::NoActivate | Swp::NoMove | Swp::NoSize);
        return true;
    }
    // A framed transient (mapped, or shown by a reparenting into the root) has no boxes and joins
    // its owner's transients: it minimises and comes back with it.
    if (Native() && !xs::OverrideRedirectOf(w)) {
        WindowRecord* owner = TransientOwner(w);
        if (owner && owner != w && owner != xs::CurrentRootWindow) {
            if (h.style && h.setStyle) h.setStyle(w->hwnd, h.style(w->hwnd) & ~(StyleMinimizeBox | StyleMaximizeBox));
            LinkTransient(owner->drawable.id, id);
            if (!(w = XWindowOfId(id)) || !w->hwnd) return true;
        }
    }
    if (desktop) {
        insertAfter = kHwndBottom;
        // Over several monitors it is sized to its X window too, one pixel short of the height as
        // every size of a desktop window is (WM_WINDOWPOSCHANGING).
        if (AllMonitors.size() > 1) {
            LayerSetWindowPos(w, kHwndBottom, 0, 0, w->drawable.width, w->drawable.height - 1,
                              Swp::NoActivate | Swp::NoMove);
            if (!(w = XWindowOfId(id)) || !w->hwnd) return true;
        }
    } else if (KeepOnTop(w)) {
        insertAfter = kHwndTopmost;
    } else if (xs::OverrideRedirectOf(w) || WindowMode.load() == 2) {
        if (void* above = MappedHwndAbove(w)) insertAfter = above;
    }
    // Mapped below a dock of its own band: the docks keep their run at the top and the window
    // goes just below the dock.
    WindowRecord* above = MappedSiblingAbove(w);
    if (above && (above->hostFlags & HostFlag::Dock) && !xs::OverrideRedirectOf(w) && !desktop &&
        (above->hostFlags & HostFlag::KeepOnTop) == (w->hostFlags & HostFlag::KeepOnTop)) {
        const uint32_t aboveId = above->drawable.id;
        RestackDocks(w->parent);
        if (!(w = XWindowOfId(id))) return true;
        above = XWindowOfId(aboveId);
        insertAfter = above && above->hwnd ? above->hwnd : kHwndTop;
    }
    const bool framed = Native() && !xs::OverrideRedirectOf(w);
    // A popup of background None presents nothing until something is drawn in it.
    if (!framed && xs::BackgroundStateOf(w) == xs::BackgroundNone) w->paintFlags |= XFlag::NothingDrawn;
    bool minimise = false;
    if (framed && !(TransientActionState.depth > 0 && TransientActionState.action == 3)) {
        if (!DisplaySuspended() && HintsStartIconic(w) && !TransientOwner(w)) {
            minimise = true;
            if (!serverFocusRequest && !DesktopSuspended()) WQPRequestWriter::sendWmNotify(WmMinimised, id);
        }
        const int32_t state = InitialWindowState(w);
        if (state == 2 && h.postSysCommand) h.postSysCommand(w->hwnd, Sc::Maximize);
        if (state == 3) {
            w->nativeFlags = (w->nativeFlags & ~NativeFlag::StateMask) | 3;
            minimise = true;
        }
    }
    constexpr uint32_t showFlags = Swp::ShowWindow | Swp::NoActivate | Swp::NoMove | Swp::NoSize;
    // A popup shown at the top in native mode while another window has the focus goes through the
    // topmost band to come above it, unless some top-level keeps a topmost group there.
    void* focus = h.focusWindow ? h.focusWindow() : nullptr;
    const bool throughTopmost = !framed && Native() && insertAfter == kHwndTop && !TopmostMade && focus;
    if (minimise) {
        LayerShowWindow(w, Sw::Minimize);
        if (!(w = XWindowOfId(id))) return true;
    } else if (framed) {
        // Shown on the work area that needs the least movement ("FitWindowToDisplay"), else in
        // place (as is a minimised one: its rectangle is the icon's); X follows with the next
        // synchronisation.
        int32_t rect[4] = {0, 0, 0, 0};
        HostRect r;
        const bool fit = AppliedSettings.fitWindowToDisplay && !(h.isIconic && h.isIconic(w->hwnd)) && h.windowRect &&
                         h.windowRect(w->hwnd, rect);
        if (fit) {
            r = HostRect{rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]};
            FitRectToMonitor(&r);
        }
        LayerSetWindowPos(w, insertAfter, r.x, r.y, 0, 0, fit ? showFlags & ~Swp::NoMove : showFlags);
        if (!(w = XWindowOfId(id))) return true;
        if (fit && (r.x != rect[0] || r.y != rect[1])) w->hostFlags |= XFlag::GeometryPending;
        w->nativeFlags = (w->nativeFlags & ~NativeFlag::StateMask) | 1;
        if (!w->hwnd) return true;
    } else {
        LayerSetWindowPos(w, insertAfter, 0, 0, 0, 0, showFlags);
        if (!(w = XWindowOfId(id))) return true;
        if (throughTopmost) {
            LayerSetWindowPos(w, kHwndTopmost, 0, 0, 0, 0, showFlags);
            if (!(w = XWindowOfId(id))) return true;
            LayerSetWindowPos(w, kHwndNoTopmost, 0, 0, 0, 0, showFlags);
            if (!(w = XWindowOfId(id))) return true;
        }
        w->nativeFlags = (w->nativeFlags & ~NativeFlag::StateMask) | 1;
        if (WindowMode.load() == 2) RestackFromX(w->drawable.screen);
        if (throughTopmost && (w = XWindowOfId(id))) LayerSetWindowPos(w, kHwndTop, 0, 0, 0, 0, showFlags);
        if (!(w = XWindowOfId(id)) || !w->hwnd) return true;
    }
    if (framed) {
        // Windows made again while the display is suspended go back to their virtual desktops.
        if (DisplaySuspended()) {
            RestoreVirtualDesktop(w);
            if (!(w = XWindowOfId(id)) || !w->hwnd) return true;
        }
        // Demanding attention already: the taskbar button flashes from the start.
        w->paintFlags &= ~PaintFlag::Flashing;
        ApplyAttentionState(w);
        if (!(w = XWindowOfId(id)) || !w->hwnd) return true;
    }
    // The window mapped takes the focus: a framed one (told to the server once its geometry is,
    // unless the system refused it the foreground), a popup at the top unless it is an
    // override-redirect one of native mode while another window has the focus. One that starts
    // minimised or refuses input stays where the focus is.
    if (modeSwitchGuard || DisplaySuspended() || minimise || RefusesInputFocus(w)) return true;
    if (framed) {
        void* hwnd = w->hwnd;
        if (ForceForegroundWindow(hwnd)) NotifyXWindowFocus(hwnd, WmFocusIn, 0);
    } else if (insertAfter == kHwndTop && (!xs::OverrideRedirectOf(w) || WindowMode.load() == 2 || !focus)) {
        ForceForegroundWindow(w->hwnd);
    }
    return true;
}

bool NameIs(const WindowRecord* w, const char* name) {
    const xs::PropertyNode* p = FindWindowProperty(w, AtomWmName);
    const size_t n = strlen(name);
    return p && p->format == 8 && p->length == n && memcmp(p->data, name, n) == 0;
}

// A framed window's Motif input mode once it is shown: an "IME Status" window goes topmost; a
// modeless or application-modal window asks the window that holds the focus for it (as in X) to
// take it when visible; a system-modal window becomes the grab window with the mouse captured; a
// full-application-modal one becomes its group's window.
void ApplyInputMode(uint32_t id) {
    WindowRecord* w = XWindowOfId(id);
    if (!w || !Native() || !IsTopLevel(w) || !Owns(w) || xs::OverrideRedirectOf(w)) return;
    const TopLevelHooks h = GetTopLevelHooks();
    const int32_t mode = MotifInputMode(w);
    if (mode == 0 && NameIs(w, "IME Status")) {
        LayerSetWindowPos(w, kHwndTopmost, 0, 0, 0, 0, Swp::NoActivate | Swp::NoMove | Swp::NoSize);
        if (!(w = XWindowOfId(id)) || !w->hwnd) return;
    }
    if (mode == 0 || mode == 1) {
        WindowRecord* target = FocusTargetWindow(w);
        if (target && target != w && target->hwnd && h.postMessage) h.postMessage(target->hwnd, 1025, 1, w->hwnd);
    } else if (mode == 2) {
        SystemModalWindow = w;
        if (h.setCapture) h.setCapture(w->hwnd);
    } else if (mode == 3) {
        RegisterGroupWindow(w);
    }
}

}  // namespace

bool HostRealizeWindow(WindowRecord* w) {
    if (Saved.windowRealized) Saved.windowRealized(w);
    const uint32_t id = w->drawable.id;
    // Mapped below a sibling in X-window-manager mode: placed again as a restack would place it
    // (its group brought to the top).
    bool restack = WindowMode.load() == 2 && IsTopLevel(w) && w->drawable.klass != 2;
    if (restack) {
        restack = false;
        for (WindowRecord* s = w->prevSib; s && !restack; s = s->prevSib) restack = Counts(s);
    }
    RealizeNative(w);
    if (restack && (w = XWindowOfId(id)) && Owns(w)) {
        RestackPass pass;
        HostRestackWindow(w, nullptr);
    }
    ApplyInputMode(id);
    // Its GL child window shows with it, in every mode.
    const TopLevelHooks h = GetTopLevelHooks();
    if (!(w = LookupWindowId(id))) return true;
    if (w->glHwnd && h.setWindowPos) {
        if (h.isWindow && !h.isWindow(w->glHwnd)) {
            LogPrintRaw("Invalid glxhwnd\n");
        } else {
            h.setWindowPos(w->glHwnd, nullptr, 0, 0, 0, 0,
                           Swp::NoCopyBits | Swp::ShowWindow | Swp::NoActivate | Swp::NoRedraw | Swp::NoZOrder |
                               Swp::NoMove | Swp::NoSize);
        }
        if (!(w = LookupWindowId(id))) return true;
    }
    // A client-managed popup tells the server where it was shown.
    if (w->hostFlags & HostFlag::ClientManaged) SyncHostGeometry(w);
    return true;
}

void UpdateNarrowToolStyle(WindowRecord* w, int32_t clientWidth) {
    const TopLevelHooks h = GetTopLevelHooks();
    if (!Owns(w) || !h.exStyle || !h.setExStyle) return;
    const uint32_t ex = h.exStyle(w->hwnd);
    if (clientWidth < 0) {
        const uint32_t style = h.style ? h.style(w->hwnd) : 0;
        if (w->drawable.width >= ToolWindowWidth || (ex & ExStyleToolWindow) || (style & StyleMaximizeBox)) return;
        if (!AppliedSettings.directAppMode && !SettingsGetInt("ForceDirectAppMode", 0))
            h.setExStyle(w->hwnd, ex | ExStyleToolWindow);
        w->paintFlags |= XFlag::NarrowTool;
    } else if ((w->paintFlags & XFlag::NarrowTool) && clientWidth >= ToolWindowWidth) {
        h.setExStyle(w->hwnd, ex & ~ExStyleToolWindow);
        w->paintFlags &= ~XFlag::NarrowTool;
    }
}

void MapNativeTopLevel(WindowRecord* w) {
    const uint32_t id = w->drawable.id;
    WindowRecord* owner = TransientOwner(w);
    if (owner && owner != w && owner != xs::CurrentRootWindow) LinkTransient(owner->drawable.id, id);
    if (IsDesktopTypeWindow(w) || IsRailWindow(w)) {
        const uint32_t stackMode = IsDesktopTypeWindow(w) ? StackBelow : StackAbove;
        xs::ConfigureWindow(w, ConfigStackMode, &stackMode, xs::ServerClient);
        if (!(w = XWindowOfId(id))) return;
    }
    const bool hadChild = xs::CurrentRootWindow->firstChild != nullptr;
    xs::MapWindow(w);
    // The native side ran window procedures: the window is looked up again. The first geometry of
    // a window shown natively goes out here, outside the core's map (the window procedures leave
    // the layer's own changes alone).
    if (!(w = XWindowOfId(id))) return;
    if (hadChild && !DisplaySuspended() && !xs::OverrideRedirectOf(w)) SyncStackingOrder(w->drawable.screen);
    if ((w = XWindowOfId(id)) && (xs::OverrideRedirectOf(w) || Owns(w))) SyncHostGeometry(w);
}

int ReparentIntoNativeRoot(WindowRecord* w, WindowRecord* root, int x, int y) {
    const uint32_t id = w->drawable.id;
    // The core maps it again inside the reparenting: its native window is made there.
    const uint32_t corner = Placement.cornerChoice;
    Placement.cornerChoice = 0;
    const int error = xs::ReparentWindow(w, root, x, y);
    Placement.cornerChoice = corner;
    if (error == Success && (w = XWindowOfId(id)) && xs::IsMapped(w) && (xs::OverrideRedirectOf(w) || Owns(w)))
        SyncHostGeometry(w);
    return error;
}

namespace {

// An override-redirect top-level at the top of X with a sibling below: 2 when it covers the root
// exactly, 1 when it covers exactly a monitor's work area, else 0.
int TopCover(const WindowRecord* w) {
    if (!IsTopLevel(w) || !xs::OverrideRedirectOf(w) || w->prevSib || !w->nextSib) return 0;
    const WindowRecord* root = xs::CurrentRootWindow;
    const int32_t x = OuterX(w), y = OuterY(w), width = OuterWidth(w), height = OuterHeight(w);
    if (x == 0 && y == 0 && width == root->drawable.width && height == root->drawable.height) return 2;
    const MonitorRect r{x + RootRect.x, y + RootRect.y, x + RootRect.x + width, y + RootRect.y + height};
    const bool work = std::any_of(AllMonitors.begin(), AllMonitors.end(),
                                  [&r](const MonitorEntry& m) { return m.work == r; });
    return work ? 1 : 0;
}

// X-window-manager mode: the focus of a window being hidden goes to the nearest mapped sibling
// above that takes it, else to the first mapped InputOutput sibling below with nothing shown
// between the two natively.
void PassFocusOnUnmap(WindowRecord* w, const TopLevelHooks& h) {
    if (!h.focusWindow || !h.setFocus || h.focusWindow() != w->hwnd) return;
    void* hwnd = w->hwnd;
    std::vector<uint32_t> above;
    for (WindowRecord* s = w->prevSib; s; s = s->prevSib)
        if (xs::IsRealized(s) && s->hwnd) above.push_back(s->drawable.id);
    WindowRecord* below = nullptr;
    for (WindowRecord* s = w->nextSib; s && !below; s = s->nextSib)
        if (xs::IsRealized(s) && s->hwnd && s->drawable.klass == 1) below = s;
    void* belowHwnd = below ? below->hwnd : nullptr;
    for (const uint32_t id : above)
        if (WindowRecord* s = XWindowOfId(id); s && s->hwnd && h.setFocus(s->hwnd)) return;
    if (!belowHwnd || (h.isWindow && !h.isWindow(belowHwnd))) return;
    const std::vector<NativeStackEntry> order = NativeOrder();
    auto from = std::find_if(order.begin(), order.end(), [hwnd](const NativeStackEntry& e) { return e.hwnd == hwnd; });
    auto to = std::find_if(order.begin(), order.end(),
                           [belowHwnd](const NativeStackEntry& e) { return e.hwnd == belowHwnd; });
    if (from == order.end() || to == order.end() || to < from) return;
    if (std::any_of(from + 1, to, [](const NativeStackEntry& e) { return e.visible; })) return;
    h.setFocus(belowHwnd);
}

// Native mode: the focus a framed window gives up as it is hidden. A transient made with its
// owner gives the focus back to the window that had it before (else to its owner) and leaves its
// owner's transients; any other window hands it to the first shown sibling below.
void PassFramedFocusOnUnmap(WindowRecord* w, const TopLevelHooks& h) {
    void* hwnd = w->hwnd;
    void* focus = h.focusWindow ? h.focusWindow() : nullptr;
    const auto shown = [&h](void* other) {
        return other && (!h.isWindow || h.isWindow(other)) && h.isVisible && h.isVisible(other);
    };
    WindowRecord* owner = TransientOwner(w);
    void* chosen = nullptr;
    if (h.ownerOf && h.ownerOf(hwnd) && owner && focus) {
        if (focus == hwnd) {
            void* previous = std::exchange(FocusState.previousFocus, nullptr);
            if (previous != hwnd && shown(previous))
                chosen = previous;
            else if (shown(owner->hwnd))
                chosen = owner->hwnd;
        }
        UnlinkTransient(owner->drawable.id, w->drawable.id);
    } else if (focus == hwnd) {
        for (WindowRecord* s = w->nextSib; s && !chosen; s = s->nextSib)
            if (s->hwnd && s->hwnd != focus && shown(s->hwnd)) chosen = s->hwnd;
    }
    if (chosen && h.setFocus) h.setFocus(chosen);
}

}  // namespace

bool HostUnrealizeWindow(WindowRecord* w) {
    if (Saved.windowUnrealized) Saved.windowUnrealized(w);
    if (SystemModalWindow && (SystemModalWindow == w || SystemModalWindow == w->firstChild))
        SystemModalWindow = nullptr;
    const uint32_t id = w->drawable.id;
    // Its GL child window hides with it, in every mode (one inside a top-level would stay shown).
    const TopLevelHooks h = GetTopLevelHooks();
    if (w->glHwnd && h.showWindow) {
        h.showWindow(w->glHwnd, Sw::Hide);
        if (!(w = LookupWindowId(id))) return true;
    }
    if (!Multiple()) {
        // A full-root override-redirect window going: the snapshot behind it is stale.
        if (TopCover(w) == 2) VirtualRootShown = false;
        return true;
    }
    if (!Owns(w)) return true;
    bool fullCover = false;
    if (TopCover(w) && !(h.compositionEnabled && h.compositionEnabled()) && !KeepOnTop(w)) {
        // A z-order nudge, so that the system repaints what the window covered.
        {
            RestackPass pass;
            constexpr uint32_t flags = Swp::NoActivate | Swp::NoMove | Swp::NoSize;
            LayerSetWindowPos(w, kHwndTopmost, 0, 0, 0, 0, flags);
            if ((w = XWindowOfId(id))) LayerSetWindowPos(w, kHwndNoTopmost, 0, 0, 0, 0, flags);
        }
        fullCover = true;
        if (!(w = XWindowOfId(id)) || !Owns(w)) return true;
    }
    constexpr uint32_t hideFlags = Swp::HideWindow | Swp::NoActivate | Swp::NoMove | Swp::NoSize;
    if (!Native()) {
        PassFocusOnUnmap(w, h);
        if ((w = XWindowOfId(id)) && Owns(w)) LayerSetWindowPos(w, nullptr, 0, 0, 0, 0, hideFlags | Swp::NoZOrder);
    } else if (xs::OverrideRedirectOf(w)) {
        // The foreground goes back to the X window just below it natively.
        void* back = nullptr;
        if (h.foregroundWindow && h.foregroundWindow() == w->hwnd && h.nextSibling && h.windowIdOf)
            if (void* next = h.nextSibling(w->hwnd); next && h.windowIdOf(next)) back = next;
        LayerSetWindowPos(w, kHwndNoTopmost, 0, 0, 0, 0, hideFlags);
        if (back && h.setForegroundWindow && (!h.isWindow || h.isWindow(back))) h.setForegroundWindow(back);
    } else {
        PassFramedFocusOnUnmap(w, h);
        xs::ScreenRecord* screen = w->drawable.screen;
        if ((w = XWindowOfId(id)) && Owns(w)) {
            // Windows restacks others as it hides a window (an owner's transients come to the top):
            // not the user's doing, so X keeps its order and the native windows go back to it.
            {
                RestackPass pass;
                LayerSetWindowPos(w, nullptr, 0, 0, 0, 0, hideFlags | Swp::NoZOrder);
            }
            RestackFromX(screen);
        }
        if (FocusState.lastReported == id) FocusState.lastReported = 0;
    }
    if (fullCover) {
        HideVirtualRootWindow();
        VirtualRootShown = false;
    }
    return true;
}

bool BringGroupToTop(WindowRecord* w) {
    if (!BashBringToTop || !IsTopLevel(w) || !w->prevSib) return false;
    WindowRecord* above = w->prevSib;
    if (!IsDockOrTaskbar(w) && !IsDockOrTaskbar(above)) {
        // Only a window whose transient lies above it raises its group.
        WindowRecord* owner = TransientOwner(above);
        while (owner && owner->parent && owner->parent->parent) owner = owner->parent;
        if (owner != w) return false;
    }
    if (BashBringToTop != 1 && BashBringToTop != 2) return false;
    WindowRecord* root = w->parent;
    // The windows from the top down to this one, in X order.
    std::vector<uint32_t> ids;
    for (WindowRecord* c = root->firstChild; c; c = c->nextSib) {
        if (Counts(c) && c->hwnd && !IsDesktopTypeWindow(c)) ids.push_back(c->drawable.id);
        if (c == w) break;
    }
    bool moved = false;
    void* previous = kHwndTop;
    for (const uint32_t childId : ids) {
        WindowRecord* c = XWindowOfId(childId);
        if (!c || !c->hwnd) continue;
        if (BashBringToTop == 1) {
            // Each below the one before, where it is not already.
            const std::vector<NativeStackEntry> order = NativeOrder();
            size_t at = 0;
            while (at < order.size() && order[at].hwnd != c->hwnd) ++at;
            const bool inPlace = previous == kHwndTop ? at == 0
                                                      : at > 0 && at < order.size() && order[at - 1].hwnd == previous;
            if (!inPlace) {
                LayerSetWindowPos(c, previous, 0, 0, 0, 0, Swp::NoActivate | Swp::NoMove | Swp::NoSize);
                moved = true;
                if (!(c = XWindowOfId(childId))) continue;
            }
            previous = c->hwnd;
        }
    }
    if (BashBringToTop == 2) {
        // The window, then each sibling above it from the bottom up, to the top.
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            WindowRecord* c = XWindowOfId(*it);
            if (!c || !c->hwnd) continue;
            LayerSetWindowPos(c, kHwndTop, 0, 0, 0, 0, Swp::NoActivate | Swp::NoMove | Swp::NoSize);
            moved = true;
        }
    }
    return moved;
}

void HostRestackWindow(WindowRecord* w, WindowRecord* oldNext) {
    if (Saved.windowRestacked) Saved.windowRestacked(w, oldNext);
    if (configureGuard || !Multiple() || !Owns(w) || !w->parent || !Counts(w)) return;
    void* insertAfter = MappedHwndAbove(w);
    const TopLevelHooks h = GetTopLevelHooks();
    const bool aboveTopmost = Topmost(h, insertAfter);
    const bool keep = w->hostFlags & HostFlag::KeepOnTop;
    if (aboveTopmost && !keep) insertAfter = kHwndTop;
    if (insertAfter && !aboveTopmost && keep) return;
    if (WindowMode.load() == 2) {
        void* foreground = h.foregroundWindow ? h.foregroundWindow() : nullptr;
        if ((foreground == w->hwnd || !(foreground && h.isDialog && h.isDialog(foreground))) && BringGroupToTop(w))
            return;
    }
    const uint32_t id = w->drawable.id;
    LayerSetWindowPos(w, insertAfter, 0, 0, 0, 0, Swp::NoActivate | Swp::NoMove | Swp::NoSize);
    // Brought to the top in native mode with nothing focused: it takes the focus.
    if (Native() && insertAfter == kHwndTop && !(h.focusWindow && h.focusWindow()))
        if ((w = XWindowOfId(id))) FocusTopLevelHwnd(w);
    // The session's desktop windows go back to the bottom after every restack.
    if (WindowMode.load() == 2 && BackdropEveryStack) ForEachDesktopWindow(SendBehindIfMapped, nullptr);
}

void StackHwndAfter(WindowRecord* w, void* previous) {
    void*& after = *static_cast<void**>(previous);
    if (!Owns(w)) return;
    const uint32_t id = w->drawable.id;
    // Shown only while the X window is viewable: a hidden X window keeps a hidden native one.
    if (MainWindowState.showBackdrop && xs::IsRealized(w)) {
        LayerSetWindowPos(w, after, OuterX(w) + RootRect.x, OuterY(w) + RootRect.y, OuterWidth(w),
                          std::max(OuterHeight(w) - 1, 1), Swp::ShowWindow | Swp::NoActivate);
    } else {
        LayerSetWindowPos(w, after, 0, 0, 0, 0, Swp::HideWindow | Swp::NoActivate | Swp::NoMove | Swp::NoSize);
    }
    if ((w = XWindowOfId(id))) after = w->hwnd;
}

void ApplyDesktopBackdrop() {
    if (!Multiple()) return;
    void* previous = kHwndBottom;
    ForEachDesktopWindow(StackHwndAfter, &previous);
}

void SendBehindIfMapped(WindowRecord* w, void*) {
    if (xs::IsRealized(w) && Owns(w))
        LayerSetWindowPos(w, kHwndBottom, 0, 0, 0, 0, Swp::NoActivate | Swp::NoMove | Swp::NoSize);
}

void HostReparentWindow(WindowRecord* w, WindowRecord* oldParent) {
    if (Saved.windowReparented) Saved.windowReparented(w, oldParent);
    if (w->parent == oldParent) return;
    const uint32_t id = w->drawable.id;
    // The presenter paints top-levels of the multiple-window modes (and the root) from records
    // of their own.
    if (Multiple() && !IsTopLevel(w))
        FreePresentDamage(w);
    else
        AttachPresentDamage(w);
    if (!Multiple()) return;
    ReparentNative(w, oldParent);
    // GL child windows go into the subtree's native window.
    if ((w = XWindowOfId(id))) PlaceGlChildWindows(w);
}

bool HostChangeWindowAttributes(WindowRecord* w, uint32_t mask) {
    constexpr uint32_t OverrideRedirectBit = 0x200;
    if (Native() && IsTopLevel(w) && (mask & OverrideRedirectBit) && Owns(w)) {
        // The other kind of native window, placed where the present one lies.
        const uint32_t id = w->drawable.id;
        WindowRecord* owner = nullptr;
        if (!xs::OverrideRedirectOf(w)) {
            w->paintFlags &= ~XFlag::Layered;
            owner = TransientOwner(w);
        }
        Placement.cornerChoice = 0;
        RecreateTopLevel(w, owner, xs::IsMapped(w));
        Placement.cornerChoice = 0xFFFFFFFFu;
        if (!(w = XWindowOfId(id))) return true;
        // Made on top: back to its place in the X stacking.
        if (xs::IsMapped(w)) RestackFromX(w->drawable.screen);
        if (!(w = XWindowOfId(id))) return true;
    }
    return Saved.windowAttributesChanged ? Saved.windowAttributesChanged(w, mask) : true;
}

void InstallXWindowProcedures(xs::ScreenRecord* screen) {
    xs::ScreenProcedures& p = screen->procs;
    if (p.windowRealized == HostRealizeWindow) return;
    Saved.windowMoved = p.windowMoved;
    p.windowMoved = HostWindowMoved;
    Saved.windowRealized = p.windowRealized;
    p.windowRealized = HostRealizeWindow;
    Saved.windowUnrealized = p.windowUnrealized;
    p.windowUnrealized = HostUnrealizeWindow;
    Saved.windowRestacked = p.windowRestacked;
    p.windowRestacked = HostRestackWindow;
    Saved.windowReparented = p.windowReparented;
    p.windowReparented = HostReparentWindow;
    Saved.windowAttributesChanged = p.windowAttributesChanged;
    p.windowAttributesChanged = HostChangeWindowAttributes;
    Saved.moveResizeWindow = p.moveResizeWindow;
    p.moveResizeWindow = HostMoveResizeWindow;
    Saved.afterRecomputeClips = p.afterRecomputeClips;
    p.afterRecomputeClips = HostAfterRecomputeClips;
}

// --- geometry ---------------------------------------------------------------------------------

void ForgetGeometryNotice() { Notice.id = 0; }

int32_t StackingSiblingId(WindowRecord* w) {
    const bool all = (StackUnmapped != 0);
    bool above = false;
    for (WindowRecord* s = w->prevSib; s && !above; s = s->prevSib) above = all || xs::IsMapped(s);
    if (!above) return -1;
    for (WindowRecord* s = w->nextSib; s; s = s->nextSib)
        if (all || xs::IsMapped(s)) return int32_t(s->drawable.id);
    return 0;
}

uint32_t SendGeometryNotify(WindowRecord* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t nativeX,
                            int32_t nativeY, int32_t nativeWidth, int32_t nativeHeight, int32_t sibling) {
    const uint32_t pending = w->hostFlags & (XFlag::GeometryPending | XFlag::StackPending);
    uint32_t flags = xs::IsMapped(w) ? 0x80000000u : 0;
    if ((w->hostFlags & XFlag::ForcedNotice) || pending) flags |= 0x10000000u;
    if (pending == (XFlag::GeometryPending | XFlag::StackPending)) flags |= 0x40;
    const NoticeRecord next{w->drawable.id, x, y, {nativeX, nativeY, nativeWidth, nativeHeight}, sibling};
    const bool same = Notice.id == next.id && Notice.x == x && Notice.y == y && Notice.sibling == sibling &&
                      std::equal(next.native, next.native + 4, Notice.native);
    if (same && !pending && !(w->hostFlags & XFlag::ForcedNotice)) return flags;
    Notice = next;
    const uint16_t native[4] = {uint16_t(nativeX), uint16_t(nativeY), uint16_t(nativeWidth), uint16_t(nativeHeight)};
    sendConfigureNotify(w->drawable.id, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height), native,
                        uint32_t(sibling), flags);
    if (xs::IsMapped(w)) w->hostFlags |= HostFlag::ConfigureSent;
    ReportDeferredFocus(w);
    return flags;
}

namespace {

// The X size of a native client area (the outer box less the border); a zoomed window's size goes
// through its size hints, so that X and the notices hold a size the client accepts.
void XSizeOfClient(WindowRecord* w, const int32_t client[4], int32_t* width, int32_t* height) {
    *width = client[2] - client[0] - 2 * w->borderWidth;
    *height = client[3] - client[1] - 2 * w->borderWidth;
    const auto zoomed = GetTopLevelHooks().isZoomed;
    int corrected[2] = {*width, *height};
    if (*width > 0 && *height > 0 && zoomed && zoomed(w->hwnd) &&
        xs::ApplySizeHints(w, *width, *height, &corrected[0], &corrected[1]))
        *width = corrected[0], *height = corrected[1];
}

// ConfigureFromNative with the contents kept by the window's gravity: the bit gravity stands in
// for the call.
void ConfigureByWinGravity(WindowRecord* w, uint32_t mask, const uint32_t* values) {
    if (!mask) return;
    constexpr uint32_t BitGravityMask = 0xFu << xs::WindowState::BitGravityShift;
    const uint32_t id = w->drawable.id, bitGravity = w->state & BitGravityMask;
    w->state = (w->state & ~BitGravityMask) | (uint32_t(xs::WinGravityOf(w)) << xs::WindowState::BitGravityShift);
    ConfigureFromNative(w, mask, values);
    if ((w = XWindowOfId(id))) w->state = (w->state & ~BitGravityMask) | bitGravity;
}

}  // namespace

void SyncHostGeometry(WindowRecord* w) {
    if (!w || !w->parent) return;
    const uint32_t id = w->drawable.id;
    const TopLevelHooks h = GetTopLevelHooks();
    const bool iconic = w->hwnd && h.isIconic && h.isIconic(w->hwnd);
    int32_t rect[4] = {0, 0, 0, 0};
    if (Owns(w) && !iconic) {
        int32_t client[4];
        if (h.clientRect && h.clientRect(w->hwnd, client)) {
            // The client area holds the window's outer box.
            const int32_t x = client[0] - RootRect.x, y = client[1] - RootRect.y;
            int32_t width = 0, height = 0;
            XSizeOfClient(w, client, &width, &height);
            uint32_t values[4], mask = 0;
            int n = 0;
            if (x != OuterX(w)) mask |= ConfigX, values[n++] = uint32_t(x);
            if (y != OuterY(w)) mask |= ConfigY, values[n++] = uint32_t(y);
            if (width > 0 && width != w->drawable.width) mask |= ConfigWidth, values[n++] = uint32_t(width);
            if (height > 0 && height != w->drawable.height) mask |= ConfigHeight, values[n++] = uint32_t(height);
            ConfigureByWinGravity(w, mask, values);
            if (!(w = XWindowOfId(id))) return;
        }
        if (h.windowRect) h.windowRect(w->hwnd, rect);
    } else if (!Owns(w)) {
        MonitorRect r{OuterX(w), OuterY(w), OuterX(w) + OuterWidth(w), OuterY(w) + OuterHeight(w)};
        if (!xs::OverrideRedirectOf(w))
            AdjustFrameRectForDpi(w, &r, FramedStyle(w, TransientOwner(w)), NativeExStyle(w));
        rect[0] = r.left + RootRect.x, rect[1] = r.top + RootRect.y, rect[2] = r.right + RootRect.x,
        rect[3] = r.bottom + RootRect.y;
    } else if (h.windowRect) {
        h.windowRect(w->hwnd, rect);
    }
    const int32_t nx = iconic ? IconicPosition : rect[0] - RootRect.x;
    const int32_t ny = iconic ? IconicPosition : rect[1] - RootRect.y;
    SendGeometryNotify(w, OuterX(w), OuterY(w), w->drawable.width, w->drawable.height, nx, ny, rect[2] - rect[0],
                       rect[3] - rect[1], StackingSiblingId(w));
    w->hostFlags &= ~(XFlag::GeometryPending | XFlag::StackPending);
    TrackWmState(w);
}

void CommitHostGeometry(WindowRecord* w) {
    if (!w) return;
    const uint32_t id = w->drawable.id;
    if (w->hostFlags & XFlag::PositionPending) {
        const uint32_t values[2] = {uint32_t(w->hostPos[0]), uint32_t(w->hostPos[1])};
        w->hostFlags &= ~XFlag::PositionPending;
        ConfigureFromNative(w, ConfigX | ConfigY, values);
        if (!(w = XWindowOfId(id))) return;
    }
    uint32_t values[4], mask = 0;
    int n = 0;
    if (w->hostFlags & XFlag::SizePending) {
        int32_t client[4];
        const TopLevelHooks h = GetTopLevelHooks();
        if (w->hwnd && h.clientRect && h.clientRect(w->hwnd, client)) {
            int32_t width = 0, height = 0;
            XSizeOfClient(w, client, &width, &height);
            values[n++] = uint32_t(width > 0 ? width : w->drawable.width);
            values[n++] = uint32_t(height > 0 ? height : w->drawable.height);
            mask |= ConfigWidth | ConfigHeight;
        }
    }
    if (w->hostFlags & XFlag::BelowPending) {
        const uint32_t below = uint32_t(w->hostPos[2]);
        if (below == 0 || below == 0xFFFFFFFFu) {
            values[n++] = below == 0 ? StackBelow : StackAbove;
            mask |= ConfigStackMode;
        } else {
            values[n++] = below;
            values[n++] = StackAbove;
            mask |= ConfigSibling | ConfigStackMode;
        }
    }
    w->hostFlags &= ~(XFlag::PositionPending | XFlag::SizePending | XFlag::BelowPending);
    ConfigureFromNative(w, mask, values);
    if (!(w = XWindowOfId(id))) return;
    PlaceGlChildWindows(w);
    // A maximise or restore is told even where X kept its geometry (the native rectangle moved).
    const auto maximising = GetTopLevelHooks().maximisingWindow;
    if ((w->hostFlags & (XFlag::GeometryPending | XFlag::StackPending)) ||
        (w->hwnd && maximising && maximising() == w->hwnd))
        SyncHostGeometry(w);
}

// --- the root clip -----------------------------------------------------------------------------

namespace {
bool clipRunning = false;
}  // namespace

bool OutsideRootOnMonitors(int32_t x, int32_t y, int32_t width, int32_t height) {
    const int32_t rootLeft = RootRect.x, rootTop = RootRect.y;
    const int32_t rootRight = rootLeft + RootRect.width, rootBottom = rootTop + RootRect.height;
    for (const MonitorEntry& m : AllMonitors) {
        // The part of the window on this monitor, when any, must lie inside the root.
        const int32_t l = std::max(x, m.monitor.left), t = std::max(y, m.monitor.top);
        const int32_t r = std::min(x + width, m.monitor.right), b = std::min(y + height, m.monitor.bottom);
        if (l >= r || t >= b) continue;
        if (l < rootLeft || t < rootTop || r > rootRight || b > rootBottom) return true;
    }
    return false;
}

void ClipWindowToRoot(WindowRecord* w, int32_t x, int32_t y, int32_t width, int32_t height) {
    if (clipRunning || !w || !Owns(w)) return;
    bool changed = false, clip = false;
    if (Native() && AppliedSettings.useAllMonitors != 1) {
        if (OutsideRootOnMonitors(x, y, width, height)) {
            w->hostFlags |= XFlag::RootClip;
            clip = true;
        } else if (w->hostFlags & XFlag::RootClip) {
            w->hostFlags &= ~XFlag::RootClip;
            changed = true;
        }
    }
    if (!changed && !clip) return;
    const auto set = GetTopLevelHooks().setWindowRegion;
    if (!set) return;
    clipRunning = true;
    const bool was = configureGuard;
    configureGuard = true;
    void* hwnd = w->hwnd;
    if (clip) {
        // The root in the window's coordinates.
        const auto limit = [](int32_t v) { return int16_t(std::clamp<int32_t>(v, -32768, 32767)); };
        const xs::Box root{limit(RootRect.x - x), limit(RootRect.y - y), limit(RootRect.x + RootRect.width - x),
                           limit(RootRect.y + RootRect.height - y)};
        w->nativeFlags |= NativeFlag::WindowRegion;
        set(hwnd, &root, 1);
    } else {
        w->nativeFlags &= ~NativeFlag::WindowRegion;
        set(hwnd, nullptr, -1);
    }
    configureGuard = was;
    clipRunning = false;
}

void DropRootClip(WindowRecord* w) {
    if (clipRunning || !w || !(w->hostFlags & XFlag::RootClip)) return;
    w->hostFlags &= ~XFlag::RootClip;
    w->nativeFlags &= ~NativeFlag::WindowRegion;
    if (const auto set = GetTopLevelHooks().setWindowRegion) {
        clipRunning = true;
        set(w->hwnd, nullptr, -1);
        clipRunning = false;
    }
}

bool ClipToRootRunning() { return clipRunning; }

// --- DPI and display changes --------------------------------------------------------------------

bool FramedDpiChanged(WindowRecord* w, uint32_t dpi, bool sizing, bool inMoveLoop, bool maximising) {
    const auto adjust = GetNativeFrameHooks().adjustFrameRectAtDpi;
    const TopLevelHooks h = GetTopLevelHooks();
    if (!adjust || !w || !Owns(w) || sizing || xs::OverrideRedirectOf(w) || (h.isIconic && h.isIconic(w->hwnd)))
        return false;
    // The frame for the new DPI around the X window's place; the system's suggestion is not used.
    const MonitorRect r{OuterX(w) + RootRect.x, OuterY(w) + RootRect.y, OuterX(w) + RootRect.x + OuterWidth(w),
                        OuterY(w) + RootRect.y + OuterHeight(w)};
    MonitorRect f = r;
    if (!adjust(&f, HostStyleForWindow(w, nullptr) & ~kStyleMinimize, NativeExStyle(w), dpi)) return false;
    if (f.width() == r.width() && f.height() == r.height()) return true;
    if (!h.setWindowPos) return true;
    if (!maximising) {
        const uint32_t flags = Swp::NoSendChanging | Swp::NoOwnerZOrder | Swp::NoActivate | Swp::NoZOrder |
                               (inMoveLoop ? Swp::NoMove : 0);
        h.setWindowPos(w->hwnd, nullptr, f.left, f.top, f.width(), f.height(), flags);
        return true;
    }
    // A maximise or restore that lands on a monitor is left alone.
    for (const MonitorEntry& m : AllMonitors)
        if (f.left >= m.work.left && f.left <= m.work.right && f.top >= m.work.top && f.top <= m.work.bottom)
            return true;
    const HostRect placed = PlacedRect(w);
    h.setWindowPos(w->hwnd, nullptr, placed.x, placed.y, 0, 0, Swp::NoSize | Swp::NoZOrder | Swp::NoActivate);
    return true;
}

bool FramedDpiScaledSize(WindowRecord* w, uint32_t dpi, int32_t* width, int32_t* height) {
    const auto adjust = GetNativeFrameHooks().adjustFrameRectAtDpi;
    if (!adjust || !w || xs::OverrideRedirectOf(w)) return false;
    MonitorRect f{0, 0, OuterWidth(w), OuterHeight(w)};
    if (!adjust(&f, HostStyleForWindow(w, nullptr) & ~kStyleMinimize, NativeExStyle(w), dpi)) return false;
    *width = f.width();
    *height = f.height();
    return true;
}

namespace {

// The corner of a framed window's native window that puts its client area on the X window's
// place (a frame corner put there would move the X window by the frame at every display change).
HostRect ClientOnXPlace(WindowRecord* w) {
    const TopLevelHooks h = GetTopLevelHooks();
    int32_t window[4], client[4];
    if (!h.windowRect || !h.clientRect || !h.windowRect(w->hwnd, window) || !h.clientRect(w->hwnd, client))
        return PlacedRect(w);
    HostRect r;
    r.x = OuterX(w) + RootRect.x - (client[0] - window[0]);
    r.y = OuterY(w) + RootRect.y - (client[1] - window[1]);
    return r;
}

}  // namespace

void MoveTopLevelsToHostRects() {
    WindowRecord* root = xs::CurrentRootWindow;
    if (!Native() || !root) return;
    std::vector<uint32_t> ids;
    for (WindowRecord* c = root->firstChild; c; c = c->nextSib)
        if (Owns(c)) ids.push_back(c->drawable.id);
    const TopLevelHooks h = GetTopLevelHooks();
    for (const uint32_t id : ids) {
        WindowRecord* w = XWindowOfId(id);
        if (!w || !Owns(w) || (h.isIconic && h.isIconic(w->hwnd))) continue;
        const HostRect r = ClientOnXPlace(w);
        LayerSetWindowPos(w, nullptr, r.x, r.y, 0, 0, Swp::NoSize | Swp::NoActivate | Swp::NoZOrder);
        if ((w = XWindowOfId(id)) && xs::IsMapped(w)) SyncHostGeometry(w);
    }
}

void RepositionTopLevels(int32_t previousX, int32_t previousY) {
    WindowRecord* root = xs::CurrentRootWindow;
    const int32_t mode = WindowMode.load();
    if (!root || mode == 0) return;
    std::vector<uint32_t> ids;
    for (WindowRecord* c = root->lastChild; c; c = c->prevSib)
        if (Owns(c)) ids.push_back(c->drawable.id);
    const TopLevelHooks h = GetTopLevelHooks();
    // The root's (0, 0) on the desktop: the GLX server places GL child windows from it.
    SetRootViewportOrigin(RootRect.x, RootRect.y);
    if (mode == 1 && !MainWindowState.monitorConfigChanged) {
        // The framed windows keep their places on the desktop: their X windows move instead, but
        // a window left off every used monitor goes back to its X place.
        const bool allMonitors = MonitorLayouts[1].useAllMode == 1;
        for (const uint32_t id : ids) {
            WindowRecord* w = XWindowOfId(id);
            int32_t client[4];
            if (!w || !Owns(w) || (h.isIconic && h.isIconic(w->hwnd)) || !h.clientRect ||
                !h.clientRect(w->hwnd, client))
                continue;
            const int32_t dx = client[0] - RootRect.x, dy = client[1] - RootRect.y;
            if (!allMonitors && !PointInUsedWorkArea(client[0], client[1])) {
                const HostRect r = ClientOnXPlace(w);
                LayerSetWindowPos(w, nullptr, r.x, r.y, 0, 0, Swp::NoActivate | Swp::NoZOrder | Swp::NoSize);
            } else if (dx != OuterX(w) || dy != OuterY(w)) {
                w->hostPos[0] = dx;
                w->hostPos[1] = dy;
                w->hostFlags = (w->hostFlags & ~XFlag::StackPending) | XFlag::PositionPending | XFlag::GeometryPending;
                CommitHostGeometry(w);
            }
        }
        return;
    }
    // The native windows follow the root to its new place; an iconic one's restored place too.
    const int32_t sx = RootRect.x - previousX, sy = RootRect.y - previousY;
    for (const uint32_t id : ids) {
        WindowRecord* w = XWindowOfId(id);
        if (!w || !Owns(w)) continue;
        if (h.isIconic && h.isIconic(w->hwnd)) {
            NativePlacement p;
            if ((!sx && !sy) || !h.getPlacement || !h.setPlacement || !h.getPlacement(w->hwnd, &p)) continue;
            p.left += sx, p.right += sx, p.top += sy, p.bottom += sy;
            h.setPlacement(w->hwnd, p);
            continue;
        }
        LayerSetWindowPos(w, nullptr, RootRect.x + OuterX(w), RootRect.y + OuterY(w), 0, 0,
                          Swp::NoActivate | Swp::NoZOrder | Swp::NoSize);
    }
    if (mode == 2 && DesktopMouseToX() && h.placeBackdrop)
        h.placeBackdrop(true, RootRect.x, RootRect.y, RootRect.width - 1, RootRect.height - 1);
}

void KeepGrabPointInRoot(int32_t rect[4], int32_t grabX, int32_t grabY) {
    const auto shift = [](int32_t edge, int32_t low, int32_t size) {
        const int32_t high = low + size - 1;
        return edge < low ? low - edge : edge > high ? high - edge : 0;
    };
    const int32_t dx = shift(rect[0], RootRect.x - grabX, RootRect.width);
    const int32_t dy = shift(rect[1], RootRect.y - grabY, RootRect.height);
    rect[0] += dx, rect[2] += dx, rect[1] += dy, rect[3] += dy;
}

// --- interactive move or resize ---------------------------------------------------------------

int TrackMoveResize(bool useCursor, bool finish) {
    MoveResizeRecord& m = MoveResize;
    if (m.direction == 11) return 0;
    const WindowControlHooks control = GetWindowControlHooks();
    WindowRecord* w = XWindowOfId(m.window);
    if (!w || !w->hwnd || w->hwnd != m.hwnd) {
        // No window to track (none given, destroyed or re-created since): the move ends, so the
        // pointer's motion goes to the server again; a window still there is told it ended.
        m.direction = 11;
        m.hwnd = nullptr;
        if (w && Native() && serverFocusRequest == 0 && !DesktopSuspended())
            WQPRequestWriter::sendWmNotify(7, w->drawable.id);
        return 0;
    }
    int32_t px = m.releaseX, py = m.releaseY;
    if (useCursor && control.cursorPos) control.cursorPos(&px, &py);
    const int32_t dx = px - m.startX, dy = py - m.startY;
    if (dx || dy) {
        // The start rectangle (left, top, width, height) moved by the pointer, edge by edge.
        int32_t l = m.rect[0], t = m.rect[1], width = m.rect[2] - m.rect[0], height = m.rect[3] - m.rect[1];
        const int32_t d = m.direction;
        const bool left = d == 0 || d == 6 || d == 7, top = d == 0 || d == 1 || d == 2;
        const bool right = d == 2 || d == 3 || d == 4, bottom = d == 4 || d == 5 || d == 6;
        uint32_t flags = Swp::NoZOrder | Swp::NoActivate;
        if (d == 8) {
            l += dx, t += dy;
            flags |= Swp::NoSize;
            w->hostFlags |= XFlag::PositionPending;
        } else {
            if (left) l += dx, width -= dx;
            if (top) t += dy, height -= dy;
            if (right) width += dx;
            if (bottom) height += dy;
            // Within the track sizes the size hints give (a limit of 0 does not apply); the edge
            // that does not move stays.
            constexpr int32_t Unlimited = 0x7FFF;
            MinMaxSizes limits{{0, 0}, {Unlimited, Unlimited}, {0, 0}, {0, 0}, {Unlimited, Unlimited}};
            MinMaxContext frame;
            int32_t window[4], client[4];
            const TopLevelHooks h = GetTopLevelHooks();
            if (h.windowRect && h.clientRect && h.windowRect(w->hwnd, window) && h.clientRect(w->hwnd, client)) {
                const int32_t sides = (window[2] - window[0]) - (client[2] - client[0]);
                frame.border = sides / 2;
                frame.caption = (window[3] - window[1]) - (client[3] - client[1]) - sides;
            }
            FillMinMaxInfo(w, &limits, frame);
            const auto limit = [](int32_t v, int32_t low, int32_t high) {
                if (high > 0 && v > high) v = high;
                return low > 0 && v < low ? low : v;
            };
            const int32_t limitedWidth = limit(width, limits.minTrackSize.x, limits.maxTrackSize.x);
            const int32_t limitedHeight = limit(height, limits.minTrackSize.y, limits.maxTrackSize.y);
            if (left) l -= limitedWidth - width;
            if (top) t -= limitedHeight - height;
            width = limitedWidth, height = limitedHeight;
            w->hostFlags |= XFlag::SizePending | ((left || top) ? XFlag::PositionPending : 0);
        }
        if (w->hostFlags & XFlag::PositionPending) {
            w->hostPos[0] = OuterX(w) + (l - m.rect[0]);
            w->hostPos[1] = OuterY(w) + (t - m.rect[1]);
        }
        {
            RestackPass pass;
            LayerSetWindowPos(w, nullptr, l, t, std::max(width, 1), std::max(height, 1), flags);
        }
        if (!(w = XWindowOfId(m.window))) return 1;
    }
    if (finish || !(control.buttonDown && control.buttonDown(1))) {
        m.direction = 11;
        if (control.releaseCapture) control.releaseCapture();
        const uint32_t id = w->drawable.id;
        CommitHostGeometry(w);
        if (!(w = XWindowOfId(id))) return 1;
        SyncHostGeometry(w);
        if (Native() && serverFocusRequest == 0 && !DesktopSuspended()) WQPRequestWriter::sendWmNotify(7, id);
    }
    return 1;
}

// --- stacking ---------------------------------------------------------------------------------

void SyncStackingOrder(xs::ScreenRecord* screen) {
    WindowRecord* root = screen ? screen->root : nullptr;
    if (!root || modeSwitchGuard) return;
    RestackPass pass;
    if (BackdropEveryStack) ForEachDesktopWindow(SendBehindIfMapped, nullptr);
    const bool all = (StackUnmapped != 0);
    auto qualifies = [all](WindowRecord* w) { return w->hwnd && (all || xs::IsMapped(w)); };
    WindowRecord* expected = root->firstChild;
    while (expected && !qualifies(expected)) expected = expected->nextSib;
    bool changed = false;
    for (const NativeStackEntry& e : NativeOrder()) {
        if (!expected) break;
        WindowRecord* w = XWindowOfId(e.id);
        if (!w || w->parent != root || !(all || xs::IsMapped(w))) continue;
        if (w == expected) {
            do expected = expected->nextSib;
            while (expected && !qualifies(expected));
            continue;
        }
        // Above the expected window natively: so in X.
        const uint32_t values[2] = {expected->drawable.id, StackAbove};
        const uint32_t expectedId = expected->drawable.id;
        ConfigureFromNative(w, ConfigSibling | ConfigStackMode, values);
        changed = true;
        expected = XWindowOfId(expectedId);
        if (!expected || expected->parent != root) break;
    }
    if (changed) {
        std::vector<uint32_t> ids;
        for (WindowRecord* c = root->firstChild; c; c = c->nextSib) ids.push_back(c->drawable.id);
        PushStackSync(std::move(ids));
    }
}

void RaiseClickedWindow(WindowRecord* w) {
    if (!w || !w->parent || restackGuard || configureGuard || !w->hwnd) return;
    const uint32_t id = w->drawable.id;
    const auto coveredNatively = [](void* hwnd) {
        for (const NativeStackEntry& e : NativeOrder()) {
            if (e.hwnd == hwnd) return false;
            if (e.visible) return true;
        }
        return false;
    };
    // The system brings a click-activated window to the top before telling it; where nothing did
    // (no window manager) it comes up here as the user's own restack, which its window procedure
    // passes on to X and the server.
    if (coveredNatively(w->hwnd)) {
        if (const auto place = GetTopLevelHooks().setWindowPos)
            place(w->hwnd, kHwndTop, 0, 0, 0, 0, Swp::NoMove | Swp::NoSize | Swp::NoActivate);
        if (!(w = XWindowOfId(id)) || !w->hwnd) return;
    }
    // Only when nothing of this process lies above it natively.
    if (!w->prevSib || coveredNatively(w->hwnd)) return;
    const uint32_t above[1] = {StackAbove};
    ConfigureFromNative(w, ConfigStackMode, above);
    if ((w = XWindowOfId(id))) SyncHostGeometry(w);
}

WindowRecord* XWindowFromHwndDirection(const std::vector<NativeStackEntry>& order, void* from, bool down) {
    if (!from) return nullptr;
    const auto at = std::find_if(order.begin(), order.end(),
                                 [from](const NativeStackEntry& e) { return e.hwnd == from; });
    if (at == order.end()) return nullptr;
    if (down) {
        for (auto it = at + 1; it != order.end(); ++it)
            if (WindowRecord* w = XWindowOfId(it->id)) return w;
    } else {
        for (auto it = at; it != order.begin();)
            if (WindowRecord* w = XWindowOfId((--it)->id)) return w;
    }
    return nullptr;
}

void RestackFromX(xs::ScreenRecord* screen) {
    WindowRecord* root = screen ? screen->root : nullptr;
    if (!root || !root->firstChild || AppliedSettings.taskBarAlwaysOnTop) return;
    RestackPass pass;
    // Read again after every move: what lies below the previous window changes with it.
    std::vector<NativeStackEntry> order = NativeOrder();
    void* previous = nullptr;
    for (WindowRecord* c = root->firstChild; c; c = c->nextSib) {
        if (!Counts(c) || !c->hwnd) continue;
        // In place when the next X window below the previous one (at first: the top one of this
        // process) is this child. The pass goes on past it: a native order left wrong further down
        // would be taken for the user's by the next SyncStackingOrder and undo the server's order.
        WindowRecord* next = previous ? XWindowFromHwndDirection(order, previous, true) : nullptr;
        for (size_t i = 0; !previous && !next && i < order.size(); ++i) next = XWindowOfId(order[i].id);
        if (next == c) {
            previous = c->hwnd;
            continue;
        }
        const uint32_t id = c->drawable.id;
        LayerSetWindowPos(c,
                          IsDesktopTypeWindow(c) ? kHwndBottom
                          : previous             ? previous
                                                 : kHwndTop,
                          0, 0, 0, 0, Swp::NoActivate | Swp::NoMove | Swp::NoSize);
        if (!(c = XWindowOfId(id))) break;
        previous = c->hwnd;
        order = NativeOrder();
    }
}

std::string StackComparisonText(const std::vector<uint32_t>& xIds, const std::vector<uint32_t>& nativeIds) {
    if (xIds == nativeIds) return "X11 vs Windows stack: identical";
    std::ostringstream out;
    out << std::showbase << std::hex << "X11 vs Windows stack:\n";
    const size_t both = std::min(xIds.size(), nativeIds.size());
    for (size_t i = 0; i < both; ++i)
        out << (xIds[i] != nativeIds[i] ? "! " : "  ") << xIds[i] << "  " << nativeIds[i] << "\n";
    for (size_t i = both; i < xIds.size(); ++i) out << "+ " << xIds[i] << "\n";
    for (size_t i = both; i < nativeIds.size(); ++i) out << "-          " << nativeIds[i] << "\n";
    return out.str();
}

void ReportStackingConsistency() {
    WindowRecord* root = xs::CurrentRootWindow;
    if (!root) return;
    std::vector<uint32_t> xIds, nativeIds;
    for (WindowRecord* c = root->firstChild; c; c = c->nextSib)
        if (xs::IsRealized(c)) xIds.push_back(c->drawable.id);
    for (const NativeStackEntry& e : NativeOrder()) {
        WindowRecord* w = e.visible ? XWindowOfId(e.id) : nullptr;
        if (w && xs::IsRealized(w)) nativeIds.push_back(e.id);
    }
    const std::string text = StackComparisonText(xIds, nativeIds);
    if (xIds == nativeIds) {
        LogPrintRaw("%s\n", text.c_str());
    } else if (const LogSinkFn sink = LogSink.load()) {
        sink(text.c_str(), int64_t(text.size()));
    }
    if (WQPRequestWriter* writer = WQPRequestWriter::current())
        writer->push(new XMorvoReqData(writer->majorOpcode(), 255, 1, std::move(xIds)));
}

// --- painting ---------------------------------------------------------------------------------

void PaintWindowRegion(WindowRecord* w, xs::Region* region) {
    if (!w || !region || w->drawable.klass == 2) return;
    if (xs::BackgroundStateOf(w) == xs::BackgroundNone && (w->paintFlags & XFlag::NothingDrawn)) return;
    // The presenter redraws the whole window from its contents.
    xs::Region border;
    xs::RegionInitEmpty(&border);
    if (xs::RegionCopy(&border, &w->borderClip)) xs::AddDrawableDamage(&w->drawable, &border, false, -1);
    xs::RegionUninit(&border);
    xs::FlushPendingDamage(&w->drawable);
    ScheduleRefresh();
    if (!(w->hostFlags & XFlag::GlInside)) {
        xs::RegionSubtract(region, region, &w->borderClip);
    } else {
        // GL output is not in the contents: only what lies outside every GL child is redrawn.
        for (WindowRecord* v = xs::CurrentRootWindow; v;) {
            xs::Region clip;
            xs::RegionInitEmpty(&clip);
            xs::RegionCopy(&clip, &v->clipList);
            if (v->dirtyRegion && v->glHwnd && v->glHwnd != v->hwnd) {
                xs::Region dirty;
                xs::RegionInitEmpty(&dirty);
                xs::RegionCopy(&dirty, v->dirtyRegion);
                xs::RegionTranslate(&dirty, v->drawable.x, v->drawable.y);
                xs::RegionSubtract(&clip, &clip, &dirty);
                xs::RegionUninit(&dirty);
            }
            xs::RegionSubtract(region, region, &clip);
            xs::RegionSubtract(&clip, &v->borderClip, &v->winSize);
            xs::RegionSubtract(region, region, &clip);
            xs::RegionUninit(&clip);
            if (v->firstChild) {
                v = v->firstChild;
                continue;
            }
            while (v && !v->nextSib) v = v->parent;
            if (v) v = v->nextSib;
        }
    }
    if (!Owns(w) || (!Multiple() && AppliedSettings.rootScaled)) return;
    // What lies outside the X window in its native window is filled white, not exposed.
    xs::Region outside;
    xs::RegionInitEmpty(&outside);
    xs::RegionSubtract(&outside, region, &w->winSize);
    if (xs::RegionNotEmpty(&outside)) {
        xs::RegionSubtract(region, region, &outside);
        xs::RegionTranslate(&outside, w->borderWidth - w->drawable.x, w->borderWidth - w->drawable.y);
        const xs::Box* boxes = xs::RegionBoxesOrExtents(&outside);
        const int count = int(xs::RegionBoxCount(&outside));
        std::vector<PresentBox> white(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) white[size_t(i)] = {boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2};
        if (!FillWhiteThroughSurface(w, white.data(), count))
            if (const auto fill = GetTopLevelHooks().fillWhite) fill(w->hdc, boxes, count);
    }
    xs::RegionUninit(&outside);
}

namespace {

// Painted from the window's contents; what they lack is exposed to the server.
void PaintAndExpose(WindowRecord* w, xs::Region* region) {
    PaintWindowRegion(w, region);
    if (!xs::RegionNotEmpty(region)) return;
    xs::RegionTranslate(region, -w->drawable.x, -w->drawable.y);
    std::vector<xs::XRectangle> rects;
    const int count = RegionToRects(region, &rects);
    if (count > 0) sendExpose(w->drawable.id, count, rects.data());
}

}  // namespace

void RepaintWindowRegion(WindowRecord* w, xs::Region* region) {
    if (!w || w->drawable.klass == 2) return;
    if (w->hostFlags & XFlag::PaintFromContents) {
        w->hostFlags &= ~XFlag::PaintFromContents;
        PaintWindowRegion(w, region);
        return;
    }
    PaintAndExpose(w, region);
}

int ExposeUnderGlxChild(WindowRecord* w, void*) {
    if (w->parent && !(w->hostFlags & XFlag::GlOverlayInside)) return 2;
    if (!w->glHwnd) return 1;
    const auto windowRect = GetTopLevelHooks().windowRect;
    int32_t r[4];
    if (w->drawable.klass == 2 || !windowRect || !windowRect(w->glHwnd, r)) return 1;
    // The child's rectangle on the desktop, in root coordinates.
    const xs::Box box{int16_t(r[0] - RootRect.x), int16_t(r[1] - RootRect.y), int16_t(r[2] - RootRect.x),
                      int16_t(r[3] - RootRect.y)};
    xs::Region region;
    xs::RegionInitEmpty(&region);
    xs::RegionReset(&region, box);
    PaintAndExpose(w, &region);
    xs::RegionUninit(&region);
    return 1;
}

// --- the seam's members of the core ---------------------------------------------------------

void InstallXWindowCore() {
    TopLevelHooks h = GetTopLevelHooks();
    h.destroyWindowHwnd = [](WindowRecord* w) { DestroyWindowHwnd(w); };
    h.createXWindowHwnd = [](WindowRecord* w) { CreateXWindowHwnd(w); };
    h.createNativeXWindowHwnd = [](WindowRecord* w, WindowRecord* owner) { CreateNativeXWindowHwnd(w, owner); };
    h.realizeWindow = [](WindowRecord* w) { HostRealizeWindow(w); };
    h.helperHwnd = [] { return MainWindowState.helperHwnd; };
    h.inputSeen = [] { return inputSeen; };
    h.restackAndSync = [] {
        if (xs::ScreenCount == 0) return;
        RestackFromX(xs::Screens[0]);
        SyncStackingOrder(xs::Screens[0]);
    };
    SetTopLevelHooks(h);
}

}  // namespace kvlc::display
