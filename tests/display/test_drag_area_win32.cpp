// The window layer's drag services under Wine: the drag-area notice of a local window during a
// drag out of X, where such a drag drops for the X side, and the X position of a point over the
// main window in single-window mode.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "../protocol/session/BatchFixture.h"
#include "display/Cursors.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/DragAndDrop.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "shell/ZelInputState.h"

using namespace kvlc::display;

namespace {

HWND Window(int x, int y, int width, int height) {
    return CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"local", WS_POPUP, x, y, width, height, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// The layer's state of one case, put back afterwards.
struct DragAreaFixture : Fixture {
    DragAreaFixture() {
        WQPRequestWriter::setCurrent(&writer);
        ZelInputState::setCurrent(&input);
        input.spoilMs = 0;  // each pointer motion sent at once
    }
    ~DragAreaFixture() {
        WindowMode.store(0);
        RootRect = RootRectRecord();
        rootOrigin = RootOriginRecord();
        PointerState.lastX = PointerState.lastY = -9000;
        DisplayScale = DisplayScaleRecord();
        MainWindowState.mainWindow = nullptr;
        ZelInputState::setCurrent(nullptr);
        WQPRequestWriter::setCurrent(nullptr);
    }
    // "area x y w h" notices and "move x y" pointer motions.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const std::string& r : sent()) {
            auto u16 = [&](size_t at) { return uint8_t(r[at]) | uint8_t(r[at + 1]) << 8; };
            auto i16 = [&](size_t at) { return std::to_string(int(int16_t(u16(at)))); };
            if (uint8_t(r[1]) == 40)
                out.push_back("area " + i16(12) + " " + i16(14) + " " + i16(16) + " " + i16(18));
            else if (uint8_t(r[1]) == 9)
                out.push_back("move " + i16(4) + " " + i16(6));
        }
        return out;
    }
    ZelInputState input;
};

}  // namespace

TEST_CASE_METHOD(DragAreaFixture, "a local window under a drag out of X is announced by its place") {
    const DragDropHooks services = DisplayDragServices();
    REQUIRE(services.announceTarget);
    const struct {
        const char* what;
        int32_t mode;
        RECT window;  // left, top, right, bottom on the screen
        std::vector<std::string> sent;
    } cases[] = {
        {"multiple windows: relative to the root", 1, {300, 250, 500, 400}, {"area 200 200 200 150"}},
        {"a window at the root's corner", 2, {100, 50, 300, 200}, {}},
        {"a window at the screen's corner", 1, {0, 0, 200, 150}, {}},
        // Single window: an area under the X pointer, which steps into it.
        {"single window", 0, {300, 250, 500, 400}, {"area 30 40 200 150", "move 30 40", "move 31 41"}},
        {"single window, a small window", 0, {300, 250, 305, 260}, {"area 30 40 11 11", "move 30 40", "move 31 41"}},
    };
    for (const auto& c : cases) {
        INFO(c.what);
        WindowMode.store(c.mode);
        RootRect = {100, 50, 800, 600};
        PointerState.lastX = 40, PointerState.lastY = 50;
        HWND window = Window(c.window.left, c.window.top, c.window.right - c.window.left,
                             c.window.bottom - c.window.top);
        REQUIRE(window);
        sent();
        CHECK(services.announceTarget(window) == !c.sent.empty());
        CHECK(requests() == c.sent);
        DestroyWindow(window);
    }
}

