// Win32: the window side of the USB attach and detach threads: threads made by the system (they
// post window messages), the window in front, cursors and posting.
#define NOMINMAX
#include <windows.h>

#include <new>

#include "devices/UsbDeviceList.h"
#include "foundation/util/Log.h"

namespace {

struct Start {
    void (*run)(void*);
    void* arg;
};

DWORD WINAPI ThreadEntry(LPVOID param) {
    Start* start = static_cast<Start*>(param);
    const Start copy = *start;
    delete start;
    try {
        copy.run(copy.arg);
    } catch (...) {
        LogPrint(LOG_ERROR, "USB: a device thread ended on an exception\n");
    }
    return 0;
}

bool StartThread(void (*run)(void*), void* arg) {
    Start* start = new (std::nothrow) Start{run, arg};
    if (!start) return false;
    HANDLE thread = CreateThread(nullptr, 0, ThreadEntry, start, 0, nullptr);
    if (!thread) {
        delete start;
        return false;
    }
    CloseHandle(thread);
    return true;
}

bool Ours(HWND window) {
    DWORD process = 0;
    return window && GetWindowThreadProcessId(window, &process) && process == GetCurrentProcessId();
}

// The window in front when it is one of ours, else the main window: the cursor messages never go
// to another program's window.
void* Foreground() {
    HWND front = GetForegroundWindow();
    if (Ours(front)) return front;
    HWND main = FindWindowW(L"ZelMainWindow", nullptr);
    return Ours(main) ? main : nullptr;
}
void* CurrentCursor() { return GetCursor(); }
void* WaitCursor() { return LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)); }
void SetCursorHook(void* cursor) { SetCursor(static_cast<HCURSOR>(cursor)); }
void Post(void* window, uint32_t message, void* cursor) {
    if (window) PostMessageW(static_cast<HWND>(window), message, reinterpret_cast<WPARAM>(cursor), 0);
}

}  // namespace

void InstallUsbThreadsWin32() {
    UsbThreadHooks hooks = GetUsbThreadHooks();
    hooks.startThread = StartThread;
    hooks.foregroundWindow = Foreground;
    hooks.currentCursor = CurrentCursor;
    hooks.waitCursor = WaitCursor;
    hooks.setCursor = SetCursorHook;
    hooks.post = Post;
    SetUsbThreadHooks(hooks);
}
