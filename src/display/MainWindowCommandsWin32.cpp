// Win32: what the main window does with its commands (menu items, the toolbar's forwarded commands,
// system commands), with the private messages other threads and subsystems post to it, and with
// clicks on its notification-area icons. Notifier thread.
#include "display/MainWindowWin32.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "display/CursorNative.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/DisplayServices.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/MainWindow.h"
#include "display/MonitorLayout.h"
#include "display/XWindows.h"
#include "devices/UsbDeviceList.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/Profile.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppResources.h"
#include "shell/DesktopCommands.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/HelpUrls.h"
#include "shell/LaunchState.h"
#include "shell/PerformancePanelWin32.h"
#include "shell/ZelDesktop.h"
#include "shell/ZelInputState.h"

namespace kvlc::display {

void ToolbarCommand(UINT command) {
    if (HWND bar = static_cast<HWND>(FullScreenToolbarWindow())) SendMessageW(bar, WM_COMMAND, command, 0);
}

bool AltGoesToWindows() {
    const bool right = (GetKeyState(VK_RMENU) & 0x8000) != 0 ||
                       (!AppliedSettings.korean101Compatible && (GetKeyState(VK_HANGUL) & 0x8000) != 0);
    const bool left = (GetKeyState(VK_LMENU) & 0x8000) != 0;
    return (right && AppliedSettings.rightAltWindows) || (left && AppliedSettings.leftAltWindows);
}

namespace {

MainWindowStateRecord& S = MainWindowState;
int32_t LastSharingRole = -1;

constexpr int32_t kServerResetText = 289;          // "A server reset will terminate all X clients.  Reset anyway?"
constexpr int32_t kUsbInUseNotice = 34417;         // the device is still in use in the remote session
constexpr int32_t kUsbDriverNeededNotice = 34420;  // the device needs the redirection driver
constexpr int32_t kUsbDriverDocsNotice = 34425;    // the documentation tells how to manage the driver

WQPRequestWriter* Writer() { return WQPRequestWriter::current(); }

// The wait cursor while the USB driver probe runs.
void UsbProbeCursor(bool on) {
    static HCURSOR before = nullptr;
    if (on)
        before = SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
    else
        SetCursor(before);
}

// System commands of the single-window mode while full screen is wanted; true when answered.
bool FullScreenSystemCommand(HWND window, UINT system) {
    FullScreenStateFields& f = FullScreenFields;
    const bool toolbar = FullScreenToolbarWindow() != nullptr;
    switch (system) {
        case SC_MINIMIZE:
            if (!toolbar || !S.fullScreenOn) return false;
            ToolbarCommand(f.minimisedFromFullScreen ? 657 : 659);
            return true;
        case SC_MAXIMIZE: {
            // One monitor that cannot hold the unscaled root: the window is maximised instead.
            const bool oneMonitorUnscaled = AppliedSettings.scalingMode == 0 && LayoutIsOneMonitor();
            if (oneMonitorUnscaled) CheckRootFitsMonitor(window);
            if (oneMonitorUnscaled && !S.rootFitsMonitor) {
                if (toolbar) MaximizeToFullScreen = true;
                return false;
            }
            if (toolbar)
                ToolbarCommand(657);
            else
                ToggleFullScreen(window);
            return true;
        }
        case SC_RESTORE:
            if (!f.minimisedFromFullScreen) return false;
            if (toolbar) {
                ToolbarCommand(657);
                return true;
            }
            if (GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME) return true;
            f.minimisedFromFullScreen = false;
            if (S.fullScreenOn) ShowWindow(window, SW_HIDE);
            ToggleFullScreen(window);
            if (S.fullScreenOn) {
                ShowWindow(window, SW_SHOW);
                ShowToolbar(window);
                SetFocus(window);
            }
            return true;
        default: return false;
    }
}

void ToggleScale(HWND window) {
    int32_t& mode = AppliedSettings.scalingMode;
    if (mode == 1) {
        mode = 0;
        AppliedSettings.rootScaled = 0;
    } else {
        mode = 1;
        AppliedSettings.rootScaled = 1;
    }
    SettingsSetInt("ScaleRootSharing", AppliedSettings.rootScaled ? 1u : 0u);
    UpdateScalerKind();
    RECT client;
    GetClientRect(window, &client);
    UpdateDisplayScale(mode, AppliedSettings.rootScaled, client.right, client.bottom, RootWidth(), RootHeight());
    if (mode == 1 && (S.scrollX || S.scrollY)) {
        SetScrollPos(window, SB_HORZ, 0, TRUE);
        SetScrollPos(window, SB_VERT, 0, TRUE);
        S.scrollX = S.scrollY = 0;
        SetRootWindowOrigin(0, 0, client.right, client.bottom);
    }
    SetScrollBarsShown(window, mode == 0);
    UpdateClientMenuState(window);
    if (mode == 0 && (client.right > RootWidth() || client.bottom > RootHeight())) {
        RECT r;
        GetWindowRect(window, &r);
        int32_t b = 0, c = 0;
        StyleFrameMetrics(DWORD(GetWindowLongW(window, GWL_STYLE)), r, &b, &c);
        SetWindowPos(window, nullptr, 0, 0, RootWidth() + 2 * b, RootHeight() + 2 * b + c,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

// Command 1268: the window takes the full-screen rectangle and the maximise enters full screen
// (posted; at once after a windowed start, which also tells the server the full-screen root).
void FullScreenFromMenu(HWND window) {
    RootGeometryRecord& g = RootGeometry;
    const bool windowedStart = FullScreenState.windowedStart1 && !S.fullScreenOn;
    const bool xinerama = windowedStart && AppliedSettings.xineramaSingleWindowMode != 0;
    std::vector<DesktopMonitor> monitors;
    bool listed = false;
    if (xinerama) {
        // The full-screen layout's monitors.
        const bool on = S.fullScreenOn;
        S.fullScreenOn = true;
        listed = GetMonitorList(&monitors) >= 0;
        S.fullScreenOn = on;
    }
    g.windowRect = g.fsRect;
    g.windowSizeWidth = g.fsWidth;
    g.windowSizeHeight = g.fsHeight;
    g.showCommand = SW_SHOWMAXIMIZED;
    g.fullScreen = 1;
    FullScreenFields.fullScreenByMenu = FullScreenFields.fullScreenWanted = true;
    if (!windowedStart) {
        PostMessageW(window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
        return;
    }
    S.fullScreenFromWindowedStart = true;
    SendMessageW(window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    UpdateMonitorLayout();
    ReportFullScreenFromMenu(listed ? &monitors : nullptr);
    if (S.fullScreenOn) ApplyRootGeometry(kRootSizeChanged);
    UpdateScrollBars(window, true);
    if (xinerama) {
        FullScreenState.windowedStart1 = 0;
        AppliedSettings.xineramaSingleWindowMode = 0;
    }
}

void OpenAddress(const std::string& url) {
    // Only http and https addresses reach the shell (OpenWebAddress refuses the rest with a log line).
    OpenWebAddress(url.c_str());
}

// Runs one command of the table; false when the id is not one of them.
bool RunCommand(HWND window, UINT id) {
    ZelDesktop* desktop = getDesktop();
    HMENU system = GetSystemMenu(window, FALSE);
    switch (id) {
        case 147:
        case 148:
        case 149:
        case 150:
        case 151:
        case 152:
        case 153:
        case 154:
        case 155:
        case 156:
        case 157:
        case 34152: onEditMenuCommand(id, window); return true;
        case 158:
        case 641: ShowAboutWindow(window); return true;
        case 169:
        case 637: requestServerReset(kServerResetText); return true;
        case 170: showTraceManagerDialog(); return true;
        case 171:
        case 634: ToggleTraceCapture(); return true;
        case 455: PostMessageW(window, WM_ENDSESSION, 1, 0); return true;
        case 550: {
            int32_t& on = AppliedSettings.sendTouchEventsToX;
            on = !on;
            if (WQPRequestWriter* writer = Writer()) writer->sendTouchEventsToX(uint16_t(on));
            CheckMenuItem(system, 550, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
            return true;
        }
        case 552: {
            const int32_t on = SettingsGetInt("KbdSyncIME", 0) ? 0 : 1;
            StoreSettingInt("KbdSyncIME", on);
            AppliedSettings.kbdSyncIme = on;
            CheckMenuItem(system, 552, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
            const bool follows = KeyboardFollowsWindows();
            EnableMenuItem(system, 664, MF_BYCOMMAND | (follows ? MF_GRAYED : MF_ENABLED));
            if (follows) sendKeyboardFile(false);
            return true;
        }
        case 557:
            if (WQPRequestWriter* writer = Writer()) writer->sendProxyFileTransfer(2, 1, 0, 12, 0, "", "", nullptr, 0);
            ShowFileTransferDialog();
            return true;
        case 630:
            if (desktop) desktop->showSuspendDialog(desktop->sessionTitle.defaultSuspendDescription());
            return true;
        case 632: OpenAddress(ShareUrl()); return true;
        case 639: OpenHelpTopic("client-home-page"); return true;
        case 650: OpenAddress(ServiceUrl()); return true;
        case 653: {
            ProfileFlush();
            // The proxy's log into the documents folder (a path of at most 259 bytes).
            const std::string path = LaunchState().documentsDirectory + "\\kvllog.txt";
            if (ZelDispatcher* dispatcher = desktop ? desktop->getDispatcher() : nullptr;
                dispatcher && path.size() < 260)
                dispatcher->requestProxyLog(path);
            return true;
        }
        case 664:
            UpdateKeyboardSwitchItem(system, true);
            UpdateKeyboardSwitchItem(system, false);
            return true;
        case 1264:
            SetStatusTrayTip(StringText(520).c_str());
            UpdateStatusTrayIcon(window, 0.0);
            return true;
        case 1268:
            FullScreenFromMenu(window);
            UpdateClientMenuState(window);
            return true;
        case 1273: sendCtrlAltDel(); return true;
        case 34058:
            S.showBackdrop = !S.showBackdrop;
            if (WQPRequestWriter* writer = Writer()) writer->sendShowDesktopBackdrop(S.showBackdrop ? 1 : 0);
            ApplyDesktopBackdrop();
            UpdateClientMenuState(window);
            return true;
        case 34060: SetScrollBarsShown(window, !S.scrollBarsShown); return true;
        case 34061: ToggleScale(window); return true;
        case 34062:
            S.showServerStatus = !S.showServerStatus;
            UpdateStatusTrayIcon(window, DesktopLoad());
            SettingsSetInt("ShowServerStatus", S.showServerStatus ? 1u : 0u);
            UpdateClientMenuState(window);
            return true;
        case 34151: {
            int32_t& on = AppliedSettings.rootMouseToX;
            on = !on;
            SetSendDesktopMouseToX(on);
            if (WQPRequestWriter* writer = Writer()) writer->sendDesktopMouseActions(uint16_t(on));
            UpdateClientMenuState(window);
            return true;
        }
        case 34158:
            SetAlwaysOnTop(window, !S.alwaysOnTop);
            SettingsSetInt("AlwaysOnTop", S.alwaysOnTop ? 1u : 0u);
            return true;
        case 34162: {
            const bool visible = IsWindowVisible(window) != FALSE;
            if (S.trayIconSetting == 2) SettingsSetInt("HideMainIcon", visible ? 1u : 0u);
            ShowMainIcon(window, visible);
            return true;
        }
        case 34166:
            if (WQPRequestWriter* writer = Writer()) writer->sendRequestCode13();
            return true;
        case 34193: showCertificateDialog(); return true;
        case 34402: ShowPerformancePanel(); return true;
        default: return false;
    }
}

}  // namespace

bool HandleMainWindowCommand(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (message != WM_COMMAND && message != WM_SYSCOMMAND) return false;
    *result = 0;
    // A close decision or a session dialog holds the thread, and a client dialog (the save question
    // of a file the server offers) is up: commands wait for none.
    if (CloseInProgressFlag.load() || SessionDialogOpen.load() || ModalDialogActive.load()) return true;
    const UINT id = message == WM_COMMAND ? LOWORD(wParam) : UINT(wParam);
    const UINT system = UINT(wParam) & 0xFFF0;
    // The USB items exist only with the "Device Redirection" pop-up.
    if (id >= 20000 && id <= 20100 && HIWORD(wParam) == 0 && message == WM_COMMAND && UsbDevicesMenu()) {
        if (id == kUsbMenuManageDriver)
            ShowUsbDriverNotice(window, kUsbDriverDocsNotice);
        else if (id <= kUsbMenuLastDevice && !RunUsbDeviceCommand(id - kUsbMenuFirstDevice, UsbProbeCursor))
            ShowUsbDriverNotice(window, kUsbDriverNeededNotice);
        return true;
    }
    if (message == WM_SYSCOMMAND) {
        if (system == SC_KEYMENU && !AltGoesToWindows()) return true;
        if (WindowMode.load() != 0 && (system == SC_SIZE || system == SC_MOVE || system == SC_MAXIMIZE)) return true;
        if (WindowMode.load() == 0 && (FullScreenFields.fullScreenWanted || FullScreenFields.fullScreenByMenu)) {
            if (FullScreenSystemCommand(window, system)) return true;
        } else if (WindowMode.load() == 0 && system == SC_MAXIMIZE && MaximizeCheck() && RestoreWindowedPlacement()) {
            return true;
        }
        if (system == SC_CLOSE && S.trayIconShown) {
            PostMessageW(window, WM_ENDSESSION, 1, 0);
            return true;
        }
    }
    // A monitor for full screen by its index (no menu item carries these): only monitors that exist.
    if (id >= 10124 && id < 10124 + AllMonitors.size()) {
        FullScreenOnMonitor(window, int32_t(id - 10124));
        return true;
    }
    if (RunCommand(window, id) && message == WM_COMMAND) return true;
    *result = DefWindowProcW(window, message, wParam, lParam);
    return true;
}

namespace {

// Frees a text that the session layer posted (malloc'd UTF-16).
void FreePosted(WPARAM a, LPARAM b) {
    free(reinterpret_cast<void*>(a));
    free(reinterpret_cast<void*>(b));
}

// A posted text as UTF-8 ("" for none).
std::string PostedText(uintptr_t text) {
    const auto* wide = reinterpret_cast<const char16_t*>(text);
    if (!wide) return std::string();
    size_t n = 0;
    while (wide[n]) ++n;
    return WideToUtf8(wide, n);
}

void SharingRoleChanged(HWND window, WPARAM role) {
    UINT text = 0;
    switch (role) {
        case 0:
        case 1:
            S.hasControl = true;
            if (S.viewer && LastSharingRole == 2) text = 657;
            if (S.viewer) BuildClientMenus(window);
            HidePointerMarker();
            if (role == 1)
                if (ZelInputState* input = ZelInputState::current()) input->sendLockKeyState();
            break;
        case 2:
            S.hasControl = false;
            if (S.viewer && LastSharingRole < 2) text = 658;
            if (S.viewer) BuildClientMenus(window);
            ShowPointerMarker();
            break;
        case 4:
            S.hasControl = true;
            if (S.viewer) BuildClientMenus(window);
            HidePointerMarker();
            break;
        default: return;
    }
    S.sharingRole = int32_t(role);
    UpdateMainWindowTitle(window);
    if (text) showMessageWindow(StringText(text).c_str(), 0, 419);
    LastSharingRole = int32_t(role);
}

// A message box for a UTF-8 text (the sender keeps it): with links when it holds "<a"; the error
// icon for flag 0x10, the exclamation icon for 0x20, else the information icon.
void ShowTextMessage(HWND window, WPARAM flags, const char* text) {
    if (!text) return;
    const bool error = (flags & 0x10) != 0, warning = (flags & 0x20) != 0;
    const std::string utf8(text);
    if (utf8.find("<a") != std::string::npos) {
        const LPCWSTR icon = error ? IDI_HAND : warning ? IDI_EXCLAMATION : IDI_INFORMATION;
        ShowLinkMessage(window, int32_t(reinterpret_cast<uintptr_t>(icon)), utf8);
    } else {
        messageBoxUtf8(utf8.c_str(), error ? MB_ICONHAND : warning ? MB_ICONEXCLAMATION : MB_ICONINFORMATION);
    }
}

// The X top-level windows' native handles to the window that asked (WM_COPYDATA, dwData 0);
// nothing without top-level windows.
void SendTopLevelList(HWND window, HWND to) {
    xs::WindowRecord* root = xs::CurrentRootWindow;
    std::vector<HWND> list;
    for (xs::WindowRecord* w = root ? root->firstChild : nullptr; w; w = w->nextSib)
        list.push_back(static_cast<HWND>(w->hwnd));
    if (list.empty()) return;
    COPYDATASTRUCT data{};
    data.dwData = 0;
    data.cbData = DWORD(list.size() * sizeof(HWND));
    data.lpData = list.data();
    SendMessageW(to, WM_COPYDATA, WPARAM(window), LPARAM(&data));
}

}  // namespace

bool HandleMainWindowPrivateMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    *result = 0;
    switch (message) {
        case WM_INITMENUPOPUP:
            // The USB pop-up shows a fresh list; the message goes on to the default handling.
            RefreshUsbMenu(window);
            return false;
        case WM_USER + 1: SharingRoleChanged(window, wParam); return true;
        case WM_USER + 2: {
            // Queued repeats are dropped: one list request answers them all.
            MSG drop;
            Sleep(1);
            while (PeekMessageW(&drop, window, WM_USER + 2, WM_USER + 2, PM_REMOVE)) {
            }
            sendGetPrintFilesList();
            return true;
        }
        case WM_USER + 4:
            // A spool file has arrived (lParam: its name, which is not needed).
            FreePosted(wParam, lParam);
            if (ZelDesktop* desktop = getDesktop()) desktop->onSpoolFileDone();
            return true;
        case WM_USER + 11: ShowTextMessage(window, wParam, reinterpret_cast<const char*>(lParam)); return true;
        case WM_USER + 23:
            SendTopLevelList(window, reinterpret_cast<HWND>(wParam));
            *result = 1;
            return true;
        case WM_USER + 12:
        case WM_USER + 33: {
            const std::string request = PostedText(wParam), name = PostedText(lParam);
            FreePosted(wParam, lParam);
            if (message == WM_USER + 12)
                ShowShadowRequest(window, request, name);
            else
                ShowJoinRequest(window, request, name);
            return true;
        }
        case WM_USER + 25:
            // Only a token that a sender of this process registered runs anything.
            if (!RunWindowCall(uint64_t(lParam)))
                LogPrint(LOG_INFO, "Main window: call message with an unknown token dropped\n");
            return true;
        case WM_USER + 26: {
            const RootGeometryRecord& g = RootGeometry;
            ShowWindow(window, SW_HIDE);
            WINDOWPLACEMENT wp{};
            wp.length = sizeof wp;
            GetWindowPlacement(window, &wp);
            wp.showCmd = UINT(g.showCommand ? g.showCommand : SW_SHOWNORMAL);
            wp.rcNormalPosition = RECT{g.windowRect.left, g.windowRect.top, g.windowRect.right, g.windowRect.bottom};
            if (wp.showCmd == SW_SHOWMAXIMIZED) wp.ptMaxPosition = POINT{g.windowRect.left, g.windowRect.top};
            SetWindowPlacement(window, &wp);
            SetWindowRgn(window, nullptr, TRUE);
            MoveWindow(window, g.windowRect.left, g.windowRect.top, g.windowSizeWidth, g.windowSizeHeight, TRUE);
            ShowWindow(window, SW_SHOW);
            // A settings update that changed the monitors takes a full-screen session back to full
            // screen, unless the user chose it from the menu after a windowed start.
            if (S.monitorConfigChanged && WindowMode.load() == 0 && (S.fullScreenBeforeUpdate || g.fullScreen) &&
                !S.fullScreenFromWindowedStart) {
                EnterFullScreen(nullptr);
                ShowToolbar(window);
            }
            return true;
        }
        case 8064:
            if (!CloseRequestedFlag.load()) PostMessageW(reinterpret_cast<HWND>(wParam), WM_SYSCOMMAND, SC_CLOSE, 256);
            return true;
        case 10224:
        case 10225: {
            HWND popup = GetWindow(window, 6 /* GW_ENABLEDPOPUP */);
            if (message == 10224)
                ToggleInactivityCountdown(popup ? popup : window);
            else
                ToggleGraphicsCardWarning(popup ? popup : window);
            return true;
        }
        case 10325: {
            FLASHWINFO flash{};
            flash.cbSize = sizeof flash;
            flash.hwnd = window;
            flash.dwFlags = FLASHW_ALL;
            flash.uCount = 1;
            FlashWindowEx(&flash);
            return true;
        }
        case 20110:
            SetCapture(window);
            SetCursor(reinterpret_cast<HCURSOR>(wParam));
            return true;
        case 20115:
        case 20120:
            SetCursor(reinterpret_cast<HCURSOR>(wParam));
            ReleaseCapture();
            if (message == 20120) ShowUsbDriverNotice(window, kUsbInUseNotice);
            return true;
        default: break;
    }
    if (message == TrayNotifyMessage && TrayNotifyMessage &&
        (LOWORD(lParam) == WM_CONTEXTMENU || LOWORD(lParam) == WM_RBUTTONDOWN)) {
        ShowTrayMenu(window, GetSystemMenu(window, FALSE));
        return true;
    }
    if (message == StatusNotifyMessage && StatusNotifyMessage && LOWORD(lParam) == WM_LBUTTONDOWN) {
        if (SettingsGetInt("PerformancePanelShowInTray", 1)) ShowPerformancePanel();
        return true;
    }
    // The owner-drawn menus' share of the window's messages; creation and destruction go on to the
    // window's own handling.
    if (message == WM_CREATE || message == WM_DESTROY) {
        HandleOwnerDrawMessage(window, message, wParam, lParam);
        return false;
    }
    if ((message == WM_DRAWITEM || message == WM_MEASUREITEM) &&
        HandleOwnerDrawMessage(window, message, wParam, lParam)) {
        *result = TRUE;
        return true;
    }
    return false;
}

void RequestDisplayOutputRebuild() {
    HWND main = MainHwnd();
    if (!main || GetWindowThreadProcessId(main, nullptr) == GetCurrentThreadId()) {
        BuildPendingDisplayOutput();
        return;
    }
    // Only the main window's thread touches the X server's screens.
    const uint64_t token = RegisterWindowCall([](void*) { BuildPendingDisplayOutput(); }, nullptr);
    PostMessageW(main, WM_USER + 25, 0, LPARAM(token));
}

}  // namespace kvlc::display

void ApplySharingState(int32_t value, bool viewer) {
    using namespace kvlc::display;
    if (value == 0) MainWindowState.fullScreenHelper = true;
    if (value == 1) MainWindowState.sharingMenuEnabled = !viewer;
    MainWindowState.sharingState = value;
    MainWindowState.viewer = viewer;
    if (HWND window = MainHwnd()) {
        BuildClientMenus(window);
        UpdateMainWindowTitle(window);
    }
}
