// The server's window and pointer commands (message 74) and the state they leave for the pointer
// code and the X window procedure: the grab, the focus request in progress and the interactive
// move or resize. Portable; notifier thread only. What the commands ask of the system goes
// through `WindowControlHooks`, a run-time seam (the Win32 installer sets its members; a null
// member does nothing, a null query answers no).
#pragma once

#include <cstdint>

namespace kvlc::display {

// Sub-kind byte, window id (none for sub-kinds 4 and 8), sub-kind data. 0, BadMatch without a
// root, the window lookup's error, the grab cursor's lookup error, or BadRequest for an unknown
// sub-kind; BadLength for a body shorter than the sub-kind and the window id it needs.
uint8_t HandleWindowControl(const uint8_t* body, uint32_t length);  // 74

// The pointer grab: the grab window (0 none) with its state (0 none, 1 requested, 2 held with the
// left button down), whether the grab's own cursor shows, and the keep-capture flag that a grab
// released by the server sets (the next button release then leaves the capture alone and clears
// it).
struct PointerGrabRecord {
    uint32_t window = 0;
    int32_t state = 0;
    bool cursorActive = false;
    bool keepCapture = false;
    bool virtualRootCapture = false;  // the virtual root holds the capture for the root's grab
};
extern PointerGrabRecord PointerGrab;

// 0 none; 1 the server asked for a focus change that may raise the window, 2 one that must not.
// While it is not 0, native focus changes are not reported to the server.
extern int32_t serverFocusRequest;

// The interactive move or resize asked for by the server: direction 11 is none in progress.
struct MoveResizeRecord {
    int32_t direction = 11;
    int32_t startX = 0, startY = 0;      // desktop coordinates
    int32_t button = 1;                  // 1 left, 2 middle, 3 right
    void* hwnd = nullptr;                // the native window moved or sized
    uint32_t window = 0;                 // its X window
    int32_t rect[4] = {0, 0, 0, 0};      // its screen rectangle at the start
    int32_t releaseX = 0, releaseY = 0;  // where the button went up
};
extern MoveResizeRecord MoveResize;

// Set while the virtual root shows the desktop snapshot (cleared by message 69).
extern bool VirtualRootShown;
// The last warp target of the pointer (desktop coordinates; -9000 none).
extern int32_t LastWarpX, LastWarpY;

// Applies the stored move or resize up to the pointer (useCursor) or the release position; with
// finish, or once the left button is up, commits it, tells the server (notice 7) and ends it
// (direction 11). 0 when none runs.
int TrackMoveResize(bool useCursor, bool finish);

struct WindowControlHooks {
    void (*capturePointer)(void* hwnd) = nullptr;
    void (*releaseCapture)() = nullptr;
    void (*showMinimized)(void* hwnd) = nullptr;
    // The placement read and set again with show state maximised.
    void (*maximize)(void* hwnd) = nullptr;
    // Whether a mouse button (1 left, 2 middle, 3 right) is down.
    bool (*buttonDown)(int button) = nullptr;
    // Shows the virtual root window without activating it.
    void (*showVirtualRoot)() = nullptr;
    // The native window's screen rectangle (left, top, right, bottom).
    void (*windowRect)(void* hwnd, int32_t rect[4]) = nullptr;
    // The pointer's screen position; false when it cannot be read.
    bool (*cursorPos)(int32_t* x, int32_t* y) = nullptr;
    // The native window of a native-mode focus request is given the keyboard focus (mode 2 forces
    // it to the foreground through the focus code).
    void (*setFocus)(void* hwnd) = nullptr;
    // Asks the user whether the application of the window may be ended and tells the server.
    void (*confirmKillWide)(const char16_t* name, void* hwnd, uint32_t windowId) = nullptr;
    void (*confirmKill)(const char* name, void* hwnd) = nullptr;
};
void SetWindowControlHooks(const WindowControlHooks& hooks);
WindowControlHooks GetWindowControlHooks();
// Win32: capture, placement, button state, the virtual root and the kill confirmation.
void InstallWindowControlPlatform();

}  // namespace kvlc::display
