// Full screen of the single-window mode: the main window switched to cover one monitor (or the
// monitors of the full-screen layout) without caption and borders, and back; the new root sizes
// reported to the server. Neutral header (windows travel as HWND in void*); the definitions are
// Win32. Notifier thread only.
#pragma once

#include <cstdint>

namespace kvlc::display {

// Leaves full screen: restores the framed window on the work area and reports "fullscreen state"
// "off" with the single-window root size to the server.
void LeaveFullScreen();
// The portable part of leaving: the state, the report to the server (when the root exists) and
// the root's size.
void LeaveFullScreenState();

// The main window's full-screen state beyond MainWindowState.fullScreenOn.
struct FullScreenStateFields {
    bool fullScreenWanted = false;         // the session asks for full screen ("FullScreenMode")
    bool fullScreenByMenu = false;         // entered through command 1268
    bool fullScreenForced = false;         // a settings update entered it (leaving starts timer 21)
    bool minimisedFromFullScreen = false;  // the toolbar's Minimize
    bool rootMatchesDesktop = false;
    int32_t savedScaledWidth = 0, savedScaledHeight = 0;  // "ScaledFullScreen" in scaling mode 1
};
extern FullScreenStateFields FullScreenFields;

}  // namespace kvlc::display
