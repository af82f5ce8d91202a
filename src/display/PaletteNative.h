// The native side of colormaps: GDI palettes made from colour tables, the system palette, and the
// thread timer of the colormap repaint. Neutral header; defined by the Win32 side (portable tests
// link doubles). Notifier thread only.
#pragma once

#include <cstdint>

namespace kvlc::display {

// A palette of 256 entries: 0 black, 1 to 254 black and reserved, 255 white; null on failure.
void* NativeCreatePalette();
// The identity palette (entry i names system palette index i), made once by the display set-up
// and kept for the life of the process.
void CreateIdentityPalette();
// Loads the 256 entries (0x00RRGGBB each) as reserved entries.
void NativeLoadPalette(void* palette, const uint32_t* entries);
void NativeDeletePalette(void* palette);
// Makes the palette the system palette through the screen's device context: the static colours
// given up (and the top-level windows told when that changed), the palette selected and realized.
void NativeInstallPalette(void* palette);
// Selects the palette of the window the current GL context draws into (an InputOutput window with
// a colormap) into the context's device context and realizes it; nothing without such a context.
void NativeSelectCurrentGlPalette();
// A thread timer of that period whose ticks call ColormapRepaintTimer with its id; 0 on failure.
uint32_t NativeSetRepaintTimer(uint32_t milliseconds);
void NativeKillRepaintTimer(uint32_t id);

// Defined by the portable side: the repaint timer's tick.
void ColormapRepaintTimer(uint32_t id);

}  // namespace kvlc::display
