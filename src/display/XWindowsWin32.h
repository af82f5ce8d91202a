// Win32: the window procedures of the X windows' native windows ("Orvane X Window" and "Orvane
// Native X Window"). Notifier thread only.
#pragma once

#include <windows.h>

#include "xserver/Region.h"

#include <cstdint>

namespace kvlc::display {

LRESULT CALLBACK XWindowWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK NativeXWindowWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Replaces the region's contents by the GDI region's boxes (unsorted boxes normalised); false,
// with the region empty, when the region data could not be read or memory ran out.
bool RegionFromHrgn(void* hrgn, xserver::Region* region);
// A visible dialog ("#32770") of this process; the enumeration visitor that brings the first one
// to the foreground (and stops).
bool IsOwnDialogWindow(HWND hwnd);
BOOL CALLBACK ActivateOwnDialog(HWND hwnd, LPARAM unused);
// The X window id a native window of this process holds (not the main window's), or 0.
uint32_t XWindowIdOfHwnd(void* hwnd);
// The first native window from `hwnd` on in `direction` (GW_HWNDPREV up, GW_HWNDNEXT down) that
// belongs to an X window other than the root, or null.
HWND NextXWindowHwnd(HWND hwnd, UINT direction);
// Where a touch pointer is on the desktop, when touch input goes to X ("XInput" and
// "SendTouchEventsToX" on) and the system knows the pointer.
bool TouchPointPosition(uint32_t pointerId, int32_t* x, int32_t* y);
// A native mouse message (or one of the wheel and extra-button codes) of an X window to the
// desktop's input state, at root coordinates; a press on a native frame goes with its release.
void ForwardMouseMessage(void* hwnd, uint32_t code, int32_t x, int32_t y);
// Where a backdrop window (the "X-Root" window, a desktop window) goes in the z-order: after the
// lowest visible window that covers less than the virtual screen (or any other program's window of
// full size but the system's desktop), HWND_BOTTOM when none, null when the backdrop is in place
// already or one of ours below it is being moved by the layer.
HWND FirstCoveringHwnd(HWND hwnd);
// The "X-Root" backdrop window, or null.
void* BackdropHwnd();
// The owner window's messages before the X window procedure's (which it goes on to): its place
// just above the system's desktop, and a taskbar activation that restores the X stacking.
void DesktopOwnerMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The "Orvane Virtual Root Window" procedure: paints the root, passes mouse input to the X
// window procedure.
LRESULT CALLBACK VirtualRootWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace kvlc::display
