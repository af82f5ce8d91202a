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

HWND TimerWindow(void* window) { return static_cast<HWND>(window ? window : GetMainWindow()); }
void SystemSetTimer(void* window, uint32_t id, uint32_t milliseconds) {
    if (HWND hwnd = TimerWindow(window)) SetTimer(hwnd, id, milliseconds, nullptr);
}
void SystemKillTimer(void* window, uint32_t id) {
    if (HWND hwnd = TimerWindow(window)) KillTimer(hwnd, id);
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
