// Win32: edge scrolling and middle-button auto-scroll of the main window (timers 10 to 13, the
// marker window), the hide timer 14 of the scroll bars, and the panning icon that switches edge
// scrolling. Notifier thread.
#include "display/MainWindowWin32.h"

#include <commctrl.h>

#include <climits>

#include "display/CursorNative.h"
#include "display/MainWindow.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"

namespace kvlc::display {

namespace {

// Scroll bar and corner state shared with the rest of the main window code, so clearing a flag
// here changes what that code sees.
MainWindowStateRecord& S = MainWindowState;

constexpr COLORREF kMarkerColour = RGB(230, 230, 230);
constexpr int kIconEdgeOn = 720, kIconEdgeOff = 721, kIconMarker = 722;

// Non-null exactly while middle-button auto-scroll shows its marker. The handle doubles as the
// mode flag: it selects the timer period and the way EdgeScrollStep measures the pointer.
HWND Marker = nullptr;
POINT Anchor{0, 0};  // the marker's top-left corner, screen coordinates
// Set when a stop took the marker into account. The next StartMiddleButtonAutoScroll call consumes
// it, so the click that ended scrolling does not start it again.
bool Dismissed = false;
HWND PanningWindow = nullptr, PanningButton = nullptr;
// The edge scroll's reference point (client coordinates): (0, 0) while a button is held, the
// largest integer once released.
POINT Reference{INT_MAX, INT_MAX};

// "EnableEdge" and "EnableMiddle" as the settings applier derives them (a settings update takes
// effect at once); the panning icon switches edge scrolling.
AppliedSettingsRecord& A = AppliedSettings;

// Timer period in milliseconds: at most about 100 ticks a second with the marker up, about 10
// without it.
UINT Period() { return Marker ? 10 : 100; }

void KillScrollTimers(HWND window) {
    for (UINT_PTR id : {kTimerScrollLeft, kTimerScrollRight, kTimerScrollUp, kTimerScrollDown}) KillTimer(window, id);
}

void ClearEnds() {
    S.hAtEnd = S.hAtStart = S.vAtEnd = S.vAtStart = false;
    S.cornerBottomRight = S.cornerTopRight = S.cornerBottomLeft = false;
}

HICON LoadEdgeIcon(bool on) {
    return static_cast<HICON>(
        LoadImageW(DisplayInstance(), MAKEINTRESOURCEW(on ? kIconEdgeOn : kIconEdgeOff), IMAGE_ICON, 16, 16, 0));
}

// Reads position, page and range of one bar. With style 2 the bars are separate controls and must
// be asked with SB_CTL; otherwise they belong to the window itself. False means that there is no
// such bar or that it could not be read.
bool ReadBar(HWND window, bool horizontal, SCROLLINFO* info) {
    info->cbSize = sizeof *info;
    info->fMask = SIF_ALL;
    if (S.scrollBarStyle == 2) {
        HWND control = static_cast<HWND>(horizontal ? S.hScrollControl : S.vScrollControl);
        return control && GetScrollInfo(control, SB_CTL, info);
    }
    return GetScrollInfo(window, horizontal ? SB_HORZ : SB_VERT, info);
}

// Decides whether the pointer's present place calls for scrolling towards this edge, and by how
// much. The timer tick and the mouse move handler both ask here, so starting and continuing follow
// the same test.
bool EdgeScrollStep(HWND window, ScrollEdge edge, int32_t* step) {
    SCROLLINFO info{};
    if (!ReadBar(window, edge == ScrollEdge::Right || edge == ScrollEdge::Left, &info)) return false;
    POINT pointer;
    GetCursorPos(&pointer);
    // Without the marker the pointer must be directly over this window; with it, scrolling goes on
    // wherever the pointer is. WindowFromPoint needs screen coordinates, so this test comes before
    // the conversion below.
    if (!Marker && WindowFromPoint(pointer) != window) return false;
    // Undoes the offset taken when the marker was placed: a click at (500, 300) stores the anchor
    // (488, 288), and adding 12 gives the clicked point back.
    POINT centre{Anchor.x + 12, Anchor.y + 12};
    ScreenToClient(window, &pointer);
    ScreenToClient(window, &centre);
    RECT r;
    GetClientRect(window, &r);
    return EdgeScrollStepAt(edge, Marker != nullptr, pointer.x, pointer.y, centre.x, centre.y,
                            MonitorRect{r.left, r.top, r.right, r.bottom}, RootWidth(), RootHeight(), step);
}

// Ties a scroll direction to its timer, the scroll message and code to post, and the mark that
// travels in the low word of that message's lParam.
struct EdgeTimer {
    ScrollEdge edge;
    UINT_PTR timer;
    UINT message;
    WPARAM code;
    int marker;
};
constexpr EdgeTimer kEdges[] = {
    {ScrollEdge::Right, kTimerScrollRight, WM_HSCROLL, SB_LINERIGHT, kMarkRight},
    {ScrollEdge::Left, kTimerScrollLeft, WM_HSCROLL, SB_LINELEFT, kMarkLeft},
    {ScrollEdge::Top, kTimerScrollUp, WM_VSCROLL, SB_LINEUP, kMarkUp},
    {ScrollEdge::Bottom, kTimerScrollDown, WM_VSCROLL, SB_LINEDOWN, kMarkDown},
};

// Each tick is one-shot: the timer is killed first and armed again only after a line was posted.
// Any early return therefore ends scrolling in that direction until a mouse move arms it again.
void CALLBACK ScrollTimerTick(HWND window, UINT, UINT_PTR id, DWORD) {
    KillTimer(window, id);
    for (const EdgeTimer& e : kEdges) {
        if (e.timer != id) continue;
        int32_t step = 0;
        if (!EdgeScrollStep(window, e.edge, &step)) return;
        SetScrollBarsShown(window, true);
        if (!A.edgeScroll && !A.middleScroll) return;
        // Reached with edge scrolling off only if middle scrolling is on. In that state the edges
        // may scroll only while the marker is up.
        if (A.edgeOnlyWithMarker && !Marker && !A.edgeScroll) return;
        // MAKELPARAM keeps 16 bits of each value, the mark low and the step high. Posting rather
        // than sending lets the tick return before the scroll is handled.
        PostMessageW(window, e.message, e.code, MAKELPARAM(e.marker, step));
        SetTimer(window, id, Period(), ScrollTimerTick);
        return;
    }
}

void CALLBACK HideScrollBarsTick(HWND window, UINT, UINT_PTR, DWORD) {
    KillTimer(window, kTimerHideScrollBars);
    SetScrollBarsShown(window, false);
}

}  // namespace

LRESULT CALLBACK AutoScrollWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Loaded when the first marker is created and kept for later ones; if loading failed, the next
    // creation tries again.
    static HICON icon = nullptr;
    switch (message) {
        case WM_CREATE:
            if (!icon)
                icon = static_cast<HICON>(
                    LoadImageW(DisplayInstance(), MAKEINTRESOURCEW(kIconMarker), IMAGE_ICON, 24, 24, 0));
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            RECT r;
            GetClientRect(hwnd, &r);
            HBRUSH brush = CreateSolidBrush(kMarkerColour);
            // The fill uses the layered window's colour key, so the background is see-through and
            // just the icon remains visible.
            FillRect(dc, &r, brush);
            DeleteObject(brush);
            if (icon) DrawIconEx(dc, 0, 0, icon, 24, 24, 0, nullptr, DI_NORMAL);
            EndPaint(hwnd, &ps);
            return 0;
        }
        default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT CALLBACK PanningIconWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && reinterpret_cast<HWND>(lParam) == PanningButton && PanningButton) {
        if (A.middleScrollWindow) DestroyAutoScrollMarker();
        const bool was = A.edgeScroll != 0;
        A.edgeScroll = !was;
        // Switching edge scrolling off leaves it available to the marker alone. Switching it on
        // does not reset this flag, which ScrollTimerTick ignores while edgeScroll is set.
        if (was) A.edgeOnlyWithMarker = 1;
        ClearEnds();
        // The scroll timers run on the main window.
        if (HWND main = MainHwnd()) KillScrollTimers(main);
        KillScrollTimers(hwnd);
        if (HICON icon = LoadEdgeIcon(A.edgeScroll != 0))
            SendMessageW(PanningButton, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon));
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool AutoScrollMarkerShown() { return Marker != nullptr; }

