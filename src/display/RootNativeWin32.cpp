// Win32: the root's device context origin, the main window's resume and its placement kept over
// a shared session's suspension (with timer 23), and the desktop-mouse state handed to the helper
// window.
#define NOMINMAX
#include <windows.h>

#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/FullScreen.h"
#include "display/MainWindowWin32.h"  // the main window's timer numbers
#include "display/MonitorLayout.h"
#include "foundation/util/SettingsStore.h"

namespace kvlc::display {

// Maps logical point (x, y) to the device origin, so with x = 100 and y = 50 a drawing call at
// (100, 50) lands at (0, 0). The previous origin and brush are not returned, so a caller that
// needs them must save the context first.
void SetRootDCOrigin(void* hdc, int x, int y, int dx, int dy) {
    HDC dc = static_cast<HDC>(hdc);
    SetWindowOrgEx(dc, x, y, nullptr);
    OffsetClipRgn(dc, dx, dy);
    // With the null brush, shapes drawn afterwards get an outline but no fill. A stock object
    // needs no deletion.
    SelectObject(dc, GetStockObject(NULL_BRUSH));
}

// Maximising happens before the call returns. The other path only queues the message that ends a
// move or resize, so the window reacts later, from its message loop.
void ResumeMainWindow(void* hwnd, bool maximise) {
    if (!hwnd) return;
    if (maximise)
        ShowWindow(static_cast<HWND>(hwnd), SW_SHOWMAXIMIZED);
    else
        PostMessageW(static_cast<HWND>(hwnd), WM_EXITSIZEMOVE, 0, 0);
}

namespace {

constexpr UINT kDelayedRestoreTimer = 23;

// Timer 23: a window that a display control maximised is kept at its monitor's corner.
VOID CALLBACK DelayedRestoreTick(HWND window, UINT, UINT_PTR timer, DWORD) {
    // A SetTimer timer repeats until it is killed, so this makes the tick run once.
    KillTimer(window, timer);
    // Cleared before the early returns below, otherwise a failed query would keep
    // RestoreWindowedPlacement from moving the window.
    FullScreenFields.restorePending = false;
    WINDOWPLACEMENT placement = {};
    placement.length = sizeof placement;
    if (!GetWindowPlacement(window, &placement)) return;
    // Goes on only when the remembered command was maximised and the window is not maximised now.
    // Saved 3 with current 1 moves the window; saved 3 with current 3, or saved 1, leaves it.
    if (int32_t(placement.showCmd) == FullScreenFields.savedShowCommand ||
        FullScreenFields.savedShowCommand != SW_SHOWMAXIMIZED)
        return;
    RECT r;
    GetWindowRect(window, &r);
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST), &info))
        SetWindowPos(window, nullptr, info.rcMonitor.left, info.rcMonitor.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The main window's placement the display control remembered (single-window mode).
struct {
    int32_t left = 0, top = 0, width = 0, height = 0;
    // Set once a placement is complete and cleared when it is applied, so one remembered placement
    // is restored at most once.
    bool valid = false;
} SavedPlacement;

}  // namespace

// Starting it again while it runs replaces the timer and its delay, because the window and number
// are the same. The pending flag stays set until the tick.
void StartDelayedRestoreTimer(void* window, uint32_t milliseconds) {
    if (!window) return;
    FullScreenFields.restorePending = true;
    SetTimer(static_cast<HWND>(window), kDelayedRestoreTimer, milliseconds, DelayedRestoreTick);
}

// All queries must succeed before anything is stored, so a failure leaves the earlier record
// intact. The show command goes to FullScreenFields, where DelayedRestoreTick reads it too.
void RememberMainWindowPlacement(void* window) {
    HWND hwnd = static_cast<HWND>(window);
    RECT r;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (!hwnd || !GetWindowRect(hwnd, &r) || !GetMonitorInfoW(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST), &info) ||
        !GetWindowPlacement(hwnd, &placement))
        return;
    const RECT& n = placement.rcNormalPosition;
    SavedPlacement.left = n.left + info.rcWork.left - info.rcMonitor.left;
    SavedPlacement.top = n.top + info.rcWork.top - info.rcMonitor.top;
    SavedPlacement.width = n.right - n.left;
    SavedPlacement.height = n.bottom - n.top;
    FullScreenFields.savedShowCommand = int32_t(placement.showCmd);
    SavedPlacement.valid = true;
}

