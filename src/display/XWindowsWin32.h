// Win32: the window procedures of the X windows' native windows ("Orvane X Window" and "Orvane
// Native X Window"). Notifier thread only.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kvlc::display {

LRESULT CALLBACK XWindowWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK NativeXWindowWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The X window id a native window of this process holds (not the main window's), or 0.
uint32_t XWindowIdOfHwnd(void* hwnd);

}  // namespace kvlc::display
