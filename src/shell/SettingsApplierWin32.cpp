// Win32: the services the settings applier calls, installed at start-up: the display layer's DPI
// awareness, the desktop's first-instance flag, the start method and the full-screen root size
// (least forms until those layers exist), the session log, the memory image cache and the pixel
// routines.
#define NOMINMAX
#include <windows.h>

#include "media/PixelRoutines.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/MemImageCache.h"
#include "shell/SettingsApplier.h"
#include "shell/ZelDesktop.h"

namespace {

// user32.dll and shcore.dll, loaded once and kept.
HMODULE User32() {
    static HMODULE module = LoadLibraryW(L"user32.dll");
    return module;
}

HMODULE Shcore() {
    static HMODULE module = LoadLibraryW(L"shcore.dll");
    return module;
}

void* Entry(HMODULE module, const char* name) {
    return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

using GetScaleFactorForMonitorProc = HRESULT(WINAPI*)(HMONITOR, int*);
using SetProcessDpiAwarenessContextProc = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
using SetProcessDpiAwarenessProc = HRESULT(WINAPI*)(int);

struct ScaleSurvey {
    GetScaleFactorForMonitorProc getScale;
    bool someScaled;
};

BOOL CALLBACK SurveyMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    auto* survey = reinterpret_cast<ScaleSurvey*>(data);
    int scale = 100;
    if (survey->getScale && SUCCEEDED(survey->getScale(monitor, &scale)) && scale != 100) survey->someScaled = true;
    return TRUE;
}

// The entry points for the display layer, the monitors' scale factors, then the process's
// awareness (per monitor, version 2 where the system has it). Awareness can be set once per
// process: later failures are ignored.
void ApplyDpiAwareness(int32_t windowMode, int32_t useAllMonitors, int32_t dpiAwareness) {
    HMODULE user32 = User32();
    DpiState.adjustWindowRectExForDpi = Entry(user32, "AdjustWindowRectExForDpi");
    DpiState.getDpiForWindow = Entry(user32, "GetDpiForWindow");
    DpiState.setThreadDpiAwarenessContext = Entry(user32, "SetThreadDpiAwarenessContext");
    ScaleSurvey survey{reinterpret_cast<GetScaleFactorForMonitorProc>(Entry(Shcore(), "GetScaleFactorForMonitor")),
                       false};
    EnumDisplayMonitors(nullptr, nullptr, SurveyMonitor, reinterpret_cast<LPARAM>(&survey));
    const auto setContext = reinterpret_cast<SetProcessDpiAwarenessContextProc>(
        Entry(user32, "SetProcessDpiAwarenessContext"));
    if (windowMode == 1 && useAllMonitors != 1) DpiState.adjustWindowRectExForDpi = nullptr;
    if (dpiAwareness == 0) {
        DpiState.someMonitorScaled = survey.someScaled;
        DpiState.adjustWindowRectExForDpi = nullptr;
    } else if (setContext && DpiState.adjustWindowRectExForDpi) {
        setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    } else if (const auto setAwareness = reinterpret_cast<SetProcessDpiAwarenessProc>(
                   Entry(Shcore(), "SetProcessDpiAwareness"))) {
        setAwareness(2);  // per-monitor aware
    }
}

void SessionLog(const char* text) { clientLogf("%s", text); }

}  // namespace

void InstallSettingsApplierServices() {
    SettingsApplierServices services = GetSettingsApplierServices();
    services.applyDpiAwareness = ApplyDpiAwareness;
    services.isFirstInstance = IsFirstClientInstance;
    services.clientLog = SessionLog;
    services.memCacheConfigure = MemCacheConfigure;
    services.pixelRoutinesInit = PixelRoutinesSetFeatures;
    SetSettingsApplierServices(services);
}
