// Win32: the main window "ZelMainWindow" and its companions (the virtual root of the multiple-window
// modes and the hidden helper window): their creation and placement when the server makes the root
// of screen 0, and the window procedure that turns the main window's messages into placement,
// scrolling, painting, input for the server and session actions. Notifier thread only.
#include "display/MainWindowWin32.h"

#include <dwmapi.h>
#include <windowsx.h>
#include <wtsapi32.h>

#include <array>
#include <climits>
#include <vector>
#include <string>

#include "display/CursorNative.h"
#include "display/DesktopOwner.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/DisplayServices.h"
#include "display/DragAndDrop.h"
#include "display/Ime.h"
#include "display/MainWindow.h"
#include "display/MonitorLayout.h"
#include "display/MonitorOrder.h"
#include "display/TopLevelFocus.h"
#include "display/WatermarkOverlay.h"
#include "display/WindowModeSwitch.h"
#include "display/XWindows.h"
#include "display/XWindowsWin32.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Privates.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "display/FullScreen.h"
#include "display/Ime.h"
#include "display/FullScreenToolbar.h"
#include "display/KeyboardMessages.h"
#include "platform/Spaceball.h"
#include "shell/AppResources.h"
#include "shell/DesktopCommands.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/SessionTitle.h"
#include "shell/WindowGeometry.h"
#include "shell/ZelDesktop.h"
#include "shell/ZelInputState.h"
#include "transfer/ClipboardBridge.h"
#include "transfer/FileTransferDialog.h"

