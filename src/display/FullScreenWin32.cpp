// Win32: the main window's way out of full screen.
#define NOMINMAX
#include <windows.h>

#include <cJSON.h>

#include "display/DisplayScreen.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "protocol/session/DesktopDescription.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopServices.h"
#include "xserver/Window.h"

namespace kvlc::display {

namespace {

constexpr UINT kRootSizeRefreshTimer = 21;
constexpr UINT kFullScreenMenuPosition = 8;  // "F&ull Screen" in the system menu

// Timer 21: the root size again after a forced full screen ended.
VOID CALLBACK RootSizeRefreshTick(HWND window, UINT, UINT_PTR timer, DWORD) {
    KillTimer(window, timer);
    RootGeometryRecord& g = RootGeometry;
    // Scaling modes 1 and 2 keep the root as the window makes it.
    if (AppliedSettings.scalingMode != 0) return;
    RootRect.width = int16_t(g.rootWidth);
    RootRect.height = int16_t(g.rootHeight);
    ++g.rootHeight;
    if (xserver::CurrentRootWindow) {
        cJSON* report = cJSON_CreateObject();
        cJSON_AddItemToObject(report, "root single",
                              ScreenSizeToJson(g.rootWidth, g.rootHeight, g.rootWidthMM, g.rootHeightMM));
        cJSON_AddItemToObject(report, "root full screen",
                              ScreenSizeToJson(g.fsRootWidth, g.fsRootHeight, g.fsRootWidthMM, g.fsRootHeightMM));
        sendUpdateDevice(report);
        cJSON_Delete(report);
    }
    ApplyRootGeometry(kRootSizeChanged);
}

}  // namespace

void LeaveFullScreen() {
    LeaveFullScreenState();
    HWND main = static_cast<HWND>(GetMainWindow());
    if (main) {
        ShowWindow(main, SW_HIDE);
        SetWindowLongW(main, GWL_STYLE, GetWindowLongW(main, GWL_STYLE) | WS_OVERLAPPEDWINDOW);
        ShowWindow(main, SW_SHOWNORMAL);
        if (HMENU menu = GetSystemMenu(main, FALSE))
            CheckMenuItem(menu, kFullScreenMenuPosition, MF_BYPOSITION | MF_UNCHECKED);
        SetWindowRgn(main, nullptr, TRUE);
    }
    DestroyToolbar(true);
    if (FullScreenFields.fullScreenForced) {
        FullScreenFields.fullScreenForced = false;
        if (main) SetTimer(main, kRootSizeRefreshTimer, 1000, RootSizeRefreshTick);
    }
}

}  // namespace kvlc::display
