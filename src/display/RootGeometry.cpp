// The root's size and origin after display changes and server requests, its device-update report,
// the handshake's report of the root sizes and monitors, and the set-up reply's session size.
#include "display/DesktopOwner.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/MonitorLayout.h"
#include "display/TopLevelNative.h"
#include "display/XWindows.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "protocol/session/SessionServices.h"
#include "shell/DesktopSenders.h"
#include "shell/SettingsApplier.h"
#include "xserver/GC.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"
#include "xserver/Screen.h"

#include <cJSON.h>

#include <algorithm>

namespace kvlc::display {

namespace {

bool MonitorReportsOff = false;
// The root's corner on the desktop before the last origin change.
int16_t PreviousRootX = 0, PreviousRootY = 0;

// Single-window mode: the root's size follows the window (scaling mode 2) unless a size is
// configured.
void RecomputeMonitorReportsOff() {
    const RootGeometryRecord& g = RootGeometry;
    MonitorReportsOff = AppliedSettings.randrOff != 0 || (WindowMode.load() == 0 && !MainWindowState.fullScreenOn &&
                                                          (g.customSize != 0 || (g.cfgWidth != 0 && g.cfgHeight != 0)));
}

void AddSize(cJSON* report, const char* name, int32_t w, int32_t h, int32_t wmm, int32_t hmm) {
    if (cJSON* size = ScreenSizeToJson(w, h, wmm, hmm)) cJSON_AddItemToObject(report, name, size);
}

// A pixmap of the new size with the overlapping top-left area of the old one; every window that
// drew into the old pixmap draws into the new one.
bool ResizeRootPixmap(xs::WindowRecord* root) {
    xs::ScreenRecord* screen = root->drawable.screen;
    if (!screen->procs.windowPixmap || !screen->procs.newPixmap) return false;
    xs::PixmapRecord* old = screen->procs.windowPixmap(root);
    if (!old) return false;
    const int width = root->drawable.width, height = root->drawable.height;
    if (old->drawable.width == width && old->drawable.height == height) return true;
    xs::PixmapRecord* fresh = screen->procs.newPixmap(screen, width, height, root->drawable.depth, 2);
    if (!fresh) return false;
    if (xs::GCRecord* gc = xs::BorrowScratchGC(root->drawable.depth, screen)) {
        xs::ValidateGCForDrawable(&fresh->drawable, gc);
        gc->ops->copyArea(&old->drawable, &fresh->drawable, gc, 0, 0, std::min<int>(width, old->drawable.width),
                          std::min<int>(height, old->drawable.height), 0, 0);
        xs::ReturnScratchGC(gc);
    }
    for (xs::WindowRecord* w = root; w;) {
        const bool drawsThere = screen->procs.windowPixmap(w) == old;
        if (drawsThere && screen->procs.assignWindowPixmap) screen->procs.assignWindowPixmap(w, fresh);
        w = xs::NextPreOrder(w, root, drawsThere);
    }
    if (screen->procs.screenPixmap && screen->procs.screenPixmap(screen) == old && screen->procs.assignScreenPixmap)
        screen->procs.assignScreenPixmap(fresh);
    screen->procs.releasePixmap(old);
    return true;
}

// The root's region: the screen's box in single-window mode; in the multiple-window modes what the
// full-screen layout's work areas cover, in root coordinates (the box when it lists no monitor).
void RootRegion(xs::ScreenRecord* screen, xs::Region* out) {
    xs::RegionReset(out, xs::Box{0, 0, screen->width, screen->height});
    const MonitorLayout& l = MonitorLayouts[1];
    if (WindowMode.load() == 0 || l.monitors.empty()) return;
    xs::RegionReset(out, xs::Box{0, 0, 0, 0});
    for (const MonitorInfoEntry& e : l.monitors) {
        const MonitorRect& w = e.work;
        if (w.right <= w.left || w.bottom <= w.top) continue;
        xs::Region one;
        pixman_region_init_rect(&one, w.left - l.bounds.left, w.top - l.bounds.top, unsigned(w.width()),
                                unsigned(w.height()));
        xs::RegionUnion(out, out, &one);
        xs::RegionUninit(&one);
    }
}

// The root's region becomes RootRegion's, and the tree is validated again (children keep their
// positions).
void UpdateRootClip(xs::WindowRecord* root) {
    xs::ScreenRecord* screen = root->drawable.screen;
    xs::Region region;
    xs::RegionInitEmpty(&region);
    RootRegion(screen, &region);
    if (pixman_region_equal(&region, &root->borderClip)) {
        xs::RegionUninit(&region);
        return;
    }
    const bool viewable = xs::IsViewable(root);
    if (viewable) {
        for (xs::WindowRecord* c = root->firstChild; c; c = c->nextSib) screen->procs.markWindowForRecompute(c);
        screen->procs.markWindowForRecompute(root);
    }
    xs::RegionCopy(&root->winSize, &region);
    xs::RegionCopy(&root->borderSize, &region);
    xs::RegionCopy(&root->borderClip, &root->borderSize);
    xs::RegionUninit(&region);
    // A broken clip list makes the recomputation start from the whole border clip (an empty one
    // would leave the root without a visible area).
    xs::RegionMarkBroken(&root->clipList);
    xs::RepositionChildren(root, 0, 0, 0, 0);
    if (viewable) {
        bool marked = false;
        if (root->firstChild)
            marked = screen->procs.markOverlappedSiblings(root->firstChild, root->firstChild, nullptr);
        else {
            screen->procs.markWindowForRecompute(root);
            marked = true;
        }
        if (marked) screen->procs.recomputeClips(root, nullptr, xs::ClipKindOther);
        if (screen->procs.processExposures) screen->procs.processExposures(root);
        if (screen->procs.afterRecomputeClips) screen->procs.afterRecomputeClips(root, nullptr, xs::ClipKindOther);
    }
    root->drawable.serialNumber = xs::NextSerialNumber();
    AddRootDamageRect(0, 0, screen->width, screen->height);
    if (xs::IsRealized(root)) xs::RefreshPointerCursor();
}

// The native side of a new root size in the multiple-window modes: every mapped top-level's window
// region follows the root's region, and the X window manager's owner window takes the root's size
// (one row less).
void ApplyRootSizeToNatives(xs::WindowRecord* root) {
    if (WindowMode.load() == 0) return;
    for (xs::WindowRecord* w = root->firstChild; w; w = w->nextSib)
        if (xs::IsMapped(w)) xs::UpdateWindowShapeRgn(w);
    if (void* owner = DesktopOwner.hwnd)
        if (const auto setWindowPos = GetTopLevelHooks().setWindowPos)
            setWindowPos(owner, nullptr, 0, 0, root->drawable.width, root->drawable.height - 1,
                         Swp::NoActivate | Swp::NoZOrder | Swp::NoMove);
}

}  // namespace

cJSON* RootGeometryReport(bool clientRootUpdate, const std::vector<DesktopMonitor>* monitors) {
    const RootGeometryRecord& g = RootGeometry;
    cJSON* report = cJSON_CreateObject();
    if (!report) return nullptr;
    AddSize(report, "root multiple", g.multiRootWidth, g.multiRootHeight, g.multiRootWidthMM, g.multiRootHeightMM);
    AddSize(report, "root single", g.rootWidth, g.rootHeight, g.rootWidthMM, g.rootHeightMM);
    AddSize(report, "root full screen", g.fsRootWidth, g.fsRootHeight, g.fsRootWidthMM, g.fsRootHeightMM);
    if (clientRootUpdate) cJSON_AddStringToObject(report, "client root update", "on");
    if (monitors)
        if (cJSON* list = MonitorListToJson(monitors->data(), int32_t(monitors->size())))
            cJSON_AddItemToObject(report, "monitors", list);
    return report;
}

void UpdateRootGeometry(int32_t reason) {
    const int32_t mode = WindowMode.load();
    const int32_t scaling = AppliedSettings.scalingMode;
    const MonitorRect& oldBounds = MonitorLayouts[mode != 0 ? 1 : 0].bounds;
    const int32_t oldX = oldBounds.left, oldY = oldBounds.top;
    xs::WindowRecord* root = xs::CurrentRootWindow;
    const int32_t oldWidth = root ? root->drawable.width : 0, oldHeight = root ? root->drawable.height : 0;
    if (mode != 0 || scaling != 0 || reason == kRootServerAsked || MainWindowState.monitorConfigChanged)
        UpdateMonitorLayout();

    const RootGeometryRecord& g = RootGeometry;
    int32_t width, height;
    if (mode != 0) {
        const MonitorRect& b = MonitorLayouts[1].bounds;
        width = b.width();
        height = b.height();
    } else if ((g.fullScreen && MainWindowState.fullScreenOn) || (!MainWindowState.fullScreenOn && scaling == 0)) {
        if (g.cfgWidth && g.cfgHeight)
            width = g.cfgWidth, height = g.cfgHeight;
        else if (g.fullScreen)
            width = g.fsRootWidth, height = g.fsRootHeight;
        else
            width = g.rootWidth, height = g.rootHeight;
    } else {
        // The root follows the main window (its own code resizes it); a maximised window is fitted
        // to its monitor's work area again.
        RefitMaximisedMainWindow();
        return;
    }

    uint32_t flags = 0;
    const MonitorRect& newBounds = MonitorLayouts[mode != 0 ? 1 : 0].bounds;
    PreviousRootX = RootRect.x;
    PreviousRootY = RootRect.y;
    if (newBounds.left != oldX || newBounds.top != oldY) {
        RootRect.x = int16_t(newBounds.left);
        RootRect.y = int16_t(newBounds.top);
        flags |= kRootOriginChanged;
    }
    CallbackListCall(&xs::RootGeometryCallbacks, nullptr);
    {
        std::vector<DesktopMonitor> list;
        GetMonitorList(&list);
        if (!MonitorReportsOff || !MonitorListUnchanged(list)) flags |= kRootMonitorsChanged;
    }
    if (width == oldWidth && height == oldHeight) {
        if (!(flags & kRootOriginChanged) && mode == 0) return;
        flags |= kRootOriginChanged;
    } else {
        flags |= kRootSizeChanged;
    }
    if (flags == 0 && reason == kRootLocalChange) return;

    RecomputeMonitorReportsOff();
    std::vector<DesktopMonitor> list;
    const int32_t count = GetMonitorList(&list);
    if (!MonitorReportsOff && ((flags & (kRootSizeChanged | kRootOriginChanged)) || !MonitorListUnchanged(list))) {
        const bool clientRootUpdate = scaling == 0 &&
                                      (reason == kRootServerAsked || MainWindowState.monitorConfigChanged);
        cJSON* report = RootGeometryReport(clientRootUpdate, count >= 0 ? &list : nullptr);
        if (count >= 0) {
            KeepReportedMonitorList(list);
            // The desktop windows hidden and shown again at the root's new place (the backdrop
            // setting ends as it was).
            if (AppliedSettings.queryDisplayChangeDelay)
                for (int pass = 0; pass < 2; ++pass) {
                    MainWindowState.showBackdrop = !MainWindowState.showBackdrop;
                    ApplyDesktopBackdrop();
                }
        }
        sendUpdateDevice(report);
        cJSON_Delete(report);
        RootRect.width = int16_t(width);
        RootRect.height = int16_t(height);
    } else {
        flags &= ~uint32_t(kRootSizeChanged);
    }
    ApplyRootGeometry(flags);
}

int32_t ApplyRootGeometry(uint32_t flags) {
    xs::WindowRecord* root = xs::CurrentRootWindow;
    if (!root || flags == 0) return 0;
    if (WindowMode.load() == 0 && AppliedSettings.scalingMode == 2 && MainWindowState.fullScreenSwitching) return 0;
    xs::ScreenRecord* screen = root->drawable.screen;
    if (RootRect.width <= 0 || RootRect.height <= 0) return 0;
    const uint16_t oldWidth = root->drawable.width, oldHeight = root->drawable.height;
    root->drawable.width = uint16_t(RootRect.width);
    root->drawable.height = uint16_t(RootRect.height);
    if (!ResizeRootPixmap(root)) {
        LogPrint(LOG_ERROR, "Root geometry: no pixmap of %dx%d\n", RootRect.width, RootRect.height);
        root->drawable.width = oldWidth;
        root->drawable.height = oldHeight;
        return 0;
    }
    screen->width = RootRect.width;
    screen->height = RootRect.height;
    // The top-levels first: the new clip moves every native window to its X place at the new
    // origin.
    if (flags & kRootOriginChanged) RepositionTopLevels(PreviousRootX, PreviousRootY);
    if (flags & kRootSizeChanged) {
        UpdateRootClip(root);
        // The virtual root popup takes the root's new size (the root-geometry callbacks ran
        // before RootRect had it).
        MoveVirtualRootToRootRect();
        ApplyRootSizeToNatives(root);
    }
    if (WindowMode.load() == 0 && MainWindowState.fullScreenOn) PlaceFullScreenWindowAgain();
    return 1;
}

void MonitorReportsResetForTest() {
    MonitorReportsOff = false;
    PreviousRootX = PreviousRootY = 0;
}

}  // namespace kvlc::display
