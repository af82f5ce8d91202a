// A single-window session under Wine for the Win32 display tests: the display layer started once
// per process, the main window made by the root's creation message (the root then follows the
// window's size), and everything of the X server released at the end. Win32 test header.
#pragma once

#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include "display/DisplayHandlers.h"
#include "display/InitDisplay.h"
#include "display/MonitorLayout.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DesktopServices.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Window.h"

namespace kvlc::display::test {

inline void PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The display layer's window classes and the program's strings, once per process.
inline void StartDisplayLayer() {
    static bool started = false;
    if (started) return;
    InstallResourceStrings();
    REQUIRE(InitDisplay(GetModuleHandleW(nullptr)) == 0);
    started = true;
}

// The main window of a root of `width` x `height` (depth 24) with id `rootId`; `prepare` runs
// before the root is made (applied settings, the layer's own state).
template <typename Prepare>
HWND StartSingleWindowSession(uint32_t rootId, uint16_t width, uint16_t height, Prepare prepare) {
    StartDisplayLayer();
    WindowMode.store(0);
    AppliedSettings = AppliedSettingsRecord{};
    MainWindowState = MainWindowStateRecord{};
    prepare();
    UpdateMonitorLayout();
    kvlc::xserver::SetClientLimitFromIdMask(0x001FFFFF);
    REQUIRE(kvlc::xserver::InitServerResources());
    const uint8_t body[14] = {
        uint8_t(rootId),     uint8_t(rootId >> 8), uint8_t(rootId >> 16), uint8_t(rootId >> 24), 0, 0, 0, 0,
        uint8_t(width >> 8), uint8_t(width),       uint8_t(height >> 8),  uint8_t(height),       0, 24};
    REQUIRE(HandleCreateDrawable(body, sizeof body) == 0);
    HWND window = static_cast<HWND>(GetMainWindow());
    REQUIRE(window);
    PumpMessages();
    return window;
}

// Destroys the main window and releases the X server's clients, screens and privates.
inline void EndSingleWindowSession(HWND window) {
    namespace xs = kvlc::xserver;
    if (IsWindow(window)) DestroyWindow(window);
    for (int i = xs::ClientLimit - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
    xs::CloseScreens();
    xs::ResetPrivates();
    xs::ClearDepthVisualTypes();
    xs::DestroyServerClient();
    AppliedSettings = AppliedSettingsRecord{};
    SettingsResetForTest();
}

}  // namespace kvlc::display::test
