// Win32: message windows of server notices (dialogs 419, and 418 with its "Do not show this
// warning again" box) and the small window services other dialogs use. Modeless windows of the
// calling thread, which must pump messages; each lives until OK, "&Read more" or its close box.
// Win32 header.
#pragma once

#include <windows.h>

#include <cstdint>

#include "shell/DialogControlsWin32.h"  // ServeSentMessages

// Creates message window `dialogId` (419 or 418) owned by `owner` with the notice text (UTF-8),
// the "&Read more" address (null or empty: the button stays hidden; only http and https addresses
// are opened) and the icon kind (16 error, 32 question, 48 warning, else information); shows and
// centres it. Null when the dialog could not be made.
HWND OpenMessageWindow(HWND owner, const char* text, const char* address, uint32_t icon, int32_t dialogId);
// The text as markdown in a rich-edit control in place of the static text: false when any step
// fails (the static text is left in place, the failure logged).
bool showMessageWindowText(HWND dialog, const char* text);
// The plain-text path: the static text resized to the text (narrower for short texts, wider for
// long ones, at most 600 pixels taller) and the buttons moved with it.
void fitStaticText(HWND dialog, const char* text);
// Moves OK and "&Read more" by (dx, dy), the check box (when present) by dy, grows the dialog.
void shiftDialogButtons(HWND dialog, int dx, int dy);
// Places the window in the middle of the work area of the monitor nearest the session's display
// (the main window's rectangle for a window of the main window in single-window mode).
void centerWindowOnMonitor(HWND window);
// The body of a modeless dialog's WH_GETMESSAGE hook: key messages taken from the thread's queue
// go through the dialog's own navigation first (handled ones become WM_NULL); then `hook`'s next.
LRESULT RouteDialogKeys(HWND dialog, HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
