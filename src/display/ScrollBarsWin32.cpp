// Win32: the main window's scroll bars (its own or two separate controls) kept consistent with the
// root and client sizes, scrolling, the size limits of WM_GETMINMAXINFO and the root that follows
// the client area in scaling mode 2. Notifier thread.
#include "display/MainWindowWin32.h"

#include <algorithm>
#include <cmath>

#include "display/DisplayNative.h"
#include "display/DisplayServices.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/MainWindow.h"
#include "display/MonitorLayout.h"
#include "display/WatermarkOverlay.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"

namespace kvlc::display {

namespace {

MainWindowStateRecord& S = MainWindowState;

bool HasScrollStyle(HWND window) { return (GetWindowLongW(window, GWL_STYLE) & (WS_HSCROLL | WS_VSCROLL)) != 0; }

// The bar's own scroll bar (styles 0 and 1) or its control (style 2).
HWND BarHolder(HWND window, int bar, int* which) {
    // Style 2 passes the control's own handle with SB_CTL, which may be null before the controls
    // exist. ReadBar and WriteBar test for that.
    if (S.scrollBarStyle == 2) {
        *which = SB_CTL;
        return static_cast<HWND>(bar == SB_HORZ ? S.hScrollControl : S.vScrollControl);
    }
    *which = bar;
    return window;
}

// Fills the structure's size and mask itself, so callers may pass an empty one. SIF_ALL includes
// the 32-bit track position that ScrollRoot needs during a thumb drag.
bool ReadBar(HWND window, int bar, SCROLLINFO* info) {
    int which;
    HWND holder = BarHolder(window, bar, &which);
    info->cbSize = sizeof *info;
    info->fMask = SIF_ALL;
    return holder && GetScrollInfo(holder, which, info);
}

// Windows limits the position to nMax - (nPage - 1), so what is written may not be what the bar
// keeps. With nMax 1023 and nPage 800 the largest position is 224; callers read it back with
// ReadPosition.
void WriteBar(HWND window, int bar, const ScrollState& state) {
    int which;
    HWND holder = BarHolder(window, bar, &which);
    if (!holder) return;
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    info.nMin = 0;
    info.nMax = state.max;
    // A negative page would turn into a huge unsigned number, so it is raised to 0 before the
    // cast.
    info.nPage = UINT(std::max(0, state.page));
    info.nPos = state.pos;
    SetScrollInfo(holder, which, &info, TRUE);
}

// A bar that is absent or cannot be read counts as position 0.
int ReadPosition(HWND window, int bar) {
    SCROLLINFO info{};
    return ReadBar(window, bar, &info) ? info.nPos : 0;
}

// Hides the window's own bars and both controls whatever the style is, so nothing stays visible
// after a style change.
void HideBars(HWND window) {
    ShowScrollBar(window, SB_BOTH, FALSE);
    if (S.hScrollControl) ShowWindow(static_cast<HWND>(S.hScrollControl), SW_HIDE);
    if (S.vScrollControl) ShowWindow(static_cast<HWND>(S.vScrollControl), SW_HIDE);
}

// End and corner flags of the horizontal bar for a position.
void HorizontalEnds(HWND window, const SCROLLINFO& info, int position) {
    // At the minimum there is nothing left to scroll to, so the repeating left scroll stops.
    if (info.nMin >= position) KillTimer(window, kTimerScrollLeft);
    // The last visible unit is position + page - 1. With maximum 1023 and page 800, position 224
    // gives 1023 and counts as the end, while 223 does not.
    if (position + int(info.nPage) - 1 >= info.nMax) {
        KillTimer(window, kTimerScrollRight);
        S.hAtEnd = true;
        // A corner needs both axes at their ends. The vertical half comes from the flags
        // VerticalEnds last stored.
        S.cornerBottomRight = S.vAtEnd;
        S.cornerTopRight = S.vAtStart;
    } else {
        S.hAtEnd = false;
    }
    if (position <= 0) {
        KillTimer(window, kTimerScrollRight);
        S.hAtStart = true;
        S.cornerBottomLeft = S.vAtEnd;
    } else {
        S.hAtStart = false;
    }
}

// Mirror of HorizontalEnds: it combines its own result with the horizontal flags stored by the
// last call there, so both must see each position change for the corners to agree.
void VerticalEnds(HWND window, const SCROLLINFO& info, int position) {
    if (info.nMin >= position) KillTimer(window, kTimerScrollUp);
    if (position + int(info.nPage) - 1 >= info.nMax) {
        KillTimer(window, kTimerScrollDown);
        S.vAtEnd = true;
        S.cornerBottomRight = S.hAtEnd;
        S.cornerBottomLeft = S.hAtStart;
    } else {
        S.vAtEnd = false;
    }
    if (position <= 0) {
        KillTimer(window, kTimerScrollDown);
        S.vAtStart = true;
        S.cornerTopRight = S.hAtEnd;
    } else {
        S.vAtStart = false;
    }
}

// Rounds to the nearest pixel: 1001 at 0.75 is 750.75 and becomes 751.
int32_t Scaled(int32_t extent, double scale) { return int32_t(std::floor(extent * scale + 0.5)); }

}  // namespace

// Decides whether bars are needed, writes their range and position, then moves the root's origin
// to match. The result says whether bars are shown in the end; S.scrollBarsShown, the wish, is
// only read. With resized set and bars present, the fit test counts the space the bars take.
bool UpdateScrollBars(HWND window, bool resized) {
    RECT client;
    GetClientRect(window, &client);
    const int hThick = GetSystemMetrics(SM_CXHSCROLL), vThick = GetSystemMetrics(SM_CYVSCROLL);
    if (S.hScrollControl && S.vScrollControl) {
        // The two controls leave the corner square free. In an 800 x 600 client with thickness 17,
        // the horizontal one is 783 wide at y = 583 and the vertical one 583 high at x = 783.
        MoveWindow(static_cast<HWND>(S.hScrollControl), 0, client.bottom - hThick, client.right - hThick, hThick, TRUE);
        MoveWindow(static_cast<HWND>(S.vScrollControl), client.right - vThick, 0, vThick, client.bottom - vThick, TRUE);
    }
    const int32_t rootW = RootWidth(), rootH = RootHeight();
    // Without a root there is no range to compute; this leaves before the update flag is set, so
    // nothing has to be undone.
    if (!rootW) return false;
    // Showing or hiding bars changes the client area and can send WM_SIZE in the middle of this
    // function. The flag marks that time and must be cleared on the way out.
    S.inScrollUpdate = true;
    bool shown = S.scrollBarsShown;
    const int32_t sw = Scaled(rootW, DisplayScale.scaleX), sh = Scaled(rootH, DisplayScale.scaleY);
    if (HasScrollStyle(window) && resized) {
        // The client size excludes visible bars, so their thickness is added back. A 783 x 583
        // client with bars of 17 can hold an 800 x 600 root; without the addition each bar would
        // keep the other one needed.
        if (GetSystemMetrics(SM_CXVSCROLL) + S.clientWidth >= sw &&
            GetSystemMetrics(SM_CYHSCROLL) + S.clientHeight >= sh) {
            shown = false;
            if (S.rootHeldAtMinimum) {
                S.inScrollUpdate = false;
                // Carries the client size as it will be once the bars are gone. It is posted, so
                // it is handled after this update has finished.
                PostMessageW(window, WM_SIZE, SIZE_RESTORED,
                             MAKELPARAM(S.clientWidth + GetSystemMetrics(SM_CXVSCROLL),
                                        S.clientHeight + GetSystemMetrics(SM_CYHSCROLL)));
                S.inScrollUpdate = true;
            }
        }
    } else if ((S.clientWidth >= sw && S.clientHeight >= sh) || S.fullScreenOn) {
        shown = false;
    }
    if (S.scrollBarStyle == 1 && !AutoScrollMarkerShown() &&
        (S.cornerBottomRight || S.cornerTopRight || S.cornerBottomLeft))
        HideBars(window);
    if (shown) {
        if (S.scrollBarStyle != 2) ShowScrollBar(window, SB_BOTH, TRUE);
        // Styles 1 and 2 start a four-second timer with each update that shows the bars; style 0
        // has none.
        if (S.scrollBarStyle != 0) StartHideScrollBarsTimer(window, 4000);
        if (S.scrollBarStyle == 2) {
            ShowWindow(static_cast<HWND>(S.hScrollControl), SW_SHOWNA);
            ShowWindow(static_cast<HWND>(S.vScrollControl), SW_SHOWNA);
        }
        // The bars just shown have taken part of the client area, so the size is read again before
        // the page sizes are computed from it.
        GetClientRect(window, &client);
        S.clientWidth = client.right;
        S.clientHeight = client.bottom;
        WriteBar(window, SB_VERT,
                 ScrollRange(rootH, S.clientHeight, DisplayScale.inverseY, S.scrollBarStyle, vThick, S.scrollY));
        WriteBar(window, SB_HORZ,
                 ScrollRange(rootW, S.clientWidth, DisplayScale.inverseX, S.scrollBarStyle, hThick, S.scrollX));
        // Windows may have limited the position, so the stored offset is taken from the bar. An
        // offset of 300 where the largest position is 224 becomes 224 here.
        S.scrollX = ReadPosition(window, SB_HORZ);
        S.scrollY = ReadPosition(window, SB_VERT);
        if (!S.placing && S.clientWidth && S.clientHeight) {
            if (S.scrollBarStyle != 2) CreatePanningIcon(window);
            MovePanningButton(window);
        }
    } else {
        // Read before HideBars, and kept for an axis only while the scaled root is larger than the
        // client there. An axis that fits goes back to 0.
        const int x = ReadPosition(window, SB_HORZ), y = ReadPosition(window, SB_VERT);
        S.scrollX = S.clientWidth < sw ? x : 0;
        S.scrollY = S.clientHeight < sh ? y : 0;
        DestroyPanningIcon();
        if (S.scrollBarStyle != 2) {
            SCROLLINFO info{};
            if (ReadBar(window, SB_HORZ, &info)) HorizontalEnds(window, info, info.nPos);
            HideBars(window);
        } else {
            HideBars(window);
        }
        // Style 0 does not keep an offset without bars, even if the root is still larger than the
        // client.
        if (S.scrollBarStyle == 0) S.scrollX = S.scrollY = 0;
    }
    // Both branches end here, so the root's origin follows the final offsets and client size.
    SetRootWindowOrigin(S.scrollX, S.scrollY, S.clientWidth, S.clientHeight);
    S.inScrollUpdate = false;
    return shown;
}

// Bars are possible only in a window, with scaling mode 0 or with mode 2 while the root is held at
// its minimum. Otherwise the request is dropped and the bars are hidden.
void SetScrollBarsShown(HWND window, bool shown) {
    const int32_t scaling = AppliedSettings.scalingMode;
    if (!S.fullScreenOn && (scaling == 0 || (scaling == 2 && S.rootHeldAtMinimum))) {
        RECT client;
        GetClientRect(window, &client);
        // UpdateScrollBars compares the root with these stored sizes, so they are refreshed before
        // the call.
        S.clientWidth = client.right;
        S.clientHeight = client.bottom;
        S.scrollBarsShown = shown;
        UpdateScrollBars(window, true);
    } else {
        S.scrollBarsShown = false;
        HideBars(window);
    }
    UpdateClientMenuState(window);
}

// Handles one scroll request for one axis: it computes the target, lets the bar limit it, then
// moves the picture by the real difference. Returns 1 when the bar cannot be read and 0 otherwise.
LRESULT ScrollRoot(HWND window, int bar, int code, LPARAM lParam) {
    if (HWND toolbar = static_cast<HWND>(FullScreenToolbarWindow())) InvalidateRect(toolbar, nullptr, TRUE);
    SCROLLINFO info{};
    if (!ReadBar(window, bar, &info)) return 1;
    ScrollState state;
    state.min = info.nMin;
    state.max = info.nMax;
    state.page = int32_t(info.nPage);
    state.pos = info.nPos;
    state.trackPos = info.nTrackPos;
    // Dragging the thumb starts the four seconds anew, so the bars do not vanish under the mouse.
    if (code == SB_THUMBTRACK && S.scrollBarStyle != 0) StartHideScrollBarsTimer(window, 4000);
    const int32_t target = ScrollTarget(state, code, int64_t(lParam));
    int which;
    HWND holder = BarHolder(window, bar, &which);
    SCROLLINFO pos{};
    pos.cbSize = sizeof pos;
    pos.fMask = SIF_POS;
    pos.nPos = target;
    SetScrollInfo(holder, which, &pos, TRUE);
    // The bar may have limited the target, so the position it really took is the one used from
    // here on.
    const int32_t now = ReadPosition(window, bar);
    int32_t& stored = bar == SB_HORZ ? S.scrollX : S.scrollY;
    const int32_t before = stored;
    stored = now;
    // At the end of the range the position does not change, and the window is neither scrolled nor
    // repainted.
    if (now != before && (HasScrollStyle(window) || S.scrollBarStyle == 2)) {
        // The origin must change before UpdateWindow below, because that call paints the uncovered
        // strip at once.
        SetRootWindowOrigin(S.scrollX, S.scrollY, S.clientWidth, S.clientHeight);
        // Content moves against the position: going from 100 to 130 gives -30 and shifts the
        // picture 30 pixels left.
        const int delta = before - now;
        if (bar == SB_HORZ)
            ScrollWindow(window, delta, 0, nullptr, nullptr);
        else
            ScrollWindow(window, 0, delta, nullptr, nullptr);
        UpdateWindow(window);
        // GDI batches drawing calls; flushing puts the scrolled picture on screen now and not with
        // a later call.
        GdiFlush();
    }
    if (bar == SB_HORZ)
        HorizontalEnds(window, info, now);
    else if (S.scrollBarStyle != 2)
        VerticalEnds(window, info, now);
    // The watermark stays over the client area (scrolling moved the child windows).
    if (SettingsGetInt("WatermarkShow", 0))
        if (HWND overlay = static_cast<HWND>(GetOverlayWindow(window))) {
            RECT r;
            GetWindowRect(overlay, &r);
            // The overlay's screen corner is turned into client coordinates, where anything but
            // (0, 0) means that it was moved along.
            POINT origin{r.left, r.top};
            ScreenToClient(window, &origin);
            if (origin.x != 0 || origin.y != 0)
                SetWindowPos(overlay, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
    return 0;
}

bool FramedRootFitsDisplay(HWND window) {
    if (AppliedSettings.scalingMode != 0) return false;
    RECT r;
    GetWindowRect(window, &r);
    int32_t b = 0, c = 0;
    StyleFrameMetrics(DWORD(GetWindowLongW(window, GWL_STYLE)), r, &b, &c);
    const MonitorRect d = GetSessionDisplayRect();
    return RootWidth() + 2 * b <= d.width() || RootHeight() + 2 * b + c <= d.height();
}

// Returns true when the windowed state applies, even if the window needed no move; false means
// that a precondition failed.
bool RestoreWindowedPlacement() {
    HWND window = MainHwnd();
    if (!window || S.fullScreenOn || AppliedSettings.scalingMode != 0 || !FramedRootFitsDisplay(window)) return false;
    // A minimised window reports a rectangle off the screen, so it is restored before its
    // rectangle is read.
    if (IsIconic(window)) ShowWindow(window, SW_SHOWNORMAL);
    RECT r;
    GetWindowRect(window, &r);
    const MonitorRect& want = S.restoreRect;
    // Not while a display control's restore of the placement settles (timer 23).
    if ((r.left != want.left || r.top != want.top || r.right != want.right || r.bottom != want.bottom) &&
        want.width() > 0 && want.height() > 0 && !FullScreenFields.restorePending)
        MoveWindow(window, want.left, want.top, want.width(), want.height(), TRUE);
    return true;
}

// Demands exact equality with the full monitor, not the work area: a 1920 x 1080 root on a 1920 x
// 1080 monitor fits, a 1280 x 720 one does not. HandleGetMinMaxInfo uses the result.
void CheckRootFitsMonitor(HWND window) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &mi);
    S.rootFitsMonitor = RootWidth() == mi.rcMonitor.right - mi.rcMonitor.left &&
                        RootHeight() == mi.rcMonitor.bottom - mi.rcMonitor.top;
}

void ComputeAspectSize(HWND window) {
    if (AppliedSettings.scalingMode != 1 || !AppliedSettings.aspectRatio) return;
    // A window outside all monitors yields null here, and the aspect size computed earlier stays
    // as it was.
    HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONULL);
    if (!monitor) return;
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(monitor, &mi);
    AspectSizeIn(mi.rcWork.right - mi.rcWork.left, mi.rcWork.bottom - mi.rcWork.top, RootGeometry.windowWidth,
                 RootGeometry.windowHeight, &S.aspectWidth, &S.aspectHeight);
}

