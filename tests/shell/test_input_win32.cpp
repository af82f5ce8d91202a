// Real input under Wine: keys and the mouse injected with SendInput into a session window whose
// procedure routes its messages as the main window does (key messages through the key handler,
// buttons, wheel and moves to the input state, timers 9 and 20), during a session with the test
// server; the requests the server recorded are compared with the requests as the wire table lays
// them out. Then the key handler alone, fed message sequences, against a capturing writer.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DesktopSession.h"
#include "CaptureStream.h"
#include "InputRequests.h"
#include "display/KeyboardMessages.h"
#include "display/MonitorLayout.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "app/ClientStartup.h"
#include "shell/DesktopSenders.h"
#include "shell/LaunchCommandLine.h"
#include "shell/ZelDesktop.h"

using namespace input_requests;
using Requests = std::vector<std::vector<uint8_t>>;

namespace {

// Shared by the session tests and the handler tests. SessionWindow creates it on first use and it
// outlives every session and fixture, so its procedure can run while no input state is current.
HWND g_window = nullptr;
POINT g_lastMove = {-1, -1};                      // the last WM_MOUSEMOVE's client position
// Appended to by SessionWindowProc. The fixture and the shortcut cases clear it before they look
// at it. The message is kept beside the value because the shortcut test counts WM_SYSCOMMAND
// entries alone.
std::vector<std::pair<UINT, WPARAM>> g_commands;  // WM_COMMAND and WM_SYSCOMMAND received

// May give null: the fixture's destructor unsets the current state while the window lives on. The
// window procedure therefore tests the result before using it.
ZelInputState* Input() { return ZelInputState::current(); }

// The main window's routing of input messages, as the main window procedure does it. The input
// state's timers 9 and 20 run their own procedure: this one leaves WM_TIMER alone.
LRESULT CALLBACK SessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The casts to short keep the sign. With the mouse captured, a pointer left of the client area
    // arrives as 0xFFFF, which has to become -1 and not 65535.
    const int x = short(LOWORD(lParam)), y = short(HIWORD(lParam));
    ZelInputState* input = Input();
    switch (message) {
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP: return HandleShortcutKeys(window, message, wParam, lParam);
        // Pump calls TranslateMessage, so character messages follow the key-downs that
        // HandleShortcutKeys has already handled. They are swallowed here. Passing WM_SYSCHAR on
        // to DefWindowProcW would open the window menu on the played Alt+Space and stall the input
        // after it.
        case WM_CHAR:
        case WM_SYSCHAR: return 0;
        case WM_MOUSEMOVE:
            g_lastMove = {x, y};
            if (input) input->mouseMove(x, y);
            return 0;
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
            // Capture brings the button's release to this window even when the pointer has left it
            // by then.
            SetCapture(window);
            forwardMouseMessage(nullptr, message, x, y);
            return 0;
        // The extra buttons have no message of their own for each button, so each gets a number:
        // 1054 and 1056 for the presses, 1053 and 1055 for the releases below. Windows expects
        // TRUE, not 0, from a handled extra-button message.
        case WM_XBUTTONDOWN: forwardMouseMessage(nullptr, HIWORD(wParam) == XBUTTON1 ? 1054 : 1056, x, y); return TRUE;
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_MBUTTONUP:
            ReleaseCapture();
            if (input) input->mouseButton(message, x, y, false);
            return 0;
        case WM_XBUTTONUP:
            if (input) input->mouseButton(HIWORD(wParam) == XBUTTON1 ? 1053 : 1055, x, y, false);
            return TRUE;
        case WM_MOUSEWHEEL: {
            // Unlike the other mouse messages, the wheel message carries screen coordinates, hence
            // the conversion. The sign of the high word gives the direction: -120 selects 1034,
            // which the mouse test expects as button 5.
            POINT p = {x, y};
            ScreenToClient(window, &p);
            forwardWheelClick(p.x, p.y, short(HIWORD(wParam)) > 0 ? 1033 : 1034);
            return 0;
        }
        case WM_COMMAND:
        // Recorded and not passed on, so a system command sent by the key handler leaves a trace
        // without DefWindowProcW acting on it.
        case WM_SYSCOMMAND: g_commands.push_back({message, wParam}); return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Takes the foreground and the focus again on each call, not just at creation, because SendInput
// delivers keys to whichever window has the focus at that moment.
HWND SessionWindow() {
    if (!g_window) {
        // One window for the whole run: destroying a window in front stalls Wine for seconds.
        WNDCLASSW wc = {};
        wc.lpfnWndProc = SessionWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KvlcInputProbe";
        RegisterClassW(&wc);
        g_window = CreateWindowExW(0, L"KvlcInputProbe", L"input probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100,
                                   400, 300, nullptr, nullptr, wc.hInstance, nullptr);
    }
    SetForegroundWindow(g_window);
    SetFocus(g_window);
    return g_window;
}

// Drains the queue at least once, even for 0 milliseconds. Peeking without a window filter also
// lets timer messages through, and DispatchMessageW calls their procedures. The unsigned
// subtraction survives the wrap of GetTickCount: from 0xFFFFFFF0 to 0x10 it gives 32.
void Pump(DWORD milliseconds) {
    const DWORD start = GetTickCount();
    MSG msg;
    do {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(2);
    } while (GetTickCount() - start < milliseconds);
}

// The scan code is given without its extended bit. The flag carries that, and it is what tells
// numeric Enter from the main one, as both have scan code 0x1C.
INPUT KeyInput(WORD vk, WORD scan, bool up, bool extended = false) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = scan;
    input.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0);
    return input;
}
// With KEYEVENTF_UNICODE the character travels in wScan and wVk has to stay 0, which the zero
// initialisation provides. The window gets a character without a real key's scan code.
INPUT CharInput(WCHAR c, bool up) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = c;
    input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
    return input;
}
// The data is a wheel distance or an extra button's number. It is signed so that a turn towards
// the user can be written as -120; the cast keeps the bits.
INPUT MouseInput(DWORD flags, LONG data = 0) {
    INPUT input = {};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flags;
    input.mi.mouseData = DWORD(data);
    return input;
}
// A move to a point of the window's client area (absolute, normalised to the screen).
INPUT MoveInput(int x, int y) {
    POINT p = {x, y};
    ClientToScreen(g_window, &p);
    INPUT input = MouseInput(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE);
    // Absolute positions run from 0 to 65535 over the primary screen, and adding half the width
    // rounds the quotient. On a 1920 pixel screen, 130 gives 8520640 / 1920 = 4437, which maps
    // back to 129.99. The pointer may thus land one pixel off, so the mouse test takes its
    // expected position from g_lastMove.
    input.mi.dx = LONG((p.x * 65536 + GetSystemMetrics(SM_CXSCREEN) / 2) / GetSystemMetrics(SM_CXSCREEN));
    input.mi.dy = LONG((p.y * 65536 + GetSystemMetrics(SM_CYSCREEN) / 2) / GetSystemMetrics(SM_CYSCREEN));
    return input;
}

