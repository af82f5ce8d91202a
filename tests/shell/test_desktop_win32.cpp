// The desktop object under Wine against the session test server: the timer ping, and the close
// dialogs answered by button id carrying out the close policy (Suspend reaches the server as
// minor 69, a cancelled termination as request 30).
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "DesktopSession.h"
#include "SessionDoubles.h"
#include "TempFolder.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "app/ClientStartup.h"
#include "shell/LaunchCommandLine.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/MessageBoxes.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopServices.h"
#include "shell/ZelDesktop.h"
#include "xserver/NeighbourServices.h"

namespace {

// A timer callback receives no pointer of the caller's, so the callbacks below reach the desktop
// and hand back their results through these globals.
ZelDesktop* g_desktop = nullptr;
int32_t g_closeResult = 0;
std::vector<BoxQuestion> g_questions;
int32_t g_dialogAnswer = 0;
std::vector<int32_t> g_boxAnswers;  // taken in order by message boxes, then their default buttons

// The question is recorded before it is answered. A dialog with a template id takes g_dialogAnswer
// and leaves the queue alone; a message box takes the front of the queue. With {IDCANCEL} queued,
// the first box gets Cancel and the second its default button.
int32_t Answer(const BoxQuestion& question) {
    g_questions.push_back(question);
    if (question.dialogId) return g_dialogAnswer;
    if (g_boxAnswers.empty()) return question.defaultButton;
    const int32_t answer = g_boxAnswers.front();
    g_boxAnswers.erase(g_boxAnswers.begin());
    return answer;
}

VOID CALLBACK CloseSoon(HWND, UINT, UINT_PTR timer, DWORD) {
    // A Windows timer repeats until it is killed, so each callback kills its own first and runs
    // once.
    KillTimer(nullptr, timer);
    g_closeResult = g_desktop->closeDesktop(false);
}

// The window layer's input during a session, as it would call the desktop's senders.
VOID CALLBACK SendInput(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    forwardMouseMessage(nullptr, WM_LBUTTONDOWN, 10, 20);
    g_desktop->input.mouseButton(WM_LBUTTONUP, 10, 20, false);
    forwardWheelClick(5, 6, 1034);
    // Bits 16 to 23 of a key message's parameter hold the scan code, so 30u << 16 reaches the
    // server as key 30, the 1E in the expected bytes.
    forwardKeyPress('A', 30u << 16);
    g_desktop->input.keyRelease('A', 30u << 16);
    const kvlc::xserver::XRectangle rect{1, 2, 30, 40};
    kvlc::xserver::sendExpose(0x200003, 1, &rect);
    // The touch event must stay last: its minor, 83, is what the server script waits for before
    // ending the session.
    sendTouchEvent(9, 1, 100, 200);
}

// The confirmations the window layer asks for, answered in turn; the results kept.
bool g_killConfirmed = true, g_busyConfirmed = true;
VOID CALLBACK Confirm(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    // One answer for each question below, in order: the window 0x200005 is kept, 0x200006 closed,
    // the kill refused, the directory deleted and the file kept. That is why the server sees one
    // close and one deletion.
    g_boxAnswers = {IDCANCEL, IDOK, IDNO, IDOK, IDCANCEL};
    sendCloseWindowNotify(0x200005, nullptr);
    sendCloseWindowNotify(0x200006, nullptr);
    // With an empty title the question names the client by its number instead, 0x1234 being shown
    // as 4660.
    g_killConfirmed = g_desktop->confirmKillClient(u"", reinterpret_cast<void*>(0x1234));
    // The last argument selects the wording: 6 asks about a directory, 1 about a file.
    g_desktop->confirmDeleteRemoteFile(nullptr, "/home/ann/old dir", 6);
    g_desktop->confirmDeleteRemoteFile(nullptr, "/home/ann/notes", 1);
    // While another confirmation is open (or the desktop closes) nothing is asked or sent.
    g_desktop->busyOrClosing = true;
    // The answer queue is used up by now, so a box opened here would still be answered; the total
    // of five questions is what shows that none was.
    g_busyConfirmed = g_desktop->confirmKillClientUtf8("xeyes", nullptr);
    sendCloseWindowNotify(0x200007, nullptr);
    g_desktop->busyOrClosing = false;
    sendRequestCode14();  // the end of the case
}

// A close with the Trace Manager open (the session doubles stand in for the dialog).
VOID CALLBACK CloseWithTraceManager(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    // The dialog has to be open before the close, because the test looks for its destruction after
    // its showing.
    showTraceManagerDialog();
    g_closeResult = g_desktop->closeDesktop(false);
}

// Runs one session against the peer: connects, negotiates, initialises the desktop, closes it
// after `closeAfterMs` (0: never) and runs the session until the server ends it. `connected` runs
// once the desktop is made, before the handshake.
void RunSession(SessionTestPeer& peer, UINT closeAfterMs, const std::function<void(ZelDesktop&)>& connected = nullptr) {
    RunDesktopSession(peer, connected, [closeAfterMs](ZelDesktop& desktop) {
        g_desktop = &desktop;
        g_closeResult = 0;
        // With no window given, the timer's callback is called from the thread's message loop, so
        // the close happens while the session is running.
        if (closeAfterMs) SetTimer(nullptr, 0, closeAfterMs, CloseSoon);
    });
    // The pointer must not be used once the session is over, so it is cleared before the next
    // test.
    g_desktop = nullptr;
}

// The members are initialised in declaration order before the constructor's body runs, so tmp must
// stay above folder, which copies its path. Wine shows the Unix root as drive Z:, hence the prefix
// on every path.
struct Fixture {
    Fixture() {
        ConnectionLost.store(false);
        ErrorReportingEnabled.store(true);
        SettingsResetForTest();
        CreateDirectoryA(("Z:" + folder + "/cwd").c_str(), nullptr);
        // The old directory is read before it is changed, since the destructor needs it to go
        // back.
        GetCurrentDirectoryA(MAX_PATH, previous);
        SetCurrentDirectoryA(("Z:" + folder + "/cwd").c_str());
        RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
        g_questions.clear();
        SetBoxAnswerer(Answer);
    }
    ~Fixture() {
        SetBoxAnswerer(nullptr);
        // This runs before tmp is destroyed. Windows does not remove a directory that is a
        // process's current one, so the process has to leave it first.
        SetCurrentDirectoryA(previous);
        SettingsResetForTest();
        ConnectionLost.store(false);
        LogSink.store(nullptr);
    }
    TempFolder tmp;
    const std::string folder = tmp.path;
    char previous[MAX_PATH] = "";
};

// The requests keep the order in which the server recorded them.
std::vector<TestPeerRequest> OfMinor(const std::vector<TestPeerRequest>& requests, uint32_t minor) {
    std::vector<TestPeerRequest> out;
    for (const TestPeerRequest& r : requests)
        if (r.minor == minor) out.push_back(r);
    return out;
}

}  // namespace

