// The settings applier with the services the program's start-up installs, under Wine.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <string>

#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/ZelDispatcher.h"
#include "app/ClientStartup.h"
#include "shell/LaunchCommandLine.h"
#include "shell/SettingsApplier.h"

namespace {

std::string g_logged;

void Apply(const char* json) {
    REQUIRE(SettingsStoreReplaceJson(json, strlen(json)));
    ApplySessionSettings();
}

}  // namespace

TEST_CASE("after start-up the applier reaches the session log, DPI awareness, instance and start method") {
    LogSink.store([](const char* text, int64_t length) { g_logged.append(text, size_t(length)); });
    // Another client process holds the instance semaphore: this one is not the first.
    HANDLE other = CreateSemaphoreW(nullptr, 1, 1, L"KVLInstanceRunning");
    REQUIRE(other);
    MorvLaunchingInfo info = BuildLaunchingInfo("-server 127.0.0.1:5999");
    ClientStartup(&info);

    Apply(R"({"CustomSize": 1, "CustomWidth": 0, "CustomHeight": 600})");
    CHECK(g_logged.find("Custom size < 320x200, ignoring") != std::string::npos);
    CHECK(AppliedSettings.customSize == 0);

    // Unaware: the entry points are looked up, the window-rectangle one is cleared.
    Apply(R"({"DPIAwareness": 0})");
    CHECK(DpiState.getDpiForWindow != nullptr);
    CHECK(DpiState.setThreadDpiAwarenessContext != nullptr);
    CHECK(DpiState.adjustWindowRectExForDpi == nullptr);
    // Aware (the default): per-monitor awareness for the process.
    Apply("{}");
    CHECK(DpiState.adjustWindowRectExForDpi != nullptr);
    CHECK(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()) == DPI_AWARENESS_PER_MONITOR_AWARE);
    // Multiple windows without all monitors: no per-DPI window rectangles.
    Apply(R"({"UseAllMonitors": 0})");
    CHECK(DpiState.adjustWindowRectExForDpi == nullptr);

    Apply(R"({"NativeWinFocusPol": "Focus", "StartMethod": "windowsdirect"})");
    CHECK(AppliedSettings.focusClick == 0);
    CHECK(AppliedSettings.changeActiveTracking == 0);
    CHECK(AppliedSettings.windowsHostSignOut == 1);

    SetSessionScreenSize(800, 600);
    CHECK(FullScreenState.handshakeRootWidth == 800);
    CHECK(FullScreenState.handshakeRootHeight == 600);
    CHECK(FullScreenState.fullRootWidth == GetSystemMetrics(SM_CXSCREEN));
    CHECK(FullScreenState.fullRootHeight == GetSystemMetrics(SM_CYSCREEN));

    ClientShutdown();
    CloseHandle(other);
    SettingsResetForTest();
    SettingsApplierResetForTest();
    SetDesktopUiHooks(DesktopUiHooks());
    SetSessionPlatformHooks(SessionPlatformHooks());
    LogSink.store(nullptr);
}
