// Native frames and placement: the style from the window type and Motif hints, and the desktop
// rectangle of a top-level on Wine's frame sizes.
#include "WindowHintsFixture.h"

#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

constexpr uint32_t A = 0x00200101, B = 0x00200102, C = 0x00200103;

// A top-level whose native geometry was synchronised once (no fitting) unless told otherwise.
xs::WindowRecord* Framed(HintsSession& s, uint32_t id, int x, int y, int w, int h, bool synced = true) {
    xs::WindowRecord* window = s.Window(id, x, y, w, h);
    if (synced) window->hostFlags |= HostFlag::GeometrySynced;
    return window;
}

// Two monitors laid out by the program, the second standing 200 pixels higher: the root's
// top-left corner is on no monitor, and the nearest work area's corner is the primary's, at (0, 200)
// of the root. The root lies where that layout puts it.
void UseMonitorsWithDeadCorner() {
    InstallMonitors({MonitorReading{true, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, 0, 0},
                     MonitorReading{true, {1920, -200, 3200, 824}, {1920, -200, 3200, 824}, 0, 0, 0}});
    UpdateMonitorLayout();
    RootRect = RootRectRecord{0, -200, 3200, 1280};
}

void LeaveMonitorsWithDeadCorner() {
    MonitorLayoutResetForTest();
    SetMonitorPlatformHooks(MonitorPlatformHooks{});
    UseWineFramesOnOneMonitor();
}

}  // namespace

TEST_CASE("Window style from the window type and the Motif hints") {
    HintsSession s;
    struct Case {
        const char* name;
        std::vector<uint32_t> type, motif;
        const char* title;
        uint32_t style;
        bool closeLeftOut;
    };
    const Case cases[] = {
        {"no hints", {}, {}, nullptr, 0x00CF0000, false},
        {"desktop type", {WindowTypeDesktop}, {2, 0, 0}, nullptr, 0x80000000, false},
        {"desktop type of a greeter: its Motif hints", {WindowTypeDesktop}, {}, "unity-greeter", 0x00CF0000, false},
        {"utility type", {WindowTypeUtility, WindowTypeDesktop}, {2, 0, 0}, nullptr, 0x00CC0000, false},
        {"decorations 0", {}, {2, 0, 0}, nullptr, 0x80000000, false},
        {"decorations 0 with functions", {}, {3, 0x3E, 0}, nullptr, 0x80000000, false},
        {"all decorations but maximise", {}, {2, 0, 0x41}, nullptr, 0x00CE0000, false},
        {"border only", {}, {2, 0, 0x02}, nullptr, 0x80000000, true},
        {"border and resize handle", {}, {2, 0, 0x06}, nullptr, 0x00CC0000, false},
        {"title and border: the close function brings the menu", {}, {2, 0, 0x0A}, nullptr, 0x00C80000, false},
        {"move and close only", {}, {1, 0x24, 0}, nullptr, 0x00C80000, false},
        {"all functions but close", {}, {1, 0x21, 0}, nullptr, 0x00CF0000, true},
        {"too short to hold decorations", {}, {2, 0}, nullptr, 0x00CF0000, false},
    };
    uint32_t id = A;
    for (const Case& c : cases) {
        CAPTURE(c.name);
        xs::WindowRecord* w = s.Window(++id);
        if (!c.type.empty()) {
            Bytes m;
            m.u8(32).u32(id).u32(AtomWindowType).u32(4);
            for (uint32_t v : c.type) m.u32(v);
            REQUIRE(HandleChangeProperty(m.bytes.data(), uint32_t(m.bytes.size())) == kvlc::Success);
        }
        if (!c.motif.empty()) {
            Bytes m;
            m.u8(32).u32(id).u32(AtomMotifHints).u32(AtomMotifHints);
            for (uint32_t v : c.motif) m.u32(v);
            REQUIRE(HandleChangeProperty(m.bytes.data(), uint32_t(m.bytes.size())) == kvlc::Success);
        }
        if (c.title) s.Text(id, AtomWmName, c.title);
        bool closeLeftOut = !c.closeLeftOut;
        CHECK(HostStyleForWindow(w, &closeLeftOut) == c.style);
        CHECK(closeLeftOut == c.closeLeftOut);
    }
}

