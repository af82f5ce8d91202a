// Win32 tests: keys injected with SendInput, as real input. Unlike a posted key message they pass
// the keyboard hooks and the thread's own translation, and go to whichever window is in front.
#pragma once

#include <windows.h>

// One key going down or up, by virtual key and scan code.
inline void InjectKey(WORD vk, WORD scan, bool up) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = scan;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof input);
}

// A key pressed and released.
inline void InjectKeyStroke(WORD vk, WORD scan) {
    InjectKey(vk, scan, false);
    InjectKey(vk, scan, true);
}
