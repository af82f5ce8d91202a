// Win32: the owner window of the X-window-manager mode and the active-window tracking behind the
// top-level seam.
#define NOMINMAX
#include <windows.h>

#include "display/DesktopOwner.h"
#include "display/MainWindow.h"
#include "display/TopLevelFocus.h"
#include "display/TopLevelNative.h"
#include "display/XWindowsWin32.h"

namespace kvlc::display {

namespace {

void* CreateOwner(int32_t width, int32_t height, void* owner, void** dc) {
    *dc = nullptr;
    HWND hwnd = CreateWindowExW(0, L"Orvane X Window", L"X Window", WS_POPUP, -30000, -30000, width, height,
                                static_cast<HWND>(owner), nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) return nullptr;
    SetWindowTextW(hwnd, L"KVL-Desktop");
    ShowWindow(hwnd, SW_SHOW);
    *dc = GetDC(hwnd);
    return hwnd;
}

void DestroyOwner(void* hwnd, void* dc) {
    if (dc) ReleaseDC(static_cast<HWND>(hwnd), static_cast<HDC>(dc));
    DestroyWindow(static_cast<HWND>(hwnd));
}

bool TaskbarAskedIcon = false;

}  // namespace

void DesktopOwnerMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_WINDOWPOSCHANGING: {
            // Kept in place, just above the system's desktop.
            auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
            pos->hwndInsertAfter = FirstCoveringHwnd(hwnd);
            if (!pos->hwndInsertAfter) pos->flags |= SWP_NOZORDER;
            pos->flags |= SWP_NOMOVE;
            break;
        }
        case WM_GETICON:
            // The taskbar asks for this icon before it activates the window.
            if (wParam == ICON_SMALL2) TaskbarAskedIcon = true;
            break;
        case WM_ACTIVATEAPP:
            if (wParam && TaskbarAskedIcon) RestoreXStacking();
            TaskbarAskedIcon = false;
            break;
        default: break;
    }
}

void InstallDesktopOwner() {
    TopLevelHooks h = GetTopLevelHooks();
    h.createDesktopOwner = CreateOwner;
    h.destroyDesktopOwner = DestroyOwner;
    h.applyFocusFollowsMouse = ApplyFocusFollowsMouse;
    SetTopLevelHooks(h);
}

}  // namespace kvlc::display