TEST_CASE("Desktop rectangles of framed and unframed top-levels") {
    HintsSession s;
    // Override-redirect and the X-window-manager mode: unchanged, moved by the root origin.
    RootRect.x = 100;
    RootRect.y = 50;
    xs::WindowRecord* popup = s.Window(A, 10, 20, 100, 80, true);
    CHECK(XToHostRect(popup, 10, 20, 100, 80) == HostRect{110, 70, 100, 80});
    xs::WindowRecord* framed = Framed(s, B, 200, 150, 100, 80);
    WindowMode.store(2);
    CHECK(XToHostRect(framed, 200, 150, 100, 80) == HostRect{300, 200, 100, 80});
    WindowMode.store(0);
    framed->hostFlags |= HostFlag::ClientManaged;
    CHECK(XToHostRect(framed, 200, 150, 100, 80) == HostRect{300, 200, 100, 80});
    framed->hostFlags &= ~HostFlag::ClientManaged;
    RootRect.x = RootRect.y = 0;

    // Framed: the frame's corner at (x, y), its size Wine's overlapped frame around the client.
    CHECK(XToHostRect(framed, 200, 150, 100, 80) == HostRect{200, 150, 108, 107});
    // The client at (x, y): with "ConfigWindowPosToClient", or once the window was unmapped.
    AppliedSettings.configWindowPosToClient = 1;
    CHECK(XToHostRect(framed, 200, 150, 100, 80) == HostRect{196, 127, 108, 107});
    AppliedSettings.configWindowPosToClient = 0;
    framed->paintFlags |= PaintFlag::UnmappedOnce;
    CHECK(XToHostRect(framed, 200, 150, 100, 80) == HostRect{196, 127, 108, 107});
    framed->paintFlags &= ~PaintFlag::UnmappedOnce;
    // The frame's own corner while windows are re-created.
    Placement.cornerChoice = 0;
    CHECK(XToHostRect(framed, 200, 150, 100, 80) == HostRect{196, 127, 108, 107});
    Placement.cornerChoice = 0xFFFFFFFFu;
    // A tool window's frame (a dock kept above).
    AppliedSettings.taskBarAlwaysOnTop = 1;
    xs::WindowRecord* dock = Framed(s, C, 200, 600, 100, 80);
    s.Property32(C, AtomWindowType, {WindowTypeDock});
    CHECK(XToHostRect(dock, 200, 600, 100, 80) == HostRect{200, 600, 108, 104});
}

TEST_CASE("Windows asking for (0, 0) cascade by one frame-plus-caption height") {
    HintsSession s;
    std::vector<HostRect> placed;
    uint32_t id = A;
    for (int i = 0; i < 3; ++i) {
        xs::WindowRecord* w = Framed(s, ++id, 0, 0, 300, 200);
        w->hostFlags |= HostFlag::InitialPlacement;
        placed.push_back(XToHostRect(w, 0, 0, 300, 200));
        CHECK_FALSE((w->hostFlags & HostFlag::InitialPlacement));
        // Placed once: asked again it stays at (0, 0).
        CHECK(XToHostRect(w, 0, 0, 300, 200) == HostRect{0, 0, 308, 227});
    }
    CHECK(placed == std::vector<HostRect>{{0, 0, 308, 227}, {23, 23, 308, 227}, {46, 46, 308, 227}});

    // A user-specified position is not cascaded.
    xs::WindowRecord* user = Framed(s, ++id, 0, 0, 300, 200);
    user->hostFlags |= HostFlag::InitialPlacement;
    s.Property32(id, AtomWmNormalHints, {1});
    CHECK(XToHostRect(user, 0, 0, 300, 200) == HostRect{0, 0, 308, 227});
    CHECK_FALSE((user->hostFlags & HostFlag::InitialPlacement));

    // With the root's corner on no monitor the layout starts the cascade at the nearest work
    // area's corner, and past the root's bottom the cascade restarts there.
    UseMonitorsWithDeadCorner();
    placed.clear();
    for (int i = 0; i < 5; ++i) {
        xs::WindowRecord* tall = Framed(s, ++id, 0, 0, 300, 980);
        tall->hostFlags |= HostFlag::InitialPlacement;
        placed.push_back(XToHostRect(tall, 0, 0, 300, 980));
    }
    CHECK(placed == std::vector<HostRect>{{0, 0, 308, 1007},
                                          {23, 23, 308, 1007},
                                          {46, 46, 308, 1007},
                                          {69, 69, 308, 1007},
                                          {0, 0, 308, 1007}});
    ResetCascadePosition();
    xs::WindowRecord* late = Framed(s, ++id, 0, 0, 300, 200);
    late->hostFlags |= HostFlag::InitialPlacement;
    CHECK(XToHostRect(late, 0, 0, 300, 200) == HostRect{0, 0, 308, 227});
    LeaveMonitorsWithDeadCorner();
}

