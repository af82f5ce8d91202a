// Win32: keyboard layout detection and the low-level keyboard hook.
#define NOMINMAX
#include <windows.h>

#include <cstdio>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/AppUtilities.h"
#include "shell/KeyboardHook.h"
#include "shell/KeyboardLayout.h"

// The hook reads both flags for every key on its own thread, hence atomics. It acts only while the
// first is true and the second false.
std::atomic<bool> KeyboardHookDesktopExists{false};
std::atomic<bool> KeyboardReleaseNotice{false};

namespace {

// Set on the hook thread and cleared by RemoveKeyboardHook; it stays null when the installation
// fails.
HHOOK g_hook = nullptr;
HANDLE g_hookThread = nullptr;

// A held key sets the high bit, which makes the result negative; the low bit is only the toggle
// state.
bool Down(int key) { return GetKeyState(key) < 0; }

bool ClientInFront() {
    HWND front = GetForegroundWindow();
    if (!front) return false;
    return KeyboardHookIsClientWindow(front);
}

// Keeps a C++ exception from leaving the thread procedure, which would end the whole process.
DWORD WINAPI KeyboardHookThreadProc(void* instance) {
    try {
        keyboardHookThread(static_cast<HINSTANCE>(instance));
    } catch (...) {
    }
    return 0xFFFFFFFF;
}

}  // namespace

// Tries the preloaded layout and the default input language when "UseActiveInputLanguage" is 0,
// then the active layout, and at last "00000409". The buffer therefore holds a terminated text on
// every path.
void detectKeyboardLayout(char out[32]) {
    const bool useActive = SettingsGetInt("UseActiveInputLanguage", 1) != 0;
    char fallback[32] = "";
    if (!useActive) {
        // The user's first preloaded layout, at most 31 characters.
        snprintf(fallback, sizeof fallback, "%s", readRegistryString("Keyboard Layout\\Preload", "1").c_str());
        // Without a registry value the low word of the default input handle serves, which is its
        // language id: 0x04070407 becomes "00000407".
        if (!fallback[0]) {
            HKL lang = nullptr;
            if (SystemParametersInfoA(SPI_GETDEFAULTINPUTLANG, 0, &lang, 0))
                snprintf(fallback, sizeof fallback, "%08x", unsigned(uintptr_t(lang) & 0xFFFF));
        }
        if (fallback[0]) {
            KeyboardLog("Default keyboard layout auto detected - %s\n", fallback);
            snprintf(out, 32, "%s", fallback);
            return;
        }
        KeyboardLog("Cannot detect default keyboard layout, error code - 0x%08x\n", unsigned(GetLastError()));
    }
    char active[KL_NAMELENGTH] = "";
    if (GetKeyboardLayoutNameA(active)) {
        KeyboardLog("Active keyboard layout auto detected - %s\n", active);
        snprintf(out, 32, "%s", active);
    } else {
        KeyboardLog("Cannot detect active keyboard layout, error code - 0x%08x\n", unsigned(GetLastError()));
        snprintf(out, 32, "00000409");
    }
}

bool checkKeyboardLayoutChange() {
    char layout[32];
    detectKeyboardLayout(layout);
    return rememberKeyboardLayout(layout);
}

