// X top-levels as native windows in the multiple-window modes. Portable; notifier thread only.
// Neutral header.
#pragma once

#include "xserver/Window.h"

namespace kvlc::display {

namespace xs = kvlc::xserver;

// The top-level a window is transient for (WM_TRANSIENT_FOR, or its window group when transient
// for the root), or null.
xs::WindowRecord* TransientOwner(xs::WindowRecord* window);

}  // namespace kvlc::display
