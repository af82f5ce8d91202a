/*
 * Feeds JSON settings through the store into ApplySessionSettings and checks what comes out: first
 * the applied values themselves, then their effect on drawing, window clipping, resizing, GLX and
 * USB devices. Most cases go through Apply, which replaces the store's content and then applies
 * it, so a key left out falls back to its default. The results live in globals that outlast a
 * test, which is why the fixture resets the store and the applier before and after each case.
 * Within one case some values deliberately survive a second Apply, and several checks depend on
 * that. Hooks and flags the fixture doesn't cover are put back by the test that changed them.
 */
#include <catch2/catch.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "DrawBench.h"
#include "XserverDoubles.h"
#include "devices/DeviceRedirectManager.h"
#include "foundation/util/CpuFeatures.h"
#include "foundation/util/Log.h"
#include "foundation/util/Profile.h"
#include "foundation/util/SettingsStore.h"
#include "shell/SettingsApplier.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Window.h"

namespace {

using namespace kvlc::xserver;
using kvlc::xserver::test::CoreScreen;

std::string g_clientLog;
int32_t g_cacheLimit = 0;
uint32_t g_cacheSize = 0;

// Two steps, because storing JSON alone changes no applied value; the Draw2DOverGLX test relies on
// that difference. Rejected JSON ends the test, so no check runs against older settings.
void Apply(const char* json) {
    REQUIRE(SettingsStoreReplaceJson(json, strlen(json)));
    ApplySessionSettings();
}

struct Fixture {
    // Clears what an earlier test may have left, then installs doubles that record the client log
    // and the cache setup in this file's globals. A test that needs further services edits a copy
    // of these.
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
        // The log level is a global of its own that the settings can change, so it is set back
        // here for the tests that follow.
        LogLevel.store(2);
    }
};

}  // namespace

TEST_CASE_METHOD(Fixture, "no store changes nothing") {
    LogLevel.store(2);
    // The mode tests below expect 0, 1 or 2, so a 7 that is still there shows that nothing was
    // written.
    WindowMode.store(7);
    ApplySessionSettings();
    CHECK(WindowMode.load() == 7);
    CHECK(LogLevel.load() == 2);
}

TEST_CASE_METHOD(Fixture, "window mode, log level and the memory image cache") {
    // The window manager value is case-sensitive: "x" leaves mode 1, while "X" further down gives
    // 2. The log level is given as text and still read as the number 4.
    Apply(R"({"MultipleWindowModeWManager": "x", "LogLevel": "4"})");
    CHECK(WindowMode.load() == 1);
    CHECK(LogLevel.load() == 4);
    // No cache key was given, so the limit of -1 and the size of 500 are the defaults.
    CHECK(g_cacheLimit == -1);
    CHECK(g_cacheSize == 500);
    Apply(R"({"MultipleWindowModeWManager": "X", "MemoryImageCacheSize": 0})");
    CHECK(WindowMode.load() == 2);
    // An explicit 0 is passed on as 0 and not replaced by the default of 500.
    CHECK(g_cacheSize == 0);
    Apply(R"({"MultipleWindowMode": false})");
    CHECK(WindowMode.load() == 0);
}

TEST_CASE_METHOD(Fixture, "CPU feature cap") {
    // The expected values are built from this machine's own features, so the test holds on any
    // processor.
    const uint32_t all = GetCpuFeatures();
    Apply(R"({"MaxCPUFeature": "avx2"})");
    // The cap is a mask over the detected bits: "avx2" keeps the lowest five, 0x1F.
    CHECK(AppliedSettings.cpuFeatures == (all & 0x1F));
    Apply(R"({"MaxCPUFeature": "AVX2"})");
    // Names are matched by case, so "AVX2" is unknown and caps nothing. An unknown name has the
    // mask -1, all bits set, as the "sse5" check shows.
    CHECK(AppliedSettings.cpuFeatures == all);
    Apply(R"({"MaxCPUFeature": "none"})");
    CHECK(AppliedSettings.cpuFeatures == 0);
    CHECK(CpuFeatureCapMask("avx512vbmi") == 0x1FF);
    CHECK(CpuFeatureCapMask("sse5") == -1);
}

