// Full screen and its toolbar under Wine on the test X server: the window's rectangle and region
// against the monitor and the work area, in and out; the toolbar's width, outline, transparency,
// parts, slides and pin, against the system's own answers.
#define NOMINMAX
#include <windows.h>

#include <commctrl.h>

#include <catch2/catch.hpp>

#include <functional>
#include <vector>

#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/InitDisplay.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"

using namespace kvlc::display;

namespace {

std::vector<UINT> g_messages;  // WM_DISPLAYCHANGE and WM_COMMAND the window got

// Records the two messages before passing everything on, so the window still gets the system's
// default handling. The list starts empty in each test because Fixture clears it.
LRESULT CALLBACK MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DISPLAYCHANGE || message == WM_COMMAND) g_messages.push_back(message);
    return DefWindowProcW(window, message, wParam, lParam);
}

// Made on the first call and shared by the tests after it. Fixture resets the program's state but
// not this window, so its style, rectangle and region carry over from one test to the next.
HWND MainLikeWindow() {
    static HWND window = nullptr;
    if (!window) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = MainProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KvlcFullScreenProbe";
        RegisterClassW(&wc);
        window = CreateWindowExW(0, wc.lpszClassName, L"full screen probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50,
                                 640, 480, nullptr, nullptr, wc.hInstance, nullptr);
    }
    return window;
}

// Pumps messages until the condition holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds) {
    // Unsigned subtraction from this start stays right even when the tick count wraps to zero
    // during the wait.
    const DWORD start = GetTickCount();
    MSG msg;
    while (!done()) {
        if (GetTickCount() - start > milliseconds) return false;
        // A null window takes messages for any window of this thread, so the toolbar's timers run
        // here too.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    }
    return true;
}

RECT Primary() {
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
    return info.rcMonitor;
}

RECT WorkArea() {
    RECT work = {};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return work;
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Puts the shared records back to their defaults before the layout is computed from them, and
// empties the message list last so that set-up traffic is not counted.
struct Fixture {
    Fixture() {
        // The program's start-up registers the toolbar's class.
        static const bool started = InitDisplay(GetModuleHandleW(nullptr)) == 0;
        // The static above is initialised once per process; checking it each time makes a failed
        // start-up fail each test that uses the fixture.
        REQUIRE(started);
        SettingsResetForTest();
        AppliedSettings = AppliedSettingsRecord();
        FullScreenState = FullScreenStateRecord();
        FullScreenFields = FullScreenStateFields();
        InstallMonitorPlatform();
        MonitorLayoutResetForTest();
        WindowMode.store(0);
        MainWindowState.fullScreenOn = false;
        UpdateMonitorLayout();
        g_messages.clear();
    }
    ~Fixture() {
        // The toolbar goes first, while the state it was shown with is still in place.
        DestroyToolbar(true);
        MainWindowState.fullScreenOn = false;
        FullScreenState = FullScreenStateRecord();
        WindowMode.store(1);
        MonitorLayoutResetForTest();
        SettingsResetForTest();
    }
};

}  // namespace

