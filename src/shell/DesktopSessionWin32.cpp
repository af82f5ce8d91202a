// Win32: the desktop's share of the session-control operations, run on the GUI thread where the
// desktop lives: its title and names, its close decision and its timer ping.
#define NOMINMAX
#include <windows.h>

#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionControl.h"
#include "protocol/session/SessionGuiCalls.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopPolicy.h"
#include "shell/PrintFilesDlg.h"
#include "shell/Relaunch.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/SessionTitle.h"
#include "shell/WindowGeometry.h"
#include "shell/ZelDesktop.h"

namespace {

// The GUI thread of the desktop's dispatcher (0 when there is none).
uint32_t GuiThread() {
    ZelDesktop* desktop = getDesktop();
    ZelDispatcher* dispatcher = desktop ? desktop->getDispatcher() : nullptr;
    return dispatcher ? dispatcher->guiThreadId : 0;
}

// The server's close request on the GUI thread: the close policy runs as if the user closed with
// "ActionOnClose" 2 and the close warning on; both settings are put back after.
void ServerCloseOnGuiThread() {
    ZelDesktop* desktop = getDesktop();
    if (!desktop || CloseDesktopDialogOpen.load()) return;
    const int32_t actionOnClose = SettingsGetInt("ActionOnClose", 0);
    const bool closeWarn = desktop->closeSettings.closeWarn;
    desktop->closeSettings.actionOnClose = 2;
    desktop->closeSettings.closeWarn = true;
    ServerCloseRequest.store(true);
    desktop->closeDesktop(false);
    ServerCloseRequest.store(false);
    desktop->closeSettings.closeWarn = closeWarn;
    desktop->closeSettings.actionOnClose = actionOnClose;
}

}  // namespace

std::string DesktopSuspendDescription() {
    ZelDesktop* desktop = getDesktop();
    return desktop ? desktop->sessionTitle.defaultSuspendDescription() : std::string();
}

std::string ConnectorSuspendDescription(const MorvConnector* connector) {
    return connector ? connector->suspendDescription : std::string();
}

void desktopClientLogCallback(const std::string& text) {
    if (ZelDesktop* desktop = getDesktop()) {
        const std::string line = text + "\n";
        desktop->clientLog(line.c_str(), line.size());
    } else {
        LogPrint(LOG_INFO, "%s\n", text.c_str());
    }
}

bool DesktopLogsSyncTime() {
    ZelDesktop* desktop = getDesktop();
    return desktop && desktop->settings.logSyncTime;
}

std::string DesktopHostText() {
    ZelDesktop* desktop = getDesktop();
    return desktop ? desktop->sessionTitle.desktopHost : std::string();
}

// The print-spool list of the batch handler: each entry to the print files dialog, then its end, in
// order on the GUI thread.
void AddPrintSpoolEntry(uint32_t size, const std::string& name, char type) {
    RunOnGuiThread(GuiThread(), [size, name, type] {
        ZelDesktop* desktop = getDesktop();
        if (desktop && desktop->printFiles) desktop->printFiles->addFile(size, name, type);
    });
}

bool TransferPrintFile(const std::string& path, char typeLetter, std::string* why) {
    if (typeLetter == 't' && SettingsGetInt("UseDefaultPrinter", 1) != 0) return TransferShellPrint(path, why);
    // The printer dialog belongs to the GUI thread; the batch step goes on.
    RunOnGuiThread(GuiThread(), [path, typeLetter] { PrintReceivedFile(path, typeLetter); });
    return true;
}

void PrintSpoolListEnded() {
    RunOnGuiThread(GuiThread(), [] {
        if (ZelDesktop* desktop = getDesktop()) desktop->onPrintFilesQueued();
    });
}

