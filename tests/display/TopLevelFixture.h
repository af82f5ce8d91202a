// Top-levels with native windows for the property, focus, hint and re-creation tests: a native
// side that keeps each fake window's state and z-order and logs the layer's calls, and the
// window-manager notices the layer queued.
#pragma once

#define CATCH_CONFIG_ENABLE_PAIR_STRINGMAKER

#include "CaptureStream.h"
#include "WindowHintsFixture.h"
#include "display/NativeRecreation.h"
#include "display/TopLevelFocus.h"
#include "display/TopLevelNative.h"
#include "display/TopLevelProperties.h"
#include "display/WindowControl.h"
#include "display/WindowModeSwitch.h"
#include "xserver/Screen.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvlc::display::test {

// What the hooks read and change for one handle. The rect holds left, top, right and bottom;
// setPlacement updates both placement and rect, while setWindowPos changes the rect alone.
struct FakeWindow {
    uint32_t id = 0;  // X window in its user data
    void* owner = nullptr;
    void* parent = nullptr;
    uint32_t style = 0, exStyle = 0;
    bool visible = false, iconic = false, zoomed = false, alive = true;
    std::u16string title;
    NativePlacement placement;
    int32_t rect[4] = {0, 0, 0, 0};
    // Zero differs from -1: it is a region that was set but has no boxes.
    int regionBoxes = -1;  // -1 none
    std::vector<xs::Box> region;
    int bigIcon = 0, smallIcon = 0;  // heights of the icons set
};

// The native side. Handles are small integers; z-order is a list, top first.
struct FakeNative {
    // Entries stay after destruction with alive false, so a test can still inspect them. The
    // ordering by handle is what firstChild and nextSibling walk by.
    std::map<void*, FakeWindow> windows;
    // Make puts a handle in front and destroyWindowHwnd takes it out. setWindowPos logs the place
    // asked for but doesn't reorder this list.
    std::vector<void*> zOrder;  // top first
    std::vector<std::string> log;
    void* foreground = nullptr;
    void* focus = nullptr;
    bool foregroundRefused = false;
    bool onCurrentDesktop = true;
    uint32_t now = 5000;
    // Counts up and is not reused, so a re-created window gets a handle that differs from its old
    // one.
    int next = 0x100;
    void* helper = nullptr;
    int32_t desktopCount = 0;            // the virtual desktops known
    std::map<void*, int32_t> desktopOf;  // -1 (absent): the client's own
    // Layer-change bit of each window when the layer moved it (id -> seen).
    std::vector<std::pair<uint32_t, bool>> guardedMoves;

    // The hooks capture nothing and reach the fake through this pointer, so one FakeNative can be
    // in use at a time; a second would take over the hooks.
    static FakeNative*& Current() {
        static FakeNative* current = nullptr;
        return current;
    }
    FakeNative() {
        Current() = this;
        SetTopLevelHooks(Hooks());
    }
    ~FakeNative() {
        // The hooks are replaced before the pointer is cleared, so that no installed hook is left
        // to follow a null Current().
        SetTopLevelHooks(TopLevelHooks{});
        Current() = nullptr;
    }

    // A native window for an X window (0: none), placed at the top of the z-order.
    void* Make(xs::WindowRecord* w, void* owner = nullptr) {
        // The handle is a bare number used as a map key and must not be dereferenced.
        void* h = reinterpret_cast<void*>(intptr_t(next++));
        FakeWindow f;
        f.id = w ? w->drawable.id : 0;
        f.owner = owner;
        f.style = 0x00CF0000;  // WS_OVERLAPPEDWINDOW
        windows[h] = f;
        zOrder.insert(zOrder.begin(), h);
        if (w) {
            w->hwnd = h;
            // Direct children share the top-level's handle; deeper descendants aren't touched
            // here.
            for (xs::WindowRecord* c = w->firstChild; c; c = c->nextSib) c->hwnd = h;
        }
        return h;
    }
    // An unknown or null handle throws instead of quietly adding a window, so a stale handle fails
    // the test where it is used.
    FakeWindow& operator[](void* h) { return windows.at(h); }
    void Log(const std::string& s) { log.push_back(s); }
    // Hands over the log and leaves it empty, so the next call returns just what was logged in
    // between.
    std::vector<std::string> TakeLog() { return std::exchange(log, {}); }

