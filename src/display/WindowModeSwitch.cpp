// The window-mode switch, the desktop backdrop and the virtual desktops of top-levels.
#include "display/WindowModeSwitch.h"

#include "display/DesktopOwner.h"
#include "display/DisplayHandlers.h"
#include "display/DisplayProbes.h"
#include "display/DisplayScreen.h"
#include "display/MonitorLayout.h"
#include "display/NativeFrames.h"
#include "display/NativeRecreation.h"
#include "display/TopLevelFocus.h"
#include "display/TopLevelNative.h"
#include "display/TopLevelProperties.h"
#include "display/XWindows.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/XErrors.h"
#include "protocol/session/SessionServices.h"

#include <climits>
#include <map>
#include <new>

namespace kvlc::display {

// Re-creates the native windows of the root's children when the multiple-window mode changes, and
// carries Windows virtual-desktop placement across that switch and between runs. Two stores stay
// separate: DesktopIndexes holds indexes by window id for the next switch, DesktopList the pairs
// read from or written to the saved state. RecordVirtualDesktops has to run while the old native
// windows exist; SetWindowMode then applies the indexes and clears them. Native calls can run
// window procedures that free a record, so the loops hold ids and look windows up again.
bool VirtualDesktopsRecorded = false;

namespace {

constexpr const char* kListKey = "vdWinList";

int32_t DesktopMouseFlag = -1;  // -1: not recorded, "RootMouseToX" counts
std::map<uint32_t, int32_t> DesktopIndexes;
std::vector<std::pair<uint32_t, int32_t>> DesktopList;
bool DesktopListRead = false;

// The root's children, bottom of the stacking first, by id (the switch runs batches).
std::vector<uint32_t> ChildrenBottomUp(const xs::WindowRecord* root) {
    std::vector<uint32_t> ids;
    for (const xs::WindowRecord* c = root->lastChild; c; c = c->prevSib) ids.push_back(c->drawable.id);
    return ids;
}

bool Windows10() { return DisplayEnvironment.windows10 != 0; }

}  // namespace

// The applied setting counts until a flag is recorded. SetWindowMode passes this result back to
// SetDesktopMouseToX, so from the first switch with a root on the recorded flag is used.
int32_t DesktopMouseToX() { return DesktopMouseFlag < 0 ? AppliedSettings.rootMouseToX : DesktopMouseFlag; }

int32_t SetDesktopMouseToX(int32_t flag) {
    DesktopMouseFlag = flag;
    const TopLevelHooks h = GetTopLevelHooks();
    if (h.placeBackdrop) {
        // Only mode 2 with a nonzero flag shows the backdrop; each other combination hides it, so
        // calling this again with the same flag after a mode change is enough to correct it.
        if (WindowMode.load() == 2 && flag)
            h.placeBackdrop(true, RootRect.x, RootRect.y, RootRect.width - 1, RootRect.height - 1);
        else
            h.placeBackdrop(false, 0, 0, 0, 0);
    }
    return flag;
}

// With mode 0 active the argument is not even checked: only the monitor list and root geometry are
// refreshed. With another mode active but no root, it returns before that refresh.
uint8_t SetWindowMode(int32_t mode) {
    const TopLevelHooks h = GetTopLevelHooks();
    if (WindowMode.load() != 0) {
        if (mode != 1 && mode != 2) return BadValue;
        TopmostMade = false;
        // Stored before any window is re-created, because RealizeWindowHwnd and CreateXWindowHwnd
        // choose the kind of native window, its styles and its owner by the current mode.
        WindowMode.store(mode);
        ResetCascadePosition();
        if (xs::WindowRecord* root = xs::CurrentRootWindow) {
            // While this is set SyncStackingOrder returns at once, so the half-built native order
            // is not copied into X, and RealizeNative gives no window the focus.
            modeSwitchGuard = true;
            const std::vector<uint32_t> ids = ChildrenBottomUp(root);
            for (const uint32_t id : ids) {
                xs::WindowRecord* w = LookupWindowId(id);
                if (!w) continue;
                if (mode == 2) {
                    const int32_t x = w->drawable.x, y = w->drawable.y;
                    RecreateTopLevel(w, nullptr, xs::IsMapped(w));
                    // The X window took its old frame's corner: the server learns its new place.
                    if ((w = LookupWindowId(id)) && (w->drawable.x != x || w->drawable.y != y)) SyncHostGeometry(w);
                    continue;
                }
                // Read before the window is changed or re-created; the steps after the re-creation
                // depend on it.
                const int32_t state = InitialWindowState(w);
                // The native client area holds the outer box, border included: a window 200 wide
                // with a border of 2 would get a client area of 204. Without the border both are
                // 200.
                if (w->borderWidth) {
                    const uint32_t zero[1] = {0};
                    xs::ConfigureWindow(w, 0x10, zero, nullptr);  // border width
                }
                if (!(w = LookupWindowId(id))) continue;
                // Passes false even for a mapped window, since showing it is left to the realize
                // or map step below. A withdrawn window (state 0) goes no further than this.
                RecreateTopLevel(w, nullptr, false);
                if (!(w = LookupWindowId(id)) || state == 0) continue;
                if (xs::IsMapped(w)) {
                    // Shown with its frame's corner on the X place: the X window follows its
                    // client area, as after a map.
                    if (h.realizeWindow) h.realizeWindow(w);
                    if ((w = LookupWindowId(id))) SyncHostGeometry(w);
                } else {
                    // Mapping runs the realize procedure and ends in its own SyncHostGeometry, so
                    // none is needed here.
                    MapNativeTopLevel(w);
                }
                if (!(w = LookupWindowId(id))) continue;
                // The iconic and zoomed tracking tests modeSwitchGuard, so the bits are set here
                // by hand from the state read at the start.
                w->nativeFlags &= ~(NativeFlag::Iconic | NativeFlag::Zoomed);
                if (state == 3 || state == 2) {
                    if (w->hwnd && h.postSysCommand)
                        h.postSysCommand(w->hwnd, state == 3 ? Sc::Minimize : Sc::Maximize);
                    w->nativeFlags |= state == 3 ? NativeFlag::Iconic : NativeFlag::Zoomed;
                }
            }
            // Only now: the system destroys a window's owned popups with it.
            if (mode == 1) ReleaseDesktopOwner();
            // The flag keeps its value; the call only shows or hides the backdrop for the new
            // mode.
            SetDesktopMouseToX(DesktopMouseToX());
            modeSwitchGuard = false;
            if (VirtualDesktopsRecorded && (root = xs::CurrentRootWindow)) {
                for (const uint32_t id : ChildrenBottomUp(root)) {
                    const xs::WindowRecord* w = LookupWindowId(id);
                    const int32_t index = WindowDesktopIndex(id);
                    if (!w || !w->hwnd || index < 0 || !h.loadVirtualDesktopList) continue;
                    // An index past the present desktops is skipped: index 2 needs a result of at
                    // least 3 here.
                    if (index < h.loadVirtualDesktopList() && h.moveWindowToDesktop)
                        h.moveWindowToDesktop(w->hwnd, index);
                }
                // Realizing under the guard activated nothing, so the top X child gets the
                // foreground once the desktop moves are done.
                if ((root = xs::CurrentRootWindow) && root->firstChild && root->firstChild->hwnd)
                    ForceForegroundWindow(root->firstChild->hwnd);
                // Applied once: a later switch with nothing recorded leaves the windows where they are.
                VirtualDesktopsRecorded = false;
                DesktopIndexes.clear();
            }
            if (h.sleepMs) h.sleepMs(100);
        } else {
            return Success;
        }
    }
    KeepReportedMonitorList({});
    UpdateRootGeometry(kRootWindowModeSwitch);
    return Success;
}

void RecordVirtualDesktops() {
    const TopLevelHooks h = GetTopLevelHooks();
    const xs::WindowRecord* root = xs::CurrentRootWindow;
    // Returning here leaves earlier records and the recorded mark as they were.
    if (!root || !root->firstChild || !h.virtualDesktopIndex) return;
    DesktopIndexes.clear();
    for (const uint32_t id : ChildrenBottomUp(root)) {
        const xs::WindowRecord* w = LookupWindowId(id);
        SetWindowDesktopIndex(id, w && w->hwnd ? h.virtualDesktopIndex(w->hwnd) : -1);
    }
    // Set even when each index is -1; the next switch then moves no window but still sets the
    // foreground.
    VirtualDesktopsRecorded = true;
}

void SetWindowDesktopIndex(uint32_t id, int32_t index) {
    try {
        DesktopIndexes[id] = index;
    } catch (const std::bad_alloc&) {
        // An id without an entry reads as -1, so the switch leaves that window on its desktop.
        LogPrint(LOG_WARN, "Mode switch: no memory for the desktop of 0x%x\n", id);
    }
}

int32_t WindowDesktopIndex(uint32_t id) {
    const auto it = DesktopIndexes.find(id);
    return it == DesktopIndexes.end() ? -1 : it->second;
}

// Appends without looking for an earlier pair of the same id, so the publisher empties the list
// first.
void AddVirtualDesktopEntry(xs::WindowRecord* window) {
    const TopLevelHooks h = GetTopLevelHooks();
    if (!window || !window->hwnd || !h.virtualDesktopIndex) return;
    const int32_t index = h.virtualDesktopIndex(window->hwnd);
    if (index == -1 || DesktopList.size() >= 0xFFFFFFFEu) return;
    try {
        DesktopList.emplace_back(window->drawable.id, index);
    } catch (const std::bad_alloc&) {
        LogPrint(LOG_WARN, "Mode switch: no memory for the virtual-desktop list\n");
    }
}

void StoreWindowStateArray(const char* key, const int32_t* values, size_t count) {
    // Window ids are stored as the unsigned numbers they are.
    std::vector<int64_t> wide(values, values + count);
    // Even positions hold ids, odd ones indexes. Id 0x80000001 arrives as -2147483647 and is
    // stored as 2147483649; left negative, RestoreVirtualDesktop would reject it. For other keys
    // the loop does not run.
    for (size_t i = 0; std::string(key) == kListKey && i < count; i += 2) wide[i] = int64_t(uint32_t(values[i]));
    WindowStateSetIntArray(key, wide.data(), wide.size());
}

void RestoreVirtualDesktop(xs::WindowRecord* window) {
    const TopLevelHooks h = GetTopLevelHooks();
    if (!Windows10() || !xs::CurrentRootWindow || !window) return;
    if (!DesktopListRead) {
        // Marked before loading, so a missing list is not looked for again.
        DesktopListRead = true;
        LoadWindowState();
        std::vector<int64_t> values;
        if (WindowStateGetIntArray(kListKey, &values)) {
            DesktopList.clear();
            // A value without a partner is dropped: five values give two pairs.
            for (size_t i = 0; i + 1 < values.size(); i += 2) {
                const int64_t id = values[i], index = values[i + 1];
                // A pair outside the ranges of an id and an index names no window.
                if (id < 0 || id > int64_t(UINT32_MAX) || index < 0 || index > INT32_MAX) continue;
                DesktopList.emplace_back(uint32_t(id), int32_t(index));
            }
            WindowStateDeleteKey(kListKey);
        }
    }
    // Outside mode 1 only the root, which has no parent, is restored.
    if (window->parent && WindowMode.load() != 1) return;
    // Entries stay in the list after use, so a window made again later under the same id can be
    // moved again.
    for (const auto& [id, index] : DesktopList)
        if (id == window->drawable.id && window->hwnd && (!h.isWindow || h.isWindow(window->hwnd))) {
            if (h.moveWindowToDesktopIndex) h.moveWindowToDesktopIndex(window->hwnd, index);
            return;
        }
}

const std::vector<std::pair<uint32_t, int32_t>>& VirtualDesktopWindowList() { return DesktopList; }

void WindowModeSwitchResetForTest() {
    modeSwitchGuard = false;
    DesktopOwner = DesktopOwnerRecord{};
    VirtualDesktopsRecorded = false;
    DesktopMouseFlag = -1;
    DesktopIndexes.clear();
    DesktopList.clear();
    DesktopListRead = false;
}

}  // namespace kvlc::display