void ClearAutoScrollDismissed() { Dismissed = false; }

void DestroyAutoScrollMarker() {
    if (Marker) DestroyWindow(Marker);
    Marker = nullptr;
}

// With withMarker set, a visible marker also counts as dismissed. Without it the marker stays and
// only the timers and end flags are reset, so a later mouse move can resume scrolling.
void StopAutoScroll(HWND window, bool withMarker) {
    if (withMarker && Marker) {
        Dismissed = true;
        if (A.middleScrollWindow) DestroyAutoScrollMarker();
    }
    ClearEnds();
    KillScrollTimers(window);
}

// Returns true when the press was used up by an earlier dismissal or when creating the marker was
// attempted, even if that failed; false when no marker is wanted here.
bool StartMiddleButtonAutoScroll(HWND window) {
    if (Dismissed) {
        Dismissed = false;
        return true;
    }
    POINT pointer;
    GetCursorPos(&pointer);
    RECT r;
    GetWindowRect(window, &r);
    // The pointer must be strictly inside the window's outer rectangle: with left 0 and right 800,
    // x from 1 to 798 passes. An existing marker or a scaled display also refuses.
    if (Marker || !(pointer.x > r.left && pointer.x < r.right - 1 && pointer.y > r.top && pointer.y < r.bottom - 1) ||
        !A.middleScroll || AppliedSettings.scalingMode != 0)
        return false;
    // Centres the 24-pixel icon on the pointer. EdgeScrollStep later derives the scroll centre
    // from this point.
    Anchor = POINT{pointer.x - 12, pointer.y - 12};
    if (!A.middleScrollWindow) return false;
    Marker = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW, L"Orvane Auto Scroll Window",
                             L"Orvane Auto Scroll Window", WS_POPUP | WS_VISIBLE, Anchor.x, Anchor.y, 25, 25, window,
                             nullptr, DisplayInstance(), nullptr);
    if (!Marker) {
        LogPrint(LOG_ERROR, "Auto-scroll marker: CreateWindowEx failed: %d\n", int(GetLastError()));
        return true;
    }
    InvalidateRect(Marker, nullptr, TRUE);
    SetLayeredWindowAttributes(Marker, kMarkerColour, 100, LWA_COLORKEY);
    // Creating a visible popup can activate it, so the focus is put back on the window that
    // scrolls.
    SetFocus(window);
    UpdateWindow(Marker);
    return true;
}