void SetDesktopServerHostName(const std::string& name) {
    // The title's strings belong to the GUI thread, which shows them.
    RunOnGuiThread(GuiThread(), [name] {
        if (ZelDesktop* desktop = getDesktop()) {
            desktop->sessionTitle.hostName = desktop->sessionTitle.address = name;
            desktop->sessionTitle.refresh = true;
            ApplySessionName();
        }
    });
}

void SetDesktopTargetHost(const std::string& host, const std::string& address) {
    // On the GUI thread, after any host name change posted before it.
    RunOnGuiThread(GuiThread(), [host, address] {
        ZelDesktop* desktop = getDesktop();
        if (!desktop) return;
        SessionTitle& title = desktop->sessionTitle;
        title.targetHost = host;
        ApplyTargetHostSignOut(title.hostName, host);
        title.targetAddress = address;
        title.refresh = true;
        ApplySessionName();
        if (LaunchJoinedSession.load()) UpdateMainWindowTitle();
    });
}

void SetDesktopSharing(int32_t participants, bool collaborative) {
    RunOnGuiThread(GuiThread(), [participants, collaborative] {
        ZelDesktop* desktop = getDesktop();
        if (!desktop) return;
        if (participants >= 0) desktop->participants = participants;
        desktop->collaborative = collaborative;
    });
}

void SetDesktopSessionName(const std::string& name) {
    RunOnGuiThread(GuiThread(), [name] {
        if (ZelDesktop* desktop = getDesktop()) desktop->sessionName = name;
    });
}

void DesktopForgetActiveWindow() {
    RunOnGuiThread(GuiThread(), [] {
        if (ZelDesktop* desktop = getDesktop()) desktop->setLastActiveWindow(nullptr);
    });
}

void DesktopClearHeldKeys() {
    ZelDesktop* desktop = getDesktop();
    if (!desktop) return;
    std::lock_guard<std::recursive_mutex> guard(desktop->input.lock);
    desktop->input.ctrlScan = 0;
    desktop->input.altDown = false;
    desktop->input.altGrDown = false;
}

void DesktopRememberLockKey(uint8_t virtualKey, bool on) {
    ZelDesktop* desktop = getDesktop();
    if (!desktop) return;
    std::lock_guard<std::recursive_mutex> guard(desktop->input.lock);
    (virtualKey == VK_NUMLOCK ? desktop->input.numLockOn : desktop->input.capsLockOn) = on;
}

void DesktopReleaseHeldCtrl(WQPRequestWriter* writer) {
    ZelDesktop* desktop = getDesktop();
    if (!desktop || !writer) return;
    std::lock_guard<std::recursive_mutex> guard(desktop->input.lock);
    // Hanja counts as Ctrl unless "Korean101Compatible" is on.
    if (desktop->input.ctrlScan == 0 || (getLogicalKeyState(VK_CONTROL) & 0x8000)) return;
    writer->sendKeyRelease(29);
    desktop->input.ctrlScan = 0;
}

void DesktopRecordVirtualDesktop() {
    if (void* main = GetMainWindow()) ClientDesktopId = getWindowDesktopId(main);
}

void DesktopServerCloseRequest() { RunOnGuiThread(GuiThread(), ServerCloseOnGuiThread); }

void DesktopPingAnswered(ZelDispatcher* dispatcher) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t at = now.QuadPart;
    // The ping's record belongs to the GUI thread's housekeeping tick.
    RunOnGuiThread(GuiThread(), [dispatcher, at] {
        ZelDesktop* desktop = getDesktop();
        if (!desktop || desktop->getDispatcher() != dispatcher) return;
        const bool outstanding = desktop->ping.sent != 0;
        desktop->ping.answered = at;
        desktop->onPingAnswered(at);
        if (outstanding) dispatcher->pingAnswered(desktop->ping.delayMs);
    });
}

bool DesktopRelaunchForResume() { return relaunchForResume(true); }

void SendLockKeyState() {
    if (ZelDesktop* desktop = getDesktop()) desktop->input.sendLockKeyState();
}
