// Doubles of the display layer's Win32 side for portable tests: they record what the portable
// code asks for (refreshes scheduled, main windows made, boxes transferred). Test thread only.
#pragma once

#include "display/DisplayNative.h"
#include "display/MonitorLayout.h"

#include <vector>

namespace kvlc::display::test {

// The Direct2D road: one surface for every window; results to return, what was asked.
struct D2DDouble {
    int prepareResult = D2DReady;      // D2DReady: new for a window without a surface, then ready
    int presentResult = D2DPresented;  // for the next present only
    bool lost = false;                 // the target was lost: the next prepare makes a new surface
    int32_t clientWidth = 0, clientHeight = 0;
    std::vector<D2DSurfaceRequest> requests;
    std::vector<PresentBox> uploads;  // destination boxes
    std::vector<int> uploadDepths;    // bits per pixel of each upload
    std::vector<D2DDrawing> drawings;
    std::vector<PresentBox> whiteFills;  // FillWhiteD2D: the boxes filled
    int destroyed = 0;
};

struct NativeRecord {
    int refreshes = 0;
    int forcedPresents = 0;
    int pumpStarts = 0;
    int mainWindows = 0;
    bool visible = true;
    bool blitFails = false;
    std::vector<PresentBox> blits;  // destination boxes
    std::vector<void*> blitDcs;     // the DC of each transfer
    std::vector<void*> layered;     // PresentLayeredWindow: the window
    int pixmapDcsReleased = 0;      // ReleasePixmapDC
    int placementsRemembered = 0, placementsRestored = 0, virtualRootHides = 0, fullScreenPlacements = 0;
    int virtualRootMoves = 0, displayChangesSent = 0;
    int maximisedRefits = 0;            // RefitMaximisedMainWindow
    int framesRequested = 0;            // RefreshFrame
    int monitorEnumerations = 0;        // the monitor enumerator
    std::vector<PresentBox> dcOrigins;  // SetRootDCOrigin: x, y, dx, dy
    std::vector<bool> resumes;          // ResumeMainWindow: maximise
    // The full-screen bar and timers: hide timer 7 stopped, full screen may be forced (answer),
    // timer 16 started (its milliseconds), the bar's shown mark forgotten.
    int toolbarHideStops = 0;
    bool mayForceFullScreen = false;
    std::vector<uint32_t> fullScreenAgainTimers;
    int toolbarShownForgotten = 0;
    D2DDouble d2d;
};
extern NativeRecord Native;

// Installs an enumerator of these monitors (screen at 96 DPI, primary screen 1024x768 with a
// 740-pixel work area, frames of border 8 and caption 23).
void InstallMonitors(std::vector<MonitorReading> monitors);

// The recording blitter (copies nothing).
bool RecordBlit(void* hdc, const PresentSource& source, const PresentBox* boxes, int count, int dx, int dy);

}  // namespace kvlc::display::test
