// The session road end to end under Wine: handshake, receive threads, notifier, batch handler and
// request writer against the test server on loopback.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SessionTestPeer.h"
#include "../../foundation/Thrown.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/network/NetPlatformWin32.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPRequestWriter.h"
#include "glx/GlxVisualConfigs.h"
#include "protocol/session/DesktopDescription.h"
#include "foundation/streams/ZipStreams.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/MemImageCache.h"
#include "protocol/session/SessionConnect.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/WQPProxyRequestNotifier.h"
#include "protocol/session/WQPSocketTransport.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "HandlerTable.h"
#include "SessionDoubles.h"
#include "shell/LaunchState.h"
#include "xserver/Screen.h"

// The TLS layer's context with a pinned server fingerprint (the network layer).
void InitTlsContext(const char* pin);
// InitTlsContext takes the peer's fingerprint as text. The TLS test calls this once before it, so
// that the new pin does not meet an earlier context, and once more at its end.
void ShutdownTlsContext();

namespace {

// Record holds this lock while it adds to g_ran, because a test may poll the vector from another
// thread while the session is still running.
std::mutex g_lock;
std::vector<int> g_ran;

// A handler gets only the payload and its length, not the operation. The number is therefore a
// template argument, and each instantiation is a separate function that can go into its own slot
// of TestHandlers. The result 0 means that no error request is expected.
template <int Op>
uint8_t Record(const uint8_t*, uint32_t) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_ran.push_back(Op);
    return 0;
}

// Shows the reply path: the handler leaves its answer in the shared MorvoPendingReply and returns
// 0x80, and the test then expects one request with minor 14 and this body.
uint8_t Reply(const uint8_t*, uint32_t) {
    Record<14>(nullptr, 0);
    // The result is stored back, so the global follows the buffer wherever the resize puts it. Of
    // the 64 bytes asked for, only the 12 given in length belong to the reply.
    MorvoPendingReply.body = DynaBufResize(MorvoPendingReply.body, 64);
    memcpy(MorvoPendingReply.body->data, "reply-bytes!", 12);
    MorvoPendingReply.body->length = 12;
    MorvoPendingReply.minor = 14;
    return 0x80;
}

// The returned 2 must come back to the server as the error code of operation 15, together with the
// payload "bad".
uint8_t Fails(const uint8_t*, uint32_t) {
    Record<15>(nullptr, 0);
    return 2;
}

// Ends a session that has not ended within the time: the test then fails instead of hanging.
struct Watchdog {
    // Must be constructed on the thread that calls runSession, because the thread id taken here is
    // where Proc posts WM_QUIT. The default initialisers have already created the event when the
    // thread starts.
    explicit Watchdog(DWORD ms) : ms(ms), gui(GetCurrentThreadId()) {
        thread = CreateThread(nullptr, 0, Proc, this, 0, nullptr);
    }
    // Waits for the thread before closing the handles, since Proc uses this object and its event.
    // A test has to read fired before this scope ends.
    ~Watchdog() {
        SetEvent(done);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(done);
    }
    static DWORD WINAPI Proc(void* self) {
        auto* w = static_cast<Watchdog*>(self);
        // Only a timeout counts as firing; a signalled event means that the session ended in time.
        // The flag is set before the session is told to stop, so the test finds it set once
        // runSession returns.
        if (WaitForSingleObject(w->done, w->ms) == WAIT_TIMEOUT) {
            w->fired = true;
            ConnectionLost.store(true);
            // The posted message wakes a loop that is blocked waiting for one; the flag alone
            // would not.
            PostThreadMessageW(w->gui, WM_QUIT, 0, 0);
        }
        return 0;
    }
    DWORD ms;
    DWORD gui;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    // Written by the watchdog's thread and read by the test's thread.
    std::atomic<bool> fired{false};
};

// Gives each test the same start: no recorded operations, empty settings in a temporary folder,
// and the Win32 hooks installed. All of this is process-wide state, so the destructor takes it
// back for the next test.
struct Fixture {
    Fixture() {
        ErrorReportingEnabled.store(false);
        ConnectionLost.store(false);
        TestHandlersReset();
        g_ran.clear();
        SettingsResetForTest();
        // Wine maps drive Z: to the Unix root, so the prefix turns the temporary folder's Unix
        // path into one that the Win32 call accepts.
        CreateDirectoryA(("Z:" + folder + "/cwd").c_str(), nullptr);
        SetSettingsDirectory((folder + "/cwd/").c_str());
        // As the program's start-up does, before any thread starts.
        InstallWQPWin32Platform();
        InstallSessionWin32Hooks();
        InstallDesktopMachineReader();
    }
    ~Fixture() {
        // Setting a default-constructed set drops each hook, those that a test put in itself
        // included.
        SetWQPPlatformHooks(WQPPlatformHooks());
        SetSessionPlatformHooks(SessionPlatformHooks());
        SetDesktopUiHooks(DesktopUiHooks());
        TestHandlersReset();
        free(MorvoPendingReply.body);
        // Reply hands the old body to DynaBufResize, so a pointer left here after the free would
        // be resized by the next test.
        MorvoPendingReply.body = nullptr;
        SettingsResetForTest();
        ConnectionLost.store(false);
    }
    // Tests call this before the handshake. The first test then finds LocalOnly from this file
    // beside the values the server sent.
    void writeUserSettings(const char* text) {
        FILE* f = fopen((folder + "/cwd/settings.jcfg").c_str(), "w");
        fputs(text, f);
        fclose(f);
    }
    // Members are initialised in this order and before the constructor's body: folder copies the
    // path from temp, and the body already uses folder. The temporary folder itself goes only
    // after the destructor's body has run.
    TempFolder temp{"kvlc-session"};
    const std::string folder = temp.path;
};

// The connection handshake over an opened transport.
void Negotiate(WQPTransport* transport, WQPSessionParams& params) {
    // The data streams last only for the handshake; what stays is the transport and the filled
    // params, and both go on to the dispatcher. Call this before runSession and with the same
    // params.
    ZelDataOutputStream out(transport->output());
    ZelDataInputStream in(transport->input());
    NegotiateWithProxy(params, &out, &in);
}

size_t CountMinor(const std::vector<TestPeerRequest>& requests, uint32_t minor) {
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of matches.
    for (const TestPeerRequest& r : requests) n += r.minor == minor;
    return n;
}

}  // namespace

