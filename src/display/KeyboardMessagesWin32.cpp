// Win32: the key messages of the session's windows.
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <strings.h>

#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/KeyboardMessages.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/SessionServices.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopServices.h"
#include "shell/ZelInputState.h"

namespace {

// Bit 0: the right Alt is being passed to Windows; bit 1: the left Alt.
std::atomic<uint32_t> g_altPass{0};

bool KeyDown(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

// A copy shortcut: a character alone (Ctrl+character) or "shift"/"alt", a comma and a character.
struct Shortcut {
    bool valid = false;
    int modifier = 0;  // 0 none, 1 Shift, 2 Alt
    unsigned char character = 0;
};

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

Shortcut ParseShortcut(const std::string& text) {
    Shortcut s;
    const size_t comma = text.find(',');
    if (comma == std::string::npos) {
        const std::string key = Trim(text);
        if (key.size() != 1) return s;
        s.character = static_cast<unsigned char>(key[0]);
        s.valid = true;
        return s;
    }
    const std::string modifier = Trim(text.substr(0, comma));
    const std::string key = Trim(text.substr(comma + 1));
    if (key.empty()) return s;
    if (strcasecmp(modifier.c_str(), "shift") == 0)
        s.modifier = 1;
    else if (strcasecmp(modifier.c_str(), "alt") == 0)
        s.modifier = 2;
    else
        return s;
    s.character = static_cast<unsigned char>(key[0]);
    s.valid = true;
    return s;
}

bool ShortcutMatches(const Shortcut& s, WPARAM vk, bool shift, bool alt) {
    if (!s.valid) return false;
    if (vk != WPARAM(toupper(s.character)) && vk != WPARAM(tolower(s.character))) return false;
    switch (s.modifier) {
        case 1: return shift && !alt;
        case 2: return alt && !shift;
        default: return !shift && !alt;
    }
}

LRESULT PassToWindows(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// The key-down waiting behind this Ctrl on the thread's queue: 0 none, 1 an extended Alt (the Alt
// half of AltGr), 2 another key.
int QueuedKeyDown() {
    MSG next;
    if (!PeekMessageW(&next, nullptr, WM_KEYDOWN, WM_KEYDOWN, PM_NOREMOVE)) return 0;
    return next.wParam == VK_MENU && ((next.lParam >> 24) & 1) != 0 ? 1 : 2;
}

void ToggleFullScreenKey() {
    using namespace kvlc::display;
    HWND main = static_cast<HWND>(GetMainWindow());
    const bool framed = main && (GetWindowLongW(main, GWL_STYLE) & WS_THICKFRAME) != 0;
    if (RootGeometry.fullScreen && !framed) {
        LeaveFullScreenToRootSize();
        return;
    }
    HWND toolbar = static_cast<HWND>(FullScreenToolbarWindow());
    if (toolbar && MainWindowState.fullScreenOn)
        SendMessageW(toolbar, WM_COMMAND, 657, 0);
    else if (main)
        SendMessageW(main, WM_COMMAND, 1268, 0);
}

}  // namespace

intptr_t HandleShortcutKeys(void* windowHandle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    HWND window = static_cast<HWND>(windowHandle);
    const AppliedSettingsRecord& a = AppliedSettings;
    const bool korean = a.korean101Compatible != 0;
    const int scan = int((lParam >> 16) & 0xFF);
    const bool extended = ((lParam >> 24) & 1) != 0;
    const bool keyDown = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
    const bool keyUp = message == WM_KEYUP || message == WM_SYSKEYUP;
    if (!keyDown && !keyUp) return 0;

    const bool leftCtrl = KeyDown(VK_LCONTROL), leftAlt = KeyDown(VK_LMENU);
    const bool ctrlHeld = leftCtrl || (KeyDown(VK_RCONTROL) && !KeyDown(VK_HANJA));
    const bool altHeld = leftAlt || (KeyDown(VK_RMENU) && !KeyDown(VK_KANA));
    const bool shiftHeld = KeyDown(VK_SHIFT);
    // For the keys mapped to Windows the Korean keys count as the right Ctrl and Alt.
    const bool rightCtrlMapped = KeyDown(VK_RCONTROL) || (!korean && KeyDown(VK_HANJA));
    const bool rightAltMapped = KeyDown(VK_RMENU) || (!korean && KeyDown(VK_KANA));

    // 1. Local copy shortcuts.
    if (message == WM_KEYDOWN && ctrlHeld && a.allowLocalCapture) {
        const Shortcut rectangle = ParseShortcut(SettingsGetString("CopyRectangleCtrlShortcutKey", ""));
        const Shortcut all = ParseShortcut(SettingsGetString("CopyAllCtrlShortcutKey", ""));
        if (ShortcutMatches(rectangle, wParam, shiftHeld, altHeld)) {
            SendMessageW(window, WM_SYSCOMMAND, 155, 0);
            return 0;
        }
        if (ShortcutMatches(all, wParam, shiftHeld, altHeld)) {
            SendMessageW(window, WM_SYSCOMMAND, 152, 0);
            return 0;
        }
    }

    // 2. Korean keys as Ctrl and Alt.
    WPARAM vk = wParam;
    if (!korean) {
        if (vk == VK_HANJA && extended && scan == 29)
            vk = VK_CONTROL;
        else if (vk == VK_KANA && extended && scan == 56)
            vk = VK_MENU;
    }

    // 3. System keys while an Alt key mapped to Windows is held stay local (Alt+Tab, Alt+F4).
    if (message == WM_SYSKEYDOWN && vk != VK_MENU && vk != VK_LMENU && vk != VK_RMENU && vk != VK_F10 &&
        g_altPass.load() != 0) {
        MSG msg = {};
        msg.hwnd = window;
        msg.message = message;
        msg.wParam = wParam;
        msg.lParam = lParam;
        TranslateMessage(&msg);
        return PassToWindows(window, message, wParam, lParam);
    }

    // 4. Keys Windows reports without a release: press and release on the key-down alone.
    if (vk == VK_HANJA || vk == VK_PRINT || vk == VK_SNAPSHOT || vk == VK_KANA) {
        if (message == WM_KEYDOWN) {
            forwardKeyPress(int32_t(vk), uint64_t(lParam));
            if (ZelInputState* input = ZelInputState::current()) input->keyRelease(int32_t(vk), uint64_t(lParam));
        }
        return 0;
    }

    // 5. Alt keys mapped to Windows.
    if (vk == VK_MENU || vk == VK_LMENU || vk == VK_RMENU) {
        if (keyDown) g_altPass.store(0);
        if (extended && rightAltMapped && a.rightAltWindows) {
            if (keyDown)
                g_altPass.fetch_or(1);
            else
                g_altPass.fetch_and(~1u);
            return PassToWindows(window, message, wParam, lParam);
        }
        if (leftAlt && a.leftAltWindows) {
            if (keyDown)
                g_altPass.fetch_or(2);
            else
                g_altPass.fetch_and(~2u);
            return PassToWindows(window, message, wParam, lParam);
        }
    }

    // 6. Ctrl keys: the Ctrl half of AltGr is dropped; Ctrl keys mapped to Windows stay there.
    if (vk == VK_CONTROL || vk == VK_LCONTROL || vk == VK_RCONTROL) {
        if (leftCtrl) {
            const int queued = QueuedKeyDown();
            if (queued == 1) return 0;
            // Nothing queued yet: the Alt half may follow within "AltGrDelay".
            const int32_t delay = std::min(SettingsGetInt("AltGrDelay", 0), 1000);
            if (queued == 0 && delay > 0) {
                Sleep(DWORD(delay));
                if (QueuedKeyDown() == 1) return 0;
            }
        }
        if ((extended && rightCtrlMapped && a.rightCtrlWindows) || (leftCtrl && a.leftCtrlWindows))
            return PassToWindows(window, message, wParam, lParam);
    }

    // 7. Windows keys mapped to Windows.
    if ((vk == VK_LWIN && a.leftWinWindows) || (vk == VK_RWIN && a.rightWinWindows)) return 0;

    // 8. Releases.
    if (keyUp) {
        if (ZelInputState* input = ZelInputState::current()) input->keyRelease(int32_t(vk), uint64_t(lParam));
        return 0;
    }

    // 9. The full-screen key in single-window mode, unless a viewer presses it or a modifier it
    // needs is up.
    if (WindowMode.load() == 0 && scan != 0 && scan == a.toggleKey) {
        const bool ordinary = (a.toggleCtrl && !ctrlHeld) || (a.toggleAlt && !altHeld) ||
                              (a.toggleShift && !shiftHeld) || kvlc::display::MainWindowState.viewer;
        if (!ordinary) {
            ToggleFullScreenKey();
            return 0;
        }
    }
    forwardKeyPress(int32_t(vk), uint64_t(lParam));
    return 0;
}