TEST_CASE_METHOD(Fixture, "the close dialog's Suspend sends the typed description; the timer ping goes out") {
    SessionTestPeer peer;
    // The script runs in order: the server waits for a ping of minor 79, then for the suspend
    // request of minor 69, and then sends the packet that ends the session. Without either request
    // the script would not get that far.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"CloseWarn": 1, "ActionOnClose": 0, "WindowsHostSignOut": 0,
                     "SuspendDescription": "nightly build"},
        "actions": [{"wait": {"minor": 79, "count": 1}}, {"wait": {"minor": 69, "count": 1}},
                    {"packet": [50, ""]}]})"));
    g_dialogAnswer = IDC_CLOSE_SUSPEND;
    // Six seconds, where other tests take 300 ms, leave time for a timer ping before the close.
    RunSession(peer, 6000);
    CHECK(g_closeResult == 34026);
    REQUIRE(g_questions.size() == 1);
    CHECK(g_questions[0].dialogId == IDD_CLOSE_DESKTOP);
    CHECK(g_questions[0].text == "Do you want to suspend or terminate your session?");
    CHECK(g_questions[0].caption == "Orvane Kolvix Client - 127.0.0.1:0");
    CHECK(g_questions[0].defaultButton == IDC_CLOSE_SUSPEND);  // "SuspendDefaultOnExit" 1
    const std::vector<TestPeerRequest> suspends = OfMinor(peer.requests(), 69);
    REQUIRE(suspends.size() == 1);
    // The description comes from the "SuspendDescription" setting in the script and has to arrive
    // inside the request.
    CHECK(suspends[0].bytes.find("nightly build") != std::string::npos);
    CHECK(OfMinor(peer.requests(), 79).size() >= 1);
}