// Sends the inputs at once (one SendInput), then lets the window handle them.
void Play(std::vector<INPUT> inputs, DWORD settle = 60) {
    // One call keeps the events together in order, with no other input between them. The AltGr
    // case depends on it, since the Alt has to be queued already when the Ctrl is handled, and so
    // does the merging of moves.
    SendInput(UINT(inputs.size()), inputs.data(), sizeof(INPUT));
    Pump(settle);
}

void Stroke(WORD vk, WORD scan, bool extended = false) {
    Play({KeyInput(vk, scan, false, extended), KeyInput(vk, scan, true, extended)});
}

// ---- the session --------------------------------------------------------------------------

ZelDesktop* g_desktop = nullptr;
// Set by each session test before RunSession and called by PlayTimer while the session is running.
// It may refer to locals of the test, because RunSession does not return until the session is
// over.
std::function<void()> g_play;

VOID CALLBACK PlayTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    // The timer has to go first: g_play pumps messages for longer than the 300 ms period, so a
    // live timer would fire inside it and start the input a second time. A timer without a window
    // gets its identifier from Windows, which is why the one passed in is used.
    KillTimer(nullptr, timer);
    g_play();
    // The server's script waits for this request, sub-code 14 of minor 38, before it sends its
    // packet 50. Without it the script would stay at its wait.
    sendRequestCode14();  // the end of the played input
}

