// The one handler of the key messages (WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP) of the
// main window and the X windows: local copy shortcuts, modifier keys mapped to Windows, the Ctrl
// half of AltGr, the Korean Hanja and Hangul keys, keys Windows sends without a release, and the
// full-screen key; every other key goes to the desktop's input state.
// Neutral header; the definition is Win32. Runs on the thread of the window that got the message;
// may block it for at most one second ("AltGrDelay").
#pragma once

#include <cstdint>

// Returns 0, or DefWindowProcW's result when the message stays with Windows (Alt+Tab and the like
// with an Alt key mapped to Windows). `window` is the HWND that received the message.
intptr_t HandleShortcutKeys(void* window, uint32_t message, uintptr_t virtualKey, intptr_t keyData);
