// Win32: what the transfers need of the window layer, declared under its names and defined once by
// it (display/PrintData.cpp, display/PresenterWin32.cpp, display/TopLevelFocus.cpp).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

namespace kvlc::display {

// The class of data about to be printed: 0 other binary data, 1 text, 2 PostScript, 3 Encapsulated
// PostScript, 4 GIF image. Any thread.
int ClassifyPrintData(const uint8_t* data, uint32_t length);
// The presenter's description of a pixmap's rows for GDI, one process-wide buffer rebuilt by every
// call. Notifier thread only.
BITMAPINFO* MakePixmapBitmapInfo(int width, int height, int depth, int bitsPerPixel, const uint32_t* colormap);
// Reports a native focus change of the X window of `hwnd`: kind 1 focus in, 2 focus out, `extra` 0
// for both. GUI thread.
void NotifyXWindowFocus(void* hwnd, int32_t kind, int32_t extra);

}  // namespace kvlc::display
