// Win32: the main window into and out of full screen.
#define NOMINMAX
#include <windows.h>

#include <cmath>

#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/MainWindowWin32.h"
#include "display/MonitorLayout.h"
#include "display/MonitorOrder.h"
#include "foundation/util/AppliedSettings.h"
#include "protocol/session/SessionServices.h"
#include "shell/DesktopServices.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Window.h"

namespace kvlc::display {

namespace {

// Both timers belong to the window passed to SetTimer. Setting an id that is already running on
// that window replaces the timer, so a repeated request restarts the wait instead of queuing a
// second tick.
constexpr UINT kFullScreenAgainTimer = 16, kRootSizeRefreshTimer = 21;
// This position counts from zero, so 8 is the ninth entry of the system menu. Adding or removing
// an entry above it moves the check mark to the wrong item unless this number changes too.
constexpr UINT kFullScreenMenuPosition = 8;  // "F&ull Screen" in the system menu
constexpr WPARAM kCommandFullScreen = 1268;

RECT ToRect(const MonitorRect& r) { return RECT{r.left, r.top, r.right, r.bottom}; }
MonitorRect FromRect(const RECT& r) { return MonitorRect{r.left, r.top, r.right, r.bottom}; }

void CheckFullScreenMenuItem(HWND window, bool on) {
    if (HMENU menu = GetSystemMenu(window, FALSE))
        CheckMenuItem(menu, kFullScreenMenuPosition, MF_BYPOSITION | (on ? MF_CHECKED : MF_UNCHECKED));
}

// The full-screen window region: the caption and the left and top borders clipped away.
void SetFullScreenRegion(HWND window) {
    // Region coordinates count from the window's own top left corner, not the screen's. Without a
    // frameMetrics hook b and c stay 0 and nothing is cut at the left or top. With b = 8 and c =
    // 23 the visible part starts at (8, 31).
    const MonitorRect& fs = RootGeometry.fsRect;
    int32_t b = 0, c = 0;
    if (const auto frameMetrics = GetMonitorPlatformHooks().frameMetrics)
        frameMetrics(uint32_t(GetWindowLongW(window, GWL_STYLE)), fs, &b, &c);
    // After a successful SetWindowRgn the system owns the region, so the handle must not be
    // deleted or reused here.
    SetWindowRgn(window, CreateRectRgn(b, b + c, b + fs.width(), fs.height()), TRUE);
}

// Timer 21: the root size again after a forced full screen ended.
VOID CALLBACK RootSizeRefreshTick(HWND window, UINT, UINT_PTR timer, DWORD) {
    // A window timer repeats until it is killed, so killing it first makes this a single shot.
    // After that, scaling mode 2 resizes the root through ResizeRootToWindow, mode 0 goes on to
    // report and apply the root size itself, and other modes do nothing more.
    KillTimer(window, timer);
    RootGeometryRecord& g = RootGeometry;
    if (AppliedSettings.scalingMode == 2) ResizeRootToWindow(g.rootWidth, g.rootHeight + 1);
    if (AppliedSettings.scalingMode != 0) return;
    RootRect.width = int16_t(g.rootWidth);
    RootRect.height = int16_t(g.rootHeight);
    ++g.rootHeight;
    ReportRootSizes();
    ApplyRootGeometry(kRootSizeChanged);
    UpdateScrollBars(window, true);
}

// Timer 16: full screen again after a settings update.
VOID CALLBACK FullScreenAgainTick(HWND window, UINT, UINT_PTR timer, DWORD) {
    // The timer is killed before the command is sent, because SendMessageW returns only after the
    // command has been handled, and a tick in the meantime would send it again.
    KillTimer(window, timer);
    SendMessageW(window, WM_COMMAND, kCommandFullScreen, 0);
}

struct MonitorCollector {
    std::vector<MonitorEntry>* entries;
};
// Runs once per monitor, with the collector's address in `data`. A monitor whose information can't
// be read is left out, so later entries get a lower index in the list.
BOOL CALLBACK CollectMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) {
        MonitorEntry entry;
        entry.monitor = FromRect(info.rcMonitor);
        entry.work = FromRect(info.rcWork);
        reinterpret_cast<MonitorCollector*>(data)->entries->push_back(entry);
    }
    // TRUE asks the enumeration to go on to the next monitor, even after a failed query.
    return TRUE;
}

}  // namespace

