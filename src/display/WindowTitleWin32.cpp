// Win32: the main window's caption (the session title behind the sharing prefix), the toolbar's
// text and the always-on-top option. Notifier thread.
#include "display/MainWindowWin32.h"

#include <cstdio>
#include <new>
#include <string>

#include "display/FullScreenToolbar.h"
#include "display/MainWindow.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "shell/AppResources.h"
#include "shell/DesktopServices.h"
#include "shell/SessionTitle.h"
#include "shell/ZelDesktop.h"

namespace kvlc::display {

namespace {

// Builds the main window's caption and the toolbar's text from the desktop's session titles, and
// switches the window's topmost state. Titles are read through FreshTitle, which rebuilds stale
// ones first; UpdateMainWindowTitle adds the sharing prefix, while ApplySessionName sets the plain
// title and replaces a full-screen bar.
MainWindowStateRecord& S = MainWindowState;

// The desktop's titles, rebuilt when marked stale; null without a desktop.
SessionTitle* FreshTitle() {
    ZelDesktop* desktop = getDesktop();
    if (!desktop) return nullptr;
    SessionTitle& title = desktop->sessionTitle;
    // An empty window title counts as stale too, so it is tried again at each call.
    if (title.refresh || title.windowTitle.empty()) {
        title.updateToolbarTitle(StringText(TEXT_APPLICATION_TITLE));
        title.refresh = false;
    }
    // Points into the desktop, so it must not be kept beyond the desktop's life.
    return &title;
}

constexpr const char* kOutOfMemoryText = "Error: Out of Memory";

void SetCaption(HWND window, const std::string& text) {
    if (window) Utf8SetWindowText(window, text.c_str());
}
// Takes a plain constant, so the out-of-memory text needs no string allocation here.
void SetCaption(HWND window, const char* text) {
    if (window) SetWindowTextA(window, text);
}

}  // namespace

std::string MainWindowSessionTitle() {
    const SessionTitle* title = FreshTitle();
    return title ? title->windowTitle : StringText(TEXT_APPLICATION_TITLE);
}

void UpdateMainWindowTitle(HWND window) {
    SessionTitle* title = FreshTitle();
    if (!title || title->windowTitle.empty()) return;
    UpdateClientMenuState(MainHwnd());
    ZelDesktop* desktop = getDesktop();
    // Declared outside the try because the toolbar text needs it too; if building it fails, it
    // stays empty there.
    std::string prefix;
    try {
        prefix = SharingPrefix(S.sharingState, S.sharingRole, S.viewer, desktop->sessionName);
        SetCaption(window, CaptionWithPrefix(prefix, title->windowTitle));
    } catch (const std::bad_alloc&) {
        SetCaption(window, kOutOfMemoryText);
    }
    if (S.toolbarSharingInfo) {
        char* out = MainWindowToolbarText[0];
        try {
            const std::string text = ToolbarTextWithPrefix(prefix, title->toolbarTitle);
            // Leaves room for the terminator and cuts no UTF-8 character. With 300 bytes and a
            // three-byte character at 254 to 256, byte 255 is a continuation, so n drops to 254
            // and the whole character is left out.
            size_t n = text.size() < 255 ? text.size() : 255;
            while (n < text.size() && n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
            text.copy(out, n);
            out[n] = '\0';
        } catch (const std::bad_alloc&) {
            snprintf(out, sizeof MainWindowToolbarText[0], "%s", kOutOfMemoryText);
        }
        RepaintToolbarTitle();
    }
}

void SetAlwaysOnTop(HWND window, bool on) {
    S.alwaysOnTop = on;
    // Only the z-order band changes: position, size and activation stay.
    SetWindowPos(window, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    UpdateClientMenuState(window);
}

}  // namespace kvlc::display

void UpdateMainWindowTitle() { kvlc::display::UpdateMainWindowTitle(kvlc::display::MainHwnd()); }

void ApplySessionName() {
    using namespace kvlc::display;
    HWND window = MainHwnd();
    if (!window) return;
    Utf8SetWindowText(window, MainWindowSessionTitle().c_str());
    // A new bar takes the new title.
    if (HWND bar = static_cast<HWND>(FullScreenToolbarWindow()); bar && MainWindowState.fullScreenOn) {
        // Destroyed and shown again instead of repainted, and only in full screen.
        ShowWindow(bar, SW_HIDE);
        DestroyToolbar(true);
        ShowToolbar(window);
    }
    SetAppIdOnce();
}