TEST_CASE_METHOD(Fixture, "custom size and the full-screen toggle key") {
    // A CustomWidth of 0 is below the minimum of 320, so the custom size is switched off with a
    // log line, while Width and Height still apply. In "CA122" the letters C and A ask for Ctrl
    // and Alt, and 122 is the key code.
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
    // Still 1 from "CA122", although the new value 5 names no modifier.
    CHECK(AppliedSettings.toggleCtrl == 1);
    CHECK(AppliedSettings.toggleKey == 5);
}

TEST_CASE_METHOD(Fixture, "key mappings, clipboard, hiding, session lock and USB") {
    Apply(R"({"AltKeyMapping": "bothwin", "WinKeyMapping": "rightwin", "ShiftKeyMapping": "righttoleft",
              "ServerCopyPaste": 1, "AllowCopyFromX": 0, "HideWindowContents": 1,
              "SessionLockTimeout": 60, "SessionLockPasswordHash": "h", "ActionOnIdle": 1, "AutoSuspendTimeout": 30,
              "DirectWindowsAccess": 3, "DevicesUsbDevRedirect": 1})");
    // "bothwin" turns on both sides, whereas "rightwin" for the Windows keys turns on only the
    // right one.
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
    // With ActionOnIdle set, the lock is armed only if it comes before the suspend: 60 against 30
    // is too late, while 20 against 30 below arms it.
    CHECK(AppliedSettings.sessionLockArmed == 0);  // the lock is not shorter than the suspend
    CHECK(AppliedSettings.usbRedirection == 1);
    Apply(R"({"SessionLockTimeout": 20, "SessionLockPasswordHash": "h", "ActionOnIdle": 1, "AutoSuspendTimeout": 30})");
    CHECK(AppliedSettings.sessionLockArmed == 1);
    // The second JSON has no USB key at all, yet the value from the first Apply remains.
    CHECK(AppliedSettings.usbRedirection == 1);  // never cleared here
}

TEST_CASE_METHOD(Fixture, "applier table and profiling switches") {
    // Values are converted by need: the text "200" becomes the number 200 and true becomes 1. The
    // profiling interval and RaiseOnSetFocus have no key here, so their checks show the defaults,
    // 10 and 1.
    Apply(R"({"Profile": 1, "ToolWindowWidth": "200", "Markdown": true})");
    CHECK(ProfileEnabled.load() == 1);
    CHECK(ProfileIntervalSec.load() == 10);
    CHECK(ToolWindowWidth == 200);
    CHECK(Markdown == 1);
    CHECK(RaiseOnSetFocus == 1);
    Apply(R"({"XVideo": 1, "GLServerVendor": "Vendor", "GLXServerVersion": 3})");
    // The flag is the reverse of the setting: XVideo 1 clears XVideoOff.
    CHECK(XVideoOff.load() == 0);
    CHECK(GlxServerStrings[7] == "Vendor");
    CHECK(GlxServerStrings[4].empty());
    // Profiling was switched on above and the fixture doesn't reset it, so this test does.
    ProfileResetForTest();
}

TEST_CASE_METHOD(Fixture, "a saved full-screen state of 0 starts windowed and removes the key") {
    static int removed = 0;
    // Starts from the services the fixture installed, so its log and cache doubles stay in place.
    SettingsApplierServices s = GetSettingsApplierServices();
    s.fullScreenStateKey = []() -> const char* { return "FullScreenSavedState-host-1"; };
    // Takes the application's part: a flag of 0 deletes the saved key. The applier itself only
    // reports the state through this call.
    s.saveFullScreenState = [](int32_t flag) {
        if (flag == 0) {
            SettingsStoreDeleteKey("FullScreenSavedState-host-1");
            ++removed;
        }
    };
    SetSettingsApplierServices(s);
    FullScreenState.allowed = 1;
    // FullScreen asks for full screen, but the saved state of 0 wins: the session starts windowed
    // and the callback runs once.
    Apply(R"({"MultipleWindowMode": 0, "FullScreen": 1, "FullScreenSavedState-host-1": 0})");
    CHECK(removed == 1);
    CHECK(FullScreenState.fullScreen == 0);
    CHECK(FullScreenState.startWindowed == 1);
    // The fallback 9 comes back only if the key is gone; a key still stored would give 0.
    CHECK(SettingsGetInt("FullScreenSavedState-host-1", 9) == 9);
}

