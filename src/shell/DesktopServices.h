// What the desktop object needs of the display layer, the session dialogs and the capture code,
// under their names; they define them. Neutral header; GUI thread unless a line says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The main window (null before the server's root window made it).
void* GetMainWindow();
// The rectangle the session may use, as left, top, right, bottom (display/DisplayServices.h's
// GetSessionDisplayRect).
void GetSessionDisplayEdges(int32_t edges[4]);
// Writes the X top-level windows' virtual-desktop indexes into the session-state file; called
// before a close decision and before a relaunch.
void PublishVirtualDesktopWindowList();
// Adds, updates or removes the server-status notification-area icon with the load in ms.
void UpdateStatusTrayIcon(void* mainWindow, double loadMs);
// While the main notification-area icon (identifier 0) is shown, its tip becomes the main window's
// title again.
void RefreshMainTrayIconTip(void* mainWindow);
// The full-screen toolbar's two caption texts (terminated; the session title writes them).
extern char MainWindowToolbarText[2][256];
// The window layer's close and suspend flags (any thread reads them).
extern std::atomic<bool> CloseRequestedFlag, CloseInProgressFlag, SuspendInProgressFlag, SuspendingFlag;
// The session dialogs': the suspend dialog (modeless over the main window, replacing an open one)
// with the description to offer; the connection's certificate (modeless, when the session runs
// over TLS).
class ZelDesktop;
void ShowSuspendDialog(ZelDesktop* desktop, const std::string& description);
void showCertificateDialog();
// The main window's menus follow the session's state (trace, sharing, settings).
void UpdateClientMenuState();
// The keyboard path sent the latency probe's key ("MeasureLatency" on): the display layer notes
// the time and reports the latency once an image shows the probe's marker.
void ArmLatencyProbe();
// The View Log command is greyed while a transfer of the file manager runs.
void EnableViewLogMenuItem(bool enable);
// Window capture of the edit menu (destination 0 clipboard, 2 file, 3 printer): the whole window,
// or a rectangle the user drags. Each clears CaptureRunning when done; while it is set the
// server's requests to focus a window are ignored.
void CopyWindowImage(void* window, int32_t destination);
void CopyRectangleImage(void* window, int32_t destination);
extern std::atomic<bool> CaptureRunning;
// The Trace Manager (modeless, no owner) and the question that offers the trace file when tracing
// stops; ShowTraceManagerPending makes the main window show the Trace Manager once it exists.
void showTraceManagerDialog();
void closeTraceManagerDialog();
// Destroys an open Trace Manager at once (GUI thread; tracing is left as it is).
void destroyTraceManagerDialog();
// The desktop's close dialog, when open, is cancelled (the session ends under it).
void CancelCloseDesktopDialog();
void ShowTraceFileQuestion();
extern std::atomic<bool> ShowTraceManagerPending;
// The main window's dialogs, owned by `owner` (the main window): the About window; the server-reset
// question with string `stringId`; the server's shadow request (1036) and join request (1057) with
// their request and name texts (a shadow request beginning with "-" closes an open question or
// shows one when none is open; a join request "closed" closes it); the graphics-card warning (a
// toggle) for the session's host; a USB redirection notice (34417, 34420 or 34425).
void ShowAboutWindow(void* owner);
// A message box with <a> links owned by `owner`, with a system icon (IDI_… number) and UTF-8 text.
void ShowLinkMessage(void* owner, int32_t systemIcon, const std::string& text);
void requestServerReset(int32_t stringId);
void ShowShadowRequest(void* owner, const std::string& request, const std::string& name);
void ShowJoinRequest(void* owner, const std::string& request, const std::string& name);
void ToggleGraphicsCardWarning(void* owner);
// The desktop's open suspend dialog and the main window's open question (shadow or join request),
// each centred again on the main window's monitor when visible.
void RecentreSessionDialogs();
// The inactivity countdown (a toggle) with the session's countdown kind and length, titled with
// the desktop's host and display number.
void ToggleInactivityCountdown(void* owner);
void ShowUsbDriverNotice(void* owner, int32_t id);
// The notification-area menu: an owner-drawn copy of `menu` titled "Orvane Kolvix" at the cursor
// (the previous copy emptied and destroyed first); and the owner window's share of owner-drawn
// menus (creation, destruction, measuring and drawing): true when it answered the message.
void ShowTrayMenu(void* owner, void* menu);
bool HandleOwnerDrawMessage(void* owner, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The main window's calls, under the display layer's names (display/MainWindow.h says the rules):
// a call another thread hands to the main window, and the rebuild of a pending output description.
// Any thread.
namespace kvlc::display {
uint64_t RegisterWindowCall(void (*callback)(void* data), void* data);
void RequestDisplayOutputRebuild();
}  // namespace kvlc::display
