// The main window's decisions that need no window: placement, the root that follows the window,
// scrolling, edge steps, the caption, the status icon, the suspend permission, the calls other
// threads hand to the window, and messages 99 and 105.
#include "CaptureStream.h"
#include "DisplayFixture.h"
#include "CursorDoubles.h"
#include "SessionDoubles.h"

#include "display/DisplayHandlers.h"
#include "display/FullScreen.h"
#include "display/MainWindow.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/SettingsApplier.h"
#include "shell/WindowGeometry.h"

#include <cJSON.h>

#include <catch2/catch.hpp>

#include <string>

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

// Replaces the whole store, so settings from an earlier case do not leak into the next; text the
// store refuses ends the test.
void Store(const std::string& json) { REQUIRE(SettingsStoreReplaceJson(json.c_str(), json.size())); }

// The request's body with one rectangle: two 32-bit identifiers and four 16-bit values, 16 bytes
// in all.
Bytes FillRect(uint32_t drawable, uint32_t gc, int x, int y, int w, int h) {
    Bytes m;
    m.u32(drawable).u32(gc).u16(x).u16(y).u16(w).u16(h);
    return m;
}

// A root geometry as the layout computes it on a 1920 x 1080 work area.
void Geometry() {
    // Both records start again from their defaults, so a test must set flags such as needMaximize
    // or fullScreenOn after calling this, not before.
    RootGeometryRecord& g = RootGeometry;
    g = RootGeometryRecord{};
    g.workArea = MonitorRect{0, 0, 1920, 1080};
    g.windowRect = g.workArea;
    g.rootWidth = 1904;
    g.rootHeight = 1049;
    g.windowStyle = kStyleOverlappedWindow | kStyleScrollBars;
    g.showCommand = kShowNormal;
    MainWindowState = MainWindowStateRecord{};
}

}  // namespace

TEST_CASE("The root follows the window and is drawn into at its new size; held at the limits") {
    DisplaySession s(640, 480);
    s.CreateGC(GcId, 0x3060C0);
    // The rectangle ends exactly at the old root's corner: 600 + 40 = 640 and 400 + 80 = 480.
    const Bytes fill = FillRect(RootId, GcId, 600, 400, 40, 80);
    REQUIRE(HandlePolyFillRectangle(fill.bytes.data(), uint32_t(fill.bytes.size())) == 0);
    // These globals outlive the test, so their values are kept here and put back at the end.
    const int32_t mode = WindowMode.load(), scaling = AppliedSettings.scalingMode;
    WindowMode.store(0);
    AppliedSettings.scalingMode = 2;
    Geometry();

    // The result tells whether the size changed; the root's drawable and RootRect must both have
    // taken the new size.
    CHECK(ApplyRootFollowSize(800, 600));
    REQUIRE(s.root()->drawable.width == 800);
    REQUIRE(s.root()->drawable.height == 600);
    CHECK((RootRect.width == 800 && RootRect.height == 600));
    CHECK_FALSE(ApplyRootFollowSize(800, 600));  // nothing changed
    // Drawing goes on into the new area (the root is visible there) and is presented.
    s.ClearDamage();
    // This square lies wholly outside the old 640 x 480, so the pixel at (720, 520) gets its
    // colour only if the root's drawable area grew with its size.
    const Bytes more = FillRect(RootId, GcId, 700, 500, 50, 50);
    REQUIRE(HandlePolyFillRectangle(more.bytes.data(), uint32_t(more.bytes.size())) == 0);
    CHECK(s.RootPixel(720, 520) == 0x3060C0);
    CHECK_FALSE(s.PendingDamage().empty());

    MainWindowState.rootHeldAtMinimum = true;
    // While the root is held, the 700 x 500 asked for is not what it gets: the width becomes the
    // configured limit and the height 600. That still counts as a change.
    CHECK(ApplyRootFollowSize(700, 500));
    CHECK((RootGeometry.rootWidth == AppliedSettings.widthLimit && RootGeometry.rootHeight == 600));

    AppliedSettings.scalingMode = 0;  // only scaling mode 2 follows
    CHECK_FALSE(ApplyRootFollowSize(1024, 768));
    WindowMode.store(mode);
    AppliedSettings.scalingMode = scaling;
    MainWindowState = MainWindowStateRecord{};
}