void RunSession(SessionTestPeer& peer) {
    RunDesktopSession(peer, nullptr, [](ZelDesktop& desktop) {
        g_desktop = &desktop;
        // The window is attached before the timer is set, so the played input finds the session's
        // input state connected to it.
        desktop.input.attachWindow(SessionWindow());
        SetTimer(nullptr, 0, 300, PlayTimer);
    });
    g_desktop = nullptr;
}

// The input requests the server recorded after the marker (request 24, the inactivity notice),
// without their major opcode: key presses and releases, pointer moves, buttons and wheel folds.
Requests InputRequests(const SessionTestPeer& peer) {
    // Works in two steps: everything up to the marker is skipped, which removes session set-up and
    // the preparing mouse move, then requests are picked by minor opcode. Minor 38 serves several
    // purposes and is told apart by the sub-code in byte 4, so its size is checked before that
    // byte is read.
    Requests out;
    bool started = false;
    for (const TestPeerRequest& r : peer.requests()) {
        if (r.minor == 38 && r.bytes.size() >= 6 && r.bytes[4] == 24) {
            started = true;
            continue;
        }
        if (!started) continue;
        // Of minor 38 only sub-codes 11 and 12 count as input. The closing request with sub-code
        // 14 is left out this way.
        const bool fold = r.minor == 38 && r.bytes.size() >= 6 && (r.bytes[4] == 11 || r.bytes[4] == 12);
        if (r.minor == 9 || (r.minor >= 19 && r.minor <= 28) || r.minor == 43 || r.minor == 44 || fold)
            out.emplace_back(r.bytes.begin() + 1, r.bytes.end());
    }
    return out;
}

// Gives one line of hexadecimal bytes per request for the failure message: the bytes 19 and 30
// become "13 1E ". Each part takes three characters and a terminator, within the eight reserved.
std::string Describe(const Requests& requests) {
    std::string text;
    for (const std::vector<uint8_t>& r : requests) {
        char part[8];
        for (uint8_t b : r) {
            snprintf(part, sizeof part, "%02X ", b);
            text += part;
        }
        text += "\n";
    }
    return text;
}

}  // namespace

