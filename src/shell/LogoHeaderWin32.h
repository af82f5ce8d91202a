// Win32: the logo banner window class "TavmerLogoHeader" of branded dialogs. Win32 header; main
// thread, before the first dialog.
#pragma once

#include <windows.h>

// Registers the class (an already registered class counts as success).
bool RegisterLogoHeaderClass(HINSTANCE instance);
