// Colormaps as palettes: the colormap messages (9 install, 61 create, 62 store colours), the
// palette of a colormap and the colormap of a window. Each handler takes the message body and its
// length and returns 0 or an X error code; a body shorter than its fixed fields answers BadLength.
// Portable; notifier thread only.
#pragma once

#include "display/PaletteNative.h"
#include "xserver/Colormap.h"
#include "xserver/Window.h"

#include <cstdint>

namespace kvlc::display {

namespace xs = kvlc::xserver;

uint8_t HandleInstallColormap(const uint8_t* body, uint32_t length);  // 9
uint8_t HandleCreateColormap(const uint8_t* body, uint32_t length);   // 61
// Cells past 255 are dropped with a log line.
uint8_t HandleStoreColors(const uint8_t* body, uint32_t length);  // 62

// The colormap's palette, made on first use and loaded again after changes; null for null or
// when it cannot be made.
void* GetColormapPalette(xs::ColormapRecord* colormap);
// The colormap of the window's nearest ancestor-or-self with an optional part, or null (input-only
// windows, no colormap).
xs::ColormapRecord* WindowColormap(xs::WindowRecord* window);
void* GetWindowPalette(xs::WindowRecord* window);
// The palette of the colormap installed last (message 9) while that colormap exists; null for none.
void* InstalledColormapPalette();

// The colormap whose repaint is pending (0: none) and its timer.
struct ColormapRepaintRecord {
    uint32_t colormap = 0;
    uint32_t timer = 0;
};
extern ColormapRepaintRecord PendingColormapRepaint;
constexpr uint32_t ColormapRepaintDelay = 25;  // milliseconds

}  // namespace kvlc::display