TEST_CASE_METHOD(Fixture,
                 "a session opens, executes batches of every kind in order and ends when the connection drops") {
    // LogLevel is also in the server's settings with the value 2, while LocalOnly is not. The
    // checks after the handshake thus show that the server's value wins and that a purely local
    // key survives.
    writeUserSettings(R"({"LocalOnly": 5, "LogLevel": 1})");
    SessionTestPeer peer;
    // The final wait holds back the reset until three error requests have arrived: for 15, for 200
    // and for the channel packet 117. Without it the reset could cut off answers still on their
    // way.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"LogLevel": 2, "ServerKey": 1},
        "actions": [{"packet": [5, "ab"]}, {"batch": [[6, ""], [7, "x"]]},
                    {"batch": [[8, "lz4 data"], [9, ""]], "compress": "lz4"},
                    {"batch": [[10, "zstd data"], [11, ""]], "compress": "zstd"},
                    {"ack": 2},
                    {"batch": [[12, ""], [117, "channel"], [13, ""]]},
                    {"packet": [14, ""]}, {"packet": [15, "bad"]}, {"packet": [200, "x"]},
                    {"wait": {"minor": 89, "count": 3}}, {"drop": "reset"}]})"));
    // Operations 117 and 200 get no entry here. The first is answered on the channel path, the
    // second with code 1.
    TestHandlers[5] = Record<5>;
    TestHandlers[6] = Record<6>;
    TestHandlers[7] = Record<7>;
    TestHandlers[8] = Record<8>;
    TestHandlers[9] = Record<9>;
    TestHandlers[10] = Record<10>;
    TestHandlers[11] = Record<11>;
    TestHandlers[12] = Record<12>;
    TestHandlers[13] = Record<13>;
    TestHandlers[14] = Reply;
    TestHandlers[15] = Fails;

    WQPTransport* transport = ConnectLoopback(peer.port);
    REQUIRE(transport);
    WQPSessionParams params;
    params.token = "tok";
    Negotiate(transport, params);
    CHECK(params.result == 0);
    CHECK(params.majorOpcode == 140);
    CHECK(SettingsGetInt("ServerKey", 0) == 1);
    CHECK(SettingsGetInt("LocalOnly", 0) == 5);
    CHECK(SettingsGetInt("LogLevel", 0) == 2);

    auto* dispatcher = new ZelDispatcher(nullptr, transport);
    bool ran;
    {
        // The limit is only a safety net. The inner block ends the watchdog before the dispatcher
        // is deleted, and its flag is checked while it still exists.
        Watchdog watchdog(60000);
        ran = dispatcher->runSession(params);
        CHECK_FALSE(watchdog.fired.load());
    }
    CHECK(ran);
    CHECK(ConnectionLost.load());
    // runSession has to take down the notifier and the writer itself; the dispatcher is still
    // alive at this point.
    CHECK(dispatcher->notifier == nullptr);
    CHECK(dispatcher->requestWriter == nullptr);
    delete dispatcher;

    // One order across single packets, plain batches and both compressed kinds shows that none
    // overtakes another. 117 and 200 are absent because no recording handler ran for them.
    CHECK(g_ran == std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    const std::vector<TestPeerRequest> requests = peer.requests();
    // After the handshake's requests: the opening request, session start, request 81.
    size_t first = 0;
    while (first < requests.size() && requests[first].minor != 12) ++first;
    // The search stops at the first request with minor 12, or at the end if there is none. This
    // check guards the two indexed reads below.
    REQUIRE(first + 2 < requests.size());
    CHECK(requests[first + 1].minor == 38);
    CHECK(requests[first + 2].minor == 81);
    // The script's "ack" of 2 asks for two acknowledgements, and each comes back as a request with
    // minor 6.
    CHECK(CountMinor(requests, 6) == 2);
    // The desktop description from Wine's real machine is a JSON object with its monitor list.
    bool described = false;
    for (const TestPeerRequest& r : requests) {
        if (r.minor != 2 || described) continue;
        int monitors = 0;
        // Only the first request with minor 2 is examined; the flag skips later ones and also
        // proves that there was one.
        const std::string json = DescriptionOfRequest(r, &monitors);
        CHECK_FALSE(json.empty());
        CHECK(monitors >= 1);
        CHECK(json.find("\"desktop OS\":13") != std::string::npos);
        // The GLX visual counts of the last settings load.
        int32_t pseudo = 0, trueColor = 0;
        kvlc::glx::GlxOverlayVisualCounts(&pseudo, &trueColor);
        // The comma belongs to the search text, so a count of 1 does not match a longer number
        // such as 12.
        CHECK(json.find("\"overloaded pseudo\":" + std::to_string(pseudo) + ",") != std::string::npos);
        CHECK(json.find("\"overloaded true\":" + std::to_string(trueColor) + ",") != std::string::npos);
        described = true;
    }
    CHECK(described);
    std::vector<TestPeerRequest> errors;
    int channelErrors = 0;
    for (const TestPeerRequest& r : requests) {
        // The reply starts after a 4-byte header and runs to the end of the request. Its 12 bytes
        // are a multiple of four, so nothing follows them.
        if (r.minor == 14) CHECK(r.bytes.substr(4) == "reply-bytes!");
        // In an error request the tests read the operation at byte 5, the code at byte 6, the
        // sequence number from byte 8 and the quoted payload from byte 16. The casts to uint8_t
        // matter because a signed char would turn 200 into -56.
        if (r.minor != 89) continue;
        // The channel packet's 7 bytes are too short for a channel set-up: BadLength from the
        // Real Time thread.
        if (uint8_t(r.bytes[5]) == 117) {
            // Counted apart from the others because it comes from another thread, so its place
            // among the batch handler's errors is not fixed.
            ++channelErrors;
            CHECK(uint8_t(r.bytes[6]) == 16);
        } else {
            errors.push_back(r);
        }
    }
    CHECK(channelErrors == 1);
    CHECK(CountMinor(requests, 14) == 1);
    // The list is indexed below, so a wrong count has to stop the test here.
    REQUIRE(errors.size() == 2);
    // Operation 15 with code 2, then 200 with code 1; sequence numbers count every packet taken
    // up by the batch handler (acknowledgement requests included, the channel packet not).
    CHECK(uint8_t(errors[0].bytes[5]) == 15);
    CHECK(uint8_t(errors[0].bytes[6]) == 2);
    // Counting from 1, operations 5 to 11 take 1 to 7, the two acknowledgement requests 8 and 9,
    // and operations 12 to 15 take 10 to 13. Operation 200 then gets 14.
    CHECK(uint8_t(errors[0].bytes[8]) == 13);
    CHECK(errors[0].bytes.substr(16, 3) == "bad");
    CHECK(uint8_t(errors[1].bytes[5]) == 200);
    CHECK(uint8_t(errors[1].bytes[6]) == 1);
    CHECK(uint8_t(errors[1].bytes[8]) == 14);
}

