// Re-creation of native top-levels and the owners of transient windows.
#include "display/NativeRecreation.h"

#include "display/DisplayHandlers.h"
#include "display/DisplayScreen.h"
#include "display/NativeFrames.h"
#include "display/TopLevelNative.h"
#include "display/TopLevelProperties.h"
#include "display/WindowHints.h"
#include "display/WindowModeSwitch.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/XErrors.h"
#include "xserver/Resource.h"

#include <new>

namespace kvlc::display {

// RecreateTopLevel and UpdateNativeFrameStyle set this before collecting and clear it once the
// owned windows are made again, so it covers the main window as well as its transients.
bool recreateBatch = false;
// A count and not a flag, because the callers nest: TransientForChanged raises it to 1,
// RecreateTopLevel to 2 and RecreateCollected to 3 around each transient.
int32_t recreateDepth = 0;
int32_t paintCounter = 0;

namespace {

constexpr uint32_t kCreatedOverrideRedirect = 1u << 7;  // nativeFlags: made as an override-redirect window
constexpr uint32_t kFrameBits = 0x80CC0000u;  // WS_POPUP | WS_BORDER | WS_SYSMENU | WS_DLGFRAME | WS_THICKFRAME
// The system menu bit is in kFrameBits as well. UpdateNativeFrameStyle therefore takes the box
// bits out of the frame mask (0x80CC0000 without 0x00080000 is 0x80C40000) before it decides
// whether a new window is needed.
constexpr uint32_t kBoxBits = kStyleSysMenu | kStyleMinimizeBox | kStyleMaximizeBox;

// Pairs of (window id, owner id), owners before the windows they own. Ids are kept instead of
// pointers, so that each window can be looked up afresh when its turn comes and skipped if it has
// gone.
std::vector<std::pair<uint32_t, uint32_t>> Collected;

// The root is the window without a parent, so a top-level is a window whose parent has none. Null
// and the root itself give false.
bool IsTopLevel(const xs::WindowRecord* w) { return w && w->parent && !w->parent->parent; }

// Null for id 0, for an id that is gone and for a drawable that is not a window, such as a pixmap.
// The cast relies on the drawable header standing at the start of the window record.
xs::WindowRecord* WindowById(uint32_t id) {
    void* value = nullptr;
    if (!id || xs::FindResourceByClass(&value, id, xs::ResourceClassDrawable, nullptr) != Success) return nullptr;
    auto* d = static_cast<xs::DrawableHeader*>(value);
    if (d->type != xs::DrawableWindow && d->type != xs::DrawableInputOnly) return nullptr;
    return reinterpret_cast<xs::WindowRecord*>(d);
}

// Collects, upward from `start`, the native windows `ownerHwnd` owns (each with the ones it owns
// after it); returns the first native window above that it does not own (null: the top or no
// memory).
void* CollectFrom(void* start, void* ownerHwnd, uint32_t ownerId, const TopLevelHooks& h, int depth) {
    void* cursor = h.windowAbove(start);
    // With A at the bottom, then B owned by A, C owned by B and D owned by A, the pairs are (B,
    // A), (C, B), (D, A). The inner call for B takes C and returns D, where this loop goes on. The
    // depth limit bounds the recursion.
    while (cursor && depth < 64 && h.ownerOf(cursor) == ownerHwnd) {
        xs::WindowRecord* w = h.windowIdOf ? WindowById(h.windowIdOf(cursor)) : nullptr;
        // A native window that belongs to no X window is stepped over; the walk goes on above it.
        if (!w) {
            cursor = h.windowAbove(cursor);
            continue;
        }
        try {
            Collected.emplace_back(w->drawable.id, ownerId);
        } catch (const std::bad_alloc&) {
            LogPrint(LOG_WARN, "Re-creation: no memory to collect 0x%x\n", w->drawable.id);
            // Null ends the loops of all the outer calls too; the pairs collected so far stay.
            return nullptr;
        }
        cursor = CollectFrom(cursor, cursor, w->drawable.id, h, depth + 1);
    }
    return cursor;
}

// A window below with a native window of its own (a former top-level being reparented) keeps it
// with its subtree.
void GiveSubtreeHwnd(xs::WindowRecord* w, void* hwnd, void* hdc) {
    constexpr uint32_t OwnsHwnd = 1u << 4;
    for (xs::WindowRecord* c = w->firstChild; c; c = c->nextSib) {
        // Skipping comes before the recursion, so the whole branch below such a window is left
        // alone. A window with the flag but no handle still takes the new one.
        if ((c->nativeFlags & OwnsHwnd) && c->hwnd) continue;
        c->hwnd = hwnd;
        c->hdc = hdc;
        GiveSubtreeHwnd(c, hwnd, hdc);
    }
}

void MoveChildren(void* from, void* to, const TopLevelHooks& h) {
    if (!from || !to || !h.firstChild || !h.setParent) return;
    for (void* c = h.firstChild(from); c;) {
        // The next sibling is read first, because the move takes `c` out of the sibling list of
        // `from`.
        void* next = h.nextSibling ? h.nextSibling(c) : nullptr;
        h.setParent(c, to);
        c = next;
    }
}

}  // namespace

xs::WindowRecord* TransientOwner(xs::WindowRecord* window) {
    if (!window || xs::OverrideRedirectOf(window)) return nullptr;
    uint32_t ownerId;
    if (!PropertyElement32(FindWindowProperty(window, AtomWmTransientFor), 0, &ownerId)) return nullptr;
    xs::WindowRecord* owner = WindowById(ownerId);
    if (!owner) return nullptr;
    // An owner with a parent is a named window and must be another top-level. Past this line the
    // owner is the root, and the window group decides.
    if (owner->parent) return IsTopLevel(owner) && owner != window ? owner : nullptr;
    const uint32_t group = WindowGroupOf(window);
    for (xs::WindowRecord* c = owner->firstChild; c; c = c->nextSib)
        if (c != window && WindowGroupOf(c) == group) return c;
    return nullptr;
}

int CollectTransients(xs::WindowRecord* window) {
    const TopLevelHooks h = GetTopLevelHooks();
    // Only window mode 1 collects. The result 0 also covers a window that has no native window
    // yet.
    if (WindowMode.load() != 1 || !window || !window->hwnd || !h.windowAbove || !h.ownerOf) return 0;
    CollectFrom(window->hwnd, window->hwnd, window->drawable.id, h, 0);
    return int(Collected.size() * 2);
}

void RecreateCollected() {
    // The list is taken over and emptied before the loop, so anything collected during a
    // re-creation cannot disturb the iteration.
    const std::vector<std::pair<uint32_t, uint32_t>> pairs = std::move(Collected);
    Collected.clear();
    for (const auto& [id, ownerId] : pairs) {
        xs::WindowRecord* w = WindowById(id);
        if (!w) continue;
        ++recreateDepth;
        RecreateWindowHwnd(w, WindowById(ownerId), xs::IsMapped(w));
        --recreateDepth;
    }
}

// Saves the rectangle and focus, parks the child windows on the helper, destroys the old native
// window, makes the new one and puts everything back. The native calls may change or remove X
// windows, so `window` is looked up again by id after the destroying, creating and showing steps.
void RecreateWindowHwnd(xs::WindowRecord* window, xs::WindowRecord* owner, bool show) {
    if (!window || (!window->hwnd && !show)) return;
    const TopLevelHooks h = GetTopLevelHooks();
    const uint32_t id = window->drawable.id, ownerId = owner ? owner->drawable.id : 0;
    void* old = window->hwnd;
    // The rectangle to keep.
    int32_t kept[4] = {0, 0, 0, 0};
    // A hidden or minimised window does not show its normal place on the desktop, so its rectangle
    // is worked out from the X geometry instead. The query runs last and fills `kept` when it
    // succeeds.
    if (!old || (h.isVisible && !h.isVisible(old)) || (h.isIconic && h.isIconic(old)) || !h.windowRect ||
        !h.windowRect(old, kept)) {
        // The X rectangle on the desktop.
        const int64_t bw = window->borderWidth;
        // The drawable position is the inside corner, so the border is added on each side. With x
        // 100, width 200, border 2 and a root origin of -50, left is 48 and right is 252.
        MonitorRect r{int32_t(window->drawable.x - bw + RootRect.x), int32_t(window->drawable.y - bw + RootRect.y),
                      int32_t(window->drawable.x + window->drawable.width + bw + RootRect.x),
                      int32_t(window->drawable.y + window->drawable.height + bw + RootRect.y)};
        uint32_t style = HostStyleForWindow(window, nullptr);
        if (owner) style &= ~(kStyleMinimizeBox | kStyleMaximizeBox);
        AdjustFrameRectForDpi(window, &r, style, NativeExStyle(window));
        kept[0] = r.left, kept[1] = r.top, kept[2] = r.right, kept[3] = r.bottom;
    }
    void* helper = h.helperHwnd ? h.helperHwnd() : nullptr;
    // Destroying a native window destroys its children, so they must be moved away first.
    if (old && helper) MoveChildren(old, helper, h);
    // Asked before the destruction, which would take the focus away.
    const bool focused = old && h.focusWindow && h.focusWindow() == old;
    if (old && h.destroyWindowHwnd) h.destroyWindowHwnd(window);
    if (!(window = WindowById(id))) return;
    owner = ownerId ? WindowById(ownerId) : nullptr;
    if (xs::OverrideRedirectOf(window) || WindowMode.load() == 2) {
        // During a mode switch the X window moves to the kept corner, turned back into root
        // coordinates: a kept left of -30 with a root origin of -50 gives x 20. The mask 0x3
        // selects x and y only.
        if (modeSwitchGuard && !xs::OverrideRedirectOf(window)) {
            const uint32_t xy[2] = {uint32_t(kept[0] - RootRect.x), uint32_t(kept[1] - RootRect.y)};
            xs::ConfigureWindow(window, 0x3, xy, nullptr);
        }
        if (h.createXWindowHwnd) h.createXWindowHwnd(window);
    } else {
        // Both flags describe the native window about to be made; UpdateNativeFrameStyle later
        // compares them with the window's current state.
        window->nativeFlags &= ~(NativeFlag::Transient | kCreatedOverrideRedirect);
        if (owner) window->nativeFlags |= NativeFlag::Transient;
        if (h.createNativeXWindowHwnd) h.createNativeXWindowHwnd(window, owner);
        if (!(window = WindowById(id))) return;
        // Puts the new window at the kept corner. This is skipped for a window at (0, 0) and while
        // `cornerChoice` is 0, as it is for the owned windows of a batch.
        if (window->hwnd && (window->drawable.x != 0 || window->drawable.y != 0) && (Placement.cornerChoice & 3))
            LayerSetWindowPos(window, kHwndTop, kept[0], kept[1], 0, 0, Swp::NoZOrder | Swp::NoSize);
    }
    if (!(window = WindowById(id)) || !window->hwnd) return;
    if (helper) MoveChildren(helper, window->hwnd, h);
    AttachPresentDamage(window);
    GiveSubtreeHwnd(window, window->hwnd, window->hdc);
    if (!show) return;
    // Shows the window on top, and activates it only if the old one had the focus.
    LayerSetWindowPos(window, kHwndTop, 0, 0, 0, 0,
                      Swp::ShowWindow | Swp::NoMove | Swp::NoSize | (focused ? 0 : Swp::NoActivate));
    if (!(window = WindowById(id)) || !window->hwnd) return;
    void* hwnd = window->hwnd;
    // Cleared before the update, so that a paint made during it counts. The loop then waits until
    // a paint is seen or the wait hook gives up.
    __atomic_exchange_n(&paintCounter, 0, __ATOMIC_SEQ_CST);
    if (h.updateWindow) h.updateWindow(hwnd);
    if (h.waitForPaint)
        while (__atomic_load_n(&paintCounter, __ATOMIC_SEQ_CST) == 0 && h.waitForPaint(hwnd, 100)) {
        }
    if (h.invalidate) h.invalidate(hwnd, nullptr, 0, true);
}

void RecreateTopLevel(xs::WindowRecord* window, xs::WindowRecord* owner, bool show) {
    if (!IsTopLevel(window)) return;
    const uint32_t id = window->drawable.id;
    recreateBatch = true;
    // Must come before the window is destroyed: the system destroys owned windows along with their
    // owner, and the ownership could no longer be read.
    CollectTransients(window);
    RecreateWindowHwnd(window, owner, show);
    // Set after the main window is made, so that only the owned windows are placed by their
    // frame's own corner.
    Placement.cornerChoice = 0;
    ++recreateDepth;
    RecreateCollected();
    --recreateDepth;
    Placement.cornerChoice = 0xFFFFFFFFu;
    recreateBatch = false;
    (void)id;
}

// Looks first for reasons that need a new native window (override-redirect or owner), then
// compares styles. Equal styles do nothing, a change in the boxes alone is applied in place, and
// any other frame change makes the window again.
int UpdateNativeFrameStyle(xs::WindowRecord* window) {
    if (WindowMode.load() != 1 || !window) return 0;
    const TopLevelHooks h = GetTopLevelHooks();
    const bool overrideRedirect = xs::OverrideRedirectOf(window);
    xs::WindowRecord* owner = nullptr;
    bool recreate = bool(window->nativeFlags & kCreatedOverrideRedirect) != overrideRedirect;
    if (!recreate) {
        owner = TransientOwner(window);
        void* nativeOwner = window->hwnd && h.ownerOf ? h.ownerOf(window->hwnd) : nullptr;
        if (owner)
            recreate = nativeOwner != owner->hwnd;
        else
            recreate = window->nativeFlags & NativeFlag::Transient;
    }
    if (!recreate) {
        if (overrideRedirect || !window->parent || !window->hwnd || !h.style) return 0;
        const uint32_t current = h.style(window->hwnd);
        // A transient's frame has no boxes.
        const uint32_t wanted = HostStyleForWindow(window, nullptr) &
                                ~(owner ? kStyleMinimizeBox | kStyleMaximizeBox : 0u);
        // The minimise and maximise boxes count with the frame bits: a change of the boxes alone
        // is made on the window as it is.
        if ((current & (kFrameBits | kBoxBits)) == (wanted & (kFrameBits | kBoxBits))) return 0;
        // Both styles need all the caption bits, and the frame bits other than the boxes must be
        // equal.
        if ((current & kStyleCaption) == kStyleCaption && (wanted & kStyleCaption) == kStyleCaption &&
            ((current ^ wanted) & kFrameBits & ~kBoxBits) == 0) {
            // The visible bit is carried over from the current style, so that setting the new one
            // does not drop it.
            if (h.setStyle) h.setStyle(window->hwnd, wanted | (current & kStyleVisible));
            return 0;
        }
        owner = TransientOwner(window);
    }
    if (!IsTopLevel(window)) return 1;
    recreateBatch = true;
    CollectTransients(window);
    RecreateWindowHwnd(window, owner, xs::IsMapped(window));
    Placement.cornerChoice = 0;
    if (!Collected.empty()) RecreateCollected();
    recreateBatch = false;
    Placement.cornerChoice = 0xFFFFFFFFu;
    return 1;
}

void TransientForChanged(xs::WindowRecord* window) {
    if (WindowMode.load() != 1 || AppliedSettings.ignoreTsfChange || !window) return;
    const TopLevelHooks h = GetTopLevelHooks();
    const uint32_t id = window->drawable.id;
    xs::WindowRecord* owner = TransientOwner(window);
    const uint32_t ownerId = owner ? owner->drawable.id : 0;
    uint32_t old = 0;
    if ((window->nativeFlags & NativeFlag::StateMask) != 3 && h.inputSeen && h.inputSeen()) {
        // The recorded ancestor is compared with the new owner; if they are the same, nothing is
        // made again.
        old = FindTransientAncestor(id, 0);
        if (old == ownerId) return;
    }
    UnlinkTransient(old, id);
    // Raised around the whole re-creation, because the transient links are updated by hand here:
    // the old one is removed above and the new one added below, for a mapped window only.
    ++recreateDepth;
    RecreateTopLevel(window, owner, xs::IsMapped(window));
    --recreateDepth;
    if (!(window = WindowById(id))) return;
    if (xs::IsMapped(window) && ownerId) LinkTransient(ownerId, id);
    // Made anew on top: back to the X order before the order the system kept is reported.
    if (!DisplaySuspended() && h.restackAndSync) h.restackAndSync();
}

const std::vector<std::pair<uint32_t, uint32_t>>& CollectedTransients() { return Collected; }

void NativeRecreationResetForTest() {
    Collected.clear();
    recreateBatch = false;
    recreateDepth = 0;
    paintCounter = 0;
}

}  // namespace kvlc::display