TEST_CASE_METHOD(DragAreaFixture, "a drag out of X drops at the cursor or, in single-window mode, at the X pointer") {
    const DragDropHooks services = DisplayDragServices();
    REQUIRE((services.dropPosition && services.xPosition));
    RootRect = {100, 50, 800, 600};
    PointerState.lastX = 40, PointerState.lastY = 50;
    const struct { int32_t mode, x, y; } cases[] = {{1, 250, 130}, {2, 250, 130}, {0, 40, 50}};
    for (const auto& c : cases) {
        WindowMode.store(c.mode);
        int32_t x = -1, y = -1;
        services.dropPosition(350, 180, &x, &y);
        CHECK((x == c.x && y == c.y));
    }

    // Single window: the main window's client point scaled to the root, plus the root's origin;
    // a local window that shows no X has no X position.
    HWND main = Window(200, 100, 400, 300);
    HWND local = Window(200, 100, 400, 300);
    REQUIRE((main && local));
    MainWindowState.mainWindow = main;
    rootOrigin.x = 10, rootOrigin.y = 20;
    DisplayScale.inverseX = 2.0, DisplayScale.inverseY = 0.5;
    int32_t x = -1, y = -1;
    WindowMode.store(0);
    CHECK(services.xPosition(main, 200 + 15, 100 + 5, &x, &y));
    CHECK((x == 10 + 30 && y == 20 + 3));  // 2.5 rounds up
    CHECK_FALSE(services.xPosition(local, 215, 105, &x, &y));
    WindowMode.store(1);
    CHECK_FALSE(services.xPosition(main, 215, 105, &x, &y));
    DestroyWindow(main);
    DestroyWindow(local);
}

namespace {

bool g_held = false;
POINT g_cursor{};
int32_t g_answer = 0;
std::vector<int32_t> g_events;  // kinds of DndPointerEvent

bool Held() { return g_held; }
bool Cursor(int32_t* x, int32_t* y) {
    *x = g_cursor.x, *y = g_cursor.y;
    return true;
}
int32_t PointerEvent(void*, int32_t kind) {
    g_events.push_back(kind);
    return g_answer;
}

// Dispatches the thread's messages for `ms` milliseconds, or until the first pointer event.
void PumpFor(int ms, bool untilEvent) {
    for (int waited = 0; waited < ms && !(untilEvent && !g_events.empty()); waited += 10) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(10);
    }
}

}  // namespace

TEST_CASE("the X windows' drag timers run while the left button is held") {
    HWND window = Window(50, 60, 300, 200);
    REQUIRE(window);
    const DragPointerHooks realPointer = DragPointerSeam.get();
    DisplayDragCalls calls;
    calls.pointerEvent = PointerEvent;
    calls.enabled = [] { return true; };
    DisplayDragSeam.set(calls);
    DragPointerSeam.set({Held, Cursor});
    const POINT inside{100, 100}, outside{400, 100};
    // A row: the timer, the button, the cursor, DndPointerEvent's answer → the events seen, whether
    // the timer still runs.
    const struct {
        const char* what;
        uintptr_t timer;
        bool held;
        POINT cursor;
        int32_t answer;
        std::vector<int32_t> events;
        bool running;
    } cases[] = {
        {"leave: button up", kDragLeaveTimer, false, outside, 1, {}, false},
        {"leave: still inside", kDragLeaveTimer, true, inside, 1, {}, true},
        {"leave: outside, the drag out ran", kDragLeaveTimer, true, outside, 1, {0}, false},
        {"leave: outside, no drag data yet", kDragLeaveTimer, true, outside, 0, {0}, true},
        {"hover: button up", kDragHoverTimer, false, inside, 1, {}, false},
        {"hover: inside", kDragHoverTimer, true, inside, 1, {1}, true},
        {"hover: outside", kDragHoverTimer, true, outside, 1, {}, true},
    };
    for (const auto& c : cases) {
        INFO(c.what);
        g_held = c.held, g_cursor = c.cursor, g_answer = c.answer;
        g_events.clear();
        if (c.timer == kDragLeaveTimer)
            DragMotion(window, true);
        else
            DisplayDragServices().startDragHoverTimer(window);
        PumpFor(2000, !c.events.empty());
        PumpFor(350, false);  // long enough for further ticks
        if (!c.events.empty()) {
            REQUIRE_FALSE(g_events.empty());
            CHECK(g_events.front() == c.events.front());
            // A timer that stopped made one call; one that runs on may make more.
            if (!c.running) CHECK(g_events.size() == 1);
        } else {
            CHECK(g_events.empty());
        }
        CHECK(bool(KillTimer(window, c.timer)) == c.running);
        DragButtonRelease();
    }
    DragPointerSeam.set(realPointer);
    DisplayDragSeam.set({});
    DestroyWindow(window);
}
