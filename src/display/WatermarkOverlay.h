// The watermark's overlay: a transparent layered child window over a top-level X window (the root
// in single-window mode) in which the capture code draws the watermark. Made on demand, gone with
// the window's mapping or native window. Notifier thread only. Neutral header; Win32 definitions.
#pragma once

#include "xserver/Window.h"

namespace kvlc::display {

// The overlay of the X window of a native window (the root for the main window in single-window
// mode), made when missing; null for a native window without an X window and for a top-level that
// is not mapped (whose overlay is destroyed then).
void* GetOverlayWindow(void* hwnd);
// Repaints a window's overlay (when it has one) and lets the capture code draw it again, which
// makes the overlay when missing.
void RefreshWatermark(kvlc::xserver::WindowRecord* window);
// Destroys a window's overlay, when it has one.
void DestroyOverlayWindow(kvlc::xserver::WindowRecord* window);

}  // namespace kvlc::display

// The capture code's: draws the watermark into the overlay of a native window.
void UpdateWatermarkOverlay(void* hwnd);