// The whole list is compared, so a missing, extra or reordered request fails the test. The keys
// are played from inside the running session, and the server's record is read after RunSession has
// returned.
TEST_CASE("injected keys reach the test server as the scan codes of the tables") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"AltKeyMapping": "bothx", "MouseMoveSpoilMs": 10},
        "actions": [{"wait": {"minor": 38, "sub_code": 14, "count": 1}}, {"packet": [50, ""]}]})"));
    g_play = [] {
        SessionWindow();
        // Lets the messages from the change of focus be handled before the marker, so that nothing
        // they cause is counted.
        Pump(100);
        sendInactivityCancelled();        // the marker
        Stroke('A', 0x1E);                // a letter
        Stroke(VK_LEFT, 0x4B, true);      // an extended navigation key
        Stroke(VK_RETURN, 0x1C, true);    // numeric Enter
        Stroke(VK_RCONTROL, 0x1D, true);  // right Ctrl
        // Shift and the letter go in one call, so Shift is still down when A is handled.
        Play({KeyInput(VK_LSHIFT, 0x2A, false), KeyInput('A', 0x1E, false), KeyInput('A', 0x1E, true),
              KeyInput(VK_LSHIFT, 0x2A, true)});
        // AltGr: Windows reports left Ctrl with the extended Alt queued behind it.
        Play({KeyInput(VK_LCONTROL, 0x1D, false), KeyInput(VK_RMENU, 0x38, false, true)});
        // Played apart from the presses, so that the Ctrl press was handled with the Alt right
        // behind it and no release in the queue yet.
        Play({KeyInput(VK_RMENU, 0x38, true, true), KeyInput(VK_LCONTROL, 0x1D, true)});
        Stroke(VK_SNAPSHOT, 0x37, true);                      // no release of its own
        // Two strokes, so that Caps Lock ends as it was found and does not affect the injected
        // letter or later tests.
        Stroke(VK_CAPITAL, 0x3A);                             // Caps Lock on
        Stroke(VK_CAPITAL, 0x3A);                             // and off again
        Play({CharInput('A', false), CharInput('A', true)});  // an injected upper-case letter
        // Alt+Space with the left Alt going to the session.
        Play({KeyInput(VK_LMENU, 0x38, false), KeyInput(VK_SPACE, 0x39, false), KeyInput(VK_SPACE, 0x39, true),
              KeyInput(VK_LMENU, 0x38, true)});
    };
    RunSession(peer);
    // An extended key is expected as its scan code plus 256: Left is 0x4B, or 75, and gives 331;
    // right Ctrl is 29 and gives 285. The injected letter has no scan code, yet is expected as the
    // strokes of Shift+A.
    const Requests expected = {
        KeyDown(30),  KeyUp(30),                                       // A
        KeyDown(331), KeyUp(331),                                      // Left
        KeyDown(284), KeyUp(284),                                      // numeric Enter
        KeyDown(285), KeyUp(285),                                      // right Ctrl
        KeyDown(42),  KeyDown(30), KeyUp(30),   KeyUp(42),             // Shift+A
        KeyDown(312), KeyUp(312),  KeyUp(29),                          // AltGr: no Ctrl press, its release passes
        KeyDown(311), KeyUp(311),                                      // Print Screen on its key-down
        KeyDown(58),  KeyUp(58),   KeyDown(58), KeyUp(58),             // Caps Lock twice
        KeyDown(42),  KeyDown(30), KeyUp(30),   KeyUp(42),             // injected A
        KeyDown(56),  KeyDown(57), KeyUp(57),   KeyUp(56), KeyUp(56),  // Alt+Space, then Alt's own release
    };
    const Requests seen = InputRequests(peer);
    INFO(Describe(seen));
    CHECK(seen == expected);
}

// With middle-button emulation on and an interval of 100 ms, a left press is held back until it is
// clear what it belongs to. The steps cover the three outcomes: a release comes first, the right
// button joins in, or the interval runs out.
TEST_CASE("injected mouse input reaches the test server coalesced, emulated and folded") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"MouseMoveSpoilMs": 10, "MidBtnEmul": 1, "MidBtnInt": 100},
        "actions": [{"wait": {"minor": 38, "sub_code": 14, "count": 1}}, {"packet": [50, ""]}]})"));
    POINT moved = {};
    g_play = [&moved] {
        SessionWindow();
        // Puts the pointer at a known place and flushes that move ahead of the marker. Left
        // pending, it could show up among the counted requests.
        Play({MoveInput(20, 20)}, 100);
        Input()->flushMouseMove();
        Pump(50);
        sendInactivityCancelled();  // the marker
        // Many moves at once: one request with the last position after timer 20.
        Play({MoveInput(30, 31), MoveInput(40, 41), MoveInput(50, 51), MoveInput(60, 61)}, 150);
        // Taken after the last move of the test, so the button and wheel requests that follow
        // carry this same position.
        moved = g_lastMove;
        // Both events are queued together, well inside the 100 ms, so the withheld press goes out
        // when the release arrives.
        Play({MouseInput(MOUSEEVENTF_LEFTDOWN), MouseInput(MOUSEEVENTF_LEFTUP)});     // a quick click
        Play({MouseInput(MOUSEEVENTF_LEFTDOWN), MouseInput(MOUSEEVENTF_RIGHTDOWN)});  // left and right together
        // Two physical releases, but the server is expected to see a single release of button 2.
        Play({MouseInput(MOUSEEVENTF_LEFTUP), MouseInput(MOUSEEVENTF_RIGHTUP)});
        // The 300 ms of pumping exceeds the interval of 100 ms and lets timer 9 fire while the
        // button is still down.
        Play({MouseInput(MOUSEEVENTF_LEFTDOWN)}, 300);  // held past the interval: timer 9
        Play({MouseInput(MOUSEEVENTF_LEFTUP)});
        Play({MouseInput(MOUSEEVENTF_WHEEL, -120)});
        Play({MouseInput(MOUSEEVENTF_XDOWN, XBUTTON1), MouseInput(MOUSEEVENTF_XUP, XBUTTON1)});
    };
    RunSession(peer);
    // Read after RunSession, because the lambda fills the position in during the session.
    const int16_t x = int16_t(moved.x), y = int16_t(moved.y);
    const Requests seen = InputRequests(peer);
    INFO(Describe(seen));
    const Requests expected = {
        Move(x, y),                                                               // four moves, one request
        ButtonDown(1, x, y), ButtonUp(1, x, y),                                   // the quick click at its release
        ButtonDown(2, x, y), ButtonUp(2, x, y),                                   // left and right: the middle button
        ButtonDown(1, x, y), ButtonUp(1, x, y),                                   // held: sent when timer 9 fired
        ButtonDown(5, x, y), ButtonUp(5, x, y),                                   // wheel down
        Req(11, 2),          ButtonDown(4, x, y), Req(11, 2), ButtonUp(4, x, y),  // first extra button, folded
    };
    CHECK(seen == expected);
}

