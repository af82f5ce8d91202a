// Focus notices, the foreground push and the iconic and zoomed states of native top-levels.
#include "display/TopLevelFocus.h"

#include "display/DisplayHandlers.h"
#include "display/NativeRecreation.h"
#include "display/TopLevelNative.h"
#include "display/TopLevelProperties.h"
#include "display/WindowControl.h"
#include "display/WindowHints.h"
#include "display/WindowModeSwitch.h"
#include "display/XWindows.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/DesktopSenders.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Resource.h"

#include <utility>
#include <vector>

namespace kvlc::display {

// Turns native activation, deactivation and show-state changes into window-manager notices, and
// carries focus and stacking the other way, from X to the native windows. Native events enter at
// NotifyXWindowFocus, which drops or defers some and hands the rest to NotifyFocusChange.
// FocusState links these calls: an activation that cannot be reported yet leaves a mark that a
// later restore or first configure picks up. WindowMode 1 reports framed windows to the server,
// while mode 2 restacks native windows in X order. Native calls may free window records, so code
// that needs a record afterwards finds it again by id or handle.
FocusStateRecord FocusState;
int32_t restackGuard = 0;

namespace {

// A notice through the request writer (none without one), unless the desktop is suspended.
void WriterNotice(int32_t kind, uint32_t id) {
    if (!DesktopSuspended()) WQPRequestWriter::sendWmNotify(uint16_t(kind), id);
}

constexpr int32_t AtomKeepOnTop = 72;
constexpr uint32_t kRaiseFlags = Swp::NoActivate | Swp::NoMove | Swp::NoSize;

// The property counts by being present; its value is not read.
bool KeptOnTop(const xs::WindowRecord* w) {
    return (w->hostFlags & HostFlag::KeepOnTop) || FindWindowProperty(w, AtomKeepOnTop);
}

bool Visible(const xs::WindowRecord* w, const TopLevelHooks& h) {
    return w->hwnd && h.isVisible && h.isVisible(w->hwnd);
}

}  // namespace

bool DesktopSuspended() {
    const auto suspended = GetTopLevelHooks().desktopSuspended;
    return suspended && suspended();
}

// Once this thread holds the keyboard focus, setFocus alone decides the result and the policy is
// not consulted. Otherwise policy 3 and up only activates, 1 and 2 ask plainly for the foreground,
// and 0 or less first joins the foreground thread's input.
int ForceForegroundWindow(void* hwnd) {
    const TopLevelHooks h = GetTopLevelHooks();
    if (h.foregroundWindow && h.foregroundWindow() == hwnd) return 1;
    if (h.focusWindow && h.focusWindow()) return h.setFocus && h.setFocus(hwnd) ? 1 : 0;
    const int32_t policy = AppliedSettings.focusPolicy;
    bool done = false;
    if (policy >= 3) {
        // SetActiveWindow answers the window active before (none is no failure).
        if (h.setActiveWindow) h.setActiveWindow(hwnd);
        done = h.setActiveWindow != nullptr;
    } else if (policy <= 0) {
        // Bringing a window of another virtual desktop to the foreground would switch desktops, so
        // it is not tried; done stays false and the nudge below still applies.
        if (!h.onCurrentVirtualDesktop || h.onCurrentVirtualDesktop(hwnd)) {
            // Windows limits which threads may take the foreground, and sharing input with its
            // present owner eases that. The threads are parted again only if the join succeeded.
            const bool attached = h.attachForegroundInput && h.attachForegroundInput(true);
            done = h.setForegroundWindow && h.setForegroundWindow(hwnd);
            if (attached) h.attachForegroundInput(false);
        }
    } else {
        done = h.setForegroundWindow && h.setForegroundWindow(hwnd);
    }
    if (done) return 1;
    // Going topmost and back leaves the window above the ordinary ones. A window that is already
    // topmost is left out, because the second call would take that state away. The result stays 0
    // even after the nudge.
    if (policy <= 1 && !(h.exStyle && (h.exStyle(hwnd) & kExStyleTopmost)) && h.setWindowPos) {
        h.setWindowPos(hwnd, kHwndTopmost, 0, 0, 0, 0, Swp::NoMove | Swp::NoSize);
        h.setWindowPos(hwnd, kHwndNoTopmost, 0, 0, 0, 0, Swp::NoMove | Swp::NoSize);
    }
    return 0;
}

// The meaning of flag depends on kind: on focus-in, non-zero leaves the last active window
// unchanged; on focus-out, it permits the automatic copy. A focus-in with id 0 sends no notice but
// still synchronises the lock keys.
void NotifyFocusChange(void* hwnd, uint32_t id, int32_t kind, int32_t flag) {
    const TopLevelHooks h = GetTopLevelHooks();
    if (kind == WmFocusIn) {
        if (!flag && h.setLastActiveWindow) h.setLastActiveWindow(hwnd);
        if (id) sendWmNotify(WmFocusIn, id);
        syncLockKeys();
    } else if (kind == WmFocusOut) {
        sendWmNotify(WmFocusOut, id);
        const AppliedSettingsRecord& a = AppliedSettings;
        if (flag && a.copyOnFocusLoss && a.serverCopyPaste && a.allowCopyFromX && h.autoCopyXSelection)
            h.autoCopyXSelection();
    } else {
        WriterNotice(kind, id);
    }
}

void NotifyXWindowFocus(void* hwnd, int32_t kind, int32_t extra) {
    const TopLevelHooks h = GetTopLevelHooks();
    xs::WindowRecord* w = WindowFromHwnd(hwnd);
    if (!w) return;
    const uint32_t id = w->drawable.id;
    const bool native = WindowMode.load() == 1;
    // While a server focus request is under way no notice goes out, yet FocusState is still
    // updated, so later events compare against the true focus.
    const bool quiet = serverFocusRequest != 0;
    switch (kind) {
        case WmFocusIn:
            // These activations pass id 0, so the server gets no notice. In mode 2 the flag is
            // also set, which leaves only the lock keys to synchronise.
            if (!native || xs::OverrideRedirectOf(w)) {
                if (!quiet) NotifyFocusChange(hwnd, 0, WmFocusIn, WindowMode.load() == 2);
                return;
            }
            // Drops a repeat of what the framed procedure just reported. With framedActivation
            // 5000, a call at 5400 is dropped if lastReported is 0 or this id, while one at 6000
            // passes. The unsigned difference also holds when the timer wraps. A different
            // lastReported means the focus really moved, so that passes at once.
            if (FocusState.framedActivation && h.milliseconds &&
                h.milliseconds() - FocusState.framedActivation < 1000 &&
                (FocusState.lastReported == 0 || FocusState.lastReported == id))
                return;
            // The focus notice waits here until the WmRestored case below finds this id.
            if (h.isIconic && h.isIconic(hwnd)) {
                FocusState.iconicActivation = id;
                return;
            }
            // Before its first configure notice a top-level's activation is only marked;
            // ReportDeferredFocus delivers it.
            if (IsTopLevel(w) && !(w->hostFlags & HostFlag::ConfigureSent)) {
                w->hostFlags |= HostFlag::FocusAfterConfigure;
                return;
            }
            FocusState.lastReported = id;
            if (!quiet && !DisplaySuspended()) NotifyFocusChange(hwnd, id, WmFocusIn, 0);
            // Clearing the mark keeps ReportDeferredFocus from reporting this activation a second
            // time.
            if ((w = WindowFromHwnd(hwnd))) w->hostFlags &= ~HostFlag::FocusAfterConfigure;
            return;
        case WmFocusOut:
            // Cleared only for its own id: if B was reported before A's focus-out arrives, B stays
            // recorded.
            if (native && FocusState.lastReported == id) FocusState.lastReported = 0;
            if (!quiet) NotifyFocusChange(hwnd, native ? id : 0, WmFocusOut, extra);
            return;
        case WmMinimised:
        case WmMaximised:
        case WmWithdrawn:
        case WmMoveSizeEnded:
        case WmKillConfirmed:
            if (native && !quiet) NotifyFocusChange(hwnd, id, kind, 0);
            return;
        case WmRestored:
            if (native) {
                if (!quiet) NotifyFocusChange(hwnd, id, WmRestored, 0);
                // Completes the activation held back while iconic, after the restored notice. The
                // mark is used up even in a quiet period, so it cannot fire at a later restore.
                if (FocusState.iconicActivation == id) {
                    if (!quiet) {
                        if (h.setLastActiveWindow) h.setLastActiveWindow(hwnd);
                        WriterNotice(WmFocusIn, id);
                        syncLockKeys();
                    }
                    FocusState.iconicActivation = 0;
                    FocusState.lastReported = id;
                }
            }
            if ((w = WindowFromHwnd(hwnd)) && IsTopLevel(w) && SettingsGetInt("WatermarkShow", 0) &&
                h.updateWatermarkOverlay)
                h.updateWatermarkOverlay(hwnd);
            return;
        default: return;
    }
}

// ConfigureSent must already be set, or NotifyXWindowFocus would mark the window again and report
// nothing. The framed time is zeroed to get past the repeat test and put back afterwards, so that
// real repeats are still dropped.
void ReportDeferredFocus(xs::WindowRecord* window) {
    if (!(window->hostFlags & HostFlag::FocusAfterConfigure)) return;
    window->hostFlags &= ~HostFlag::FocusAfterConfigure;
    const uint32_t framed = std::exchange(FocusState.framedActivation, 0);
    NotifyXWindowFocus(window->hwnd, WmFocusIn, 0);
    FocusState.framedActivation = framed;
}

void NotePreviousFocus(void* hwnd, void* previous) {
    if (!previous || previous == hwnd) {
        FocusState.previousFocus = nullptr;
        return;
    }
    xs::WindowRecord* w = LookupHwndWindow(hwnd);
    xs::WindowRecord* owner = w ? TransientOwner(w) : nullptr;
    // An owner without a native window cannot take the focus back, so previous is kept then.
    FocusState.previousFocus = owner && owner != w && owner->hwnd ? owner->hwnd : previous;
}

bool RefusesInputFocus(const xs::WindowRecord* window) {
    const xs::PropertyNode* hints = FindWindowProperty(window, AtomWmHints);
    uint32_t flags, input;
    // The second element counts only when bit 0 of the first is set: 1 and 0 refuse focus, 2 and 0
    // do not. A missing or one-element property refuses nothing.
    return hints && hints->length > 1 && PropertyElement32(hints, 0, &flags) && (flags & 1) &&
           PropertyElement32(hints, 1, &input) && input == 0;
}

void TrackIconicZoomed(xs::WindowRecord* window) {
    // During a mode switch the stored bits stay untouched, so the next call after it compares with
    // the state from before.
    if (modeSwitchGuard || !window || !window->hwnd) return;
    const TopLevelHooks h = GetTopLevelHooks();
    void* hwnd = window->hwnd;
    const uint32_t id = window->drawable.id;
    const bool iconic = h.isIconic && h.isIconic(hwnd), zoomed = h.isZoomed && h.isZoomed(hwnd);
    const bool wasIconic = window->nativeFlags & NativeFlag::Iconic;
    const bool wasZoomed = window->nativeFlags & NativeFlag::Zoomed;
    if (iconic == wasIconic && zoomed == wasZoomed) return;
    // Stored before any native call or notice, so a nested call sees no change and does not report
    // twice.
    window->nativeFlags = (window->nativeFlags & ~(NativeFlag::Iconic | NativeFlag::Zoomed)) |
                          (iconic ? NativeFlag::Iconic : 0) | (zoomed ? NativeFlag::Zoomed : 0);
    if (h.compositionEnabled && h.compositionEnabled() && wasIconic) {
        if (h.invalidate) h.invalidate(hwnd, nullptr, 0, false);
        if (h.updateWindow) h.updateWindow(hwnd);
    }
    const bool send = WindowMode.load() == 1 && !serverFocusRequest;
    if (iconic) {
        if (send) WriterNotice(WmMinimised, id);
    } else if (zoomed) {
        if (send) WriterNotice(WmMaximised, id);
    } else {
        // Goes through NotifyXWindowFocus rather than straight to the writer, because an
        // activation held back while iconic is delivered there.
        NotifyXWindowFocus(hwnd, WmRestored, 0);
    }
}

int RaiseOnClick(xs::WindowRecord* window) {
    if (WindowMode.load() != 2 || !window || !SettingsGetInt("xRaiseOnClick", 1)) return 0;
    const TopLevelHooks h = GetTopLevelHooks();
    xs::WindowRecord* parent = window->parent;
    // Children are linked top first, so a first child has no siblings above it to keep in order
    // and is raised alone.
    if (!parent || parent->firstChild == window) {
        LayerSetWindowPos(window, kHwndTop, 0, 0, 0, 0, kRaiseFlags);
        return 1;
    }
    xs::WindowRecord* top = parent->firstChild;
    for (; top; top = top->nextSib) {
        if (IsDesktopTypeWindow(top)) return 0;
        // The clicked window is hidden and nothing above it is visible, so there is no stack to
        // rebuild.
        if (top == window && !Visible(top, h)) {
            LayerSetWindowPos(window, kHwndTop, 0, 0, 0, 0, Swp::NoMove | Swp::NoSize);
            return 1;
        }
        if (Visible(top, h)) break;
    }
    if (!top) return 0;
    // From the top sibling down to the window: each native window below the one placed before.
    // Ids are kept: each placement may run a batch.
    const uint32_t topId = top->drawable.id, windowId = window->drawable.id;
    void* mainHwnd = parent->hwnd;
    std::vector<uint32_t> ids;
    for (xs::WindowRecord* c = top; c; c = c->nextSib) {
        ids.push_back(c->drawable.id);
        if (c == window) break;
    }
    void* after = kHwndTop;
    void* topHwnd = top->hwnd;
    // With siblings A, B, C, D and C clicked, A goes to the top, B behind A and C behind B; D is
    // not moved. A window that has vanished is skipped, and the next one goes behind the last one
    // placed.
    for (const uint32_t id : ids) {
        xs::WindowRecord* c = LookupWindowId(id);
        if (!c || !c->hwnd) continue;
        if ((mainHwnd && c->hwnd == mainHwnd) || IsDesktopTypeWindow(c)) break;
        void* hwnd = c->hwnd;
        if (KeptOnTop(c)) {
            if (id == topId) {
                LayerSetWindowPos(c, kHwndTopmost, 0, 0, 0, 0, kRaiseFlags);
                // The placement may have freed the record, so the X side is configured only if the
                // id still resolves.
                if ((c = LookupWindowId(id))) {
                    const uint32_t above[1] = {0};
                    xs::ConfigureWindow(c, 0x40, above, nullptr);
                }
            } else {
                LayerSetWindowPos(c, topHwnd, 0, 0, 0, 0, kRaiseFlags);
            }
        } else {
            LayerSetWindowPos(c, after, 0, 0, 0, 0, kRaiseFlags);
        }
        after = hwnd;
        if (id == windowId) break;
    }
    return 1;
}

bool RestoreXStacking() {
    xs::WindowRecord* root = xs::CurrentRootWindow;
    // The value 2 also bars re-entry; the earlier value is put back at the end, so an outer 1
    // survives.
    if (WindowMode.load() != 2 || restackGuard == 2 || !root) return false;
    const TopLevelHooks h = GetTopLevelHooks();
    const int32_t saved = restackGuard;
    restackGuard = 2;
    std::vector<uint32_t> ids;
    for (xs::WindowRecord* c = root->firstChild; c; c = c->nextSib) ids.push_back(c->drawable.id);
    bool brought = false, first = true;
    void* last = nullptr;
    for (const uint32_t id : ids) {
        xs::WindowRecord* c = LookupWindowId(id);
        if (!c || !c->hwnd || IsDesktopTypeWindow(c)) continue;
        if (first) {
            if (!xs::IsViewable(c)) continue;
            first = false;
            const uint32_t before = c->hostFlags & HostFlag::LayerChange;
            // This is a direct foreground call, not a Layer one, so the flag that silences the
            // window procedures is set and restored by hand.
            c->hostFlags |= HostFlag::LayerChange;
            brought = h.setForegroundWindow && h.setForegroundWindow(c->hwnd);
            if ((c = LookupWindowId(id))) c->hostFlags = (c->hostFlags & ~HostFlag::LayerChange) | before;
            // Lifts the window above the ordinary ones even when the foreground call was refused.
            // Kept-on-top windows are spared, since the second step would end their topmost state.
            if (c && !KeptOnTop(c)) {
                LayerSetWindowPos(c, kHwndTopmost, 0, 0, 0, 0, kRaiseFlags);
                if ((c = LookupWindowId(id))) LayerSetWindowPos(c, kHwndNoTopmost, 0, 0, 0, 0, kRaiseFlags);
            }
            if ((c = LookupWindowId(id))) last = c->hwnd;
            continue;
        }
        if (!Visible(c, h)) continue;
        xs::WindowRecord* above = c->prevSib;
        // The X sibling directly above serves as anchor only if both are kept on top or neither
        // is; otherwise the last placed window does. With no anchor at all, the window goes to the
        // top.
        void* after = above && above->hwnd && KeptOnTop(above) == KeptOnTop(c) ? above->hwnd : last;
        void* hwnd = c->hwnd;
        LayerSetWindowPos(c, after ? after : kHwndTop, 0, 0, 0, 0, kRaiseFlags);
        last = hwnd;
    }
    restackGuard = saved;
    return brought;
}

void TopLevelFocusResetForTest() {
    FocusState = FocusStateRecord{};
    restackGuard = 0;
}

}  // namespace kvlc::display

