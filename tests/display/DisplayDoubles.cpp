/*
 * Stands in for the native side that the display layer calls, mostly by bumping a counter or
 * appending to a list in the global Native and returning a fixed or preset answer. Blits go
 * through RecordBlit, which notes boxes in destination coordinates. The Direct2D functions share
 * Native.d2d, where a present that loses the target makes the next successful prepare report a new
 * surface. Nothing here clears Native, so its records pile up until a fresh NativeRecord is
 * assigned.
 */
#include "DisplayDoubles.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"

namespace kvlc::display {

namespace test {
NativeRecord Native;
std::vector<MonitorReading> Monitors;

void EnumerateMonitors(std::vector<MonitorReading>* out) {
    ++Native.monitorEnumerations;
    *out = Monitors;
}

void InstallMonitors(std::vector<MonitorReading> monitors) {
    // EnumerateMonitors reads this global at each call, so a list changed later shows up in the
    // next enumeration without installing the hooks again.
    Monitors = std::move(monitors);
    MonitorPlatformHooks hooks;
    hooks.enumerate = EnumerateMonitors;
    hooks.screenDpi = [](int32_t* x, int32_t* y) { *x = *y = 96; };
    hooks.primaryScreen = [](MonitorRect* monitor, MonitorRect* work) {
        *monitor = {0, 0, 1024, 768};
        *work = {0, 0, 1024, 740};
    };
    hooks.frameMetrics = [](uint32_t style, const MonitorRect&, int32_t* border, int32_t* caption) {
        // One bit of the two-bit WS_CAPTION mask is enough: 0x00800000 alone already gets border 8
        // and caption 23.
        const bool framed = (style & 0x00C00000u) != 0;  // WS_CAPTION
        *border = framed ? 8 : 0;
        *caption = framed ? 23 : 0;
    };
    SetMonitorPlatformHooks(hooks);
}

bool RecordBlit(void* hdc, const PresentSource&, const PresentBox* boxes, int count, int dx, int dy) {
    Native.blitDcs.push_back(hdc);
    // Boxes are noted even when the call is about to report failure. A box from x 10 to 30 with dx
    // 10 is kept as 0 to 20.
    for (int i = 0; i < count; ++i)
        Native.blits.push_back(PresentBox{boxes[i].x1 - dx, boxes[i].y1 - dy, boxes[i].x2 - dx, boxes[i].y2 - dy});
    return !Native.blitFails;
}
}  // namespace test

void ScheduleRefresh() { ++test::Native.refreshes; }
void ForceNextPresent() { ++test::Native.forcedPresents; }
void ReleasePixmapDC(void*, void*) { ++test::Native.pixmapDcsReleased; }
void RememberMainWindowPlacement(void*) { ++test::Native.placementsRemembered; }
bool RestoreMainWindowPlacement(void*) {
    ++test::Native.placementsRestored;
    return true;
}
void HideVirtualRootWindow() { ++test::Native.virtualRootHides; }
void MoveVirtualRootToRootRect() { ++test::Native.virtualRootMoves; }
void SendDisplayChangeToMainWindow() { ++test::Native.displayChangesSent; }
void PlaceFullScreenWindowAgain() { ++test::Native.fullScreenPlacements; }
void RefitMaximisedMainWindow() { ++test::Native.maximisedRefits; }
bool PresentLayeredWindow(void* hwnd, xserver::PixmapRecord*) {
    test::Native.layered.push_back(hwnd);
    return !test::Native.blitFails;
}
void StartRefreshPump() { ++test::Native.pumpStarts; }
NativeWindowPair CreateMainWindows(int, uint32_t, int, int) {
    ++test::Native.mainWindows;
    // The addresses of two statics serve as distinct non-null handles. They are the same for each
    // call, so handles can't tell two main windows apart.
    static int window, dc;
    return NativeWindowPair{&window, &dc};
}
void RootFollowsMainWindow(void*) {}
bool NativeWindowVisible(void* hwnd) { return hwnd && test::Native.visible; }
void ResumeMainWindow(void*, bool maximise) { test::Native.resumes.push_back(maximise); }
void StopToolbarHideTimer() { ++test::Native.toolbarHideStops; }
bool MainWindowMayForceFullScreen() { return test::Native.mayForceFullScreen; }
void StartFullScreenAgainTimer(void*, uint32_t milliseconds) {
    test::Native.fullScreenAgainTimers.push_back(milliseconds);
}
void ToolbarForgetShown() { ++test::Native.toolbarShownForgotten; }
void SetRootDCOrigin(void*, int x, int y, int dx, int dy) { test::Native.dcOrigins.push_back({x, y, dx, dy}); }

bool BlitBoxesToDC(void* hdc, const PresentSource& s, const PresentBox* b, int n, int dx, int dy) {
    return test::RecordBlit(hdc, s, b, n, dx, dy);
}

int PrepareD2DSurface(void** surface, D2DSurfaceRequest* request) {
    test::D2DDouble& d = test::Native.d2d;
    // Stored before the client size is written back, so the test sees the request as the caller
    // filled it in.
    d.requests.push_back(*request);
    request->clientWidth = d.clientWidth;
    request->clientHeight = d.clientHeight;
    // A preset failure leaves the surface and the lost mark alone, so the loss is still reported
    // by the next prepare that succeeds.
    if (d.prepareResult != D2DReady && d.prepareResult != D2DNewSurface) return d.prepareResult;
    const bool fresh = !*surface || d.lost;
    *surface = &d;
    d.lost = false;
    return fresh ? D2DNewSurface : D2DReady;
}
void UploadRegionD2D(void*, const PresentSource& source, const PresentBox* b, int n, int dx, int dy) {
    test::Native.d2d.uploadDepths.push_back(source.bitsPerPixel);
    for (int i = 0; i < n; ++i)
        test::Native.d2d.uploads.push_back({b[i].x1 - dx, b[i].y1 - dy, b[i].x2 - dx, b[i].y2 - dy});
}
int PresentD2DSurface(void*, const D2DDrawing& drawing) {
    test::D2DDouble& d = test::Native.d2d;
    d.drawings.push_back(drawing);
    if (d.presentResult == D2DTargetLost) d.lost = true;
    const int result = d.presentResult;
    // A preset result serves one present; the next one succeeds again unless the test sets it
    // anew.
    d.presentResult = D2DPresented;
    return result;
}
bool FillWhiteD2D(void*, const PresentBox* boxes, int count) {
    test::Native.d2d.whiteFills.insert(test::Native.d2d.whiteFills.end(), boxes, boxes + count);
    return true;
}
void ReleaseD2DSurface(void*) {}
void DestroyD2DSurface(void* surface) {
    // Surface pointers lead to the one Native.d2d, so there is nothing to free; null isn't
    // counted.
    if (surface) ++test::Native.d2d.destroyed;
}

}  // namespace kvlc::display

void RefreshFrame() { ++kvlc::display::test::Native.framesRequested; }