namespace {

// The frame of the geometry's style without WS_MINIMIZE: its even horizontal part and the caption.
void WindowFrame(int32_t* horizontal, int32_t* captionExtra) {
    // An empty rectangle grown by AdjustWindowRect is the frame alone. If it becomes (-8, -31, 8,
    // 8), the frame is 16 wide and 39 high, which gives horizontal 16 and captionExtra 23.
    RECT r{0, 0, 0, 0};
    AdjustWindowRect(
        &r, DWORD(RootGeometry.windowStyle ? RootGeometry.windowStyle : WS_OVERLAPPEDWINDOW) & ~DWORD(WS_MINIMIZE),
        FALSE);
    *horizontal = (r.right - r.left) & ~1;
    *captionExtra = (r.bottom - r.top) - (r.right - r.left);
}

// Window size for the root at the current scale (nothing in full screen or when the root has the
// configured size).
void ComputeWindowedSize() {
    RootGeometryRecord& g = RootGeometry;
    if (S.fullScreenOn || (g.rootWidth == RootWidth() && g.rootHeight == RootHeight())) return;
    int32_t f, extra;
    WindowFrame(&f, &extra);
    // A 1024 x 768 root at scale 1 with f = 16 and extra = 23 gives a window of 1040 x 807.
    g.windowWidth = f + int32_t(std::floor(RootWidth() * DisplayScale.scaleX + 0.5));
    g.windowHeight = f + int32_t(std::floor(RootHeight() * DisplayScale.scaleY + 0.5)) + extra;
    // HandleGetMinMaxInfo takes its largest size from this pair, while ComputeAspectSize uses
    // windowWidth and windowHeight.
    g.windowSizeWidth = g.windowWidth;
    g.windowSizeHeight = g.windowHeight;
}

}  // namespace

