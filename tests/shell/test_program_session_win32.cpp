// The session's control operations reach the window layer of the program as it is linked and
// started (ClientStartup, InitDisplay, the program's handler table), under Wine against the
// session test server: message 55 sub-kind 7 takes the main window out of full screen, and the
// server's disconnect (56) saves the top-levels' virtual desktops; in full screen the toolbar's
// pop-up ends the session through the client's own Exit, and a client the settings make a viewer
// sends the full-screen key to the server.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "DesktopSession.h"
#include "TempFolder.h"
#include "display/CursorNative.h"
#include "display/DisplayProbes.h"
#include "display/FullScreenToolbar.h"
#include "display/MonitorLayout.h"
#include "display/TopLevelNative.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopServices.h"
#include "shell/KeyboardLayout.h"
#include "shell/ZelDesktop.h"

namespace {

namespace ds = kvlc::display;

constexpr uint32_t kRoot = 0x00200001;
constexpr int32_t kDesktopIndex = 3;

// What the main window went through, sampled on the GUI thread while the session runs.
struct Seen {
    bool asked = false;           // the user chose full screen
    bool fullScreen = false;      // the main window was in full screen, without a caption
    bool leftFullScreen = false;  // later it was out of full screen, framed
} g_seen;

VOID CALLBACK Sample(HWND, UINT, UINT_PTR, DWORD) {
    HWND main = static_cast<HWND>(GetMainWindow());
    if (!main || !IsWindow(main)) return;
    if (!g_seen.asked) {
        // The user's full-screen command, as the menu and the full-screen key give it.
        PostMessageW(main, WM_COMMAND, 1268, 0);
        g_seen.asked = true;
    }
    const bool captioned = (GetWindowLongW(main, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
    if (ds::MainWindowState.fullScreenOn && !captioned) g_seen.fullScreen = true;
    if (g_seen.fullScreen && !ds::MainWindowState.fullScreenOn && captioned) g_seen.leftFullScreen = true;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t c : bytes) out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
}

// Message 1 making the root window (id, kind 0, x, y, width, height, depth).
std::string RootPacket(uint16_t width, uint16_t height) {
    const std::vector<uint8_t> body = {
        uint8_t(kRoot), uint8_t(kRoot >> 8), uint8_t(kRoot >> 16), uint8_t(kRoot >> 24), 0, 0, 0, 0, 0,
        uint8_t(width), uint8_t(width >> 8), uint8_t(height),      uint8_t(height >> 8), 24};
    return R"({"packet": [1, {"hex": ")" + Hex(body) + R"("}]})";
}

struct Fixture : SessionRunFolder {
    Fixture() {
        ErrorReportingEnabled.store(true);
        g_seen = Seen{};
    }
};

}  // namespace

TEST_CASE_METHOD(Fixture,
                 "the server takes the main window out of full screen and its disconnect saves the "
                 "virtual desktops") {
    SessionTestPeer peer;
    // The user takes the main window to full screen once it is shown; then message 55 sub-kind 7
    // (value 0); the disconnect ends the session.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"MultipleWindowMode": 0, "ShowServerStatus": 0, "ScalingMode": 0, "SaveVirtualDesktop": 1},
        "actions": [{"wait": {"minor": 81, "count": 1}}, )" +
                       RootPacket(400, 300) + R"(, {"stall": 3}, {"packet": [55, {"hex": "070000"}]}, {"stall": 3},
                    {"packet": [56, ""]}]})"));
    ds::TopLevelHooks saved;
    UINT_PTR sampler = 0;
    RunDesktopSession(
        peer,
        [&saved](ZelDesktop&) {
            // Wine has no virtual-desktop manager: every native window is on desktop 3 here.
            saved = ds::GetTopLevelHooks();
            ds::TopLevelHooks hooks = saved;
            hooks.virtualDesktopIndex = [](void*) { return kDesktopIndex; };
            ds::SetTopLevelHooks(hooks);
            ds::DisplayEnvironment.windows10 = 1;
        },
        [&sampler](ZelDesktop&) { sampler = SetTimer(nullptr, 0, 50, Sample); });
    KillTimer(nullptr, sampler);
    ds::SetTopLevelHooks(saved);

    CHECK(g_seen.fullScreen);
    CHECK(g_seen.leftFullScreen);
    // Leaving told the server the single-window root.
    bool reported = false;
    for (const TestPeerRequest& r : peer.requests())
        reported |= r.minor == 85 && r.bytes.find("\"fullscreen state\":\"off\"") != std::string::npos;
    CHECK(reported);

    std::vector<int64_t> list;
    LoadWindowState();
    REQUIRE(WindowStateGetIntArray("vdWinList", &list));
    CHECK(list == std::vector<int64_t>{kRoot, kDesktopIndex});
}

