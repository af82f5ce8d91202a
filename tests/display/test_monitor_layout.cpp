// Monitor layouts, root geometry and its device-update report, against an injected enumerator.
#include "CaptureStream.h"
#include "DisplayFixture.h"

#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/SettingsApplier.h"

#include <catch2/catch.hpp>
#include <cJSON.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

// Boxes compare by their corners (found by the containers' lookup: the type is pixman's, global).
static bool operator==(const pixman_box16_t& a, const pixman_box16_t& b) {
    // All four corners must match, so a box of the right size in the wrong place is a mismatch.
    // Comparing whole vectors of boxes relies on this operator.
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

namespace {

// The primary mark becomes the number 1 or 0, and the tests look for it later in bit 0 of
// MonitorInfoEntry::flags.
MonitorReading Monitor(MonitorRect monitor, MonitorRect work, bool primary = false) {
    return MonitorReading{true, monitor, work, primary ? 1 : 0, 0, 0};
}

// Default settings, single-window mode, no full screen; the monitors given.
struct Layout {
    // The constructor overwrites the whole settings record and the window mode, so a test changes
    // AppliedSettings, WindowMode or a layout's mask only after building this. It installs the
    // monitors but computes nothing: the layouts and root geometry are filled by the test's own
    // UpdateMonitorLayout call.
    explicit Layout(std::vector<MonitorReading> monitors) {
        SettingsResetForTest();
        AppliedSettings = AppliedSettingsRecord();
        FullScreenState = FullScreenStateRecord();
        WindowMode.store(0);
        MonitorLayoutResetForTest();
        MonitorReportsResetForTest();
        InstallMonitors(std::move(monitors));
    }
    // The monitor layouts and settings are global, so they are reset on the way out too and
    // nothing a test stored reaches the next one. The window mode is left at 1 here, not at the 0
    // the constructor chose.
    ~Layout() {
        WindowMode.store(1);
        MonitorLayoutResetForTest();
        SettingsResetForTest();
        AppliedSettings = AppliedSettingsRecord();
        FullScreenState = FullScreenStateRecord();
    }
};

// REQUIRE ends the test if the store refuses the text, since the checks after it would otherwise
// run on the wrong settings.
void Store(const std::string& json) { REQUIRE(SettingsStoreReplaceJson(json.c_str(), json.size())); }

// Keeps the order of the layout's monitor list, so comparing the result checks the order of the
// cells as well as their corners.
std::vector<MonitorRect> WorkAreas(int index) {
    std::vector<MonitorRect> out;
    for (const MonitorInfoEntry& e : MonitorLayouts[index].monitors) out.push_back(e.work);
    return out;
}

// An empty region gives an empty list. A region of a single rectangle keeps it in its extents and
// not in a box array, hence the accessor that covers both. The boxes are copied, so the result
// stays valid when a later update rebuilds the region.
std::vector<xs::Box> Boxes(const xs::Region& r) {
    if (!xs::RegionNotEmpty(&r)) return {};
    const xs::Box* b = xs::RegionBoxesOrExtents(&r);
    return std::vector<xs::Box>(b, b + xs::RegionBoxCount(&r));
}

// The work area is 40 pixels shorter than the monitor, so a height of 1040 or 1080 tells which of
// the two rectangles a result came from.
const MonitorReading Primary1080 = Monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true);

}  // namespace