// ---- the key handler alone ---------------------------------------------------------------

namespace {

// The writer needs an owner to notify. This one ignores errors and key notifications, as the
// handler tests look at the queued requests alone.
struct CaptureOwner : WQPEventNotifierOwner {
    void ioError(const char*) override {}
    void inputPressed(int32_t, int32_t, int32_t) override {}
    void inputReleased(int32_t, int32_t, int32_t) override {}
};

// A key message: down or up, its virtual key, scan code and extended flag.
struct KeyMessage {
    UINT message;
    WPARAM vk;
    int scan;
    bool extended = false;
};
// Builds lParam as Windows lays it out: repeat count 1, the scan code from bit 16, the extended
// flag in bit 24, and bits 30 and 31 set for a release. The extended Alt press with scan 0x38
// gives 0x01380001; the release of Print Screen, 0x37, gives 0xC1370001.
LPARAM KeyData(const KeyMessage& m) {
    LPARAM data = 1 | LPARAM(m.scan) << 16 | (m.extended ? LPARAM(1) << 24 : 0);
    if (m.message == WM_KEYUP || m.message == WM_SYSKEYUP) data |= LPARAM(3) << 30;
    return data;
}

// Replaces the session by a writer whose queue is read directly. The window procedure and the key
// handler work through process-wide state, so the constructor points the current input state and
// writer at its own members, and the destructor must detach them before those members are gone.
struct HandlerFixture {
    HandlerFixture() : writer(&sink, &owner, 0x8c, 0) {
        SettingsResetForTest();
        // With these at 0 the Alt, Ctrl and Windows keys go to the session; a case sets one to 1
        // to keep that key local. They follow the reset so that it cannot undo them.
        AppliedSettings.leftAltWindows = AppliedSettings.rightAltWindows = 0;
        AppliedSettings.leftCtrlWindows = AppliedSettings.rightCtrlWindows = 0;
        AppliedSettings.leftWinWindows = AppliedSettings.rightWinWindows = 0;
        AppliedSettings.allowLocalCapture = 1;
        AppliedSettings.toggleKey = AppliedSettings.toggleCtrl = AppliedSettings.toggleAlt = 0;
        AppliedSettings.toggleShift = 0;
        WindowMode.store(0);
        SharingMode.store(0);
        SharedSessionViewer.store(false);
        InstallInputStateWin32();
        input.buttons->setInterval(0);
        ZelInputState::setCurrent(&input);
        WQPRequestWriter::setCurrent(&writer);
        SessionWindow();
        // Handles what taking the focus has queued, then forgets any commands it brought, so each
        // test starts with an empty list.
        Pump(20);
        g_commands.clear();
    }
    ~HandlerFixture() {
        WQPRequestWriter::setCurrent(nullptr);
        ZelInputState::setCurrent(nullptr);
        SharedSessionViewer.store(false);
        // The key state belongs to the thread and outlasts the fixture. Keys left held here would
        // look pressed to the next test.
        BYTE keys[256] = {};
        SetKeyboardState(keys);
        SettingsResetForTest();
    }
    // Holds keys (SetKeyboardState), posts the messages, handles them and gives what was sent.
    Requests Run(const std::vector<BYTE>& held, const std::vector<KeyMessage>& messages) {
        // Posted messages do not change the thread's key state, so the table set here stands for
        // the whole run. Nothing derives one entry from another: a left Ctrl has to be listed both
        // as VK_CONTROL and as VK_LCONTROL. The value 0x80 is the bit for a key that is down.
        BYTE keys[256] = {};
        for (BYTE k : held) keys[k] = 0x80;
        SetKeyboardState(keys);
        // All messages are queued before the first is dispatched, as the handler recognises AltGr
        // by the Alt waiting behind the Ctrl.
        for (const KeyMessage& m : messages) PostMessageW(g_window, m.message, m.vk, KeyData(m));
        MSG msg;
        while (PeekMessageW(&msg, g_window, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) DispatchMessageW(&msg);
        Requests out;
        // Popping hands the request over, so it is deleted here once written. Each is written to a
        // fresh stream and loses its first byte, as in InputRequests, so both kinds of test share
        // the same expected values.
        while (writer.queue()->count() > 0) {
            WQPClientRequest* r = nullptr;
            if (!writer.queue()->pop(r)) break;
            CaptureStream capture;
            ZelDataOutputStream data(&capture);
            r->write(&data);
            out.emplace_back(capture.bytes.begin() + 1, capture.bytes.end());
            delete r;
        }
        return out;
    }
    static void Settings(const char* json) { REQUIRE(SettingsStoreReplaceJson(json, strlen(json))); }

    // The writer is built with pointers to the sink and the owner. Declared before it, they are
    // destroyed after it.
    CaptureStream sink;
    CaptureOwner owner;
    WQPRequestWriter writer;
    ZelInputState input;
};

constexpr UINT kDown = WM_KEYDOWN, kUp = WM_KEYUP, kSysDown = WM_SYSKEYDOWN;

}  // namespace

// Each case applies its settings, holds its keys and compares everything the messages caused. An
// empty list means the key stayed local.
TEST_CASE_METHOD(HandlerFixture, "the key handler: message sequences and what reaches the server") {
    struct Case {
        const char* name;
        // May be null, for a case that runs with the settings as reset.
        std::function<void()> set;
        std::vector<BYTE> held;
        std::vector<KeyMessage> messages;
        Requests sent;
    };
    // In the first case the handler sees Ctrl, 0x1D, with the extended Alt, 0x38, queued behind
    // it. It sends nothing for the Ctrl and 256 + 56 = 312 for the Alt. The second case has the
    // same Ctrl with nothing behind it, and 29 goes out.
    const Case cases[] = {
        {"AltGr: the left Ctrl with an extended Alt queued behind it is dropped",
         nullptr,
         {VK_CONTROL, VK_LCONTROL, VK_MENU, VK_RMENU},
         {{kDown, VK_CONTROL, 0x1D}, {kDown, VK_MENU, 0x38, true}},
         {KeyDown(312)}},
        {"a left Ctrl alone reaches the server",
         nullptr,
         {VK_CONTROL, VK_LCONTROL},
         {{kDown, VK_CONTROL, 0x1D}},
         {KeyDown(29)}},
        {"Print Screen: press and release on its key-down, its key-up ignored",
         nullptr,
         {},
         {{kDown, VK_SNAPSHOT, 0x37, true}, {kUp, VK_SNAPSHOT, 0x37, true}},
         {KeyDown(311), KeyUp(311)}},
        {"Hangul: press and release", nullptr, {}, {{kDown, VK_KANA, 0x72}}, {KeyDown(498), KeyUp(498)}},
        {"Korean Hanja with the extended bit and scan 29 is the right Ctrl",
         nullptr,
         {},
         {{kDown, VK_HANJA, 0x1D, true}},
         {KeyDown(285)}},
        {"Korean 101: Hanja stays Hanja",
         [] { AppliedSettings.korean101Compatible = 1; },
         {},
         {{kDown, VK_HANJA, 0x1D, true}},
         {KeyDown(497), KeyUp(497)}},
        {"left Alt mapped to Windows stays local",
         [] { AppliedSettings.leftAltWindows = 1; },
         {VK_MENU, VK_LMENU},
         {{kSysDown, VK_MENU, 0x38}, {kSysDown, VK_TAB, 0x0F}},
         {}},
        {"right Alt with the left one mapped to Windows reaches the server",
         [] { AppliedSettings.leftAltWindows = 1; },
         {VK_MENU, VK_RMENU},
         {{kSysDown, VK_MENU, 0x38, true}, {kSysDown, VK_TAB, 0x0F}},
         {KeyDown(312), KeyDown(15)}},
        {"Ctrl mapped to Windows stays local",
         [] { AppliedSettings.leftCtrlWindows = 1; },
         {VK_CONTROL, VK_LCONTROL},
         {{kDown, VK_CONTROL, 0x1D}},
         {}},
        {"Windows key mapped to Windows is ignored",
         [] { AppliedSettings.leftWinWindows = 1; },
         {},
         {{kDown, VK_LWIN, 0x5B, true}, {kUp, VK_LWIN, 0x5B, true}},
         {}},
        {"Windows key going to the session",
         nullptr,
         {},
         {{kDown, VK_LWIN, 0x5B, true}, {kUp, VK_LWIN, 0x5B, true}},
         {KeyDown(347), KeyUp(347)}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        // Clears the flags that the cases set, so none carries over. A case that changes another
        // setting needs it added here.
        AppliedSettings.korean101Compatible = 0;
        AppliedSettings.leftAltWindows = AppliedSettings.leftCtrlWindows = AppliedSettings.leftWinWindows = 0;
        if (c.set) c.set();
        const Requests sent = Run(c.held, c.messages);
        INFO(Describe(sent));
        CHECK(sent == c.sent);
        // The next case starts with nothing held.
        input.releaseHeldKeys();
        // Many cases end with a key down and no release. The handler's memory of Alt, AltGr and
        // Ctrl is cleared too, and the empty Run then lifts the held keys and discards any
        // requests this clean-up queued.
        input.altDown = input.altGrDown = false;
        input.ctrlScan = 0;
        Run({}, {});
    }
    // The fixture's constructor does not assign this flag itself, so the test puts it back.
    AppliedSettings.korean101Compatible = 0;
}

// The cases show the rules for a shortcut's text: Ctrl is implied, other modifiers come before the
// key and are separated by commas, and spaces and case do not matter. The held modifiers must
// match exactly: "r" fails with Shift held, and "shift,r" fails without it. A text with no key
// after the comma matches nothing.
TEST_CASE_METHOD(HandlerFixture, "the key handler: copy shortcuts by their settings") {
    struct Case {
        const char* rectangle;
        const char* all;
        std::vector<BYTE> held;
        WPARAM key;
        std::vector<WPARAM> commands;  // WM_SYSCOMMAND values
    };
    // The rectangle shortcut is expected as command 155 and the whole-screen one as 152. With both
    // set to "a", only 155 arrives.
    const Case cases[] = {
        {"r", "", {VK_CONTROL, VK_LCONTROL}, 'R', {155}},
        {"r", "", {VK_CONTROL, VK_LCONTROL, VK_SHIFT}, 'R', {}},
        {"r", "", {VK_CONTROL, VK_LCONTROL, VK_MENU, VK_LMENU}, 'R', {}},
        {"r", "", {}, 'R', {}},
        {" Shift , r", "", {VK_CONTROL, VK_LCONTROL, VK_SHIFT}, 'R', {155}},
        {"shift,r", "", {VK_CONTROL, VK_LCONTROL}, 'R', {}},
        {"alt,R", "", {VK_CONTROL, VK_LCONTROL, VK_MENU, VK_LMENU}, 'R', {155}},
        {"alt,", "", {VK_CONTROL, VK_LCONTROL, VK_MENU, VK_LMENU}, 'R', {}},
        {"", "a", {VK_CONTROL, VK_LCONTROL}, 'A', {152}},
        {"a", "a", {VK_CONTROL, VK_LCONTROL}, 'A', {155}},  // the rectangle is tried first
    };
    for (const Case& c : cases) {
        INFO("rectangle \"" << c.rectangle << "\", all \"" << c.all << "\", key " << char(c.key));
        // The texts go into the JSON unescaped, so a case must not contain a quote or a backslash.
        const std::string json = std::string(R"({"CopyRectangleCtrlShortcutKey": ")") + c.rectangle +
                                 R"(", "CopyAllCtrlShortcutKey": ")" + c.all + "\"}";
        Settings(json.c_str());
        g_commands.clear();
        // Run dispatches key messages alone, so a command is seen here because the handler sends
        // it straight to the window; a posted one would stay in the queue. The A cases use R's
        // scan code too, as the match goes by virtual key.
        const Requests sent = Run(c.held, {{kDown, c.key, 0x13}});
        std::vector<WPARAM> commands;
        for (const auto& [message, value] : g_commands)
            if (message == WM_SYSCOMMAND) commands.push_back(value);
        CHECK(commands == c.commands);
        // A key press becomes either a command or a request: the two lists must not both be filled
        // or both be empty.
        CHECK(sent.empty() == !c.commands.empty());
    }
    // Without "AllowLocalCapture" the letter goes to the session.
    Settings(R"({"CopyRectangleCtrlShortcutKey": "r"})");
    AppliedSettings.allowLocalCapture = 0;
    g_commands.clear();
    CHECK(Run({VK_CONTROL, VK_LCONTROL}, {{kDown, 'R', 0x13}}) == Requests{KeyDown(19)});
    CHECK(g_commands.empty());
}

TEST_CASE_METHOD(HandlerFixture, "the key handler: the full-screen key for an owner and a viewer") {
    // Holds the scan code of the key, 0x57, and not its virtual key, which is 0x7A for F11. Catch2
    // runs the body again with a new fixture for each section, so these lines apply to all of
    // them.
    AppliedSettings.toggleKey = 0x57;  // F11
    AppliedSettings.toggleCtrl = 1;
    SECTION("with Ctrl held an owner's key toggles full screen: nothing reaches the server") {
        CHECK(Run({VK_CONTROL, VK_LCONTROL}, {{kDown, VK_F11, 0x57}}).empty());
    }
    SECTION("without Ctrl it is an ordinary key") {
        CHECK(Run({}, {{kDown, VK_F11, 0x57}}) == Requests{KeyDown(0x57)});
    }
    // The right Ctrl counts as Ctrl unless VK_HANJA is down as well; the left one counts either
    // way. An empty result means the key toggled full screen.
    SECTION("Ctrl is the left Ctrl, or the right one while Hanja is up") {
        const struct {
            const char* held;
            std::vector<BYTE> keys;
            bool toggles;
        } cases[] = {
            {"right Ctrl", {VK_CONTROL, VK_RCONTROL}, true},
            {"right Ctrl with Hanja", {VK_CONTROL, VK_RCONTROL, VK_HANJA}, false},
            {"left Ctrl with Hanja", {VK_CONTROL, VK_LCONTROL, VK_HANJA}, true},
        };
        for (const auto& c : cases) {
            INFO(c.held);
            CHECK(Run(c.keys, {{kDown, VK_F11, 0x57}}).empty() == c.toggles);
        }
    }
    // Both cases give the two flags opposite values, so the result shows which one the handler
    // follows.
    SECTION("the main window's viewer state decides, not the command line's join") {
        const struct {
            const char* who;
            bool joined, viewer;
            Requests sent;
        } cases[] = {{"a viewer by the session's owner id: an ordinary key", false, true, Requests{KeyDown(0x57)}},
                     {"a joiner made owner: the key toggles full screen", true, false, Requests{}}};
        for (const auto& c : cases) {
            INFO(c.who);
            SharedSessionViewer.store(c.joined);
            kvlc::display::MainWindowState.viewer = c.viewer;
            CHECK(Run({VK_CONTROL, VK_LCONTROL}, {{kDown, VK_F11, 0x57}}) == c.sent);
        }
        // The fixture does not restore this flag. The loop uses CHECK, which carries on after a
        // failure, so this line is reached even then.
        kvlc::display::MainWindowState.viewer = false;
    }
}