TEST_CASE_METHOD(Fixture, "ending the session while the read thread is blocked stops every thread") {
    SessionTestPeer peer;
    // After one packet the server stays silent with the connection open, so the read thread has
    // nothing to return with. Only the client's own shutdown can free it.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "actions": [{"packet": [5, ""]}, {"stall": 30}]})"));
    TestHandlers[5] = Record<5>;
    WQPTransport* transport = ConnectLoopback(peer.port);
    REQUIRE(transport);
    WQPSessionParams params;
    Negotiate(transport, params);
    auto* dispatcher = new ZelDispatcher(nullptr, transport);
    // The session ends (as the end of a session does) once the first batch has run.
    struct Ender {
        static DWORD WINAPI Proc(void* gui) {
            // Polls for at most 200 times 25 ms, which is 5 s, and then posts the quit in any
            // case. If the handler never ran, the session still ends and the check of g_ran
            // reports it.
            for (int i = 0; i < 200; ++i) {
                {
                    // The inner block releases the lock before the sleep; otherwise the handler
                    // would wait for it for the whole pause.
                    std::lock_guard<std::mutex> guard(g_lock);
                    if (!g_ran.empty()) break;
                }
                Sleep(25);
            }
            // The thread id travels inside the pointer argument of CreateThread, so it is
            // converted back and never dereferenced.
            PostThreadMessageW(DWORD(uintptr_t(gui)), WM_QUIT, 0, 0);
            return 0;
        }
    };
    HANDLE ender = CreateThread(nullptr, 0, Ender::Proc, reinterpret_cast<void*>(uintptr_t(GetCurrentThreadId())), 0,
                                nullptr);
    const DWORD start = GetTickCount();
    bool ran;
    {
        Watchdog watchdog(20000);
        ran = dispatcher->runSession(params);
        CHECK_FALSE(watchdog.fired.load());
    }
    WaitForSingleObject(ender, INFINITE);
    CloseHandle(ender);
    CHECK(ran);
    // Less than the watchdog's 20 s, so a shutdown that had to wait for the watchdog cannot pass.
    CHECK(GetTickCount() - start < 15000);
    CHECK(g_ran == std::vector<int>{5});
    // WM_QUIT ended the loop here, not a lost connection, so the flag must still be clear.
    CHECK_FALSE(ConnectionLost.load());
    delete dispatcher;
}

TEST_CASE_METHOD(Fixture, "a session over the session socket with the proxy-manager rounds and TLS") {
    InstallWin32NetPlatform();
    SessionTestPeer peer;
    // The batch comes before the acknowledgement request and is handled first. Once the request
    // with minor 6 arrives, operations 5 and 6 have run, and the server may close.
    REQUIRE(peer.start(R"({"tls_flags": 1, "session": "x11", "token": "tls-token",
        "actions": [{"batch": [[5, "over tls"], [6, ""]], "compress": "zstd"}, {"ack": 1},
                    {"wait": {"minor": 6, "count": 1}}, {"drop": "close"}]})"));
    // The fingerprint has to be complete before it is pinned, so a wrong length stops the test
    // here.
    REQUIRE(peer.certfp.size() == 64);
    TestHandlers[5] = Record<5>;
    TestHandlers[6] = Record<6>;
    ShutdownTlsContext();
    InitTlsContext(peer.certfp.c_str());
    WQPTransport* transport = nullptr;
    // An exception while connecting becomes a failure that carries its message. FAIL_CHECK lets
    // the test go on, and the REQUIRE after it stops because transport is still null.
    if (const auto e = Thrown([&] {
            transport = OpenSessionTransport("127.0.0.1", uint16_t(peer.port), "node=1;token=tls-token", 5, 0, 0);
        }))
        FAIL_CHECK(e->message());
    REQUIRE(transport);
    WQPSessionParams params;
    params.token = "tls-token";
    Negotiate(transport, params);
    auto* dispatcher = new ZelDispatcher(nullptr, transport);
    {
        Watchdog watchdog(30000);
        CHECK(dispatcher->runSession(params));
        CHECK_FALSE(watchdog.fired.load());
    }
    CHECK(ConnectionLost.load());
    delete dispatcher;
    CHECK(g_ran == std::vector<int>{5, 6});
    CHECK(CountMinor(peer.requests(), 6) == 1);
    ShutdownTlsContext();
}

namespace {

// The log hook is a plain function pointer without a context argument, so the lines it receives
// are collected in a global that the test clears first.
std::vector<std::string> g_desktopLines;

void RecordDesktopLog(const char* text) { g_desktopLines.push_back(text); }

// Reads four bytes, lowest first: 01 00 00 00 gives 1. The inner uint8_t keeps a byte such as 0x80
// from being sign-extended over the higher ones. The caller makes sure that offset + 4 lies within
// the string.
uint32_t LittleU32(const std::string& b, size_t offset) {
    return uint32_t(uint8_t(b[offset])) | uint32_t(uint8_t(b[offset + 1])) << 8 |
           uint32_t(uint8_t(b[offset + 2])) << 16 | uint32_t(uint8_t(b[offset + 3])) << 24;
}

}  // namespace

