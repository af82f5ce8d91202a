// Win32: the folder browser's callback that opens it on a folder. Notifier thread.
#pragma once

#include <windows.h>

// Given to SHBrowseForFolderA with the ANSI folder as `data`: selects that folder once the
// browser is up; 0 for every message.
int CALLBACK browseFolderCallback(HWND window, UINT message, LPARAM lParam, LPARAM data);
