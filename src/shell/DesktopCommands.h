// The desktop's edit-menu commands, automatic copy of the X selection and trace switch, on the
// dispatcher the caller gives (the Win32 desktop passes its own: onEditMenuCommand, the ZelDesktop
// members). Neutral header; portable. GUI thread.
#pragma once

#include <cstdint>

class ZelDispatcher;

// Command ids of the edit menu (menu 167).
enum EditMenuCommand : uint32_t {
    kEditCopyXSelToClipboard = 147,
    kEditCopyXSelToPrinter = 148,
    kEditCopyXSelToFile = 149,
    kEditPasteClipboardToXSel = 150,
    kEditPasteFileToXSel = 151,
    kEditCopyAllToClipboard = 152,
    kEditCopyAllToPrinter = 153,
    kEditCopyAllToFile = 154,
    kEditCopyRectToClipboard = 155,
    kEditCopyRectToPrinter = 156,
    kEditCopyRectToFile = 157,
    kEditClearXSelection = 34152,
};

// Runs one edit-menu command for the window; false when the id is not an edit-menu command.
bool RunEditMenuCommand(ZelDispatcher& dispatcher, uint32_t command, void* window);
// The automatic copy of the X selection (destination 1); in a joined session only when
// "ShowPresenterEditMenu" is non-zero.
void AutoCopyXSelection(ZelDispatcher& dispatcher);
// Flips the session's trace state, refreshes the menus' state and switches the server's trace;
// returns the new state.
bool ToggleServerTrace(ZelDispatcher& dispatcher);

// The desktop's own (Win32; nothing without a desktop and its dispatcher): the edit menu, and the
// local clipboard's change notice (the server is told unless the session is a joined one).
bool onEditMenuCommand(uint32_t command, void* window);
void onClipboardUpdate();
