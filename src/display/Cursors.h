// X cursors and the pointer: the cursor messages (26, 29, 30, 76, 78, 98), the choice of the X
// cursor under the pointer, and the native cursor made current for it. Each handler takes the
// message body and its length and returns 0 or an X error code; a body shorter than its fixed
// fields answers BadLength before anything is read. Portable; notifier thread only.
#pragma once

#include "display/CursorNative.h"
#include "xserver/Cursor.h"
#include "xserver/Screen.h"

#include <cmath>
#include <cstdint>

namespace kvlc::display {

namespace xs = kvlc::xserver;

uint8_t HandleCreateCursor(const uint8_t* body, uint32_t length);         // 26
uint8_t HandleRecolorCursor(const uint8_t* body, uint32_t length);        // 29
uint8_t HandleWarpPointer(const uint8_t* body, uint32_t length);          // 30
uint8_t HandleCreatePictureCursor(const uint8_t* body, uint32_t length);  // 76
uint8_t HandleCreateAnimCursor(const uint8_t* body, uint32_t length);     // 78
uint8_t HandleChangeGrabCursor(const uint8_t* body, uint32_t length);     // 98

// The screen's showCursor procedure: builds the cursor's native cursor on first use (null: the
// arrow) and makes it current. Always true.
bool HostDisplayCursor(xs::ScreenRecord* screen, xs::CursorRecord* cursor);
// Runs after the screen's cursorFreed procedure: forgets the cursor wherever the pointer state
// names it and destroys its native cursor.
bool HostUnrealizeCursor(xs::ScreenRecord* screen, xs::CursorRecord* cursor);
// Puts the wrapper that calls the screen's cursorFreed, then HostUnrealizeCursor, over the slot
// (after the animated-cursor layer).
void WrapUnrealizeCursor(xs::ScreenRecord* screen);

// Hands the cursor to the screen's showCursor procedure and remembers it as the one shown.
void ShowPointerCursor(xs::ScreenRecord* screen, xs::CursorRecord* cursor);

// A position scaled by a display-scale factor, rounded to nearest.
inline int32_t ScaledPosition(int32_t v, double factor) { return int32_t(std::floor(v * factor + 0.5)); }

// The X cursor at a root point of the main window's client area shown (1), or nothing chosen (0:
// grab cursor active, or no window there).
int UpdateCursorUnderPoint(int x, int y);

// The X window manager drags a window with the left button while the pointer's screen position
// has left the area (0, 0, width, height).
bool DraggingOutside(int32_t width, int32_t height);

// Bits of a 1-bit pixel row counted from the left, most significant bit first in each byte.
inline bool BitAt(const uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Pointer state (process-wide).
struct PointerStateRecord {
    xs::CursorRecord* nativeCursorOwner = nullptr;  // the X cursor whose native cursor is current
    xs::CursorRecord* displayed = nullptr;          // last handed to showCursor
    int32_t lastX = -9000, lastY = -9000;           // last pointer position, root coordinates
    // Where a viewer's marker of the session's pointer goes with the Direct2D presenter (the last
    // warp to window 0, root coordinates); -1 none.
    int32_t markerX = -1, markerY = -1;
};
extern PointerStateRecord PointerState;
// Forgets the pointer state and the grab (the X server was reset).
void ResetPointerState();

// RealizeHostCursor's builders (portable): fill the cursor's HostCursor; 1 when a handle was
// stored (null when the native call failed), 0 when a buffer could not be made.
void RealizeHostCursor(xs::ScreenRecord* screen, xs::CursorRecord* cursor);
int MakeMonochromeHostCursor(xs::CursorRecord* cursor, int width, int height);
int MakeColorHostCursor(xs::CursorRecord* cursor, int width, int height);
int MakeArgbHostCursorOpaque(xs::CursorRecord* cursor, int width, int height);
int MakeArgbHostCursor(xs::CursorRecord* cursor, int width, int height);

}  // namespace kvlc::display
