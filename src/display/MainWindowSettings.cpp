// Drawing messages 99 (settings update while the session runs) and 105 (the input method's spot).
// Portable; notifier thread (the batch handler).
#include "display/Cursors.h"
#include "display/CursorNative.h"
#include "display/DisplayHandlers.h"
#include "display/DisplayNative.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/MainWindow.h"
#include "display/MonitorLayout.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/SessionServices.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopServices.h"
#include "shell/ZelDesktop.h"

#include <cJSON.h>

#include <cstring>
#include <strings.h>

namespace kvlc::display {

namespace {

// The store's members replaced by the update's (keys without regard to case, the store's order
// kept); members of keys the store lacks are dropped. Then the members the window reacts to.
void MergeIntoStore(cJSON* update) {
    SettingsStoreUpdate([update](cJSON* store) {
        for (cJSON* m = update->child; m; m = m->next) {
            if (!m->string || !cJSON_GetObjectItem(store, m->string)) continue;
            if (cJSON* copy = cJSON_Duplicate(m, true)) cJSON_ReplaceItemInObject(store, m->string, copy);
        }
    });
}

void OwnerChanged(bool owner) {
    MainWindowStateRecord& s = MainWindowState;
    if (s.viewer == !owner) return;
    s.viewer = !owner;
    UpdateSuspendPermission();
    BuildClientMenus();
    UpdateMainWindowTitle();
    if (s.viewer) {
        ShowPointerMarker();
        closeTraceManagerDialog();
    } else {
        HidePointerMarker();
        if (WQPRequestWriter* writer = WQPRequestWriter::current()) writer->sendOwnerReady();
    }
}

// The members of an update the window reacts to.
void ReactTo(const cJSON* update) {
    for (const cJSON* m = update->child; m; m = m->next) {
        if (!m->string) continue;
        // Its value is not looked at.
        if (strcasecmp(m->string, "NeedMaximize") == 0) MainWindowState.needMaximize = true;
        if (std::strcmp(m->string, "OwnerID") == 0 && cJSON_IsString(m) && m->valuestring)
            OwnerChanged(DesktopJoinId == m->valuestring);
    }
}

struct MonitorChoice {
    uint32_t mask[2];
    int32_t useAll[2];
    bool operator==(const MonitorChoice&) const = default;
};

MonitorChoice CurrentMonitorChoice() {
    return MonitorChoice{{MonitorLayouts[0].monitorMask, MonitorLayouts[1].monitorMask},
                         {MonitorLayouts[0].useAllMode, MonitorLayouts[1].useAllMode}};
}

}  // namespace

uint8_t HandleSettingsUpdate(const uint8_t* payload, uint32_t length) {
    MainWindowStateRecord& s = MainWindowState;
    s.updateInProgress = true;
    if (length >= 2) {
        cJSON* update = cJSON_ParseWithLength(reinterpret_cast<const char*>(payload + 1), length - 1);
        if (update && cJSON_IsObject(update)) {
            SettingsDocument store = SettingsStore();
            if ((payload[0] & 2) || !store) {
                SettingsStoreReplace(update);  // the store takes it
                update = nullptr;
            } else {
                MergeIntoStore(update);
                ReactTo(update);
            }
        }
        cJSON_Delete(update);
    }
    s.fullScreenBeforeUpdate = s.fullScreenOn;
    // The "FullScreen" state: the setting in effect, or full screen chosen from the menu.
    const int32_t fullScreenState = FullScreenState.fullScreenValue;
    const bool fullScreenWasOn = fullScreenState || RootGeometry.fullScreen;
    const MonitorChoice before = CurrentMonitorChoice();
    ApplySessionSettings();
    if (FullScreenState.fullScreenValue != fullScreenState) StopToolbarHideTimer();
    const bool windowedStartMenu = s.fullScreenFromWindowedStart && WindowMode.load() == 0;
    if (CurrentMonitorChoice() == before) {
        s.monitorConfigChanged = false;
        UpdateMonitorLayout();
    } else {
        s.monitorConfigChanged = true;
        if (fullScreenWasOn) FullScreenState.fullScreenValue = RootGeometry.fullScreen = 1;
        const RootGeometryRecord& g = RootGeometry;
        // Handled before the client is resized: the root sizes are recomputed first.
        if (!SettingsGetInt("Width", 0) && !SettingsGetInt("Height", 0) && !SettingsGetInt("CustomSize", 0))
            SendDisplayChangeToMainWindow();
        ResizeMainWindowClient(g.rootWidth, g.rootHeight);
        if (windowedStartMenu) StartFullScreenAgainTimer(GetMainWindow(), 1000);
    }
    updateWindowTitle();
    // Full screen chosen from the menu after a windowed start is forced again while no bar is up.
    if (windowedStartMenu && MainWindowMayForceFullScreen()) {
        s.fullScreenOn = true;
        FullScreenFields.fullScreenWanted = true;
        FullScreenState.fullScreenValue = RootGeometry.fullScreen = 1;
        FullScreenFields.fullScreenForced = true;
        FullScreenFields.minimisedFromFullScreen = false;
        ToolbarForgetShown();
    }
    RootGeometryRecord& g = RootGeometry;
    const int32_t width = SettingsGetInt("Width", 0), height = SettingsGetInt("Height", 0);
    if (width && height && AppliedSettings.scalingMode == 0 && !FullScreenState.fullScreenValue) {
        g.rootWidth = width;
        g.rootHeight = height;
        if (RootWindowId()) {
            if (cJSON* report = cJSON_CreateObject()) {
                if (cJSON* single = ScreenSizeToJson(g.rootWidth, g.rootHeight, g.rootWidthMM, g.rootHeightMM))
                    cJSON_AddItemToObject(report, "root single", single);
                if (cJSON* full = ScreenSizeToJson(g.fsRootWidth, g.fsRootHeight, g.fsRootWidthMM, g.fsRootHeightMM))
                    cJSON_AddItemToObject(report, "root full screen", full);
                cJSON_AddStringToObject(report, "client root update", "on");
                sendUpdateDevice(report);
                cJSON_Delete(report);
            }
        }
    }
    ApplySessionName();
    return 0;
}

uint8_t HandleSetImeSpot(const uint8_t* payload, uint32_t length) {
    if (length < 4) return 0;  // a short payload is ignored
    MainWindowState.imeSpotX = int32_t(payload[0] | payload[1] << 8);
    MainWindowState.imeSpotY = int32_t(payload[2] | payload[3] << 8);
    return 0;
}

}  // namespace kvlc::display