namespace {

// The full-screen pop-up seen on the GUI thread: File's last command and whether it asked the main
// window to end the session. `waitingFor` names the step the sampler has not yet got past.
struct MenuSeen {
    bool asked = false, examined = false;
    int edgeMoves = 0;  // moves along the top edge so far
    const char* waitingFor = "the main window";
    UINT fileExit = 0;
    bool resourceExitLeft = true;
    std::atomic<bool> endSessionAsked{false};
} g_menu;

WNDPROC PreviousMainProc = nullptr;
LRESULT CALLBACK CatchEndSession(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ENDSESSION && wParam == 1) {
        g_menu.endSessionAsked = true;
        // Every check has its answer: the server, waiting for this reply, ends the session.
        WQPRequestWriter::sendWmSyncReply(0);
        return 0;
    }
    return CallWindowProcW(PreviousMainProc, window, message, wParam, lParam);
}

// The toolbar's File pop-up once it holds its five items (null before).
HMENU FullScreenFileMenu(HMENU menu) {
    for (int i = 0; i < GetMenuItemCount(menu); ++i)
        if (HMENU file = GetSubMenu(menu, i); file && GetMenuItemCount(file) == 5) return file;
    return nullptr;
}

VOID CALLBACK SampleMenu(HWND, UINT, UINT_PTR, DWORD) {
    HWND main = static_cast<HWND>(GetMainWindow());
    if (!main || !IsWindow(main) || g_menu.examined) return;
    if (!g_menu.asked) {
        PostMessageW(main, WM_COMMAND, 1268, 0);
        g_menu.asked = true;
        g_menu.waitingFor = "full screen";
        return;
    }
    if (!ds::MainWindowState.fullScreenOn) return;
    HMENU menu = static_cast<HMENU>(ds::FullScreenToolbarMenu);
    if (!ds::FullScreenToolbarWindow() || !menu) {
        // The user runs the pointer along the top edge: the bar appears. Each move goes to a new
        // place: the window passes over a move to where the last one was, so a move handled before
        // the cursor got there (an older pointer event of the switch to full screen arriving after
        // it) would hold off every later one to the same place.
        g_menu.waitingFor = "the full-screen toolbar and its pop-up";
        const int x = 100 + g_menu.edgeMoves++ % 100;
        SetCursorPos(x, 0);
        PostMessageW(main, WM_MOUSEMOVE, 0, MAKELPARAM(x, 0));
        return;
    }
    HMENU file = FullScreenFileMenu(menu);
    if (!file) {
        g_menu.waitingFor = "the pop-up's File menu with its five items";
        return;
    }
    g_menu.examined = true;
    g_menu.waitingFor = "the session's end asked by File's last item";
    g_menu.fileExit = GetMenuItemID(file, 4);
    g_menu.resourceExitLeft = GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) != UINT(-1);
    // The pop-up's command, as TrackPopupMenu gives it to its owner (the main window lives on the
    // notifier thread); the session's end it asks for is caught there.
    PreviousMainProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(main, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CatchEndSession)));
    SendMessageW(main, WM_COMMAND, g_menu.fileExit, 0);
}

// A main window made a viewer by the settings: the full-screen key goes to it once.
struct KeySeen {
    bool sent = false, fullScreen = false, markerShown = false;
} g_key;

VOID CALLBACK SampleKey(HWND, UINT, UINT_PTR, DWORD) {
    HWND main = static_cast<HWND>(GetMainWindow());
    if (!main || !IsWindow(main)) return;
    if (ds::MainWindowState.fullScreenOn) g_key.fullScreen = true;
    if (ds::MainWindowState.viewer && ds::PointerMarkerShown()) g_key.markerShown = true;
    if (!g_key.sent && ds::MainWindowState.viewer) {
        PostMessageW(main, WM_KEYDOWN, VK_F11, 1 | LPARAM(0x57) << 16);
        g_key.sent = true;
    }
}

// Whether the pointer marker showed while the session was shared.
std::atomic<bool> g_markerSeen{false};
VOID CALLBACK SampleMarker(HWND, UINT, UINT_PTR, DWORD) {
    if (ds::MainWindowState.sharingState == 1 && ds::PointerMarkerShown()) g_markerSeen = true;
}

std::string SettingsUpdatePacket(const std::string& json) {
    std::vector<uint8_t> body = {0};  // merged into the store
    body.insert(body.end(), json.begin(), json.end());
    return R"({"packet": [99, {"hex": ")" + Hex(body) + R"("}]})";
}

}  // namespace