TEST_CASE_METHOD(Fixture, "the session reports the last connection failure and starts audio from the settings") {
    // Some values are numbers and some are strings on purpose: the checks expect "4800" to reach
    // the audio side as port 4800 and "0" as a cleared flag.
    writeUserSettings(R"({"UseAudioDevice": 1, "EnableOPUS": "0", "EnablePulseAudio": 1, "LogPulseAudioInfo": 1,
                          "PulseCustomPort": "4800"})");
    SessionTestPeer peer;
    // The server closes only after it has received the log line, the request with minor 77 that
    // the test looks for.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11",
        "actions": [{"wait": {"minor": 77, "count": 1}}, {"drop": "close"}]})"));
    WQPTransport* transport = ConnectLoopback(peer.port);
    REQUIRE(transport);
    WQPSessionParams params;
    Negotiate(transport, params);
    // The audio record outlives a single test, so it is reset before the session and again at the
    // end. Otherwise the call counts would add up.
    AudioStandIn() = AudioStandInRecord();
    AudioStandIn().startResult = true;
    g_desktopLines.clear();
    // Setting hooks replaces the whole set, so the current one is copied first and only the log
    // member is changed.
    DesktopUiHooks ui = GetDesktopUiHooks();
    ui.clientLog = RecordDesktopLog;
    SetDesktopUiHooks(ui);
    // Has to be set before the session runs, since the reported line is built from it. It is
    // global and goes back to 0 afterwards.
    LaunchDisconnectReason = 2;
    // Gives the dispatcher a non-null owner that is only the address of an int. Nothing on this
    // path may read it as a ZelDesktop.
    int desktop = 0;
    auto* dispatcher = new ZelDispatcher(reinterpret_cast<ZelDesktop*>(&desktop), transport);
    {
        Watchdog watchdog(30000);
        CHECK(dispatcher->runSession(params));
        CHECK_FALSE(watchdog.fired.load());
    }
    // Unlike the notifier and the writer, this object is still there after runSession.
    CHECK(dispatcher->deviceRedirect != nullptr);
    delete dispatcher;
    LaunchDisconnectReason = 0;
    ui.clientLog = nullptr;
    SetDesktopUiHooks(ui);

    const std::vector<TestPeerRequest> requests = peer.requests();
    size_t at = 0;
    while (at < requests.size() && requests[at].minor != 81) ++at;
    REQUIRE(at + 1 < requests.size());
    // The failure line has to be the first request after 81, the last one of the session's
    // opening.
    const TestPeerRequest& line = requests[at + 1];
    CHECK(line.minor == 77);
    // Guards the length field at bytes 4 to 7 and the start of the text at byte 8.
    REQUIRE(line.bytes.size() >= 8);
    const std::string text = line.bytes.substr(8, LittleU32(line.bytes, 4));
    CHECK(text == "[desktop]        Last KVL connection failure (Reason: Network cable was unplugged).\n");
    // The length counts the newline but no terminating zero: 9 for the tag, 8 spaces, 66 for the
    // sentence and 1 for the newline.
    CHECK(text.size() == 84);

    const AudioStandInRecord& audio = AudioStandIn();
    CHECK(audio.initCalls == 1);
    CHECK(audio.bellFlags == 1);
    CHECK(audio.opusFlag == 0);
    CHECK(audio.opens == 1);
    CHECK(audio.verbose);
    CHECK(audio.port == 4800);
    CHECK(audio.starts == 1);
    CHECK(audio.stops == 1);  // stopped when the session ended
    REQUIRE_FALSE(g_desktopLines.empty());
    CHECK(g_desktopLines.front() == "");  // the lines kept until the session connection existed
    AudioStandIn() = AudioStandInRecord();
}

TEST_CASE_METHOD(Fixture, "device-redirect messages reach the session's device manager and are answered") {
    SessionTestPeer peer;
    // A smart-card creation (refused: redirection is off) and an unknown sub-operation.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11",
        "actions": [{"packet": [131, {"hex": "01070000000100000000"}]}, {"packet": [131, {"hex": "06"}]},
                    {"wait": {"minor": 89, "count": 1}}, {"drop": "close"}]})"));
    WQPTransport* transport = ConnectLoopback(peer.port);
    REQUIRE(transport);
    WQPSessionParams params;
    Negotiate(transport, params);
    auto* dispatcher = new ZelDispatcher(nullptr, transport);
    {
        Watchdog watchdog(30000);
        CHECK(dispatcher->runSession(params));
        CHECK_FALSE(watchdog.fired.load());
    }
    delete dispatcher;
    // Answers with minor 96 and errors with minor 89 are kept in separate lists, so the checks do
    // not depend on which of them was sent first.
    std::vector<TestPeerRequest> answers, errors;
    for (const TestPeerRequest& r : peer.requests()) {
        if (r.minor == 96) answers.push_back(r);
        if (r.minor == 89) errors.push_back(r);
    }
    REQUIRE(answers.size() == 1);
    REQUIRE(answers[0].bytes.size() == 16);
    CHECK(LittleU32(answers[0].bytes, 4) == 1);  // the creation answer
    // The creation packet carries 07 00 00 00 after its first byte, and the answer has to return
    // that same 7.
    CHECK(LittleU32(answers[0].bytes, 8) == 7);
    CHECK(LittleU32(answers[0].bytes, 12) == 0xC000000Du);
    REQUIRE(errors.size() == 1);
    CHECK(uint8_t(errors[0].bytes[5]) == 131);
    CHECK(uint8_t(errors[0].bytes[6]) == 1);  // BadRequest
}

namespace {

std::atomic<int> g_dispatched{0};

// Counts only the one private message that the test posts. It runs only if the session's loop
// dispatches that message, so a count of 0 shows that the message was taken and dropped.
LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_APP + 7) ++g_dispatched;
    return DefWindowProcW(window, message, w, l);
}

}  // namespace