    static TopLevelHooks Hooks() {
        TopLevelHooks h;
        h.setWindowPos = [](void* hwnd, void* after, int x, int y, int w, int ht, uint32_t flags) {
            FakeNative& n = *Current();
            FakeWindow& f = n[hwnd];
            // The bit is sampled during the call, because its value at this moment is what tells
            // whether the layer had marked the move as its own. Windows without an X record add no
            // entry.
            if (xs::WindowRecord* rec = LookupWindowId(f.id))
                n.guardedMoves.emplace_back(f.id, rec->hostFlags & HostFlag::LayerChange);
            // This runs even when NoZOrder drops the result, so `after` must be a special handle
            // or a known window. Window 5 put on top at 10,20 with size 100x80 and flags 0 logs
            // "pos 5 top 10,20 100x80 0".
            std::string where = after == kHwndTopmost     ? "topmost"
                                : after == kHwndNoTopmost ? "notopmost"
                                : after == kHwndBottom    ? "bottom"
                                : after == kHwndTop       ? "top"
                                                          : "after " + std::to_string(n[after].id);
            if (flags & Swp::NoZOrder) where = "-";
            n.Log("pos " + std::to_string(f.id) + " " + where + " " + std::to_string(x) + "," + std::to_string(y) +
                  " " + std::to_string(w) + "x" + std::to_string(ht) + " " + std::to_string(flags));
            if (after == kHwndTopmost) f.exStyle |= kExStyleTopmost;
            if (after == kHwndNoTopmost) f.exStyle &= ~kExStyleTopmost;
            if (!(flags & Swp::NoMove)) f.rect[0] = x, f.rect[1] = y;
            // Follows the move because right and bottom are counted from the new left and top:
            // 10,20 with 100x80 gives the rect 10,20,110,100.
            if (!(flags & Swp::NoSize)) f.rect[2] = f.rect[0] + w, f.rect[3] = f.rect[1] + ht;
            if (flags & Swp::ShowWindow) f.visible = true;
            // Foreground and focus change only when the call shows the window and doesn't forbid
            // activation; a plain move leaves both alone.
            if (!(flags & Swp::NoActivate) && (flags & Swp::ShowWindow)) n.foreground = n.focus = hwnd;
            return true;
        };
        h.showWindow = [](void* hwnd, int command) {
            FakeNative& n = *Current();
            FakeWindow& f = n[hwnd];
            n.Log("show " + std::to_string(f.id) + " " + std::to_string(command));
            if (xs::WindowRecord* rec = LookupWindowId(f.id))
                n.guardedMoves.emplace_back(f.id, rec->hostFlags & HostFlag::LayerChange);
            // Saved before the change, since ShowWindow answers whether the window was visible
            // earlier.
            const bool was = f.visible;
            // Minimizing counts as visible too, as in Win32, where an iconic window keeps its
            // visible style.
            f.visible = command != Sw::Hide;
            f.iconic = command == Sw::Minimize;
            f.zoomed = command == Sw::ShowMaximized;
            if (command == Sw::Restore || command == Sw::ShowNormal) f.iconic = f.zoomed = false;
            return was;
        };
        // The count is checked first because operator[] throws for an unknown handle; such a
        // handle simply answers false here.
        h.isWindow = [](void* hwnd) { return Current()->windows.count(hwnd) && (*Current())[hwnd].alive; };
        h.isVisible = [](void* hwnd) { return (*Current())[hwnd].visible; };
        h.isIconic = [](void* hwnd) { return (*Current())[hwnd].iconic; };
        h.isZoomed = [](void* hwnd) { return (*Current())[hwnd].zoomed; };
        h.style = [](void* hwnd) { return (*Current())[hwnd].style; };
        h.setStyle = [](void* hwnd, uint32_t s) { (*Current())[hwnd].style = s; };
        h.exStyle = [](void* hwnd) { return (*Current())[hwnd].exStyle; };
        h.setExStyle = [](void* hwnd, uint32_t s) { (*Current())[hwnd].exStyle = s; };
        h.getPlacement = [](void* hwnd, NativePlacement* p) {
            *p = (*Current())[hwnd].placement;
            return true;
        };
        h.setPlacement = [](void* hwnd, const NativePlacement& p) {
            FakeWindow& f = (*Current())[hwnd];
            f.placement = p;
            // The show state isn't applied: visible, iconic and zoomed stay as they were.
            f.rect[0] = p.left, f.rect[1] = p.top, f.rect[2] = p.right, f.rect[3] = p.bottom;
            return true;
        };
        h.monitorRect = [](void*, int32_t r[4]) {
            // Each window is on the same 1920x1080 monitor, wherever its rect lies.
            r[0] = 0, r[1] = 0, r[2] = 1920, r[3] = 1080;
            return true;
        };
        h.setTitle = [](void* hwnd, const char16_t* text) { (*Current())[hwnd].title = text; };
        // Code page 28591 byte for byte; any other code page is named in the text.
        h.decodeCodePage = [](uint32_t cp, const char* bytes, size_t n) {
            std::u16string out;
            // Code page 932 with the byte for "A" gives "cp932:A", so a test can see which page
            // was chosen without real conversion tables.
            if (cp != 28591)
                for (char c : "cp" + std::to_string(cp) + ":") out += char16_t(c);
            // Code page 28591 is ISO 8859-1, whose bytes equal their code points. Going through
            // uint8_t keeps 0xE9 as U+00E9 instead of sign-extending it to U+FFE9.
            for (size_t i = 0; i < n; ++i) out += char16_t(uint8_t(bytes[i]));
            return out;
        };
        h.setIcons = [](void* hwnd, const ArgbImage& big, const ArgbImage& smallImage) {
            FakeWindow& f = (*Current())[hwnd];
            f.bigIcon = big.height;
            f.smallIcon = smallImage.height;
            return true;
        };
        h.setWindowRegion = [](void* hwnd, const xs::Box* boxes, int count) {
            FakeWindow& f = (*Current())[hwnd];
            f.regionBoxes = count;
            // A negative count keeps no boxes; without the clamp the end pointer would lie before
            // the start.
            f.region.assign(boxes, boxes + std::max(count, 0));
            Current()->Log("region " + std::to_string(f.id) + " " + std::to_string(count));
        };
        h.invalidate = [](void* hwnd, const xs::Box*, int count, bool erase) {
            Current()->Log("invalidate " + std::to_string((*Current())[hwnd].id) + " " + std::to_string(count) +
                           (erase ? " erase" : ""));
        };
        h.flashWindow = [](void* hwnd, uint32_t flags, uint32_t count) {
            Current()->Log("flash " + std::to_string((*Current())[hwnd].id) + " " + std::to_string(flags) + " " +
                           std::to_string(count));
            return true;
        };
        h.windowIdOf = [](void* hwnd) {
            // Uses find instead of operator[], so a handle that isn't ours answers 0, the same as
            // a window without an X window.
            const auto it = Current()->windows.find(hwnd);
            return it == Current()->windows.end() ? 0u : it->second.id;
        };
        h.foregroundWindow = [] { return Current()->foreground; };
        h.focusWindow = [] { return Current()->focus; };
        h.setFocus = [](void* hwnd) {
            Current()->Log("focus " + std::to_string((*Current())[hwnd].id));
            return std::exchange(Current()->focus, hwnd);
        };
        h.setForegroundWindow = [](void* hwnd) {
            FakeNative& n = *Current();
            n.Log("foreground " + std::to_string(n[hwnd].id));
            // A refusal is logged as an attempt but changes neither foreground nor focus.
            if (n.foregroundRefused) return false;
            n.foreground = n.focus = hwnd;
            return true;
        };
        h.setActiveWindow = [](void* hwnd) {
            Current()->Log("active " + std::to_string((*Current())[hwnd].id));
            // Returns the earlier window and moves the foreground only; the focus stays where it
            // was.
            return std::exchange(Current()->foreground, hwnd);
        };
        h.attachForegroundInput = [](bool attach) {
            Current()->Log(attach ? "attach" : "detach");
            return true;
        };
        h.onCurrentVirtualDesktop = [](void*) { return Current()->onCurrentDesktop; };
        h.milliseconds = [] { return Current()->now; };
        h.setLastActiveWindow = [](void* hwnd) {
            Current()->Log("last active " + std::to_string((*Current())[hwnd].id));
        };
        // Re-creation.
        h.windowAbove = [](void* hwnd) -> void* {
            auto& z = Current()->zOrder;
            const auto it = std::find(z.begin(), z.end(), hwnd);
            // The list runs from the top down, so the window above is the one before it. The
            // topmost window and an unknown handle both give null.
            return it == z.end() || it == z.begin() ? nullptr : *(it - 1);
        };
        h.ownerOf = [](void* hwnd) { return (*Current())[hwnd].owner; };
        h.firstChild = [](void* hwnd) -> void* {
            // Children come in handle order, which is the order they were made in, not their
            // z-order.
            for (auto& [h2, f] : Current()->windows)
                if (f.alive && f.parent == hwnd) return h2;
            return nullptr;
        };
        h.nextSibling = [](void* hwnd) -> void* {
            FakeNative& n = *Current();
            void* parent = n[hwnd].parent;
            // Continues after this handle, so firstChild followed by nextSibling visits each child
            // once. The parent is read now, so a caller that reparents while walking has to fetch
            // the next sibling first.
            for (auto it = n.windows.upper_bound(hwnd); it != n.windows.end(); ++it)
                if (it->second.alive && it->second.parent == parent) return it->first;
            return nullptr;
        };
        h.setParent = [](void* hwnd, void* parent) { (*Current())[hwnd].parent = parent; };
        h.helperHwnd = [] { return Current()->helper; };
        h.windowRect = [](void* hwnd, int32_t r[4]) {
            std::copy(std::begin((*Current())[hwnd].rect), std::end((*Current())[hwnd].rect), r);
            return true;
        };
        h.destroyWindowHwnd = [](xs::WindowRecord* w) {
            FakeNative& n = *Current();
            n.Log("destroy " + std::to_string(w->drawable.id));
            // The window must have been made here and not destroyed yet, because both this lookup
            // and the z-order removal rely on finding it. The entry itself is kept, marked dead.
            n[w->hwnd].alive = false;
            n.zOrder.erase(std::find(n.zOrder.begin(), n.zOrder.end(), w->hwnd));
            if (n.focus == w->hwnd) n.focus = nullptr;
            w->hwnd = nullptr;
        };
        h.createXWindowHwnd = [](xs::WindowRecord* w) {
            Current()->Log("create popup " + std::to_string(w->drawable.id));
            // Make also stores the new handle in the X window, so the hook has nothing to return.
            Current()->Make(w);
        };
        h.createNativeXWindowHwnd = [](xs::WindowRecord* w, xs::WindowRecord* owner) {
            Current()->Log("create framed " + std::to_string(w->drawable.id) + " owner " +
                           std::to_string(owner ? owner->drawable.id : 0));
            // Takes the owner's handle as it is now, so the owner has to have its native window
            // already for the link to be recorded.
            Current()->Make(w, owner ? owner->hwnd : nullptr);
        };
        // The window-mode switch and virtual desktops.
        h.createDesktopOwner = [](int32_t w, int32_t ht, void* owner, void** dc) {
            Current()->Log("create owner " + std::to_string(w) + "x" + std::to_string(ht) +
                           (owner ? " owned" : " unowned"));
            // There is no X window behind it, so its id is 0. The handle doubles as its DC, which
            // lets destroyDesktopOwner check that the two are given back together.
            void* hwnd = Current()->Make(nullptr, owner);
            *dc = hwnd;
            return hwnd;
        };
        h.destroyDesktopOwner = [](void* hwnd, void* dc) {
            // A DC that doesn't match the window shows in the log as " without its DC".
            Current()->Log(std::string("destroy owner") + (hwnd == dc ? "" : " without its DC"));
            (*Current())[hwnd].alive = false;
        };
        h.applyFocusFollowsMouse = [](bool restore) {
            Current()->Log(std::string("focus follows mouse ") + (restore ? "restored" : "set"));
        };
        h.realizeWindow = [](xs::WindowRecord* w) { Current()->Log("realize " + std::to_string(w->drawable.id)); };
        h.postSysCommand = [](void* hwnd, uint32_t command) {
            Current()->Log("syscommand " + std::to_string((*Current())[hwnd].id) + " " + std::to_string(command));
        };
        h.sleepMs = [](uint32_t ms) { Current()->Log("sleep " + std::to_string(ms)); };
        h.placeBackdrop = [](bool show, int32_t x, int32_t y, int32_t w, int32_t ht) {
            Current()->Log(show ? "backdrop " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) +
                                      "x" + std::to_string(ht)
                                : "backdrop hidden");
        };
        h.loadVirtualDesktopList = [] { return Current()->desktopCount; };
        h.moveWindowToDesktop = [](void* hwnd, int32_t index) {
            // Logged only, as is moveWindowToDesktopIndex: desktopOf keeps what the test put
            // there, so virtualDesktopIndex doesn't follow the move.
            Current()->Log("to desktop " + std::to_string((*Current())[hwnd].id) + " " + std::to_string(index));
        };
        h.virtualDesktopIndex = [](void* hwnd) {
            const auto it = Current()->desktopOf.find(hwnd);
            return it == Current()->desktopOf.end() ? -1 : it->second;
        };
        h.moveWindowToDesktopIndex = [](void* hwnd, int32_t index) {
            Current()->Log("to index " + std::to_string((*Current())[hwnd].id) + " " + std::to_string(index));
        };
        return h;
    }
};