void PublishVirtualDesktopWindowList() {
    using namespace kvlc::display;
    xs::WindowRecord* root = xs::CurrentRootWindow;
    if (!Windows10() || !root || !SaveVirtualDesktop) return;
    DesktopList.clear();
    AddVirtualDesktopEntry(root);
    // Children are saved only in mode 1, the mode in which RestoreVirtualDesktop accepts them.
    if (WindowMode.load() == 1)
        for (const uint32_t id : ChildrenBottomUp(root)) AddVirtualDesktopEntry(LookupWindowId(id));
    std::vector<int32_t> flat;
    for (const auto& [id, index] : DesktopList) {
        flat.push_back(int32_t(id));
        flat.push_back(index);
    }
    StoreWindowStateArray(kListKey, flat.data(), flat.size());
}

void ApplyWindowModeMessage(uint16_t v) {
    using namespace kvlc::display;
    if (v <= 2) {
        // Framed windows keep their virtual desktops through the switch that follows.
        if (WindowMode.load() == 1) RecordVirtualDesktops();
        // SetWindowMode does not compare modes, so storing the value early does not stop it from
        // re-creating the windows.
        WindowMode.store(v);
        if (v == 1) FocusState.dispatcherActivation = true;
    }
    // Runs for values above 2 too, with the mode unchanged.
    if (const auto focus = GetTopLevelHooks().applyFocusFollowsMouse) focus(WindowMode.load() != 1);
}