TEST_CASE_METHOD(Fixture, "once the connection is lost the loop ends with the next message, which is not dispatched") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "actions": [{"stall": 30}]})"));
    WQPTransport* transport = ConnectLoopback(peer.port);
    REQUIRE(transport);
    WQPSessionParams params;
    Negotiate(transport, params);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = CountingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvlcCountingWindow";
    RegisterClassW(&wc);
    HWND window = CreateWindowW(L"KvlcCountingWindow", L"", 0, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
    REQUIRE(window);
    g_dispatched = 0;
    // Set before the session starts, so the loop meets the lost connection with its first message.
    ConnectionLost.store(true);
    // The only message the loop can take first: no sender has a window on this thread.
    MSG stale;
    while (PeekMessageW(&stale, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Without a message the loop would have nothing to wake it. It goes to the window so that a
    // dispatch would reach CountingProc.
    PostMessageW(window, WM_APP + 7, 0, 0);
    auto* dispatcher = new ZelDispatcher(nullptr, transport);
    const DWORD start = GetTickCount();
    {
        Watchdog watchdog(20000);
        CHECK(dispatcher->runSession(params));
        CHECK_FALSE(watchdog.fired.load());
    }
    // Half of the watchdog's limit, so the end has to come from the posted message.
    CHECK(GetTickCount() - start < 10000);
    CHECK(g_dispatched.load() == 0);
    delete dispatcher;
    DestroyWindow(window);
    // Removes whatever the session and the destroyed window left in this thread's queue, because a
    // later test on the same thread would receive it.
    while (PeekMessageW(&stale, nullptr, 0, 0, PM_REMOVE)) {
    }
}

TEST_CASE_METHOD(Fixture,
                 "image packets the server codes reach the image cache as decoded pixels; a broken one is an error") {
    // The server codes its images itself (raw, palette in a zlib layer, delta); the pixels the
    // decompress thread decodes must be the server's, in the pixmap layout (depth 24: B, G, R, X).
    SessionTestPeer peer;
    // The hex pixels are in R, G, B order, so 0a141e is red 10, green 20, blue 30. The fourth
    // image sends its own coded bytes in place of the server's coding, and the final wait expects
    // the error request for it.
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "actions": [
        {"image": {"width": 3, "height": 2, "depth": 24, "pixels": {"hex": "0a141e28323c46505a646e78828c96a0aab4"}}},
        {"image": {"width": 4, "height": 2, "depth": 8, "pixels": {"hex": "0102030102030102"}, "palette": true, "zlib": true}},
        {"image": {"width": 2, "height": 1, "depth": 24, "pixels": {"hex": "ff000000ff00"}, "delta": true}},
        {"image": {"width": 2, "height": 2, "depth": 8, "pixels": "", "coded": {"hex": "00112233"}, "flags": 32}},
        {"wait": {"minor": 89, "count": 1}}, {"drop": "reset"}]})"));
    WQPTransport* transport = ConnectLoopback(peer.port);
    REQUIRE(transport);
    WQPSessionParams params;
    Negotiate(transport, params);
    // The cache has to have its size before the session starts, because the images go into it
    // while the session runs.
    MemCacheConfigure(100, 16);
    // The pixmap formats the display layer describes (rows padded to 32 bits).
    namespace xs = kvlc::xserver;
    // The output description is global. It is saved whole here and put back after the checks, and
    // the formats derived from it are cleared as well.
    const xs::OutputDescription saved = xs::Output;
    xs::Output.pixmapFormatCount = 3;
    xs::Output.formats[0] = {1, 1, 32};
    xs::Output.formats[1] = {8, 8, 32};
    // Depth 24 is stored in 32 bits, which is why the checks below step 4 bytes for each pixel.
    xs::Output.formats[2] = {24, 32, 32};
    xs::LoadPixmapFormats();
    auto* dispatcher = new ZelDispatcher(nullptr, transport);
    {
        Watchdog watchdog(60000);
        CHECK(dispatcher->runSession(params));
        CHECK_FALSE(watchdog.fired.load());
    }
    delete dispatcher;

    // The lookup returns a slot and a position, and the entry is found through both. It yields
    // null when nothing has that number, so the count of 4 is required before entries 0 to 3 are
    // used.
    auto entry = [](uint32_t n) -> MemCacheEntry* {
        uint32_t slot = 0, pos = 0;
        if (!MemCacheFind(n, &slot, &pos)) return nullptr;
        return &TheMemImageCache->blocks[slot]->entries[pos];
    };
    REQUIRE(TheMemImageCache);
    REQUIRE(TheMemImageCache->entryCount == 4);
    // Entries are numbered from the newest: the broken image was sent last and is number 0, the
    // raw one was sent first and is number 3. A failed decode keeps its entry, but without pixels.
    MemCacheEntry* broken = entry(0);
    CHECK(broken->pixels == nullptr);
    MemCacheEntry* delta = entry(1);
    REQUIRE(delta->pixels);
    // The extra parentheses make this one expression, since Catch cannot take apart a condition
    // that contains &&.
    CHECK((delta->width == 2 && delta->height == 1 && delta->depth == 24));
    const uint8_t deltaBgr[2][3] = {{0, 0, 255}, {0, 255, 0}};
    // Compares three of the four bytes, as the value of the X byte is not fixed.
    for (int i = 0; i < 2; ++i) CHECK(memcmp(delta->pixels + 4 * i, deltaBgr[i], 3) == 0);
    MemCacheEntry* palette = entry(2);
    REQUIRE(palette->pixels);
    CHECK((palette->width == 4 && palette->height == 2 && palette->depth == 8));
    // Rows are padded to 4 bytes and this image is 4 pixels wide at one byte each. The two rows
    // therefore lie directly together and can be compared as 8 bytes.
    CHECK(memcmp(palette->pixels, "\x01\x02\x03\x01\x02\x03\x01\x02", 8) == 0);
    MemCacheEntry* raw = entry(3);
    REQUIRE(raw->pixels);
    CHECK((raw->width == 3 && raw->height == 2 && raw->depth == 24));
    for (int i = 0; i < 6; ++i) {
        // Rebuilds the sent pixels: i = 0 gives 10, 20, 30 and i = 5 gives 160, 170, 180, which is
        // a0aab4. A row is 3 times 4 = 12 bytes without padding, so one index runs across both
        // rows.
        const uint8_t r = uint8_t(10 + 30 * i), g = uint8_t(20 + 30 * i), b = uint8_t(30 + 30 * i);
        const uint8_t* px = raw->pixels + 4 * i;
        CHECK((px[0] == b && px[1] == g && px[2] == r));
    }
    // Comes after the last use of the entry pointers, which point into the cache.
    MemCacheConfigure(0, 0);
    xs::Output = saved;
    for (xs::PixmapFormat& f : xs::PixmapFormats) f = xs::PixmapFormat{};

    // The broken image is answered with one error request quoting the image packet's operation.
    const std::vector<TestPeerRequest> requests = peer.requests();
    CHECK(CountMinor(requests, 89) == 1);
}

TEST_CASE("the switch to the desktop Default ends within its limit") {
    InstallSessionWin32Hooks();
    const DWORD start = GetTickCount();
    GetSessionConnectHooks().switchDesktop(2);
    // The waits named here add up to 7 s, which leaves 2 s for the calls themselves.
    CHECK(GetTickCount() - start < 9000);  // at most 2 retries of 1 s and the 5 s settling
    // This test has no Fixture, so it removes the hooks that it installed.
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetDesktopUiHooks(DesktopUiHooks());
}

namespace {

// These functions are only compared by address, to see which hook is in place; the test calls none
// of them.
void TestBox(const char*, bool) {}
void TestReader(WQPSessionParams*, DesktopMachine*) {}
void TestSizes(int32_t*, int32_t*) {}
void TestLog(const char*) {}
int32_t TestUtf8Box(const char*, uint32_t) { return 0; }

}  // namespace

TEST_CASE("a Win32 installer sets its own members over the current set; a later set replaces the whole set") {
    // Members not set here stay null. When stopThreads and loadString are found set later, they
    // can only have come from the installer.
    SessionPlatformHooks mine;
    mine.messageBox = TestBox;
    mine.readDesktopMachine = TestReader;
    mine.socketBufferSizes = TestSizes;
    SetSessionPlatformHooks(mine);
    DesktopUiHooks ui;
    ui.messageBoxUtf8 = TestUtf8Box;
    ui.clientLog = TestLog;
    SetDesktopUiHooks(ui);

    InstallSessionWin32Hooks();
    const SessionPlatformHooks after = GetSessionPlatformHooks();
    CHECK(after.messageBox != TestBox);
    CHECK(after.stopThreads != nullptr);
    // The shell's members, not the session's.
    CHECK(after.socketBufferSizes == TestSizes);
    CHECK(after.readDesktopMachine == TestReader);
    const DesktopUiHooks afterUi = GetDesktopUiHooks();
    CHECK(afterUi.messageBoxUtf8 != TestUtf8Box);
    CHECK(afterUi.loadString != nullptr);
    CHECK(afterUi.clientLog == TestLog);

    SetSessionPlatformHooks(mine);
    CHECK(GetSessionPlatformHooks().messageBox == TestBox);
    // The set passed in never had this member, so null shows that the installer's value was
    // replaced and not merged.
    CHECK(GetSessionPlatformHooks().stopThreads == nullptr);
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetDesktopUiHooks(DesktopUiHooks());
}