TEST_CASE_METHOD(Fixture, "the start method counts as Windows for windows* and a Windows application") {
    // Case matters, so "Windows" and "Application" don't count. The platform is looked at only for
    // "application", where "windows10" matches by its beginning; with "passive" it is ignored.
    const struct {
        const char* settings;
        bool windows;
    } cases[] = {
        {"{}", false},
        {R"({"StartMethod": "windowsdirect"})", true},
        {R"({"StartMethod": "windows"})", true},
        {R"({"StartMethod": "Windows"})", false},
        {R"({"StartMethod": "application", "ApplicationPlatform": "windows"})", true},
        {R"({"StartMethod": "application", "ApplicationPlatform": "linux"})", false},
        {R"({"StartMethod": "application", "ApplicationPlatform": "windows10"})", true},
        {R"({"StartMethod": "Application", "ApplicationPlatform": "windows"})", false},
        {R"({"StartMethod": "passive", "ApplicationPlatform": "windows"})", false},
    };
    for (const auto& c : cases) {
        INFO(c.settings);
        Apply(c.settings);
        CHECK(IsWindowsStartMethod() == c.windows);
        // With no WindowsHostSignOut key the value follows the start method; the check after the
        // loop shows that an explicit 0 overrides it.
        CHECK(AppliedSettings.windowsHostSignOut == (c.windows ? 1 : 0));
    }
    Apply(R"({"StartMethod": "windowsdirect", "WindowsHostSignOut": 0})");
    CHECK(AppliedSettings.windowsHostSignOut == 0);
}

TEST_CASE_METHOD(Fixture, "the focus policy changes active-window tracking only in the first instance") {
    // Static, so the lambda can read it without a capture and the loop can change the answer for
    // each row.
    static bool first = false;
    SettingsApplierServices s = GetSettingsApplierServices();
    s.isFirstInstance = [] { return first; };
    SetSettingsApplierServices(s);
    // The tracking column says whether the system setting is to be changed at all, the click
    // column to which policy. "sysdefault" leaves it alone, no key means click without a change,
    // and "Focus" outside the first instance also comes out as 0 and 0.
    const struct {
        bool first;
        const char* settings;
        int32_t click, tracking;
    } cases[] = {
        {true, "{}", 1, 0},
        {true, R"({"NativeWinFocusPol": "Focus"})", 0, 1},
        {true, R"({"NativeWinFocusPol": "click"})", 1, 1},
        {true, R"({"NativeWinFocusPol": "sysdefault"})", 0, 0},
        {false, R"({"NativeWinFocusPol": "Focus"})", 0, 0},
    };
    for (const auto& c : cases) {
        INFO(c.settings << (c.first ? " first" : " not first"));
        first = c.first;
        Apply(c.settings);
        CHECK(AppliedSettings.focusClick == c.click);
        CHECK(AppliedSettings.changeActiveTracking == c.tracking);
    }
}

// Each setting below is applied, then seen where it takes effect.

TEST_CASE_METHOD(Fixture, "\"DraftMode\" decides whether width-1 lines take the zero-width path") {
    drawbench::Bench b(96, 64);
    REFERENCE_OR_SKIP();
    // Slopes where a zero-width line and a width-1 wide line (as the reference draws it) differ.
    const std::vector<Segment16> segments = {{3, 4, 90, 31}, {5, 60, 40, 2}, {10, 10, 13, 55}, {80, 5, 20, 50}};
    // Draws the same segments with the server's code and with the reference, starting afresh each
    // time, and returns how far the two pictures differ. It runs after Apply so that the GC is set
    // up under the new setting.
    auto differences = [&] {
        kvlc::xserver::test::GCSetup state;
        state.lineWidth = 1;
        b.Begin(state);
        b.Gc()->ops->polySegment(b.Drawable(), b.Gc(), int(segments.size()), segments.data());
        b.Ref().PolySegment(segments.data(), int(segments.size()));
        return b.Compare(nullptr);
    };
    Apply(R"({"DraftMode": 0})");
    // With draft mode off, width 1 is drawn as a true wide line, just as the reference does; with
    // the default on, the thinner path picks other pixels on these slopes.
    CHECK(differences() == 0);
    Apply("{}");  // default 1
    CHECK(differences() > 0);
}

