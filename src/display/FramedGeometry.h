// What a top-level's own native size and place changes ask beyond passing them to X: its size
// hints applied to the native window (at once after a change, after a short pause at the end of a
// move or size loop) and the panning of the focused window at the edges of the work areas.
//
// Portable; notifier thread only. The native side is reached through the top-level seam; the
// hints' resize runs with hostFlags bit 0 set (the window procedure reports nothing), the panning
// slide without it (the user's change, passed to X like a drag). Native calls may run batches:
// records are looked up again by id after them. Neutral header.
#pragma once

#include "display/MonitorLayout.h"
#include "xserver/Window.h"

#include <cstdint>

namespace kvlc::display {

namespace xs = kvlc::xserver;

// The window's size hints applied to an X size: 1 when they leave it as it is; else hostFlags
// bit 25 (size pending) is set and the native window takes the framed size of the corrected
// size (no move, activation or z-order change); 0.
int ApplySizeHintsToHwnd(xs::WindowRecord* window, int32_t width, int32_t height);
// The pause after a move or size loop of a window with WM_NORMAL_HINTS ended: its client size
// goes through the hints and the result is committed to the X window (and reported).
void SettleFramedSize(xs::WindowRecord* window);

// Native mode, after a window's geometry was reported: its window state (nativeFlags bits 0-1)
// follows its native window: 3 while iconic, 1 while shown (an iconic owner shown again restores
// its transients), 0 once hidden unless it is not realized, or a transient kept iconic with its
// owner. Nothing while transients are being minimised with their owner.
void TrackWmState(xs::WindowRecord* window);

// Whether a pointer at a desktop point over `window`'s native window (null: a native window
// without an X window) may pan: "Panning" on, the window's WM_CLASS not "RAIL…", the point on the
// one-pixel edge band of the work areas.
bool PanningEdgeAt(const xs::WindowRecord* window, int32_t x, int32_t y);
// The slide of a window rectangle (left, top, right, bottom) for a pointer at (x, y) on the edge
// of the work area `work`: a window sticking out past the edge the pointer is on slides back by
// the overhang, at most a quarter of the work area's height (horizontally) or width (vertically).
// False when nothing slides; else the new left and top.
bool PanSlide(const MonitorRect& work, int32_t x, int32_t y, const int32_t rect[4], int32_t* left, int32_t* top);
// Slides a native window that is neither zoomed nor iconic as PanSlide says for the work area of
// the monitor that holds the point; the time of the last slide is kept.
void PanWindowAtEdge(void* hwnd, int32_t x, int32_t y);
// timeGetTime of the last slide (0: none yet).
extern uint32_t LastPanTime;

}  // namespace kvlc::display