TEST_CASE("One monitor with the default settings") {
    Layout l({Primary1080});
    UpdateMonitorLayout();
    for (int i = 0; i < 2; ++i) {
        INFO("layout " << i);
        REQUIRE(MonitorLayouts[i].monitors.size() == 1);
        CHECK(MonitorLayouts[i].lastIndex == 0);
        // At 96 DPI: 1920 * 25.4 / 96 = 508, 1080 * 25.4 / 96 = 285.75, cut to 285, and the work
        // area's 1040 * 25.4 / 96 = 275.17, cut to 275.
        CHECK(MonitorLayouts[i].monitors[0].widthMM == 508);
        CHECK(MonitorLayouts[i].monitors[0].heightMM == 285);
        CHECK(MonitorLayouts[i].monitors[0].workHeightMM == 275);
    }
    // Windowed: the work area; the single root is it less the frame (border 8, caption 23).
    CHECK(RootGeometry.multiRootWidth == 1920);
    CHECK(RootGeometry.multiRootHeight == 1040);
    // The border counts on both sides: 1920 - 2 * 8 = 1904. The height loses the caption as well,
    // 1040 - 16 - 23 = 1001.
    CHECK(RootGeometry.rootWidth == 1904);
    CHECK(RootGeometry.rootHeight == 1040 - 16 - 23);
    CHECK(RootGeometry.fsRootWidth == 1920);
    CHECK(RootGeometry.fsRootHeight == 1080);  // monitor rectangles unless "FullScreenOnWorkArea"
    CHECK(RootGeometry.windowStyle == (kStyleOverlappedWindow | kStyleScrollBars));
    CHECK(RootGeometry.showCommand == 1);
    CHECK(RootGeometry.windowRect == MonitorRect{0, 0, 1920, 1040});
    CHECK_FALSE(RootAreas.hasDeadRegion);
    CHECK_FALSE(RootAreas.originHidden);
    REQUIRE(AllMonitors.size() == 1);

    // Full screen in single-window mode: the monitor rectangle.
    MainWindowState.fullScreenOn = true;
    // Setting the full-screen state changes no geometry by itself; the sizes, style and show
    // command below come from the second UpdateMonitorLayout.
    FullScreenState.fullScreenValue = 1;
    UpdateMonitorLayout();
    CHECK(RootGeometry.multiRootHeight == 1080);
    CHECK(RootGeometry.fsRootHeight == 1080);
    CHECK(RootGeometry.windowStyle == kStylePopup);
    CHECK(RootGeometry.showCommand == 3);
    std::vector<DesktopMonitor> list;
    REQUIRE(GetMonitorList(&list) == 1);
    cJSON* json = MonitorListToJson(list.data(), 1);
    char* text = cJSON_PrintUnformatted(json);
    // The whole text is compared, so the order of the keys and the absence of spaces count too.
    CHECK(std::string(text) ==
          R"([{"x":0,"y":0,"width":1920,"height":1080,"widthMM":508,"heightMM":285,"primary":true}])");
    // The printed text and the cJSON tree are separate allocations, each with its own release
    // call.
    cJSON_free(text);
    cJSON_Delete(json);
}

namespace {
// The hook takes no DPI argument and reads this variable, so a case must set it before
// UpdateMonitorLayout runs.
int32_t ScreenDpiValue = 96;
void ScreenDpiOf(int32_t* x, int32_t* y) { *x = *y = ScreenDpiValue; }
}  // namespace

TEST_CASE("The root sizes' millimetres are the size times one pixel's millimetres, truncated") {
    // A monitor's own millimetres divide the size times 25.4 by the DPI; at 120 and 144 DPI the
    // two roundings part by one.
    const struct {
        // The two ways differ where the exact result is a whole number. For 600 pixels at 120 DPI,
        // 600 * 25.4 / 120 is exactly 127, but one pixel's 0.21166... mm times 600 lands just
        // under 127 and truncates to 126. For 1440 at 144 DPI it is 254 against 253. At 96 DPI,
        // 1080 pixels make 285.75, so both give 285.
        int32_t dpi, width, height, rootWidthMM, rootHeightMM, monitorHeightMM;
    } cases[] = {
        {96, 1920, 1080, 508, 285, 285},
        {120, 800, 600, 169, 126, 127},
        {144, 2560, 1440, 451, 253, 254},
    };
    for (const auto& c : cases) {
        INFO(c.dpi);
        Layout l({Monitor({0, 0, c.width, c.height}, {0, 0, c.width, c.height}, true)});
        // The current hooks are read, one is replaced and the set is put back, so the injected
        // monitors and the other hooks stay as the Layout left them.
        MonitorPlatformHooks hooks = GetMonitorPlatformHooks();
        ScreenDpiValue = c.dpi;
        hooks.screenDpi = ScreenDpiOf;
        SetMonitorPlatformHooks(hooks);
        UpdateMonitorLayout();
        // The millimetres mean something only for the expected pixel sizes, so a wrong size stops
        // the case here.
        REQUIRE(RootGeometry.fsRootWidth == c.width);
        REQUIRE(RootGeometry.fsRootHeight == c.height);
        CHECK(RootGeometry.fsRootWidthMM == c.rootWidthMM);
        CHECK(RootGeometry.fsRootHeightMM == c.rootHeightMM);
        CHECK(RootGeometry.multiRootHeightMM == c.rootHeightMM);
        CHECK(MonitorLayouts[1].monitors[0].heightMM == c.monitorHeightMM);
    }
}