TEST_CASE("a dispatcher without a connection runs no session") {
    ZelDispatcher dispatcher(nullptr, nullptr);
    WQPSessionParams params;
    // Without a transport the call has to return false and leave the notifier uncreated.
    CHECK_FALSE(dispatcher.runSession(params));
    CHECK(dispatcher.notifier == nullptr);
}

namespace {

// A transport that is never read (the notifier is not started).
class IdleTransport : public WQPTransport {
public:
    ZelInputStream* input() override { return nullptr; }
    ZelOutputStream* output() override { return nullptr; }
    void shutdown() override {}
};

// The message box hook is a lambda without captures, as a plain function pointer needs, so the
// texts it receives go into this global.
std::vector<std::string> g_shown;

}  // namespace

TEST_CASE("the notifier keeps the first I/O error while batches wait") {
    DesktopUiHooks hooks;
    hooks.messageBoxUtf8 = [](const char* text, uint32_t flags) -> int32_t {
        g_shown.push_back(text);
        CHECK(flags == MESSAGE_BOX_ICON_WARNING);
        return IDOK;
    };
    SetDesktopUiHooks(hooks);
    g_shown.clear();
    IdleTransport transport;
    ZelDispatcher dispatcher(nullptr, nullptr);
    int owner = 0;
    // A non-null owner that is only the address of an int, so nothing may read it as a desktop.
    dispatcher.desktopOwner = reinterpret_cast<ZelDesktop*>(&owner);
    {
        WQPProxyRequestNotifier notifier(&transport, &dispatcher);
        // No thread takes batches from the queue, because the notifier is not started. The ten
        // batches are therefore still waiting when the errors arrive.
        for (int i = 0; i < 10; ++i) notifier.notifierQueue->push(new Morvobatch(nullptr, 0, 0, 0));
        notifier.ioError("first");
        notifier.ioError("second");
        CHECK(g_shown.empty());
        CHECK(notifier.errorKept);
        // The second error neither replaces the first nor is added to it.
        CHECK(notifier.pendingError == "first");
    }
    {
        // Nothing waits: shown at once.
        WQPProxyRequestNotifier notifier(&transport, &dispatcher);
        notifier.ioError("now");
        // The exact comparison also shows that the first notifier did not display its kept error
        // when it was destroyed.
        CHECK(g_shown == std::vector<std::string>{"now"});
    }
    SetDesktopUiHooks(DesktopUiHooks());
}

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned loop variable keeps both table indexes between 0 and 15; f8 gives 15 and 8. A
    // negative char would index outside the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Runs a session over a test server with `actions` until it ends; the recorded requests.
std::vector<TestPeerRequest> RunScripted(const std::string& actions, DWORD limitMs, DWORD* tookMs = nullptr) {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "actions": )" + actions + "}"));
    WQPTransport* transport = ConnectLoopback(peer.port);
    REQUIRE(transport);
    WQPSessionParams params;
    Negotiate(transport, params);
    auto* dispatcher = new ZelDispatcher(nullptr, transport);
    const DWORD start = GetTickCount();
    {
        Watchdog watchdog(limitMs);
        CHECK(dispatcher->runSession(params));
        CHECK_FALSE(watchdog.fired.load());
    }
    // Taken before the dispatcher is deleted, so the time covers the session and not its clean-up.
    // The pointer may be null.
    if (tookMs) *tookMs = GetTickCount() - start;
    delete dispatcher;
    return peer.requests();
}

// Injected lock-key presses as a low-level keyboard hook sees them. The lock state itself is shared
// with the X server, which other tests and Wine's focus-time sync change, so it proves nothing.
std::atomic<int> injectedNumLock{0}, injectedCapsLock{0};

LRESULT CALLBACK CountLockKeys(int code, WPARAM wParam, LPARAM lParam) {
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    // Only key-down messages count, so a press with its release counts once. The system variant
    // arrives while Alt is held. Keys that are not marked as injected are ignored.
    if (code == HC_ACTION && (wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN) && (key->flags & LLKHF_INJECTED)) {
        if (key->vkCode == VK_NUMLOCK) ++injectedNumLock;
        if (key->vkCode == VK_CAPITAL) ++injectedCapsLock;
    }
    // The event is always passed on, otherwise the key would not take effect.
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The hook runs on a thread of its own with a message loop (std::thread cannot call Win32 here).
struct LockKeyWatch {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD threadId = 0;
    HANDLE thread = nullptr;
    bool hooked = false;
    // Returns once the thread has tried to set its hook, or after 10 s. Either way the caller has
    // to check hooked before it relies on the counters.
    LockKeyWatch() {
        thread = CreateThread(nullptr, 0, &LockKeyWatch::Run, this, 0, &threadId);
        WaitForSingleObject(ready, 10000);
    }
    ~LockKeyWatch() {
        // The quit message ends the loop in Run, which then removes the hook on the thread that
        // set it. The wait keeps this object alive until that is done.
        PostThreadMessageW(threadId, WM_QUIT, 0, 0);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        CloseHandle(ready);
    }
    static DWORD WINAPI Run(void* self) {
        auto* watch = static_cast<LockKeyWatch*>(self);
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists before it is ready
        HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, CountLockKeys, GetModuleHandleW(nullptr), 0);
        // Written before the event is signalled, so the constructor's caller reads the final
        // value.
        watch->hooked = hook != nullptr;
        SetEvent(watch->ready);
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        if (hook) UnhookWindowsHookEx(hook);
        return 0;
    }
};

}  // namespace