// Windows calls this on the hook thread before it acts on a key. A result of 1 swallows the key,
// while CallNextHookEx lets it go on to Windows. The tests run in order, and a key that none of
// them claims goes on.
LRESULT CALLBACK lowLevelKeyboardProc(int code, WPARAM message, LPARAM data) {
    try {
        WQPRequestWriter* writer = WQPRequestWriter::current();
        if (code != HC_ACTION || !KeyboardHookDesktopExists.load() || KeyboardReleaseNotice.load() || !writer)
            return CallNextHookEx(nullptr, code, message, data);
        const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
        const bool press = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
        const uint16_t scan = uint16_t(key->scanCode);
        // Sends a press or a release to match the event; its result 1 keeps the key from Windows.
        auto send = [&](uint16_t sc) -> LRESULT {
            if (press)
                writer->sendKeyPress(sc, 1, false);
            else
                writer->sendKeyRelease(sc);
            return 1;
        };
        const AppliedSettingsRecord& a = AppliedSettings;
        const bool korean = a.korean101Compatible != 0;
        const bool leftAlt = Down(VK_LMENU);
        // VK_KANA has the same value as VK_HANGUL. Unless the 101-key Korean setting is on, this
        // key counts as right Alt and VK_HANJA as right Ctrl.
        const bool rightAlt = Down(VK_RMENU) || (!korean && Down(VK_KANA));
        const bool leftCtrl = Down(VK_LCONTROL);
        const bool rightCtrl = Down(VK_RCONTROL) || (!korean && Down(VK_HANJA));
        // True when a held Alt belongs to the session and not to Windows; with both held, one such
        // key is enough. The next line does the same for Ctrl.
        const bool xAlt = (leftAlt && !a.leftAltWindows) || (rightAlt && !a.rightAltWindows);
        const bool xCtrl = (leftCtrl && !a.leftCtrlWindows) || (rightCtrl && !a.rightCtrlWindows);
        const bool direct = a.directWindowsAccess && !a.directAppMode && !SettingsGetInt("ForceDirectAppMode", 0);
        // Wine leaves LLKHF_ALTDOWN clear for the hook; Windows sets it exactly while an Alt key is
        // down, which the key state tells as well.
        const bool altFlag = (key->flags & LLKHF_ALTDOWN) != 0 || Down(VK_MENU);
        // With WindowMode 1 the Alt combinations with Tab, F4, Escape and Return stay with Windows
        // unless direct access applies. Alt+Space below does not depend on it.
        const bool modeAllows = WindowMode.load() != 1 || direct;
        const DWORD vk = key->vkCode;

        if (altFlag && vk == VK_TAB && modeAllows && xAlt && ClientInFront()) return send(15);
        if (altFlag && (vk == VK_F4 || vk == VK_ESCAPE) && modeAllows && xAlt && ClientInFront()) return send(scan);
        // Alt+Enter goes to the session when the Alt is the session's. Otherwise it is swallowed
        // if "WindowsDisableAltEnter" is set, and goes on to Windows if not.
        if (altFlag && vk == VK_RETURN && modeAllows && ClientInFront()) {
            if ((leftAlt && !a.leftAltWindows) || (rightAlt && !a.rightAltWindows)) return send(scan);
            if (SettingsGetInt("WindowsDisableAltEnter", 0)) return 1;
        }
        if (altFlag && vk == VK_SPACE && xAlt && ClientInFront()) return send(scan);
        if ((vk == VK_LWIN || vk == VK_RWIN) && ClientInFront()) {
            const bool left = vk == VK_LWIN;
            std::atomic<bool>& held = left ? KeyboardHookLeftWinSent : KeyboardHookRightWinSent;
            // The setting decides only about presses. A release follows the held flag instead, so
            // a press already sent gets its release even if the setting changed in between and the
            // key does not stay down in the session.
            const bool belongsToX = left ? !a.leftWinWindows : !a.rightWinWindows;
            if (press && belongsToX) {
                // Extended keys are numbered 256 above their scan code: 256 + 91 = 347 for left
                // Windows, 256 + 92 = 348 for right.
                writer->sendKeyPress(left ? 347 : 348, 1, false);
                held = true;
                return 1;
            }
            if (!press && held) {
                writer->sendKeyRelease(left ? 347 : 348);
                held = false;
                return 1;
            }
            if (press || !held) return CallNextHookEx(nullptr, code, message, data);
        }
        // Win+L can lock the workstation, and the release of the Windows key would then be missed
        // here. So an L event lets go of the keys still held in the session; exchange makes each
        // release go out once.
        if (vk == 'L') {
            if (KeyboardHookLeftWinSent.exchange(false)) writer->sendKeyRelease(347);
            if (KeyboardHookRightWinSent.exchange(false)) writer->sendKeyRelease(348);
        }
        // The extended flag tells the arrow keys from the keypad: Left has scan code 75 and is
        // sent as 331, keypad 4 without Num Lock as 75.
        if ((vk == VK_LEFT || vk == VK_RIGHT || vk == VK_UP || vk == VK_DOWN) && xCtrl && xAlt && ClientInFront())
            return send(uint16_t(scan + ((key->flags & LLKHF_EXTENDED) ? 256 : 0)));
        if (vk == VK_ESCAPE && ClientInFront()) {
            if (Down(VK_SHIFT) && xCtrl) return send(scan);
            // Ctrl+Esc stays with Windows when an Alt is held as well and no held Alt is the
            // session's.
            if (xCtrl && (!(leftAlt || rightAlt) || xAlt)) return send(scan);
        }
        // Windows handles Ctrl+Alt+Del itself, so the key goes on. The session's modifiers are
        // released first, since their real releases may go to the secure screen; 29 and 56 are
        // left Ctrl and Alt, 285 and 312 the right ones.
        if (vk == VK_DELETE && xCtrl && xAlt && ClientInFront()) {
            if (leftCtrl && !a.leftCtrlWindows) writer->sendKeyRelease(29);
            if (rightCtrl && !a.rightCtrlWindows) writer->sendKeyRelease(285);
            if (leftAlt && !a.leftAltWindows) writer->sendKeyRelease(56);
            if (rightAlt && !a.rightAltWindows) writer->sendKeyRelease(312);
            return CallNextHookEx(nullptr, code, message, data);
        }
        // Ctrl+Pause arrives as VK_CANCEL and is sent as 69, whatever scan code the event carries.
        if (vk == VK_CANCEL && ClientInFront()) return send(69);
        if (vk == VK_SNAPSHOT && SettingsGetInt("PrtScrnKey", 0) && ClientInFront()) return send(311);
    } catch (...) {
    }
    return CallNextHookEx(nullptr, code, message, data);
}

void keyboardHookThread(void* instance) {
    // The function is looked up at run time because older Windows versions lack it; a direct
    // import would keep the program from starting there.
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        typedef HRESULT(WINAPI * SetDescription)(HANDLE, PCWSTR);
        if (auto set = reinterpret_cast<SetDescription>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription"))))
            set(GetCurrentThread(), L"Keyboard Hook");
    }
    // A low-level hook is called through the message loop of the thread that installed it, so the
    // loop below must keep running.
    g_hook = SetWindowsHookExW(WH_KEYBOARD_LL, lowLevelKeyboardProc, static_cast<HINSTANCE>(instance), 0);
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// True means only that the thread was created. The hook is installed later on that thread, so
// KeyboardHookInstalled can still be false right after this returns.
bool StartKeyboardHook(void* instance) {
    if (g_hookThread || SettingsGetInt("UseKeyboardHook", 1) == 0) return false;
    g_hookThread = CreateThread(nullptr, 0, KeyboardHookThreadProc, instance, 0, nullptr);
    return g_hookThread != nullptr;
}

// The hook goes first because its calls are served by the thread ended below. The cleared handles
// make a second call do nothing and let StartKeyboardHook run again.
void RemoveKeyboardHook() {
    if (g_hook) {
        UnhookWindowsHookEx(g_hook);
        g_hook = nullptr;
    }
    if (g_hookThread) {
        TerminateThread(g_hookThread, 0);
        CloseHandle(g_hookThread);
        g_hookThread = nullptr;
    }
}

bool KeyboardHookInstalled() { return g_hook != nullptr; }
