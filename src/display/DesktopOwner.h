// The owner window of the X-window-manager mode ("KVL-Desktop"): with "UseToolWindowStyle" off,
// the popup of every top-level in mode 2 is owned by it, and the root is shown through it (its
// taskbar preview) by the backdrop timer. Made once when the first popup needs it; destroyed by
// the switch to mode 1 and by a new root. Native calls go through `TopLevelHooks`. Notifier
// thread only. Neutral header.
#pragma once

#include "display/DisplayNative.h"
#include "xserver/Window.h"

namespace kvlc::display {

namespace xs = kvlc::xserver;

struct DesktopOwnerRecord {
    void* hwnd = nullptr;
    void* dc = nullptr;  // taken once, released with the window
};
extern DesktopOwnerRecord DesktopOwner;

// The owner window, made and shown off screen with the root's size on first use; null when it
// could not be made (the popups then have no owner).
void* DesktopOwnerWindow();
// Releases the owner window's DC and destroys it; nothing when there is none.
void ReleaseDesktopOwner();

// The DC the presenter draws a window into: a window with a parent, its own; the root, the
// virtual root's while that is shown, else the owner window's in mode 2 (tool-window style off)
// when it exists, else its own.
void* GetWindowDrawDC(xs::WindowRecord* window);

// Whether the backdrop timer has work: mode 2, tool-window style off, the owner window exists.
bool BackdropTimerWanted();
// The backdrop timer's frame: the root's pending damage presented through the owner window while
// that is visible, the server does not pace frames and the root's pixmap lies at its place. A
// failed transfer keeps the damage and schedules a refresh.
void PresentRootBackdrop(BoxBlitter blit);

// Win32: the owner window's system calls and the active-window tracking behind `TopLevelHooks`.
void InstallDesktopOwner();

}  // namespace kvlc::display
