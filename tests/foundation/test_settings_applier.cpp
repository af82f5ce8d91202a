/*
 * Feeds JSON documents to the settings applier and checks the globals it fills. Apply replaces the
 * whole store and then runs ApplySessionSettings, so a key left out of a second document is
 * missing there, while some fields of AppliedSettings keep their value from the run before. The
 * applier reaches the client log, the memory cache and the saved full-screen state through
 * callbacks, for which the tests install lambdas that record the calls.
 */
#include <catch2/catch.hpp>

#include <cstring>
#include <string>

#include "foundation/util/CpuFeatures.h"
#include "foundation/util/Log.h"
#include "foundation/util/Profile.h"
#include "foundation/util/SettingsApplier.h"
#include "foundation/util/SettingsStore.h"

namespace {

std::string g_clientLog;
int32_t g_cacheLimit = 0;
uint32_t g_cacheSize = 0;

void Apply(const char* json) {
    REQUIRE(SettingsStoreReplaceJson(json, strlen(json)));
    ApplySessionSettings();
}

// TEST_CASE_METHOD derives the test from this type, so constructor and destructor run around its
// body, also when a REQUIRE fails.
struct Fixture {
    Fixture() {
        SettingsResetForTest();
        SettingsApplierResetForTest();
        g_clientLog.clear();
        SettingsApplierServices s;
        s.clientLog = [](const char* text) { g_clientLog += text; };
        s.memCacheConfigure = [](int32_t limit, uint32_t size) { g_cacheLimit = limit, g_cacheSize = size; };
        SetSettingsApplierServices(s);
    }
    ~Fixture() {
        SettingsResetForTest();
        SettingsApplierResetForTest();
        LogLevel.store(2);
    }
};

}  // namespace

TEST_CASE_METHOD(Fixture, "no store changes nothing") {
    LogLevel.store(2);
    WindowMode.store(7);
    ApplySessionSettings();
    CHECK(WindowMode.load() == 7);
    CHECK(LogLevel.load() == 2);
}

TEST_CASE_METHOD(Fixture, "window mode, log level and the memory image cache") {
    // The letter's case matters: x gives mode 1, X gives mode 2. Without MemoryImageCacheSize the
    // cache gets 500; an explicit 0 is passed on as 0 and not taken for a missing value.
    Apply(R"({"MultipleWindowModeWManager": "x", "LogLevel": "4"})");
    CHECK(WindowMode.load() == 1);
    CHECK(LogLevel.load() == 4);
    CHECK(g_cacheLimit == -1);
    CHECK(g_cacheSize == 500);
    Apply(R"({"MultipleWindowModeWManager": "X", "MemoryImageCacheSize": 0})");
    CHECK(WindowMode.load() == 2);
    CHECK(g_cacheSize == 0);
    Apply(R"({"MultipleWindowMode": false})");
    CHECK(WindowMode.load() == 0);
}

TEST_CASE_METHOD(Fixture, "CPU feature cap") {
    const uint32_t all = GetCpuFeatures();
    // Names match by case: avx2 keeps the low five bits of the detected features, while AVX2 is no
    // known name and sets no cap.
    Apply(R"({"MaxCPUFeature": "avx2"})");
    CHECK(AppliedSettings.cpuFeatures == (all & 0x1F));
    Apply(R"({"MaxCPUFeature": "AVX2"})");
    CHECK(AppliedSettings.cpuFeatures == all);
    Apply(R"({"MaxCPUFeature": "none"})");
    CHECK(AppliedSettings.cpuFeatures == 0);
    CHECK(CpuFeatureCapMask("avx512vbmi") == 0x1FF);
    CHECK(CpuFeatureCapMask("sse5") == -1);
}

TEST_CASE_METHOD(Fixture, "custom size and the full-screen toggle key") {
    // A width of 0 is below 320, so the custom size is dropped and Width and Height are used. In
    // the key text C sets Ctrl, A sets Alt, and the digits 122 are the key.
    Apply(R"({"CustomSize": 1, "CustomWidth": 0, "Width": 1024, "Height": 768, "FullScreenToggleKey": "CA122"})");
    CHECK(g_clientLog == "Custom size < 320x200, ignoring");
    CHECK(AppliedSettings.customSize == 0);
    CHECK(AppliedSettings.width == 1024);
    CHECK(AppliedSettings.height == 768);
    CHECK(AppliedSettings.toggleCtrl == 1);
    CHECK(AppliedSettings.toggleAlt == 1);
    CHECK(AppliedSettings.toggleShift == 0);
    CHECK(AppliedSettings.toggleKey == 122);
    // Modifier flags are only ever set.
    Apply(R"({"FullScreenToggleKey": 5})");
    CHECK(AppliedSettings.toggleCtrl == 1);
    CHECK(AppliedSettings.toggleKey == 5);
}

