/*
 * Checks the display layer's pure decisions on plain inputs: version flags, choice of display
 * device, mode line, monitor numbering and mode size. Each case calls one function and compares
 * its result with worked values, so no real adapter or monitor is queried. Where many inputs
 * matter, a table of rows is walked and INFO names the row that failed. The cases share no state,
 * so they can run in any order.
 */
#include "display/DisplayProbes.h"
#include "display/MonitorOrder.h"

#include <catch2/catch.hpp>

using namespace kvlc::display;

TEST_CASE("Windows version flags") {
    struct Case {
        bool nt;
        uint32_t major, minor, build;
        int32_t windows10, b18362, b19043;
    } cases[] = {
        {true, 6, 3, 9600, 0, 0, 0},   {true, 10, 0, 17763, 1, 0, 0},  {true, 10, 0, 18362, 1, 1, 0},
        {true, 10, 0, 19041, 1, 1, 0}, {true, 10, 0, 19043, 1, 1, 1},  {true, 10, 1, 0, 1, 1, 1},
        {true, 11, 0, 0, 1, 1, 1},     {false, 10, 0, 19043, 0, 0, 0},
    };
    for (const Case& c : cases) {
        INFO(c.major << "." << c.minor << "." << c.build << (c.nt ? " NT" : ""));
        DisplayEnvironmentRecord r;
        // The version is compared as a whole, not by build alone: 10.1 build 0 sets all three
        // flags although 0 is below 18362. Without NT no flag is set, even for 10.0.19043.
        SetVersionFlags(&r, c.nt, c.major, c.minor, c.build);
        CHECK(r.windows10 == c.windows10);
        CHECK(r.build18362 == c.b18362);
        CHECK(r.build19043 == c.b19043);
    }
}

TEST_CASE("The display device is the NVIDIA adapter's only beside an Intel adapter on the desktop") {
    const DisplayAdapter intel{1, "Intel(R) UHD Graphics 630", "\\\\.\\DISPLAY1"};
    const DisplayAdapter nvidia{1, "NVIDIA GeForce RTX 2070", "\\\\.\\DISPLAY2"};
    const DisplayAdapter nvidiaDetached{0, "NVIDIA GeForce RTX 2070", "\\\\.\\DISPLAY3"};
    const DisplayAdapter other{1, "Wine Adapter", "\\\\.\\DISPLAY1"};
    CHECK(ChooseDisplayDevice({intel, nvidia}) == "\\\\.\\DISPLAY2");
    CHECK(ChooseDisplayDevice({nvidia, intel}) == "\\\\.\\DISPLAY2");
    CHECK(ChooseDisplayDevice({nvidia}) == "DISPLAY");
    CHECK(ChooseDisplayDevice({intel}) == "DISPLAY");
    // The first field is 0 here, so the NVIDIA adapter does not count as part of the desktop and
    // the general name is returned even beside an Intel one.
    CHECK(ChooseDisplayDevice({intel, nvidiaDetached}) == "DISPLAY");
    CHECK(ChooseDisplayDevice({other}) == "DISPLAY");
    CHECK(ChooseDisplayDevice({}) == "DISPLAY");
}

TEST_CASE("The mode line and monitor of a mode") {
    DesktopDisplayProperties p;
    FillVideoMode(&p, 1920, 1080, 60, 1080, "NVIDIA GeForce RTX 2070");
    REQUIRE(p.modes.size() == 1);
    const DesktopModeLine& m = p.modes[0];
    // Both totals are the visible size plus 30: 1920 + 30 = 1950 and 1080 + 30 = 1110.
    CHECK(m.hTotal == 1950);
    CHECK(m.vTotal == 1110);
    CHECK(m.hSyncStart == 1930);
    CHECK(m.vSyncEnd == 1100);
    // The line rate is cut to whole kHz before it is multiplied: 1110 * 60 / 1000 = 66.6 gives 66,
    // not 67.
    CHECK(m.clock == 1950 * 66);
    CHECK(m.flags == 5);
    CHECK(p.monitorVendor == "NVIDIA");
    CHECK(p.monitorModel == "GeForce RTX 2070");
    REQUIRE(p.vRefreshes.size() == 1);
    CHECK(p.vRefreshes[0].hi == 6000);
    CHECK(p.hSyncs[0].lo == 5405);

    // Without the adapter's refresh rate: 60 Hz; a device string without a space is all vendor.
    DesktopDisplayProperties q;
    FillVideoMode(&q, 1024, 768, 0, 768, "Wine");
    // A refresh rate of 0 falls back to 60: 798 * 60 / 1000 = 47.88 is cut to 47.
    CHECK(q.modes[0].clock == 1054 * int32_t(798 * 60 / 1000.0));
    CHECK(q.monitorVendor == "Wine");
    CHECK(q.monitorModel.empty());
}

TEST_CASE("Monitors take the client's numbering from their device names when it is complete") {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        // Entry k is the index in names of the monitor numbered k + 1, so DISPLAY3, DISPLAY1,
        // DISPLAY2 gives 1, 2, 0. An empty order means the names could not be used.
        std::vector<int> order;
    } cases[] = {
        {"three in order", {"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY2", "\\\\.\\DISPLAY3"}, {0, 1, 2}},
        {"three out of order", {"\\\\.\\DISPLAY3", "\\\\.\\DISPLAY1", "\\\\.\\DISPLAY2"}, {1, 2, 0}},
        {"a gap: 1, 3, 4", {"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY3", "\\\\.\\DISPLAY4"}, {}},
        {"a duplicate", {"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY1"}, {}},
        {"two digits", {"\\\\.\\DISPLAY2", "\\\\.\\DISPLAY1"}, {1, 0}},
        {"a name too short", {"\\\\.\\DISPLA"}, {}},
        {"another pattern", {"MONITOR1"}, {}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        CHECK(OrderMonitorsByName(c.names) == c.order);
    }
}

TEST_CASE("The mode size comes from the first monitor of the full-screen layout") {
    // The first monitor of the layout is not the primary (which would be 1920 x 1080 at 0, 0).
    const MonitorRect monitor{-1280, 0, 0, 1024}, work{-1280, 0, 0, 984};
    struct Case {
        const char* what;
        bool multiple, autoHide;
        int32_t d3dWidth, d3dHeight;
        // syncHeight follows the Direct3D height when there is one and the monitor's full height
        // otherwise, so it can differ from height: 984 against 1080 in the first row.
        int32_t width, height, syncHeight;
    } cases[] = {
        {"multiple windows, a fixed taskbar: its work area", true, false, 1920, 1080, 1280, 984, 1080},
        {"multiple windows, no Direct3D: its work area", true, false, 0, 0, 1280, 984, 1024},
        {"a taskbar that hides itself: the Direct3D mode", true, true, 1920, 1080, 1920, 1080, 1080},
        {"single window: the Direct3D mode", false, false, 1920, 1080, 1920, 1080, 1080},
        {"single window without Direct3D: its monitor", false, false, 0, 0, 1280, 1024, 1024},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        const VideoModeSize size = ChooseVideoModeSize(c.multiple, c.autoHide, c.d3dWidth, c.d3dHeight, monitor, work);
        CHECK(size.width == c.width);
        CHECK(size.height == c.height);
        CHECK(size.syncHeight == c.syncHeight);
    }
}