// The window-manager notices queued (kind and window, little-endian at the end of each request),
// as (kind, window) pairs; the queue is emptied.
inline std::vector<std::pair<int, uint32_t>> Notices(CurrentWriter& current) {
    std::vector<std::pair<int, uint32_t>> out;
    for (const std::vector<uint8_t>& r : DrainQueuedRequests(current.writer)) {
        // Shorter requests are dropped from the result, though draining has already taken them off
        // the queue.
        if (r.size() < 12) continue;
        // The last 8 bytes hold a 16-bit kind, two bytes passed over and a 32-bit window. In a
        // 12-byte request k is 4, so the kind is at bytes 4 and 5 and the window at bytes 8 to 11.
        const size_t k = r.size() - 8;
        out.emplace_back(int(r[k] | r[k + 1] << 8), uint32_t(r[k + 4]) | uint32_t(r[k + 5]) << 8 |
                                                        uint32_t(r[k + 6]) << 16 | uint32_t(r[k + 7]) << 24);
    }
    return out;
}

// A hints session in a window mode with the fake native side and a current request writer.
class TopLevelSession : public HintsSession {
public:
    // The base session and the members are built before this body runs, so the fake hooks are
    // already installed when the layer's state is reset.
    explicit TopLevelSession(int mode = 1) {
        WindowMode.store(mode);
        TopLevelPropertiesResetForTest();
        TopLevelFocusResetForTest();
        NativeRecreationResetForTest();
        WindowModeSwitchResetForTest();
        serverFocusRequest = 0;
    }
    ~TopLevelSession() {
        // This body runs before the members go, so the resets still find the fake native side
        // behind the hooks.
        WindowMode.store(0);
        TopLevelPropertiesResetForTest();
        TopLevelFocusResetForTest();
        NativeRecreationResetForTest();
        WindowModeSwitchResetForTest();
    }
    // A mapped top-level with a native window.
    xs::WindowRecord* Native(uint32_t id, int x = 10, int y = 10, int w = 100, int h = 80,
                             bool overrideRedirect = false, int border = 0) {
        xs::WindowRecord* win = Window(id, x, y, w, h, overrideRedirect, RootId, border);
        Map(id);
        win = LookupWindowId(id);
        native.Make(win);
        // Set directly instead of through showWindow, so preparing the window adds no "show" line
        // and no guarded move here.
        native[win->hwnd].visible = true;
        // Replaces just the state bits with 1 and keeps the other native flags.
        win->nativeFlags = (win->nativeFlags & ~NativeFlag::StateMask) | 1;
        return win;
    }
    std::vector<std::pair<int, uint32_t>> Notices() { return test::Notices(current); }

    // Destroyed after the writer but before the base session, whose own teardown therefore runs
    // with the default hooks.
    FakeNative native;
    CurrentWriter current;
};

}  // namespace kvlc::display::test
