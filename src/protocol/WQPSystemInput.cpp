// Win32.
#include <windows.h>

#include "protocol/WQPQueueWin32.h"
#include "protocol/WQPRequestWriter.h"

namespace {
// The high bit is set while the button is down; the mask drops the other bits, which say something
// else.
bool LeftButtonDown() { return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; }
}  // namespace

void InstallWQPWin32Platform() {
    WQPPlatformHooks hooks = GetWQPPlatformHooks();
    hooks.leftButtonDown = LeftButtonDown;
    hooks.queueWaits = WQPQueueWin32Waits();
    SetWQPPlatformHooks(hooks);
}