TEST_CASE_METHOD(Fixture, "\"OverlaySupport\": a child on another overlay layer clips its sibling only when off") {
    for (int overlay : {0, 1}) {
        INFO("OverlaySupport " << overlay);
        Apply(overlay ? R"({"OverlaySupport": 1})" : "{}");
        CoreScreen core(200, 150);
        int error = 0;
        WindowRecord* below = CreateXWindow(0x300, core.root(), 10, 10, 100, 80, 0, 1, 0, &error);
        REQUIRE(error == Success);
        WindowRecord* above = CreateXWindow(0x301, core.root(), 50, 40, 60, 60, 0, 1, 0, &error);
        REQUIRE(error == Success);
        // Set before mapping, because the clip lists checked below are worked out when the windows
        // are mapped.
        above->hostFlags |= 1u << 13;  // overlay layer 1; the root is on layer 0
        REQUIRE(MapWindow(below) == Success);
        REQUIRE(MapWindow(above) == Success);
        // One pixel at (60, 50) that both windows cover: the lower spans x 10 to 110 and y 10 to
        // 90, the upper x 50 to 110 and y 40 to 100. It stays in the lower window's clip list only
        // if the upper one, on another layer, doesn't cut it out.
        const Box inOverlap{60, 50, 61, 51};
        CHECK((pixman_region_contains_rectangle(&below->clipList, const_cast<Box*>(&inOverlap)) == PIXMAN_REGION_IN) ==
              (overlay == 1));
    }
}

TEST_CASE_METHOD(Fixture, "\"MultipleWindowMode\": a resize takes the size hints only with native multiple windows") {
    // The double answers any request with 64x48, so a final size of 100x80 proves that the hints
    // were not used.
    XserverDoubles.sizeHints = [](WindowRecord*, int, int, int* width, int* height) {
        *width = 64, *height = 48;
        return 1;
    };
    const struct {
        const char* settings;
        int width, height;
    } cases[] = {
        {"{}", 64, 48},                                       // multiple windows, native manager
        {R"({"MultipleWindowMode": 0})", 100, 80},            // one window
        {R"({"MultipleWindowModeWManager": "X"})", 100, 80},  // the session's window manager
    };
    for (const auto& c : cases) {
        INFO(c.settings);
        Apply(c.settings);
        CoreScreen core(200, 150);
        int error = 0;
        WindowRecord* window = CreateXWindow(0x300, core.root(), 10, 10, 30, 20, 0, 1, 0, &error);
        REQUIRE(error == Success);
        REQUIRE(MapWindow(window) == Success);
        // Values follow the order of the mask bits: 0x4 is the width and 0x8 the height.
        const uint32_t size[2] = {100, 80};
        REQUIRE(ConfigureWindow(window, 0x4 | 0x8, size, ServerClient) == Success);
        CHECK(window->drawable.width == c.width);
        CHECK(window->drawable.height == c.height);
    }
    // This hook is not part of the fixture and would otherwise change resizes in later tests.
    XserverDoubles.sizeHints = nullptr;
}

TEST_CASE_METHOD(Fixture, "\"Draw2DOverGLX\": GC validation prepares a GL window from the applied value") {
    static int prepared = 0;
    CoreScreen core;
    ScreenProcedures& procs = core.screen()->procs;
    // procs is a reference into the screen, so a copy of the original table is needed to undo the
    // counting hook.
    const ScreenProcedures saved = procs;
    procs.prepareSource = [](DrawableHeader*, int, int, int, int, int) { ++prepared; };
    GlxUsedFlag = 1;
    GCRecord* gc = AllocGC(core.screen(), 24);
    REQUIRE(gc);
    GCValue inferiors;
    inferiors.value = 1;  // IncludeInferiors
    ChangeGCValues(gc, GCSubwindowMode, &inferiors);
    auto validate = [&] {
        prepared = 0;
        // Marks the subwindow mode as changed again, so that each validation looks at it afresh
        // and doesn't rest on the previous result.
        gc->changes |= GCSubwindowMode;
        ValidateGCForDrawable(&core.root()->drawable, gc);
        return prepared;
    };
    Apply(R"({"Draw2DOverGLX": 0})");
    CHECK(validate() == 0);
    Apply("{}");
    CHECK(validate() == 1);
    // The store alone, not applied, changes nothing.
    const char* unapplied = R"({"Draw2DOverGLX": 0})";
    REQUIRE(SettingsStoreReplaceJson(unapplied, strlen(unapplied)));
    // Still 1 from the last Apply: validation reads the applied value, not the store.
    CHECK(validate() == 1);
    DeleteGC(gc, 0);
    GlxUsedFlag = 0;
    procs = saved;
}

