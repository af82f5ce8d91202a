/*
 * Works out the main window's placement, caption, scroll and pointer positions, root sizes and
 * session-end answer without creating or moving a window itself. Many functions are plain
 * arithmetic on their arguments; the others read and update shared records such as RootGeometry,
 * RootRect, MainWindowState, AppliedSettings and PointerState, and some then report to the server.
 * Scrolling links two of the helpers: EdgeLineSteps packs a distance and a mark into lParam, and
 * ScrollTarget unpacks them into a position. The table of calls handed over by other threads has
 * its own lock, while the shared records are used here without one.
 */
#include "display/MainWindow.h"

#include "display/Cursors.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/DisplayServices.h"
#include "display/FullScreen.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/ZelInputState.h"
#include "shell/DesktopSenders.h"
#include "shell/WindowGeometry.h"
#include "xserver/NeighbourServices.h"

#include <cJSON.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

namespace kvlc::display {

namespace {

// Millimetres of a size by the single-window root's pixel pitch.
int32_t PitchMM(int32_t pixels, int32_t rootPixels, int32_t rootMM) {
    // The product is taken in 64 bits so that large sizes cannot overflow, and the division
    // truncates. With a root of 1600 pixels and 400 mm, 1920 pixels give 480 mm; a root without
    // pixels gives 0.
    return rootPixels > 0 ? int32_t(int64_t(pixels) * rootMM / rootPixels) : 0;
}

}  // namespace

void ReportFullScreenFromMenu(const std::vector<DesktopMonitor>* monitors) {
    if (!xs::CurrentRootWindow) return;
    RootGeometryRecord& g = RootGeometry;
    FullScreenStateFields& f = FullScreenFields;
    const AppliedSettingsRecord& a = AppliedSettings;
    cJSON* report = cJSON_CreateObject();
    if (!report) return;
    cJSON_AddItemToObject(report, "root single",
                          ScreenSizeToJson(g.rootWidth, g.rootHeight, g.rootWidthMM, g.rootHeightMM));
    // These defaults stand unless scaling mode 1 with scaledFullScreen picks another size below.
    int32_t width = g.fsRootWidth, height = g.fsRootHeight;
    bool sized = true;  // RootRect takes the full-screen root's size
    if (a.scalingMode == 1 && a.scaledFullScreen) {
        if (a.width > 0 && a.height > 0) {
            width = f.savedScaledWidth = a.width;
            height = f.savedScaledHeight = a.height;
        } else if (f.savedScaledWidth > 0 && f.savedScaledHeight > 0) {
            // The remembered size also becomes the configured one, and this is the one branch that
            // leaves RootRect as it is.
            width = g.cfgWidth = f.savedScaledWidth;
            height = g.cfgHeight = f.savedScaledHeight;
            sized = false;
        } else {
            width = g.rootWidth;
            height = g.rootHeight;
        }
    }
    // The stored millimetres belong to the full-screen root's own pixel size. If either side
    // differs, both are derived from the single-window root's pitch instead.
    const bool native = width == g.fsRootWidth && height == g.fsRootHeight;
    cJSON_AddItemToObject(report, "root full screen",
                          ScreenSizeToJson(width, height,
                                           native ? g.fsRootWidthMM : PitchMM(width, g.rootWidth, g.rootWidthMM),
                                           native ? g.fsRootHeightMM : PitchMM(height, g.rootHeight, g.rootHeightMM)));
    if (sized) {
        RootRect.width = int16_t(width);
        RootRect.height = int16_t(height);
    }
    cJSON_AddStringToObject(report, "fullscreen state", "on");
    if (monitors) {
        if (cJSON* list = MonitorListToJson(monitors->data(), int32_t(monitors->size())))
            cJSON_AddItemToObject(report, "monitors", list);
        // The monitors are kept even when no JSON list could be made of them.
        KeepReportedMonitorList(*monitors);
    }
    sendUpdateDevice(report);
    // Deleting the report also frees the sizes and the monitor list attached to it, so none of
    // them is freed separately.
    cJSON_Delete(report);
}

// Tries three cases in order: a new window, the saved geometry, then the geometry's own rectangle.
// Full screen skips the first two. The one-shot flags are cleared here, so a second call with the
// same arguments can give another result.
MainPlacement ComputeMainPlacement(int32_t rootWidth, int32_t rootHeight, const WindowGeometry& saved, int32_t b,
                                   int32_t c, const MonitorRect& monitorWork, bool* firstOut) {
    RootGeometryRecord& g = RootGeometry;
    MainWindowStateRecord& s = MainWindowState;
    const int32_t scaling = AppliedSettings.scalingMode;
    const bool sizeSet = g.cfgWidth != 0 || g.cfgHeight != 0;
    const bool captured = (saved.flags & WindowGeometry::Loaded) != 0;
    const bool rootMatches = rootWidth == g.rootWidth && rootHeight == g.rootHeight;
    MainPlacement p;
    *firstOut = false;
    // A new placement needs all four conditions: a root that matches the geometry, a loaded
    // geometry or a configured width or height each rules it out.
    if (!s.fullScreenOn && !rootMatches && !captured && !sizeSet) {
        p.placementCase = 'A';
        int32_t w, h;
        // Modes other than 0 start from a root size and add the frame: a 1280 x 720 root with b =
        // 8 and c = 23 gives 1296 x 759. Mode 0 takes the window rectangle, to which no frame is
        // added.
        if (scaling == 1)
            w = g.rootWidth + 2 * b, h = g.rootHeight + 2 * b + c;
        else if (scaling == 0)
            w = g.windowRect.width(), h = g.windowRect.height();
        else
            w = rootWidth + 2 * b, h = rootHeight + 2 * b + c;
        // The sizes are stored before any clamping, so they can exceed the rectangle placed below.
        g.windowWidth = g.windowSizeWidth = w;
        g.windowHeight = g.windowSizeHeight = h;
        // This must follow the choice of w and h, because mode 0 has just read them from the
        // rectangle overwritten here.
        g.windowRect = g.workArea;
        const bool xineramaLayout = AppliedSettings.xineramaSingleWindowMode != 0 &&
                                    MonitorLayouts[0].monitors.size() >= 2;
        // The size is cut to one monitor's work area except in mode 2, and in mode 0 when a
        // Xinerama layout has two or more monitors.
        const bool clamp = scaling != 2 && !(scaling == 0 && xineramaLayout);
        p.normal = MonitorRect{0, 0, clamp ? std::min(w, monitorWork.width()) : w,
                               clamp ? std::min(h, monitorWork.height()) : h};
        p.normal.left += g.workArea.left, p.normal.right += g.workArea.left;
        p.normal.top += g.workArea.top, p.normal.bottom += g.workArea.top;
        // The request to maximise is used up here, so the next placement does not maximise again
        // because of it.
        if (s.needMaximize) {
            s.needMaximize = false;
            p.showCommand = kShowMaximized;
            p.normal.right = std::min(g.windowWidth + p.normal.left, g.workArea.width());
            p.normal.bottom = std::min(g.windowHeight + p.normal.top, g.workArea.height());
        }
        return p;
    }
    if (!s.fullScreenOn && captured) {
        p.placementCase = 'B';
        // A window saved while minimised opens in its normal state.
        p.showCommand = saved.showCommand == kShowMinimized ? kShowNormal : saved.showCommand;
        if (p.showCommand == kShowMaximized) p.hasMaxPosition = true, p.maxX = saved.x, p.maxY = saved.y;
        p.normal = MonitorRect{saved.x, saved.y, saved.x + saved.width, saved.y + saved.height};
        if (s.firstPlacement) {
            s.firstPlacement = false;
            *firstOut = true;
        }
        return p;
    }
    // The geometry's own rectangle (always in full screen). The option that lets the root follow
    // the window's size outside the settings is not built: the window keeps the geometry's.
    p.showCommand = g.showCommand ? g.showCommand : kShowNormal;
    p.normal = g.windowRect;
    if (p.showCommand == kShowMaximized) p.hasMaxPosition = true, p.maxX = g.windowRect.left, p.maxY = g.windowRect.top;
    return p;
}

void UpdateSuspendPermission() {
    MainWindowStateRecord& s = MainWindowState;
    // A 0 here decides alone: neither the second setting nor the viewer flag is looked at.
    if (SettingsGetInt("EnableSuspendResume", 1) == 0) {
        s.suspendAllowed = false;
        return;
    }
    // Absent or of another type: the default 1.
    s.suspendAllowed = SettingsGetInt("SuspendResumeAllowed", 1) != 0 && !s.viewer;
}

// Paused wins over everything, also for a viewer. A viewer gets a role text even in state 0. State
// 1 with role 4 and the name "Ann" gives "[Collaborative - Ann]"; without a name it is
// "[Collaborative]".
std::string SharingPrefix(int32_t sharingState, int32_t sharingRole, bool viewer, const std::string& userName) {
    if (sharingState == 2) return "[Paused] ";
    if (sharingState == 0 && !viewer) return std::string();
    const char* role = sharingRole == 0 || sharingRole == 1 ? "In Control"
                       : sharingRole == 4                   ? "Collaborative"
                                                            : "View Only";
    return userName.empty() ? "[" + std::string(role) + "]" : "[" + std::string(role) + " - " + userName + "]";
}

// A title that starts with a space brings its own separator, so no second one is added.
std::string CaptionWithPrefix(const std::string& prefix, const std::string& title) {
    if (!title.empty() && title[0] == ' ') return prefix + title;
    return prefix + " " + title;
}

// Without a prefix the text stays as it is, with no leading space.
std::string ToolbarTextWithPrefix(const std::string& prefix, const std::string& toolbarTitle) {
    return prefix.empty() ? toolbarTitle : prefix + " " + toolbarTitle;
}

// Each upper bound belongs to the lower icon: 10 gives 410, 10.5 gives 411 and 50 still gives 413.
int32_t StatusIconForLoad(double load) {
    if (load >= 0 && load <= 10) return 410;
    if (load > 10 && load <= 20) return 411;
    if (load > 20 && load <= 30) return 412;
    if (load > 30 && load <= 50) return 413;
    return 414;  // above 50, negative or no number
}

int32_t ScrollTarget(const ScrollState& bar, int32_t code, int64_t lParam) {
    // The low word holds the mark and the high word the distance, as EdgeLineSteps packs them.
    const int32_t marker = int32_t(lParam & 0xFFFF);
    const int32_t step = int32_t((lParam >> 16) & 0xFFFF);
    // The position is kept in 64 bits so that adding a step or page near the 32-bit limit cannot
    // overflow before the clamp.
    int64_t pos = bar.pos;
    switch (code) {
        // The packed step counts only when its mark fits the direction of the code; otherwise a
        // line is 1. With lParam 25 x 65536 + kMarkLeft this moves back by 25, with an lParam of 0
        // by 1.
        case kScrollLineUp: pos -= (marker == kMarkLeft || marker == kMarkUp) ? step : 1; break;
        case kScrollLineDown: pos += (marker == kMarkRight || marker == kMarkDown) ? step : 1; break;
        case kScrollPageUp: pos -= bar.page; break;
        case kScrollPageDown: pos += bar.page; break;
        case kScrollThumbTrack: pos = bar.trackPos; break;
        case kScrollTop: pos = bar.min; break;
        case kScrollBottom: pos = bar.max; break;
        default: break;
    }
    // Unknown codes keep the position but are clamped too. With max 1919 and page 800, a position
    // of 1500 becomes 1919 - 800 + 1 = 1120. A page larger than the range gives 0.
    if (pos < 0) pos = 0;
    if (pos + bar.page > bar.max) pos = std::max<int64_t>(0, int64_t(bar.max) - bar.page + 1);
    return int32_t(pos);
}

ScrollState ScrollRange(int32_t rootExtent, int32_t clientExtent, double inverseScale, int32_t style,
                        int32_t barThickness, int32_t position) {
    ScrollState s;
    // The range is inclusive, so a root of 1920 pixels ends at 1919, less the other bar's
    // thickness in style 1.
    s.max = rootExtent - 1 - (style == 1 ? barThickness : 0);
    s.pos = position;
    // Adding 0.5 before the floor rounds to the nearest root pixel: 801 client pixels at 1.5 are
    // 1201.5 and give 1202.
    s.page = int32_t(std::floor(clientExtent * inverseScale + 0.5));
    // Outside style 0 the page never exceeds max, and it becomes 0 when max is negative.
    if (style != 0 && s.page > s.max) s.page = std::max(0, s.max);
    return s;
}

void AspectSizeIn(int32_t workWidth, int32_t workHeight, int32_t windowWidth, int32_t windowHeight, int32_t* width,
                  int32_t* height) {
    *width = *height = 0;
    if (windowWidth <= 0 || windowHeight <= 0) return;  // no proportions to keep
    const double x = double(windowWidth) / double(windowHeight);
    int32_t w = int32_t(std::floor(workWidth * x));
    int32_t h = int32_t(std::floor(w / x));
    // For an 800 x 600 window in a 1920 x 1040 work area the first try is 2560 wide and fails. The
    // full width would need a height of 1440, so the full height is used, with a width of 1386.
    if (!(w <= workWidth && h <= workHeight)) {
        // The full width when its height fits, else the full height.
        if (std::floor(workWidth / x) <= workHeight)
            w = workWidth, h = int32_t(std::floor(workWidth / x));
        else
            h = workHeight, w = int32_t(std::floor(workHeight * x));
    }
    *width = w;
    *height = h;
}

// The four edges share one calculation: the axis picks the coordinates, and the side picks the
// sign of the distance. When the answer is false, the step is left unwritten.
bool EdgeScrollStepAt(ScrollEdge edge, bool marker, int32_t px, int32_t py, int32_t cx, int32_t cy,
                      const MonitorRect& client, int32_t rootWidth, int32_t rootHeight, int32_t* step) {
    const bool horizontal = edge == ScrollEdge::Right || edge == ScrollEdge::Left;
    const int32_t extent = horizontal ? client.right : client.bottom;
    if (extent <= 0) return false;  // a minimised client: nothing to scale by
    // Converts client pixels to root pixels. With a client of 800, a root of 1600 and no marker, a
    // pointer at 790 is 20 into the right band and gives a step of 40.
    const double scale = double(horizontal ? rootWidth : rootHeight) / extent;
    const int32_t p = horizontal ? px : py, c = horizontal ? cx : cy;
    const int32_t low = horizontal ? client.left : client.top, high = horizontal ? client.right : client.bottom;
    double distance;
    if (edge == ScrollEdge::Right || edge == ScrollEdge::Bottom) {
        // With the marker, being past its centre is enough. Within the first 30 pixels the
        // distance is zero or negative, and the step is then raised to 1.
        if (marker ? !(p > c) : !(high - 30 < p && p < high)) return false;
        distance = marker ? p - c - 30 : p - high + 30;
    } else {
        if (marker ? !(p < c) : !(low < p && p < low + 30)) return false;
        distance = marker ? c - p - 30 : low - p + 30;
    }
    const int32_t s = int32_t(std::floor(distance * scale));
    *step = s <= 0 ? 1 : s;
    return true;
}

uint32_t RootWindowId() { return xs::CurrentRootWindow ? xs::CurrentRootWindow->drawable.id : 0; }
int32_t RootWidth() { return xs::CurrentRootWindow ? xs::CurrentRootWindow->drawable.width : 0; }
int32_t RootHeight() { return xs::CurrentRootWindow ? xs::CurrentRootWindow->drawable.height : 0; }

void PaintRootBoxes(const int32_t (*boxes)[4], int count) {
    xs::WindowRecord* root = xs::CurrentRootWindow;
    if (!root || count <= 0) return;
    std::vector<xs::XRectangle> rects;
    for (int i = 0; i < count; ++i) {
        // Boxes are clipped to the root, and those left without area are skipped, so the unsigned
        // sizes below cannot come from a negative difference.
        const int32_t x1 = std::max(boxes[i][0], 0), y1 = std::max(boxes[i][1], 0);
        const int32_t x2 = std::min<int32_t>(boxes[i][2], root->drawable.width);
        const int32_t y2 = std::min<int32_t>(boxes[i][3], root->drawable.height);
        if (x1 >= x2 || y1 >= y2) continue;
        // Damage is recorded for each box, whereas the expose goes out once for all of them.
        AddRootDamageRect(x1, y1, x2 - x1, y2 - y1);
        rects.push_back(xs::XRectangle{int16_t(x1), int16_t(y1), uint16_t(x2 - x1), uint16_t(y2 - y1)});
    }
    // An InputOnly window has no contents to repaint and gets no expose.
    if (!rects.empty() && root->drawable.type != xs::DrawableInputOnly)
        xs::sendExpose(root->drawable.id, int(rects.size()), rects.data());
}

int EdgeLineSteps(int32_t px, int32_t py, const MonitorRect& client, int32_t* refX, int32_t* refY, LineStep steps[2]) {
    int n = 0;
    auto step = [&](bool vertical, int32_t code, int64_t distance, int32_t mark) {
        // The distance is capped before the shift so that it fits the 16 bits that ScrollTarget
        // reads back.
        steps[n++] = LineStep{vertical, code, std::min<int64_t>(distance, 0xFFFF) << 16 | mark};
    };
    // The reference only moves outwards, so a pointer that rests or moves back towards the client
    // asks for nothing. Each axis takes at most one branch, which keeps n within the two steps.
    if (px >= client.right && px > *refX) {
        *refX = px;
        // The right edge is exclusive, so a pointer exactly on it is already 1 beyond. With right
        // = 800 and px = 804 the distance is 5 and lParam is 5 x 65536 + 1.
        step(false, kScrollLineDown, int64_t(px) - client.right + 1, kMarkRight);
    } else if (px < client.left && px < *refX) {
        *refX = px;
        step(false, kScrollLineUp, int64_t(client.left) - px, kMarkLeft);
    }
    if (py < client.top && py < *refY) {
        *refY = py;
        step(true, kScrollLineUp, int64_t(client.top) - py, kMarkUp);
    } else if (py >= client.bottom && py > *refY) {
        *refY = py;
        step(true, kScrollLineDown, int64_t(py) - client.bottom + 1, kMarkDown);
    }
    return n;
}

bool PointerMotionTarget(int32_t x, int32_t y, void* window, int32_t* rootX, int32_t* rootY) {
    // The mode is read once so that the whole call works with the same one, even if it changes
    // meanwhile.
    const bool single = WindowMode.load() == 0;
    if (window) {
        if (single) AutoScrollAtEdge(window);
        // This first position is unscaled. It stays when the call ends early or a drag is outside;
        // otherwise single-window mode replaces it below with the scaled one.
        PointerState.lastX = x + (single ? rootOrigin.x : RootRect.x);
        PointerState.lastY = y + (single ? rootOrigin.y : RootRect.y);
    }
    UpdateCursorUnderPoint(x, y);
    if (!xs::CurrentRootWindow) return false;
    // Scaling comes before the origin is added, so rootOrigin itself is not scaled.
    if (AppliedSettings.rootScaled) {
        x = ScaledPosition(x, DisplayScale.inverseX);
        y = ScaledPosition(y, DisplayScale.inverseY);
    }
    if (single) {
        int32_t width = 0, height = 0;
        // A drag that has left the client area skips the size test, so its position is still sent
        // when it lies beyond the root.
        const bool outside = window && NativeClientSize(window, &width, &height) && DraggingOutside(width, height);
        x += rootOrigin.x;
        y += rootOrigin.y;
        if (!outside) {
            if (x >= RootWidth() || y >= RootHeight()) return false;
            PointerState.lastX = x;
            PointerState.lastY = y;
        }
    } else if (x >= RootWidth() || y >= RootHeight()) {
        return false;
    }
    *rootX = x;
    *rootY = y;
    return true;
}

void SendPointerMotion(int32_t x, int32_t y, void* window) {
    // The same variables serve as input and output. That works because the position is passed by
    // value before the results are written.
    if (!PointerMotionTarget(x, y, window, &x, &y)) return;
    if (ZelInputState* input = ZelInputState::current()) input->mouseMove(x, y);
}

bool ApplyRootFollowSize(int32_t width, int32_t height) {
    RootGeometryRecord& g = RootGeometry;
    // An unchanged size stops here, which avoids a needless report and root resize.
    if (WindowMode.load() != 0 || AppliedSettings.scalingMode != 2 || MainWindowState.fullScreenSwitching ||
        (width == g.rootWidth && height == g.rootHeight))
        return false;
    // With a widthLimit of 640, a client width of 500 still gives a root 640 wide, so the root can
    // be larger than the client area.
    if (MainWindowState.rootHeldAtMinimum) {
        width = std::max(width, AppliedSettings.widthLimit);
        height = std::max(height, AppliedSettings.heightLimit);
    }
    g.rootWidth = width;
    g.rootHeight = height;
    RootRect.width = int16_t(width);
    RootRect.height = int16_t(height);
    // Without a root there is no report, but the new sizes are kept and applied all the same.
    if (xs::CurrentRootWindow) {
        if (cJSON* report = cJSON_CreateObject()) {
            if (cJSON* single = ScreenSizeToJson(g.rootWidth, g.rootHeight, g.rootWidthMM, g.rootHeightMM))
                cJSON_AddItemToObject(report, "root single", single);
            if (cJSON* full = ScreenSizeToJson(g.fsRootWidth, g.fsRootHeight, g.fsRootWidthMM, g.fsRootHeightMM))
                cJSON_AddItemToObject(report, "root full screen", full);
            sendUpdateDevice(report);
            cJSON_Delete(report);
        }
    }
    // Comes last, when RootGeometry and RootRect already hold the new size.
    ApplyRootGeometry(kRootSizeChanged);
    return true;
}

namespace {

// The data is not owned here and nothing in the table frees it, so it must stay valid until the
// callback has run.
struct WindowCall {
    void (*callback)(void*);
    void* data;
};
// Guards the table and also the random device, which RegisterWindowCall uses while holding it.
std::mutex WindowCallsLock;
// Calls waiting to be run, by token. An entry stays until RunWindowCall takes it, so a token that
// is never delivered keeps its entry.
std::unordered_map<uint64_t, WindowCall> WindowCalls;

}  // namespace

uint64_t RegisterWindowCall(void (*callback)(void* data), void* data) {
    static std::random_device device;
    std::lock_guard<std::mutex> guard(WindowCallsLock);
    uint64_t token = 0;
    // Draws again for 0 or for a token still waiting, so two pending calls never share one.
    while (token == 0 || WindowCalls.count(token))
        token = (uint64_t(device()) << 32) ^ uint64_t(device()) ^ (uint64_t(device()) << 16);
    WindowCalls[token] = WindowCall{callback, data};
    return token;
}

bool RunWindowCall(uint64_t token) {
    WindowCall call{};
    {
        std::lock_guard<std::mutex> guard(WindowCallsLock);
        auto it = WindowCalls.find(token);
        if (it == WindowCalls.end()) return false;
        // The entry is copied and removed under the lock but run after its release. The callback
        // can therefore register another call without deadlocking, and a repeated token finds
        // nothing.
        call = it->second;
        WindowCalls.erase(it);
    }
    if (call.callback) call.callback(call.data);
    return true;
}

ShutdownAnswer AnswerQueryEndSession(bool shutdown, bool logOff, int32_t action, bool suspendOnReboot,
                                     bool suspendOnLogoff) {
    // The suspend flags are tested before the action and win over it: a shutdown with
    // suspendOnReboot and action 2 suspends rather than ends locally, and without the notice,
    // which needs action 1.
    if ((shutdown && suspendOnReboot) || suspendOnLogoff) return {ShutdownAnswer::Suspend, action == 1};
    if ((shutdown || logOff) && action == 1) return {ShutdownAnswer::Suspend, true};
    if ((shutdown || logOff) && action == 2) return {ShutdownAnswer::EndLocally, true};
    // The defaults remain: ClosePolicy without a notice.
    return {};
}

void StoreSettingInt(const char* key, int32_t value) {
    SettingsStoreUpdate([key, value](cJSON* store) {
        if (!store) return;
        // cJSON appends without replacing, so the old entry must go first or a lookup would still
        // find it. The key is captured as a pointer and must stay valid until the update has run.
        cJSON_DeleteItemFromObject(store, key);
        cJSON_AddNumberToObject(store, key, value);
    });
}

void SetServerChangeFlag(int32_t value) { xs::ServerChangeFlag = value; }

int32_t FollowRootAspect(int32_t state, const MonitorRect& current, AspectRequest* r, int32_t border, int32_t caption,
                         const MonitorRect& screen) {
    const int32_t width = current.right - current.left, height = current.bottom - current.top;
    // State 0 and a plain move, where the size is unchanged, leave the request untouched.
    if (state == 0 || (r->width == width && r->height == height)) return state;
    // In state 1 the first request decides: an unchanged width means that the height is being
    // dragged, so the width follows. The returned state keeps that choice for later requests.
    if (state == 2 || (state == 1 && r->width == width)) {
        r->width = AspectWidthForHeight(border, caption, r->width, r->height);
        if (r->x != current.left) r->x = current.right - r->width;
        state = 2;
    } else {
        r->height = AspectHeightForWidth(border, caption, r->width, r->height);
        // A changed top means the upper edge is dragged, so the bottom is held: with a bottom of
        // 700 and a computed height of 650, y becomes 50.
        if (r->y != current.top) r->y = current.bottom - r->height;
        state = 3;
    }
    r->x = std::max(r->x, screen.left);
    r->y = std::max(r->y, screen.top);
    // With a screen bottom of 1080, y = 500 and a height of 700, the height is cut to 580 and the
    // width recomputed. The right edge is tested afterwards, so it sees that new width.
    if (r->y + r->height > screen.bottom) {
        r->height = screen.bottom - r->y;
        r->width = AspectWidthForHeight(border, caption, r->width, r->height);
    }
    if (r->x + r->width > screen.right) {
        r->width = screen.right - r->x;
        r->height = AspectHeightForWidth(border, caption, r->width, r->height);
    }
    return state;
}

}  // namespace kvlc::display
