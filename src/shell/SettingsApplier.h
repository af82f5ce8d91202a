// The settings applier: after every change of the settings store, copies it into the applied
// record (foundation/util/AppliedSettings.h, the only home of applied values) and starts the
// set-ups that hang on settings (monitor configuration, full screen, memory image cache, GLX
// visuals, profiling, pixel routines).
//
// Set-ups of modules above the shell, and the Win32 ones, are reached through
// `SettingsApplierServices`, which the program installs at start-up before any thread starts
// (a null member is skipped). Runs on the thread that changed the store; never fails.
// Portable; neutral header.
#pragma once

#include <cstdint>

#include "foundation/util/AppliedSettings.h"
#include "protocol/session/SessionServices.h"

// Set-ups of other modules. Every member may be null.
struct SettingsApplierServices {
    // Display layer.
    void (*saveFullScreenState)(int32_t flag) = nullptr;
    const char* (*fullScreenStateKey)() = nullptr;
    void (*enterFullScreen)() = nullptr;
    bool (*toolbarExists)() = nullptr;
    void (*unpinToolbar)() = nullptr;
    void (*destroyToolbar)() = nullptr;
    bool (*mainWindowExists)() = nullptr;
    void (*checkMonitorConfiguration)(int32_t which, const char* key) = nullptr;
    void (*setSendDesktopMouseToX)(int32_t value, bool firstApplication) = nullptr;
    void (*applyDpiAwareness)(int32_t windowMode, int32_t useAllMonitors, int32_t dpiAwareness) = nullptr;
    bool (*isWindowsStartMethod)() = nullptr;
    bool (*isWindows10OrLater)() = nullptr;
    bool (*isIcaSession)() = nullptr;
    bool (*isFirstInstance)() = nullptr;
    // The size (width, height) a full-screen root takes: the primary monitor's.
    void (*fullScreenRootSize)(int32_t* width, int32_t* height) = nullptr;
    // The desktop's session log.
    void (*clientLog)(const char* text) = nullptr;
    // Other modules.
    void (*memCacheConfigure)(int32_t entryLimit, uint32_t sizeMB) = nullptr;
    void (*updateGlxVisualCounts)() = nullptr;
    void (*pixelRoutinesInit)(uint32_t cpuFeatures) = nullptr;
};
void SetSettingsApplierServices(const SettingsApplierServices& services);
// The current services (members set by earlier calls are kept when a later call passes null).
void AddSettingsApplierServices(const SettingsApplierServices& services);

// The cap of a "MaxCPUFeature" name: the mask, or -1 for an unknown name.
int64_t CpuFeatureCapMask(const char* name);

// ApplySessionSettings and SetSessionScreenSize: declared for their callers in
// protocol/session/SessionServices.h.

// Display layer (least form): true when "StartMethod" (default "passive") starts with "windows", or
// is "application" with "ApplicationPlatform" "windows".
bool IsWindowsStartMethod();

// Win32: installs the program's services (DPI awareness, first instance, start method, full-screen
// root size, session log, memory image cache, pixel routines). Start-up calls it before any thread
// starts.
void InstallSettingsApplierServices();

// Restores the first-application state and the defaults (tests).
void SettingsApplierResetForTest();
