// The owner window of the X-window-manager mode.
#include "display/DesktopOwner.h"

#include "display/MonitorLayout.h"
#include "display/TopLevelNative.h"
#include "foundation/util/AppliedSettings.h"
#include "xserver/Window.h"

namespace kvlc::display {

// Holds the single owner window and its DC, made on demand and destroyed through hooks that may be
// unset. A failed creation leaves the record empty, so the next request tries again.
DesktopOwnerRecord DesktopOwner;

void* DesktopOwnerWindow() {
    if (DesktopOwner.hwnd) return DesktopOwner.hwnd;
    const auto create = GetTopLevelHooks().createDesktopOwner;
    const xs::WindowRecord* root = xs::CurrentRootWindow;
    if (!create) return nullptr;
    // One row less than the root: a height of 1080 gives 1079. Without a root the size is 0 x 0.
    const int32_t width = root ? root->drawable.width : 0, height = root ? root->drawable.height - 1 : 0;
    void* dc = nullptr;
    void* hwnd = create(width, height, AppliedSettings.useMainAsRoot ? MainWindowState.mainWindow : nullptr, &dc);
    DesktopOwner = DesktopOwnerRecord{hwnd, hwnd ? dc : nullptr};
    return hwnd;
}

void ReleaseDesktopOwner() {
    const DesktopOwnerRecord was = DesktopOwner;
    if (!was.hwnd) return;
    // Cleared before the hook runs, so code reached during the destruction finds no owner window.
    DesktopOwner = DesktopOwnerRecord{};
    if (const auto destroy = GetTopLevelHooks().destroyDesktopOwner) destroy(was.hwnd, was.dc);
}

bool BackdropTimerWanted() {
    return !AppliedSettings.useToolWindowStyle && WindowMode.load() == 2 && DesktopOwner.hwnd;
}

}  // namespace kvlc::display
