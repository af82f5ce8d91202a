// A drag out of X under Wine, through the real OLE loop: the X side's drag data (operation 70) is
// dragged from a window that shows X onto another application's drop target (clipboard_helper
// drop-target), the left button pressed, moved and released by injected input. The application
// gets the text or the file, and the X side gets button 1 released. Alone: it moves the pointer.
#define NOMINMAX
#include <windows.h>
#include <ole2.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "../protocol/session/BatchFixture.h"
#include "HelperFilesWin32.h"
#include "foundation/util/Utf8.h"
#include "shell/ZelInputState.h"
#include "transfer/DragDrop.h"

namespace {

HWND g_window = nullptr;
constexpr int kLeft = 50, kTop = 200;         // the window that shows X (200 x 150)
constexpr int kTargetX = 480, kTargetY = 80;  // inside the helper's drop target

bool XPosition(void* hwnd, int32_t screenX, int32_t screenY, int32_t* x, int32_t* y) {
    if (hwnd != g_window) return false;
    *x = screenX - kLeft, *y = screenY - kTop;
    return true;
}

void* LastPress() { return g_window; }
bool Dragging() { return true; }
bool LeftHeld() { return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; }

HWND MakeXWindow() {
    WNDCLASSW kind = {};
    kind.lpfnWndProc = DefWindowProcW;
    kind.hInstance = GetModuleHandleW(nullptr);
    kind.lpszClassName = L"KvlcDragOutTest";
    RegisterClassW(&kind);
    return CreateWindowExW(WS_EX_TOPMOST, L"KvlcDragOutTest", L"x side", WS_POPUP | WS_VISIBLE, kLeft, kTop, 200, 150,
                           nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

void MouseInput(DWORD flags, int x, int y) {
    INPUT input = {};
    input.type = INPUT_MOUSE;
    input.mi.dx = LONG(x * 65536 / GetSystemMetrics(SM_CXSCREEN));
    input.mi.dy = LONG(y * 65536 / GetSystemMetrics(SM_CYSCREEN));
    input.mi.dwFlags = flags | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &input, sizeof input);
}

// Waits up to 30 s for `done`; whether it came.
template <typename Done>
bool WaitFor(Done done) {
    for (int i = 0; i < 3000; ++i, Sleep(10))
        if (done()) return true;
    return done();
}

// The thread that drags; set before the hand starts.
DWORD g_dragThread = 0;

// The drag's loop runs once its window holds the dragging thread's capture: only then do the
// hand's moves and release reach it (a release before it goes to another window, and the loop
// would wait for one for ever).
bool DragLoopRunning() {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(g_dragThread, &info) && info.hwndCapture && info.hwndCapture != g_window;
}

// What the hand saw, for the test's checks: whether the drag loop ran, whether the drop target
// took the drag (its caption says so) before the release, whether the release ended the loop, and
// the caption of the foreground window at the release (the release goes to the capture only while
// the dragging thread holds the foreground; elsewhere it goes to the window under the pointer).
bool g_loopSeen = false, g_enteredSeen = false, g_releaseEnded = false;
char g_foregroundAtRelease[64] = {};

// The user's hand once the drag has started: over to the drop target in steps, there until the
// target has taken the drag, the release. A loop the release did not end within 30 s is ended with
// Escape (the loop reads its thread's messages), so that the test fails instead of waiting for ever.
DWORD WINAPI MoveAndRelease(void*) {
    g_loopSeen = WaitFor(DragLoopRunning);
    const int x0 = kLeft + 100, y0 = kTop + 75;
    for (int i = 1; i <= 10; ++i) {
        MouseInput(0, x0 + (kTargetX - x0) * i / 10, y0 + (kTargetY - y0) * i / 10);
        Sleep(100);
    }
    g_enteredSeen = WaitFor([] { return FindWindowW(nullptr, L"kvlc drop target entered") != nullptr; });
    GetWindowTextA(GetForegroundWindow(), g_foregroundAtRelease, sizeof g_foregroundAtRelease);
    MouseInput(MOUSEEVENTF_LEFTUP, kTargetX, kTargetY);
    g_releaseEnded = WaitFor([] { return !DragLoopRunning(); });
    if (!g_releaseEnded) PostThreadMessageW(g_dragThread, WM_KEYDOWN, VK_ESCAPE, 0);
    return 0;
}

// The helper as the other application; its window up.
HANDLE StartDropTarget(const std::string& file) {
    const std::string line = std::string("\"Z:") + KVLC_CLIPBOARD_HELPER + "\" drop-target \"" + file + "\"";
    std::u16string command = Utf8ToWide(line);
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, reinterpret_cast<LPWSTR>(command.data()), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &start, &info))
        return nullptr;
    CloseHandle(info.hThread);
    for (int i = 0; i < 600 && !FindWindowW(nullptr, L"kvlc drop target"); ++i) Sleep(100);
    return info.hProcess;
}

}  // namespace

