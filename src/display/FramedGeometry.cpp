// Size hints on native windows and panning at the work areas' edges.
#include "display/FramedGeometry.h"

#include "display/NativeFrames.h"
#include "display/TopLevelNative.h"
#include "display/WindowHints.h"
#include "display/XWindows.h"
#include "foundation/util/AppliedSettings.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Region.h"

#include <algorithm>

namespace kvlc::display {

uint32_t LastPanTime = 0;

int ApplySizeHintsToHwnd(xs::WindowRecord* w, int32_t width, int32_t height) {
    int corrected[2] = {width, height};
    // A null record, a missing native window and hints that leave the size alone all give 1, so a
    // caller reads 1 as "nothing was resized".
    if (!w || !w->hwnd || !xs::ApplySizeHints(w, width, height, &corrected[0], &corrected[1])) return 1;
    // Set before the native call, so the flag is already in place for any message that call
    // raises.
    w->hostFlags |= XFlag::SizePending;
    const int32_t border = 2 * w->borderWidth;
    const xs::WindowRecord* root = xs::CurrentRootWindow;
    // The outer corner relative to the root: with drawable.x 110, border 2 and root x 10 this is
    // 98. It only feeds the conversion, as NoMove keeps the native position.
    const int32_t x = w->drawable.x - w->borderWidth - (root ? root->drawable.x : 0);
    const int32_t y = w->drawable.y - w->borderWidth - (root ? root->drawable.y : 0);
    const HostRect r = XToHostRect(w, x, y, corrected[0] + border, corrected[1] + border);
    LayerSetWindowPos(w, nullptr, 0, 0, r.width, r.height, Swp::NoActivate | Swp::NoZOrder | Swp::NoMove);
    return 0;
}

void SettleFramedSize(xs::WindowRecord* w) {
    const auto clientRect = GetTopLevelHooks().clientRect;
    int32_t client[4];
    // client is filled by the hook itself, so the checks must stay in this order: a missing hook
    // or a failed call ends here before client is read.
    if (!w || !w->hwnd || !clientRect || !clientRect(w->hwnd, client)) return;
    // The resize can run batches that remove the record, so the id is kept and w is looked up
    // again before its next use.
    const uint32_t id = w->drawable.id;
    const int32_t border = 2 * w->borderWidth;
    // The resize runs under bit 0, so its position message passes nothing on: committed here.
    const bool resized = !ApplySizeHintsToHwnd(w, client[2] - client[0] - border, client[3] - client[1] - border);
    if (!(w = XWindowOfId(id))) return;
    if (resized) w->hostFlags |= XFlag::GeometryPending;
    CommitHostGeometry(w);
}

void TrackWmState(xs::WindowRecord* w) {
    if (WindowMode.load() != 1 || !w || !w->hwnd) return;
    if (TransientActionState.depth > 0 && TransientActionState.action == 3) return;
    const TopLevelHooks h = GetTopLevelHooks();
    const uint32_t state = w->nativeFlags & NativeFlag::StateMask;
    const auto set = [](xs::WindowRecord* window, uint32_t value) {
        window->nativeFlags = (window->nativeFlags & ~NativeFlag::StateMask) | value;
    };
    const bool realized = xs::IsRealized(w);
    if (h.isIconic && h.isIconic(w->hwnd)) {
        if (realized) set(w, 3);
    } else if (h.isVisible && h.isVisible(w->hwnd)) {
        // Shown natively but not realized: the stored state is left as it is.
        if (!realized) return;
        const uint32_t id = w->drawable.id;
        if (state == 3 && (w->nativeFlags & NativeFlag::TransientOwner)) {
            // Runs while the owner's own state still reads 3. It may run batches, hence the new
            // lookup before the state becomes 1.
            PropagateTransientState(id, 1);
            if (!(w = XWindowOfId(id))) return;
        }
        set(w, 1);
    } else if (!realized && !((w->nativeFlags & NativeFlag::Transient) && state == 3)) {
        set(w, 0);
    }
}

bool PanningEdgeAt(const xs::WindowRecord* w, int32_t x, int32_t y) {
    if (!AppliedSettings.panning || (w && IsRailWindow(w))) return false;
    return xs::RegionContainsPoint(&RootAreas.panEdge, x, y);
}

bool PanSlide(const MonitorRect& work, int32_t x, int32_t y, const int32_t rect[4], int32_t* left, int32_t* top) {
    // A quarter of the work area crosswise: horizontal steps from its height, vertical ones from
    // its width.
    const int32_t stepX = work.height() * 25 / 100, stepY = work.width() * 25 / 100;
    const auto slide = [](int32_t at, int32_t low, int32_t high, int32_t from, int32_t to, int32_t step) {
        // On a 1920x1080 work area at 0,0 stepX is 270, so a left edge at -300 moves right by 270,
        // and by the remaining 30 on the next call.
        if (at <= low && from < low) return std::min(low - from, step);
        // high is exclusive, so the last pixel is high - 1. One pixel of overhang stays: a right
        // edge at 2000 against 1920 gives -(80 - 1) = -79, and an overhang of 1 gives no slide.
        if (at >= high - 1 && to > high) return -(std::min(to - high, step) - 1);
        return 0;
    };
    const int32_t dx = slide(x, work.left, work.right, rect[0], rect[2], stepX);
    const int32_t dy = slide(y, work.top, work.bottom, rect[1], rect[3], stepY);
    *left = rect[0] + dx;
    *top = rect[1] + dy;
    return dx || dy;
}

void PanWindowAtEdge(void* hwnd, int32_t x, int32_t y) {
    const TopLevelHooks h = GetTopLevelHooks();
    if (!hwnd || (h.isZoomed && h.isZoomed(hwnd)) || (h.isIconic && h.isIconic(hwnd))) return;
    // Right and bottom are exclusive, so a point on the line between two adjoining monitors
    // belongs to just one of them.
    const auto monitor = std::find_if(AllMonitors.begin(), AllMonitors.end(), [x, y](const MonitorEntry& m) {
        return x >= m.monitor.left && x < m.monitor.right && y >= m.monitor.top && y < m.monitor.bottom;
    });
    int32_t rect[4];
    if (monitor == AllMonitors.end() || !h.windowRect || !h.windowRect(hwnd, rect)) return;
    int32_t left = 0, top = 0;
    if (!PanSlide(monitor->work, x, y, rect, &left, &top)) return;
    if (h.milliseconds) LastPanTime = h.milliseconds();
    if (h.setWindowPos) h.setWindowPos(hwnd, nullptr, left, top, 0, 0, Swp::NoZOrder | Swp::NoSize);
}

}  // namespace kvlc::display