TEST_CASE("A shared session's sharer keeps its root size over a layout update; a viewer does not") {
    for (const bool viewer : {false, true}) {
        INFO("viewer " << viewer);
        Layout l({Primary1080});
        UpdateMonitorLayout();
        MainWindowState.sharingState = 1;
        MainWindowState.viewer = viewer;
        // 1000x700 is not what the first update computed (1904x1001), so the second update shows
        // whether the size was kept or worked out again.
        RootGeometry.rootWidth = 1000;
        RootGeometry.rootHeight = 700;
        UpdateMonitorLayout();
        if (viewer) {
            // The viewer's root is derived from the work area again: a window 1920 wide less 16 of
            // border gives 1904.
            CHECK(RootGeometry.rootWidth == 1904);
            CHECK(RootGeometry.windowWidth == 1920);
        } else {
            // For the sharer the sum runs the other way, from root to window: 1000 + 16 = 1016
            // wide and 700 + 16 + 23 = 739 high.
            CHECK(RootGeometry.rootWidth == 1000);
            CHECK(RootGeometry.rootHeight == 700);
            CHECK(RootGeometry.windowWidth == 1016);
            CHECK(RootGeometry.windowHeight == 700 + 16 + 23);
            CHECK(RootGeometry.windowSizeWidth == 1016);
        }
    }
}

TEST_CASE("The single-window mode reports monitors only in full screen with the Xinerama setting") {
    Layout l({Primary1080});
    UpdateMonitorLayout();
    std::vector<DesktopMonitor> list;
    struct Case {
        int mode;
        bool fullScreenOn;
        int xinerama;
        // The expected return value of GetMonitorList; -1 means that no monitors are reported, as
        // distinct from a list of some length.
        int32_t count;
    } cases[] = {{0, false, 1, -1}, {0, true, 1, 1}, {0, true, 0, -1}, {1, false, 0, 1}, {2, false, 1, 1}};
    // The layout is computed once, before the loop. GetMonitorList looks at the mode, the
    // full-screen flag and the setting at each call, so no further update is needed between cases.
    for (const Case& c : cases) {
        INFO("mode " << c.mode << " full screen " << c.fullScreenOn << " xinerama " << c.xinerama);
        WindowMode.store(c.mode);
        MainWindowState.fullScreenOn = c.fullScreenOn;
        AppliedSettings.xineramaSingleWindowMode = c.xinerama;
        CHECK(GetMonitorList(&list) == c.count);
    }
    // Multiple-window modes report work areas relative to the layout's bounds.
    WindowMode.store(1);
    // The same monitor gave a height of 1080 in single-window full screen; here it is the work
    // area's 1040, and the millimetres follow it.
    REQUIRE(GetMonitorList(&list) == 1);
    CHECK(list[0].height == 1040);
    CHECK(list[0].heightMM == 275);
    WindowMode.store(0);
}

// The tens digit of SplitScreen is the number of columns and the units digit the number of rows:
// 21 cuts 1920 into two columns of 960, and 12 cuts 1040 into two rows of 520. Cells are listed
// row by row. Mode 1 keeps all cells, mode 2 the first only and mode 3 all but the first. The
// values 11, 10, 5 and 0 leave the work area whole.
TEST_CASE("Split screen cuts the primary's work area into cells") {
    struct Case {
        int split;
        int useAll;
        std::vector<MonitorRect> cells;
    } cases[] = {
        {21, 1, {{0, 0, 960, 1040}, {960, 0, 1920, 1040}}},
        {12, 1, {{0, 0, 1920, 520}, {0, 520, 1920, 1040}}},
        {22, 2, {{0, 0, 960, 520}}},
        {22, 3, {{960, 0, 1920, 520}, {0, 520, 960, 1040}, {960, 520, 1920, 1040}}},
        {11, 1, {{0, 0, 1920, 1040}}},
        {10, 1, {{0, 0, 1920, 1040}}},
        {5, 1, {{0, 0, 1920, 1040}}},
        {0, 1, {{0, 0, 1920, 1040}}},
    };
    for (const Case& c : cases) {
        INFO("SplitScreen " << c.split << " mode " << c.useAll);
        Layout l({Primary1080});
        Store("{\"SplitScreen\": " + std::to_string(c.split) + "}");
        // Set on the layout directly and after the Layout's reset, which would otherwise undo it;
        // the update that follows picks the cells by it.
        MonitorLayouts[1].useAllMode = c.useAll;
        UpdateMonitorLayout();
        CHECK(WorkAreas(1) == c.cells);
        CHECK(WorkAreas(0) == std::vector<MonitorRect>{{0, 0, 1920, 1040}});  // layout 0 is never split
        int primaries = 0;
        for (const MonitorInfoEntry& e : MonitorLayouts[1].monitors) {
            primaries += e.flags & 1;
            CHECK(e.widthMM == 508);  // the whole monitor's
        }
        // Only the first cell carries the primary flag. Mode 3 leaves that cell out, so a split
        // layout then has no primary; every other row expects exactly one. The tests on the digits
        // keep an unsplit row, such as 11 or 5, at one primary even in mode 3.
        CHECK(primaries == (c.useAll == 3 && c.split != 11 && c.split / 10 > 0 && c.split % 10 > 0 ? 0 : 1));
    }
}