bool RestoreMainWindowPlacement(void* window) {
    HWND hwnd = static_cast<HWND>(window);
    const MainWindowStateRecord& S = MainWindowState;
    if (!hwnd || (S.sharingState != 1 && S.sharingState != 2) || S.viewer || !SavedPlacement.valid || S.fullScreenOn)
        return false;
    const int32_t show = FullScreenFields.savedShowCommand;
    // A configured size: a maximised window is kept on its monitor once it settled.
    if (RootGeometry.cfgWidth && RootGeometry.cfgHeight) StartDelayedRestoreTimer(hwnd, 1000);
    // Hidden first, so the old rectangle is not on screen while the placement is replaced.
    ShowWindow(hwnd, SW_HIDE);
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    placement.showCmd = UINT(show);
    const int32_t left = SavedPlacement.left, top = SavedPlacement.top;
    placement.rcNormalPosition = RECT{left, top, left + SavedPlacement.width, top + SavedPlacement.height};
    if (show == SW_SHOWMAXIMIZED) placement.ptMaxPosition = POINT{left, top};
    SetWindowPlacement(hwnd, &placement);
    // Shown normal before maximising, which gives the window its normal rectangle to return to
    // later.
    ShowWindow(hwnd, SW_SHOWNORMAL);
    if (show == SW_SHOWMAXIMIZED) ShowWindow(hwnd, SW_SHOWMAXIMIZED);
    // A null region removes any clipping shape, so the whole window is visible again.
    SetWindowRgn(hwnd, nullptr, TRUE);
    SavedPlacement.valid = false;
    return true;
}

void PlaceFullScreenWindowAgain() {
    HWND main = static_cast<HWND>(MainWindowState.mainWindow);
    if (!main) return;
    PostMessageW(main, WM_USER + 26, 0, 0);
    // Without a callback the ticks reach the window procedure as WM_TIMER and repeat until killed
    // there.
    SetTimer(main, kTimerApplyRoot, 1000, nullptr);
}

void RefitMaximisedMainWindow() {
    HWND main = static_cast<HWND>(MainWindowState.mainWindow);
    if (!main || !IsZoomed(main)) return;
    RECT r;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetWindowRect(main, &r) || !GetMonitorInfoW(MonitorFromWindow(main, MONITOR_DEFAULTTONEAREST), &info)) return;
    // Both stay 0 when no hook is installed, and the plain window rectangle is then compared.
    int32_t b = 0, c = 0;
    if (const auto frameMetrics = GetMonitorPlatformHooks().frameMetrics)
        frameMetrics(uint32_t(GetWindowLongW(main, GWL_STYLE)) & ~uint32_t(WS_MAXIMIZE),
                     MonitorRect{r.left, r.top, r.right, r.bottom}, &b, &c);
    const RECT& work = info.rcWork;
    // With b = 8, a 1936 x 1056 window on a 1920 x 1040 work area gives 1920 x 1040 and already
    // fits.
    if (r.right - r.left - 2 * b == work.right - work.left && r.bottom - r.top - 2 * b == work.bottom - work.top)
        return;
    // Leaving and re-entering the maximised state makes Windows work out the rectangle for the
    // present work area.
    ShowWindow(main, SW_SHOWNORMAL);
    // ShowWindow sends its size messages before it returns, so the flag must be clear before the
    // next call. UpdateScrollBars skips the panning icon while it is set.
    MainWindowState.placing = false;
    ShowWindow(main, SW_SHOWMAXIMIZED);
}

void HideVirtualRootWindow() {
    if (MainWindowState.virtualRoot) ShowWindow(static_cast<HWND>(MainWindowState.virtualRoot), SW_HIDE);
}

void MoveVirtualRootToRootRect() {
    if (HWND root = static_cast<HWND>(MainWindowState.virtualRoot))
        SetWindowPos(root, HWND_TOPMOST, RootRect.x, RootRect.y, RootRect.width, RootRect.height,
                     SWP_NOCOPYBITS | SWP_NOACTIVATE);
}

// Sent, not posted: the main window has handled the change when this returns.
void SendDisplayChangeToMainWindow() {
    if (HWND main = static_cast<HWND>(MainWindowState.mainWindow)) SendMessageW(main, WM_DISPLAYCHANGE, 0, 0);
}

int32_t SetSendDesktopMouseToX(int32_t value) {
    // The helper window takes it; before it exists the setting keeps it for its creation.
    if (HWND helper = static_cast<HWND>(MainWindowState.helperHwnd))
        PostMessageW(helper, WM_USER + 3, WPARAM(value), 0);
    else
        SettingsSetInt("RootMouseToX", uint32_t(value));
    return value;
}

}  // namespace kvlc::display