TEST_CASE_METHOD(Fixture, "full screen in and out: the window covers the monitor, then the work area framed") {
    HWND window = MainLikeWindow();
    FullScreenState.fullScreenValue = 1;  // the layout's full-screen rectangles
    UpdateMonitorLayout();
    ToggleFullScreen(window);
    REQUIRE(MainWindowState.fullScreenOn);
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    CHECK((style & (WS_CAPTION | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) == 0);
    CHECK((style & WS_SYSMENU) != 0);
    RECT r;
    GetWindowRect(window, &r);
    CHECK(SameRect(r, Primary()));
    // The region clips whatever frame the style still has: the monitor stays covered exactly.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    // GetWindowRgn copies into an existing region and answers ERROR for a window that has none, so
    // this also proves that a region was set.
    REQUIRE(GetWindowRgn(window, region) != ERROR);
    RECT box;
    GetRgnBox(region, &box);
    // A window region is relative to the window's own corner; the shift brings its box to screen
    // coordinates.
    OffsetRect(&box, r.left, r.top);
    CHECK(SameRect(box, Primary()));
    CHECK_FALSE(MainWindowState.fullScreenSwitching);

    ToggleFullScreen(window);
    REQUIRE_FALSE(MainWindowState.fullScreenOn);
    // Compared with the whole mask because the style is made of several bits, and a test for
    // non-zero would pass with just one of them back.
    CHECK((GetWindowLongW(window, GWL_STYLE) & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW);
    CHECK(GetWindowRgn(window, region) == ERROR);  // no region
    WINDOWPLACEMENT placement = {};
    placement.length = sizeof placement;
    GetWindowPlacement(window, &placement);
    // The placement gives the restored rectangle even if the window is maximised at this moment.
    CHECK(SameRect(placement.rcNormalPosition, WorkArea()));
    CHECK(PumpUntil([] { return !g_messages.empty(); }, 2000));
    CHECK(g_messages.front() == WM_DISPLAYCHANGE);  // the root geometry is recomputed
    DeleteObject(region);
}

TEST_CASE_METHOD(Fixture, "the toolbar: width, outline, transparency and parts") {
    HWND window = MainLikeWindow();
    // Only the flag is set: the toolbar is tested without taking the window itself through full
    // screen.
    MainWindowState.fullScreenOn = true;
    FullScreenState.showToolbar = 1;
    // Keeps the pointer off the bar, which would otherwise turn opaque under it.
    SetCursorPos(960, 540);
    ShowToolbar(window);
    HWND bar = static_cast<HWND>(FullScreenToolbarWindow());
    REQUIRE(bar);
    wchar_t name[64] = {};
    GetClassNameW(bar, name, 64);
    CHECK(lstrcmpW(name, L"Orvane Toggle Window") == 0);

    const RECT work = WorkArea(), monitor = Primary();
    // Truncated to whole pixels: a work area 1920 wide gives 576, and centring on a monitor of
    // 1920 puts the left side at (1920 - 576) / 2 = 672.
    const int w = int(0.3 * (work.right - work.left));
    RECT r;
    GetWindowRect(bar, &r);
    CHECK(r.right - r.left == w);
    CHECK(r.bottom - r.top == 32);
    CHECK(r.left == monitor.left + (monitor.right - monitor.left - w) / 2);
    // The outline below begins at row 2, so with the window two rows above the monitor the visible
    // shape starts on the screen's first row.
    CHECK(r.top == monitor.top - 2);

    // The trapezoid.
    const POINT outline[4] = {{2, 2}, {w - 2, 2}, {w - 32, 32}, {32, 32}};
    // Both regions are in window coordinates and can be compared directly. The sides slope one
    // pixel across for each pixel down, from (2, 2) to (32, 32) on the left.
    HRGN expected = CreatePolygonRgn(outline, 4, WINDING), region = CreateRectRgn(0, 0, 0, 0);
    REQUIRE(GetWindowRgn(bar, region) != ERROR);
    CHECK(EqualRgn(region, expected));
    DeleteObject(expected);
    DeleteObject(region);

    // Translucent until the pointer enters it (timer 250), then again when it leaves.
    BYTE alpha = 0;
    DWORD flags = 0;
    REQUIRE(GetLayeredWindowAttributes(bar, nullptr, &alpha, &flags));
    // 204 of 255 is 80 percent opacity.
    CHECK(alpha == 204);
    SetCursorPos(r.left + w / 2, r.top + 16);
    CHECK(PumpUntil([&] { return GetLayeredWindowAttributes(bar, nullptr, &alpha, &flags) && alpha == 255; }, 3000));
    SetCursorPos(960, 540);
    CHECK(PumpUntil([&] { return GetLayeredWindowAttributes(bar, nullptr, &alpha, &flags) && alpha == 204; }, 3000));

    struct Case {
        int x, y, part;
    };
    // On row y the outline runs from x = y to x = w - y. So (5, 4) is just inside the left slope
    // and gives part 1, (w - 6, 4) is inside the right one and gives 2, while (20, 30) lies left
    // of x = 30 and gives 0. Row 1 is above the shape.
    for (const Case& c : {Case{1, 1, 0}, Case{w / 2, 1, 0}, Case{5, 4, 1}, Case{w - 6, 4, 2}, Case{w / 2, 16, 3},
                          Case{33, 31, 1}, Case{20, 30, 0}}) {
        INFO("(" << c.x << ", " << c.y << ")");
        CHECK(ToolbarHitTest(bar, c.x, c.y) == c.part);
    }
    // Seven buttons with the separator: pin, menu, separator, minimise, restore, close.
    HWND control = FindWindowExW(bar, nullptr, L"ToolbarWindow32", nullptr);
    REQUIRE(control);
    // TB_BUTTONCOUNT includes separators, so six is the total with the separator.
    CHECK(SendMessageW(control, TB_BUTTONCOUNT, 0, 0) == 6);
}

TEST_CASE_METHOD(Fixture, "the toolbar slides out after its delay, back at the top edge, and stays when pinned") {
    HWND window = MainLikeWindow();
    MainWindowState.fullScreenOn = true;
    FullScreenState.showToolbar = 1;
    // Short enough for the slide to start well inside the waits below.
    FullScreenState.toolbarHideDelay = 100;
    SetCursorPos(960, 540);
    ShowToolbar(window);
    HWND bar = static_cast<HWND>(FullScreenToolbarWindow());
    REQUIRE(bar);
    RECT rest;
    // Read before any message is pumped, so no timer has moved the bar yet.
    GetWindowRect(bar, &rest);
    auto top = [bar] {
        RECT r;
        GetWindowRect(bar, &r);
        return r.top;
    };
    // Timer 7, then timer 9 one pixel at a time: 32 pixels up.
    CHECK(PumpUntil([&] { return top() == rest.top - 32; }, 5000));
    CHECK_FALSE(ToolbarShown());
    // The pointer on the top edge brings it back.
    SetCursorPos(960, 0);
    CHECK(PointerNearToolbar());
    // The window was only moved away, not destroyed, so the same handle is followed back down.
    ShowToolbar(window);
    CHECK(PumpUntil([&] { return top() == rest.top; }, 5000));
    CHECK(ToolbarShown());

    // Pinned: it stays past the delay.
    SendMessageW(bar, WM_COMMAND, 658, 0);
    CHECK(FullScreenState.toolbarPinned == 1);
    HWND control = FindWindowExW(bar, nullptr, L"ToolbarWindow32", nullptr);
    CHECK((SendMessageW(control, TB_GETSTATE, 658, 0) & TBSTATE_CHECKED) != 0);
    SetCursorPos(960, 540);
    // The condition never holds, so this just runs the timers for 600 ms and the false result is
    // expected.
    PumpUntil([] { return false; }, 600);
    CHECK(top() == rest.top);
    // Unpinned: it slides out again.
    SendMessageW(bar, WM_COMMAND, 658, 0);
    CHECK(FullScreenState.toolbarPinned == 0);
    CHECK(PumpUntil([&] { return top() == rest.top - 32; }, 5000));
}
