// Least forms of what the application shell and the desktop description need of the display
// layer, until it is built: no monitors to re-enumerate, no video modes, no client windows.
#include "protocol/session/DesktopDescription.h"
#include "shell/KeyboardHook.h"
#include "shell/WindowGeometry.h"

void UpdateMonitorLayout() {}

int32_t GetDisplayProperties(DesktopDisplayProperties*) { return -1; }

bool KeyboardHookIsClientWindow(void*) { return false; }