TEST_CASE("A mask that selects no present monitor leaves the primary screen as a primary monitor") {
    Layout l({Primary1080});
    // Bit n of the mask stands for the monitor at position n, so 0b10 asks for a second monitor
    // that is not there, while 0 asks for none at all. Both must end in the same fallback entry.
    MonitorLayouts[0].monitorMask = 0b10;
    MonitorLayouts[1].monitorMask = 0;
    UpdateMonitorLayout();
    for (const MonitorLayout& layout : MonitorLayouts) {
        REQUIRE(layout.monitors.size() == 1);
        const MonitorInfoEntry& e = layout.monitors[0];
        // The entry is not the monitor given above but a 1024x768 screen with a work area 740
        // high. Its millimetres follow the usual sum at 96 DPI: 270.93 cut to 270, and 203.2 cut
        // to 203.
        CHECK(e.monitor == MonitorRect{0, 0, 1024, 768});
        CHECK(e.work == MonitorRect{0, 0, 1024, 740});
        CHECK(e.flags == 1);
        CHECK(e.widthMM == 270);
        CHECK(e.heightMM == 203);
        CHECK(layout.bounds == MonitorRect{0, 0, 1024, 740});
    }
    // The left-out monitor still counts for the desktop's region.
    CHECK(Boxes(RootAreas.desktopMonitors) == std::vector<xs::Box>{{0, 0, 1920, 1080}});
}

TEST_CASE("Two monitors of different heights leave a dead corner") {
    // The secondary stands higher than the primary: the bounding box's top-left is hidden.
    Layout l({Monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true),
              Monitor({1920, -200, 3200, 824}, {1920, -200, 3200, 824})});
    UpdateMonitorLayout();
    // The bounds run from the secondary's top at -200 to the primary's bottom at 1080, a height of
    // 1280. Root coordinates subtract the bounds' corner, so the primary covers rows 200 to 1280
    // and the secondary rows 0 to 1024. That leaves the two dead boxes checked below, the first of
    // which holds the origin.
    CHECK(MonitorLayouts[1].bounds == MonitorRect{0, -200, 3200, 1080});
    CHECK(RootGeometry.multiRootWidth == 3200);
    CHECK(RootGeometry.multiRootHeight == 1280);
    REQUIRE(RootAreas.hasDeadRegion);
    CHECK(RootAreas.originHidden);
    // Root coordinates: above the primary, and below the secondary.
    CHECK(Boxes(RootAreas.deadRegion) == std::vector<xs::Box>{{0, 0, 1920, 200}, {1920, 1024, 3200, 1280}});
    // The nearest work area's corner: the primary's, 200 pixels down.
    CHECK(RootAreas.visibleOffsetX == 0);
    CHECK(RootAreas.visibleOffsetY == 200);
    CHECK(RootAreas.newWindowOffsetY == 200);
    // The panning edge is the outer edge only: no seam where the two monitors meet.
    for (const xs::Box& b : Boxes(RootAreas.panEdge)) {
        INFO(b.x1 << "," << b.y1 << " " << b.x2 << "," << b.y2);
        // Edge strips kept on both sides of x = 1920 would join into a box two pixels wide, so no
        // box may measure 2 either way.
        CHECK_FALSE((b.x2 - b.x1 == 2 || b.y2 - b.y1 == 2));
    }
    // Row 500 lies inside both monitors. The outer left edge belongs to the panning edge there,
    // while columns 1919 and 1920, which touch at the seam, do not.
    CHECK(xs::RegionContainsPoint(&RootAreas.panEdge, 0, 500));
    CHECK_FALSE(xs::RegionContainsPoint(&RootAreas.panEdge, 1919, 500));
    CHECK_FALSE(xs::RegionContainsPoint(&RootAreas.panEdge, 1920, 500));
}

