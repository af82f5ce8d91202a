// Win32: the full-screen toolbar.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "../../resources/resource.h"
#include "display/CursorNative.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/MainWindowWin32.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionServices.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopServices.h"
#include "shell/LaunchState.h"
#include "shell/SettingsApplier.h"

namespace kvlc::display {

namespace {

constexpr wchar_t kToolbarClass[] = L"Orvane Toggle Window";
// kNoRest marks a rest position not yet taken; SlideToolbar replaces it with the bar's top on its
// first step.
constexpr int32_t kBarHeight = 32, kNoRest = 32767;
constexpr BYTE kAlphaIdle = 204;
// Timer 7 runs on the window handed to ShowToolbar, the others on the bar. kAlphaTimer has no
// callback and so arrives as WM_TIMER in ToolbarWndProc.
constexpr UINT kAutoHideTimer = 7, kMoveTimer = 8, kSlideTimer = 9, kDragOutTimer = 15, kAlphaTimer = 250;
enum : WORD {
    kCmdRestore = 657,
    kCmdPin = 658,
    kCmdMinimize = 659,
    kCmdMenu = 660,
    kCmdClose = 661,
    kCmdCtrlAltDel = 675
};

// State of the one bar, shared by the timers, the window procedures and the public functions.
// DestroyToolbar clears the handles, the image list and shown, and restY on request; the other
// fields carry over to the next bar.
struct Toolbar {
    HWND bar = nullptr, control = nullptr, title = nullptr;
    HWND owner = nullptr;
    bool shown = false, hideTimerRunning = false;
    // The window top at which the bar is fully slid in.
    int32_t restY = kNoRest;
    // Direction is 1 while sliding in, -1 while sliding out and 0 otherwise; slideOffset counts
    // the pixels by which the bar is pushed up from restY.
    int32_t slideDirection = 0, slideOffset = 0, slideLastTop = 0;
    bool slideReset = false;
    int32_t monitor = 0, arrangement = 0;
    int32_t moveCandidate = -1, moveY = 0;
    bool movePending = false;
    // 0 no drag, 1 moving the bar, 2 resizing at the left edge, 3 resizing at the right edge.
    // These differ from the part numbers of ToolbarHitTest.
    int32_t dragState = 0;
    POINT dragStart = {};
    int32_t startLeft = 0, startTop = 0, startRight = 0;
    bool pinnedBeforeDrag = false;
    bool ctrlAltDel = false;
    int32_t buttonWidth = 0;
    HIMAGELIST images = nullptr;
} T;

void SetPinned(bool on) { FullScreenState.toolbarPinned = on ? 1 : 0; }
bool IsPinned() { return FullScreenState.toolbarPinned != 0; }
// An unset or negative delay falls back to 3000 ms.
int32_t HideDelay() { return FullScreenState.toolbarHideDelay > 0 ? FullScreenState.toolbarHideDelay : 3000; }

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

// The cursor the main window shows over the root.
void SetRootCursor() {
    HCURSOR cursor = static_cast<HCURSOR>(NativeCurrentCursor());
    SetCursor(cursor ? cursor : LoadCursorW(nullptr, IDC_ARROW));
}

const MonitorInfoEntry* ToolbarMonitor() {
    const std::vector<MonitorInfoEntry>& e = MonitorLayouts[0].monitors;
    if (e.empty()) return nullptr;
    // T.monitor can outlive a layout change, so it is clamped to the entries that exist now.
    return &e[size_t(std::clamp<int32_t>(T.monitor, 0, int32_t(e.size()) - 1))];
}

// The horizontal bounds the bar is kept in: its monitor, or the window rectangle of a single one.
void DragBounds(int32_t* left, int32_t* right) {
    const MonitorInfoEntry* e = ToolbarMonitor();
    if (T.arrangement != 0 && e) {
        *left = e->monitor.left;
        *right = e->monitor.right;
    } else {
        *left = RootGeometry.windowRect.left;
        *right = RootGeometry.windowRect.right;
    }
}

void SetRegion(HWND bar, int32_t w, int32_t h, int32_t offset) {
    const std::vector<ToolbarPoint> p = ToolbarPolygon(w, h, offset);
    POINT points[4];
    for (int i = 0; i < 4; ++i) points[i] = POINT{p[size_t(i)].x, p[size_t(i)].y};
    // The system owns the region once it is set, so it must not be deleted here.
    SetWindowRgn(bar, CreatePolygonRgn(points, 4, WINDING), TRUE);
}

int32_t ButtonCount() { return T.control ? int32_t(SendMessageW(T.control, TB_BUTTONCOUNT, 0, 0)) : 0; }

// Takes the first step and lets timer 9 do the rest. Pinning blocks it, which is what dragging and
// the open menu rely on.
void SlideOut() {
    if (T.bar && MainWindowState.fullScreenOn && !IsPinned()) {
        T.slideDirection = -1;
        SlideToolbar();
        T.shown = false;
        InvalidateRect(T.bar, nullptr, TRUE);
    }
}

VOID CALLBACK AutoHideTick(HWND window, UINT, UINT_PTR timer, DWORD);

// Timer 9 of the bar.
VOID CALLBACK SlideTick(HWND window, UINT, UINT_PTR timer, DWORD) {
    if (!T.bar) {
        ShowToolbar(T.owner ? T.owner : window);
        return;
    }
    // Each tick is used once; SlideToolbar starts the timer again while there is still way to go.
    KillTimer(window, timer);
    SlideToolbar();
}

// Timer 8 of the bar: the pointer stayed on another monitor's top edge.
VOID CALLBACK MoveToolbarTick(HWND window, UINT, UINT_PTR timer, DWORD) {
    if (!T.bar) return;
    KillTimer(window, timer);
    POINT p;
    const std::vector<MonitorInfoEntry>& e = MonitorLayouts[0].monitors;
    // The pointer must still be on the line where PointerNearToolbar saw it, and the index must
    // still fit the layout, which may have changed during the wait.
    if (GetCursorPos(&p) && p.y == T.moveY && T.moveCandidate >= 0 && size_t(T.moveCandidate) < e.size()) {
        T.monitor = T.moveCandidate;
        const MonitorRect& m = e[size_t(T.monitor)].monitor;
        const int32_t w = int32_t(0.3 * m.width());
        // Placed one bar height above its rest at m.top - 2, so it starts hidden and slides in. A
        // 1920 pixel monitor gives w 576 and a left margin of 672.
        SetWindowPos(T.bar, nullptr, m.left + (m.width() - w) / 2, m.top - 34, w, kBarHeight,
                     SWP_NOACTIVATE | SWP_NOZORDER);
        UpdateWindow(T.bar);
        T.restY = m.top - 2;
        ShowToolbar(T.owner);
    }
    // Cleared whether or not the bar moved; until then PointerNearToolbar looks for no new
    // candidate.
    T.movePending = false;
}

// Timer 15 of the bar: the bar was dragged down out of full screen; the window follows the pointer
// by its caption.
VOID CALLBACK DragOutTick(HWND window, UINT, UINT_PTR timer, DWORD) {
    KillTimer(window, timer);
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    HWND main = static_cast<HWND>(GetMainWindow());
    POINT p;
    if (!main || !GetCursorPos(&p)) return;
    RECT r;
    GetWindowRect(main, &r);
    const int32_t width = r.right - r.left;
    // The window's top edge goes to the pointer, centred on it; the cursor is then lowered into
    // the caption.
    SetWindowPos(main, nullptr, p.x - width / 2, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    // The frame above the client area at the window's monitor's DPI: its border and caption.
    const RECT placed{p.x - width / 2, p.y, p.x - width / 2 + width, p.y + (r.bottom - r.top)};
    int32_t border = 0, caption = 0;
    // The minimise bit is dropped so that the metrics are those of the normal frame.
    StyleFrameMetrics(DWORD(GetWindowLongW(main, GWL_STYLE)) & ~DWORD(WS_MINIMIZE), placed, &border, &caption);
    // Half of border plus caption: 8 and 23 put the cursor 15 pixels below the window's top.
    const int32_t y = p.y + (border + caption) / 2;
    SetCursorPos(p.x, y);
    DestroyPanningIcon();
    // A press on the caption starts the system's move loop, so the drag goes on without a new
    // click. The cursor has to be in place before it.
    PostMessageW(main, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, y));
}

// Timer 7 of the window given to ShowToolbar.
VOID CALLBACK AutoHideTick(HWND window, UINT, UINT_PTR timer, DWORD) {
    // In full screen without a bar, ShowToolbar makes one and sets the timer anew.
    if (!T.bar && MainWindowState.fullScreenOn) {
        ShowToolbar(window);
        return;
    }
    KillTimer(window, timer);
    // While the pointer is near, hiding is put off by another full delay and hideTimerRunning
    // stays true.
    if (T.shown && PointerNearToolbar()) {
        SetTimer(window, kAutoHideTimer, UINT(HideDelay()), AutoHideTick);
        return;
    }
    SlideOut();
    T.hideTimerRunning = false;
}

void Restore() {
    HWND main = static_cast<HWND>(GetMainWindow());
    // Unscaled, with full screen wanted but not on and a one-monitor layout, the switch goes ahead
    // only if the root has exactly the size of the window's monitor.
    if (AppliedSettings.scalingMode == 0 && FullScreenFields.fullScreenWanted && !MainWindowState.fullScreenOn &&
        LayoutIsOneMonitor() && main) {
        MONITORINFO info = {};
        info.cbSize = sizeof info;
        GetMonitorInfoW(MonitorFromWindow(main, MONITOR_DEFAULTTONEAREST), &info);
        if (RootRect.width != info.rcMonitor.right - info.rcMonitor.left ||
            RootRect.height != info.rcMonitor.bottom - info.rcMonitor.top)
            return;
    }
    // Read and cleared before the switch, so one minimise affects one restore only.
    const bool minimised = FullScreenFields.minimisedFromFullScreen;
    FullScreenFields.minimisedFromFullScreen = false;
    // Hidden during the switch; it is shown again below only if full screen is on afterwards.
    if (MainWindowState.fullScreenOn && T.bar) ShowWindow(T.bar, SW_HIDE);
    const bool framed = main && (GetWindowLongW(main, GWL_STYLE) & WS_THICKFRAME);
    // The plain toggle serves these cases. What remains is a frameless window in a scaled mode,
    // which leaves full screen at the root's own size instead.
    if (!FullScreenState.windowedStart1 || framed || minimised || AppliedSettings.scalingMode == 0) {
        ToggleFullScreen(main);
        if (MainWindowState.fullScreenOn) {
            if (T.bar) ShowWindow(T.bar, SW_SHOWNOACTIVATE);
            ShowToolbar(main);
            if (main) SetFocus(main);
        }
        return;
    }
    // Raised only around the call, so code that runs inside it can tell that a switch is in
    // progress.
    MainWindowState.fullScreenSwitching = true;
    LeaveFullScreenToRootSize();
    MainWindowState.fullScreenSwitching = false;
    if (main) {
        // Drops the clipping region of full screen, which would otherwise cut off the caption and
        // borders.
        SetWindowRgn(main, nullptr, TRUE);
        if (HMENU menu = GetSystemMenu(main, FALSE))
            CheckMenuItem(menu, 8, MF_BYPOSITION | (MainWindowState.fullScreenOn ? MF_CHECKED : MF_UNCHECKED));
    }
    RootFollowsClient();
}

// The main window's full-screen menu as the owner-drawn pop-up titled with the product's name.
void ShowFullScreenMenu(HWND main) {
    if (FullScreenToolbarMenu) ShowTrayMenu(main, FullScreenToolbarMenu);
}

void Command(HWND bar, WORD command) {
    HWND main = static_cast<HWND>(GetMainWindow());
    switch (command) {
        case kCmdRestore: Restore(); break;
        case kCmdPin:
            SetPinned(!IsPinned());
            // The pin is a plain push button, so its pressed look has to be set by hand from the
            // new state.
            SetToolbarPinButton(IsPinned());
            // Unpinning goes through ShowToolbar to start the hide delay again.
            if (!IsPinned()) ShowToolbar(main ? main : T.owner);
            break;
        case kCmdMinimize:
            if (main) ShowWindow(main, SW_MINIMIZE);
            if (MainWindowState.fullScreenOn) {
                // Tells the next Restore to toggle, since fullScreenOn is cleared here and no
                // longer shows that full screen was left by minimising.
                FullScreenFields.minimisedFromFullScreen = true;
                MainWindowState.fullScreenOn = false;
            }
            break;
        case kCmdMenu: {
            const bool pinned = IsPinned();
            // Pinned while the menu is open so that the hide timer cannot slide the bar away; the
            // user's own setting returns before SlideOut, which does nothing if it was pinned.
            SetPinned(true);
            if (main) ShowFullScreenMenu(main);
            SetPinned(pinned);
            SlideOut();
            break;
        }
        case kCmdClose:
            if (!SettingsGetInt("DisableMainWindowExit", 0) && main) PostMessageW(main, WM_ENDSESSION, 1, 0);
            break;
        case kCmdCtrlAltDel:
            sendCtrlAltDel();
            if (main) SetFocus(main);
            break;
        default: break;
    }
    (void)bar;
}

void MouseMove(HWND bar, LPARAM lParam) {
    // The casts to short keep the sign: with the mouse captured, points left of or above the bar
    // are negative.
    POINT p = {short(LOWORD(lParam)), short(HIWORD(lParam))};
    ClientToScreen(bar, &p);
    RECT r;
    GetWindowRect(bar, &r);
    const int32_t dx = p.x - T.dragStart.x;
    int32_t left, right;
    DragBounds(&left, &right);
    // The count includes the title separator: 6 items of width 24 give 5 * 24 + 164 = 284.
    const int32_t m = ToolbarMinimumWidth(ButtonCount(), T.buttonWidth);
    switch (T.dragState) {
        case 1: {
            // Measured from the top at the press: a 32 pixel bar at -2 gives way once the pointer
            // is below y 80.
            if (p.y > T.startTop + (r.bottom - r.top) + 50) {
                // Sent, not posted, so the restore has run before the timer that moves the main
                // window is started.
                SendMessageW(bar, WM_COMMAND, kCmdRestore, 0);
                ReleaseCapture();
                // The button-up that normally gives the pin state back may no longer reach the bar
                // after the release, so it is done here.
                SetPinned(T.pinnedBeforeDrag);
                SetTimer(bar, kDragOutTimer, 150, DragOutTick);
                return;
            }
            const int32_t width = r.right - r.left;
            // The max keeps the upper limit from falling below the lower one when the bar is wider
            // than its bounds, as std::clamp requires.
            const int32_t x = std::clamp(T.startLeft + dx, left, std::max(left, right - width));
            SetWindowPos(bar, nullptr, x, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            break;
        }
        case 2: {
            // The right edge stays at startRight. With startRight 800 and m 284 the left edge
            // stops at 516.
            const int32_t newLeft = std::clamp(T.startLeft + dx, left, std::max(left, T.startRight - m));
            SetWindowPos(bar, nullptr, newLeft, r.top, T.startRight - newLeft, r.bottom - r.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            break;
        }
        case 3: {
            // The left edge stays put; the minimum width takes precedence over the right bound.
            const int32_t newRight = std::clamp(T.startRight + dx, T.startLeft + m, std::max(T.startLeft + m, right));
            SetWindowPos(bar, nullptr, 0, 0, newRight - T.startLeft, r.bottom - r.top,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            break;
        }
        // No drag: only the cursor changes over a sloped edge, and the bar needs no repaint.
        default: {
            POINT c = {short(LOWORD(lParam)), short(HIWORD(lParam))};
            const int32_t part = ToolbarHitTest(bar, c.x, c.y);
            if (part == 1 || part == 2) SetCursor(LoadCursorW(nullptr, IDC_SIZEWE));
            return;
        }
    }
    InvalidateRect(bar, nullptr, FALSE);
}

void ButtonDown(HWND bar, LPARAM lParam) {
    POINT c = {short(LOWORD(lParam)), short(HIWORD(lParam))};
    POINT p = c;
    // Drags are measured in screen coordinates, because client coordinates shift as the bar itself
    // moves.
    ClientToScreen(bar, &p);
    RECT r;
    GetWindowRect(bar, &r);
    T.dragStart = p;
    T.startLeft = r.left;
    T.startTop = r.top;
    T.startRight = r.right;
    SetCapture(bar);
    // Saved before the pin is forced on. The forced pin keeps the bar from sliding away during the
    // drag; button-up restores the saved value.
    T.pinnedBeforeDrag = IsPinned();
    SetPinned(true);
    // Maps the part hit to a drag state: body 3 to 1, left edge 1 to 2, right edge 2 to 3.
    switch (ToolbarHitTest(bar, c.x, c.y)) {
        case 3:
            T.dragState = 1;
            SetCursor(LoadCursorW(nullptr, IDC_SIZEALL));
            break;
        case 1:
            T.dragState = 2;
            SetCursor(LoadCursorW(nullptr, IDC_SIZEWE));
            break;
        case 2:
            T.dragState = 3;
            SetCursor(LoadCursorW(nullptr, IDC_SIZEWE));
            break;
        default: break;
    }
}

void PaintBackground(HWND bar, HDC dc) {
    RECT client;
    GetClientRect(bar, &client);
    HDC memory = CreateCompatibleDC(dc);
    auto draw = [&](int id, int x, int width, int sourceWidth) {
        HBITMAP bitmap = LoadBitmapW(Instance(), MAKEINTRESOURCEW(id));
        if (!bitmap) return;
        HGDIOBJ old = SelectObject(memory, bitmap);
        // Stretches only when the target is wider than the source; otherwise the pixels are copied
        // one to one.
        if (width > sourceWidth)
            StretchBlt(dc, x, 0, width, kBarHeight, memory, 0, 0, sourceWidth, kBarHeight, SRCCOPY);
        else
            BitBlt(dc, x, 0, width, kBarHeight, memory, 0, 0, SRCCOPY);
        // A bitmap must be out of the device context before it can be deleted.
        SelectObject(memory, old);
        DeleteObject(bitmap);
    };
    // A client 1500 wide stretches the 1024 pixel source; one 800 wide copies its first 800
    // pixels.
    draw(IDB_TOOLBAR_BAR, 0, client.right, client.right > 1023 ? 1024 : client.right);
    // The end pieces are left out while the left edge is dragged; button-up invalidates the bar in
    // that state, which brings them back.
    if (T.dragState != 2) {
        draw(IDB_TOOLBAR_LEFT, 0, 32, 32);
        draw(IDB_TOOLBAR_RIGHT, client.right - 32, 32, 32);
    }
    DeleteDC(memory);
}

void Resize(HWND bar, int32_t w, int32_t h) {
    if (!T.control) return;
    SetRegion(bar, w, h, 0);
    const int32_t k = ButtonCount();
    // What the two sloped ends and the buttons leave for the title: w 576, h 32, k 6 and width 24
    // give 576 - 64 - 120 = 392, the same as CreateToolbar computes.
    const int32_t separator = w - 2 * h - (k - 1) * T.buttonWidth;
    TBBUTTONINFOW info = {};
    info.cbSize = sizeof info;
    info.dwMask = TBIF_SIZE | TBIF_BYINDEX;
    info.cx = WORD(std::max(separator, 0));
    // By index, as the separator's command id is 0. It follows pin and menu, and Ctrl+Alt+Delete
    // when that button exists, so this must match the order in which CreateToolbar adds buttons.
    SendMessageW(T.control, TB_SETBUTTONINFOW, T.ctrlAltDel ? 3 : 2, LPARAM(&info));
    if (T.title) SetWindowPos(T.title, nullptr, 0, 0, std::max(separator, 0), h, SWP_NOMOVE | SWP_NOZORDER);
    info.cx = WORD(T.buttonWidth);
    info.dwMask = TBIF_SIZE;
    // Without TBIF_BYINDEX the number is a command id, so this addresses the minimise button
    // wherever it stands.
    SendMessageW(T.control, TB_SETBUTTONINFOW, kCmdMinimize, LPARAM(&info));
    SendMessageW(T.control, TB_AUTOSIZE, 0, 0);
}

}  // namespace

LRESULT CALLBACK ToolbarWndProc(HWND bar, UINT message, WPARAM wParam, LPARAM lParam) {
    // Exceptions must not pass through the system's message dispatch; they are logged and the
    // message gets default handling.
    try {
        switch (message) {
            case WM_CREATE: SetTimer(bar, kAlphaTimer, 200, nullptr); return 0;
            case WM_SIZE:
                // Sizes can arrive before the child control has been created.
                if (!T.control) break;
                Resize(bar, LOWORD(lParam), HIWORD(lParam));
                return 0;
            // Returning 1 tells the system that the background is done.
            case WM_ERASEBKGND: PaintBackground(bar, HDC(wParam)); return 1;
            case WM_NOTIFY: {
                NMHDR* header = reinterpret_cast<NMHDR*>(lParam);
                if (header->code == TTN_GETDISPINFOW) {
                    NMTTDISPINFOW* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
                    static const std::pair<UINT_PTR, UINT> kTips[] = {
                        {kCmdPin, IDS_TOOLBAR_PIN},           {kCmdMenu, IDS_TOOLBAR_MENU},
                        {kCmdMinimize, IDS_TOOLBAR_MINIMIZE}, {kCmdRestore, IDS_TOOLBAR_RESTORE},
                        {kCmdClose, IDS_TOOLBAR_CLOSE},       {kCmdCtrlAltDel, IDS_TOOLBAR_CTRL_ALT_DEL}};
                    for (const auto& [command, text] : kTips)
                        if (header->idFrom == command) {
                            info->hinst = Instance();
                            info->lpszText = MAKEINTRESOURCEW(text);
                        }
                }
                return 1;
            }
            case WM_COMMAND: Command(bar, LOWORD(wParam)); return 0;
            case WM_TIMER:
                // Polled rather than driven by mouse messages, because the pointer may leave the
                // bar without one. It rests during a drag.
                if (wParam == kAlphaTimer && T.dragState == 0) {
                    BYTE alpha = kAlphaIdle;
                    DWORD flags = 0;
                    if (!GetLayeredWindowAttributes(bar, nullptr, &alpha, &flags)) alpha = kAlphaIdle;
                    POINT p;
                    RECT r;
                    GetCursorPos(&p);
                    GetWindowRect(bar, &r);
                    const bool inside = PtInRect(&r, p) != 0;
                    // The opacity is written only on a change: 204 to 255 when the pointer comes
                    // in, 255 to 204 when it goes.
                    if (inside && alpha < 255) SetLayeredWindowAttributes(bar, 0, 255, LWA_ALPHA);
                    if (!inside && alpha == 255) SetLayeredWindowAttributes(bar, 0, kAlphaIdle, LWA_ALPHA);
                }
                return 0;
            case WM_MOUSEMOVE: MouseMove(bar, lParam); return 0;
            case WM_LBUTTONDOWN: ButtonDown(bar, lParam); return 0;
            case WM_LBUTTONUP:
                // Must come before dragState is cleared, as the state decides whether the end
                // pieces need redrawing.
                if (T.dragState == 2) InvalidateRect(bar, nullptr, TRUE);
                T.dragState = 0;
                ReleaseCapture();
                SetPinned(T.pinnedBeforeDrag);
                SetRootCursor();
                return 0;
            case WM_CAPTURECHANGED:
                // Losing the capture to another window ends the drag as well.
                if (HWND(lParam) != bar) T.dragState = 0;
                return 0;
            default: break;
        }
    } catch (...) {
        LogPrint(LOG_ERROR, "Toolbar: message %u failed\n", message);
    }
    return DefWindowProcW(bar, message, wParam, lParam);
}

namespace {

// Paints the title in the system's caption font, which is read at each paint so that a changed
// setting shows at the next one.
LRESULT CALLBACK ToolbarTitlePaintProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        NONCLIENTMETRICSW metrics = {};
        metrics.cbSize = sizeof metrics;
        SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
        HFONT font = CreateFontIndirectW(&metrics.lfCaptionFont);
        HGDIOBJ old = SelectObject(dc, font);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        RECT r;
        GetClientRect(window, &r);
        r.left += 32;
        r.bottom -= 6;
        // The caption's text as it is now: sharing and title changes write it.
        const std::u16string text = Utf8ToWide(MainWindowToolbarText[0]);
        DrawTextW(dc, reinterpret_cast<LPCWSTR>(text.c_str()), int(text.size()), &r,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
        // The font is made for this paint alone and has to be deselected before it is deleted.
        SelectObject(dc, old);
        DeleteObject(font);
        EndPaint(window, &paint);
        return 0;
    }
    return DefSubclassProc(window, message, wParam, lParam);
}

// The control lies over the bar and receives its mouse input, so these messages are passed on for
// dragging. They still reach the default procedure, which keeps the buttons working.
LRESULT CALLBACK ToolbarControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    switch (message) {
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_CAPTURECHANGED:
            if (T.bar) SendMessageW(T.bar, message, wParam, lParam);
            break;
        case WM_LBUTTONDBLCLK:
            // A double click counts as the restore button; the capture taken by its first press is
            // let go.
            if (T.bar) SendMessageW(T.bar, WM_COMMAND, kCmdRestore, 0);
            ReleaseCapture();
            SetRootCursor();
            break;
        default: break;
    }
    return DefSubclassProc(window, message, wParam, lParam);
}

}  // namespace

void* FullScreenToolbarMenu = nullptr;

void* FullScreenToolbarWindow() { return T.bar; }
bool ToolbarShown() { return T.shown; }
void ToolbarForgetShown() { T.shown = false; }
bool ToolbarHideTimerRunning() { return T.hideTimerRunning; }

void StopToolbarHideTimer() {
    if (!T.hideTimerRunning) return;
    // Stops the timer on the main window, which is where ShowToolbar's callers here normally put
    // it.
    if (HWND main = static_cast<HWND>(GetMainWindow())) KillTimer(main, kAutoHideTimer);
    T.hideTimerRunning = false;
}

bool MainWindowMayForceFullScreen() {
    HWND main = static_cast<HWND>(GetMainWindow());
    // A remembered rest position rules this out, so after DestroyToolbar(false) it stays false
    // although the bar is gone.
    return main && !T.bar && T.restY == kNoRest && !(GetWindowLongW(main, GWL_STYLE) & WS_THICKFRAME);
}
// Only a request: the next SlideToolbar call carries it out before its first step.
void ResetToolbarSlide() { T.slideReset = true; }

void RepaintToolbarTitle() {
    if (!T.title) return;
    // The text is drawn with a transparent background; hiding the title first lets what lies
    // behind it be repainted, so that old text does not show through.
    ShowWindow(T.title, SW_HIDE);
    ShowWindow(T.title, SW_SHOWNOACTIVATE);
}

void SetToolbarPinButton(bool pinned) {
    if (T.control)
        SendMessageW(T.control, TB_SETSTATE, kCmdPin,
                     MAKELPARAM(pinned ? TBSTATE_CHECKED | TBSTATE_ENABLED : TBSTATE_ENABLED, 0));
}

void DestroyToolbar(bool forgetRest) {
    if (T.bar) DestroyWindow(T.bar);
    // The toolbar control does not free its image list, whereas the child windows go with the bar.
    if (T.images) ImageList_Destroy(T.images);
    T.bar = T.control = T.title = nullptr;
    T.images = nullptr;
    T.shown = false;
    if (forgetRest) T.restY = kNoRest;
}

void CreateToolbar(void* ownerHandle) {
    HWND owner = static_cast<HWND>(ownerHandle);
    const std::string title = SettingsGetString("ToolbarTitle", "");
    T.ctrlAltDel = IsWindowsStartMethod();
    const bool noExit = SettingsGetInt("DisableMainWindowExit", 0) != 0;
    MainWindowState.toolbarSharingInfo = SettingsGetInt("ToolbarSharingInfo", 1) != 0;
    // The choice has to be stored before ToolbarMonitor is called below, which reads T.monitor.
    const ToolbarMonitorChoice choice = ChooseToolbarMonitor(MonitorLayouts[0].monitors, AppliedSettings.scalingMode);
    T.monitor = choice.monitor;
    T.arrangement = choice.arrangement;
    T.owner = owner;

    RECT work = {};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // The width is 30 percent of the primary work area, while the position is centred on the
    // chosen monitor: 1920 gives 576.
    const int32_t w = int32_t(0.3 * (work.right - work.left));
    MonitorRect m{work.left, work.top, work.right, work.bottom};
    if (const MonitorInfoEntry* e = ToolbarMonitor()) m = e->monitor;
    T.bar = CreateWindowExW(WS_EX_COMPOSITED | WS_EX_LAYERED | WS_EX_TOOLWINDOW, kToolbarClass, kToolbarClass, WS_POPUP,
                            m.left + (m.width() - w) / 2, m.top - 2, w, kBarHeight, owner, nullptr, Instance(),
                            nullptr);
    if (!T.bar) {
        LogPrint(LOG_ERROR, "Failed to created Toggle Bar window, ret = %d\n", int(GetLastError()));
        return;
    }
    SetLayeredWindowAttributes(T.bar, 0, kAlphaIdle, LWA_ALPHA);
    SetRegion(T.bar, w, kBarHeight, 0);
    // The default "host:display" text is used only when neither the setting nor an earlier caption
    // supplies one; snprintf cuts it to the buffer.
    if (title.empty() && MainWindowToolbarText[0][0] == 0)
        snprintf(MainWindowToolbarText[0], sizeof MainWindowToolbarText[0], "%s:%d", LaunchState().hostText.c_str(),
                 SettingsGetInt("DisplayNum", 0));

    T.control = CreateWindowExW(WS_EX_TOOLWINDOW, TOOLBARCLASSNAMEW, nullptr,
                                WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | TBSTYLE_TRANSPARENT | TBSTYLE_TOOLTIPS, 0, 0,
                                0, 0, T.bar, nullptr, Instance(), nullptr);
    if (!T.control) {
        LogPrint(LOG_ERROR, "Failed to created ToolBar1 window, ret = %d\n", int(GetLastError()));
        return;
    }
    SetWindowSubclass(T.control, ToolbarControlProc, 1, 0);
    // The control needs the structure size before any button is added.
    SendMessageW(T.control, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    const LRESULT size = SendMessageW(T.control, TB_GETBUTTONSIZE, 0, 0);
    T.buttonWidth = LOWORD(size);
    const int32_t bw = T.buttonWidth;
    // The title starts after the leading buttons and the 32 pixel indent: two buttons of 24 put it
    // at 80.
    const int32_t titleX = (T.ctrlAltDel ? 3 : 2) * bw + 32;
    const int32_t titleWidth = std::max(0, w - (T.ctrlAltDel ? 6 : 5) * bw - 64);
    T.title = CreateWindowExW(0, L"Static", nullptr, WS_CHILD | WS_VISIBLE, titleX, 0, titleWidth, kBarHeight,
                              T.control, nullptr, Instance(), nullptr);
    if (T.title)
        SetWindowSubclass(T.title, ToolbarTitlePaintProc, 1, 0);
    else
        LogPrint(LOG_ERROR, "Failed to created Toggle Bar window, ret = %d\n", int(GetLastError()));

    T.images = ImageList_Create(16, 16, 0xFF, T.ctrlAltDel ? 7 : 6, 10);
    // The order here must match the order of the add calls below, which number the images one
    // after another.
    std::vector<int> bitmaps = {IDB_TOOLBAR_PIN, IDB_TOOLBAR_MENU};
    if (T.ctrlAltDel) bitmaps.push_back(IDB_TOOLBAR_CTRL_ALT_DEL);
    for (int id : {IDB_TOOLBAR_MINIMIZE, IDB_TOOLBAR_RESTORE, IDB_TOOLBAR_CLOSE}) bitmaps.push_back(id);
    for (int id : bitmaps) {
        HBITMAP bitmap = LoadBitmapW(Instance(), MAKEINTRESOURCEW(id));
        // Magenta pixels become transparent. The list keeps its own copy, so the bitmap can be
        // deleted straight away.
        if (T.images && bitmap) ImageList_AddMasked(T.images, bitmap, RGB(255, 0, 255));
        if (bitmap) DeleteObject(bitmap);
    }
    SendMessageW(T.control, TB_SETIMAGELIST, 0, LPARAM(T.images));
    // Keeps the first button clear of the sloped left end.
    SendMessageW(T.control, TB_SETINDENT, 32, 0);
    std::vector<TBBUTTON> buttons;
    auto add = [&buttons](int image, int command, BYTE state, BYTE style) {
        TBBUTTON b = {};
        b.iBitmap = image;
        b.idCommand = command;
        b.fsState = state;
        b.fsStyle = style;
        b.iString = -1;
        buttons.push_back(b);
    };
    int image = 0;
    add(image++, kCmdPin, TBSTATE_ENABLED, BTNS_BUTTON);
    add(image++, kCmdMenu, TBSTATE_ENABLED, BTNS_BUTTON);
    if (T.ctrlAltDel) add(image++, kCmdCtrlAltDel, TBSTATE_ENABLED, BTNS_BUTTON);
    // For a separator the image field holds its width, so it takes no image number and the count
    // goes on at the next button.
    add(titleWidth, 0, TBSTATE_ENABLED, BTNS_SEP);
    add(image++, kCmdMinimize, TBSTATE_ENABLED, BTNS_BUTTON);
    add(image++, kCmdRestore, TBSTATE_ENABLED, BTNS_BUTTON);
    // With exit disabled the button stays visible but greyed; Command checks the setting again.
    add(image++, kCmdClose, noExit ? 0 : TBSTATE_ENABLED, BTNS_BUTTON);
    SendMessageW(T.control, TB_ADDBUTTONSW, WPARAM(buttons.size()), LPARAM(buttons.data()));
    // A new bar's pin button starts released, so a pin state carried over has to be shown on it.
    if (IsPinned()) SetToolbarPinButton(true);
    BuildFullScreenMenu(owner);
    if (T.title) ShowWindow(T.title, SW_SHOWNOACTIVATE);
    ShowWindow(T.control, SW_SHOWNOACTIVATE);
    ShowWindow(T.bar, SW_SHOWNOACTIVATE);
}

void StartToolbarAutoHide(void* window, uint32_t milliseconds) {
    if (window) SetTimer(static_cast<HWND>(window), kAutoHideTimer, milliseconds, AutoHideTick);
}

void ShowToolbar(void* handle) {
    HWND window = static_cast<HWND>(handle);
    if (!FullScreenState.showToolbar) {
        // With the bar switched off, the timer looks again after a second: in full screen without
        // a bar AutoHideTick calls back here.
        if (window) SetTimer(window, kAutoHideTimer, 1000, AutoHideTick);
        return;
    }
    if (!T.bar) CreateToolbar(window);
    if (T.bar && IsPinned()) {
        RECT r;
        GetWindowRect(T.bar, &r);
        // A pinned bar would not slide in, so one that lies above the screen is unpinned first.
        if (r.bottom <= 0) {  // slid out of view
            SetPinned(false);
            SetToolbarPinButton(false);
        }
    }
    if (T.bar && MainWindowState.fullScreenOn && !IsPinned()) {
        T.slideDirection = 1;
        // Takes the first step down; timer 9 continues it.
        SlideToolbar();
        T.shown = true;
        InvalidateRect(T.bar, nullptr, TRUE);
    }
    // The old countdown is stopped so that the delay starts afresh from this call.
    if (HWND main = static_cast<HWND>(GetMainWindow())) KillTimer(main, kAutoHideTimer);
    if (window) SetTimer(window, kAutoHideTimer, UINT(HideDelay()), AutoHideTick);
    T.hideTimerRunning = true;
}

// Moves the bar by one pixel and starts timer 9 for the next. From rest at -2 it goes up to -34 in
// 32 steps, nominally 15 ms apart.
void SlideToolbar() {
    if (T.slideReset) {
        T.slideLastTop = T.slideOffset = 0;
        T.slideReset = false;
    }
    if (!T.bar) return;
    RECT r;
    GetWindowRect(T.bar, &r);
    const int32_t top = r.top, w = r.right - r.left, h = r.bottom - r.top;
    // The first step after creation takes the current top as the rest position, so it must run
    // before the bar is moved elsewhere.
    if (T.restY == kNoRest) T.restY = top;
    auto moveTo = [&](int32_t y) {
        SetWindowPos(T.bar, nullptr, r.left, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    };
    if (T.slideDirection == 1) {
        // Already at rest: returning without a new timer is what ends the slide in.
        if (top >= T.restY) return;
        moveTo(top + 1);
        --T.slideOffset;
        T.slideLastTop = top + 1;
        SetTimer(T.bar, kSlideTimer, 15, SlideTick);
    } else if (T.slideDirection == -1) {
        if (top > T.restY - kBarHeight) {
            moveTo(top - 1);
            ++T.slideOffset;
            T.slideLastTop = top - 1;
            SetTimer(T.bar, kSlideTimer, 15, SlideTick);
        }
    } else {
        moveTo(T.restY);
    }
    SetRegion(T.bar, w, h, T.slideOffset);
    // Reached when a slide in lands on its rest; clearing the direction makes a later call simply
    // put the bar back there.
    if (T.slideLastTop == T.restY) {
        if (T.slideDirection == 1) T.slideOffset = 0;
        if (T.slideDirection == -1) T.slideOffset = h;
        T.slideDirection = 0;
    }
}

// Besides answering, this may start timer 8 for another monitor, so a call is not free of effects.
bool PointerNearToolbar() {
    POINT p;
    if (!GetCursorPos(&p)) return false;
    const std::vector<MonitorInfoEntry>& entries = MonitorLayouts[0].monitors;
    const MonitorInfoEntry* e = ToolbarMonitor();
    const MonitorRect m = e ? e->monitor : MonitorRect{0, 0, GetSystemMetrics(SM_CXSCREEN), 0};
    if (T.shown) {
        // A shown bar counts the whole strip of its height as near. Only arrangement 2 also
        // requires the pointer to be between the monitor's sides.
        if (T.arrangement == 2) return m.left < p.x && p.x < m.right && m.top <= p.y && p.y <= m.top + kBarHeight;
        return p.y <= m.top + kBarHeight;
    }
    // While a move waits for its timer the candidate must stay unchanged, as MoveToolbarTick
    // compares against it.
    if (T.movePending) return false;
    T.moveCandidate = -1;
    if (T.arrangement != 2) return p.y == m.top;
    if (p.y == m.top && m.left < p.x && p.x < m.right) return true;
    for (size_t i = 0; i < entries.size(); ++i) {
        const MonitorRect& o = entries[i].monitor;
        // The corner columns are excluded: on a monitor from 0 to 1920 only x 1 to 1919 counts.
        if (int32_t(i) == T.monitor || p.y != o.top || p.x <= o.left || p.x >= o.right) continue;
        T.moveCandidate = int32_t(i);
        T.moveY = p.y;
        T.movePending = true;
        // The pointer has to stay for 200 ms, so merely crossing another monitor's top line does
        // not pull the bar over.
        if (T.bar) SetTimer(T.bar, kMoveTimer, 200, MoveToolbarTick);
        break;
    }
    return false;
}

int32_t ToolbarHitTest(void* handle, int32_t x, int32_t y) {
    HWND window = static_cast<HWND>(handle);
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    const int kind = GetWindowRgn(window, region);
    // ERROR means that the window has no region, so any point counts as inside.
    const bool inside = kind == ERROR ? true : PtInRegion(region, x, y) != 0;
    // GetWindowRgn copies into this region, so it stays ours to delete.
    DeleteObject(region);
    if (!inside) return 0;
    RECT client;
    GetClientRect(window, &client);
    return ToolbarPart(client.left, client.right, x, y);
}

}  // namespace kvlc::display