// Changes only the limits that the scaling mode calls for; fields left alone keep the values
// Windows filled in. The order matters, since later steps replace limits set by earlier ones.
void HandleGetMinMaxInfo(HWND window, MINMAXINFO* info) {
    const int32_t scaling = AppliedSettings.scalingMode;
    if (!S.fullScreenOn) {
        // A freely stretched root fits a window of any size, so no limit is set.
        if (scaling == 1 && !AppliedSettings.aspectRatio) return;
        if (scaling == 2) {
            int32_t f, extra;
            WindowFrame(&f, &extra);
            const bool limits = AppliedSettings.minimumSize != 0;
            // With f = 16 and extra = 23 the smallest window is 816 x 639, or 216 x 239 when both
            // limits are on.
            info->ptMinTrackSize.x = f + (limits && AppliedSettings.widthLimit ? 200 : 800);
            info->ptMinTrackSize.y = f + (limits && AppliedSettings.heightLimit ? 200 : 600) + extra;
            return;
        }
    }
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    if (work.left != S.workAreaOriginX || work.top != S.workAreaOriginY) {
        // A moved work area is only recorded; the next call applies the limits.
        S.workAreaOriginX = work.left;
        S.workAreaOriginY = work.top;
        return;
    }
    // Refreshes the geometry first, because the track limits and the aspect size below are both
    // taken from it.
    ComputeWindowedSize();
    const RootGeometryRecord& g = RootGeometry;
    if (!S.fullScreenOn && scaling == 0) info->ptMaxTrackSize = POINT{g.windowSizeWidth, g.windowSizeHeight};
    ComputeAspectSize(window);
    if (scaling != 1) info->ptMaxTrackSize = POINT{g.windowSizeWidth, g.windowSizeHeight};
    if (scaling == 1 && S.aspectWidth && S.aspectHeight) {
        if (AppliedSettings.aspectRatio) {
            info->ptMaxSize = POINT{S.aspectWidth, S.aspectHeight};
            // Clearing the width uses the size up, as the test above needs both values. The next
            // call has to compute it again.
            S.aspectWidth = 0;
            // Only the exact pair -8, -8 is moved to the corner; any other maximised position is
            // kept.
            if (info->ptMaxPosition.x == -8 && info->ptMaxPosition.y == -8) info->ptMaxPosition = POINT{0, 0};
        }
        return;
    }
    if (scaling != 1) {
        if (S.fullScreenOn) {
            // Equal smallest and largest sizes keep the user from resizing the full-screen window.
            info->ptMinTrackSize = info->ptMaxTrackSize;
        } else {
            RECT r;
            GetWindowRect(window, &r);
            int32_t b = 0, c = 0;
            StyleFrameMetrics(DWORD(GetWindowLongW(window, GWL_STYLE)), r, &b, &c);
            info->ptMinTrackSize.y = AspectHeightForWidth(b, c, info->ptMinTrackSize.x, info->ptMinTrackSize.y);
        }
    }
    // Full screen wanted but the root does not fit the monitor: the window may grow to the
    // full-screen size with its frame.
    if (scaling == 0 && FullScreenFields.fullScreenWanted && !S.fullScreenOn && !S.rootFitsMonitor) {
        RECT r;
        GetWindowRect(window, &r);
        int32_t b = 0, c = 0;
        // The style is taken without WS_MAXIMIZE to get the frame of a normal window. For 1920 x
        // 1080 with b = 8 and c = 23 the limit becomes 1936 x 1119, replacing the one set above.
        StyleFrameMetrics(DWORD(GetWindowLongW(window, GWL_STYLE)) & ~DWORD(WS_MAXIMIZE), r, &b, &c);
        info->ptMaxTrackSize = POINT{g.fsWidth + 2 * b, g.fsHeight + 2 * b + c};
    }
}

