// Win32: the session's questions and notices of the main window: whether another user may join
// or shadow the session (426), the join-state notice of a viewer (425, ShowSessionStateDialog of
// protocol/session/SessionServices.h), the inactivity countdown (427), the USB redirection notices
// and the graphics-card warning. Modeless, on the main window's thread; one question (or notice)
// of the main window at a time, one join-state notice, one countdown.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Dialog 426 with `text` (UTF-8); Yes answers the requester `name` with 1, No and closing with 0.
void ShowSessionMessageDialog(HWND owner, const std::string& name, const std::string& text);

// A USB redirection notice (34417, 34420 or 34425) centred over `owner`, which is disabled until
// the notice ends.
void ShowUsbNotice(HWND owner, int32_t id);
// The warning that the host has no supported graphics card (825); a second call while it is shown
// closes it. OK with "Do not show this warning again" remembers `host` (the setting SWRHostname).
void ToggleGraphicsWarning(HWND owner, const std::string& host);

enum class CountdownKind : int32_t { Lock = 0, Terminate = 1, TerminateSignOut = 2, Suspend = 3 };
// Dialog 427 counting `seconds` down once a second; at the end a termination or suspension is
// asked of the server (a lock asks nothing); Cancel sends the cancellation, closing the window
// the closed notice. A second call while one is shown closes it (a toggle).
void ToggleCountdownDialog(HWND owner, CountdownKind kind, int32_t seconds, const std::string& host, int32_t display);
// The countdown that message 10224 of the main window toggles (ToggleInactivityCountdown of
// shell/DesktopServices.h): its kind and length in seconds. GUI thread.
struct InactivityCountdownValues {
    CountdownKind kind = CountdownKind::Lock;
    int32_t seconds = 0;
};
extern InactivityCountdownValues InactivityCountdown;
