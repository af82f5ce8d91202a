// Win32: what the input state reads of the system and the timers it runs.
#define NOMINMAX
#include <windows.h>

#include "shell/DesktopServices.h"
#include "shell/ZelInputState.h"

namespace {

int16_t SystemKeyState(int32_t virtualKey) { return GetKeyState(virtualKey); }
int16_t SystemAsyncKeyState(int32_t virtualKey) { return GetAsyncKeyState(virtualKey); }
uint32_t SystemMapVirtualKey(uint32_t code, uint32_t mapType) { return MapVirtualKeyA(code, mapType); }

// The character of an injected key: what the layout of the calling thread makes of VK_PACKET, else
// the character Wine carries in the key data's high word.
int32_t SystemPacketCharacter(uint64_t keyData) {
    BYTE state[256];
    if (!GetKeyboardState(state)) return -1;
    WCHAR text[4] = {};
    const UINT packet = UINT(HIWORD(DWORD(keyData)));
    if (ToUnicodeEx(VK_PACKET, packet, state, text, 4, 0, GetKeyboardLayout(0)) == 1) return text[0];
    return packet ? int32_t(packet) : -1;
}

uint32_t SystemOemKeyScan(uint16_t character) { return uint32_t(OemKeyScan(character)); }

// The input timers run their own procedure on the window's thread, whatever the window's procedure
// does with WM_TIMER; without a window they are thread timers, found by the ids the system gave.
UINT_PTR g_threadTimers[2] = {0, 0};  // timer 9, timer 20 without a window

uint32_t InputTimerOf(HWND window, UINT_PTR id) {
    if (window) return uint32_t(id);
    if (id == g_threadTimers[0]) return kDelayedPressTimer;
    if (id == g_threadTimers[1]) return kMouseMoveTimer;
    return 0;
}

VOID CALLBACK InputTimerProc(HWND window, UINT, UINT_PTR id, DWORD) {
    ZelInputState* input = ZelInputState::current();
    const uint32_t which = InputTimerOf(window, id);
    if (!input || !which) {
        KillTimer(window, id);
        return;
    }
    if (which == kMouseMoveTimer) input->flushMouseMove();
    if (which == kDelayedPressTimer) input->pressDelayedButton();
}

HWND TimerWindow(void* window) { return static_cast<HWND>(window ? window : GetMainWindow()); }
UINT_PTR& ThreadTimer(uint32_t id) { return g_threadTimers[id == kDelayedPressTimer ? 0 : 1]; }

void SystemSetTimer(void* window, uint32_t id, uint32_t milliseconds) {
    if (HWND hwnd = TimerWindow(window)) {
        SetTimer(hwnd, id, milliseconds, InputTimerProc);
        return;
    }
    UINT_PTR& timer = ThreadTimer(id);
    timer = SetTimer(nullptr, timer, milliseconds, InputTimerProc);
}

void SystemKillTimer(void* window, uint32_t id) {
    if (HWND hwnd = TimerWindow(window)) {
        KillTimer(hwnd, id);
        return;
    }
    UINT_PTR& timer = ThreadTimer(id);
    if (timer) KillTimer(nullptr, timer);
    timer = 0;
}

}  // namespace

void InstallInputStateWin32() {
    InputStateHooks hooks = GetInputStateHooks();
    hooks.keyState = SystemKeyState;
    hooks.asyncKeyState = SystemAsyncKeyState;
    hooks.mapVirtualKey = SystemMapVirtualKey;
    hooks.packetCharacter = SystemPacketCharacter;
    hooks.oemKeyScan = SystemOemKeyScan;
    hooks.setTimer = SystemSetTimer;
    hooks.killTimer = SystemKillTimer;
    SetInputStateHooks(hooks);
}
