// Win32: the main window's two notification-area icons: the main icon of the multiple-window modes
// (identifier 0), behind which the window hides, and the status icon with the server's load
// (identifier 1). Notifier thread.
#include "display/MainWindowWin32.h"

#include <shellapi.h>

#include <string>

#include "display/MainWindow.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionServices.h"
#include "shell/DesktopServices.h"
#include "shell/ZelDesktop.h"

namespace kvlc::display {

// Read each time an icon record is built, so both must hold their message numbers before the first
// icon is added.
UINT TrayNotifyMessage = 0, StatusNotifyMessage = 0;

namespace {

// Shared with the rest of the main window's code; `trayIconShown`, `statusIconShown` and
// `showServerStatus` decide below whether an icon is added, changed or removed.
MainWindowStateRecord& S = MainWindowState;
std::string StatusText;  // the status icon's tip, UTF-8
// The load of the last status update, kept so that a new tip can redraw the icon without a new
// measurement.
double LastLoad = 0;

// The shell knows an icon by window and `uID` together, so a change or removal has to use the same
// pair as the add. The record starts zeroed, which leaves an empty tip and no icon until the
// caller fills them in.
NOTIFYICONDATAW IconRecord(HWND window, UINT id, UINT callback) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = id;
    data.uFlags = NIF_TIP | NIF_ICON | NIF_MESSAGE;
    data.uCallbackMessage = callback;
    return data;
}

// At most 127 UTF-16 units and the terminator.
void SetTip(NOTIFYICONDATAW* data, const std::u16string& tip) {
    // `szTip` holds 128 units: a tip of 200 units is copied as units 0 to 126, with the terminator
    // at index 127.
    const size_t n = tip.size() < 127 ? tip.size() : 127;
    for (size_t i = 0; i < n; ++i) data->szTip[i] = WCHAR(tip[i]);
    data->szTip[n] = 0;
}

HICON LoadIconId(int id) {
    // Loaded without LR_SHARED, so the caller owns the handle and has to destroy it.
    return static_cast<HICON>(LoadImageW(DisplayInstance(), MAKEINTRESOURCEW(id), IMAGE_ICON, 16, 16, 0));
}

}  // namespace

// The live ping delay while a desktop exists, otherwise the load of the last status update.
double DesktopLoad() {
    const ZelDesktop* desktop = getDesktop();
    return desktop ? desktop->ping.delayMs : LastLoad;
}

// Adding the icon hides the window, and removing it brings the window back minimised, not
// restored. Does nothing in single-window mode, where `trayIconShown` keeps its value.
void ShowMainIcon(HWND window, bool show) {
    if (WindowMode.load() == 0 || !window) return;
    NOTIFYICONDATAW data = IconRecord(window, 0, TrayNotifyMessage);
    data.hIcon = LoadIconId(100);
    WCHAR caption[129] = {0};
    GetWindowTextW(window, caption, 128);
    SetTip(&data, std::u16string(reinterpret_cast<const char16_t*>(caption)));
    if (show) {
        Shell_NotifyIconW(NIM_ADD, &data);
        ShowWindow(window, SW_HIDE);
    } else {
        Shell_NotifyIconW(NIM_DELETE, &data);
        ShowWindow(window, SW_SHOWMINIMIZED);
    }
    S.trayIconShown = show;
    UpdateClientMenuState(window);
    // The shell keeps its own copy of the icon, so the handle can go once the call has returned.
    if (data.hIcon) DestroyIcon(data.hIcon);
}

void RemoveTrayIcons(HWND window) {
    if (WindowMode.load() != 0 && S.focusFollowsMouse) ApplyFocusFollowsMouse(true);
    // Goes through `ShowMainIcon` so that the hidden window comes back and `trayIconShown` is
    // cleared along with the icon.
    if (S.trayIconShown) ShowMainIcon(window, false);
    if (S.statusIconShown) {
        // Identifier 0 may be gone already through the call above; deleting an icon the shell does
        // not know just fails.
        for (UINT id : {0u, 1u}) {
            NOTIFYICONDATAW data = IconRecord(window, id, StatusNotifyMessage);
            Shell_NotifyIconW(NIM_DELETE, &data);
        }
        S.statusIconShown = false;
    }
    CancelCloseDesktopDialog();
}

}  // namespace kvlc::display

void RemoveSessionTrayIcons() {
    HWND window = kvlc::display::MainHwnd();
    // Acts only on the thread that owns the main window, since the icon state has no lock; a call
    // from another thread does nothing.
    if (window && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
        kvlc::display::RemoveTrayIcons(window);
}

void UpdateStatusTrayIcon(void* mainWindow, double load) {
    using namespace kvlc::display;
    HWND window = static_cast<HWND>(mainWindow);
    if (!window) return;
    // Stored before the icon is touched, so the value is kept even while the status icon is
    // switched off.
    LastLoad = load;
    NOTIFYICONDATAW data = IconRecord(window, 1, StatusNotifyMessage);
    data.hIcon = LoadIconId(StatusIconForLoad(load));
    std::string tip = StatusText.substr(0, 127);
    while (!tip.empty() && (uint8_t(tip.back()) & 0xC0) == 0x80) tip.pop_back();
    SetTip(&data, Utf8ToWide(tip));
    // Shown and wanted changes the icon, shown and unwanted deletes it, hidden and wanted adds it.
    // The flag takes the result of the add, so a failed add is tried again at the next update.
    if (S.statusIconShown) {
        if (S.showServerStatus) {
            Shell_NotifyIconW(NIM_MODIFY, &data);
        } else {
            Shell_NotifyIconW(NIM_DELETE, &data);
            S.statusIconShown = false;
        }
    } else if (S.showServerStatus) {
        S.statusIconShown = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    }
    if (data.hIcon) DestroyIcon(data.hIcon);
}

void RefreshMainTrayIconTip(void* mainWindow) {
    using namespace kvlc::display;
    HWND window = static_cast<HWND>(mainWindow);
    if (!window || !S.trayIconShown) return;
    NOTIFYICONDATAW data = IconRecord(window, 0, TrayNotifyMessage);
    // With the tip as the only valid field, the shell leaves the icon image and the callback
    // message as they were; `hIcon` is null here and must not be applied.
    data.uFlags = NIF_TIP;
    WCHAR caption[129] = {0};
    GetWindowTextW(window, caption, 128);
    SetTip(&data, std::u16string(reinterpret_cast<const char16_t*>(caption)));
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

void SetStatusTrayTip(const char* text) {
    using namespace kvlc::display;
    StatusText = text ? text : "";
    // Uses the last load again, so the icon stays the same while the text changes. With no icon
    // shown, the text waits for the next update.
    if (S.statusIconShown) UpdateStatusTrayIcon(MainHwnd(), LastLoad);
}
