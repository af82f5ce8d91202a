// The performance panel as the program is linked and started (ClientStartup installs the browser
// runtime's hooks; the panel loads its loader), under Wine against the session test server: Wine
// has no such runtime, so the main window's panel command shows dialog 34412 in the panel's place.
// The client counters the panel shows are sampled from the session's start.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cmath>
#include <shared_mutex>
#include <string>

#include "../../resources/resource.h"
#include "DesktopSession.h"
#include "OwnDialogs.h"
#include "TempFolder.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"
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

uint64_t ClientTicks() {
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    return ClientStatistics().tickCount;
}

// The largest closed second of a client counter (NaN when none has a value, -1 when it is not
// registered).
double LargestSecond(const char* name) {
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    const CounterRecord* c = ClientStatistics().find(name);
    if (!c) return -1;
    double best = NAN;
    for (double v : c->second)
        if (!std::isnan(v) && !(v <= best)) best = v;
    return best;
}

struct Fixture : SessionRunFolder {
    Fixture() {
        g_seen = Seen{};
        RegisterLogoHeaderClass(GetModuleHandleW(nullptr));  // as the program's entry does
        RegisterHtmlWindowClass(GetModuleHandleW(nullptr));
    }
    ~Fixture() {
        // Named here so that the program's panel (not the doubles' stand-in) is linked, as in kvlc.exe.
        ClosePerformancePanel();
    }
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

namespace {

// The client counters seen on the GUI thread while the session runs: once two seconds have closed
// with the session's figures in them, the server is told to end the session.
struct CountersSeen {
    uint64_t start = 0, ticks = 0;
    bool told = false;
} g_counters;

VOID CALLBACK SampleCounters(HWND, UINT, UINT_PTR, DWORD) {
    g_counters.ticks = ClientTicks();
    if (g_counters.told || g_counters.ticks < g_counters.start + 2 || !(LargestSecond("bytes sent") > 0) ||
        !(LargestSecond("cli_SO_RCVBUF") > 0))
        return;
    g_counters.told = true;
    WQPRequestWriter::sendWmSyncReply(0);
}

}  // namespace

TEST_CASE_METHOD(Fixture, "a session's client counters are sampled every second from its start") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"SocketGraphs": 1, "MultipleWindowMode": 0, "ShowServerStatus": 0, "ScalingMode": 0},
        "actions": [{"wait": {"minor": 81, "count": 1, "timeout": 60}}, )" +
                       std::string(kRootPacket) + R"(,
                    {"wait": {"minor": 38, "sub_code": 16, "count": 1, "timeout": 60}}, {"packet": [56, ""]}]})"));
    g_counters = CountersSeen{};
    UINT_PTR sampler = 0;
    RunDesktopSession(peer, nullptr, [&sampler](ZelDesktop&) {
        g_counters.start = ClientTicks();
        sampler = SetTimer(nullptr, 0, 100, SampleCounters);
    });
    KillTimer(nullptr, sampler);
    INFO("ticks " << g_counters.start << " to " << g_counters.ticks);
    CHECK(g_counters.told);
    CHECK(LargestSecond("bytes sent") > 0);     // the session's requests
    CHECK(LargestSecond("cli_SO_RCVBUF") > 0);  // the session socket's buffers
    CHECK(LargestSecond("cli_SO_SNDBUF") > 0);
}
