// The main window's decisions that need no window: its placement at creation, the suspend
// permission, the caption and its sharing prefix, the status icon of a load, the scroll position of
// a scroll message and the aspect size. Portable; notifier thread, no locks. Neutral header; the
// window itself lives in MainWindowWin32.cpp.
#pragma once

#include "display/MonitorLayout.h"

#include <cstdint>
#include <string>
#include <vector>

struct WindowGeometry;

namespace kvlc::display {

// Show commands as the system numbers them.
enum : int32_t { kShowNormal = 1, kShowMinimized = 2, kShowMaximized = 3 };

// The main window's placement at creation (single-window mode, not full screen): the show command,
// the normal rectangle in workspace coordinates and, for a maximised one, its position.
struct MainPlacement {
    int32_t showCommand = kShowNormal;
    MonitorRect normal;
    bool hasMaxPosition = false;
    int32_t maxX = 0, maxY = 0;
    char placementCase = 'C';  // 'A' new, 'B' saved geometry, 'C' the geometry's own
};
// Chooses the placement for an X root of (rootWidth, rootHeight) from the root geometry, the saved
// geometry and the settings; border and caption are the frame of the geometry's window style,
// monitorWork the work area of the monitor nearest the window rectangle's origin. Updates
// RootGeometry's window sizes and rectangle and consumes `needMaximize` and `firstPlacement` as
// the placement does; firstOut tells whether this placement counts as the first one.
MainPlacement ComputeMainPlacement(int32_t rootWidth, int32_t rootHeight, const WindowGeometry& saved, int32_t border,
                                   int32_t caption, const MonitorRect& monitorWork, bool* firstOut);

// Recomputes MainWindowState.suspendAllowed from "EnableSuspendResume", "SuspendResumeAllowed" and
// the viewer flag.
void UpdateSuspendPermission();

// The caption's prefix for the sharing state, role and sharing user's name (empty when not shared
// and not a viewer), the caption and the toolbar text built from it.
std::string SharingPrefix(int32_t sharingState, int32_t sharingRole, bool viewer, const std::string& userName);
std::string CaptionWithPrefix(const std::string& prefix, const std::string& title);
std::string ToolbarTextWithPrefix(const std::string& prefix, const std::string& toolbarTitle);

// The status icon's resource for a load in percent (410 to 414).
int32_t StatusIconForLoad(double load);

// One scroll bar's state as the system reports it.
struct ScrollState {
    int32_t min = 0, max = 0, page = 0, pos = 0, trackPos = 0;
};
// Scroll codes as the system numbers them, and the auto-scroll markers of a line step's lParam.
enum : int32_t {
    kScrollLineUp = 0,
    kScrollLineDown = 1,
    kScrollPageUp = 2,
    kScrollPageDown = 3,
    kScrollThumbTrack = 5,
    kScrollTop = 6,
    kScrollBottom = 7
};
enum : int32_t { kMarkRight = 1, kMarkLeft = 2, kMarkUp = 3, kMarkDown = 4 };
// The new position of a scroll message (code, lParam) on a bar, clamped to 0 .. max - page + 1.
int32_t ScrollTarget(const ScrollState& bar, int32_t code, int64_t lParam);
// Scroll range and page of one bar for a root extent and a client extent (scaled by the inverse
// scale) in the given scroll-bar style; barThickness is the other bar's thickness (style 1).
ScrollState ScrollRange(int32_t rootExtent, int32_t clientExtent, double inverseScale, int32_t style,
                        int32_t barThickness, int32_t position);

// The largest size of the window's proportions (windowWidth / windowHeight) within a work area of
// W x H; 0, 0 for an empty window size.
void AspectSizeIn(int32_t workWidth, int32_t workHeight, int32_t windowWidth, int32_t windowHeight, int32_t* width,
                  int32_t* height);

// A resize of the main window that keeps the root's proportions (scaling mode 1 with
// "AspectRatio"): the requested rectangle (left, top, width, height) against the window's current
// one, for a frame of border width and caption height. State 1 is a resize about to start, 2 the
// width following the height, 3 the height following the width; the state after the request is
// returned. A moved left (top) edge keeps the right (bottom) one; the result stays inside the
// virtual screen, the other side following a cut one.
struct AspectRequest {
    int32_t x = 0, y = 0, width = 0, height = 0;
};
int32_t FollowRootAspect(int32_t state, const MonitorRect& current, AspectRequest* request, int32_t border,
                         int32_t caption, const MonitorRect& virtualScreen);

// Edge scrolling: whether a pointer (client coordinates) is in scrolling position for an edge and
// the step in root pixels (at least 1). With the auto-scroll marker the step grows with the
// distance from the marker's centre (cx, cy); without it the pointer must lie in the 30-pixel band
// inside the edge. A client extent of 0 never scrolls.
enum class ScrollEdge { Right, Left, Top, Bottom };
bool EdgeScrollStepAt(ScrollEdge edge, bool marker, int32_t px, int32_t py, int32_t cx, int32_t cy,
                      const MonitorRect& client, int32_t rootWidth, int32_t rootHeight, int32_t* step);

// The root of screen 0 as the main window's Win32 side sees it: its id and size (0 without one).
uint32_t RootWindowId();
int32_t RootWidth();
int32_t RootHeight();
// What the system asks to repaint, in root coordinates (x1, y1, x2, y2 each): present damage for
// the next frame, and an expose of the boxes to the server.
void PaintRootBoxes(const int32_t (*boxes)[4], int count);
// The edge scroll of a pointer held beyond the client area: on each axis whose edge the pointer
// (client coordinates) has passed further than the reference point (`refX`, `refY`), the reference
// takes the pointer and one line step is asked for, lParam = distance beyond the edge (at most
// 0xFFFF) x 65536 + its mark. Returns the number of steps written (0 to 2).
struct LineStep {
    bool vertical = false;
    int32_t code = 0;  // kScrollLineUp or kScrollLineDown
    int64_t lParam = 0;
};
int EdgeLineSteps(int32_t px, int32_t py, const MonitorRect& client, int32_t* refX, int32_t* refY, LineStep steps[2]);

// Pointer motion of a native window (the main window, an X window or null): a client position in
// single-window mode, a position relative to the root's rectangle in the multiple-window modes.
// PointerMotionTarget runs the edge scroll of the given window (single-window mode), keeps the
// last pointer position and the cursor under the pointer, and gives the root position to send;
// false when nothing is sent (no root, or beyond the root's size). SendPointerMotion sends it.
bool PointerMotionTarget(int32_t x, int32_t y, void* window, int32_t* rootX, int32_t* rootY);
void SendPointerMotion(int32_t x, int32_t y, void* window);
// The display layer's mark that the client itself changes native windows (the window procedures
// ignore what that causes).
void SetServerChangeFlag(int32_t value);

// The root follows the main window's client area (single window, scaling mode 2, not switching
// full screen): the root sizes and RootRect take (width, height), raised to the limits while the
// root is held at its minimum; a report with "root single" and "root full screen" goes to the
// server and the root is resized. False when nothing changed.
bool ApplyRootFollowSize(int32_t width, int32_t height);

// Full screen chosen from the menu after a windowed start: the single-window root, the full-screen
// root (RootRect takes its size; in scaling mode 1 with "ScaledFullScreen" the size of "Width" and
// "Height", which is remembered, else the remembered one, else the single-window root), the
// full-screen state "on" and, when given, the monitors (kept as reported) go to the server. Nothing
// without the root.
void ReportFullScreenFromMenu(const std::vector<DesktopMonitor>* monitors);

// Calls that other threads of this process hand to the main window (WM_USER+25): the sender
// registers the callback and its data and posts the returned token as lParam; the main window
// runs the entry of a token once (RunWindowCall: false for an unknown token, which runs nothing).
// Tokens are random 64-bit values, never 0. Any thread.
uint64_t RegisterWindowCall(void (*callback)(void* data), void* data);
bool RunWindowCall(uint64_t token);

// Win32: builds a pending output description on the thread that owns the display (the main
// window's): at once on that thread, else posted to the main window as a call. Any thread.
void RequestDisplayOutputRebuild();

// What the main window does when Windows asks whether the session may end (WM_QUERYENDSESSION):
// logOff is ENDSESSION_LOGOFF in lParam, shutdown an lParam of 0; action is "ActionOnShutdown".
struct ShutdownAnswer {
    enum Kind { Suspend, EndLocally, ClosePolicy } kind = ClosePolicy;
    bool notice = false;  // the session-ending notice goes to the server first
};
ShutdownAnswer AnswerQueryEndSession(bool shutdown, bool logOff, int32_t action, bool suspendOnReboot,
                                     bool suspendOnLogoff);

// Writes an integer setting into the settings store only (not the user's file).
void StoreSettingInt(const char* key, int32_t value);

// Win32: the Windows active-window tracking for focus-follows-mouse (saved value on restore).
void ApplyFocusFollowsMouse(bool restore);

}  // namespace kvlc::display