TEST_CASE("Placement outside the work areas, fitting and the overdraw limit") {
    HintsSession s;
    UseMonitorsWithDeadCorner();
    // Off every monitor, a frame corner below the root moves to the placement origin's y (the
    // primary's top, 200 down the root); one right of the root to its x.
    xs::WindowRecord* low = Framed(s, A, 100, 1300, 100, 80);
    CHECK(XToHostRect(low, 100, 1300, 100, 80) == HostRect{100, 0, 108, 107});
    CHECK(XToHostRect(low, 3300, 1300, 100, 80) == HostRect{0, 0, 108, 107});
    // Above the work area but not below the root: the origin's y; a negative y stays.
    CHECK(XToHostRect(low, 100, 10, 100, 80) == HostRect{100, 0, 108, 107});
    CHECK(XToHostRect(low, 100, -30, 100, 80) == HostRect{100, -230, 108, 107});
    LeaveMonitorsWithDeadCorner();

    // Not yet synchronised: a mapped window is fitted into its work area, an unmapped one is
    // limited to the root's size.
    xs::WindowRecord* mapped = Framed(s, B, 1850, 100, 100, 80, false);
    s.Map(B);
    CHECK(XToHostRect(mapped, 1850, 100, 100, 80) == HostRect{1812, 100, 108, 107});
    xs::WindowRecord* big = Framed(s, C, 10, 50, 3000, 2000, false);
    CHECK(XToHostRect(big, 10, 50, 3000, 2000) == HostRect{10, 50, 1920, 1080});
    // Without "FitWindowToDisplay": 1.3 times the root's size.
    AppliedSettings.fitWindowToDisplay = 0;
    CHECK(XToHostRect(big, 10, 50, 3000, 2000) == HostRect{10, 50, 2496, 1404});
    // A synchronised window is left as it is, except during a configuration from the server.
    big->hostFlags |= HostFlag::GeometrySynced;
    CHECK(XToHostRect(big, 10, 50, 3000, 2000) == HostRect{10, 50, 3008, 2027});
    ServerConfigureActive = true;
    CHECK(XToHostRect(big, 10, 50, 3000, 2000) == HostRect{10, 50, 2496, 1404});
}

TEST_CASE("A rectangle fits the work area that needs the least movement") {
    HintsSession s;
    MonitorInfoEntry left, right;
    left.work = MonitorRect{0, 0, 1920, 1040};
    right.work = MonitorRect{1920, 100, 3200, 1124};
    MonitorLayouts[1].monitors = {left, right};
    struct Case {
        HostRect in, out;
    };
    const Case cases[] = {
        {{100, 100, 400, 300}, {100, 100, 400, 300}},
        {{1900, 110, 100, 50}, {1920, 110, 100, 50}},    // 20 to the right beats 80 to the left
        {{1850, 110, 100, 50}, {1820, 110, 100, 50}},    // 30 left beats 70 right
        {{0, 0, 5000, 300}, {0, 0, 1920, 300}},          // narrowed
        {{1950, 0, 100, 2000}, {1950, 100, 100, 1024}},  // lowered and shortened
        {{-500, -500, 100, 100}, {0, 0, 100, 100}},
    };
    for (const Case& c : cases) {
        HostRect r = c.in;
        FitRectToMonitor(&r);
        CAPTURE(c.in.x, c.in.y, c.in.width, c.in.height);
        CHECK(r == c.out);
    }
    // A work area of no width leaves the rectangle alone.
    MonitorInfoEntry empty;
    empty.work = MonitorRect{0, 0, 0, 1000};
    MonitorLayouts[1].monitors = {empty};
    HostRect r{-50, 10, 100, 100};
    FitRectToMonitor(&r);
    CHECK(r == HostRect{-50, 10, 100, 100});
}
