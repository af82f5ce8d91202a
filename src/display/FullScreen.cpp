/*
 * Holds the window-independent half of leaving full screen and reports root sizes to the server as
 * JSON. Leaving first puts RootGeometry, FullScreenState and MainWindowState back to windowed
 * values, then recomputes the monitor layout, and only then builds the report from the resulting
 * root sizes. Without a root window nothing is sent, but the state is still reset. The layout test
 * at the end reads layout 0 and changes nothing.
 */
#include "display/FullScreen.h"

#include <cJSON.h>

#include "display/DisplayScreen.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "protocol/session/DesktopDescription.h"
#include "shell/DesktopSenders.h"
#include "xserver/Window.h"

namespace kvlc::display {

FullScreenStateFields FullScreenFields;

namespace {

constexpr int32_t kShowNormal = 1;  // SW_SHOWNORMAL

// Millimetres of a size by the root's pixel pitch.
int32_t ScaledMM(int32_t pixels, int32_t rootPixels, int32_t rootMM) {
    // The product is taken in 64 bits so that it cannot overflow. Half of a 3840 pixel root that
    // is 1000 mm wide gives 500; an unknown root size gives 0.
    return rootPixels > 0 ? int32_t(int64_t(pixels) * rootMM / rootPixels) : 0;
}

}  // namespace

void LeaveFullScreenState() {
    RootGeometryRecord& g = RootGeometry;
    FullScreenStateFields& f = FullScreenFields;
    g.windowSizeWidth = g.windowWidth;
    g.windowSizeHeight = g.windowHeight;
    g.windowRect = g.workArea;
    f.fullScreenByMenu = f.fullScreenWanted = false;
    g.fullScreen = 0;
    FullScreenState.fullScreen = FullScreenState.fullScreenValue = 0;
    MainWindowState.fullScreenOn = false;
    g.showCommand = kShowNormal;
    UpdateMonitorLayout();

    if (xserver::CurrentRootWindow) {
        cJSON* report = cJSON_CreateObject();
        cJSON_AddItemToObject(report, "root full screen",
                              ScreenSizeToJson(g.fsRootWidth, g.fsRootHeight, g.fsRootWidthMM, g.fsRootHeightMM));
        int32_t width = g.rootWidth, height = g.rootHeight;
        const AppliedSettingsRecord& a = AppliedSettings;
        if (a.scalingMode == 1 && a.scaledFullScreen) {
            const bool savedSet = f.savedScaledWidth > 0 && f.savedScaledHeight > 0;
            // A configured size wins over the saved one, and each needs both dimensions positive.
            // With neither, the root size is reported and "restore scale size" is left out.
            const bool sizeSet = a.width > 0 && a.height > 0;
            if (savedSet || sizeSet) cJSON_AddStringToObject(report, "restore scale size", "on");
            if (sizeSet)
                width = a.width, height = a.height;
            else if (savedSet)
                width = f.savedScaledWidth, height = f.savedScaledHeight;
        }
        RootRect.width = int16_t(width);
        RootRect.height = int16_t(height);
        // Millimetres are scaled with the pixels, so a changed size keeps the root's pixel pitch.
        cJSON_AddItemToObject(report, "root single",
                              ScreenSizeToJson(width, height, ScaledMM(width, g.rootWidth, g.rootWidthMM),
                                               ScaledMM(height, g.rootHeight, g.rootHeightMM)));
        cJSON_AddStringToObject(report, "fullscreen state", "off");
        sendUpdateDevice(report);
        // The objects added above belong to the report, so this one call frees the whole tree.
        cJSON_Delete(report);
    }

    // Assigned again after the layout update and the report, so the root geometry is applied with
    // the framed window's values.
    g.windowRect = g.workArea;
    g.windowSizeWidth = g.windowWidth;
    g.windowSizeHeight = g.windowHeight;
    // Skipped once the comparison with the desktop has been computed as 1 or 2.
    if (f.rootMatchesDesktop == 0) ApplyRootGeometry(kRootSizeChanged);
}

void ReportRootSizes() {
    if (!xserver::CurrentRootWindow) return;
    const RootGeometryRecord& g = RootGeometry;
    cJSON* report = cJSON_CreateObject();
    cJSON_AddItemToObject(report, "root single",
                          ScreenSizeToJson(g.rootWidth, g.rootHeight, g.rootWidthMM, g.rootHeightMM));
    cJSON_AddItemToObject(report, "root full screen",
                          ScreenSizeToJson(g.fsRootWidth, g.fsRootHeight, g.fsRootWidthMM, g.fsRootHeightMM));
    sendUpdateDevice(report);
    cJSON_Delete(report);
}

bool LayoutIsOneMonitor() {
    const MonitorLayout& single = MonitorLayouts[0];
    return single.useAllMode == 2 || (single.useAllMode == 3 && single.lastIndex == 0);
}

}  // namespace kvlc::display
