// Full screen of the single-window mode: the main window switched to cover one monitor (or the
// monitors of the full-screen layout) without caption and borders, and back; the new root sizes
// reported to the server. Neutral header (windows travel as HWND in void*); the switches are
// Win32, the state and the decisions that need no window portable. Notifier thread only.
#pragma once

#include <cstdint>

namespace kvlc::display {

// The switch of the system command SC_MAXIMIZE and the toolbar's Restore.
void ToggleFullScreen(void* window);
// Enters full screen; a null window only sets the state (the settings applier).
void EnterFullScreen(void* window);
// Leaves full screen: restores the framed window on the work area and reports "fullscreen state"
// "off" with the single-window root size to the server.
void LeaveFullScreen();
// Leaves full screen with the client sized to the root, as if unscaled (scaling modes 1 and 2).
void LeaveFullScreenToRootSize();
// The portable part of leaving: the state, the report to the server (when the root exists) and
// the root's size.
void LeaveFullScreenState();
// Sends the single-window and full-screen root sizes to the server (nothing before the root exists).
void ReportRootSizes();
// Restyles and places the window for the current full-screen state.
void ApplyFullScreenStyle(void* window);
// The full-screen window region: the caption and the left and top borders clipped away.
void ApplyFullScreenRegion(void* window);
// Moves full screen to the monitor of that index of the client's numbering (commands 10124 and up).
void FullScreenOnMonitor(void* window, int32_t index);
// Scaling mode 2 in single-window mode: the root follows the client size after a switch (its
// stored height bumped so that the resize is never skipped as unchanged).
void RootFollowsClient();
// Whether a maximise may become a fit-the-root restore.
bool MaximizeCheck();
// Layout 0 shows one monitor: the primary only, or all but the primary of a single-monitor layout.
bool LayoutIsOneMonitor();
// Timer 16 (full screen again after a settings update: command 1268) and timer 23 (a maximised
// window kept on its monitor after a display control) on the main window.
void StartFullScreenAgainTimer(void* window, uint32_t milliseconds);
void StartDelayedRestoreTimer(void* window, uint32_t milliseconds);

// The main window's full-screen state beyond MainWindowState.fullScreenOn.
struct FullScreenStateFields {
    bool fullScreenWanted = false;         // the session asks for full screen ("FullScreenMode")
    bool fullScreenByMenu = false;         // entered through command 1268
    bool fullScreenForced = false;         // a settings update entered it (leaving starts timer 21)
    bool minimisedFromFullScreen = false;  // the toolbar's Minimize
    int32_t rootMatchesDesktop = 0;        // 1 the root is the monitors' bounding box, 2 not, 0 not computed yet
    bool restorePending = false;           // timer 23 runs
    int32_t savedScaledWidth = 0, savedScaledHeight = 0;  // "ScaledFullScreen" in scaling mode 1
    int32_t savedShowCommand = 0;                         // the placement the display control saved
};
extern FullScreenStateFields FullScreenFields;

}  // namespace kvlc::display
