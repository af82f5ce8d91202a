// Least forms of what the application shell and the X server core need of the display layer,
// until it is built: no client windows, no size hints, keys without shortcuts. Test programs
// link doubles that answer as a test sets instead.
#include "shell/DesktopSenders.h"
#include "shell/KeyboardHook.h"
#include "shell/ZelInputState.h"
#include "xserver/NeighbourServices.h"

#include <mutex>

bool KeyboardHookIsClientWindow(void*) { return false; }

// The key handler of session windows: presses and releases go to the input state as they come
// (no shortcuts, no AltGr or mapped keys).
struct HWND__;
long HandleShortcutKeys(HWND__*, unsigned int message, unsigned long virtualKey, long keyData) {
    constexpr unsigned int kKeyDown = 0x100, kSysKeyDown = 0x104;
    if (message == kKeyDown || message == kSysKeyDown) {
        forwardKeyPress(int32_t(virtualKey), uint64_t(keyData));
    } else if (ZelInputState* input = ZelInputState::current()) {
        std::lock_guard<std::recursive_mutex> guard(input->lock);
        input->keyRelease(int32_t(virtualKey), uint64_t(keyData));
    }
    return 0;
}

namespace kvlc::xserver {

int ApplySizeHints(WindowRecord*, int, int, int*, int*) { return 0; }

}  // namespace kvlc::xserver
