// Win32: the display layer's start-up step: the server's resources, the monitor platform, the
// animated cursors' timers, the session's device release, the environment probe, the output
// description and the window classes.
#include "display/MainWindowWin32.h"

#include <mutex>
#include <new>

#include "display/DesktopOwner.h"
#include "display/DisplayNative.h"
#include "display/DisplayHandlers.h"
#include "display/DisplayOutput.h"
#include "devices/DeviceRedirectManager.h"
#include "display/DisplayProbes.h"
#include "display/DisplayScreen.h"
#include "display/DragAndDrop.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/Ime.h"
#include "display/InitDisplay.h"
#include "display/MonitorLayout.h"
#include "display/WindowControl.h"
#include "display/XWindows.h"
#include "display/NativeFrames.h"
#include "display/PaletteNative.h"
#include "display/TopLevelNative.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/Statistics.h"
#include "protocol/session/ZelDispatcher.h"
#include "render/AnimCursor.h"
#include "shell/SettingsApplier.h"
#include "shell/ZelDesktop.h"
#include "xserver/Resource.h"

namespace kvlc::display {

namespace {

HINSTANCE Instance = nullptr;

}  // namespace

HINSTANCE DisplayInstance() { return Instance; }

namespace {

// The session's device manager destroys a device whose resource went.
void DestroySessionDevice(uint32_t id) {
    ZelDesktop* desktop = getDesktop();
    ZelDispatcher* dispatcher = desktop ? desktop->getDispatcher() : nullptr;
    if (dispatcher && dispatcher->deviceRedirect) dispatcher->deviceRedirect->Destroy(id);
}

// A library exception that ends the client takes the notification-area icons away (and puts the
// active-window tracking back).
void RemoveMainWindowTrayIcons() {
    if (HWND window = MainHwnd()) RemoveTrayIcons(window);
}

void* MainWindowHandle() { return MainHwnd(); }

// The settings applier's calls into the display layer.
bool ToolbarExists() { return FullScreenToolbarWindow() != nullptr; }
void UnpinToolbar() { SetToolbarPinButton(false); }
void DestroyToolbarForSettings() { DestroyToolbar(false); }
bool MainWindowExists() { return MainHwnd() != nullptr; }
void EnterFullScreenForSettings() { EnterFullScreen(nullptr); }  // the state; the window follows it
void SendDesktopMouseToX(int32_t value, bool) { SetSendDesktopMouseToX(value); }
bool IsIcaSession() { return DisplayEnvironment.icaSession != 0; }

void InstallSettingsApplierDisplay() {
    SettingsApplierServices services = GetSettingsApplierServices();
    services.toolbarExists = ToolbarExists;
    services.unpinToolbar = UnpinToolbar;
    services.destroyToolbar = DestroyToolbarForSettings;
    services.mainWindowExists = MainWindowExists;
    services.enterFullScreen = EnterFullScreenForSettings;
    services.setSendDesktopMouseToX = SendDesktopMouseToX;
    services.isIcaSession = IsIcaSession;
    SetSettingsApplierServices(services);
}

VOID CALLBACK AnimCursorTimerProc(HWND, UINT, UINT_PTR id, DWORD) { render::AnimCursorTimer(uint32_t(id)); }

uint32_t SetAnimCursorTimer(uint32_t milliseconds) {
    return uint32_t(SetTimer(nullptr, 0, milliseconds, AnimCursorTimerProc));
}

void KillAnimCursorTimer(uint32_t id) { KillTimer(nullptr, id); }

}  // namespace

void InstallAnimCursorTimers() {
    render::AnimCursorTimerHooks hooks = render::GetAnimCursorTimerHooks();
    hooks.set = SetAnimCursorTimer;
    hooks.kill = KillAnimCursorTimer;
    render::SetAnimCursorTimerHooks(hooks);
}

}  // namespace kvlc::display

int32_t InitDisplay(void* instance) {
    using namespace kvlc::display;
    Instance = static_cast<HINSTANCE>(instance);
    // Drag and drop joins the window layer (both are this program's).
    DragDropSeam.set(DisplayDragServices());
    DisplayDragSeam.set({RegisterDropTarget, DndPointerEvent, DndCancel, DragDropOn});
    {
        std::unique_lock<std::shared_mutex> lock(StatisticsLock());
        if (!ServerStatisticsSet) ServerStatisticsSet = new (std::nothrow) StatisticsSet();
    }
    CreateIdentityPalette();
    if (!kvlc::xserver::InitServerResources()) return -1;
    InstallMonitorPlatform();
    InstallWindowControlPlatform();
    InstallImageTrace();
    InstallAnimCursorTimers();
    InstallGlxDisplay();
    InstallOverlayDriver();
    InstallNativeFrames();
    InstallTopLevelNative();
    InstallDesktopOwner();
    InstallXWindowsPlatform();
    InstallIme();
    DeviceReleaseHooks devices = GetDeviceReleaseHooks();
    devices.destroyDevice = DestroySessionDevice;
    SetDeviceReleaseHooks(devices);
    InstallDeviceResources();
    LibraryExceptionReportServices report = GetLibraryExceptionReportServices();
    report.removeTrayIcons = RemoveMainWindowTrayIcons;
    report.mainWindow = MainWindowHandle;
    SetLibraryExceptionReportServices(report);
    ProbeDisplayEnvironment();
    InstallSettingsApplierDisplay();
    // The pixmap formats: image packets are decoded against them before the root exists.
    LoadOutputDescription();
    RegisterDisplayClasses(Instance);
    return 0;
}
