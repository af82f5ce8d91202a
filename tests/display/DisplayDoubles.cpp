#include "DisplayDoubles.h"

namespace kvlc::display {

namespace test {
NativeRecord Native;

bool RecordBlit(void*, const PresentSource&, const PresentBox* boxes, int count, int dx, int dy) {
    for (int i = 0; i < count; ++i)
        Native.blits.push_back(PresentBox{boxes[i].x1 - dx, boxes[i].y1 - dy, boxes[i].x2 - dx, boxes[i].y2 - dy});
    return !Native.blitFails;
}
}  // namespace test

void ScheduleRefresh() { ++test::Native.refreshes; }
void StartRefreshPump() { ++test::Native.pumpStarts; }
NativeWindowPair CreateMainWindows(int, uint32_t, int, int) {
    ++test::Native.mainWindows;
    static int window, dc;
    return NativeWindowPair{&window, &dc};
}
bool NativeWindowVisible(void* hwnd) { return hwnd && test::Native.visible; }
bool BlitBoxesToDC(void* hdc, const PresentSource& s, const PresentBox* b, int n, int dx, int dy) {
    return test::RecordBlit(hdc, s, b, n, dx, dy);
}

}  // namespace kvlc::display

void RefreshFrame() { ++kvlc::display::test::Native.framesRequested; }
void UpdateMonitorLayout() { ++kvlc::display::test::Native.monitorUpdates; }
