// Full screen's decisions without a window: what leaving it reports to the server and does to the
// root, which layouts count as one monitor, and the toolbar's monitor, parts and outline.
#include <catch2/catch.hpp>
#include <cJSON.h>

#include <string>
#include <vector>

#include "CaptureStream.h"
#include "DisplayFixture.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/ZelDispatcher.h"

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

// One 1920 x 1080 primary monitor (work area 1040 high), single-window mode, in full screen.
struct FullScreenFixture {
    // Much of what these cases touch is global, so the constructor first returns settings and
    // state to their defaults and only then puts full screen on. A case therefore does not depend
    // on what ran before it.
    FullScreenFixture() {
        SettingsResetForTest();
        AppliedSettings = AppliedSettingsRecord();
        FullScreenState = FullScreenStateRecord();
        FullScreenFields = FullScreenStateFields();
        WindowMode.store(0);
        SharingMode.store(0);
        MonitorLayoutResetForTest();
        InstallMonitors({MonitorReading{true, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, 0, 0}});
        // Full screen is recorded in several globals at once. All are set here so that the checks
        // after leaving can tell a cleared flag from one that was never set.
        MainWindowState.fullScreenOn = true;
        FullScreenState.fullScreenValue = 1;
        RootGeometry.fullScreen = 1;
        FullScreenFields.fullScreenWanted = FullScreenFields.fullScreenByMenu = true;
        // Comes last, when the monitor, the window mode and the full-screen flags above are in
        // place.
        UpdateMonitorLayout();
    }
    ~FullScreenFixture() {
        MainWindowState.fullScreenOn = false;
        WindowMode.store(1);
        MonitorLayoutResetForTest();
        SettingsResetForTest();
        AppliedSettings = AppliedSettingsRecord();
        FullScreenState = FullScreenStateRecord();
        FullScreenFields = FullScreenStateFields();
    }
    // The JSON texts of the device updates queued (minor 85).
    std::vector<std::string> Updates() {
        // Call this once per case and keep the result, because it empties the writer's queue.
        // Requests of other kinds are dropped silently, so an empty result only means that no
        // device update was queued.
        std::vector<std::string> out;
        for (const std::vector<uint8_t>& bytes : DrainQueuedRequests(current.writer)) {
            const std::string text(bytes.begin(), bytes.end());
            // The size test must come first, since a request of fewer than two bytes has no minor
            // to read.
            if (bytes.size() < 2 || bytes[1] != 85) continue;
            // The JSON holds nested objects, so the text runs from the first opening brace to the
            // last closing one. Stopping at the first closing brace would cut it after "root full
            // screen".
            const size_t open = text.find('{'), close = text.rfind('}');
            if (open != std::string::npos && close != std::string::npos)
                out.push_back(text.substr(open, close - open + 1));
        }
        return out;
    }
    // As a member it is built before the constructor's body and destroyed after the destructor's,
    // so a writer exists for the whole case.
    CurrentWriter current;
};

}  // namespace

TEST_CASE_METHOD(FullScreenFixture, "leaving full screen reports the single-window root and \"off\"") {
    // Gives the case a root to report. Catch runs the case again for each section, with a new
    // fixture and session, so one section's settings never reach another.
    DisplaySession session(1920, 1080);
    SECTION("the framed window's root") {
        LeaveFullScreenState();
        // The three literals join into one text, compared exactly, key order included. Millimetres
        // are pixels at 96 per inch, rounded down: 1080 * 25.4 / 96 = 285.75 gives 285, and 1904
        // gives 503.
        REQUIRE(Updates() == std::vector<std::string>{
                                 R"({"root full screen":{"width":1920,"height":1080,"widthMM":508,"heightMM":285},)"
                                 R"("root single":{"width":1904,"height":1001,"widthMM":503,"heightMM":264},)"
                                 R"("fullscreen state":"off"})"});
        CHECK_FALSE(MainWindowState.fullScreenOn);
        CHECK(RootGeometry.fullScreen == 0);
        CHECK_FALSE(FullScreenFields.fullScreenWanted);
        CHECK_FALSE(FullScreenFields.fullScreenByMenu);
        CHECK(RootGeometry.showCommand == 1);
        // The outer window fills the 1920 x 1040 work area, while the root inside the frame is 16
        // narrower and 39 lower: 1904 x 1001.
        CHECK(RootGeometry.windowRect == RootGeometry.workArea);
        CHECK(RootRect.width == 1904);
        CHECK(RootRect.height == 1001);
    }
    SECTION("scaling mode 1 with \"ScaledFullScreen\" and a configured size") {
        AppliedSettings.scalingMode = 1;
        AppliedSettings.scaledFullScreen = 1;
        AppliedSettings.width = 1280;
        AppliedSettings.height = 720;
        LeaveFullScreenState();
        const std::vector<std::string> updates = Updates();
        // REQUIRE ends the case here on a wrong count, so the indexing below never reads an empty
        // vector.
        REQUIRE(updates.size() == 1);
        CHECK(updates[0].find(R"("restore scale size":"on")") != std::string::npos);
        CHECK(updates[0].find(R"("root single":{"width":1280,"height":720,)") != std::string::npos);
        CHECK(RootRect.width == 1280);
        CHECK(RootRect.height == 720);
    }
    SECTION("scaling mode 1 without a size: the root's own, no restore") {
        AppliedSettings.scalingMode = 1;
        // Width and height keep the defaults of the fresh settings record, which do not count as a
        // configured size.
        AppliedSettings.scaledFullScreen = 1;
        LeaveFullScreenState();
        const std::vector<std::string> updates = Updates();
        REQUIRE(updates.size() == 1);
        CHECK(updates[0].find("restore scale size") == std::string::npos);
        CHECK(updates[0].find(R"("root single":{"width":1904,"height":1001,)") != std::string::npos);
    }
}