// Catch2 runs the body again for each section, so the scaling mode is saved and restored around
// each one.
TEST_CASE("Placement at creation: new, saved geometry, the geometry's own rectangle") {
    const int32_t scaling = AppliedSettings.scalingMode;
    const MonitorRect work{0, 0, 1920, 1080};
    bool first = false;

    SECTION("A new placement frames the root; a maximise request is consumed") {
        Geometry();
        AppliedSettings.scalingMode = 2;
        WindowGeometry none;
        // 4 is the border and 19 the caption: 640 + 2 * 4 = 648 wide and 480 + 2 * 4 + 19 = 507
        // high. The call also writes this size to RootGeometry, which is checked below.
        MainPlacement p = ComputeMainPlacement(640, 480, none, 4, 19, work, &first);
        CHECK(p.placementCase == 'A');
        CHECK(p.showCommand == kShowNormal);
        CHECK(p.normal == MonitorRect{0, 0, 648, 507});
        CHECK((RootGeometry.windowSizeWidth == 648 && RootGeometry.windowSizeHeight == 507));
        // Scaling mode 1 frames the configured root size, clamped to the work area.
        AppliedSettings.scalingMode = 1;
        Geometry();
        // The 640 x 480 passed in would fit this work area when framed. What gets clamped is the
        // geometry's root: 1904 + 8 = 1912 by 1049 + 27 = 1076, cut to 1000 x 700.
        p = ComputeMainPlacement(640, 480, none, 4, 19, MonitorRect{0, 0, 1000, 700}, &first);
        CHECK(p.normal == MonitorRect{0, 0, 1000, 700});
        Geometry();
        // Set after Geometry(), which clears it. The placement resets the flag so that a later one
        // is not maximised by the same request.
        MainWindowState.needMaximize = true;
        p = ComputeMainPlacement(640, 480, none, 4, 19, work, &first);
        CHECK(p.showCommand == kShowMaximized);
        CHECK_FALSE(MainWindowState.needMaximize);
    }
    SECTION("A saved geometry wins; minimised comes back normal; the first one counts once") {
        Geometry();
        AppliedSettings.scalingMode = 0;
        WindowGeometry saved;
        saved.x = 24, saved.y = 32, saved.width = 900, saved.height = 700;
        saved.showCommand = kShowMinimized;
        // Both flags are set here, and the saved rectangle is then used in place of a framed root.
        saved.flags = WindowGeometry::Complete | WindowGeometry::Loaded;
        MainPlacement p = ComputeMainPlacement(640, 480, saved, 4, 19, work, &first);
        CHECK(p.placementCase == 'B');
        CHECK(p.showCommand == kShowNormal);
        // The saved size is already the window's, so no frame is added: 24 + 900 = 924 and 32 +
        // 700 = 732.
        CHECK(p.normal == MonitorRect{24, 32, 924, 732});
        CHECK(first);
        saved.showCommand = kShowMaximized;
        // The second placement from a saved geometry must not be reported as the first, whatever
        // its show command is.
        p = ComputeMainPlacement(640, 480, saved, 4, 19, work, &first);
        CHECK(!first);
        // For a maximised window the saved corner is also handed over as the maximised position.
        CHECK((p.hasMaxPosition && p.maxX == 24 && p.maxY == 32));
    }
    SECTION("A configured size or a root of the geometry's size keeps the geometry's rectangle") {
        Geometry();
        // The configured size equals the root passed in, which is enough for case C although the
        // geometry's own root is 1904 x 1049.
        RootGeometry.cfgWidth = 640;
        RootGeometry.cfgHeight = 480;
        MainPlacement p = ComputeMainPlacement(640, 480, WindowGeometry{}, 4, 19, work, &first);
        CHECK(p.placementCase == 'C');
        CHECK(p.normal == work);
        Geometry();
        // Geometry() has dropped the configured size again, so here only the match with the
        // geometry's 1904 x 1049 root decides.
        p = ComputeMainPlacement(1904, 1049, WindowGeometry{}, 4, 19, work, &first);
        CHECK(p.placementCase == 'C');
        // Full screen always takes the geometry's rectangle.
        Geometry();
        MainWindowState.fullScreenOn = true;
        p = ComputeMainPlacement(640, 480, WindowGeometry{}, 4, 19, work, &first);
        CHECK(p.placementCase == 'C');
    }
    AppliedSettings.scalingMode = scaling;
    MainWindowState = MainWindowStateRecord{};
}