// Brings the window into line with MainWindowState.fullScreenOn, which callers must set
// beforehand. It changes the style first, then the placement, and last the region and exact
// position, and it can be called again in the same state.
void ApplyFullScreenStyle(void* handle) {
    HWND window = static_cast<HWND>(handle);
    if (!window) return;
    RootGeometryRecord& g = RootGeometry;
    HMENU systemMenu = GetSystemMenu(window, FALSE);
    WINDOWPLACEMENT placement = {};
    placement.length = sizeof placement;
    GetWindowPlacement(window, &placement);
    const bool on = MainWindowState.fullScreenOn;
    if (on) {
        placement.showCmd = UINT(g.showCommand);
        placement.rcNormalPosition = ToRect(g.fsRect);
        LONG style = GetWindowLongW(window, GWL_STYLE);
        style &= ~LONG(WS_CAPTION | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
        // WS_CAPTION contains the WS_BORDER bit, so the mask above removes the thin border as
        // well. WS_SYSMENU is set again to keep the system menu on a window without a caption.
        SetWindowLongW(window, GWL_STYLE, style | WS_SYSMENU);
        if (systemMenu) EnableMenuItem(systemMenu, SC_MOVE, MF_BYCOMMAND | MF_ENABLED);
    } else {
        placement.showCmd = SW_SHOWNORMAL;
        MonitorRect normal = g.workArea;
        ShowWindow(window, SW_HIDE);
        // WS_OVERLAPPEDWINDOW holds every style bit that the full-screen branch clears, so a
        // single OR brings the frame back. The window is hidden while the style changes.
        SetWindowLongW(window, GWL_STYLE, GetWindowLongW(window, GWL_STYLE) | WS_OVERLAPPEDWINDOW);
        ShowWindow(window, SW_SHOWNORMAL);
        if (systemMenu) EnableMenuItem(systemMenu, SC_MOVE, MF_BYCOMMAND | MF_GRAYED);
        if (AllMonitors.size() >= 2) {
            // The monitor of the work area's left edge; the window's frame may reach out of the
            // work area onto that monitor's edges.
            const MonitorEntry* entry = &AllMonitors[0];
            // The right edge is exclusive: with monitors at 0 to 1920 and 1920 to 3840, a work
            // area starting at 1920 belongs to the second. If none matches, the first entry stays
            // selected.
            for (const MonitorEntry& e : AllMonitors)
                if (e.monitor.left <= g.workArea.left && g.workArea.left < e.monitor.right) {
                    entry = &e;
                    break;
                }
            if (entry->monitor.left < g.workArea.left) {
                normal.left = entry->monitor.left;
                normal.right = 2 * entry->monitor.left - g.workArea.left + g.windowWidth;
            }
            if (entry->monitor.top < g.workArea.top) {
                normal.top = entry->monitor.top;
                normal.bottom = entry->monitor.top - g.workArea.top + g.windowHeight;
            }
        }
        placement.rcNormalPosition = ToRect(normal);
    }
    if (placement.showCmd == SW_SHOWMAXIMIZED) placement.ptMaxPosition = POINT{g.windowRect.left, g.windowRect.top};
    SetWindowPlacement(window, &placement);
    // Drops any earlier clipping in both directions. Without this, a window that has left full
    // screen would keep its caption and borders cut off.
    SetWindowRgn(window, nullptr, TRUE);
    if (on) {
        SetFullScreenRegion(window);
        // Only left and top are put back after the move, so a size written to windowRect while
        // MoveWindow runs is kept. MoveWindow sends its messages before it returns, which is why
        // the flag has to be set around the call and restored straight after.
        const MonitorRect kept = g.windowRect;
        // The client's own move: a full-screen window otherwise keeps `windowRect`'s place.
        const int32_t change = kvlc::xserver::ServerChangeFlag;
        kvlc::xserver::ServerChangeFlag = 1;
        MoveWindow(window, g.fsRect.left, g.fsRect.top, g.windowSizeWidth, g.windowSizeHeight, TRUE);
        kvlc::xserver::ServerChangeFlag = change;
        g.windowRect.left = kept.left;
        g.windowRect.top = kept.top;
    }
    UpdateScalerKind();
    SetScrollBarsShown(window, AppliedSettings.scalingMode == 0);
    SetForegroundWindow(window);
}

// Acts only in window mode 0 with scaling mode 2, where the root takes its size from the client
// area.
void RootFollowsClient() {
    if (WindowMode.load() != 0 || AppliedSettings.scalingMode != 2) return;
    HWND main = static_cast<HWND>(GetMainWindow());
    RECT client;
    if (!main || !GetClientRect(main, &client)) return;
    ++RootGeometry.rootHeight;
    // GetClientRect gives left and top as 0, so right and bottom are the client's size. Adding 0.5
    // before floor rounds to the nearest pixel: a width of 1001 with inverseX 1.25 gives 1251.25
    // and so 1251.
    ResizeRootToWindow(int32_t(std::floor(client.right * DisplayScale.inverseX + 0.5)),
                       int32_t(std::floor(client.bottom * DisplayScale.inverseY + 0.5)));
}

// Returns false in one case only: the layout passes the first test, the window is on the same
// monitor as its restore rectangle, and the layout's bounds are nearest to a different monitor.
// With useAllMode 0 and lastIndex 1, for example, it returns true at once.
bool MaximizeCheck() {
    const MonitorLayout& layout = MonitorLayouts[0];
    const int32_t u = layout.useAllMode, n = layout.lastIndex;
    if (!((u == 0 && n <= 0) || u == 2 || (u == 3 && n < 1))) return true;
    HWND main = static_cast<HWND>(GetMainWindow());
    if (!main) return true;
    const HMONITOR nearest = MonitorFromWindow(main, MONITOR_DEFAULTTONEAREST);
    const RECT restore = ToRect(MainWindowState.restoreRect), bounds = ToRect(layout.bounds);
    if (nearest != MonitorFromRect(&restore, MONITOR_DEFAULTTONEAREST)) return true;
    return nearest == MonitorFromRect(&bounds, MONITOR_DEFAULTTONEAREST);
}

void ToggleFullScreen(void* handle) {
    HWND window = static_cast<HWND>(handle);
    if (!window) return;
    // Stays set through the style change and the messages it causes, and is cleared before
    // RootFollowsClient runs.
    MainWindowState.fullScreenSwitching = true;
    MainWindowState.fullScreenOn = !MainWindowState.fullScreenOn;
    const bool entering = MainWindowState.fullScreenOn;
    if (entering && !IsIconic(window) && MonitorLayouts[0].lastIndex == 0) {
        const MonitorLayout& single = MonitorLayouts[0];
        if (AppliedSettings.scalingMode == 0 && FullScreenFields.fullScreenWanted &&
            (single.useAllMode == 2 || single.useAllMode == 3)) {
            // The list is emptied first because CollectMonitor only appends; old entries would
            // otherwise stay and shift the indices used below.
            AllMonitors.clear();
            MonitorCollector collector{&AllMonitors};
            EnumMonitorsOrdered(nullptr, reinterpret_cast<void*>(CollectMonitor),
                                reinterpret_cast<intptr_t>(&collector));
        }
        MONITORINFO info = {};
        info.cbSize = sizeof info;
        if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) {
            int32_t i = -1, j = -1;
            for (size_t k = 0; k < AllMonitors.size(); ++k) {
                if (i < 0 && AllMonitors[k].monitor == FromRect(info.rcMonitor)) i = int32_t(k);
                if (j < 0 && AllMonitors[k].work == RootGeometry.workArea) j = int32_t(k);
            }
            // i is the monitor the window is on, j the one whose work area is recorded. If i is 1
            // and j is 0, full screen moves to monitor 1. With no recorded match j is -1, so the
            // move happens as well.
            if (i >= 0 && i != j) FullScreenOnMonitor(window, i);
        }
    }
    ApplyFullScreenStyle(window);
    if (!entering) {
        ShowWindow(window, SW_SHOWNORMAL);
        // Posted, not sent, so the window handles it from the message queue after this code has
        // finished, not in the middle of the switch.
        PostMessageW(window, WM_DISPLAYCHANGE, 0, 0);
    }
    CheckFullScreenMenuItem(window, MainWindowState.fullScreenOn);
    MainWindowState.fullScreenSwitching = false;
    RootFollowsClient();
}

