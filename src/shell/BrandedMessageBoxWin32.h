// Win32: the branded message box: the system's message box with the logo banner on top. Runs on
// the calling thread (a per-thread hook while the box exists). Win32 header.
#pragma once

#include <windows.h>

// What MessageBoxW returns. The box is at least 300 pixels wide and 48 pixels taller, its controls
// moved down under a "TavmerLogoHeader" banner without help button; with MB_DEFBUTTON2 the No
// button (else Cancel) has the focus, with MB_DEFBUTTON3 and two or three buttons Cancel has it.
int brandedMessageBox(HWND owner, const char16_t* text, const char16_t* caption, UINT type);