TEST_CASE("Scroll positions stay within the root: SB_BOTTOM shows the last column") {
    // A root of 1000 in a client of 400: nMax 999, page 400.
    const ScrollState bar{0, 999, 400, 300, 550};
    // The last position is 999 - 400 + 1 = 600, so a page down from 300 stops there instead of at
    // 700, and a page up stops at 0 instead of -100. For auto-scroll the high word of lParam is
    // the step and the low word a marker naming the direction: 300 + 40 = 340 going right. A
    // marker that does not fit the code is ignored and one line is scrolled.
    struct Case {
        int32_t code;
        int64_t lParam;
        int32_t position;
    } cases[] = {
        {kScrollLineDown, 0, 301},
        {kScrollLineUp, 0, 299},
        {kScrollLineDown, (40 << 16) | kMarkRight, 340},  // an auto-scroll step
        {kScrollLineDown, (40 << 16) | kMarkLeft, 301},   // another marker: one line
        {kScrollLineUp, (40 << 16) | kMarkUp, 260},
        {kScrollPageDown, 0, 600},
        {kScrollPageUp, 0, 0},
        {kScrollThumbTrack, 0, 550},
        {kScrollTop, 0, 0},
        {kScrollBottom, 0, 600},  // nMax - nPage + 1
        {4, 0, 300},              // SB_THUMBPOSITION keeps the position
    };
    // ScrollTarget only computes and the bar is const, so each case starts from position 300.
    for (const Case& c : cases) {
        INFO("code " << c.code << " lParam " << c.lParam);
        CHECK(ScrollTarget(bar, c.code, c.lParam) == c.position);
    }
    // 590 + 40 would be 630; an auto-scroll step is held at 600 too.
    CHECK(ScrollTarget(ScrollState{0, 999, 400, 590, 0}, kScrollLineDown, (40 << 16) | kMarkRight) == 600);

    // Ranges: style 0 the whole root; style 1 less the bar; styles 1 and 2 never page past nMax.
    ScrollState r = ScrollRange(1000, 400, 1.0, 0, 17, 12);
    // The last argument comes back as the position, and the maximum is the last column, 1000 - 1.
    CHECK((r.max == 999 && r.page == 400 && r.pos == 12));
    r = ScrollRange(1000, 400, 1.0, 1, 17, 0);
    // 999 less the 17 of the bar.
    CHECK(r.max == 982);
    r = ScrollRange(300, 400, 1.0, 2, 17, 0);
    // A root of 300 is smaller than the client of 400, so the page is cut from 400 to the maximum
    // of 299.
    CHECK((r.max == 299 && r.page == 299));
}

TEST_CASE("Edge scroll steps") {
    const MonitorRect client{0, 0, 500, 400};
    // The root is twice the client in both directions. Without a marker the steps fit a band of 30
    // px, growing towards the edge: 10 px away gives (30 - 10) * 2 = 40, and 1 px away gives 58.
    // With a marker the distance from it counts instead: 100 px gives (100 - 30) * 2 = 140, and 5
    // px still gives the least step of 1. On the wrong side of the marker nothing scrolls.
    struct Case {
        ScrollEdge edge;
        bool marker;
        int32_t px, py, cx, cy;
        bool scrolls;
        int32_t step;
    } cases[] = {
        {ScrollEdge::Right, false, 490, 200, 0, 0, true, 40},  // 10 px from the edge, root twice as wide
        {ScrollEdge::Right, false, 460, 200, 0, 0, false, 0},  // outside the band
        {ScrollEdge::Right, false, 500, 200, 0, 0, false, 0},  // on the edge: not inside
        {ScrollEdge::Left, false, 5, 200, 0, 0, true, 50},
        {ScrollEdge::Top, false, 200, 1, 0, 0, true, 58},
        {ScrollEdge::Bottom, false, 200, 395, 0, 0, true, 50},
        {ScrollEdge::Right, true, 205, 200, 200, 200, true, 1},  // 5 px right of the marker
        {ScrollEdge::Right, true, 195, 200, 200, 200, false, 0},
        {ScrollEdge::Left, true, 100, 200, 200, 200, true, 140},
    };
    for (const Case& c : cases) {
        INFO("edge " << int(c.edge) << " at " << c.px << "," << c.py);
        int32_t step = 0;
        CHECK(EdgeScrollStepAt(c.edge, c.marker, c.px, c.py, c.cx, c.cy, client, 1000, 800, &step) == c.scrolls);
        // The step is compared only when there is a scroll; its value otherwise is not part of
        // what is tested.
        if (c.scrolls) CHECK(step == c.step);
    }
    // A minimised client has no extent to scale by.
    int32_t step = 0;
    // The pointer is 5 px below the marker, the right side for scrolling down, so it is the empty
    // client alone that makes the answer false.
    CHECK_FALSE(EdgeScrollStepAt(ScrollEdge::Bottom, true, 0, 5, 0, 0, MonitorRect{0, 0, 0, 0}, 1000, 800, &step));
}