TEST_CASE("The Xinerama single-window layout needs no left-out monitor inside its box") {
    // Three monitors in a row, a fourth below the middle one.
    const std::vector<MonitorReading> monitors = {
        Monitor({0, 0, 1000, 800}, {0, 0, 1000, 800}, true), Monitor({1000, 0, 2000, 800}, {1000, 0, 2000, 800}),
        Monitor({2000, 0, 3000, 600}, {2000, 0, 3000, 600}), Monitor({2000, 600, 3000, 800}, {2000, 600, 3000, 800})};
    // The four rectangles tile 3000x800 without a gap, so the bounding box is fully covered. Catch
    // runs the test case afresh for each section, so each one builds its own Layout.
    SECTION("the fourth listed too: the bounding box") {
        Layout l(monitors);
        UpdateMonitorLayout();
        CHECK(RootGeometry.fsRootWidth == 3000);
        CHECK(RootGeometry.fsRootHeight == 800);
    }
    // Without the fourth monitor the box has a hole at its lower right. The candidates are
    // 3000x600 = 1,800,000 pixels across all three and 2000x800 = 1,600,000 over the first two, so
    // the wider one wins. The mask is set on layout 0, the one the full-screen root is taken from
    // in this mode.
    SECTION("the fourth left out, inside the box: the largest covered rectangle") {
        Layout l(monitors);
        MonitorLayouts[0].monitorMask = 0b0111;
        UpdateMonitorLayout();
        CHECK(RootGeometry.fsRootWidth == 3000);
        CHECK(RootGeometry.fsRootHeight == 600);
    }
    // The mask leaves the first two monitors, which together cover 2000x800 exactly.
    SECTION("the setting off: the largest covered rectangle") {
        Layout l(monitors);
        AppliedSettings.xineramaSingleWindowMode = 0;
        MonitorLayouts[0].monitorMask = 0b0011;
        UpdateMonitorLayout();
        CHECK(RootGeometry.fsRootWidth == 2000);
        CHECK(RootGeometry.fsRootHeight == 800);
    }
}

