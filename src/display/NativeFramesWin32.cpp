// Win32: the frame sizes of native top-levels and their size limits.
#define NOMINMAX
#include <windows.h>

#include "display/NativeFrames.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"

namespace kvlc::display {

namespace {

using AdjustForDpiProc = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
using DpiForWindowProc = UINT(WINAPI*)(HWND);

// Grows `r` at the DPI of the window, else of the monitor nearest `r`, where per-monitor DPI is in
// use; otherwise at the system's.
void AdjustAtDpi(HWND hwnd, RECT* r, DWORD style, DWORD exStyle, bool monitorFallback) {
    // These pointers may be null, in which case the grown rectangle comes from AdjustWindowRectEx
    // at the end.
    const auto forDpi = reinterpret_cast<AdjustForDpiProc>(DpiState.adjustWindowRectExForDpi);
    const auto dpiForWindow = reinterpret_cast<DpiForWindowProc>(DpiState.getDpiForWindow);
    if (forDpi) {
        // A DPI of 0 stands for unknown: no window, no lookup function, or a lookup that gave
        // nothing. Only then is the monitor asked, and only if the caller allows it.
        UINT dpi = hwnd && dpiForWindow ? dpiForWindow(hwnd) : 0;
        if (!dpi && monitorFallback) {
            uint32_t x = 0, y = 0;
            // Only the horizontal DPI is used, because the frame call takes a single value.
            if (MonitorEffectiveDpi(MonitorFromRect(r, MONITOR_DEFAULTTONEAREST), &x, &y)) dpi = x;
        }
        // A failed per-DPI call falls through to the system-wide calculation, so the caller gets a
        // grown rectangle either way.
        if (dpi && forDpi(r, style, FALSE, exStyle, dpi)) return;
    }
    AdjustWindowRectEx(r, style, FALSE, exStyle);
}

void AdjustFrameRect(void* hwnd, MonitorRect* rect, uint32_t style, uint32_t exStyle) {
    RECT r{rect->left, rect->top, rect->right, rect->bottom};
    AdjustAtDpi(static_cast<HWND>(hwnd), &r, style, exStyle, true);
    *rect = MonitorRect{r.left, r.top, r.right, r.bottom};
}

uint32_t WindowStyle(void* hwnd) { return uint32_t(GetWindowLongW(static_cast<HWND>(hwnd), GWL_STYLE)); }

int32_t CascadeStep() { return GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYCAPTION); }

int32_t FrameWidth() { return GetSystemMetrics(SM_CXFRAME); }

bool AdjustFrameRectAtDpi(MonitorRect* rect, uint32_t style, uint32_t exStyle, uint32_t dpi) {
    const auto forDpi = reinterpret_cast<AdjustForDpiProc>(DpiState.adjustWindowRectExForDpi);
    RECT r{rect->left, rect->top, rect->right, rect->bottom};
    // On failure `rect` keeps its old values, since the work is done on the copy `r`.
    if (!forDpi || !forDpi(&r, style, FALSE, exStyle, dpi)) return false;
    *rect = MonitorRect{r.left, r.top, r.right, r.bottom};
    return true;
}

}  // namespace

void InstallNativeFrames() {
    NativeFrameHooks hooks = GetNativeFrameHooks();
    hooks.adjustFrameRect = AdjustFrameRect;
    hooks.windowStyle = WindowStyle;
    hooks.cascadeStep = CascadeStep;
    hooks.frameWidth = FrameWidth;
    hooks.adjustFrameRectAtDpi = AdjustFrameRectAtDpi;
    SetNativeFrameHooks(hooks);
}

// Grows an empty rectangle, so that what comes back is the frame alone. If it grows to left -8,
// top -31, right 8, bottom 8, the width 16 gives a border of 8, and the height 39 less 16 gives a
// caption of 23.
void NativeFrameMetrics(void* hwnd, int32_t* border, int32_t* caption) {
    const HWND h = static_cast<HWND>(hwnd);
    RECT r{0, 0, 0, 0};
    const DWORD style = DWORD(GetWindowLongW(h, GWL_STYLE)) & ~DWORD(WS_MINIMIZE);
    // The monitor fallback is off because an empty rectangle at the origin says nothing about
    // where the window is.
    AdjustAtDpi(DpiState.getDpiForWindow ? h : nullptr, &r, style, DWORD(GetWindowLongW(h, GWL_EXSTYLE)), false);
    *border = (r.right - r.left) / 2;
    *caption = (r.bottom - r.top) - (r.right - r.left);
}

void FillNativeMinMaxInfo(xs::WindowRecord* window, void* minMaxInfo) {
    const HWND hwnd = static_cast<HWND>(window->hwnd);
    if (!hwnd || !minMaxInfo) return;
    MinMaxContext c;
    NativeFrameMetrics(hwnd, &c.border, &c.caption);
    c.maximised = IsZoomed(hwnd);
    c.hidden = !IsWindowVisible(hwnd);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // With no monitors in this layout the system is not asked, and `monitorKnown` and `monitor`
    // keep their defaults.
    if (!MonitorLayouts[1].monitors.empty() &&
        GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info)) {
        c.monitorKnown = true;
        c.monitor = MonitorRect{info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom};
    }
    RECT work{};
    // SPI_GETWORKAREA reports the primary monitor's work area, whichever monitor the window is on.
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
        c.work = MonitorRect{work.left, work.top, work.right, work.bottom};
    auto* m = static_cast<MINMAXINFO*>(minMaxInfo);
    // The values already in the structure go in as the starting point for FillMinMaxInfo.
    // `ptReserved` is passed in too but is not written back below.
    MinMaxSizes sizes{{m->ptReserved.x, m->ptReserved.y},
                      {m->ptMaxSize.x, m->ptMaxSize.y},
                      {m->ptMaxPosition.x, m->ptMaxPosition.y},
                      {m->ptMinTrackSize.x, m->ptMinTrackSize.y},
                      {m->ptMaxTrackSize.x, m->ptMaxTrackSize.y}};
    const bool dropMaximise = FillMinMaxInfo(window, &sizes, c);
    m->ptMaxSize = POINT{sizes.maxSize.x, sizes.maxSize.y};
    m->ptMaxPosition = POINT{sizes.maxPosition.x, sizes.maxPosition.y};
    m->ptMinTrackSize = POINT{sizes.minTrackSize.x, sizes.minTrackSize.y};
    m->ptMaxTrackSize = POINT{sizes.maxTrackSize.x, sizes.maxTrackSize.y};
    // The style is read again here so that only the maximise box bit changes.
    if (dropMaximise) SetWindowLongW(hwnd, GWL_STYLE, GetWindowLongW(hwnd, GWL_STYLE) & ~LONG(WS_MAXIMIZEBOX));
}

}  // namespace kvlc::display
