// Re-creation of the native window of an X top-level (a new owner, a new override-redirect
// attribute, a frame the window cannot take, a window-mode switch) keeping its GL child windows,
// position, visibility and focus, with the windows it owned re-created after it; and the owner of
// a transient window. Portable; native calls go through `TopLevelHooks`. Notifier thread only.
// A native window that cannot be made leaves the X window without one. Neutral header.
#pragma once

#include "xserver/Window.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace kvlc::display {

namespace xs = kvlc::xserver;

// Set while a batch re-creates windows: new native windows keep their frame style, the framed
// procedure ignores stacking changes.
extern bool recreateBatch;
// While non-zero, destroying a native window leaves the transient links alone.
extern int32_t recreateDepth;
// The paint counter of the X window procedure: set when it painted.
extern int32_t paintCounter;

// The top-level a transient window belongs to: its WM_TRANSIENT_FOR window, or for a transient of
// the root the topmost other top-level of its window group; null for override-redirect windows.
xs::WindowRecord* TransientOwner(xs::WindowRecord* window);
// Native mode: re-creates the window when its owner, override-redirect attribute or frame changed
// (1, also for a window that is not a top-level), or sets the style when only the boxes changed (0).
int UpdateNativeFrameStyle(xs::WindowRecord* window);
// The native window made again (none before and `show` false: nothing).
void RecreateWindowHwnd(xs::WindowRecord* window, xs::WindowRecord* owner, bool show);
// The windows the window's native window owns, recursively, in z-order (owners first); the pair
// count times two.
int CollectTransients(xs::WindowRecord* window);
void RecreateCollected();
// A top-level and the windows it owns made again, the owners first.
void RecreateTopLevel(xs::WindowRecord* window, xs::WindowRecord* owner, bool show);
// WM_TRANSIENT_FOR changed (the ChangeProperty handler, native mode).
void TransientForChanged(xs::WindowRecord* window);

// The collected (window id, owner id) pairs (tests).
const std::vector<std::pair<uint32_t, uint32_t>>& CollectedTransients();
void NativeRecreationResetForTest();

}  // namespace kvlc::display
