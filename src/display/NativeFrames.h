// Native frames and placement of X top-levels: the window style their decorations ask for, the
// frame grown around a client rectangle, and the desktop rectangle of a window (frame corner,
// cascading, fitting into the work areas, the overdraw limit).
//
// The arithmetic is portable; the frame sizes come from the system through `NativeFrameHooks`, a
// run-time seam (set replaces the whole set; the Win32 installer sets its members over the current
// set; a null member leaves a rectangle as it is and reads a style or a step as 0). Notifier thread
// only, no locks. Neutral header.
#pragma once

#include "display/MonitorLayout.h"
#include "xserver/Window.h"

#include <cstdint>

namespace kvlc::display {

namespace xs = kvlc::xserver;

// Window styles (their Win32 values).
constexpr uint32_t kStyleCaption = 0x00C00000u, kStyleBorder = 0x00800000u, kStyleSysMenu = 0x00080000u,
                   kStyleThickFrame = 0x00040000u, kStyleMinimizeBox = 0x00020000u, kStyleMinimize = 0x20000000u,
                   kStyleMaximize = 0x01000000u;

struct NativeFrameHooks {
    // Grows a client rectangle (desktop coordinates) to the window rectangle of the style: at the
    // DPI of `hwnd`, else of the monitor nearest the rectangle, where per-monitor DPI is in use.
    void (*adjustFrameRect)(void* hwnd, MonitorRect* rect, uint32_t style, uint32_t exStyle) = nullptr;
    // The current style of a native window.
    uint32_t (*windowStyle)(void* hwnd) = nullptr;
    // SM_CYFRAME + SM_CYCAPTION.
    int32_t (*cascadeStep)() = nullptr;
    // SM_CXFRAME.
    int32_t (*frameWidth)() = nullptr;
    // Grows a rectangle to the window rectangle of the style at `dpi` (AdjustWindowRectExForDpi,
    // no menu); false when the system lacks per-DPI frames or they are off.
    bool (*adjustFrameRectAtDpi)(MonitorRect* rect, uint32_t style, uint32_t exStyle, uint32_t dpi) = nullptr;
};
void SetNativeFrameHooks(const NativeFrameHooks& hooks);
NativeFrameHooks GetNativeFrameHooks();
// Win32: the system's frame sizes.
void InstallNativeFrames();
// Win32: border width and caption height of a native window's frame (its style without
// WS_MINIMIZE, at its DPI where per-monitor DPI is in use).
void NativeFrameMetrics(void* hwnd, int32_t* border, int32_t* caption);
// Win32: WM_GETMINMAXINFO of a framed window (`minMaxInfo` a MINMAXINFO) from its size hints;
// removes the maximise box when the minimum size fills the work area.
void FillNativeMinMaxInfo(xs::WindowRecord* window, void* minMaxInfo);

// Placement state: the placement-corner choice word (all bits set; 0 while a group of windows is
// re-created, so that the frame's own corner is used). The cascade position is the monitor
// layout's new-window offset (RootAreas), which every layout computation resets.
struct PlacementRecord {
    uint32_t cornerChoice = 0xFFFFFFFFu;
};
extern PlacementRecord Placement;
// The multiple-window layout's visible offset of a root whose corner no work area shows (root
// coordinates); (0, 0) and false when the corner is visible.
bool PlacementOrigin(int32_t* x, int32_t* y);
// The cascade restarts at the placement origin: the last top-level went away, the window mode
// changed, or the server was reset.
void ResetCascadePosition();
// Set by the ConfigureWindow handler while it applies a configuration from the server, with the
// value mask it applies (all ones outside a configuration).
extern bool ServerConfigureActive;
extern uint32_t ServerConfigureMask;

// The style of a framed window from its type and Motif hints; `closeLeftOut` (may be null) tells
// whether the hints leave out the close function.
uint32_t HostStyleForWindow(const xs::WindowRecord* window, bool* closeLeftOut);
// Grows a client rectangle (root coordinates moved by the root origin) to the window rectangle.
void AdjustFrameRectForDpi(const xs::WindowRecord* window, MonitorRect* rect, uint32_t style, uint32_t exStyle);

struct HostRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const HostRect&) const = default;
};
// The desktop rectangle of a top-level whose outer box in root coordinates is (x, y, width,
// height). Clears the window's initial-placement bit when it applies to the window's kind.
HostRect XToHostRect(xs::WindowRecord* window, int32_t x, int32_t y, int32_t width, int32_t height);
// Moves (and narrows) a desktop rectangle into the work area that needs the least movement.
void FitRectToMonitor(HostRect* rect);
// A framed top-level's X rectangle (outer corner in root coordinates, inside size) whose frame
// (SM_CXFRAME beside and below, SM_CYFRAME + SM_CYCAPTION above) is fitted to the nearest monitor
// ("FitWindowToDisplay"), else kept within the root's size times "MaxWindowOverdraw".
void FitFramedRect(const xs::WindowRecord* window, int* x, int* y, int* width, int* height);

// Restores the placement state (tests).
void NativeFramesResetForTest();

}  // namespace kvlc::display