namespace {
// True while ResizeRootToWindow has put style 0 in place of the chosen scroll bar style.
bool ScrollOverride = false;
// Holds the chosen style and has meaning only while ScrollOverride is true.
int32_t SavedScrollBarStyle = 0;
}  // namespace

// Lets the root follow the client size, but holds it at the configured minimum and shows ordinary
// scroll bars when the window gets smaller. Growing past the limit gives back the earlier bar
// style.
void ResizeRootToWindow(int32_t width, int32_t height) {
    HWND window = MainHwnd();
    const AppliedSettingsRecord& a = AppliedSettings;
    if (a.minimumSize) {
        if (width < a.widthLimit || height < a.heightLimit) {
            // Set before SetScrollBarsShown is called, which in scaling mode 2 refuses bars unless
            // this flag is on.
            S.rootHeldAtMinimum = true;
            // Entered once per hold. A second small size would otherwise save the temporary style
            // 0 over the chosen one.
            if (!ScrollOverride) {
                S.scrollX = S.scrollY = 0;
                ScrollOverride = true;
                SavedScrollBarStyle = S.scrollBarStyle;
                S.scrollBarStyle = 0;
                if (window) SetScrollBarsShown(window, true);
            }
        } else if ((width + S.scrollX >= a.widthLimit || height + S.scrollY >= a.heightLimit) && S.rootHeldAtMinimum) {
            // The size passed in excludes visible bars. They are about to go, so their thickness
            // is added for the root to fill the whole client area.
            if (window && HasScrollStyle(window)) {
                width += GetSystemMetrics(SM_CXVSCROLL);
                height += GetSystemMetrics(SM_CXHSCROLL);
            }
            S.scrollBarsShown = false;
            // Cleared before the bars are hidden, since that can send WM_SIZE at once and a nested
            // call must not release the hold twice.
            S.rootHeldAtMinimum = false;
            if (window) ShowScrollBar(window, SB_BOTH, FALSE);
            S.scrollBarStyle = SavedScrollBarStyle;
            S.scrollX = S.scrollY = 0;
            ScrollOverride = false;
        }
    }
    if (ApplyRootFollowSize(width, height) && S.rootHeldAtMinimum && window)
        SetTimer(window, kTimerRootMinimum, 200, RestoreScrollBarsTimer);
}