namespace kvlc::xserver {

void FocusTopLevelHwnd(WindowRecord* window) {
    using namespace kvlc::display;
    // Only direct children of the root pass: the root has no parent, and deeper windows have a
    // grandparent.
    if (WindowMode.load() != 1 || !window || !window->hwnd || !window->parent || window->parent->parent) return;
    const TopLevelHooks h = GetTopLevelHooks();
    void* hwnd = window->hwnd;
    // An iconic window is restored whatever the policy, without a foreground push.
    // TrackIconicZoomed then records the new state and sends the notice.
    if (h.isIconic && h.isIconic(hwnd)) {
        const uint32_t id = window->drawable.id;
        LayerShowWindow(window, Sw::Restore);
        if (WindowRecord* again = LookupWindowId(id)) TrackIconicZoomed(again);
        return;
    }
    const int32_t policy = AppliedSettings.focusPolicy;
    if (policy > 2) return;
    // Policies 1 and 2 respect the window's wishes and the present focus; 0 and below push at
    // once.
    if (policy >= 1) {
        uint32_t v;
        if (PropertyElement32(FindWindowProperty(window, 129), 0, &v) && v == 0) return;
        if (RefusesInputFocus(window)) return;
        if (h.focusWindow && h.windowIdOf) {
            const uint32_t focused = h.windowIdOf(h.focusWindow());
            // Focus is not taken from another client: if client 3 holds it, a window of client 5
            // is not pushed. An id of 0 means no X window has the focus, and the push goes ahead.
            if (focused && ClientIndexOfId(focused) != ClientIndexOfId(window->drawable.id)) return;
        }
    }
    ForceForegroundWindow(hwnd);
}

}  // namespace kvlc::xserver
