// Small services of the display layer around the screen: the per-server full-screen state key, the
// rectangle the session may use, the sizes that keep the root's aspect ratio and the root's
// origins. Portable; notifier thread (the key and the saved state also on the applier's thread).
// Neutral header.
#pragma once

#include "display/MonitorLayout.h"

#include <cstdint>

namespace kvlc::display {

// "FullScreenSavedState-<server>-<display>", built on first use (at most 255 bytes) and kept.
const char* FullScreenStateKey();
// With "MultipleWindowMode" present and 0: store 0 removes the key from the store, otherwise the
// key is set (and the user settings saved) to 1 while the main window is or is about to be full
// screen, else 0. Nothing otherwise.
void SaveFullScreenState(int32_t store);
// Forgets the key (tests).
void FullScreenStateKeyResetForTest();

// The rectangle (left, top, right, bottom) the session may use: with "MultipleWindowMode" present
// and 0, each edge the larger of the main window's normal rectangle and the single-window layout's
// bounds; otherwise the bounds of the multiple-window modes' monitors.
MonitorRect GetSessionDisplayRect();

// Framed sizes that keep the root's aspect ratio, for a frame of the border width and caption
// height; the default without a root.
int32_t AspectHeightForWidth(int32_t border, int32_t caption, int32_t width, int32_t defaultHeight);
int32_t AspectWidthForHeight(int32_t border, int32_t caption, int32_t defaultWidth, int32_t height);

// The multiple-window modes: the desktop position of the root's (0, 0) becomes `rootOrigin` (the
// previous pair kept) and RootRect's corner. (No screen device context draws here.)
void SetRootViewportOrigin(int32_t x, int32_t y);
// Single-window mode: the root's drawing origin while it is scrolled, and its visible size.
void SetRootWindowOrigin(int32_t x, int32_t y, int32_t visibleWidth, int32_t visibleHeight);

}  // namespace kvlc::display
