// The performance panel as the program is linked and started (ClientStartup installs the browser
// runtime's loader), under Wine against the session test server: Wine has no such runtime, so the
// main window's panel command shows dialog 34412 in the panel's place.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>

#include "../../resources/resource.h"
#include "DesktopSession.h"
#include "OwnDialogs.h"
#include "TempFolder.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "platform/WebView.h"
#include "shell/DesktopServices.h"
#include "shell/HtmlWindowWin32.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/PerformancePanelWin32.h"
#include "shell/ZelDesktop.h"

namespace {

struct Seen {
    bool asked = false, found = false, loaderInstalled = false;
    std::string text;
    int versionResult = 0;
} g_seen;

VOID CALLBACK Sample(HWND, UINT, UINT_PTR, DWORD) {
    if (g_seen.found) return;
    HWND main = static_cast<HWND>(GetMainWindow());
    if (!main || !IsWindow(main)) return;
    if (!g_seen.asked) {
        g_seen.asked = true;
        std::u16string version;
        g_seen.versionResult = kvlc::platform::GetAvailableBrowserVersion(&version);
        g_seen.loaderInstalled = kvlc::platform::GetWebViewHooks().createEnvironment != nullptr;
        PostMessageW(main, WM_COMMAND, 34402, 0);  // View > Performance Panel
        return;
    }
    HWND dialog = FindOwnDialog(nullptr, [](HWND w) { return GetDlgItem(w, IDC_PANEL_UNAVAILABLE_TEXT) != nullptr; });
    if (!dialog) return;
    g_seen.found = true;
    char16_t text[512];
    const int n = GetWindowTextW(GetDlgItem(dialog, IDC_PANEL_UNAVAILABLE_TEXT), reinterpret_cast<wchar_t*>(text), 512);
    g_seen.text = n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
    SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
}

// Message 1 making a 400 by 300 root window (id, kind 0, x, y, width, height, depth): the main
// window comes with it.
const char kRootPacket[] = R"({"packet": [1, {"hex": "01002000000000000090012c0118"}]})";

struct Fixture {
    Fixture() {
        ConnectionLost.store(false);
        SettingsResetForTest();
        CreateDirectoryA(("Z:" + tmp.path + "/cwd").c_str(), nullptr);
        GetCurrentDirectoryA(MAX_PATH, previous);
        SetCurrentDirectoryA(("Z:" + tmp.path + "/cwd").c_str());
        g_seen = Seen{};
        RegisterLogoHeaderClass(GetModuleHandleW(nullptr));  // as the program's entry does
        RegisterHtmlWindowClass(GetModuleHandleW(nullptr));
    }
    ~Fixture() {
        // Named here so that the program's panel (not the doubles' stand-in) is linked, as in kvlc.exe.
        ClosePerformancePanel();
        SetCurrentDirectoryA(previous);
        SettingsResetForTest();
        ConnectionLost.store(false);
        LogSink.store(nullptr);
    }
    TempFolder tmp;
    char previous[MAX_PATH] = "";
};

}  // namespace

TEST_CASE_METHOD(Fixture, "without the browser runtime's loader the panel command shows dialog 34412") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"MultipleWindowMode": 0, "ShowServerStatus": 0, "ScalingMode": 0},
        "actions": [{"wait": {"minor": 81, "count": 1, "timeout": 60}}, )" +
                       std::string(kRootPacket) + R"(, {"stall": 6}, {"packet": [56, ""]}]})"));
    UINT_PTR sampler = 0;
    RunDesktopSession(peer, nullptr, [&sampler](ZelDesktop&) { sampler = SetTimer(nullptr, 0, 50, Sample); });
    KillTimer(nullptr, sampler);

    CHECK(g_seen.asked);
    // Start-up put the loader in place; its library is missing: "not installed" (file not found).
    CHECK(g_seen.loaderInstalled);
    CHECK(g_seen.versionResult == kvlc::platform::kWebViewNotInstalled);
    REQUIRE(g_seen.found);
    CHECK(g_seen.text.find("not installed") != std::string::npos);
}
