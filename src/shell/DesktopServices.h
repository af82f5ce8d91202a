// What the desktop object needs of the display layer, under the layer's names; the display layer
// defines them, src/pending holds their least forms until it does. Neutral header; GUI thread
// unless a line says otherwise.
#pragma once

#include <atomic>

// The main window (null before the server's root window made it).
void* GetMainWindow();
// Writes the X top-level windows' virtual-desktop indexes into the session-state file; called
// before a close decision and before a relaunch.
void PublishVirtualDesktopWindowList();
// Adds, updates or removes the server-status notification-area icon with the load in ms.
void UpdateStatusTrayIcon(void* mainWindow, double loadMs);
// The full-screen toolbar's two caption texts (terminated; the session title writes them).
extern char MainWindowToolbarText[2][256];
// The window layer's close and suspend flags (any thread reads them).
extern std::atomic<bool> CloseRequestedFlag, CloseInProgressFlag, SuspendInProgressFlag, SuspendingFlag;
