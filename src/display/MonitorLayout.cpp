/*
 * Turns the platform's monitor readings into the rectangles, regions, pixel sizes and millimetres
 * that the windows and the reported screens are built from. CheckMonitorConfiguration sets a
 * layout's mode and monitor mask from the settings, and CollectMonitorLayout then applies them.
 * UpdateMonitorLayout is the main pass: it empties the shared regions, collects both layouts,
 * derives the pan edge and dead area from layout 1, and fills RootGeometry. FillDesktopScreens
 * copies that geometry and the monitor list into a DesktopMachine and keeps the list, so that
 * MonitorListUnchanged can compare a later one. The results live in globals without a lock here,
 * and platform queries go through replaceable hooks.
 */
#include "display/MonitorLayout.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Seam.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/DesktopEndReasons.h"

#include <cJSON.h>

#include <algorithm>
#include <utility>

namespace kvlc::display {

namespace xs = kvlc::xserver;

// Layout 0 supplies the single root and the full-screen rectangle. Layout 1 supplies the
// multi-monitor root, the pan edge and the dead area. Each has its own mode and mask, so the two
// can cover different monitors.
MonitorLayout MonitorLayouts[2];
std::vector<MonitorEntry> AllMonitors;
MainWindowStateRecord MainWindowState;
RootGeometryRecord RootGeometry;
RootAreasRecord RootAreas;

namespace {

Seam<MonitorPlatformHooks> MonitorSeam;
// Recomputed by each CollectMonitorLayout call, so it holds the answer of the latest one.
bool UseWorkArea = true;
// Monitor rectangles that layout 0 leaves out (for the Xinerama test).
std::vector<MonitorRect> SwmLeftOut;
// What the selection checks remember: monitors present at the previous check.
int32_t PreviousMonitorCount = 0;
// The baseline for MonitorListUnchanged, replaced through KeepReportedMonitorList.
std::vector<DesktopMonitor> LastMonitorList;
bool RegionsReady = false;

// A pixman region must be initialised before it is united with or uninitialised. Entry points that
// touch RootAreas' regions call this first, and the flag makes repeated calls harmless to regions
// already filled.
void EnsureRegions() {
    if (RegionsReady) return;
    xs::RegionInitEmpty(&RootAreas.deadRegion);
    xs::RegionInitEmpty(&RootAreas.panEdge);
    xs::RegionInitEmpty(&RootAreas.swmMonitors);
    xs::RegionInitEmpty(&RootAreas.desktopMonitors);
    RegionsReady = true;
}

// Saturates instead of wrapping: 40000 becomes 32767, where a plain cast would give a negative
// coordinate and turn the box inside out.
int16_t Clamp16(int32_t v) { return int16_t(std::clamp(v, -32768, 32767)); }

xs::Box BoxOf(const MonitorRect& r) {
    return xs::Box{Clamp16(r.left), Clamp16(r.top), Clamp16(r.right), Clamp16(r.bottom)};
}

// Empty and inverted rectangles are skipped before the unsigned width and height are formed.
// BuildPanEdgeRegion relies on this, because shrinking a work area two pixels wide or less leaves
// nothing to add.
void UniteRect(xs::Region* region, const MonitorRect& r) {
    if (r.right <= r.left || r.bottom <= r.top) return;
    xs::Region one;
    const xs::Box b = BoxOf(r);
    pixman_region_init_rect(&one, b.x1, b.y1, unsigned(b.x2 - b.x1), unsigned(b.y2 - b.y1));
    xs::RegionUnion(region, region, &one);
    xs::RegionUninit(&one);
}

std::vector<MonitorReading> Enumerate() {
    std::vector<MonitorReading> monitors;
    if (const auto enumerate = MonitorSeam.get().enumerate) enumerate(&monitors);
    return monitors;
}

// The result is positive even with no hook or a hook that leaves zero, so callers can divide by
// it.
void ScreenDpi(int32_t* x, int32_t* y) {
    *x = *y = 96;
    if (const auto screenDpi = MonitorSeam.get().screenDpi) screenDpi(x, y);
    if (*x <= 0) *x = 96;
    if (*y <= 0) *y = 96;
}

// Without a hook both metrics are zero, which makes the window and client sizes in
// UpdateMonitorLayout equal.
void FrameMetrics(uint32_t style, const MonitorRect& nearest, int32_t* b, int32_t* c) {
    *b = *c = 0;
    if (const auto frameMetrics = MonitorSeam.get().frameMetrics) frameMetrics(style, nearest, b, c);
}

bool FullScreenSetting() { return FullScreenState.fullScreenValue != 0; }
bool OnWorkAreaSetting() { return FullScreenState.onWorkArea != 0; }

// Expects bounds to start inverted or to hold a real rectangle already; starting from zeros would
// pull the origin into the result.
void Grow(MonitorRect* bounds, const MonitorRect& r) {
    bounds->left = std::min(bounds->left, r.left);
    bounds->top = std::min(bounds->top, r.top);
    bounds->right = std::max(bounds->right, r.right);
    bounds->bottom = std::max(bounds->bottom, r.bottom);
}

void SetMillimetres(MonitorInfoEntry* e, int32_t dpiX, int32_t dpiY) {
    e->widthMM = PixelsToMM(e->monitor.width(), dpiX);
    e->heightMM = PixelsToMM(e->monitor.height(), dpiY);
    e->workWidthMM = PixelsToMM(e->work.width(), dpiX);
    e->workHeightMM = PixelsToMM(e->work.height(), dpiY);
}

// The largest box of the region of the rectangles (transposed: x and y exchanged).
void LargestBox(const std::vector<xs::XRectangle>& rects, bool transposed, int64_t* bestArea, MonitorRect* best) {
    // A region stores its area as horizontal bands, so a tall shape crossing several bands is cut
    // into pieces. The transposed pass exchanges x and y to get vertical bands instead. For
    // 1920x1080 beside 1280x1024 with tops aligned, the plain pass finds 3200x1024, while the
    // transposed pass finds at most 1920x1080, so the first wins.
    std::vector<xs::XRectangle> input = rects;
    if (transposed)
        for (xs::XRectangle& r : input) {
            std::swap(r.x, r.y);
            std::swap(r.width, r.height);
        }
    xs::Region* region = xs::RegionFromRectangles(uint32_t(input.size()), input.data(), 0);
    const long n = xs::RegionNotEmpty(region) ? xs::RegionBoxCount(region) : 0;
    const xs::Box* boxes = xs::RegionBoxesOrExtents(region);
    for (long i = 0; i < n; ++i) {
        const xs::Box& b = boxes[i];
        const int64_t area = int64_t(b.y2 - b.y1) * int64_t(b.x2 - b.x1);
        // Only a strictly larger box replaces the best one. The area carries over between the two
        // passes, so on a tie the plain pass keeps its result.
        if (area <= *bestArea) continue;
        *bestArea = area;
        *best = transposed ? MonitorRect{b.y1, b.x1, b.y2, b.x2} : MonitorRect{b.x1, b.y1, b.x2, b.y2};
    }
    xs::RegionFree(region);
}

// Works out whether the top left corner of layout 1's bounds lies on a used work area and, if not,
// how far in the visible part begins. Needs layout 1 collected first. The old region is released
// and emptied up front, so an early return leaves no stale dead area.
void ComputeRootDeadArea() {
    const MonitorLayout& l = MonitorLayouts[1];
    RootAreasRecord& a = RootAreas;
    a.multiRootX = Clamp16(l.bounds.left);
    a.multiRootY = Clamp16(l.bounds.top);
    a.multiRootWidth = Clamp16(l.bounds.width());
    a.multiRootHeight = Clamp16(l.bounds.height());
    a.hasDeadRegion = false;
    xs::RegionUninit(&a.deadRegion);
    xs::RegionInitEmpty(&a.deadRegion);
    a.originHidden = false;
    if (PointInUsedWorkArea(l.bounds.left, l.bounds.top)) {
        a.visibleOffsetX = a.visibleOffsetY = 0;
        a.newWindowOffsetX = a.newWindowOffsetY = 0;
        return;
    }
    a.originHidden = true;
    // These values stay only if the layout has no monitors, or if none of several qualifies in the
    // loop below.
    a.visibleOffsetX = l.bounds.left;
    a.visibleOffsetY = l.bounds.top;
    const size_t count = l.monitors.size();
    if (count == 1) {
        a.visibleOffsetX = std::max(l.monitors[0].work.left - l.bounds.left, 0);
        a.visibleOffsetY = std::max(l.monitors[0].work.top - l.bounds.top, 0);
    } else if (count > 1) {
        // The nearest work area corner wins, by the sum of its distances, which must be below
        // 20000. With work areas starting at (0, 0) and (1920, -200), the bounds start at (0,
        // -200). The sums are 200 and 1920, so the offset becomes (0, 200).
        int32_t bestSum = 20000;
        for (const MonitorInfoEntry& e : l.monitors) {
            const int32_t dx = e.work.left - l.bounds.left, dy = e.work.top - l.bounds.top;
            if (dx < 0 || dy < 0 || dx + dy >= bestSum) continue;
            bestSum = dx + dy;
            a.visibleOffsetX = dx;
            a.visibleOffsetY = dy;
        }
        xs::Region works;
        xs::RegionInitEmpty(&works);
        for (const MonitorInfoEntry& e : l.monitors) UniteRect(&works, e.work);
        // The dead region is the bounds minus the work areas. Both operands are in desktop
        // coordinates, so the move to root coordinates has to follow the subtraction.
        UniteRect(&a.deadRegion, l.bounds);
        xs::RegionSubtract(&a.deadRegion, &a.deadRegion, &works);
        xs::RegionTranslate(&a.deadRegion, -a.multiRootX, -a.multiRootY);
        xs::RegionUninit(&works);
        a.hasDeadRegion = true;
    }
    a.newWindowOffsetX = a.visibleOffsetX;
    a.newWindowOffsetY = a.visibleOffsetY;
}

// Builds the one-pixel outline of layout 1's work areas: their union minus the same areas shrunk
// by one pixel on each side. The result stays in desktop coordinates.
void BuildPanEdgeRegion() {
    xs::Region outer, inner;
    xs::RegionInitEmpty(&outer);
    xs::RegionInitEmpty(&inner);
    for (const MonitorInfoEntry& e : MonitorLayouts[1].monitors) {
        UniteRect(&outer, e.work);
        UniteRect(&inner, MonitorRect{e.work.left + 1, e.work.top + 1, e.work.right - 1, e.work.bottom - 1});
    }
    xs::Region& edge = RootAreas.panEdge;
    xs::RegionUninit(&edge);
    xs::RegionInitEmpty(&edge);
    xs::RegionSubtract(&edge, &outer, &inner);
    xs::RegionUninit(&outer);
    xs::RegionUninit(&inner);
    // Where two monitors' edges touch, the edge is two pixels wide: those seams go.
    for (bool removed = true; removed;) {
        removed = false;
        // The count and box pointer are fetched again after every removal, because the subtraction
        // may replace the region's box storage. Each pass removes a non-empty box, so the loop
        // ends.
        const long n = xs::RegionNotEmpty(&edge) ? xs::RegionBoxCount(&edge) : 0;
        const xs::Box* boxes = xs::RegionBoxesOrExtents(&edge);
        for (long i = 0; i < n; ++i) {
            // Work areas 0 to 1920 and 1920 to 3840 leave the columns 1919 and 1920, a box two
            // pixels wide, at their shared side. An outer edge is one pixel thick and stays.
            if (boxes[i].x2 - boxes[i].x1 != 2 && boxes[i].y2 - boxes[i].y1 != 2) continue;
            xs::Region seam;
            pixman_region_init_rect(&seam, boxes[i].x1, boxes[i].y1, unsigned(boxes[i].x2 - boxes[i].x1),
                                    unsigned(boxes[i].y2 - boxes[i].y1));
            xs::RegionSubtract(&edge, &edge, &seam);
            xs::RegionUninit(&seam);
            removed = true;
            break;
        }
    }
}

// Right and bottom are exclusive, so rectangles that merely touch do not overlap.
bool BoxesOverlap(const MonitorRect& a, const MonitorRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

void SetMonitorPlatformHooks(const MonitorPlatformHooks& hooks) { MonitorSeam.set(hooks); }
MonitorPlatformHooks GetMonitorPlatformHooks() { return MonitorSeam.get(); }

// Truncates: at 96 DPI, 1920 pixels give 508 mm and 1080 pixels give 285, from 285.75. A DPI of
// zero or less gives 0 instead of dividing by it.
int32_t PixelsToMM(int32_t pixels, int32_t dpi) {
    if (dpi <= 0) return 0;
    return int32_t(double(pixels) * 25.4 / double(dpi));
}

namespace {

// The root sizes' millimetres: the size times the millimetres of one pixel, truncated.
int32_t RootSizeToMM(int32_t pixels, int32_t dpi) {
    if (dpi <= 0) return 0;
    // The division comes first here, unlike in PixelsToMM. Rounding can therefore differ near a
    // whole millimetre, so the two functions are not interchangeable.
    return int32_t(double(pixels) * (25.4 / double(dpi)));
}

}  // namespace

// Applies the layout's mask and mode to a fresh enumeration. It adds to the shared regions without
// clearing them; UpdateMonitorLayout empties them beforehand.
void CollectMonitorLayout(int index) {
    EnsureRegions();
    MonitorLayout& layout = MonitorLayouts[index];
    std::vector<MonitorInfoEntry> list;
    // Inverted on purpose, so the first Grow replaces all four sides.
    MonitorRect bounds{30000, 30000, -30000, -30000};
    int32_t screenX, screenY;
    ScreenDpi(&screenX, &screenY);
    // False only when the window is full screen, WindowMode is 0 and the work-area setting is off.
    // The full-screen setting and direct app mode can still select whole monitors below.
    UseWorkArea = !MainWindowState.fullScreenOn || WindowMode.load() != 0 || OnWorkAreaSetting();
    const bool directApp = AppliedSettings.directAppMode != 0;
    const bool monitorRectUsed = !UseWorkArea ||
                                 (FullScreenSetting() && WindowMode.load() == 0 && !OnWorkAreaSetting()) || directApp;
    if (index == 0) SwmLeftOut.clear();
    xs::Region& usedRegion = index == 0 ? RootAreas.swmMonitors : RootAreas.desktopMonitors;
    const std::vector<MonitorReading> monitors = Enumerate();
    for (size_t n = 0; n < monitors.size(); ++n) {
        const MonitorReading& m = monitors[n];
        // Bit n stands for the reading at index n. The test against 32 comes first because a
        // larger shift would be undefined, so later readings are never selected.
        const bool selected = n < 32 && (layout.monitorMask >> n & 1u) != 0;
        if (!selected) {
            // Unselected monitors still count as part of the desktop. For layout 0 they are also
            // kept aside, since one lying among the chosen monitors rules out Xinerama in
            // UpdateMonitorLayout.
            if (m.readable) {
                UniteRect(&RootAreas.desktopMonitors, m.monitor);
                if (index == 0) SwmLeftOut.push_back(m.monitor);
            }
            continue;
        }
        if (!m.readable) continue;
        MonitorInfoEntry e;
        e.monitor = m.monitor;
        e.work = m.work;
        e.flags = m.flags;
        const int32_t dpiX = m.dpiX > 0 ? m.dpiX : screenX, dpiY = m.dpiY > 0 ? m.dpiY : screenY;
        SetMillimetres(&e, dpiX, dpiY);
        // The tens digit is the number of columns and the units digit the number of rows: 21 means
        // two columns in one row. 11 means no split, and is also used for layout 0 and for
        // monitors other than the primary.
        const int32_t split = index == 1 && (e.flags & 1) ? SettingsGetInt("SplitScreen", 11) : 11;
        const int32_t cols = split / 10, rows = split % 10;
        if (split == 11 || cols <= 0 || rows <= 0) {
            const MonitorRect used = monitorRectUsed ? e.monitor : e.work;
            list.push_back(e);
            Grow(&bounds, used);
            UniteRect(&usedRegion, used);
            continue;
        }
        // The primary split into cells, row by row; only the first cell keeps the primary flag.
        const int32_t cw = e.work.width() / cols, rh = e.work.height() / rows;
        // Cells are numbered across each row from 0. Integer division drops the remainder, so four
        // columns of a 1366-pixel work area are 341 wide and leave the last two pixels unused.
        int cell = 0;
        for (int32_t row = 0; row < rows; ++row)
            for (int32_t col = 0; col < cols; ++col, ++cell) {
                const int32_t mode = layout.useAllMode;
                // Mode 2 lists only the first cell and mode 3 everything but the first, so the
                // first cell plays the primary monitor's part.
                if ((mode == 2 && cell > 0) || (mode == 3 && cell == 0)) continue;
                // The copy keeps the whole monitor's rectangle and millimetres; only the work area
                // is cut down to the cell.
                MonitorInfoEntry c = e;
                c.work = MonitorRect{e.work.left + col * cw, e.work.top + row * rh, e.work.left + (col + 1) * cw,
                                     e.work.top + (row + 1) * rh};
                c.workWidthMM = PixelsToMM(c.work.width(), dpiX);
                c.workHeightMM = PixelsToMM(c.work.height(), dpiY);
                if (cell > 0) c.flags &= ~1;
                // Each listed cell adds its own rectangle to the bounds.
                const MonitorRect used = monitorRectUsed && mode != 2 ? c.monitor : c.work;
                list.push_back(c);
                Grow(&bounds, used);
                UniteRect(&usedRegion, used);
            }
    }
    if (list.empty()) {
        // The primary screen stands in, as the primary monitor at the screen's DPI.
        if (!layout.monitors.empty()) return;
        MonitorInfoEntry e;
        if (const auto primaryScreen = MonitorSeam.get().primaryScreen) primaryScreen(&e.monitor, &e.work);
        e.flags = 1;
        SetMillimetres(&e, screenX, screenY);
        layout.monitors.assign(1, e);
        layout.lastIndex = 0;
        layout.bounds = UseWorkArea && !directApp ? e.work : e.monitor;
        return;
    }
    layout.monitors = std::move(list);
    layout.lastIndex = int32_t(layout.monitors.size()) - 1;
    layout.bounds = bounds;
}

// Finds the largest rectangle wholly covered by layout 0's monitors or work areas, trying both
// band directions. The previous rectangle comes back when no box has an area above 1, for instance
// with an empty layout.
MonitorRect LargestMonitorRect(bool fullScreen, const MonitorRect& previous) {
    std::vector<xs::XRectangle> rects;
    for (const MonitorInfoEntry& e : MonitorLayouts[0].monitors) {
        const MonitorRect& r = fullScreen && !OnWorkAreaSetting() ? e.monitor : e.work;
        rects.push_back(xs::XRectangle{Clamp16(r.left), Clamp16(r.top), uint16_t(std::clamp(r.width(), 0, 65535)),
                                       uint16_t(std::clamp(r.height(), 0, 65535))});
    }
    int64_t bestArea = 1;
    MonitorRect best = previous;
    LargestBox(rects, false, &bestArea, &best);
    LargestBox(rects, true, &bestArea, &best);
    return best;
}

// All four sides are inclusive, so a point at x equal to right still counts, unlike in
// BoxesOverlap.
bool PointInUsedWorkArea(int32_t x, int32_t y) {
    for (const MonitorInfoEntry& e : MonitorLayouts[1].monitors)
        if (e.work.left <= x && x <= e.work.right && e.work.top <= y && y <= e.work.bottom) return true;
    return false;
}

// Sets the mode and mask that the next CollectMonitorLayout reads. Mode 0 takes monitor numbers
// from the array under key, 2 means the primary monitor and 3 the others. Any index but 0 or 1 is
// ignored.
void CheckMonitorConfiguration(int32_t index, const char* key) {
    if (index < 0 || index > 1) return;
    MonitorLayout& layout = MonitorLayouts[index];
    layout.useAllMode = index == 0 ? AppliedSettings.swmUseAllMonitors : AppliedSettings.useAllMonitors;
    layout.monitorMask = 0xFFFFFFFFu;
    if (layout.useAllMode == 0) {
        SettingsDocument store = SettingsStore();
        const cJSON* value = store && key ? cJSON_GetObjectItem(store.get(), key) : nullptr;
        if (cJSON_IsArray(value)) {
            uint32_t mask = 0;
            const cJSON* item = nullptr;
            cJSON_ArrayForEach(item, value) {
                int64_t n;
                if (cJSON_IsNumber(item))
                    n = item->valueint;
                else if (cJSON_IsBool(item))
                    n = cJSON_IsTrue(item) ? 1 : 0;
                else
                    continue;
                // Monitor numbers start at 1, so 1 sets bit 0 and 3 sets bit 2. The mask with 31
                // keeps the shift in range: 33 wraps to bit 0, and 0 lands on bit 31, which the
                // check below rejects unless 32 monitors were read.
                mask |= 1u << uint32_t((n - 1) & 31);
            }
            layout.monitorMask = mask;
        }
        // No monitor number (a missing setting, or not an array): all monitors, nothing logged.
        if (layout.monitorMask == 0 || !cJSON_IsArray(value)) {
            layout.useAllMode = 1;
            layout.monitorMask = 0xFFFFFFFFu;
        }
    }
    // These modes start from an empty mask, and the loop below adds the monitors that match by
    // their primary flag.
    if (layout.useAllMode == 2 || layout.useAllMode == 3) layout.monitorMask = 0;
    uint32_t seen = 0;
    int32_t count = 0;
    for (const MonitorReading& m : Enumerate()) {
        if (!m.readable) continue;
        const uint32_t bit = count < 32 ? 1u << count : 0;
        seen |= bit;
        if ((layout.useAllMode == 2 && (m.flags & 1)) || (layout.useAllMode == 3 && !(m.flags & 1)))
            layout.monitorMask |= bit;
        ++count;
    }
    // Rejected are mode 3 with a single monitor, a chosen number with no monitor behind it, an
    // empty mask, and fewer monitors than at the previous check.
    const bool invalid = (count == 1 && layout.useAllMode == 3) ||
                         (layout.useAllMode == 0 && (layout.monitorMask & ~seen) != 0) || layout.monitorMask == 0 ||
                         count < PreviousMonitorCount;
    // Stored before the early return, so valid checks also move the baseline and a drop is not
    // reported again by later checks.
    PreviousMonitorCount = count;
    if (!invalid) return;
    if (index == 1) {
        layout.useAllMode = 1;
        layout.monitorMask = seen;
    } else {
        layout.useAllMode = 2;
    }
    clientLogf("Invalid monitor configuration\n");
}

void MonitorConfigurationResetForTest() { PreviousMonitorCount = 0; }

// Returns -1 when there is no list to report, which FillDesktopScreens tells apart from a count.
// With WindowMode 0 a list exists only in full screen with the Xinerama setting on.
int32_t GetMonitorList(std::vector<DesktopMonitor>* list) {
    list->clear();
    const int32_t mode = WindowMode.load();
    const MonitorLayout* layout = nullptr;
    if (mode != 0)
        layout = &MonitorLayouts[1];
    else if (AppliedSettings.xineramaSingleWindowMode != 0 && MainWindowState.fullScreenOn)
        layout = &MonitorLayouts[0];
    if (!layout) return -1;
    const bool monitorRect = mode == 0 || AppliedSettings.directAppMode != 0;
    for (const MonitorInfoEntry& e : layout->monitors) {
        const MonitorRect& r = monitorRect ? e.monitor : e.work;
        DesktopMonitor m;
        // Positions are relative to the layout's bounds, so the root starts at 0. With bounds
        // starting at -1280, a monitor at 0 is reported at x 1280.
        m.x = r.left - layout->bounds.left;
        m.y = r.top - layout->bounds.top;
        m.width = r.width();
        m.height = r.height();
        m.widthMM = monitorRect ? e.widthMM : e.workWidthMM;
        m.heightMM = monitorRect ? e.heightMM : e.workHeightMM;
        m.primary = (e.flags & 1) != 0;
        list->push_back(m);
    }
    return int32_t(list->size());
}

// Compares entry by entry, so the same monitors in another order count as a change.
bool MonitorListUnchanged(const std::vector<DesktopMonitor>& list) {
    if (list.size() != LastMonitorList.size()) return false;
    for (size_t i = 0; i < list.size(); ++i) {
        const DesktopMonitor &a = list[i], &b = LastMonitorList[i];
        if (a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height || a.widthMM != b.widthMM ||
            a.heightMM != b.heightMM || a.primary != b.primary)
            return false;
    }
    return true;
}

void KeepReportedMonitorList(std::vector<DesktopMonitor> list) { LastMonitorList = std::move(list); }

void MonitorLayoutResetForTest() {
    for (MonitorLayout& l : MonitorLayouts) l = MonitorLayout{};
    AllMonitors.clear();
    MainWindowState = MainWindowStateRecord{};
    RootGeometry = RootGeometryRecord{};
    EnsureRegions();
    // Regions are released and initialised again one by one, because assigning a fresh record over
    // them would lose the storage they own.
    for (xs::Region* r :
         {&RootAreas.deadRegion, &RootAreas.panEdge, &RootAreas.swmMonitors, &RootAreas.desktopMonitors}) {
        xs::RegionUninit(r);
        xs::RegionInitEmpty(r);
    }
    RootAreas.hasDeadRegion = RootAreas.originHidden = false;
    RootAreas.visibleOffsetX = RootAreas.visibleOffsetY = 0;
    RootAreas.newWindowOffsetX = RootAreas.newWindowOffsetY = 0;
    SwmLeftOut.clear();
    LastMonitorList.clear();
    PreviousMonitorCount = 0;
}

}  // namespace kvlc::display

// Recomputes everything derived from the monitors, in dependency order: regions and lists, then
// both layouts, then the areas and geometry read from them. The masks and modes are used as they
// stand.
void UpdateMonitorLayout() {
    using namespace kvlc::display;
    // A shared session keeps the root size its sharer has (the viewers see the same root).
    const MainWindowStateRecord& state = MainWindowState;
    const bool keepRootSize = state.sharingState == 1 && !state.viewer;
    // Read before the geometry below overwrites them.
    const int32_t keptWidth = RootGeometry.rootWidth, keptHeight = RootGeometry.rootHeight;
    EnsureRegions();
    // The regions are rebuilt from the current monitors (a monitor that went must leave them).
    xs::RegionUninit(&RootAreas.swmMonitors);
    xs::RegionInitEmpty(&RootAreas.swmMonitors);
    xs::RegionUninit(&RootAreas.desktopMonitors);
    xs::RegionInitEmpty(&RootAreas.desktopMonitors);
    // Without this, CollectMonitorLayout would keep the old list when no selected monitor can be
    // read.
    for (MonitorLayout& l : MonitorLayouts) {
        l.monitors.clear();
        l.lastIndex = -1;
    }
    CollectMonitorLayout(0);
    CollectMonitorLayout(1);
    AllMonitors.clear();
    for (const MonitorReading& m : Enumerate())
        if (m.readable) AllMonitors.push_back(MonitorEntry{0, m.monitor, m.work});
    // Both calls read layout 1's new monitors, so they must follow its collection.
    BuildPanEdgeRegion();
    ComputeRootDeadArea();

    RootGeometryRecord& g = RootGeometry;
    g.fullScreen = FullScreenSetting() ? 1 : 0;
    g.cfgWidth = AppliedSettings.width;
    g.cfgHeight = AppliedSettings.height;
    g.customSize = AppliedSettings.customSize;
    const MonitorLayout& single = MonitorLayouts[0];
    const MonitorLayout& full = MonitorLayouts[1];
    g.multiRootWidth = full.bounds.width();
    g.multiRootHeight = full.bounds.height();

    bool xinerama = AppliedSettings.xineramaSingleWindowMode != 0 && single.monitors.size() >= 2;
    if (xinerama) {
        // The test uses the extents of the chosen monitors, not their exact shape. With three
        // monitors in a row and the outer two chosen, the middle one overlaps the extents and
        // Xinerama is dropped.
        const xs::Box& e = RootAreas.swmMonitors.extents;
        const MonitorRect box{e.x1, e.y1, e.x2, e.y2};
        for (const MonitorRect& r : SwmLeftOut)
            if (BoxesOverlap(r, box)) xinerama = false;
    }
    int32_t b, c;
    g.fsRect = xinerama ? single.bounds : LargestMonitorRect(true, g.fsRect);
    g.fsRootWidth = g.fsRect.width();
    g.fsRootHeight = g.fsRect.height();
    // The rectangle grows by the frame so that the client area still covers the chosen area. With
    // a border of 4 and a caption of 23, 1920x1080 at the origin becomes (-4, -27) to (1924,
    // 1084), a window of 1928x1111.
    FrameMetrics(kStylePopup, g.fsRect, &b, &c);
    g.fsRect = MonitorRect{g.fsRect.left - b, g.fsRect.top - b - c, g.fsRect.right + b, g.fsRect.bottom + b};
    g.fsWidth = g.fsRootWidth + 2 * b;
    g.fsHeight = g.fsRootHeight + 2 * b + c;

    g.workArea = xinerama ? single.bounds : LargestMonitorRect(false, g.workArea);
    g.windowWidth = g.workArea.width();
    g.windowHeight = g.workArea.height();
    FrameMetrics(kStyleOverlappedWindow | kStyleScrollBars, g.workArea, &b, &c);
    // With a kept root the window is sized around it; otherwise the root is what the frame leaves
    // of the work area. A border of 8 and a caption of 23 turn 1920x1040 into a root of 1904x1001.
    // A kept size of zero means no root was computed yet, so the normal path runs.
    if (keepRootSize && keptWidth && keptHeight) {
        g.rootWidth = keptWidth;
        g.rootHeight = keptHeight;
        g.windowWidth = g.rootWidth + 2 * b;
        g.windowHeight = g.rootHeight + 2 * b + c;
    } else {
        g.rootWidth = g.windowWidth - 2 * b;
        g.rootHeight = g.windowHeight - 2 * b - c;
    }

    // With a non-zero WindowMode only the style is set here; the window rectangle, show command
    // and aspect ratios keep their earlier values.
    if (WindowMode.load() != 0) {
        g.windowStyle = kStyleOverlappedWindow;
    } else {
        g.showCommand = 3;  // SW_SHOWMAXIMIZED
        if (g.fullScreen) {
            g.windowRect = g.fsRect;
            g.windowStyle = kStylePopup;
            g.windowSizeWidth = g.fsWidth;
            g.windowSizeHeight = g.fsHeight;
        } else {
            g.windowRect = g.workArea;
            g.windowStyle = kStyleOverlappedWindow | kStyleScrollBars;
            g.windowSizeWidth = g.windowWidth;
            g.windowSizeHeight = g.windowHeight;
            g.showCommand = 1;  // SW_SHOWNORMAL
        }
        g.aspectRatio = g.inverseAspectRatio = 1.0;
    }
    // Root sizes use the screen's DPI because a root can span monitors whose own DPI values
    // differ.
    int32_t dpiX, dpiY;
    ScreenDpi(&dpiX, &dpiY);
    g.multiRootWidthMM = RootSizeToMM(g.multiRootWidth, dpiX);
    g.multiRootHeightMM = RootSizeToMM(g.multiRootHeight, dpiY);
    g.rootWidthMM = RootSizeToMM(g.rootWidth, dpiX);
    g.rootHeightMM = RootSizeToMM(g.rootHeight, dpiY);
    g.fsRootWidthMM = RootSizeToMM(g.fsRootWidth, dpiX);
    g.fsRootHeightMM = RootSizeToMM(g.fsRootHeight, dpiY);
}

// Copies the geometry as it stands, so UpdateMonitorLayout has to run first for current sizes.
void FillDesktopScreens(DesktopMachine* machine) {
    using namespace kvlc::display;
    const RootGeometryRecord& g = RootGeometry;
    machine->rootMultiple = {g.multiRootWidth, g.multiRootHeight, g.multiRootWidthMM, g.multiRootHeightMM};
    machine->rootSingle = {g.rootWidth, g.rootHeight, g.rootWidthMM, g.rootHeightMM};
    machine->rootFullScreen = {g.fsRootWidth, g.fsRootHeight, g.fsRootWidthMM, g.fsRootHeightMM};
    std::vector<DesktopMonitor> list;
    machine->hasMonitors = GetMonitorList(&list) >= 0;
    machine->monitors = list;
    // The machine already has its own copy, so the list can be moved. Without a monitor list the
    // earlier baseline stays.
    if (machine->hasMonitors) KeepReportedMonitorList(std::move(list));
}
