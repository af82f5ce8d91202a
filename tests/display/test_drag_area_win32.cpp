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