TEST_CASE("Caption and toolbar text by sharing state, role and name") {
    // A pause shows no name even when there is one, and a viewer reads as view only even in state
    // 1 with a name. The caption gets a space before the title unless the title starts with one,
    // also when the prefix is empty; the toolbar's text gets none without a prefix.
    struct Case {
        int32_t state, role;
        bool viewer;
        const char* name;
        const char* title;
        const char* caption;
        const char* toolbar;
    } cases[] = {
        {0, 0, false, "", "title", " title", "bar"},
        {0, 0, false, "", " spaced", " spaced", "bar"},
        {2, 0, false, "ann", "title", "[Paused]  title", "[Paused]  bar"},
        {1, 0, false, "ann", "title", "[In Control - ann] title", "[In Control - ann] bar"},
        {1, 4, false, "", "title", "[Collaborative] title", "[Collaborative] bar"},
        {0, 2, true, "", "title", "[View Only] title", "[View Only] bar"},
        {1, 7, true, "bob", "t", "[View Only - bob] t", "[View Only - bob] bar"},
    };
    for (const Case& c : cases) {
        // One prefix serves both texts, so the caption and the toolbar cannot disagree about the
        // sharing state.
        const std::string prefix = SharingPrefix(c.state, c.role, c.viewer, c.name);
        CHECK(CaptionWithPrefix(prefix, c.title) == c.caption);
        CHECK(ToolbarTextWithPrefix(prefix, "bar") == c.toolbar);
    }
}

TEST_CASE("Status icon by load") {
    // Upper bounds belong to the lower icon: 10 still gives 410 and 10.5 gives 411, 50 gives 413
    // and 50.1 gives 414. A negative load gets the last icon, as a huge one does.
    const std::pair<double, int32_t> cases[] = {{0, 410},  {10, 410},   {10.5, 411}, {20, 411}, {25, 412},
                                                {50, 413}, {50.1, 414}, {-1, 414},   {1e9, 414}};
    for (auto [load, icon] : cases) {
        INFO(load);
        CHECK(StatusIconForLoad(load) == icon);
    }
}

TEST_CASE("Suspend permission") {
    // The two settings must both permit it and the client must not be a viewer. A missing setting
    // permits. A string counts by its integer value, so "abc" is 0 and refuses while "1" permits;
    // the last row shows that a viewer is refused even with the setting on.
    struct Case {
        const char* settings;
        bool viewer, allowed;
    } cases[] = {
        {"{}", false, true},
        {"{}", true, false},
        {R"({"EnableSuspendResume": "abc"})", false, false},  // a string's integer value
        {R"({"EnableSuspendResume": false})", false, false},
        {R"({"EnableSuspendResume": 1, "SuspendResumeAllowed": 0})", false, false},
        {R"({"SuspendResumeAllowed": "1"})", false, true},
        {R"({"SuspendResumeAllowed": [1]})", false, true},  // another type: the default
        {R"({"SuspendResumeAllowed": true})", true, false},
    };
    for (const Case& c : cases) {
        INFO(c.settings << " viewer " << c.viewer);
        Store(c.settings);
        // Set before the update because the permission is worked out from it and from the store
        // together.
        MainWindowState.viewer = c.viewer;
        UpdateSuspendPermission();
        CHECK(MainWindowState.suspendAllowed == c.allowed);
    }
    MainWindowState = MainWindowStateRecord{};
    SettingsResetForTest();
}

