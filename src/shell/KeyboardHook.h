// The low-level keyboard hook on its thread "Keyboard Hook".
// Neutral header; the implementation is Win32.
#pragma once

#include <atomic>

// Set while a desktop object exists.
extern std::atomic<bool> KeyboardHookDesktopExists;
// The desktop's keyboard-release notice flag (set by the batch handler): keys go to Windows.
extern std::atomic<bool> KeyboardReleaseNotice;
// Set while the hook has sent a left or right Windows-key press itself (the input state releases
// them with the held keys). Defined with the portable layout table.
extern std::atomic<bool> KeyboardHookLeftWinSent, KeyboardHookRightWinSent;
// Display layer: true when a window is the client's main window or belongs to an X window.
bool KeyboardHookIsClientWindow(void* window);

// The thread body: installs the hook and pumps messages until WM_QUIT.
void keyboardHookThread(void* instance);
// Starts the hook thread when "UseKeyboardHook" (default 1) is on and none runs.
bool StartKeyboardHook(void* instance);
// Removes the hook and ends its thread (TerminateThread; it holds nothing but the hook).
void RemoveKeyboardHook();
bool KeyboardHookInstalled();
