// The server's control of the whole X server: reset (18), display control (55), a client gone
// (91) and the server's counters (51).
#include "display/Cursors.h"
#include "display/DisplayHandlers.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/MonitorLayout.h"
#include "display/NativeFrames.h"
#include "display/RefreshPacing.h"
#include "display/TopLevelFocus.h"
#include "display/TopLevelNative.h"
#include "display/WindowControl.h"
#include "display/WindowModeSwitch.h"
#include "display/XWindows.h"
#include "devices/ChannelTunnel.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/Statistics.h"
#include "foundation/util/WireReader.h"
#include "foundation/util/XErrors.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/DynaBuf.h"
#include "shell/WindowGeometry.h"
#include "shell/ZelInputState.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"

#include <cjson/cJSON.h>

#include <mutex>

namespace kvlc::display {

namespace {

namespace xs = kvlc::xserver;

constexpr uint8_t SubWindowMode = 6, SubSuspend = 7, SubSettings = 10, SubFrameEnd = 20, SubFrameStart = 21,
                  SubStackReport = 255;

bool Suspended = false;
StatCounter Flushes;

void* MainWindowHandle() { return xs::CurrentRootWindow ? xs::CurrentRootWindow->hwnd : nullptr; }

// Resume in the single-window mode: in a shared session the placement remembered at the
// suspension comes back; otherwise a window the root follows (scaling mode 2, windowed, no saved
// geometry of the user's own) goes back to the stored "Geometry": maximised, or placed again so
// that the root follows it.
void ResumeSingleWindow() {
    // A shared session's user gets the placement remembered at the suspension.
    if (MainWindowState.sharingState != 0) {
        RestoreMainWindowPlacement(MainWindowHandle());
        return;
    }
    if (AppliedSettings.saveGeometry || AppliedSettings.scalingMode != 2 || MainWindowState.fullScreenOn) return;
    MainWindowGeometry.loadSetting();
    if (MainWindowGeometry.showCommand == 3) {
        ResumeMainWindow(MainWindowHandle(), true);
        return;
    }
    --RootGeometry.rootHeight;
    ResumeMainWindow(MainWindowHandle(), false);
}

// Every client's resources, from the last client slot down.
void FreeAllClientResources() {
    for (int i = xs::ClientLimit - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
}

}  // namespace

uint8_t HandleServerReset(const uint8_t*, uint32_t) {
    if (WindowMode.load() != 0) HideVirtualRootWindow();
    ForgetDesktopWindows();
    VirtualRootShown = false;
    ResetInProgress = true;
    KeepChannels.store(true);
    xs::GlxReadyFlag = 0;
    xs::GlxUsedFlag = 0;
    FreeAllClientResources();
    ApplySessionSettings();
    xs::CloseScreens();
    xs::ResetPrivates();  // also deletes every callback list
    ResetCascadePosition();
    ++xs::ServerGeneration;
    if (MorvoPendingReply.body) MorvoPendingReply.body->length = 0;
    xs::ResetResourceTypes();
    UpdateMonitorLayout();
    InitDisplayOutput();
    ResetInProgress = false;
    // The next pointer event counts as a move; the cursors of the old screen are gone.
    ResetPointerState();
    // The new server holds no modifier the client sent before.
    if (ZelInputState* input = ZelInputState::current()) {
        std::lock_guard<std::recursive_mutex> lock(input->lock);
        input->altDown = input->altGrDown = false;
        input->ctrlScan = 0;
    }
    return Success;
}

bool DisplaySuspended() { return Suspended; }

void RegisterFlushesCounter() { RegisterClientCounter(Flushes, "flushes", CounterUnknownWhenIdle); }

// Like the other control messages it never fails: a sub-operation or value it does not know, or a
// value missing from a short payload, does nothing.
uint8_t HandleDisplayControl(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const uint8_t sub = in.u8();
    if (!in.ok()) return Success;
    const uint16_t value = in.u16();
    // Sub-operations 20 and 21 carry no value; the others do nothing without one.
    if (!in.ok() && sub != SubFrameEnd && sub != SubFrameStart) return Success;
    switch (sub) {
        case SubSuspend:
            if (value == 1) {
                Suspended = true;
                FreeAllClientResources();
            } else if (value == 0) {
                Suspended = false;
                if (WindowMode.load() == 1) {
                    // The window that has the keyboard focus is reported as activated.
                    const TopLevelHooks h = GetTopLevelHooks();
                    if (void* focus = h.focusWindow ? h.focusWindow() : nullptr)
                        NotifyXWindowFocus(focus, WmFocusIn, 0);
                }
                if (WindowMode.load() != 0)
                    UpdateRootGeometry(kRootLocalChange);
                else
                    ResumeSingleWindow();
            } else if (Suspended) {
                FreeAllClientResources();
            }
            break;
        case SubSettings:
            if (value == 0) {
                ApplySessionSettings();
                BuildClientMenus();
            } else if (value == 1) {
                KeepChannels.store(true);
                if (WindowMode.load() == 0 && MainWindowHandle() && AppliedSettings.saveState &&
                    !MainWindowState.fullScreenOn)
                    RememberMainWindowPlacement(MainWindowHandle());
                if (AppliedSettings.scalingMode == 2) AppliedSettings.scalingMode = 0;
            }
            break;
        case SubFrameEnd: {
            const int32_t was = ServerPacedState;
            if (was != 0) {
                RegisterFlushesCounter();  // registered by the display probe; once by name
                StatCounter::add(Flushes, 1);
            }
            ServerPacedState = 0;
            if (was == 2) RefreshFrame();
            break;
        }
        case SubFrameStart:
            if (AppliedSettings.avoidTearing && ServerPacedState == 0) ServerPacedState = 1;
            break;
        case SubStackReport:
            if (value == 0) ReportStackingConsistency();
            break;
        case SubWindowMode:
            // A mode the switch refuses changes nothing; the message itself succeeds.
            SetWindowMode(value);
            break;
        default: break;
    }
    return Success;
}

// Never fails: a short payload or an index past the client slots frees nothing.
uint8_t HandleClientGone(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const uint16_t index = in.u16();
    if (!in.ok() || index >= xs::ClientLimit) return Success;
    if (xs::CurrentRootWindow) xs::RemoveClientIndexResources(index);
    return Success;
}

uint8_t HandleServerCounters(const uint8_t* body, uint32_t length) {
    if (length == 0) return BadLength;
    if (body[0] != 0) return BadRequest;
    cJSON* json = cJSON_ParseWithLength(reinterpret_cast<const char*>(body + 1), length - 1);
    if (!json) {
        LogPrint(LOG_WARN, "Server counters: the message's JSON does not parse; skipped\n");
        return Success;
    }
    if (cJSON_IsObject(json)) {
        std::unique_lock<std::shared_mutex> lock(StatisticsLock());
        StatisticsSet& set = ServerStatisticsSet ? *ServerStatisticsSet : DefaultServerStatistics();
        if (cJSON_GetObjectItemCaseSensitive(json, "_Tick"))
            StatisticsSet::loadJson(set, json);
        else
            StatisticsSet::loadCompactJson(set, json);
    }
    cJSON_Delete(json);
    return Success;
}

}  // namespace kvlc::display