TEST_CASE_METHOD(Fixture, "a cancelled terminate confirmation sends request 30 when the server asks for it") {
    SessionTestPeer peer;
    // "ActionOnClose" 2 together with "WindowsHostSignOut" 1 brings up the sign-out form of the
    // terminate dialog, where the previous test's 0 and 0 gave the suspend dialog.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"CloseWarn": 1, "ActionOnClose": 2, "WindowsHostSignOut": 1,
                     "ActionOnLastWindowClosed": "confirm"},
        "actions": [{"wait": {"minor": 38, "count": 2}}, {"stall": 2}, {"packet": [50, ""]}]})"));
    g_dialogAnswer = IDCANCEL;
    RunSession(peer, 300);
    // A cancelled close returns 2, here and for the plain message box further down; the close that
    // terminates returns 1.
    CHECK(g_closeResult == 2);
    REQUIRE(g_questions.size() == 1);
    CHECK(g_questions[0].dialogId == IDD_TERMINATE_SESSION_SIGN_OUT);
    CHECK(g_questions[0].defaultButton == IDCANCEL);
    bool sent30 = false;
    // The code follows the 4-byte header as a 16-bit little-endian number, so 30 is 1E 00 in bytes
    // 4 and 5. The size is tested first, so a shorter request is not read past its end.
    for (const TestPeerRequest& r : OfMinor(peer.requests(), 38))
        sent30 |= r.bytes.size() >= 6 && uint8_t(r.bytes[4]) == 30 && r.bytes[5] == 0;
    CHECK(sent30);
    CHECK(OfMinor(peer.requests(), 69).empty());
}

TEST_CASE_METHOD(Fixture,
                 "log lines written before the request writer exists reach the session log first; "
                 "temporary files go with the desktop") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "actions": [{"wait": {"minor": 77, "count": 1}}, {"packet": [50, ""]}]})"));
    const std::string temporary = "Z:" + folder + "/transfer.tmp";
    // This callback runs before the handshake, when there is no request writer yet, so the log
    // line has to wait in the desktop's buffer.
    RunSession(peer, 0, [&temporary](ZelDesktop& desktop) {
        // A temporary file of the session goes with the desktop.
        HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        REQUIRE(file != INVALID_HANDLE_VALUE);
        // The file was opened without sharing, so it could not be deleted while this handle stayed
        // open.
        CloseHandle(file);
        desktop.temporaryFiles.push_back(temporary);
        LogPrint(LOG_ERROR, "kept for the session log\n");
        CHECK(desktop.logBuffer.pending().find("kept for the session log") != std::string::npos);
    });
    bool logged = false;
    for (const TestPeerRequest& r : OfMinor(peer.requests(), 77))
        logged |= r.bytes.find("kept for the session log") != std::string::npos;
    CHECK(logged);
    // RunSession has returned, so the desktop has had its chance to delete the files on its list.
    CHECK(GetFileAttributesA(temporary.c_str()) == INVALID_FILE_ATTRIBUTES);
}

TEST_CASE_METHOD(Fixture, "the window layer's input reaches the server through the desktop's senders") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "actions": [{"wait": {"minor": 83, "count": 1}}, {"packet": [50, ""]}]})"));
    RunSession(peer, 0, [](ZelDesktop& desktop) {
        // Set here as well as in RunSession, because the timer is already running during the
        // handshake.
        g_desktop = &desktop;
        SetTimer(nullptr, 0, 500, SendInput);
    });
    // Each request as the server recorded it, from the first button press on.
    std::vector<std::string> seen;
    bool started = false;
    for (const TestPeerRequest& r : peer.requests()) {
        // Recording starts at the first button press, minor 19 or 13 in hex, so the requests of
        // the session's start are left out.
        started |= r.minor == 19;
        if (!started || r.minor == 79 || r.minor == 77) continue;  // the timer ping and log lines may come between
        std::string hex;
        char byte[4];
        // The loop starts at byte 1 because the leading 8C is the same in every request.
        for (size_t i = 1; i < r.bytes.size(); ++i) {
            // The cast keeps bytes such as C8 from being sign-extended and printed as FFFFFFC8.
            // The buffer of four holds a space, two digits and the terminator.
            snprintf(byte, sizeof byte, i > 1 ? " %02X" : "%02X", uint8_t(r.bytes[i]));
            hex += byte;
        }
        seen.push_back(hex);
    }
    const std::vector<std::string> expected = {
        "13 02 00 0A 00 14 00",                          // left press at (10, 20)
        "18 02 00 0A 00 14 00",                          // its release
        "17 02 00 05 00 06 00",                          // wheel down: button 5 pressed
        "1C 02 00 05 00 06 00",                          // and released
        "2B 03 00 1E 00 00 00 01 00 00 00",              // key 30 pressed once
        "2C 02 00 1E 00 00 00",                          // and released
        "0A 04 00 03 00 20 00 01 00 02 00 1E 00 28 00",  // expose of one rectangle
        "53 04 00 09 00 00 00 01 00 64 00 C8 00 00 00",  // touch 9, kind 1, at (100, 200)
    };
    // The whole list is compared, so a request that is missing, extra or out of order fails the
    // test.
    CHECK(seen == expected);
}

