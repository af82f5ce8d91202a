// Win32: the window side of the session-control operations that the session owns: posts to the
// main window, lock keys, calls handed to the GUI thread and the delayed end of a closing notice.
#define NOMINMAX
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionGuiCalls.h"
#include "protocol/session/ZelDispatcher.h"
#include "protocol/session/SessionServices.h"

namespace {

// A thread message to the GUI thread: lParam holds a heap std::function that the loop runs.
constexpr UINT kGuiCallMessage = WM_APP + 0x2F1;
constexpr UINT_PTR kNoTimer = 0;

HWND MainWindow() { return static_cast<HWND>(GetMainWindow()); }

// The main window's thread (0 without a main window).
DWORD MainWindowThread() {
    HWND main = MainWindow();
    return main ? GetWindowThreadProcessId(main, nullptr) : 0;
}

wchar_t* HeapWide(const std::string& text) {
    const std::u16string wide = Utf8ToWide(text);
    auto* copy = static_cast<wchar_t*>(malloc((wide.size() + 1) * sizeof(char16_t)));
    if (copy) memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return copy;
}

}  // namespace

void RunOnGuiThread(uint32_t thread, std::function<void()> call) {
    if (thread == 0 || thread == GetCurrentThreadId()) {
        call();
        return;
    }
    auto* owned = new std::function<void()>(std::move(call));
    if (!PostThreadMessageW(thread, kGuiCallMessage, 0, reinterpret_cast<LPARAM>(owned))) {
        LogPrint(LOG_ERROR, "Session: a call to the GUI thread could not be posted (%lu)\n",
                 static_cast<unsigned long>(GetLastError()));
        delete owned;
    }
}

bool PostMainWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    HWND main = MainWindow();
    return main && PostMessageW(main, message, wParam, lParam);
}

bool PostMainWindowTexts(uint32_t message, const std::string& first, const std::string& second) {
    wchar_t* a = HeapWide(first);
    wchar_t* b = HeapWide(second);
    if (a && b && PostMainWindowMessage(message, reinterpret_cast<uintptr_t>(a), reinterpret_cast<intptr_t>(b)))
        return true;
    free(a);
    free(b);
    return false;
}

void DestroyMainWindowChildren() {
    RunOnGuiThread(MainWindowThread(), [] {
        HWND main = MainWindow();
        HWND last = nullptr;
        while (main) {
            HWND child = GetWindow(main, GW_CHILD);
            if (!child || child == last) break;
            DestroyWindow(child);
            last = child;
        }
    });
}

void CloseMainWindowForServer() {
    if (HWND main = MainWindow()) PostMessageW(main, WM_CLOSE, 0, 1);
}

void DestroyMainWindow() {
    // Only its own thread can destroy it; elsewhere the end of the GUI thread's loop does.
    HWND main = MainWindow();
    if (main && GetWindowThreadProcessId(main, nullptr) == GetCurrentThreadId()) DestroyWindow(main);
}

bool LocalLockKeyOn(uint8_t virtualKey) {
    // The toggle state the user sees is that of the foreground window's input; this thread shares
    // it for the look.
    const DWORD self = GetCurrentThreadId();
    HWND foreground = GetForegroundWindow();
    const DWORD owner = foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    const bool attached = owner && owner != self && AttachThreadInput(self, owner, TRUE);
    const bool on = (GetKeyState(virtualKey) & 1) != 0;
    if (attached) AttachThreadInput(self, owner, FALSE);
    return on;
}

void InjectScanCode(uint16_t scanCode) {
    // Windows takes the key from the scan code alone; Wine 8 needs its virtual key as well.
    const UINT key = MapVirtualKeyW(scanCode & 0x100 ? 0xE000 | (scanCode & 0xFF) : scanCode, MAPVK_VSC_TO_VK_EX);
    INPUT input[2] = {};
    for (int i = 0; i < 2; ++i) {
        input[i].type = INPUT_KEYBOARD;
        input[i].ki.wVk = WORD(key);
        input[i].ki.wScan = WORD(scanCode & 0xFF);
        input[i].ki.dwFlags = KEYEVENTF_SCANCODE | (scanCode & 0x100 ? KEYEVENTF_EXTENDEDKEY : 0);
    }
    input[1].ki.dwFlags |= KEYEVENTF_KEYUP;
    if (SendInput(2, input, sizeof(INPUT)) != 2)
        LogPrint(LOG_ERROR, "Session: lock key 0x%X not injected (%lu)\n", scanCode,
                 static_cast<unsigned long>(GetLastError()));
}

void EndSessionAfter(ZelDispatcher* dispatcher, uint32_t delayMs) {
    RunOnGuiThread(DWORD(dispatcher->guiThreadId), [dispatcher, delayMs] {
        // A thread timer: its WM_TIMER reaches the session loop, which ends the session.
        dispatcher->endTimer = SetTimer(nullptr, kNoTimer, delayMs, nullptr);
    });
}

bool RunSessionThreadMessage(ZelDispatcher* dispatcher, const MSG& msg) {
    if (msg.hwnd) return false;
    if (msg.message == kGuiCallMessage) {
        std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(msg.lParam));
        try {
            if (call) (*call)();
        } catch (...) {
            LogPrint(LOG_ERROR, "Session: a call on the GUI thread failed\n");
        }
        return true;
    }
    if (msg.message == WM_TIMER && dispatcher->endTimer && msg.wParam == dispatcher->endTimer) {
        KillTimer(nullptr, dispatcher->endTimer);
        dispatcher->endTimer = 0;
        dispatcher->endSession(false, false, false);
        return true;
    }
    return false;
}

void DropSessionThreadMessages() {
    MSG msg;
    while (PeekMessageW(&msg, reinterpret_cast<HWND>(-1), kGuiCallMessage, kGuiCallMessage, PM_REMOVE))
        delete reinterpret_cast<std::function<void()>*>(msg.lParam);
}
