// The native side of the X cursors: native cursors made from planes, the current native cursor
// that the session windows show, and the system pointer. Neutral header; defined by the Win32
// side (portable tests link doubles). Notifier thread only.
#pragma once

#include <cstdint>

namespace kvlc::display {

// A native cursor's planes. A cursor (colourBits 0): AND and XOR planes of 1 bit a pixel. An
// icon: a 1-bit mask and a colour plane of 1 bit (two colours, bottom-up), 24 bits (bottom-up) or
// 32 bits (top-down, alpha in the top byte). Rows of 1-bit planes are width / 8 bytes, most
// significant bit first; the width is a multiple of 32.
struct CursorPlanes {
    int32_t width = 0, height = 0, hotX = 0, hotY = 0;
    int32_t colourBits = 0;
    uint8_t* andPlane = nullptr;              // the mask of an icon
    uint8_t* xorPlane = nullptr;              // the colour plane of an icon
    uint32_t background = 0, foreground = 0;  // 0x00RRGGBB: the two colours of a 1-bit icon
};
// The native cursor of the planes, or null.
void* NativeCreateCursor(const CursorPlanes& planes);
void NativeDestroyCursor(void* handle, bool icon);
// The system arrow.
void* NativeArrowCursor();
// The current native cursor: what the session windows show on WM_SETCURSOR.
void NativeSetCurrentCursor(void* handle);
void* NativeCurrentCursor();
// Posts WM_SETCURSOR (0, 0) to the window under the pointer when it is the main window or an X
// window; the post's result, or 0.
int PostSetCursorUnderPointer();
// The pointer in screen coordinates; false when it cannot be read.
bool NativePointerPosition(int32_t* x, int32_t* y);
void NativeMovePointer(int32_t x, int32_t y);
// A window of this thread has the keyboard focus.
bool NativeThreadHasFocus();
// GetKeyState of the left button is non-zero (pressed or toggled).
bool NativeLeftButtonState();
// The main window's client size, or a native window's; false without the window.
bool NativeMainClientSize(int32_t* width, int32_t* height);
bool NativeClientSize(void* window, int32_t* width, int32_t* height);
// Main window client coordinates to screen and back; false without the window.
bool NativeMainClientToScreen(int32_t* x, int32_t* y);
bool NativeMainScreenToClient(int32_t* x, int32_t* y);

// The marker that shows a viewer where the session's pointer is: an 8 x 8 child of the main
// window (class "Orvane SC"), made on first show for the current main window. Moves never
// activate it; a zero delta keeps that coordinate. With the Direct2D presenter, showing and
// hiding draw or leave out the presenter's marker at the last warp's place instead (no window).
void ShowPointerMarker();
void HidePointerMarker();
bool PointerMarkerShown();
void MovePointerMarkerTo(int32_t x, int32_t y);  // main-window client coordinates
void MovePointerMarkerBy(int32_t dx, int32_t dy);
// Enables or greys the Edit pop-up of the main window's system menu by the input control of a
// shared session ("ShowPresenterEditMenu", the viewer flag); nothing without the menu.
void UpdatePresenterEditMenu();

// The single-window mode's edge scroll of a native window while a button is held: a pointer
// beyond the client area, further out than the auto-scroll reference, posts the window a line
// step of the scroll bar (EdgeLineSteps) and shows the scroll bars. 0 when the window has no
// horizontal scroll information, else 1.
int AutoScrollAtEdge(void* window);

}  // namespace kvlc::display