TEST_CASE("The largest monitor rectangle takes the vertical banding only when strictly larger") {
    struct Case {
        const char* name;
        std::vector<MonitorReading> monitors;
        // The areas behind the expected results: in the first case 1000x600 and 600x1000 are both
        // 600,000, and the tie keeps the first. In the second, 800x1200 = 960,000 beats 1000x300 =
        // 300,000. In the third, 2000x700 = 1,400,000 beats 1000x800 = 800,000.
        MonitorRect largest;
    } cases[] = {
        // Stacked, the lower one narrower: the horizontal bands win (1000x500 vs 600x1000 = 600000).
        {"stacked, equal areas keep the first",
         {Monitor({0, 0, 1000, 600}, {0, 0, 1000, 600}, true), Monitor({0, 600, 600, 1000}, {0, 600, 600, 1000})},
         {0, 0, 1000, 600}},
        {"stacked, the column is larger",
         {Monitor({0, 0, 1000, 300}, {0, 0, 1000, 300}, true), Monitor({0, 300, 800, 1200}, {0, 300, 800, 1200})},
         {0, 0, 800, 1200}},
        {"side by side, the row is larger",
         {Monitor({0, 0, 1000, 800}, {0, 0, 1000, 800}, true), Monitor({1000, 0, 2000, 700}, {1000, 0, 2000, 700})},
         {0, 0, 2000, 700}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Layout l(c.monitors);
        AppliedSettings.xineramaSingleWindowMode = 0;
        UpdateMonitorLayout();
        // The second argument is the rectangle returned when the layout has no monitors. Its odd
        // corners match no expected result, so falling back to it by mistake would show.
        CHECK(LargestMonitorRect(false, MonitorRect{1, 2, 3, 4}) == c.largest);
    }
    // The list is emptied by hand and no update follows, so the function meets a layout without
    // entries and must hand back its fallback unchanged.
    Layout none({});
    MonitorLayouts[0].monitors.clear();
    CHECK(LargestMonitorRect(false, MonitorRect{1, 2, 3, 4}) == MonitorRect{1, 2, 3, 4});
}

TEST_CASE("The monitor regions follow the monitors present") {
    Layout l({Primary1080, Monitor({1920, 0, 3840, 1080}, {1920, 0, 3840, 1040})});
    UpdateMonitorLayout();
    CHECK(RootAreas.desktopMonitors.extents.x2 == 3840);
    // The second update must rebuild the regions and not add to them: the removed monitor's
    // columns 1920 to 3840 may not survive. What remains is the first monitor's work area, 1040
    // high.
    InstallMonitors({Primary1080});
    UpdateMonitorLayout();
    CHECK(Boxes(RootAreas.desktopMonitors) == std::vector<xs::Box>{{0, 0, 1920, 1040}});
    CHECK(Boxes(RootAreas.swmMonitors) == std::vector<xs::Box>{{0, 0, 1920, 1040}});
}

namespace {
std::vector<std::string> ClientLogLines;
// The text is copied into a string, so the caller's buffer need not outlive the call.
void NoteClientLog(const char* text) { ClientLogLines.emplace_back(text); }
}  // namespace

TEST_CASE("Monitor selection checks") {
    const MonitorReading one = Monitor({0, 0, 100, 100}, {0, 0, 100, 100}, true);
    const MonitorReading two = Monitor({100, 0, 200, 100}, {100, 0, 200, 100});
    const MonitorReading three = Monitor({200, 0, 300, 100}, {200, 0, 300, 100});
    // The hooks in place are kept and put back after the loop; the copy differs from them only in
    // clientLog.
    const DesktopUiHooks program = GetDesktopUiHooks();
    DesktopUiHooks noted = program;
    noted.clientLog = NoteClientLog;
    SetDesktopUiHooks(noted);
    struct Case {
        const char* name;
        std::vector<MonitorReading> monitors;
        int index, useAll;
        const char* setting;  // "MonitorToUse" / "SWMMonitorToUse" value, or null
        int modeAfter;
        // The setting numbers monitors from 1 and the mask from bit 0, so [2, 3] becomes 0b110. A
        // failed selection in layout 1 turns to mode 1 with a bit for each monitor present, 0b11
        // for two, while layout 0 turns to mode 2 and keeps the mask it asked for. An absent,
        // empty or non-array setting selects everything with all 32 bits and logs nothing.
        uint32_t maskAfter;
        bool logged;  // "Invalid monitor configuration"
    } cases[] = {
        {"[2, 3] of three", {one, two, three}, 1, 0, "[2, 3]", 0, 0b110, false},
        {"[2, 3] of two", {one, two}, 1, 0, "[2, 3]", 1, 0b11, true},
        {"[2, 3] of two, single window", {one, two}, 0, 0, "[2, 3]", 2, 0b110, true},
        {"empty array", {one, two}, 1, 0, "[]", 1, 0xFFFFFFFFu, false},
        {"booleans and others", {one, two}, 1, 0, "[true, \"2\", 2.0]", 0, 0b11, false},
        {"missing", {one, two}, 1, 0, nullptr, 1, 0xFFFFFFFFu, false},
        {"not an array", {one, two}, 1, 0, "3", 1, 0xFFFFFFFFu, false},
        {"missing, single window", {one, two}, 0, 0, nullptr, 1, 0xFFFFFFFFu, false},
        {"not an array, single window", {one, two}, 0, 0, "{\"a\": 1}", 1, 0xFFFFFFFFu, false},
        {"primary", {one, two, three}, 1, 2, nullptr, 2, 0b001, false},
        {"all but primary", {one, two, three}, 1, 3, nullptr, 3, 0b110, false},
        {"all but primary of one", {one}, 1, 3, nullptr, 1, 0b1, true},
        {"all", {one, two}, 1, 1, nullptr, 1, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Layout l(c.monitors);
        const char* key = c.index ? "MonitorToUse" : "SWMMonitorToUse";
        // A null setting stores an empty object, which tests the missing key; otherwise the text
        // goes in unquoted, so a row can hold an array, a number or an object.
        Store(c.setting ? std::string("{\"") + key + "\": " + c.setting + "}" : "{}");
        (c.index ? AppliedSettings.useAllMonitors : AppliedSettings.swmUseAllMonitors) = c.useAll;
        ClientLogLines.clear();
        CheckMonitorConfiguration(c.index, key);
        CHECK(MonitorLayouts[c.index].useAllMode == c.modeAfter);
        CHECK(MonitorLayouts[c.index].monitorMask == c.maskAfter);
        // The comparison is true only for exactly one logged line with this text, so a message
        // repeated within one check fails the rows that expect it.
        CHECK((ClientLogLines == std::vector<std::string>{"Invalid monitor configuration\n"}) == c.logged);
    }
    SetDesktopUiHooks(program);
    // Fewer monitors than at the previous check: invalid even when the selection is met.
    Layout l({one, two});
    Store("{}");
    CheckMonitorConfiguration(1, "MonitorToUse");
    CHECK(MonitorLayouts[1].monitorMask == 0xFFFFFFFFu);
    // The first check saw two monitors and gave all 32 bits. With one left the same mode now gives
    // 0b1, the monitors present, which is the mask of an invalid configuration.
    InstallMonitors({one});
    MonitorLayouts[1].useAllMode = 1;
    CheckMonitorConfiguration(1, "MonitorToUse");
    CHECK(MonitorLayouts[1].monitorMask == 0b1);
}

namespace {

// The writer needs an owner to notify; these tests look only at the queue, so the callbacks do
// nothing.
struct Owner : WQPEventNotifierOwner {
    void ioError(const char*) override {}
    void inputPressed(int32_t, int32_t, int32_t) override {}
    void inputReleased(int32_t, int32_t, int32_t) override {}
};

// The device updates queued: their JSON texts.
struct Reports {
    // Must exist before the geometry update under test, since the reports are read from this
    // writer's queue and it becomes the current one only here. The connection and sharing flags
    // are global and are set first, so an earlier test's values do not carry over.
    Reports() : writer(&sink, &owner, 0x8c, 0) {
        ConnectionLost.store(false);
        SharingMode.store(0);
        WQPRequestWriter::setCurrent(&writer);
    }
    // The current writer is a plain pointer to a member, so it is cleared before that member is
    // destroyed.
    ~Reports() { WQPRequestWriter::setCurrent(nullptr); }
    // Empties the queue, keeping the JSON of device updates and dropping requests of other kinds.
    // A popped request belongs to the caller, so each is deleted, whatever its type. Because
    // nothing stays behind, a later call shows only what was sent since the previous one.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        while (writer.queue()->count() > 0) {
            WQPClientRequest* r = nullptr;
            REQUIRE(writer.queue()->pop(r));
            if (auto* u = dynamic_cast<XMorvoUpdateDevice*>(r)) out.push_back(u->json);
            delete r;
        }
        return out;
    }
    CaptureStream sink;
    Owner owner;
    // Declared after the sink and the owner because it is built with their addresses; members are
    // destroyed in reverse order, so both outlive it.
    WQPRequestWriter writer;
};

}  // namespace

