// Least forms of what the desktop object needs of the display layer, until it is built: there is
// no main window, no virtual desktops to publish and no tray icon.
#include "shell/DesktopServices.h"

std::atomic<bool> CloseRequestedFlag{false}, CloseInProgressFlag{false}, SuspendInProgressFlag{false},
    SuspendingFlag{false};

void* GetMainWindow() { return nullptr; }

void PublishVirtualDesktopWindowList() {}

void UpdateStatusTrayIcon(void*, double) {}
