// Win32: the main window's calls of shell/DesktopServices.h that open the About window and the
// notification-area menu (the program's; test programs link doubles in their place).
#define NOMINMAX
#include <windows.h>

#include "shell/DesktopServices.h"
#include "shell/LinkDialogsWin32.h"
#include "shell/OwnerDrawMenuWin32.h"

void ShowAboutWindow(void* owner) { ShowAboutDialog(static_cast<HWND>(owner)); }

void ShowLinkMessage(void* owner, int32_t systemIcon, const std::string& text) {
    showLinkMessageBox(static_cast<HWND>(owner), systemIcon, text);
}

void ShowTrayMenu(void* owner, void* menu) {
    ShowTitledPopupMenu(static_cast<HWND>(owner), static_cast<HMENU>(menu), "Orvane Kolvix");
}

bool HandleOwnerDrawMessage(void* owner, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == WM_DRAWITEM || message == WM_MEASUREITEM) {
        // Only menu items are the menus' (a control's owner-drawn item is the window's own).
        const UINT type = message == WM_DRAWITEM ? reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->CtlType
                                                 : reinterpret_cast<const MEASUREITEMSTRUCT*>(lParam)->CtlType;
        if (type != ODT_MENU) return false;
    }
    return handleOwnerDrawMenu(static_cast<HWND>(owner), message, wParam, lParam) != 0;
}