TEST_CASE_METHOD(Fixture, "session-control operations over the wire: short payloads, echoes, the end") {
    // Payloads one byte below each operation's minimum.
    const std::vector<std::pair<int, int>> shortOnes = {{20, 17}, {31, 3},  {47, 1},  {104, 7}, {106, 3},
                                                        {110, 1}, {114, 3}, {122, 1}, {133, 1}};
    std::string batch;
    // Each row becomes one packet filled with bytes of 01: {31, 3} turns into [31, {"hex":
    // "010101"}]. A comma goes before every packet except the first.
    for (const auto& [op, length] : shortOnes)
        batch += (batch.empty() ? "" : ",") + std::string("[") + std::to_string(op) + R"(, {"hex": ")" +
                 Hex(std::string(size_t(length), '\1')) + R"("}])";
    // The wait for 9 errors matches the nine rows. Operation 50 then has to end the session, since
    // the server only stalls after it.
    const auto requests = RunScripted(R"([{"batch": [)" + batch + R"(]},
        {"batch": [[122, {"hex": "3412"}]]},
        {"wait": {"minor": 86, "count": 1}}, {"wait": {"minor": 89, "count": 9}},
        {"packet": [50, ""]}, {"stall": 20}])",
                                      30000);
    std::vector<int> badLength;
    for (const TestPeerRequest& r : requests)
        if (r.minor == 89 && uint8_t(r.bytes[6]) == 16) badLength.push_back(uint8_t(r.bytes[5]));
    std::vector<int> expected;
    for (const auto& row : shortOnes) expected.push_back(row.first);
    // Comparing the lists in order shows that each short packet is refused once and that the batch
    // goes on after each refusal.
    CHECK(badLength == expected);
    REQUIRE(CountMinor(requests, 86) == 1);
    for (const TestPeerRequest& r : requests)
        if (r.minor == 86) CHECK(r.bytes.substr(4, 2) == "\x34\x12");
}

// Run alone (its own serial test entry): the lock keys and the foreground window whose state the
// client reads belong to the X server every test shares.
TEST_CASE_METHOD(Fixture, "the server's lock-key state is injected only where it differs", "[lockkeys]") {
    // A foreground window of this thread receives the injected keys.
    HWND window = CreateWindowExW(0, L"STATIC", L"lock keys", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                                  nullptr, nullptr, nullptr);
    REQUIRE(window);
    SetForegroundWindow(window);
    SetFocus(window);
    MSG msg;
    // Wine takes the lock keys' state from X when a window gains the focus: the focus settles before
    // the state is read, so that late sync cannot undo the injected press.
    for (int i = 0; i < 60 && GetForegroundWindow() != window; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(50);
    }
    for (int i = 0; i < 4; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(50);
    }
    // Num Lock asked the other way round than it is here, Caps Lock as it is.
    LockKeyWatch watch;
    // Without the hook both counters would stay at 0, and the check on Caps Lock would prove
    // nothing.
    REQUIRE(watch.hooked);
    injectedNumLock = 0;
    injectedCapsLock = 0;
    // The lowest bit of GetKeyState is the toggle state. It follows the messages that this thread
    // has taken, so the queue is emptied first.
    const bool numOn = GetKeyState(VK_NUMLOCK) & 1, capsOn = GetKeyState(VK_CAPITAL) & 1;
    // Bit 1 asks for Num Lock and bit 0 for Caps Lock. With Num Lock off and Caps Lock on the
    // value is 3: Num Lock is to change and Caps Lock is to stay.
    const uint32_t flags = (numOn ? 0u : 2u) | (capsOn ? 1u : 0u);
    const std::string lockKeys = Hex(std::string{'\1', char(flags), 0, 0, 0});
    // Operation 122 follows in the same batch, so its echo shows that 127 has already been
    // handled. With flags of 2 the payload is 0102000000.
    const auto requests = RunScripted(R"([{"batch": [[127, {"hex": ")" + lockKeys + R"("}], [122, {"hex": "3412"}]]},
        {"wait": {"minor": 86, "count": 1}}, {"packet": [50, ""]}, {"stall": 20}])",
                                      30000);
    REQUIRE(CountMinor(requests, 86) == 1);
    // A Num Lock press was injected; Caps Lock was left alone.
    for (int i = 0; i < 100 && injectedNumLock == 0; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(50);
    }
    // Exactly one: the session has to press the key once, since a second press would switch the
    // state back.
    CHECK(injectedNumLock == 1);
    CHECK(injectedCapsLock == 0);
    // Num Lock goes back as it was for the tests that come after.
    if (bool(GetKeyState(VK_NUMLOCK) & 1) != numOn) {
        // A toggle needs both the press and the release. These events are injected as well, so
        // they have to come after the counters are checked.
        keybd_event(VK_NUMLOCK, 0x45, KEYEVENTF_EXTENDEDKEY, 0);
        keybd_event(VK_NUMLOCK, 0x45, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0);
        for (int i = 0; i < 20 && bool(GetKeyState(VK_NUMLOCK) & 1) != numOn; ++i) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            Sleep(50);
        }
    }
    DestroyWindow(window);
}

TEST_CASE_METHOD(Fixture, "a closing notice ends the session after its wait without holding up the batches") {
    DWORD took = 0;
    // The echo of 122 is awaited with a timeout of 3, far less than the time the notice keeps the
    // session open. It can only arrive in time if the batch goes on during that wait.
    const auto requests = RunScripted(R"([{"batch": [[47, {"hex": "01f8"}], [122, {"hex": "0100"}]]},
        {"wait": {"minor": 86, "count": 1, "timeout": 3}}, {"stall": 30}])",
                                      30000, &took);
    CHECK(CountMinor(requests, 86) == 1);
    // The lower bound shows that the session stayed open for the notice's wait. The upper one lies
    // below the watchdog's 30 s, so the session ended by itself.
    CHECK(took >= 9500);
    CHECK(took < 20000);
    CHECK(TheDesktopEndReasons().closingNotice.load());
    // The end reasons are process-wide and the Fixture does not reset them.
    TheDesktopEndReasons().clear();
}

