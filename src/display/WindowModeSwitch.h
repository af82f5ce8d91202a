// The switch between the multiple-window modes (1 native frames, 2 the remote X window manager),
// the desktop backdrop of mode 2 and the Windows virtual desktops of top-levels. Portable; native
// calls go through `TopLevelHooks` and `ModeSwitchHooks`. Notifier thread only. Neutral header.
#pragma once

#include <cstdint>

namespace kvlc::display {

// Set while the mode switch re-creates the native windows; the framed procedure, the iconic and
// zoomed tracking, re-creation, realizing and the stacking synchronisation test it.
extern bool modeSwitchGuard;

}  // namespace kvlc::display
