// Win32: the message box with links (24102, modal) and the About window (104, modeless over the
// main window). A link opens only when it is an http or https address (others are refused with a
// log line). GUI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Runs the box with a system icon (IDI_… number) and the UTF-8 text, which may hold <a> links;
// returns the command that ended it (1, 2 or 8).
int32_t showLinkMessageBox(HWND owner, int32_t systemIcon, const std::string& text);
// Opens the About window centred on `owner` with the setting "AboutDialogCustomMessage" as its link
// text; null when it could not be made.
HWND ShowAboutDialog(HWND owner);
