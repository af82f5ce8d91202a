// Focus and foreground of native top-levels: activation and deactivation reported to the server as
// window-manager notices, a window the server focuses pushed to the foreground as "FocusPolicy"
// allows, and the iconic and zoomed states of framed windows followed. Portable; native calls go
// through `TopLevelHooks`. Notifier thread only. Foreground changes the system refuses end in the
// topmost nudge or are not done; nothing is reported for them. Neutral header.
#pragma once

#include "xserver/NeighbourServices.h"
#include "xserver/Window.h"

#include <cstdint>

namespace kvlc::display {

namespace xs = kvlc::xserver;

// Window-manager notice kinds.
enum : int32_t {
    WmFocusIn = 1,
    WmFocusOut = 2,
    WmMinimised = 3,
    WmMaximised = 4,
    WmRestored = 5,
    WmWithdrawn = 6,
    WmMoveSizeEnded = 7,
    WmKillConfirmed = 10,
};

struct FocusStateRecord {
    uint32_t lastReported = 0;      // the X window last reported as focused
    uint32_t iconicActivation = 0;  // activated while iconic: reported when restored
    uint32_t framedActivation = 0;  // time of the framed procedure's last report; 0 none
    // The native window that had the focus before the current one (or the transient owner's);
    // a hidden transient gives the focus back to it. Not owned; may be gone.
    void* previousFocus = nullptr;
    // Set by the session's window-mode message: the next WM_ACTIVATEAPP of a framed window finds
    // the client active (so a deactivation is told), and clears it.
    bool dispatcherActivation = false;
};
extern FocusStateRecord FocusState;

// The user suspended the session (the desktop's suspended flag, through the top-level seam): no
// window-manager notice, IME text or pointer motion of the native side goes out meanwhile.
bool DesktopSuspended();
// Non-zero when the native window is (or was made) the foreground or focus window.
int ForceForegroundWindow(void* hwnd);
// Reports a native focus change of the X window of `hwnd` (kinds above; `extra` as the kind says).
void NotifyXWindowFocus(void* hwnd, int32_t kind, int32_t extra);
void NotifyFocusChange(void* hwnd, uint32_t id, int32_t kind, int32_t flag);
// After a top-level's first configure notice: the activation held back until then (hostFlags
// bit 28) is reported now, also within a second of a framed activation (it is no repeat).
void ReportDeferredFocus(xs::WindowRecord* window);
// The focus moved to `hwnd` from `previous`: remembered as the previous focus (none when
// `previous` is null or `hwnd`; the native window of the window's transient owner when it has one).
void NotePreviousFocus(void* hwnd, void* previous);
// WM_HINTS says input False: the window is not pushed to the foreground.
bool RefusesInputFocus(const xs::WindowRecord* window);
// nativeFlags bits 2 and 9 follow the native window's iconic and zoomed states; a change is
// reported.
void TrackIconicZoomed(xs::WindowRecord* window);

// The stacking-in-progress flag: 1 while the layer moves native windows in the z-order, 2 while
// `RestoreXStacking` runs (the X window procedure then lets every z-order change through).
extern int32_t restackGuard;

// X-window-manager mode, at a button release ("xRaiseOnClick"): the clicked window's native window
// and those of its siblings above it are stacked as in X. Result unused by callers.
int RaiseOnClick(xs::WindowRecord* window);
// X-window-manager mode: the native windows of the root's children stacked as in X, the top one
// brought to the foreground. True when a window was brought to the foreground.
bool RestoreXStacking();

void TopLevelFocusResetForTest();

}  // namespace kvlc::display
