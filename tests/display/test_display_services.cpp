// The display layer's small services: the full-screen state key, the session's rectangle, aspect
// sizes and root origins.
#include "DisplayFixture.h"

#include "display/DisplayServices.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "shell/LaunchState.h"

#include <catch2/catch.hpp>

#include <string>

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

// REQUIRE ends the case when the JSON is refused, so no check runs against settings left from an
// earlier row.
void Store(const std::string& json) { REQUIRE(SettingsStoreReplaceJson(json.c_str(), json.size())); }

}  // namespace

TEST_CASE("Aspect sizes keep the root's ratio inside the frame") {
    DisplaySession s(1600, 1200);
    // With both ratios at 1.0 the next call computes them from the root: 1200 / 1600 = 0.75.
    RootGeometry.aspectRatio = RootGeometry.inverseAspectRatio = 1.0;
    // The frame comes off before scaling and goes back on after: 816 - 16 = 800 wide, 800 * 0.75 =
    // 600 high, plus 16 and 31. The 99 is the default, unused while there is a root.
    CHECK(AspectHeightForWidth(8, 31, 816, 99) == 16 + 600 + 31);
    // The inverse of the line above: 647 - 16 - 31 = 600 high, 600 / 0.75 = 800 wide, plus 16.
    CHECK(AspectWidthForHeight(8, 31, 99, 647) == 16 + 800);
    // The ratios are kept until the layout marks them for recomputing.
    CHECK(RootGeometry.inverseAspectRatio == 0.75);
    // The ratios are global and outlive the session, so they go back to 1.0 for later cases.
    RootGeometry.aspectRatio = RootGeometry.inverseAspectRatio = 1.0;
}

TEST_CASE("Aspect sizes without a root are the defaults") {
    DisplaySession none(0, 0, false);
    CHECK(AspectHeightForWidth(8, 31, 816, 99) == 99);
    CHECK(AspectWidthForHeight(8, 31, 98, 647) == 98);
}

TEST_CASE("The full-screen state key and what is saved under it") {
    SettingsResetForTest();
    ResetLaunchState();
    FullScreenStateKeyResetForTest();
    LaunchState().hostText = "server.example";
    LaunchState().displayNumber = 12;
    CHECK(std::string(FullScreenStateKey()) == "FullScreenSavedState-server.example-12");
    LaunchState().hostText = "other";
    CHECK(std::string(FullScreenStateKey()) == "FullScreenSavedState-server.example-12");  // kept

    FullScreenStateKeyResetForTest();
    LaunchState().hostText = std::string(400, 'h');
    // Uncut, the key would have 21 + 400 + 3 = 424 characters; it is limited to 255.
    CHECK(std::string(FullScreenStateKey()).size() == 255);

    FullScreenStateKeyResetForTest();
    LaunchState().hostText = "s";
    LaunchState().displayNumber = 1;
    const char* key = FullScreenStateKey();
    struct Case {
        const char* settings;
        bool fullScreen;
        // A nonzero store writes the state under the key, and 0 removes a key already there, as
        // the last row shows. Writing needs MultipleWindowMode present and equal to 0, where "0"
        // and false count as 0.
        int32_t store;
        int32_t saved;  // -1: no key
    } cases[] = {
        {R"({"MultipleWindowMode": 0})", true, 1, 1},
        {R"({"MultipleWindowMode": "0"})", false, 1, 0},
        {R"({"MultipleWindowMode": false})", true, 1, 1},
        {R"({"MultipleWindowMode": 1})", true, 1, -1},
        {R"({})", true, 1, -1},
        {R"({"MultipleWindowMode": 0, "FullScreenSavedState-s-1": 1})", true, 0, -1},
    };
    for (const Case& c : cases) {
        INFO(c.settings << " store " << c.store);
        Store(c.settings);
        MainWindowState.fullScreenOn = c.fullScreen;
        SaveFullScreenState(c.store);
        // The default of -1 tells a missing key from a saved 0.
        CHECK(SettingsGetInt(key, -1) == c.saved);
    }
    MainWindowState = MainWindowStateRecord();
    SettingsResetForTest();
    ResetLaunchState();
    FullScreenStateKeyResetForTest();
}

TEST_CASE("The session's rectangle: per edge the larger in the single-window mode") {
    SettingsResetForTest();
    MonitorLayoutResetForTest();
    MonitorLayouts[0].bounds = {0, 0, 1920, 1040};
    MonitorLayouts[1].bounds = {-1280, 0, 1920, 1080};
    MainWindowState.normalRect = {100, -20, 1800, 1200};
    Store(R"({"MultipleWindowMode": 0})");
    // Taken edge by edge, the larger of layout 0 and the normal rectangle: left 0 or 100, top 0 or
    // -20, right 1920 or 1800, bottom 1040 or 1200.
    CHECK(GetSessionDisplayRect() == MonitorRect{100, 0, 1920, 1200});
    Store(R"({"MultipleWindowMode": 2})");
    CHECK(GetSessionDisplayRect() == MonitorRect{-1280, 0, 1920, 1080});
    Store(R"({})");
    CHECK(GetSessionDisplayRect() == MonitorRect{-1280, 0, 1920, 1080});
    MonitorLayoutResetForTest();
    SettingsResetForTest();
}

TEST_CASE("Root origins: the scrolled root's DC in the single-window mode only") {
    DisplaySession s(64, 64);
    s.root()->hdc = &s;  // any handle: the double records the calls
    WindowMode.store(1);
    SetRootWindowOrigin(10, 20, 30, 40);
    CHECK(Native.dcOrigins.empty());
    WindowMode.store(0);
    const uint32_t serial = s.root()->drawable.serialNumber;
    SetRootWindowOrigin(10, 20, 30, 40);
    REQUIRE(Native.dcOrigins.size() == 1);
    const PresentBox& o = Native.dcOrigins[0];
    // The second pair is the movement from the previous origin. It equals the first pair here,
    // which also shows that the call in mode 1 left the origin at 0, 0.
    CHECK((o.x1 == 10 && o.y1 == 20 && o.x2 == 10 && o.y2 == 20));
    CHECK(s.root()->drawable.serialNumber != serial);
    CHECK((MainWindowState.rootViewWidth == 30 && MainWindowState.rootViewHeight == 40));
    SetRootWindowOrigin(10, 20, 31, 41);  // same origin: only the visible size
    CHECK(Native.dcOrigins.size() == 1);
    CHECK(MainWindowState.rootViewWidth == 31);
    SetRootWindowOrigin(4, 20, 31, 41);
    REQUIRE(Native.dcOrigins.size() == 2);
    // The origin moved from 10 to 4, so the recorded movement is 4 - 10 = -6.
    CHECK(Native.dcOrigins[1].x2 == -6);

    SetRootViewportOrigin(-100, 5);
    // previousX keeps the 4 set by the last SetRootWindowOrigin call.
    CHECK((rootOrigin.x == -100 && rootOrigin.previousX == 4));
    CHECK((RootRect.x == -100 && RootRect.y == 5));
    // The handle was just the session's address, not a DC, so it is cleared before the session is
    // destroyed.
    s.root()->hdc = nullptr;
    WindowMode.store(1);
    MainWindowState = MainWindowStateRecord();
}