// No DisplaySession is made here. The full-screen flag must still be cleared although nothing is
// reported.
TEST_CASE_METHOD(FullScreenFixture, "leaving full screen without a root sends nothing") {
    LeaveFullScreenState();
    CHECK(Updates().empty());
    CHECK_FALSE(MainWindowState.fullScreenOn);
}

TEST_CASE("a layout of one monitor") {
    struct Case {
        int32_t useAllMode, lastIndex;
        bool one;
    };
    // Mode 2 counts as one monitor even with a last index of 1, mode 3 only when that index is 0,
    // and modes 0 and 1 not even then.
    for (const Case& c :
         {Case{2, 1, true}, Case{3, 0, true}, Case{3, 1, false}, Case{0, 0, false}, Case{1, 0, false}}) {
        INFO("mode " << c.useAllMode << ", last index " << c.lastIndex);
        MonitorLayouts[0].useAllMode = c.useAllMode;
        MonitorLayouts[0].lastIndex = c.lastIndex;
        CHECK(LayoutIsOneMonitor() == c.one);
    }
    // The loop writes to the global layout, so it is put back here. CHECK carries on after a
    // failure, so this line is still reached.
    MonitorLayouts[0] = MonitorLayout();
}

TEST_CASE("the toolbar's monitor and arrangement") {
    auto entry = [](MonitorRect r, bool primary) {
        MonitorInfoEntry e;
        e.monitor = r;
        e.flags = primary ? 1 : 0;
        return e;
    };
    const MonitorInfoEntry left = entry({0, 0, 1920, 1080}, false), right = entry({1920, 0, 3840, 1080}, true);
    // "lower" starts 200 pixels further down than "left"; "above" ends at y 0, where "left"
    // begins, so its coordinates are negative.
    const MonitorInfoEntry lower = entry({1920, 200, 3840, 1280}, true), above = entry({0, -1080, 1920, 0}, false);
    struct Case {
        const char* name;
        std::vector<MonitorInfoEntry> entries;
        int32_t scalingMode;
        ToolbarMonitorChoice expected;
    };
    // The expected pair is the chosen monitor's index in the entries, then the arrangement. The
    // stacked pair has no primary, so there the choice cannot rest on that flag.
    const Case cases[] = {
        {"one monitor", {left}, 0, {0, 0}},
        {"side by side, scaling mode 0: the primary, only its top edge", {left, right}, 0, {1, 2}},
        {"side by side, scaling mode 2: the primary", {left, right}, 2, {1, 0}},
        {"different heights, scaling mode 2: the lower one's neighbour", {left, lower}, 2, {1, 1}},
        {"stacked, scaling mode 2: the upper one", {left, above}, 2, {1, 1}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        const ToolbarMonitorChoice choice = ChooseToolbarMonitor(c.entries, c.scalingMode);
        CHECK(choice.monitor == c.expected.monitor);
        CHECK(choice.arrangement == c.expected.arrangement);
    }
}

TEST_CASE("the toolbar's parts and outline") {
    // A bar of 576 (30 % of 1920) by 32: the sloped edges are 8 pixels wide at each height.
    struct Case {
        int32_t x, y, part;
    };
    // The left edge runs along x = y and the right one along x = 576 - y. At y 2 the left part is
    // x 2 to 9 and the right part 567 to 574; at y 31 the left part has moved to 31 to 38.
    for (const Case& c : {Case{2, 2, 1}, Case{9, 2, 1}, Case{10, 2, 3}, Case{38, 31, 1}, Case{39, 31, 3},
                          Case{574, 2, 2}, Case{567, 2, 2}, Case{566, 2, 3}, Case{288, 16, 3}}) {
        INFO("(" << c.x << ", " << c.y << ")");
        CHECK(ToolbarPart(0, 576, c.x, c.y) == c.part);
    }
    CHECK(ToolbarPolygon(576, 32, 0) == std::vector<ToolbarPoint>{{2, 2}, {574, 2}, {544, 32}, {32, 32}});
    // The third argument moves only the upper corners, down and inwards along the same slopes: 2 +
    // 5 = 7 and 574 - 5 = 569. The lower corners stay at 32 and 576 - 32 = 544.
    CHECK(ToolbarPolygon(576, 32, 5) == std::vector<ToolbarPoint>{{7, 7}, {569, 7}, {544, 32}, {32, 32}});
    CHECK(ToolbarMinimumWidth(7, 23) == 302);
}