void EdgeScrollOnMouseMove(HWND window) {
    if (AppliedSettings.scalingMode != 0 || WindowMode.load() != 0) return;
    SCROLLINFO h{}, v{};
    // The results are not tested: both structures start zeroed, so a missing bar counts as
    // position 0 with an empty range.
    ReadBar(window, true, &h);
    ReadBar(window, false, &v);
    RECT client;
    GetClientRect(window, &client);
    for (const EdgeTimer& e : kEdges) {
        int32_t step = 0;
        if (!EdgeScrollStep(window, e.edge, &step)) continue;
        if (PanningButton) {
            S.cornerBottomRight = S.cornerTopRight = S.cornerBottomLeft = false;
        } else if (e.edge == ScrollEdge::Right) {
            // Not yet at the right end: position 300 with page 800 and maximum 1919 gives 1100 <
            // 1919. Fully right, position 1120 gives 1920 and the flags stay.
            if (h.nPos + int(h.nPage) < h.nMax) S.cornerBottomRight = S.cornerTopRight = false;
            if (h.nPos <= 0) S.cornerBottomLeft = false;
        } else if (e.edge == ScrollEdge::Left) {
            if (client.right <= RootWidth() && h.nPos >= 0) S.cornerTopRight = S.cornerBottomRight = false;
        } else if (e.edge == ScrollEdge::Top) {
            if (v.nPos > 0) S.cornerBottomRight = false;
        }
        SetScrollBarsShown(window, true);
        // Setting an armed timer again replaces it and restarts its period, so repeated moves
        // never stack up timers.
        SetTimer(window, e.timer, Period(), ScrollTimerTick);
    }
}

