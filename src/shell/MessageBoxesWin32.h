// Win32: message boxes and modal dialogs of the resources behind the answerer. Win32 header.
#pragma once

#include <windows.h>

#include <cstdint>

// Runs dialog `id` of the launch language modally with `proc`. After the procedure has handled
// WM_INITDIALOG the answerer is asked with the dialog's text (control `textControl`) and default
// button; its answer is posted as a click of that button, so the procedure handles it as the
// user's. Returns what EndDialog was given, -1 when the dialog could not be made.
INT_PTR RunModalDialog(int32_t id, HWND owner, DLGPROC proc, LPARAM param, int32_t textControl = 1275);

// Asks the answerer again about dialog `id` while it is still open (its first answer could not end
// it); an answer is posted as a click, except that the same `repeated` answer again is posted as
// `instead`, so that an answerer never keeps a dialog open for ever. Nothing without an answerer.
void AnswerDialogAgain(HWND dialog, int32_t id, int32_t textControl, int32_t repeated, int32_t instead);

// The system's message box with the banner on top (no owner when `owner` is null; the system's
// caption when `caption` is null).
int32_t SystemMessageBox(void* owner, const char* text, const char* caption, uint32_t flags);
// Makes SystemMessageBox the box that ShowMessageBox shows.
void InstallWin32MessageBoxes();