// Runs once, after a root held at its minimum was resized, and brings the bars back if the window
// is still too small.
void CALLBACK RestoreScrollBarsTimer(HWND window, UINT, UINT_PTR, DWORD) {
    KillTimer(window, kTimerRootMinimum);
    RECT r;
    GetClientRect(window, &r);
    // The window may have grown during the delay; once both limits are met no bars are needed.
    if (r.right >= AppliedSettings.widthLimit && r.bottom >= AppliedSettings.heightLimit) return;
    SetScrollBarsShown(window, true);
    // The style is read after SetScrollBarsShown, which may have left a bar out. Both are forced
    // on if either is missing.
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    if ((style & (WS_HSCROLL | WS_VSCROLL)) != (WS_HSCROLL | WS_VSCROLL)) ShowScrollBar(window, SB_BOTH, TRUE);
}

}  // namespace kvlc::display

// Gives the main window the frame needed for a client area of this size and keeps its upper left
// corner at the geometry's rectangle. It does nothing outside scaling mode 0 or in full screen.
void ResizeMainWindowClient(int32_t width, int32_t height) {
    using namespace kvlc::display;
    HWND window = MainHwnd();
    if (!window || WindowMode.load() != 0 || S.fullScreenOn || AppliedSettings.scalingMode != 0) return;
    // SW_RESTORE alone could turn a minimised window back into a maximised one. Maximising first
    // makes the restore end in the normal state, which the move below needs.
    ShowWindow(window, SW_MAXIMIZE);
    ShowWindow(window, SW_RESTORE);
    const MonitorRect& at = RootGeometry.windowRect;
    const RECT r{at.left, at.top, at.right, at.bottom};
    int32_t b = 0, c = 0;
    StyleFrameMetrics(DWORD(GetWindowLongW(window, GWL_STYLE)) & ~DWORD(WS_MINIMIZE), r, &b, &c);
    // For an 800 x 600 client with b = 8 and c = 23 the window becomes 816 x 639.
    MoveWindow(window, at.left, at.top, width + 2 * b, height + 2 * b + c, TRUE);
}