TEST_CASE("Aspect size within the work area") {
    // Starting at -1 shows that both outputs are written.
    int32_t w = -1, h = -1;
    // The full height fits: 1080 * 800 / 600 = 1440, within 1920.
    AspectSizeIn(1920, 1080, 800, 600, &w, &h);
    CHECK((w == 1440 && h == 1080));
    // Here the full height would need 1080 * 4 = 4320 columns, so the width is the bound and the
    // height becomes 1920 / 4 = 480.
    AspectSizeIn(1920, 1080, 1600, 400, &w, &h);
    CHECK((w == 1920 && h == 480));
    AspectSizeIn(1920, 1080, 800, 0, &w, &h);  // a window of no height keeps nothing
    CHECK((w == 0 && h == 0));
}

TEST_CASE("A resize keeps the root's proportions: the dragged side leads, the far edge stays, the screen bounds") {
    DisplaySession s(320, 200);
    // With both factors at 1.0 the expected sizes follow from the 320 x 200 root alone, a
    // proportion of 1.6.
    RootGeometry.aspectRatio = RootGeometry.inverseAspectRatio = 1.0;
    // Border 4 and caption 20 around a 320 x 200 client; a 1920 x 1080 virtual screen.
    const MonitorRect window{100, 100, 428, 328}, screen{0, 0, 1920, 1080};
    // State 0 is no resize, 1 a resize whose leading side is still open, 2 the width following and
    // 3 the height following; the new state is returned and kept for the rest of the drag. The
    // frame takes 8 columns and 28 rows. Bottom edge: (268 - 28) * 1.6 + 8 = 392. Right edge: (408
    // - 8) / 1.6 + 28 = 278.
    struct Case {
        const char* name;
        int32_t state;
        AspectRequest request, expected;
        int32_t after;
    } cases[] = {
        {"the bottom edge: the width follows", 1, {100, 100, 328, 268}, {100, 100, 392, 268}, 2},
        {"the right edge: the height follows", 1, {100, 100, 408, 228}, {100, 100, 408, 278}, 3},
        {"the left edge: the height follows, the top stays", 1, {20, 100, 408, 228}, {20, 100, 408, 278}, 3},
        {"the top edge while the width follows", 2, {100, 60, 328, 268}, {100, 60, 392, 268}, 2},
        {"the top-left corner keeps the right edge", 2, {60, 60, 368, 268}, {36, 60, 392, 268}, 2},
        {"past the screen's bottom: cut, the width following", 1, {100, 100, 328, 1100}, {100, 100, 1531, 980}, 2},
        {"past the screen's left: kept at its edge", 3, {-50, 100, 478, 228}, {0, 100, 478, 321}, 3},
        {"a move alone changes nothing", 1, {150, 150, 328, 228}, {150, 150, 328, 228}, 1},
        {"no resize under way", 0, {100, 100, 400, 228}, {100, 100, 400, 228}, 0},
    };
    // Top-left corner: the right edge stays at 428, so x = 428 - 392 = 36. Past the bottom: the
    // height is cut to 1080 - 100 = 980, and (980 - 28) * 1.6 + 8 = 1531 with the fraction
    // dropped. Past the left: x becomes 0 and the width stays 478, so the height is 470 / 1.6 + 28
    // = 321.
    for (const Case& c : cases) {
        INFO(c.name);
        // The request is changed in place, so the call works on a copy of the table's row.
        AspectRequest r = c.request;
        CHECK(FollowRootAspect(c.state, window, &r, 4, 20, screen) == c.after);
        CHECK((r.x == c.expected.x && r.y == c.expected.y && r.width == c.expected.width &&
               r.height == c.expected.height));
    }
}

TEST_CASE("Windows asks whether the session may end") {
    using K = ShutdownAnswer;
    // Action 1 suspends with a notice at shutdown or log-off. Otherwise the suspend flag of that
    // same reason suspends silently, then action 2 ends locally with a notice, and what is left
    // goes to the close policy. The flag for a reboot does not count at log-off: the sixth row
    // ends locally with it set.
    struct Case {
        bool shutdown, logOff;
        int32_t action;
        bool onReboot, onLogoff;
        K::Kind kind;
        bool notice;
    } cases[] = {
        {true, false, 1, true, false, K::Suspend, true},      // the defaults at shutdown
        {true, false, 2, true, false, K::Suspend, false},     // suspend on reboot wins, no notice
        {true, false, 2, false, false, K::EndLocally, true},  // "ActionOnShutdown" 2 ends locally
        {true, false, 3, false, false, K::ClosePolicy, false},
        {false, true, 1, true, false, K::Suspend, true},  // log-off
        {false, true, 2, true, false, K::EndLocally, true},
        {false, true, 3, false, true, K::Suspend, false},       // suspend on log-off
        {false, false, 1, true, false, K::ClosePolicy, false},  // another reason: the close policy
    };
    for (const Case& c : cases) {
        INFO("shutdown " << c.shutdown << " logoff " << c.logOff << " action " << c.action);
        const ShutdownAnswer a = AnswerQueryEndSession(c.shutdown, c.logOff, c.action, c.onReboot, c.onLogoff);
        CHECK(a.kind == c.kind);
        CHECK(a.notice == c.notice);
    }
}