namespace {

// The host's transfers are asked with Yes and No.
int32_t AnswerYes(const char*, uint32_t) { return IDYES; }

std::string ReadWhole(const std::string& path) {
    std::unique_ptr<ZipFile> file = TransferFileSystem().openRead(path);
    // A marker for a file that cannot be opened, so that it differs from an empty file, which
    // gives an empty string.
    if (!file) return "<none>";
    std::string out;
    char buffer[65536];
    // Stops at the end of the file and also at a negative result. After a failed read the text is
    // short, and the caller's comparison fails.
    for (int64_t n; (n = file->read(buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    return out;
}

// A transfer action of the test server's script.
std::string Transfer(int direction, int kind, int status, const std::string& first, const std::string& second,
                     const std::string& data = "", const std::string& zip = "") {
    // Builds the JSON by hand and escapes nothing, so names must not contain quotes or
    // backslashes. Empty data or zip adds no field: the end of a download is just direction 1,
    // kind 0, status 8 and the two names.
    std::string s = R"({"transfer": {"direction": )" + std::to_string(direction) + R"(, "kind": )" +
                    std::to_string(kind) + R"(, "status": )" + std::to_string(status) + R"(, "first": ")" + first +
                    R"(", "second": ")" + second + R"(")";
    if (!zip.empty()) s += R"(, "zip": )" + zip;
    if (!data.empty()) s += R"(, "data": {"hex": ")" + Hex(data) + R"("})";
    return s + "}}";
}

// The count is a running total over the whole session, so the script's waits go from 1 up to 9.
std::string Wait90(int count) { return R"({"wait": {"minor": 90, "count": )" + std::to_string(count) + "}}"; }

}  // namespace

TEST_CASE_METHOD(Fixture, "files and folders move both ways through the session with the user's consent") {
    DesktopUiHooks ui;
    // Replaces the message box that the Fixture installed. Without an answer from here a transfer
    // would wait for a person to click.
    ui.messageBoxUtf8 = AnswerYes;
    SetDesktopUiHooks(ui);
    const std::string start = "Z:" + folder + "/cwd";
    LaunchState().startDirectory = start;
    const std::string transfers = start + "/File Transfer";
    REQUIRE(TransferFileSystem().makeFolder(transfers));
    std::string big;
    // Fills the file with repeatable bytes that form no simple pattern, so a lost or swapped block
    // would show. The arithmetic wraps at 32 bits, and the top byte is used because the low bits
    // of such a generator repeat after a short run.
    for (uint32_t i = 0, x = 1; i < 200000; ++i) big += char((x = x * 1103515245u + 12345u) >> 24);
    const std::string up = "uploaded line\r\n";
    std::unique_ptr<ZipFile> source = TransferFileSystem().create(transfers + "/up.txt");
    REQUIRE(source);
    REQUIRE(source->write(up.data(), up.size()));
    // The file has to be closed before the session opens it for the upload.
    source->close();

    // Each step waits for the client's answer before the next is sent. The big file goes as 120000
    // and then 80000 bytes. The last upload sends back the folder just received, so it depends on
    // the earlier download.
    const std::string actions = R"([{"wait": {"minor": 81, "count": 1}},)" +
                                // A file in two blocks.
                                Transfer(1, 0, 10, "got.bin", "/r/got.bin", "") + "," + Wait90(1) + "," +
                                Transfer(1, 0, 4, "got.bin", "/r/got.bin", big.substr(0, 120000)) + "," + Wait90(2) +
                                "," + Transfer(1, 0, 4, "got.bin", "/r/got.bin", big.substr(120000)) + "," + Wait90(3) +
                                "," + Transfer(1, 0, 8, "got.bin", "/r/got.bin") + "," +
                                // A folder as Python's zipfile writes it into a pipe, with zip64 sizes.
                                Transfer(1, 6, 10, "tree", "/r/tree.zip") + "," + Wait90(4) + "," +
                                Transfer(1, 6, 4, "tree", "/r/tree.zip", "",
                                         R"({"files": {"a.txt": "alpha", "sub/b.txt": "beta"}, "zip64": true})") +
                                "," + Wait90(5) + "," + Transfer(1, 6, 8, "tree", "/r/tree.zip") + "," +
                                // A file and the folder just received, up.
                                Transfer(2, 0, 10, "up.txt", "/r/up.txt") + "," + Wait90(6) + "," +
                                Transfer(2, 0, 5, "up.txt", "/r/up.txt") + "," + Wait90(7) + "," +
                                Transfer(2, 6, 10, "tree", "/r/tree.zip") + "," + Wait90(8) + "," +
                                Transfer(2, 6, 5, "tree", "/r/tree.zip") + "," + Wait90(9) +
                                R"(, {"packet": [50, ""]}, {"stall": 20}])";
    const auto requests = RunScripted(actions, 60000);

    CHECK(ReadWhole(transfers + "/got.bin") == big);
    CHECK(ReadWhole(transfers + "/tree/a.txt") == "alpha");
    CHECK(ReadWhole(transfers + "/tree/sub/b.txt") == "beta");
    // The client's answers: (direction, kind, status) and the data of its blocks.
    std::vector<std::string> codes;
    std::string fileUp, folderUp;
    for (const TestPeerRequest& r : requests) {
        if (r.minor != 90) continue;
        const uint8_t direction = uint8_t(r.bytes[4]), kind = uint8_t(r.bytes[5]), status = uint8_t(r.bytes[7]);
        codes.push_back(std::to_string(direction) + "/" + std::to_string(kind) + "/" + std::to_string(status));
        // Both name lengths are two bytes, lowest first. The names follow at byte 24 without
        // padding, so the data starts at 24 + l1 + l2.
        const size_t l1 = uint8_t(r.bytes[16]) | uint8_t(r.bytes[17]) << 8;
        const size_t l2 = uint8_t(r.bytes[18]) | uint8_t(r.bytes[19]) << 8;
        const size_t d = uint8_t(r.bytes[20]) | uint8_t(r.bytes[21]) << 8 | uint8_t(r.bytes[22]) << 16;
        // Only answers with status 4 carry file data; the kind tells whether it belongs to the
        // folder or to the single file.
        if (status == 4) (kind == 6 ? folderUp : fileUp) += r.bytes.substr(24 + l1 + l2, d);
    }
    // For a download the client answers 5 to the opening and to each block and nothing to the
    // final 8: three answers for the file, two for the folder. For an upload it sends its block
    // with 4 and, after the server's 5, the end with 8.
    CHECK(codes ==
          std::vector<std::string>{"1/0/5", "1/0/5", "1/0/5", "1/6/5", "1/6/5", "2/0/4", "2/0/8", "2/6/4", "2/6/8"});
    CHECK(fileUp == up);
    // The folder's archive unpacks to the same tree.
    const std::string back = start + "/back";
    REQUIRE(TransferFileSystem().makeFolder(back));
    // Unpacks into a new folder, so files from the earlier download cannot pass for the result.
    ZipToDirStream unpack(&TransferFileSystem());
    REQUIRE(unpack.open(back) == 0);
    CHECK(unpack.write(folderUp.data(), int64_t(folderUp.size())) >= 0);
    CHECK(unpack.close() == 0);
    CHECK(ReadWhole(back + "/a.txt") == "alpha");
    CHECK(ReadWhole(back + "/sub/b.txt") == "beta");
    SetDesktopUiHooks(DesktopUiHooks());
    // The launch state outlives the Fixture, and the folder it names is about to be deleted.
    LaunchState().startDirectory.clear();
}