namespace kvlc::display {

bool MaximizeToFullScreen = false;

namespace {

MainWindowStateRecord& S = MainWindowState;

// State of the window procedure alone.
struct ProcedureState {
    LPARAM lastMoveParam = -1;
    int32_t lastMotionX = -9000, lastMotionY = INT_MAX;
    bool captionPress = false;
    bool closing = false;
    bool keepZOrderOnce = false;
    int32_t aspectDragState = 0;  // FollowRootAspect's state while a resize keeps the root's proportions
    bool taskbarActivation = false;
    int32_t lastClientWidth = 0, lastClientHeight = 0;
    int32_t dpiClientWidth = 0, dpiClientHeight = 0;  // the client size before a DPI change (0: none)
    HWND clipboardNext = nullptr;
} P;

bool PointerInClient(HWND window) {
    POINT p;
    RECT r;
    if (!GetCursorPos(&p) || !ScreenToClient(window, &p) || !GetClientRect(window, &r)) return false;
    return PtInRect(&r, p) != 0;
}

constexpr UINT kIdlePing = 5468;
// Another thread's closing notice: the full-screen toolbar and the scroll bars go and the window
// hides, on the window's own thread.
constexpr UINT kHideForClose = WM_APP + 0x1E1;
constexpr UINT_PTR kTimerAutoPaste = 2;
constexpr UINT kAutoPasteDelay = WM_USER + 5;  // wParam: the delay in ms
// Session-change codes of WM_WTSSESSION_CHANGE (Wine's headers lack them).
constexpr WPARAM kWtsConsoleConnect = 1, kWtsRemoteConnect = 3, kWtsSessionLogon = 5, kWtsSessionUnlock = 8;

// The dispatcher's handling of a changed local clipboard (not for a viewer).
void ClipboardChanged() {
    ZelDesktop* desktop = getDesktop();
    if (ZelDispatcher* dispatcher = desktop ? desktop->getDispatcher() : nullptr)
        if (!MainWindowState.viewer) dispatcher->clipboardChanged();
}

}  // namespace

HWND MainHwnd() { return static_cast<HWND>(S.mainWindow); }

void StyleFrameMetrics(DWORD style, const RECT& nearest, int32_t* border, int32_t* caption) {
    *border = *caption = 0;
    if (auto frame = GetMonitorPlatformHooks().frameMetrics)
        frame(style, MonitorRect{nearest.left, nearest.top, nearest.right, nearest.bottom}, border, caption);
}

void SetAppIdOnce() {
    if (S.appIdSet || !GroupTaskbarWindowsBySession) return;
    using SetAppId = HRESULT(WINAPI*)(const WCHAR*);
    HMODULE shell = GetModuleHandleW(L"shell32.dll");
    auto set = shell ? reinterpret_cast<SetAppId>(
                           reinterpret_cast<void*>(GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")))
                     : nullptr;
    if (!set) return;
    const std::u16string id = Utf8ToWide(MainWindowSessionTitle());
    if (SUCCEEDED(set(reinterpret_cast<const WCHAR*>(id.c_str())))) S.appIdSet = true;
}

namespace {

LRESULT CALLBACK HelperWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_ERASEBKGND: return 1;
        case WM_USER + 3:
            // The desktop-mouse state the menu or the settings posted (SetSendDesktopMouseToX).
            SetDesktopMouseToX(int32_t(wParam));
            return 0;
        case WM_PAINT:
        case WM_ACTIVATEAPP: return 0;
        default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// The root-geometry callback: the virtual root goes topmost to the screen's rectangle.
void MoveVirtualRoot(xs::CallbackList**, void*, void*) { MoveVirtualRootToRootRect(); }

void CreateCompanions(const MonitorRect& rootRect) {
    if (!AppliedSettings.disableVirtualRoot && WindowMode.load() != 0) {
        // It follows the root's rectangle (the list is new after a server reset).
        xs::VirtualRootMover = MoveVirtualRoot;
        if (xs::RootGeometryCallbacks || xs::CreateRootGeometryCallbacks()) xs::AddVirtualRootMoveCallback();
    }
    if (!AppliedSettings.disableVirtualRoot && WindowMode.load() != 0 && !S.virtualRoot) {
        HWND root = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOPARENTNOTIFY,
                                    L"Orvane Virtual Root Window", L"Orvane Kolvix Client", WS_POPUP, rootRect.left,
                                    rootRect.top, rootRect.width(), rootRect.height(), nullptr, nullptr,
                                    DisplayInstance(), nullptr);
        if (root) {
            HDC dc = GetDC(root);
            if (!dc) {
                DestroyWindow(root);
                root = nullptr;
            } else {
                S.virtualRoot = root;
                S.virtualRootDc = dc;
                if (AppliedSettings.hideWindowContents) SetWindowDisplayAffinity(root, WDA_MONITOR);
            }
        }
    }
    BOOL composition = FALSE;
    S.compositionEnabled = SUCCEEDED(DwmIsCompositionEnabled(&composition)) ? int32_t(composition) : 0;
    // One left from an earlier root goes; the new root's popups make their own.
    ReleaseDesktopOwner();
    if (!S.helperHwnd) {
        HWND helper = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT, L"Orvane X Window", L"X Window", WS_POPUP,
                                      0, 0, 0, 0, nullptr, nullptr, DisplayInstance(), nullptr);
        if (helper) {
            SetWindowLongPtrW(helper, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(HelperWndProc));
            S.helperHwnd = helper;
            SetDesktopMouseToX(AppliedSettings.rootMouseToX);
        }
    }
}

// Placement of the single-window mode (cases A, B and C), then the "Width"/"Height" clamp.
void PlaceSingleWindow(HWND window, int32_t rootWidth, int32_t rootHeight) {
    RootGeometryRecord& g = RootGeometry;
    WindowGeometry& saved = MainWindowGeometry;
    if (AppliedSettings.saveGeometry) saved.loadSetting();
    // A "FullScreen" setting that is on asks for full screen: a maximise enters it.
    if (!S.fullScreenOn && SettingsGetInt("FullScreen", 0)) FullScreenFields.fullScreenWanted = true;
    const RECT origin{g.windowRect.left, g.windowRect.top, g.windowRect.left + 1, g.windowRect.top + 1};
    HMONITOR monitor = MonitorFromRect(&origin, MONITOR_DEFAULTTONEAREST);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(monitor, &mi);
    int32_t b = 0, c = 0;
    StyleFrameMetrics(g.windowStyle, origin, &b, &c);
    bool first = false;
    const MainPlacement p = ComputeMainPlacement(
        rootWidth, rootHeight, saved, b, c,
        MonitorRect{mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom}, &first);
    ShowScrollBar(window, SB_BOTH, FALSE);
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    GetWindowPlacement(window, &wp);
    wp.showCmd = UINT(p.showCommand);
    wp.rcNormalPosition = RECT{p.normal.left, p.normal.top, p.normal.right, p.normal.bottom};
    if (p.hasMaxPosition) wp.ptMaxPosition = POINT{p.maxX, p.maxY};
    S.placing = true;
    SetWindowPlacement(window, &wp);
    if (!S.fullScreenOn && !AppliedSettings.saveGeometry)
        SetWindowPos(window, nullptr, g.windowRect.left, g.windowRect.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    S.placing = false;
    SetWindowRgn(window, nullptr, TRUE);
    if (S.fullScreenOn) {
        ApplyFullScreenRegion(window);
        DestroyToolbar(true);
        ShowToolbar(window);
        if (FullScreenState.onWorkArea) {
            g.windowRect.right += g.fsRect.left - g.windowRect.left;
            g.windowRect.bottom += g.fsRect.top - g.windowRect.top;
            g.windowRect.left = g.fsRect.left;
            g.windowRect.top = g.fsRect.top;
        }
        SetWindowPos(window, nullptr, g.windowRect.left, g.windowRect.top, g.windowSizeWidth, g.windowSizeHeight,
                     SWP_NOZORDER);
    }
    const int32_t scaling = AppliedSettings.scalingMode;
    if (g.cfgWidth && g.cfgHeight && scaling != 0 && !first) {
        const int32_t w = std::min(g.windowSizeWidth, g.cfgWidth + 2 * b);
        const int32_t h = std::min(g.windowSizeHeight, g.cfgHeight + 2 * b + c);
        SetWindowPos(window, nullptr, g.windowRect.left, g.windowRect.top, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
        if (scaling == 2) {
            if (AppliedSettings.minimumSize && w < AppliedSettings.widthLimit && h < AppliedSettings.heightLimit)
                ResizeRootToWindow(AppliedSettings.widthLimit + 2 * b, AppliedSettings.heightLimit + 2 * b + c);
            else
                ResizeRootToWindow(w, h);
        }
    } else if (g.cfgWidth && g.cfgHeight && scaling == 2 && first) {
        ResizeRootToWindow(saved.width, saved.height);
    }
}

// Focus follows the mouse for native frames: "MultipleWindowModeWManager" "Native" with a
// "NativeWinFocusPol" other than "SysDefault" (the first client instance only, as the settings
// applier decides); the active-window tracking to restore is the one the desktop read at its start.
void ApplyFocusPolicy(int32_t mode) {
    if (SettingsGetInt("MultipleWindowMode", 1) != 0 && !S.focusFollowsMouse &&
        SettingsGetString("MultipleWindowModeWManager", "DefaultToNative") == "Native") {
        S.focusFollowsMouse = AppliedSettings.changeActiveTracking != 0;
        S.clickFocusPolicy = AppliedSettings.focusClick != 0;
        if (ZelDesktop* desktop = getDesktop(); desktop && desktop->savedActiveTracking() >= 0)
            S.savedActiveTracking = desktop->savedActiveTracking() != 0;
    }
    if (S.focusFollowsMouse) ApplyFocusFollowsMouse(mode == 0);
}

void ApplyStatusIcon(HWND window) {
    if (SettingsGetInt("PerformanceShowIcon", 1) && !S.viewer) UpdateStatusTrayIcon(window, DesktopLoad());
}

void ApplyTrayIconSetting(HWND window) {
    if (WindowMode.load() == 0) {
        RemoveTrayIcons(window);
        return;
    }
    // 2 when absent or of another type.
    S.trayIconSetting = SettingsGetInt("ShowIconInNotificationArea", 2);
    const bool show = S.trayIconSetting == 2 ? SettingsGetInt("HideMainIcon", 0) != 0 : S.trayIconSetting != 0;
    if (show) ShowMainIcon(window, true);
}

void MakeScrollControls(HWND window) {
    if (S.hScrollControl && S.vScrollControl) {
        DestroyWindow(static_cast<HWND>(S.hScrollControl));
        DestroyWindow(static_cast<HWND>(S.vScrollControl));
        S.hScrollControl = S.vScrollControl = nullptr;
        S.scrollX = S.scrollY = 0;
    }
    if (AppliedSettings.scalingMode != 0 || S.scrollBarStyle != 2 || WindowMode.load() != 0) return;
    RECT r;
    GetClientRect(window, &r);
    const int h = GetSystemMetrics(SM_CXHSCROLL), v = GetSystemMetrics(SM_CYVSCROLL);
    if (!S.hScrollControl)
        S.hScrollControl = CreateWindowExW(0, L"SCROLLBAR", nullptr, WS_CHILD, 0, r.bottom - h, r.right - h, h, window,
                                           nullptr, DisplayInstance(), nullptr);
    if (!S.vScrollControl)
        S.vScrollControl = CreateWindowExW(0, L"Scrollbar", nullptr, WS_CHILD | SBS_VERT, r.right - v, 0, v,
                                           r.bottom - v, window, nullptr, DisplayInstance(), nullptr);
}

}  // namespace

void RootFollowsMainWindow(void* hwnd) {
    HWND window = static_cast<HWND>(hwnd);
    if (window && WindowMode.load() == 0 && AppliedSettings.scalingMode == 2)
        SendMessageW(window, WM_EXITSIZEMOVE, 0, 0);
}

NativeWindowPair CreateMainWindows(int screenIndex, uint32_t rootId, int width, int height) {
    NativeWindowPair out;
    RootGeometryRecord& g = RootGeometry;
    const int32_t mode = WindowMode.load();
    if (g.windowStyle == 0) UpdateMonitorLayout();
    DWORD style = (g.windowStyle ? g.windowStyle : WS_OVERLAPPEDWINDOW) | WS_CLIPCHILDREN | WS_SYSMENU;
    if (mode != 0) style |= WS_MINIMIZE;
    SetAppIdOnce();
    CreateCompanions(MonitorRect{RootRect.x, RootRect.y, RootRect.x + RootRect.width, RootRect.y + RootRect.height});
    if (S.virtualRoot) SetWindowLongPtrW(static_cast<HWND>(S.virtualRoot), GWLP_USERDATA, LONG_PTR(rootId));

    // The main window of an earlier root (a server reset) goes; its companions stay.
    if (HWND previous = MainHwnd()) DestroyWindow(previous);
    // The settings' full-screen decision (the applier's flag) places the new window in full screen.
    if (mode == 0 && FullScreenState.fullScreen) S.fullScreenOn = true;
    const std::u16string caption = Utf8ToWide(MainWindowSessionTitle());
    int32_t createWidth = g.windowSizeWidth ? g.windowSizeWidth : width;
    int32_t createHeight = g.windowSizeHeight ? g.windowSizeHeight : height;
    if (mode == 0 && !S.fullScreenOn) {
        // Made around the root: its client area is the root (the scroll bars start hidden).
        RECT framed{0, 0, int32_t(width * DisplayScale.scaleX + 0.5), int32_t(height * DisplayScale.scaleY + 0.5)};
        if (AdjustWindowRectEx(&framed, style & ~DWORD(WS_HSCROLL | WS_VSCROLL), FALSE, 0)) {
            createWidth = framed.right - framed.left;
            createHeight = framed.bottom - framed.top;
        }
    }
    // The sizes the window passes through while it is made and placed never reach the root.
    S.placing = true;
    HWND window = CreateWindowExW(0, L"ZelMainWindow", reinterpret_cast<const WCHAR*>(caption.c_str()),
                                  style & ~DWORD(WS_HSCROLL | WS_VSCROLL), CW_USEDEFAULT, CW_USEDEFAULT, createWidth,
                                  createHeight, nullptr, nullptr, DisplayInstance(), nullptr);
    S.placing = false;
    if (!window) {
        // GetDC of a null window would be the whole screen: nothing more is done.
        LogPrint(LOG_ERROR, "Main window: CreateWindowEx failed: %lu\n", static_cast<unsigned long>(GetLastError()));
        return out;
    }
    if (!WTSRegisterSessionNotification(window, 0 /* NOTIFY_FOR_THIS_SESSION */))
        LogPrint(LOG_INFO, "WTSRegisterSessionNotification failed: %d\n", int(GetLastError()));
    if (AppliedSettings.hideWindowContents) SetWindowDisplayAffinity(window, WDA_MONITOR);

    DestroyClientMenus();
    S.trayIconShown = S.statusIconShown = false;
    S.mainWindow = window;
    S.scrollX = S.scrollY = 0;
    S.scrollBarStyle = AppliedSettings.autoHideScrollbar;
    if (mode == 0)
        SetRootWindowOrigin(0, 0, int32_t(width * DisplayScale.scaleX + 0.5),
                            int32_t(height * DisplayScale.scaleY + 0.5));
    BuildClientMenus(window);
    // The input state's timers and its emulation interval go with this window.
    if (ZelInputState* input = ZelInputState::current()) input->attachWindow(window);
    S.showServerStatus = SettingsGetInt("ShowServerStatus", 1) != 0;

    if (mode != 0) {
        S.scrollBarsShown = false;
        ShowWindow(window, SW_MINIMIZE);
        WINDOWPLACEMENT wp{};
        wp.length = sizeof wp;
        GetWindowPlacement(window, &wp);
        wp.rcNormalPosition = RECT{0, 0, 0, 0};
        SetWindowPlacement(window, &wp);
        UpdateScalerKind();
    } else {
        SetServerChangeFlag(1);
        PlaceSingleWindow(window, width, height);
        SetServerChangeFlag(0);
        UpdateScalerKind();
        SetScrollBarsShown(window, AppliedSettings.scalingMode == 0);
        SetForegroundWindow(window);
        S.placing = false;
        // A viewer is shown where the session's pointer is.
        if (S.viewer) ShowPointerMarker();
    }
    UpdateSuspendPermission();
    UpdateClientMenuState(window);
    // Files go through the clipboard when the remote side runs Windows.
    const std::string method = SettingsGetString("StartMethod", "passive");
    const std::string platform = SettingsGetString("ApplicationPlatform", "");
    if (ActivateWindowsDesktopOLE2 || method == "windowsdirect" || (method == "windowsdesktop" && WindowsDesktopFlag) ||
        platform == "windows-x64" || platform == "windows-x86")
        cliprdr_init();
    if (const auto drop = DisplayDragSeam.get().registerDropTarget) drop(window);
    ApplyFocusPolicy(mode);
    S.showBackdrop = SettingsGetInt("ShowDesktopBackdrop", 0) != 0;
    S.alwaysOnTop = SettingsGetInt("AlwaysOnTop", 0) != 0;
    SetWindowPos(window, S.alwaysOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    UpdateClientMenuState(window);
    ApplyTrayIconSetting(window);
    ApplyStatusIcon(window);
    // The root draws into the main window's own DC with its origin at the scroll position.
    if (!S.mainDc) S.mainDc = GetDC(window);
    HDC dc = static_cast<HDC>(S.mainDc);
    if (dc) {
        SelectClipRgn(dc, nullptr);
        SetWindowOrgEx(dc, rootOrigin.x, rootOrigin.y, nullptr);
    }
    // The root's window goes back to the Windows virtual desktop it was left on; once applied in
    // this process, later roots follow it too.
    static bool virtualDesktopApplied = false;
    if (SaveVirtualDesktop || virtualDesktopApplied) {
        if (xs::WindowRecord* root = xs::CurrentRootWindow; root && root->drawable.id == rootId) {
            root->hwnd = window;
            RestoreVirtualDesktop(root);
        }
        virtualDesktopApplied = true;
    }
    if (AppliedSettings.perfPanel && !S.viewer) PostMessageW(window, WM_COMMAND, 34402, 0);
    MakeScrollControls(window);
    (void)screenIndex;
    out.hwnd = window;
    out.hdc = dc;
    return out;
}

namespace {

// Set while the client itself changes the active-window tracking: the change it reports back
// (WM_SETTINGCHANGE) is not the user's, so the saved value stays.
bool OwnTrackingChange = false;

void SetActiveWindowTracking(bool on) {
    OwnTrackingChange = true;
    SystemParametersInfoW(SPI_SETACTIVEWINDOWTRACKING, 0, reinterpret_cast<void*>(intptr_t(on)), SPIF_SENDCHANGE);
    OwnTrackingChange = false;
}

}  // namespace

void ApplyFocusFollowsMouse(bool restore) {
    if (!S.focusFollowsMouse) return;
    if (WindowMode.load() == 1)
        SetActiveWindowTracking(restore ? S.savedActiveTracking : !S.clickFocusPolicy);
    else if (restore)
        SetActiveWindowTracking(S.savedActiveTracking);
}

namespace {

// Client coordinates to root coordinates (scale and scroll position).
POINT RootPoint(int x, int y) {
    return POINT{rootOrigin.x + int(x * DisplayScale.inverseX + 0.5),
                 rootOrigin.y + int(y * DisplayScale.inverseY + 0.5)};
}

void ForwardPress(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const POINT root = RootPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    if (message == WM_XBUTTONDOWN) message = GET_XBUTTON_WPARAM(wParam) == XBUTTON1 ? 1054 : 1056;
    ClearAutoScrollDismissed();
    P.lastMotionX = P.lastMotionY = 0;
    SetAutoScrollReference(0, 0);
    forwardMouseMessage(nullptr, message, root.x, root.y);
    (void)window;
}

void ForwardRelease(UINT message, WPARAM wParam, LPARAM lParam) {
    ReleaseCapture();
    // The X drag ends with any release; a left release stops the watch for a drag out.
    DragButtonEvent();
    if (message == WM_LBUTTONUP) DragButtonRelease();
    P.lastMotionX = P.lastMotionY = INT_MAX;
    SetAutoScrollReference(INT_MAX, INT_MAX);
    if (message == WM_XBUTTONUP) message = GET_XBUTTON_WPARAM(wParam) == XBUTTON1 ? 1053 : 1055;
    const POINT root = RootPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    if (ZelInputState* input = ZelInputState::current()) {
        std::lock_guard<std::recursive_mutex> guard(input->lock);
        input->mouseButton(message, root.x, root.y, false);
    }
}

void ForwardWheel(HWND window, UINT message, LPARAM lParam) {
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ScreenToClient(window, &p);
    const POINT root = RootPoint(p.x, p.y);
    forwardWheelClick(root.x, root.y, message);
}

void SendMotion(HWND window, LPARAM lParam) {
    if (!S.hasControl) return;
    const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
    if (WindowMode.load() != 0) {
        SendPointerMotion(x - RootRect.x, y - RootRect.y, window);
        return;
    }
    const POINT root = RootPoint(x, y);
    if (root.x == P.lastMotionX && root.y == P.lastMotionY) return;
    P.lastMotionX = root.x;
    P.lastMotionY = root.y;
    SendPointerMotion(x, y, window);
}

// Single-window mode: while an X client's drag holds the left button outside the client area, no
// motion goes to the server; the root scrolls at the edge unless "DragDropDisableScrollBar" is on.
// False when the motion is not such a drag's.
bool DragOutsideClient(HWND window, WPARAM wParam, LPARAM lParam) {
    if (WindowMode.load() != 0 || !(wParam & MK_LBUTTON) || !XDragActive.load()) return false;
    const DisplayDragCalls calls = DisplayDragSeam.get();
    if (!calls.enabled || !calls.enabled()) return false;
    RECT client;
    if (!GetClientRect(window, &client)) return false;
    const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    if (PtInRect(&client, p)) return false;
    if (!SettingsGetInt("DragDropDisableScrollBar", 1)) AutoScrollAtEdge(window);
    return true;
}

// What the system asks to repaint becomes root damage and an expose. The update region is taken
// in client coordinates before BeginPaint validates it.
void PaintRoot(HWND window) {
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    const bool some = region && GetUpdateRgn(window, region, FALSE) > NULLREGION;
    PAINTSTRUCT ps;
    BeginPaint(window, &ps);
    if (some) {
        const DWORD size = GetRegionData(region, 0, nullptr);
        std::string buffer(size, '\0');
        auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
        if (size && GetRegionData(region, size, data)) {
            const RECT* rects = reinterpret_cast<const RECT*>(data->Buffer);
            std::vector<std::array<int32_t, 4>> boxes;
            for (DWORD i = 0; i < data->rdh.nCount; ++i) {
                const POINT a = RootPoint(rects[i].left, rects[i].top), b = RootPoint(rects[i].right, rects[i].bottom);
                boxes.push_back({a.x, a.y, b.x, b.y});
            }
            PaintRootBoxes(reinterpret_cast<const int32_t(*)[4]>(boxes.data()), int(boxes.size()));
        }
    }
    if (region) DeleteObject(region);
    EndPaint(window, &ps);
}

LRESULT OnSize(HWND window, WPARAM wParam, LPARAM lParam) {
    if (S.inScrollUpdate) return 0;
    const int w = LOWORD(lParam), h = HIWORD(lParam);
    const bool grew = w > P.lastClientWidth || h > P.lastClientHeight;
    P.lastClientWidth = S.clientWidth = w;
    P.lastClientHeight = S.clientHeight = h;
    StopAutoScroll(window, false);
    if (S.scrollBarStyle == 1 || S.scrollBarStyle == 2) StartHideScrollBarsTimer(window, 0);
    DestroyAutoScrollMarker();
    DestroyPanningIcon();
    const int32_t scaling = AppliedSettings.scalingMode;
    if (scaling == 0) UpdateScrollBars(window, grew);
    const uint32_t rootId = RootWindowId();
    switch (wParam) {
        case SIZE_RESTORED:
        case SIZE_MINIMIZED:
            if (FullScreenFields.fullScreenWanted && !S.fullScreenOn && scaling == 0) MaximizeToFullScreen = true;
            if (WindowMode.load() == 0) sendWmNotify(wParam == SIZE_MINIMIZED ? 3 : 5, rootId);
            break;
        case SIZE_MAXIMIZED:
            if (S.fullScreenOn) {
                SetWindowRgn(window, nullptr, TRUE);
            } else if (FullScreenFields.fullScreenWanted) {
                // Back to full screen, unless one monitor cannot hold the unscaled root.
                if (scaling == 0 && LayoutIsOneMonitor() && MaximizeToFullScreen) {
                    MaximizeToFullScreen = false;
                    CheckRootFitsMonitor(window);
                    if (!S.rootFitsMonitor) return 0;
                }
                ToolbarCommand(657);
            } else if (MaximizeCheck() && FramedRootFitsDisplay(window)) {
                ShowWindow(window, SW_SHOWNORMAL);
                RestoreWindowedPlacement();
            }
            if (xs::WindowRecord* root = xs::CurrentRootWindow) PlaceGlChildWindows(root);
            if (WindowMode.load() == 0) sendWmNotify(5, rootId);
            break;
        default: break;
    }
    if (scaling == 2) {
        if (S.rootHeldAtMinimum) {
            SetScrollBarsShown(window, false);
        } else if (!S.sizingOrPlacing && !S.placing && !IsIconic(window) && w > 0 && h > 0) {
            ResizeRootToWindow(int32_t(w * DisplayScale.inverseX + 0.5), int32_t(h * DisplayScale.inverseY + 0.5));
        }
    }
    UpdateDisplayScale(scaling, AppliedSettings.rootScaled, w, h, RootRect.width, RootRect.height);
    return 0;
}

LRESULT OnQueryEndSession(LPARAM lParam) {
    if (CloseInProgressFlag.load()) return 0;
    PublishVirtualDesktopWindowList();
    ZelDesktop* desktop = getDesktop();
    if (!desktop) return 1;
    const ShutdownAnswer answer = AnswerQueryEndSession(
        lParam == 0, (lParam & ENDSESSION_LOGOFF) != 0, AppliedSettings.actionOnShutdown,
        AppliedSettings.suspendOnReboot != 0, AppliedSettings.suspendOnLogoff != 0);
    if (answer.notice) sendWindowsSessionEnding();
    switch (answer.kind) {
        case ShutdownAnswer::Suspend: desktop->suspendWithDescription(); return 1;
        case ShutdownAnswer::EndLocally: desktop->endSession(); return 1;
        default: return desktop->closeDesktop(false) == 2 ? 0 : 1;  // 2: the user cancelled
    }
}

// X-window-manager mode: the X top-levels restacked as in X with the top one in front; when one
// came to the foreground, the main window comes there too.
void RaiseXWindows(HWND window) {
    if (RestoreXStacking()) SetForegroundWindow(window);
}

LRESULT OnClose(HWND window, LPARAM lParam) {
    if (SettingsGetInt("DisableMainWindowExit", 0)) return 0;
    P.closing = true;
    CloseRequestedFlag.store(false);
    if (lParam == 0) {
        if (ZelDesktop* desktop = getDesktop())
            desktop->closeDesktop(false);
        else
            DestroyWindow(window);
    }
    P.closing = false;
    return 0;
}

LRESULT OnEndSession(HWND window, WPARAM wParam, LPARAM lParam) {
    if (wParam == 0) return 0;
    // The close policy's dialog runs on this thread: wait for it while pumping messages.
    for (int i = 0; i < 600 && CloseInProgressFlag.load(); ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(100);
    }
    if (lParam == 1) {
        CloseRequestedFlag.store(false);
        saveWindowGeometry(window);
        if (ZelDesktop* desktop = getDesktop()) desktop->endSession();
        return 0;
    }
    return OnClose(window, 0);
}

LRESULT OnTimer(HWND window, WPARAM id) {
    switch (id) {
        case kTimerClosePending:
            KillTimer(window, kTimerClosePending);
            CloseRequestedFlag.store(false);
            break;
        case kTimerApplyRoot: KillTimer(window, kTimerApplyRoot); break;
        case kTimerSpaceball:
            if (ZelDesktop* desktop = getDesktop())
                if (ZelDispatcher* dispatcher = desktop->getDispatcher()) SpaceballTimerTick(dispatcher->spaceball);
            break;
        case kTimerDisplaySettle:
            // The display settled: the root geometry follows it.
            KillTimer(window, kTimerDisplaySettle);
            UpdateRootGeometry(0);
            MoveTopLevelsToHostRects();
            break;
        case kTimerAutoPaste:
            KillTimer(window, kTimerAutoPaste);
            ClipboardChanged();
            break;
        default: break;
    }
    return 0;
}

// The display changed (or the work area): the monitor order is rebuilt by the layout; the root
// geometry follows at once or after "QueryDisplayChangeDelay", never while the session is shared.
void DisplayChanged(HWND window) {
    if (AppliedSettings.queryDisplayChangeDelay) {
        KillTimer(window, kTimerDisplaySettle);
        if (MainWindowState.sharingState != 1)
            SetTimer(window, kTimerDisplaySettle, UINT(AppliedSettings.queryDisplayChangeDelay), nullptr);
    } else {
        UpdateRootGeometry(0);
    }
}

// The local clipboard changed: after "AutoPasteDelayTime", or now.
void ClipboardUpdated(HWND window, bool listener) {
    if (GetClipboardOwner() == window || !AppliedSettings.autoPaste) return;
    if (const int32_t delay = SettingsGetInt("AutoPasteDelayTime", 0)) {
        PostMessageW(window, kAutoPasteDelay, WPARAM(delay), 0);
    } else if (listener) {
        onClipboardUpdate();
    } else {
        ClipboardChanged();
    }
}

// A system setting changed: the geometry to save is taken again, the active-window tracking
// re-read, a full-screen toolbar dropped; a work-area change is a display change.
void SettingChanged(HWND window, WPARAM which) {
    if (WindowMode.load() == 0) captureWindowGeometry(&MainWindowGeometry, window);
    if (which == SPI_SETACTIVEWINDOWTRACKING && !OwnTrackingChange) {
        BOOL tracking = FALSE;
        SystemParametersInfoW(SPI_GETACTIVEWINDOWTRACKING, 0, &tracking, 0);
        S.savedActiveTracking = tracking != FALSE;
        if (S.focusFollowsMouse && WindowMode.load() == 1) SetActiveWindowTracking(!S.clickFocusPolicy);
    }
    if (FullScreenFields.fullScreenWanted && FullScreenToolbarWindow()) DestroyToolbar(true);
    if (which == SPI_SETWORKAREA) {
        MonitorOrderChanged();
        DisplayChanged(window);
    }
}

// A position or size the system is about to give the main window: a resize that keeps the root's
// proportions, the z-order a client click keeps.
void PositionChanging(HWND window, WINDOWPOS* pos) {
    const bool framed = (GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME) != 0;
    if (WindowMode.load() == 0 && kvlc::xserver::ServerChangeFlag == 0) {
        if (!S.fullScreenOn || framed) {
            RECT r;
            if (P.aspectDragState && !(pos->flags & SWP_NOSIZE) && GetWindowRect(window, &r)) {
                int32_t border = 0, caption = 0;
                StyleFrameMetrics(DWORD(GetWindowLongW(window, GWL_STYLE)), r, &border, &caption);
                const MonitorRect screen{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                                         GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN),
                                         GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
                const bool moves = !(pos->flags & SWP_NOMOVE);
                AspectRequest request{moves ? pos->x : r.left, moves ? pos->y : r.top, pos->cx, pos->cy};
                P.aspectDragState = FollowRootAspect(P.aspectDragState, MonitorRect{r.left, r.top, r.right, r.bottom},
                                                     &request, border, caption, screen);
                pos->x = request.x, pos->y = request.y, pos->cx = request.width, pos->cy = request.height;
                pos->flags &= ~UINT(SWP_NOMOVE);
            }
        } else if (!(pos->flags & SWP_NOMOVE)) {
            // A full-screen window without a sizing frame stays where it was placed.
            pos->x = RootGeometry.windowRect.left;
            pos->y = RootGeometry.windowRect.top;
        }
    }
    if (P.keepZOrderOnce) {
        pos->flags |= SWP_NOZORDER;
        P.keepZOrderOnce = false;
    }
}

// The main window was placed: the presenter's scale follows its client, the watermark its size, and
// the aspect sizes (scaling mode 1 with "AspectRatio") its monitor. The viewer's pointer marker is
// a child of the window and moves with it.
void PositionChanged(HWND window, const WINDOWPOS* pos) {
    if (WindowMode.load() == 0) {
        RECT client{};
        GetClientRect(window, &client);
        UpdateDisplayScale(AppliedSettings.scalingMode, AppliedSettings.rootScaled, client.right, client.bottom,
                           RootRect.width, RootRect.height);
    }
    if ((pos->flags & (SWP_NOSIZE | SWP_SHOWWINDOW)) != SWP_NOSIZE && SettingsGetInt("WatermarkShow", 0))
        UpdateWatermarkOverlay(window);
    if (AppliedSettings.scalingMode == 1 && AppliedSettings.aspectRatio) {
        ComputeAspectSize(window);
        if (S.aspectWidth && S.aspectHeight && pos->cy > 0 && pos->cx / pos->cy == 0 && !P.aspectDragState &&
            S.sizingOrPlacing)
            S.aspectWidth = S.aspectHeight = 0;
    }
}

// A DPI change in scaling mode 2: the window keeps the client size it had before, framed for the new
// DPI. False when nothing was recorded or the system lacks the call.
bool KeepClientSizeForDpi(HWND window, UINT dpi) {
    using AdjustForDpiProc = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    const auto forDpi = reinterpret_cast<AdjustForDpiProc>(DpiState.adjustWindowRectExForDpi);
    if ((!P.dpiClientWidth && !P.dpiClientHeight) || !forDpi || AppliedSettings.scalingMode != 2) return false;
    RECT r{0, 0, P.dpiClientWidth, P.dpiClientHeight};
    forDpi(&r, DWORD(GetWindowLongW(window, GWL_STYLE)), FALSE, DWORD(GetWindowLongW(window, GWL_EXSTYLE)), dpi);
    SetWindowPos(window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING);
    P.dpiClientWidth = P.dpiClientHeight = 0;
    return true;
}

// A touch point of the pointer id as the session's touch event (down 18, update 19, up 20) at its
// client position, when touch input goes to X; false when it does not or the system has no
// pointer of that id.
bool SendTouchPoint(HWND window, UINT message, UINT32 pointerId) {
    int32_t x = 0, y = 0;
    if (!TouchPointPosition(pointerId, &x, &y)) return false;
    POINT p{x, y};
    ScreenToClient(window, &p);
    const uint8_t kind = message == WM_POINTERDOWN ? 18 : message == WM_POINTERUP ? 20 : 19;
    sendTouchEvent(pointerId, kind, p.x, p.y);
    return true;
}

// The clipboard-viewer chain: a window leaving it (removed) is replaced by the one after it.
void ClipboardChainChanged(HWND window, HWND removed, HWND next) {
    if (removed == P.clipboardNext)
        P.clipboardNext = next == window ? nullptr : next;
    else if (P.clipboardNext && IsWindow(P.clipboardNext))
        SendMessageW(P.clipboardNext, WM_CHANGECBCHAIN, WPARAM(removed), LPARAM(next));
}

// A closing notice: destroys the full-screen toolbar and the scroll bars and hides the main window
// (the windows' own thread).
void HideWindowsForClose() {
    DestroyToolbar(false);
    FullScreenState.showToolbar = 0;
    for (void** bar : {&MainWindowState.hScrollControl, &MainWindowState.vScrollControl}) {
        if (*bar) DestroyWindow(static_cast<HWND>(*bar));
        *bar = nullptr;
    }
    if (HWND window = static_cast<HWND>(MainWindowState.mainWindow)) ShowWindow(window, SW_HIDE);
}

LRESULT Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!AppliedSettings.cjkProtocol) ImmAssociateContext(window, nullptr);
    LRESULT answered = 0;
    // Modes 1 and 2: a restore raises the X windows instead (nothing while closing).
    if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_RESTORE && WindowMode.load() != 0) {
        if (!P.closing) RaiseXWindows(window);
        return 0;
    }
    if (HandleMainWindowCommand(window, message, wParam, lParam, &answered)) return answered;
    if (HandleMainWindowPrivateMessage(window, message, wParam, lParam, &answered)) return answered;
    switch (message) {
        case WM_CREATE:
            AddClipboardFormatListener(window);
            SetTimer(window, kTimerSpaceball, 100, nullptr);  // the 3D mouse's poll
            if (WindowMode.load() == 0) {
                // A session that starts in full screen wants it: its minimise, restore and
                // maximise go through the full-screen handling.
                if (S.fullScreenOn && FullScreenState.showToolbar) StartToolbarAutoHide(window, 50);
                FullScreenFields.fullScreenWanted = S.fullScreenOn;
                if (!S.fullScreenOn) S.restoreRect = RootGeometry.windowRect;
            }
            TrayNotifyMessage = RegisterWindowMessageW(L"ZYPIconNotify");
            StatusNotifyMessage = RegisterWindowMessageW(L"StatusIconNotify");
            if (ShowTraceManagerPending.exchange(false)) PostMessageW(window, WM_COMMAND, 170, 0);
            return 0;
        case WM_DESTROY:
            DestroyFileTransferDialog();
            saveWindowGeometry(window);
            RemoveClipboardFormatListener(window);
            KillTimer(window, kTimerSpaceball);
            RemoveTrayIcons(window);
            // The root's watermark overlay goes with this window; a new main window makes its own.
            if (SettingsGetInt("WatermarkShow", 0)) DestroyOverlayWindow(xs::CurrentRootWindow);
            DestroyAutoScrollMarker();
            DestroyPanningIcon();
            ForgetMainWindow(window);
            if (window == MainHwnd()) {
                if (S.mainDc) ReleaseDC(window, static_cast<HDC>(S.mainDc));
                S.mainDc = nullptr;
                S.mainWindow = nullptr;
                S.hScrollControl = S.vScrollControl = nullptr;
            }
            return 0;
        case WM_CLOSE: return OnClose(window, lParam);
        case WM_QUERYENDSESSION: return OnQueryEndSession(lParam);
        case WM_ENDSESSION: return OnEndSession(window, wParam, lParam);
        case WM_QUERYOPEN:
            if (WindowMode.load() == 0) return 1;
            if (WindowMode.load() == 2 && !P.closing && !AppliedSettings.useToolWindowStyle) {
                ShowWindow(window, SW_SHOW);
                RaiseXWindows(window);
            }
            return 0;
        case WM_GETICON:
            // The taskbar asks for this icon before it activates the window.
            if (wParam == ICON_SMALL2) P.taskbarActivation = true;
            break;
        case WM_ERASEBKGND: return 1;
        case WM_HSCROLL: return ScrollRoot(window, SB_HORZ, LOWORD(wParam), lParam);
        case WM_VSCROLL: return ScrollRoot(window, SB_VERT, LOWORD(wParam), lParam);
        case WM_SIZE: return OnSize(window, wParam, lParam);
        case WM_GETMINMAXINFO:
            // Restoring a window minimised from full screen goes back to full screen.
            if (FullScreenFields.minimisedFromFullScreen) ToolbarCommand(657);
            HandleGetMinMaxInfo(window, reinterpret_cast<MINMAXINFO*>(lParam));
            return 0;
        case WM_ENTERSIZEMOVE:
            S.sizingOrPlacing = true;
            if (!P.captionPress && AppliedSettings.rootScaled && AppliedSettings.aspectRatio) P.aspectDragState = 1;
            DestroyAutoScrollMarker();
            DestroyPanningIcon();
            return 0;
        case WM_EXITSIZEMOVE: {
            S.sizingOrPlacing = false;
            if (AppliedSettings.scalingMode == 0) SetScrollBarsShown(window, true);
            P.captionPress = false;
            P.aspectDragState = 0;
            if (AppliedSettings.scalingMode == 2 && !IsIconic(window)) {
                RECT r;
                GetClientRect(window, &r);
                if (r.right > 0 && r.bottom > 0)
                    ResizeRootToWindow(int32_t(r.right * DisplayScale.inverseX + 0.5),
                                       int32_t(r.bottom * DisplayScale.inverseY + 0.5));
            }
            MovePanningButton(window);
            return 0;
        }
        case WM_NCLBUTTONDOWN: P.captionPress = wParam == HTCAPTION; break;
        case WM_NCLBUTTONUP: P.captionPress = false; break;
        case WM_PAINT: PaintRoot(window); return 0;
        case WM_DISPLAYCHANGE:
            MonitorOrderChanged();
            DisplayChanged(window);
            break;
        case WM_SETTINGCHANGE: SettingChanged(window, wParam); break;
        case WM_GETDPISCALEDSIZE:
            if (!DpiState.adjustWindowRectExForDpi) break;
            {
                RECT client;
                GetClientRect(window, &client);
                P.dpiClientWidth = client.right;
                P.dpiClientHeight = client.bottom;
            }
            return 1;
        case WM_DPICHANGED:
            if (KeepClientSizeForDpi(window, LOWORD(wParam))) return 1;
            break;
        case WM_POINTERUPDATE:
        case WM_POINTERDOWN:
        case WM_POINTERUP:
            if (SendTouchPoint(window, message, GET_POINTERID_WPARAM(wParam))) return 0;
            break;
        case WM_DWMCOMPOSITIONCHANGED: {
            BOOL on = FALSE;
            S.compositionEnabled = SUCCEEDED(DwmIsCompositionEnabled(&on)) ? int32_t(on) : 0;
            return 0;
        }
        case WM_WTSSESSION_CHANGE:
            if (wParam == kWtsConsoleConnect || wParam == kWtsRemoteConnect || wParam == kWtsSessionLogon ||
                wParam == kWtsSessionUnlock)
                UpdateRootGeometry(0);
            return 0;
        case WM_ACTIVATEAPP:
            // A warp the server sent a viewer while the client was inactive follows now.
            if (wParam)
                if (ZelDesktop* desktop = getDesktop())
                    if (ZelDispatcher* dispatcher = desktop->getDispatcher()) dispatcher->replayHeldBatch();
            if (wParam && P.taskbarActivation) {
                P.taskbarActivation = false;
                RestoreXStacking();
            }
            break;
        case WM_SETFOCUS:
            syncLockKeys();
            if (ZelDesktop* desktop = getDesktop()) desktop->setLastActiveWindow(window);
            if (AppliedSettings.cjkProtocol) CloseIme(window);
            return 0;
        case WM_KILLFOCUS:
            if (AppliedSettings.cjkProtocol) CloseIme(window);
            if (AppliedSettings.copyOnFocusLoss)
                if (ZelDesktop* desktop = getDesktop()) desktop->autoCopyXSelection();
            syncLockKeys();
            return 0;
        case WM_MOUSEACTIVATE:
            // A click into the client activates without the z-order change of the activation.
            if (LOWORD(lParam) == HTCLIENT) P.keepZOrderOnce = true;
            break;
        case WM_WINDOWPOSCHANGING: PositionChanging(window, reinterpret_cast<WINDOWPOS*>(lParam)); break;
        case WM_WINDOWPOSCHANGED: PositionChanged(window, reinterpret_cast<const WINDOWPOS*>(lParam)); break;
        case WM_INPUTLANGCHANGE:
            if (KeyboardFollowsWindows()) sendKeyboardFile(false);
            break;
        case WM_DRAWCLIPBOARD:
            if (P.clipboardNext && P.clipboardNext != window && IsWindow(P.clipboardNext))
                PostMessageW(P.clipboardNext, message, wParam, lParam);
            ClipboardUpdated(window, false);
            return 0;
        case WM_CHANGECBCHAIN:
            ClipboardChainChanged(window, reinterpret_cast<HWND>(wParam), reinterpret_cast<HWND>(lParam));
            return 0;
        case WM_CLIPBOARDUPDATE: ClipboardUpdated(window, true); return 0;
        case kAutoPasteDelay: {
            // One delay for a burst of changes.
            MSG queued;
            Sleep(1);
            while (PeekMessageW(&queued, window, kAutoPasteDelay, kAutoPasteDelay, PM_REMOVE)) {
            }
            SetTimer(window, kTimerAutoPaste, UINT(wParam), nullptr);
            return 0;
        }
        case WM_SETCURSOR:
            // (0, 0) is the display layer's own post after the X cursor changed.
            if (LOWORD(lParam) == HTCLIENT || (!wParam && !lParam && PointerInClient(window))) {
                SetCursor(static_cast<HCURSOR>(NativeCurrentCursor()));
                return 1;
            }
            break;
        case WM_ENTERMENULOOP:
            if (CloseInProgressFlag.load() || SessionDialogOpen.load()) {
                SendMessageW(window, WM_CANCELMODE, 0, 0);
                return 0;
            }
            DefWindowProcW(window, message, wParam, lParam);
            SetFocus(window);
            return 1;
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            HandleShortcutKeys(window, message, wParam, lParam);
            // Keys Windows reports without a release.
            if (wParam >= 0xF0 && wParam <= 0xF4) HandleShortcutKeys(window, message + 1, wParam, lParam);
            return 0;
        case WM_KEYUP:
        case WM_SYSKEYUP:
            if (!(wParam >= 0xF0 && wParam <= 0xF4)) HandleShortcutKeys(window, message, wParam, lParam);
            return 0;
        case WM_SYSCHAR:
            if ((lParam & (1 << 29)) && wParam == ' ') break;
            return 0;
        case WM_MOUSEMOVE:
            if (lParam == P.lastMoveParam) return 1;
            P.lastMoveParam = lParam;
            if (S.fullScreenOn && !FullScreenFields.minimisedFromFullScreen && !ToolbarHideTimerRunning()) {
                if (!(ToolbarShown() && PointerNearToolbar())) {
                    if (PointerNearToolbar())
                        ShowToolbar(window);
                    else if (ToolbarShown() && FullScreenToolbarWindow())
                        InvalidateRect(static_cast<HWND>(FullScreenToolbarWindow()), nullptr, TRUE);
                }
            }
            if (!S.hasControl || !DragOutsideClient(window, wParam, lParam)) SendMotion(window, lParam);
            if (GetFocus() == window) EdgeScrollOnMouseMove(window);
            // A left-button hold: watch for the pointer leaving the window (an X drag out).
            DragMotion(window, (wParam & MK_LBUTTON) != 0);
            return 0;
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
        case WM_XBUTTONDOWN: {
            if (message == WM_LBUTTONDOWN) DragButtonPress(window);
            // The refusal of the last files copied to the clipboard takes a left or right press.
            std::u16string refusal;
            if ((message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN) && TakePendingClipboardError(&refusal)) {
                MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(refusal.c_str()), nullptr,
                            MB_SYSTEMMODAL | MB_ICONERROR);
                break;
            }
            if (AppliedSettings.cjkProtocol) CloseIme(window);
            if (AutoScrollMarkerShown()) StopAutoScroll(window, true);
            SetCapture(window);
            if (message == WM_MBUTTONDOWN && StartMiddleButtonAutoScroll(window)) return 0;
            ForwardPress(window, message, wParam, lParam);
            if (message == WM_LBUTTONDOWN) SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            return 0;
        }
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_MBUTTONUP:
        case WM_XBUTTONUP: ForwardRelease(message, wParam, lParam); return 0;
        case WM_MOUSEWHEEL: ForwardWheel(window, GET_WHEEL_DELTA_WPARAM(wParam) > 0 ? 1033 : 1034, lParam); return 0;
        case WM_MOUSEHWHEEL: ForwardWheel(window, GET_WHEEL_DELTA_WPARAM(wParam) > 0 ? 1051 : 1052, lParam); return 0;
        case 1033:
        case 1034:
        case 1051:
        case 1052: ForwardWheel(window, message, lParam); return 0;
        case WM_TIMER: return OnTimer(window, wParam);
        case WM_IME_STARTCOMPOSITION:
        case WM_IME_COMPOSITION:
        case WM_IME_NOTIFY: HandleImeMessage(window, message, wParam, lParam); break;
        case WM_ENTERIDLE: {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            popNotifierBatch();
            PostMessageW(window, kIdlePing, 0, 0);
            return 0;
        }
        case kIdlePing: return 0;
        case kHideForClose: HideWindowsForClose(); return 0;
        default: break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

LRESULT CALLBACK MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        return Dispatch(hwnd, message, wParam, lParam);
    } catch (...) {
        LogPrint(LOG_ERROR, "Main window: a message failed (%u)\n", message);
        return 0;
    }
}

}  // namespace kvlc::display

void* GetMainWindow() { return kvlc::display::MainWindowState.mainWindow; }

void HideMainWindowForClose() {
    using namespace kvlc::display;
    FullScreenState.showToolbar = 0;
    HWND main = static_cast<HWND>(MainWindowState.mainWindow);
    // Only the windows' own thread can destroy them.
    if (main && GetWindowThreadProcessId(main, nullptr) != GetCurrentThreadId()) {
        PostMessageW(main, kHideForClose, 0, 0);
        return;
    }
    HideWindowsForClose();
}

// The keyboard hook's thread asks: the main window, or a native window of an X window (by its class
// and process alone; the X resources belong to the notifier thread).
bool KeyboardHookIsClientWindow(void* window) {
    using namespace kvlc::display;
    return window && (window == MainWindowState.mainWindow || XWindowIdOfHwnd(window) != 0);
}