// Sets the state instead of flipping it, unlike ToggleFullScreen, so a second call stays in full
// screen. With a null handle the state and toolbar are still updated and only the window is left
// alone.
void EnterFullScreen(void* handle) {
    DestroyToolbar(true);
    MainWindowState.fullScreenOn = true;
    FullScreenFields.minimisedFromFullScreen = false;
    ToolbarForgetShown();
    if (handle) ApplyFullScreenStyle(handle);
    ResetToolbarSlide();
}

// The state is cleared first, and this part and the toolbar's removal happen even without a main
// window. It doesn't test whether full screen was on, so callers have to.
void LeaveFullScreen() {
    LeaveFullScreenState();
    HWND main = static_cast<HWND>(GetMainWindow());
    if (main) {
        UpdateScrollBars(main, true);
        ShowWindow(main, SW_HIDE);
        SetWindowLongW(main, GWL_STYLE, GetWindowLongW(main, GWL_STYLE) | WS_OVERLAPPEDWINDOW);
        ShowWindow(main, SW_SHOWNORMAL);
        CheckFullScreenMenuItem(main, false);
        SetWindowRgn(main, nullptr, TRUE);
    }
    DestroyToolbar(true);
    if (FullScreenFields.fullScreenForced) {
        FullScreenFields.fullScreenForced = false;
        // The root size is refreshed one second later, by RootSizeRefreshTick. The forced flag is
        // cleared first, so this happens once for each forced full screen.
        if (main) SetTimer(main, kRootSizeRefreshTimer, 1000, RootSizeRefreshTick);
    }
    UpdateScalerKind();
}

