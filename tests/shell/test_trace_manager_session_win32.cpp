// The Trace Manager as the program starts it (ClientStartup, the program's handler table), under
// Wine against the session test server: opened by the trace command once the main window exists,
// it stays above other windows only in the single-window mode that the session's settings set.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>

#include "DesktopSession.h"
#include "OwnDialogs.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionServices.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/ZelDesktop.h"

namespace {

struct Seen {
    bool asked = false, found = false, topmost = false;
} g_seen;

HWND TraceManagerWindow() {
    return FindOwnDialog(nullptr, [](HWND w) {
        char16_t title[64] = {};
        const int n = GetWindowTextW(w, reinterpret_cast<LPWSTR>(title), 64);
        return IsWindowVisible(w) && n > 0 && WideToUtf8(title, size_t(n)).rfind("Trace Manager", 0) == 0;
    });
}

// On the GUI thread while the session runs: the trace command once the main window exists, then
// the Trace Manager's placement (the session's end closes it).
VOID CALLBACK Sample(HWND, UINT, UINT_PTR, DWORD) {
    if (g_seen.found || !GetMainWindow()) return;
    if (!g_seen.asked) {
        g_seen.asked = true;
        ToggleTraceCapture();
    }
    HWND manager = TraceManagerWindow();
    if (!manager) return;
    g_seen.found = true;
    g_seen.topmost = (GetWindowLongW(manager, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
}

struct Fixture : SessionRunFolder {
    Fixture() {
        ErrorReportingEnabled.store(true);
        g_seen = Seen{};
        RegisterLogoHeaderClass(GetModuleHandleW(nullptr));  // as the program's entry does
    }
};

// One session in `mode`; the Trace Manager's topmost state. One mode per process: a second
// session's root would not make a main window in the same process.
bool TraceManagerTopmost(int mode) {
    SessionTestPeer peer;
    // The root window (message 1: root 0x00200001, 1024 x 768, depth 24), a pause, the end.
    const std::string settings = R"({"MultipleWindowMode": )" + std::to_string(mode) + R"(, "ShowServerStatus": 0})";
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok", "settings": )" + settings + R"(,
        "actions": [{"wait": {"minor": 81, "count": 1, "timeout": 60}},
                    {"packet": [1, {"hex": "0100200000000000000004000318"}]}, {"stall": 6},
                    {"packet": [56, ""]}]})"));
    UINT_PTR sampler = 0;
    RunDesktopSession(peer, nullptr, [&sampler](ZelDesktop&) { sampler = SetTimer(nullptr, 0, 50, Sample); });
    KillTimer(nullptr, sampler);
    REQUIRE(g_seen.found);
    return g_seen.topmost;
}

}  // namespace

TEST_CASE_METHOD(Fixture, "the Trace Manager stays above other windows in single-window mode", "[single]") {
    CHECK(TraceManagerTopmost(0));
}

TEST_CASE_METHOD(Fixture, "the Trace Manager is not topmost in multiple-window mode", "[multiple]") {
    CHECK_FALSE(TraceManagerTopmost(1));
}
