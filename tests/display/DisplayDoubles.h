// Doubles of the display layer's Win32 side for portable tests: they record what the portable
// code asks for (refreshes scheduled, main windows made, boxes transferred). Test thread only.
#pragma once

#include "display/DisplayNative.h"

#include <vector>

namespace kvlc::display::test {

struct NativeRecord {
    int refreshes = 0;
    int pumpStarts = 0;
    int mainWindows = 0;
    bool visible = true;
    bool blitFails = false;
    std::vector<PresentBox> blits;  // destination boxes
    int framesRequested = 0;        // RefreshFrame
    int monitorUpdates = 0;         // UpdateMonitorLayout
};
extern NativeRecord Native;

// The recording blitter (copies nothing).
bool RecordBlit(void* hdc, const PresentSource& source, const PresentBox* boxes, int count, int dx, int dy);

}  // namespace kvlc::display::test