TEST_CASE_METHOD(Fixture, "in full screen the toolbar's pop-up exits through the client's own command",
                 "[alone][fullscreen_menu]") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"MultipleWindowMode": 0, "ShowServerStatus": 0, "ScalingMode": 0},
        "actions": [{"wait": {"minor": 81, "count": 1}}, )" +
                       RootPacket(400, 300) + R"(,
                    {"wait": {"minor": 38, "sub_code": 16, "count": 1, "timeout": 60}}, {"packet": [56, ""]}]})"));
    g_menu.asked = g_menu.examined = false;
    g_menu.edgeMoves = 0;
    g_menu.waitingFor = "the main window";
    g_menu.fileExit = 0;
    g_menu.resourceExitLeft = true;
    g_menu.endSessionAsked = false;
    UINT_PTR sampler = 0;
    RunDesktopSession(peer, nullptr, [&sampler](ZelDesktop&) { sampler = SetTimer(nullptr, 0, 50, SampleMenu); });
    KillTimer(nullptr, sampler);
    INFO("the sampler was waiting for " << g_menu.waitingFor);
    REQUIRE(g_menu.examined);
    CHECK(g_menu.fileExit == 455);
    CHECK_FALSE(g_menu.resourceExitLeft);
    CHECK(g_menu.endSessionAsked);
}

TEST_CASE_METHOD(Fixture, "a client the settings make a viewer sends the full-screen key to the server",
                 "[alone][viewer_key]") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"MultipleWindowMode": 0, "ShowServerStatus": 0, "ScalingMode": 0, "OwnerID": "me",
                     "FullScreenToggleKey": "87"},
        "actions": [{"wait": {"minor": 81, "count": 1}}, )" +
                       RootPacket(400, 300) + ", {\"stall\": 1}, " + SettingsUpdatePacket(R"({"OwnerID": "other"})") +
                       R"(, {"wait": {"minor": 43, "count": 1}}, {"stall": 1}, {"packet": [56, ""]}]})"));
    g_key = KeySeen{};
    UINT_PTR sampler = 0;
    RunDesktopSession(peer, nullptr, [&sampler](ZelDesktop&) { sampler = SetTimer(nullptr, 0, 50, SampleKey); });
    KillTimer(nullptr, sampler);
    REQUIRE(g_key.sent);
    CHECK_FALSE(g_key.fullScreen);
    CHECK(g_key.markerShown);  // a viewer is shown where the session's pointer is
    bool pressed = false;
    for (const TestPeerRequest& r : peer.requests())
        pressed |= r.minor == 43 && r.bytes.size() >= 6 && uint8_t(r.bytes[4]) == 0x57 && r.bytes[5] == 0;
    CHECK(pressed);
    ds::MainWindowState.viewer = false;
}

TEST_CASE_METHOD(Fixture, "a viewer is shown the pointer marker when the session becomes shared",
                 "[alone][viewer_marker]") {
    SessionTestPeer peer;
    // Message 55 sub-kind 10 with the value 1, once the main window is there: the session is shared.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"MultipleWindowMode": 0, "ShowServerStatus": 0, "ScalingMode": 0},
        "actions": [{"wait": {"minor": 81, "count": 1}}, )" +
                       RootPacket(400, 300) + R"(, {"stall": 3}, {"packet": [55, {"hex": "0a0100"}]}, {"stall": 2},
                    {"packet": [56, ""]}]})"));
    g_markerSeen = false;
    UINT_PTR sampler = 0;
    RunDesktopSession(
        peer, [](ZelDesktop&) { SharedSessionViewer.store(true); },  // launched to join the session
        [&sampler](ZelDesktop&) { sampler = SetTimer(nullptr, 0, 50, SampleMarker); });
    KillTimer(nullptr, sampler);
    CHECK(g_markerSeen);
    SharedSessionViewer.store(false);
    ds::MainWindowState.viewer = false;
    ds::MainWindowState.sharingState = 0;
}

TEST_CASE_METHOD(Fixture,
                 "the keyboard a session announced is forgotten with its desktop, so the next announces it again") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"MultipleWindowMode": 0, "ShowServerStatus": 0},
        "actions": [{"wait": {"minor": 81, "count": 1}}, {"packet": [56, ""]}]})"));
    RunDesktopSession(peer, nullptr, nullptr);
    // The session's description carried the keyboard file chosen for the detected layout.
    std::string description;
    for (const TestPeerRequest& r : peer.requests()) {
        int monitors = 0;
        if (r.minor == 2) description = DescriptionOfRequest(r, &monitors);
    }
    INFO(description);
    CHECK(description.find("\"kbd file\"") != std::string::npos);
    CHECK(RememberedKeyboardLayout().empty());
    CHECK(ChosenKeyboardFile().empty());
}
