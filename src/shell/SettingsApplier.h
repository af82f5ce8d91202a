// The settings applier: after every change of the settings store, copies it into the applied
// record (foundation/util/AppliedSettings.h, the only home of applied values) and starts the
// set-ups that hang on settings (monitor configuration, full screen, memory image cache, GLX
// visuals, profiling, pixel routines).
//
// Set-ups of modules above the shell, and the Win32 ones, are reached through
// `SettingsApplierServices`, a run-time seam (foundation/util/Seam.h): a null member is skipped.
// Runs on the thread that changed the store; never fails. Portable; neutral header.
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
// Replaces the whole set.
void SetSettingsApplierServices(const SettingsApplierServices& services);
SettingsApplierServices GetSettingsApplierServices();

// The cap of a "MaxCPUFeature" name: the mask, or -1 for an unknown name.
int64_t CpuFeatureCapMask(const char* name);

// ApplySessionSettings: declared for its callers in protocol/session/SessionServices.h.

// Display layer: true when "StartMethod" (default "passive") starts with "windows", or is
// "application" with "ApplicationPlatform" "windows".
bool IsWindowsStartMethod();

// Win32: sets the program's members of the services (DPI awareness, first instance, full-screen
// root size, session log, memory image cache, pixel routines) over the current set.
void InstallSettingsApplierServices();

// Restores the first-application state and the defaults (tests).
void SettingsApplierResetForTest();