TEST_CASE("Root geometry: the device update on a resize and on an origin change") {
    DisplaySession s(320, 200);
    Layout l({Primary1080, Monitor({1920, 0, 3200, 1024}, {1920, 0, 3200, 1024})});
    // These settings come after the Layout, whose constructor replaces both AppliedSettings and
    // FullScreenState.
    AppliedSettings.scalingMode = 0;
    MainWindowState.fullScreenOn = true;
    FullScreenState.fullScreenValue = 1;
    Reports reports;
    // The counter is shared and may not start at zero, so the checks compare with its value at
    // this point.
    const int placements = Native.fullScreenPlacements;

    UpdateRootGeometry(kRootServerAsked);
    // Applied in single-window full screen: the main window is placed again.
    CHECK(Native.fullScreenPlacements == placements + 1);
    const std::vector<std::string> first = reports.take();
    REQUIRE(first.size() == 1);
    // The bounding box of both monitors is 3200x1080, and 3200 * 25.4 / 96 = 846.67 is cut to 846.
    // The single root is that box less the frame: 3200 - 16 = 3184 and 1080 - 39 = 1041. The
    // full-screen sizes apply, so the first monitor is reported 1080 high.
    CHECK(first[0] ==
          R"({"root multiple":{"width":3200,"height":1080,"widthMM":846,"heightMM":285},)"
          R"("root single":{"width":3184,"height":1041,"widthMM":842,"heightMM":275},)"
          R"("root full screen":{"width":3200,"height":1080,"widthMM":846,"heightMM":285},)"
          R"("client root update":"on",)"
          R"("monitors":[{"x":0,"y":0,"width":1920,"height":1080,"widthMM":508,"heightMM":285,"primary":true},)"
          R"({"x":1920,"y":0,"width":1280,"height":1024,"widthMM":338,"heightMM":270,"primary":false}]})");
    // The root and its pixmap take the new size; what was drawn stays.
    CHECK(s.root()->drawable.width == 3200);
    CHECK(s.root()->drawable.height == 1080);
    CHECK(s.rootPixmap()->drawable.width == 3200);
    CHECK(xs::Screens[0]->width == 3200);
    CHECK(s.root()->winSize.extents.x2 == 3200);
    CHECK(s.root()->borderClip.extents.y2 == 1080);

    // Nothing changed: nothing sent.
    UpdateRootGeometry(kRootLocalChange);
    CHECK(reports.take().empty());
    CHECK(Native.fullScreenPlacements == placements + 1);

    // The monitors move left (origin change, same size): reported without "client root update".
    // (Scaling mode 2: the layout is read again, and the root is not the client's to update.)
    AppliedSettings.scalingMode = 2;
    // The new pair spans -1920 to 1280, again 3200 wide and 1080 high. Only the origin differs, so
    // a report here cannot come from a size change.
    InstallMonitors(
        {Monitor({-1920, 0, 0, 1080}, {-1920, 0, 0, 1040}, true), Monitor({0, 0, 1280, 1024}, {0, 0, 1280, 1024})});
    UpdateRootGeometry(kRootWindowModeSwitch);
    const std::vector<std::string> second = reports.take();
    REQUIRE(second.size() == 1);
    CHECK(second[0].find("\"client root update\"") == std::string::npos);
    CHECK(second[0].find(R"("root multiple":{"width":3200,"height":1080,)") != std::string::npos);
    // RootRect keeps the desktop position of the root's corner, here the left edge of the leftmost
    // monitor.
    CHECK(RootRect.x == -1920);
    CHECK(RootRect.y == 0);
    CHECK(Native.fullScreenPlacements == placements + 2);
    // Outside full screen, or in a multiple-window mode, the window stays where it is.
    MainWindowState.fullScreenOn = false;
    // The call returns 1 in both situations, so the return value does not tell whether the window
    // was placed; the counter does.
    CHECK(ApplyRootGeometry(kRootOriginChanged) == 1);
    MainWindowState.fullScreenOn = true;
    WindowMode.store(2);
    CHECK(ApplyRootGeometry(kRootOriginChanged) == 1);
    WindowMode.store(0);
    CHECK(Native.fullScreenPlacements == placements + 2);
    // Windowed with the root following the window: no report, only the maximised window's fit.
    MainWindowState.fullScreenOn = false;
    const int refits = Native.maximisedRefits;
    // The same reason sent nothing earlier because nothing had changed; here the refit counter
    // must still rise by one although no report is queued.
    UpdateRootGeometry(kRootLocalChange);
    CHECK(reports.take().empty());
    CHECK(Native.maximisedRefits == refits + 1);
    AppliedSettings.scalingMode = 2;
}

TEST_CASE("A configured size in the single-window mode sends no report") {
    DisplaySession s(320, 200);
    Layout l({Primary1080});
    AppliedSettings.scalingMode = 0;
    // Set after the Layout's constructor, which would otherwise put the default size back.
    AppliedSettings.width = 1024;
    AppliedSettings.height = 768;
    Reports reports;
    // In the test before, this reason produced a report and resized the root. With a configured
    // size it does neither, so the root keeps the session's width of 320.
    UpdateRootGeometry(kRootServerAsked);
    CHECK(reports.take().empty());
    CHECK(s.root()->drawable.width == 320);  // not applied
    AppliedSettings.scalingMode = 2;
}