TEST_CASE_METHOD(Fixture, "\"EnableOpenGL\" (default 1) readies GLX unless the root is scaled") {
    const struct {
        const char* settings;
        int32_t ready;
    } cases[] = {
        {"{}", 1},
        {R"({"EnableOpenGL": 0})", 0},
        {R"({"MultipleWindowMode": 0, "ScalingMode": 1})", 0},
        {R"({"MultipleWindowMode": 0, "ScalingMode": 0})", 1},
    };
    CoreScreen core;
    Visual visual{};
    visual.id = 0x21;
    visual.depth = 24;
    visual.klass = 4;
    for (const auto& c : cases) {
        INFO(c.settings);
        Apply(c.settings);
        // Cleared for each row, so a 1 left by the row before can't pass for this one's result.
        GlxReadyFlag = 0;
        REQUIRE(HandleVisualList(reinterpret_cast<const uint8_t*>(&visual), sizeof visual) == Success);
        CHECK(GlxReadyFlag == c.ready);
    }
    GlxReadyFlag = 0;
}

TEST_CASE_METHOD(Fixture, "\"Scaler\" chooses the presenter's scaler kind by window and scaling mode") {
    // Without a Scaler key the kind depends on the mode: 0 for multiple windows, 3 for one window
    // with ScalingMode 1, and 1 with ScalingMode 0. An explicit 0 stays 0. Scaler 5 is kept under
    // ScalingMode 1, whereas 4 comes out as 1 in the rows without that mode.
    const struct {
        const char* settings;
        int32_t kind;
    } cases[] = {
        {R"({"MultipleWindowMode": 1})", 0},
        {R"({"MultipleWindowMode": 1, "Scaler": 4})", 1},
        {R"({"MultipleWindowMode": 0, "ScalingMode": 1})", 3},
        {R"({"MultipleWindowMode": 0, "ScalingMode": 1, "Scaler": 5})", 5},
        {R"({"MultipleWindowMode": 0, "ScalingMode": 1, "Scaler": 0})", 0},
        {R"({"MultipleWindowMode": 0, "ScalingMode": 0})", 1},
        {R"({"MultipleWindowMode": 0, "ScalingMode": 0, "Scaler": 0})", 0},
        {R"({"MultipleWindowMode": 0, "ScalingMode": 2, "Scaler": 4})", 1},
    };
    for (const auto& c : cases) {
        INFO(c.settings);
        Apply(c.settings);
        CHECK(AppliedSettings.scalerKind == c.kind);
    }
}

TEST_CASE_METHOD(Fixture, "USB devices are offered when the applier switched USB redirection on") {
    const struct {
        const char* settings;
        bool offered;
    } cases[] = {
        {"{}", false},
        {R"({"UsbDevices": 1})", true},
        {R"({"DirectWindowsAccess": 3, "DevicesUsbDevRedirect": 1})", true},
        {R"({"DirectWindowsAccess": 1, "DevicesUsbDevRedirect": 1})", false},
    };
    for (const auto& c : cases) {
        INFO(c.settings);
        // Needed for each row because Apply doesn't clear USB redirection: without it the last
        // row, which expects false, would still see the value switched on by the rows before it.
        SettingsApplierResetForTest();
        Apply(c.settings);
        CHECK(IsDeviceKindEnabled(3, "USBDEVICES") == c.offered);
    }
}