TEST_CASE_METHOD(Fixture, "key mappings, clipboard, hiding, session lock and USB") {
    Apply(R"({"AltKeyMapping": "bothwin", "WinKeyMapping": "rightwin", "ShiftKeyMapping": "righttoleft",
              "ServerCopyPaste": 1, "AllowCopyFromX": 0, "HideWindowContents": 1,
              "SessionLockTimeout": 60, "SessionLockPasswordHash": "h", "ActionOnIdle": 1, "AutoSuspendTimeout": 30,
              "DirectWindowsAccess": 3, "DevicesUsbDevRedirect": 1})");
    CHECK(AppliedSettings.leftAltWindows == 1);
    CHECK(AppliedSettings.rightAltWindows == 1);
    CHECK(AppliedSettings.leftWinWindows == 0);
    CHECK(AppliedSettings.rightWinWindows == 1);
    CHECK(AppliedSettings.leftCtrlWindows == 0);  // "bothx"
    CHECK(AppliedSettings.rightCtrlWindows == 0);
    CHECK(AppliedSettings.shiftRightToLeft == 1);
    CHECK(AppliedSettings.autoPaste == 1);
    CHECK(AppliedSettings.copyOnFocusLoss == 0);
    CHECK(AppliedSettings.allowLocalCapture == 0);
    CHECK(AppliedSettings.sessionLockArmed == 0);  // the lock is not shorter than the suspend
    CHECK(AppliedSettings.usbRedirection == 1);
    // A lock after 20 comes before the suspend after 30, so it is armed now; with 60 it was not.
    Apply(R"({"SessionLockTimeout": 20, "SessionLockPasswordHash": "h", "ActionOnIdle": 1, "AutoSuspendTimeout": 30})");
    CHECK(AppliedSettings.sessionLockArmed == 1);
    CHECK(AppliedSettings.usbRedirection == 1);  // never cleared here
}

TEST_CASE_METHOD(Fixture, "applier table and profiling switches") {
    Apply(R"({"Profile": 1, "ToolWindowWidth": "200", "Markdown": true})");
    CHECK(ProfileEnabled.load() == 1);
    // The document gives no interval, so 10 is the default.
    CHECK(ProfileIntervalSec.load() == 10);
    CHECK(ToolWindowWidth == 200);
    CHECK(Markdown == 1);
    CHECK(RaiseOnSetFocus == 1);
    Apply(R"({"XVideo": 1, "GLServerVendor": "Vendor", "GLXServerVersion": 3})");
    CHECK(XVideoOff.load() == 0);
    CHECK(GlxServerStrings[7] == "Vendor");
    // GLXServerVersion is given as a number, and a number is not taken as a string here.
    CHECK(GlxServerStrings[4].empty());
    // The fixture does not reset profiling, so the switch set through Profile has to be undone
    // here.
    ProfileResetForTest();
}

TEST_CASE_METHOD(Fixture, "a saved full-screen state of 0 starts windowed and removes the key") {
    static int removed = 0;
    SettingsApplierServices s;
    s.fullScreenStateKey = []() -> const char* { return "FullScreenSavedState-host-1"; };
    s.saveFullScreenState = [](int32_t flag) {
        if (flag == 0) {
            SettingsStoreDeleteKey("FullScreenSavedState-host-1");
            ++removed;
        }
    };
    AddSettingsApplierServices(s);
    FullScreenState.allowed = 1;
    // The saved state 0 wins over FullScreen 1. The applier gets the key's name from
    // fullScreenStateKey and passes flag 0 to saveFullScreenState, which deletes the key.
    Apply(R"({"MultipleWindowMode": 0, "FullScreen": 1, "FullScreenSavedState-host-1": 0})");
    CHECK(removed == 1);
    CHECK(FullScreenState.fullScreen == 0);
    CHECK(FullScreenState.startWindowed == 1);
    // The default 9 comes back because the key is gone; a key left at 0 would give 0.
    CHECK(SettingsGetInt("FullScreenSavedState-host-1", 9) == 9);
}