TEST_CASE_METHOD(Fixture, "the X side's drag text and file reach another application's drop target") {
    ZelInputState input;
    WQPRequestWriter::setCurrent(&writer);
    ZelInputState::setCurrent(&input);
    if (!g_window) g_window = MakeXWindow();
    REQUIRE(g_window);
    DragDropHooks hooks;
    hooks.xPosition = XPosition;
    hooks.lastPressWindow = LastPress;
    hooks.xDragActive = Dragging;
    hooks.leftButtonHeld = LeftHeld;
    DragDropSeam.set(hooks);
    auto run70 = [&](uint8_t type, uint8_t destination, bool last, const std::string& data) {
        dispatcher.notifyNextRequestAvailable(
            MakeBatch({{70, std::string{char(type), char(destination), char(last ? 1 : 0)} + data}}), true);
    };
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string out = std::string(temp) + "kvlc-drag-out-" + std::to_string(GetCurrentProcessId()) + ".txt";

    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> blocks;  // (type destination last, data)
        std::string dropped;
    } table[] = {
        {"text",
         {{"\x01\x07\x00", "dragged \xC3\xA9t"}, {"\x01\x07\x01", "\xC3\xA9 text"}},
         "text dragged \xC3\xA9t\xC3\xA9 text"},
        {"a file",
         {{"\x02\x07\x01", "/home/u/r\xC3\xA9port.txt"}, {"\x01\x08\x01", "the contents"}},
         "file r\xC3\xA9port.txt the contents"},
    };
    for (const auto& row : table) {
        INFO(row.what);
        DeleteFileA(out.c_str());
        HANDLE helper = StartDropTarget(out);
        REQUIRE(helper);
        REQUIRE(FindWindowW(nullptr, L"kvlc drop target"));
        for (const auto& [head, data] : row.blocks) run70(uint8_t(head[0]), uint8_t(head[1]), head[2] != 0, data);
        sent();

        // The window that shows X is the foreground one, as the window a user presses in is.
        SetForegroundWindow(g_window);
        REQUIRE(WaitFor([] {
            Pump();
            return GetForegroundWindow() == g_window;
        }));
        // The press over it (the X side's drag began there).
        MouseInput(MOUSEEVENTF_LEFTDOWN, kLeft + 100, kTop + 75);
        for (int i = 0; i < 300 && !(GetKeyState(VK_LBUTTON) & 0x8000); ++i) {
            Pump();
            Sleep(10);
        }
        REQUIRE((GetKeyState(VK_LBUTTON) & 0x8000) != 0);
        input.mouseMessage(g_window, WM_LBUTTONDOWN, 100, 75, true);
        g_dragThread = GetCurrentThreadId();
        g_loopSeen = g_enteredSeen = g_releaseEnded = false;
        HANDLE hand = CreateThread(nullptr, 0, MoveAndRelease, nullptr, 0, nullptr);
        REQUIRE(hand);
        // The pointer leaves the pressed window: the drag runs until the release.
        CHECK(DndPointerEvent(g_window, 0) == 1);
        WaitForSingleObject(hand, INFINITE);
        CloseHandle(hand);
        CHECK(g_loopSeen);
        CHECK(g_enteredSeen);
        INFO("the foreground window at the release: \"" << g_foregroundAtRelease << "\"");
        CHECK(g_releaseEnded);

        DWORD code = 999;
        for (int i = 0; i < 300 && WaitForSingleObject(helper, 0) == WAIT_TIMEOUT; ++i) {
            Pump();
            Sleep(100);
        }
        GetExitCodeProcess(helper, &code);
        if (code == STILL_ACTIVE) TerminateProcess(helper, 1);
        CloseHandle(helper);
        CHECK(code == 0);
        CHECK(ReadAll(out, "<none>") == row.dropped);
        // Button 1 released on the X side where the drop happened.
        bool released = false;
        for (const std::string& r : sent()) released |= uint8_t(r[1]) == 24;
        CHECK(released);
    }
    DeleteFileA(out.c_str());
    DragDropSeam.set(DragDropHooks());
    ZelInputState::setCurrent(nullptr);
    WQPRequestWriter::setCurrent(nullptr);
}