TEST_CASE_METHOD(Fixture, "confirmations before an X client's window closes, a kill and a remote deletion") {
    SessionTestPeer peer;
    // The wait names sub-code 14 because other requests share minor 38; sendRequestCode14 at the
    // end of Confirm satisfies it.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"CloseWarnOnXClientExit": 1},
        "actions": [{"wait": {"minor": 38, "sub_code": 14, "count": 1}}, {"packet": [50, ""]}]})"));
    RunSession(peer, 0, [](ZelDesktop& desktop) {
        g_desktop = &desktop;
        SetTimer(nullptr, 0, 500, Confirm);
    });
    // Both results start as true, so false shows that the callback ran and was refused.
    CHECK_FALSE(g_killConfirmed);
    CHECK_FALSE(g_busyConfirmed);
    REQUIRE(g_questions.size() == 5);
    CHECK(g_questions[0].text == "This will end your X client session.");
    CHECK(g_questions[1].text == "This will end your X client session.");
    CHECK(g_questions[2].text.find("An attempt to close 4660 has not succeeded") == 0);
    CHECK(g_questions[2].defaultButton == IDNO);
    CHECK(g_questions[3].text == "Delete directory /home/ann/old dir?");
    CHECK(g_questions[3].defaultButton == IDCANCEL);
    CHECK(g_questions[4].text == "Delete file /home/ann/notes?");
    const std::vector<TestPeerRequest> closes = OfMinor(peer.requests(), 45);
    REQUIRE(closes.size() == 1);
    // The first four bytes are the header; after them comes the window 0x200006, low byte first.
    // The length 4 is given because the literal contains zero bytes, at which it would otherwise
    // end.
    CHECK(closes[0].bytes.substr(4) == std::string("\x06\x00\x20\x00", 4));
    const std::vector<TestPeerRequest> deletes = OfMinor(peer.requests(), 75);
    REQUIRE(deletes.size() == 1);
    CHECK(deletes[0].bytes.find("/home/ann/old dir") != std::string::npos);
    // The fixture does not empty this queue, so a test that fills it does so itself, to leave no
    // answer for the next one.
    g_boxAnswers.clear();
}

TEST_CASE_METHOD(Fixture, "a close without suspend asks its own text under the application title") {
    SessionTestPeer peer;
    // With "EnableSuspendResume" 0 the question is a plain message box with dialog id 0, so its
    // answer comes from g_boxAnswers and not from g_dialogAnswer.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"CloseWarn": 1, "ActionOnClose": 0, "EnableSuspendResume": 0},
        "actions": [{"wait": {"minor": 38, "count": 2}}, {"stall": 2}, {"packet": [50, ""]}]})"));
    g_boxAnswers = {IDCANCEL};
    RunSession(peer, 300);
    CHECK(g_closeResult == 2);
    REQUIRE(g_questions.size() >= 1);  // the server's end may follow with its own box
    CHECK(g_questions[0].dialogId == 0);
    CHECK(g_questions[0].text == "This will end your X Window session.");
    CHECK(g_questions[0].caption == "Orvane Kolvix Client");
    g_boxAnswers.clear();
}

TEST_CASE_METHOD(Fixture, "a close without warning terminates at once and takes the Trace Manager with it") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"CloseWarn": 0},
        "actions": [{"wait": {"minor": 38, "count": 2}}, {"stall": 10}, {"packet": [50, ""]}]})"));
    // The recorded calls outlast a session, so those of earlier tests are dropped first.
    SessionWindow().calls.clear();
    // RunSession can only schedule CloseSoon, so this test calls RunDesktopSession itself to use
    // its own timer callback.
    RunDesktopSession(peer, nullptr, [](ZelDesktop& desktop) {
        g_desktop = &desktop;
        g_closeResult = 0;
        SetTimer(nullptr, 0, 300, CloseWithTraceManager);
    });
    g_desktop = nullptr;
    CHECK(g_closeResult == 1);
    CHECK(g_questions.empty());
    // The window goes with the session, not by a message posted to it after the end.
    const std::vector<std::string>& calls = SessionWindow().calls;
    const auto shown = std::find(calls.begin(), calls.end(), "traceManager show");
    REQUIRE(shown != calls.end());
    // The search starts at the showing, so a destruction recorded before it would not count.
    CHECK(std::find(shown, calls.end(), "traceManager destroy") != calls.end());
    CHECK(OfMinor(peer.requests(), 69).empty());
}