void LeaveFullScreenToRootSize() {
    LeaveFullScreen();
    const int32_t scaling = AppliedSettings.scalingMode;
    if (scaling == 1 || scaling == 2) {
        // Mode 0 holds only during the resize. RootFollowsClient returns early in that mode, so it
        // can't change the root to fit the client while the client is being fitted to the root.
        AppliedSettings.scalingMode = 0;
        ResizeMainWindowClient(RootGeometry.rootWidth, RootGeometry.rootHeight);
        AppliedSettings.scalingMode = scaling;
    }
}

void FullScreenOnMonitor(void* handle, int32_t index) {
    HWND window = static_cast<HWND>(handle);
    // The mask has 32 bits, and shifting by 32 or more is undefined, hence the upper limit. Index
    // 3 gives mask 8.
    if (!window || index < 0 || index >= 32) return;
    MonitorLayouts[1].monitorMask = 1u << index;
    const int32_t delay = AppliedSettings.queryDisplayChangeDelay;
    // SendMessageW returns after the window has handled the message, so the delay is 0 for this
    // one display change and the configured value is back afterwards.
    AppliedSettings.queryDisplayChangeDelay = 0;
    SendMessageW(window, WM_DISPLAYCHANGE, 0, 0);
    AppliedSettings.queryDisplayChangeDelay = delay;
    SetFullScreenRegion(window);
    DestroyToolbar(true);
    RecentreSessionDialogs();
    ShowToolbar(window);
    SetToolbarPinButton(FullScreenState.toolbarPinned != 0);
    ShowWindow(window, SW_SHOWNORMAL);
    ShowWindow(window, SW_SHOWMAXIMIZED);
    SetFocus(window);
}

void ApplyFullScreenRegion(void* window) {
    if (window) SetFullScreenRegion(static_cast<HWND>(window));
}

void StartFullScreenAgainTimer(void* window, uint32_t milliseconds) {
    if (window) SetTimer(static_cast<HWND>(window), kFullScreenAgainTimer, milliseconds, FullScreenAgainTick);
}

}  // namespace kvlc::display

// The test is needed because LeaveFullScreen would otherwise hide, restyle and show a window that
// isn't in full screen.
void SetLeaveFullScreen() {
    using namespace kvlc::display;
    // As the full-screen key leaves it: the client sized to the root in scaling modes 1 and 2.
    if (MainWindowState.fullScreenOn) LeaveFullScreenToRootSize();
}