namespace {
// Adds up what the data points to, so a total of 3 proves that the function ran once and got the
// pointer it was registered with.
int Runs = 0;
void Count(void* data) { Runs += *static_cast<int*>(data); }
}  // namespace

TEST_CASE("Window calls run once for their token and never for another") {
    int weight = 3;
    const uint64_t token = RegisterWindowCall(Count, &weight);
    CHECK(token != 0);
    // One bit off the real token, and zero, must both be refused without running the call or using
    // it up.
    CHECK_FALSE(RunWindowCall(token ^ 1));
    CHECK_FALSE(RunWindowCall(0));
    CHECK(Runs == 0);
    // The call runs inside RunWindowCall, so its effect can be checked right after it.
    CHECK(RunWindowCall(token));
    CHECK(Runs == 3);
    CHECK_FALSE(RunWindowCall(token));  // once
    CHECK(Runs == 3);
    // Tokens are not derived from the function and data alone: the same pair registered twice
    // gives two different ones.
    CHECK(RegisterWindowCall(Count, &weight) != RegisterWindowCall(Count, &weight));
}

namespace {

// Builds the message's body: the flag byte, then the JSON without a terminating zero, so the
// handler has to go by the length.
uint8_t Update(uint8_t flags, const std::string& json) {
    std::vector<uint8_t> m{flags};
    m.insert(m.end(), json.begin(), json.end());
    return HandleSettingsUpdate(m.data(), uint32_t(m.size()));
}

// An absent store reads as an empty string. The printed text is allocated by cJSON, so it is
// copied before being given back with cJSON_free.
std::string StoreText() {
    SettingsDocument store = SettingsStore();
    char* text = store ? cJSON_PrintUnformatted(store.get()) : nullptr;
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

}  // namespace

TEST_CASE("Settings updates: merge, replace, invalid JSON, the maximise request") {
    MainWindowState = MainWindowStateRecord{};
    SessionWindow().clear();
    Store(R"({"LogLevel": 1, "Width": 0, "AspectRatio": 0})");
    // Keys match without regard to case. The merged entry keeps its place in the store but takes
    // the update's spelling, and a key the store does not have is dropped.
    CHECK(Update(0, R"({"loglevel": 3, "Unknown": 5})") == 0);
    CHECK(StoreText() == R"({"loglevel":3,"Width":0,"AspectRatio":0})");  // the store's order, no new key
    CHECK_FALSE(MainWindowState.needMaximize);
    // The flag is still set when the handler returns.
    CHECK(MainWindowState.updateInProgress);
    CHECK(SessionWindow().named("applySessionName").size() == 1);
    CHECK(SessionWindow().named("desktopTitle").size() == 1);

    // The key is not in the store, so the merge drops it, yet its mere presence raises the
    // maximise request.
    CHECK(Update(0, R"({"NeedMaximize": false})") == 0);  // the value is not looked at
    CHECK(MainWindowState.needMaximize);

    // Flag 2 replaces the store: the old keys go, and a key that was not there before is kept.
    CHECK(Update(2, R"({"A": 1})") == 0);
    CHECK(StoreText() == R"({"A":1})");

    SessionWindow().clear();
    // Broken JSON is no error to the caller, and the session name is still applied from the
    // settings already there.
    CHECK(Update(0, R"({"A": )") == 0);  // invalid: the store stays, the rest runs
    CHECK(StoreText() == R"({"A":1})");
    CHECK(SessionWindow().named("applySessionName").size() == 1);
    CHECK(Update(0, "") == 0);  // the flag byte alone
    // A length of zero has not even a flag byte and is accepted as well.
    const uint8_t none = 0;
    CHECK(HandleSettingsUpdate(&none, 0) == 0);
    MainWindowState = MainWindowStateRecord{};
    SettingsResetForTest();
}

TEST_CASE("Settings updates: \"OwnerID\" makes this client the owner or a viewer") {
    MainWindowState = MainWindowStateRecord{};
    // The identity that "OwnerID" is compared with.
    DesktopJoinId = "me-123";
    Store(R"({"OwnerID": "someone"})");
    CurrentWriter current;
    // Starts as a viewer, so that the first update is a real change of role.
    MainWindowState.viewer = true;
    SessionWindow().clear();

    Pointer.markerShown = true;
    CHECK(Update(0, R"({"OwnerID": "me-123"})") == 0);
    CHECK_FALSE(MainWindowState.viewer);
    CHECK_FALSE(Pointer.markerShown);  // an owner sees its own pointer
    // The permission is worked out again as part of the change, without a separate call.
    CHECK(MainWindowState.suspendAllowed);
    CHECK(SessionWindow().named("buildClientMenus").size() == 1);
    CHECK(SessionWindow().named("updateMainWindowTitle").size() == 1);
    CHECK(current.drain() == std::vector<std::string>{"8C 51 01 00"});  // the owner-ready request (81)

    SessionWindow().clear();
    // The actions hang on the change of role, not on the key's arrival: a repeated update must not
    // rebuild the menus or send the request twice.
    CHECK(Update(0, R"({"OwnerID": "me-123"})") == 0);  // no change: nothing again
    CHECK(SessionWindow().named("buildClientMenus").empty());
    CHECK(current.drain().empty());

    // The whole identifier is compared; a test of just the shared first characters would take this
    // for the owner.
    CHECK(Update(0, R"({"OwnerID": "me-12"})") == 0);  // a prefix is another owner
    CHECK(MainWindowState.viewer);
    CHECK(Pointer.markerShown);  // a viewer is shown where the session's pointer is
    CHECK_FALSE(MainWindowState.suspendAllowed);
    CHECK(SessionWindow().named("traceManager close").size() == 1);
    // Only becoming the owner is told to the server; becoming a viewer sends nothing.
    CHECK(current.drain().empty());

    // A number cannot name an owner, so the role stays as the update before left it.
    CHECK(Update(0, R"({"OwnerID": 5})") == 0);  // stored, but no viewer change
    CHECK(StoreText() == R"({"OwnerID":5})");
    CHECK(MainWindowState.viewer);

    DesktopJoinId.clear();
    MainWindowState = MainWindowStateRecord{};
    SettingsResetForTest();
}

TEST_CASE("Settings updates: full screen kept, asked again and forced after a monitor change") {
    MonitorLayoutResetForTest();
    // Two monitors of 1600 x 900 side by side, each with 40 rows at the bottom outside its work
    // area.
    InstallMonitors({MonitorReading{true, {0, 0, 1600, 900}, {0, 0, 1600, 860}, 1},
                     MonitorReading{true, {1600, 0, 3200, 900}, {1600, 0, 3200, 860}, 0}});
    UpdateMonitorLayout();
    // The services are copied so that the monitor check alone is swapped for the program's own
    // function, and the former set is put back at the end.
    const SettingsApplierServices saved = GetSettingsApplierServices();
    SettingsApplierServices services = saved;
    services.checkMonitorConfiguration = CheckMonitorConfiguration;
    SetSettingsApplierServices(services);
    // The timer needs a windowed start and changed monitors; forcing needs a windowed start and a
    // window that may be forced, whether the monitors changed or not. The second row therefore has
    // the timer alone and the fourth the forcing alone.
    struct Case {
        const char* name;
        const char* update;
        bool windowedStart, mayForce;
        bool monitorsChanged, againTimer, forced;
    } cases[] = {
        {"other monitors after a windowed start", R"({"MonitorToUse": [2]})", true, true, true, true, true},
        {"other monitors, the window has a sizing frame", R"({"MonitorToUse": [2]})", true, false, true, true, false},
        {"other monitors, full screen chosen at start", R"({"MonitorToUse": [2]})", false, true, true, false, false},
        {"same monitors after a windowed start", R"({"LogLevel": 2})", true, true, false, false, true},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        MainWindowState = MainWindowStateRecord{};
        FullScreenFields = FullScreenStateFields{};
        Native = NativeRecord{};
        WindowMode.store(0);
        Store(R"({"MultipleWindowMode": 0, "UseAllMonitors": 0, "MonitorToUse": [1], "LogLevel": 1, "FullScreen": 1})");
        ApplySessionSettings();
        // Mask 1 is the first monitor. The cases rest on this: asking for monitor 2 is a change
        // only if monitor 1 is in use now.
        REQUIRE(MonitorLayouts[1].monitorMask == 1);
        // Cleared after the settings were applied, so a 1 found below can only come from the
        // update.
        RootGeometry.fullScreen = 0;
        MainWindowState.fullScreenFromWindowedStart = c.windowedStart;
        Native.mayForceFullScreen = c.mayForce;
        CHECK(Update(0, c.update) == 0);
        CHECK(MainWindowState.monitorConfigChanged == c.monitorsChanged);
        // A monitor change is handled at once, before the client is resized to the root.
        CHECK(Native.displayChangesSent == int(c.monitorsChanged));
        CHECK(FullScreenState.fullScreenValue == 1);  // a "FullScreen" state that was on stays on
        // Exactly one timer of 1000, or none; a second one would fail the comparison.
        CHECK(Native.fullScreenAgainTimers == (c.againTimer ? std::vector<uint32_t>{1000} : std::vector<uint32_t>{}));
        CHECK(MainWindowState.fullScreenOn == c.forced);
        CHECK(FullScreenFields.fullScreenForced == c.forced);
        if (c.forced) CHECK(RootGeometry.fullScreen == 1);
        CHECK(FullScreenFields.fullScreenWanted == c.forced);
        CHECK(Native.toolbarShownForgotten == int(c.forced));
    }
    // Full screen chosen from the menu (the setting off) stays on across a monitor change.
    MainWindowState = MainWindowStateRecord{};
    // The counters start again here, separate from those of the table's last case.
    Native = NativeRecord{};
    FullScreenState = FullScreenStateRecord{};
    Store(R"({"MultipleWindowMode": 0, "UseAllMonitors": 0, "MonitorToUse": [1], "FullScreen": 0})");
    ApplySessionSettings();
    // Full screen is on in the geometry while the setting says 0, as after a choice from the menu.
    RootGeometry.fullScreen = 1;
    CHECK(Update(0, R"({"MonitorToUse": [2]})") == 0);
    CHECK(MainWindowState.monitorConfigChanged);
    CHECK(RootGeometry.fullScreen == 1);
    // The state is raised to 1 to agree with the geometry, although the stored setting is still
    // off.
    CHECK(FullScreenState.fullScreenValue == 1);
    RootGeometry.fullScreen = 0;

    // A "FullScreen" state the update changes stops the bar's hide timer.
    Native = NativeRecord{};
    FullScreenState = FullScreenStateRecord{};
    Store(R"({"MultipleWindowMode": 0, "FullScreen": 0, "LogLevel": 1})");
    ApplySessionSettings();
    // An update that leaves "FullScreen" alone must not touch the hide timer; the count stays 0
    // until the value goes from 0 to 1.
    CHECK(Update(0, R"({"LogLevel": 2})") == 0);
    CHECK(Native.toolbarHideStops == 0);
    CHECK(Update(0, R"({"FullScreen": 1})") == 0);
    CHECK(Native.toolbarHideStops == 1);

    SetSettingsApplierServices(saved);
    WindowMode.store(1);
    MainWindowState = MainWindowStateRecord{};
    FullScreenFields = FullScreenStateFields{};
    FullScreenState = FullScreenStateRecord{};
    Native = NativeRecord{};
    MonitorLayoutResetForTest();
    SettingsResetForTest();
}

TEST_CASE("The input method's spot") {
    // Two 16-bit values, low byte first: 10 + 1 * 256 = 266 and 20.
    const uint8_t spot[4] = {10, 1, 20, 0};
    CHECK(HandleSetImeSpot(spot, 4) == 0);
    CHECK((MainWindowState.imeSpotX == 266 && MainWindowState.imeSpotY == 20));
    const uint8_t zero[4] = {0, 0, 0, 0};
    // Three bytes are one too few: the handler still answers 0 but leaves the old spot, which the
    // next check reads.
    CHECK(HandleSetImeSpot(zero, 3) == 0);  // short: ignored
    CHECK(MainWindowState.imeSpotX == 266);
    // The same zeros at full length are a valid message and do overwrite the spot.
    CHECK(HandleSetImeSpot(zero, 4) == 0);
    CHECK((MainWindowState.imeSpotX == 0 && MainWindowState.imeSpotY == 0));
    MainWindowState = MainWindowStateRecord{};
}
