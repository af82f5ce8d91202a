// Win32: what the monitor layout reads of the system, and the layer's members of the settings
// applier's services (the monitor selection check, the full-screen root size).
#define NOMINMAX
#include <windows.h>

#include "display/DisplayServices.h"
#include "display/MonitorLayout.h"
#include "display/MonitorOrder.h"
#include "foundation/util/AppliedSettings.h"
#include "platform/MonitorDpiWin32.h"
#include "shell/SettingsApplier.h"

namespace kvlc::display {

namespace {

using AdjustForDpiProc = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);

bool MonitorDpi(HMONITOR monitor, UINT* x, UINT* y) { return MonitorEffectiveDpi(monitor, x, y); }

MonitorRect FromRect(const RECT& r) { return MonitorRect{r.left, r.top, r.right, r.bottom}; }

// Appends one entry per monitor, readable or not. Dropping an unreadable one would shift the
// numbers of those after it, and the bits of a layout's monitor mask count by that numbering.
BOOL CALLBACK ReadMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    auto* list = reinterpret_cast<std::vector<MonitorReading>*>(data);
    MonitorReading m;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    m.readable = GetMonitorInfoW(monitor, &info) != FALSE;
    if (m.readable) {
        m.monitor = FromRect(info.rcMonitor);
        m.work = FromRect(info.rcWork);
        m.flags = int32_t(info.dwFlags);
        UINT x = 0, y = 0;
        // When the DPI cannot be read, dpiX and dpiY keep their 0, which stands for unknown.
        if (MonitorDpi(monitor, &x, &y)) m.dpiX = int32_t(x), m.dpiY = int32_t(y);
    }
    list->push_back(m);
    return TRUE;
}

void Enumerate(std::vector<MonitorReading>* monitors) {
    monitors->clear();
    // ReadMonitor ignores its DC and rectangle arguments because the ordered enumeration passes
    // null for both.
    EnumMonitorsOrdered(nullptr, reinterpret_cast<void*>(ReadMonitor), reinterpret_cast<intptr_t>(monitors));
}

void ScreenDpi(int32_t* x, int32_t* y) {
    HDC dc = GetDC(nullptr);
    // Without a screen DC the outputs stay untouched, so the caller must set its defaults before
    // the call.
    if (!dc) return;
    *x = GetDeviceCaps(dc, LOGPIXELSX);
    *y = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
}

void PrimaryScreen(MonitorRect* monitor, MonitorRect* work) {
    *monitor = MonitorRect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    RECT r{};
    *work = SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0) ? FromRect(r) : *monitor;
}

// Grows an empty rectangle by the frame and reads the metrics from the result. The border is half
// the growth in width, and the caption is what the height grew beyond the width. A result of -8,
// -31, 8, 8 is 16 wide and 39 high, giving border 8 and caption 23.
void FrameMetrics(uint32_t style, const MonitorRect& nearest, int32_t* border, int32_t* caption) {
    RECT r{0, 0, 0, 0};
    const DWORD s = style & ~DWORD(WS_MINIMIZE);
    const auto forDpi = reinterpret_cast<AdjustForDpiProc>(DpiState.adjustWindowRectExForDpi);
    const RECT box{nearest.left, nearest.top, nearest.right, nearest.bottom};
    UINT x = 0, y = 0;
    // The per-DPI function needs both its entry point and the monitor's DPI. If either is missing
    // or the call fails, AdjustWindowRect fills the still empty rectangle without regard to the
    // monitor.
    if (!(forDpi && MonitorDpi(MonitorFromRect(&box, MONITOR_DEFAULTTONEAREST), &x, &y) && forDpi(&r, s, FALSE, 0, x)))
        AdjustWindowRect(&r, s, FALSE);
    *border = (r.right - r.left) >> 1;
    *caption = (r.bottom - r.top) - (r.right - r.left);
}

void FullScreenRootSize(int32_t* width, int32_t* height) {
    // A width of 0 or less means the root geometry has not been computed yet, so the layout is
    // built on demand before the sizes are read.
    if (RootGeometry.fsRootWidth <= 0) UpdateMonitorLayout();
    *width = RootGeometry.fsRootWidth;
    *height = RootGeometry.fsRootHeight;
}

}  // namespace

bool MonitorEffectiveDpi(void* monitor, uint32_t* x, uint32_t* y) {
    UINT dx = 0, dy = 0;
    // The outputs are written on success only; ReadMonitor relies on this for its unknown value.
    if (!kvlc::platform::MonitorEffectiveDpiWin32(static_cast<HMONITOR>(monitor), &dx, &dy)) return false;
    *x = dx;
    *y = dy;
    return true;
}

void InstallMonitorPlatform() {
    MonitorPlatformHooks hooks = GetMonitorPlatformHooks();
    hooks.enumerate = Enumerate;
    hooks.screenDpi = ScreenDpi;
    hooks.primaryScreen = PrimaryScreen;
    hooks.frameMetrics = FrameMetrics;
    SetMonitorPlatformHooks(hooks);
    // Starts from the current services because the setter takes a whole set; a fresh one would
    // drop the members installed elsewhere.
    SettingsApplierServices services = GetSettingsApplierServices();
    services.checkMonitorConfiguration = CheckMonitorConfiguration;
    services.fullScreenStateKey = FullScreenStateKey;
    services.saveFullScreenState = SaveFullScreenState;
    services.fullScreenRootSize = FullScreenRootSize;
    SetSettingsApplierServices(services);
}

}  // namespace kvlc::display
