// The switch between the multiple-window modes (1 native frames, 2 the remote X window manager),
// the desktop backdrop of mode 2 and the Windows virtual desktops of top-levels. Portable; native
// calls go through `TopLevelHooks`. Notifier thread only. A switch without a root only changes the
// mode; a missing or malformed "vdWinList" restores nothing. Neutral header.
#pragma once

#include "xserver/Window.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace kvlc::display {

namespace xs = kvlc::xserver;

// Set while the mode switch re-creates the native windows; the framed procedure, the iconic and
// zoomed tracking, re-creation, realizing and the stacking synchronisation test it.
extern bool modeSwitchGuard;

// 0, or 2 (BadValue) for a mode other than 1 or 2 while a multiple-window mode is active.
uint8_t SetWindowMode(int32_t mode);
// The desktop-mouse flag ("Send Desktop Mouse Actions to X"): in mode 2 the backdrop covers the
// root at the bottom of the z-order while it is set, otherwise it is hidden. Returns the flag.
int32_t SetDesktopMouseToX(int32_t flag);
int32_t DesktopMouseToX();

// The Windows virtual desktop of each top-level (filled by the session dispatcher before it
// changes the mode; -1 none), and whether it recorded them. The next switch applies and forgets
// them.
void SetWindowDesktopIndex(uint32_t id, int32_t index);
// Each top-level's virtual desktop as its native window has it now (an earlier record replaced);
// marks them recorded.
void RecordVirtualDesktops();
int32_t WindowDesktopIndex(uint32_t id);
extern bool VirtualDesktopsRecorded;

void AddVirtualDesktopEntry(xs::WindowRecord* window);
// The values as an integer array under the key of the window-state document (saved).
void StoreWindowStateArray(const char* key, const int32_t* values, size_t count);
// Moves the window (the root, or in native mode any window) to its saved virtual desktop; the
// list is read once per process and the key removed.
void RestoreVirtualDesktop(xs::WindowRecord* window);

// The list (tests).
const std::vector<std::pair<uint32_t, int32_t>>& VirtualDesktopWindowList();
void WindowModeSwitchResetForTest();

}  // namespace kvlc::display

// The (window id, desktop index) pairs of the root and, in native mode, its children stored as
// "vdWinList" (Windows 10 or later, "SaveVirtualDesktop" on). The session's disconnect, the
// desktop's close and the relaunch call it under this name.
void PublishVirtualDesktopWindowList();
