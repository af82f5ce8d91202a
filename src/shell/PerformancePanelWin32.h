// Win32: the performance panel, a borderless dialog (1280) on a thread of its own that shows the
// session's statistics in its HTML window, with a toolbar (pin, transparency, compact view,
// close), edge snapping and the three toggles kept in the user's settings. Without a browser
// runtime, dialog 34412 says so instead. Neutral header; GUI thread.
#pragma once

// Opens the panel (or brings the open one to the front); without a browser runtime shows the
// modeless dialog 34412 over the main window.
void ShowPerformancePanel();
// Sends the settings store to the open panel's page (with "lang" set to the launch language when
// the store has none); nothing without a store or a panel. Any thread.
void PostPanelSettings();
// Ends the panel's thread and deletes the panel (the desktop's end).
void ClosePerformancePanel();
