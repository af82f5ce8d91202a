// Win32: what the program's dialogs share: control texts in UTF-8, icons, foreground, the
// keyboard hook that serves modeless dialogs and the answerer's question for a modeless dialog.
// Win32 header; each call on the thread that owns the dialog, unless it says otherwise.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/util/Log.h"

// Set while one of the session's dialogs is open (the window layer reads it; any thread).
extern std::atomic<bool> SessionDialogOpen;

// A control's text as UTF-8, at most `limit` - 1 characters (any length); the UTF-16 copy is
// wiped (passwords).
std::string DialogItemText(HWND dialog, int32_t id, int32_t limit = 1024);
void SetDialogItemText(HWND dialog, int32_t id, const std::string& text);
std::string WindowTextUtf8(HWND window);
void SetWindowTextUtf8(HWND window, const std::string& text);

// The dialog class's icon becomes the application's.
void SetApplicationIcon(HWND dialog);
// The icon control shows a system icon (IDI_… number).
void SetSystemIcon(HWND dialog, int32_t control, int32_t systemIcon);
// Brings the window to the front, with this thread's input attached to the foreground window's
// thread for the call.
void BringToForeground(HWND window);

// Modeless dialogs on a thread whose loop does not call IsDialogMessage: while attached, keyboard
// messages removed from the thread's queue for the dialog or its controls go through
// IsDialogMessage (a WH_GETMESSAGE hook per thread, shared by its dialogs). Attach at
// WM_INITDIALOG, detach at WM_DESTROY.
void AttachDialogKeys(HWND dialog);
void DetachDialogKeys(HWND dialog);

// While attached, the F1 key pressed alone (no Shift, Ctrl, Alt or Windows key down) on the
// calling thread posts WM_COMMAND `command` to the dialog and goes no further (a WH_KEYBOARD hook
// per thread; the thread's last attached dialog takes the key). Attach at WM_INITDIALOG, detach
// at WM_DESTROY.
void AttachHelpKey(HWND dialog, int32_t command);
void DetachHelpKey(HWND dialog);

// The procedure of a dialog that an object runs: the object is the creation parameter (kept in
// DWLP_USER from WM_INITDIALOG on) and its `handle` takes every message from then on. An
// exception does not unwind through the system: it is logged with the object's `kFailure` text
// and the message counts as not handled.
template <class T>
INT_PTR CALLBACK ObjectDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    auto* self = reinterpret_cast<T*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!self) return FALSE;
    try {
        return self->handle(dialog, message, wParam, lParam);
    } catch (...) {
        LogPrint(LOG_ERROR, "%s\n", T::kFailure);
        return FALSE;
    }
}

// Creates dialog `id` of the launch language modeless with `proc` (null when it could not be
// made).
HWND CreateModelessDialog(int32_t id, HWND owner, DLGPROC proc, LPARAM param);
// The message loop of a thread that runs one modeless dialog: each message is offered to the
// dialog's keyboard handling first; returns at WM_QUIT.
void RunDialogLoop(HWND dialog);
// Asks the answerer about an open modeless dialog (its text in `textControl`); an answer is
// posted as a click. Nothing without an answerer.
void AskAboutDialog(HWND dialog, int32_t id, int32_t textControl);

// OK and Cancel of a dialog that takes a typed password (control `passwordControl`). Cancel
// clears the control and ends the dialog with IDCANCEL. OK calls `take`, which reads the typed
// fields: true when it took them (the control is cleared, the dialog ends with IDOK); false after
// it set the refusal box's text and caption: the box shows (error icon, owned by the dialog) and
// the dialog stays open (an answerer's second OK is taken as Cancel). False for other commands.
bool HandlePasswordCommand(HWND dialog, int32_t command, int32_t dialogId, int32_t textControl, int32_t passwordControl,
                           const std::function<bool(std::string& text, std::string& caption)>& take);

// While the calling thread waits for a dialog's thread, messages other threads send to its windows
// (a dialog's owner may be one of them) are served, so that neither waits for the other.
void ServeSentMessages();

// Centres the window on the work area of the monitor that holds `owner` (its own monitor without
// an owner).
void CenterOnMonitor(HWND window, HWND owner);