void SetAutoScrollReference(int32_t x, int32_t y) { Reference = POINT{x, y}; }

// Scrolls at once instead of through the timers. EdgeLineSteps receives the reference point and
// may change it, so it is stored back for the next call. Returns 0 only if the horizontal bar
// cannot be read.
int AutoScrollAtEdge(void* native) {
    HWND window = static_cast<HWND>(native);
    SCROLLINFO info{};
    if (!ReadBar(window, true, &info)) return 0;
    POINT pointer{};
    GetCursorPos(&pointer);
    ScreenToClient(window, &pointer);
    RECT r{};
    GetClientRect(window, &r);
    LineStep steps[2];
    int32_t refX = Reference.x, refY = Reference.y;
    const int n = EdgeLineSteps(pointer.x, pointer.y, MonitorRect{r.left, r.top, r.right, r.bottom}, &refX, &refY,
                                steps);
    Reference = POINT{refX, refY};
    for (int i = 0; i < n; ++i)
        PostMessageW(window, steps[i].vertical ? WM_VSCROLL : WM_HSCROLL, WPARAM(steps[i].code),
                     LPARAM(steps[i].lParam));
    if (n) SetScrollBarsShown(window, true);
    UpdateWindow(window);
    return 1;
}

// Calling this again before the delay has passed restarts the countdown; the tick hides the bars
// once and removes the timer.
void StartHideScrollBarsTimer(HWND window, UINT delay) {
    SetTimer(window, kTimerHideScrollBars, delay, HideScrollBarsTick);
}

void CreatePanningIcon(HWND window) {
    if (PanningButton) return;
    HICON icon = LoadEdgeIcon(A.edgeScroll != 0);
    if (!icon) return;
    // This window is never shown. It owns the button and so receives its WM_COMMAND in
    // PanningIconWndProc. It survives a failed button creation and is reused by the next attempt.
    if (!PanningWindow) {
        PanningWindow = CreateWindowExW(WS_EX_TOOLWINDOW, L"Orvane Panning Icon Window", L"Orvane Panning Icon Window",
                                        WS_POPUP, 0, 0, 18, 18, window, nullptr, DisplayInstance(), nullptr);
        if (!PanningWindow) return;
    }
    RECT r;
    GetWindowRect(window, &r);
    PanningButton = CreateWindowExW(
        0, L"BUTTON", nullptr, WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN | BS_CENTER | BS_ICON,
        r.right - GetSystemMetrics(SM_CXVSCROLL) - 1, r.bottom - GetSystemMetrics(SM_CXHSCROLL) - 1, 18, 18,
        PanningWindow, nullptr, DisplayInstance(), nullptr);
    if (!PanningButton) {
        LogPrint(LOG_ERROR, "Failed to created Panning Toggle Icon window, ret = %d\n", int(GetLastError()));
        return;
    }
    SendMessageW(PanningButton, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon));
    CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_BALLOON | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                    CW_USEDEFAULT, CW_USEDEFAULT, PanningWindow, nullptr, DisplayInstance(), nullptr);
    SetFocus(window);
    // Shows the button without activating it, so the focus just given to the main window stays
    // there.
    ShowWindow(PanningButton, SW_SHOWNA);
    UpdateWindow(PanningButton);
}

void MovePanningButton(HWND window) {
    if (!PanningButton) return;
    RECT r;
    GetWindowRect(window, &r);
    int32_t b = 0, c = 0;
    StyleFrameMetrics(DWORD(GetWindowLongW(window, GWL_STYLE)), r, &b, &c);
    SetWindowPos(PanningButton, nullptr, r.right - b - GetSystemMetrics(SM_CXVSCROLL) - 1,
                 r.bottom - b - GetSystemMetrics(SM_CXHSCROLL) - 1, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void DestroyPanningIcon() {
    // The button goes before its owner, because destroying the owner would destroy the button too
    // and leave a dead handle to pass on.
    if (PanningButton) DestroyWindow(PanningButton);
    if (PanningWindow) DestroyWindow(PanningWindow);
    PanningButton = PanningWindow = nullptr;
}

}  // namespace kvlc::display
