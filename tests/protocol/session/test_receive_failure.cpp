// What the receive threads and the Write thread do when the session connection breaks: report or
// discard the failure, end the session, and show the texts of the desktop's end reasons.
#include <catch2/catch.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/streams/ZelOutputStream.h"
#include "foundation/util/LibraryException.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/WQPWriteThread.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/WQPBatchSteps.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/ZelException.h"
#include "MemoryStreams.h"

namespace {

// One message box as a hook received it. owned tells which of the two hooks was called, so the
// right text sent through the wrong kind of box still fails the comparison.
struct Box {
    bool owned;
    void* owner;
    std::string text;
    uint32_t flags;
    bool operator==(const Box& o) const {
        return owned == o.owned && owner == o.owner && text == o.text && flags == o.flags;
    }
};

// The hooks below are lambdas without captures, so what they record has to live outside the
// Recorder that installs them. Entries stand in the order of the calls.
std::vector<Box> g_boxes;
std::vector<int> g_reported;  // codes of the reported exceptions
std::vector<std::string> g_clientLog;
// Only its address is used, as a recognisable owner window for kSharing.
int g_mainWindow;

void* MainWindow() { return &g_mainWindow; }

// Records message boxes, reports and session-log lines for one test, and restores the
// process-wide state after it.
struct Recorder {
    // Catch runs the test case again for each SECTION while the lists above live on, so they are
    // emptied before the hooks can add to them.
    Recorder() {
        g_boxes.clear();
        g_reported.clear();
        g_clientLog.clear();
        DesktopUiHooks hooks;
        // Answers at once, so the code under test is not held up as it would be by a real box.
        hooks.messageBoxUtf8 = [](const char* text, uint32_t flags) -> int32_t {
            g_boxes.push_back(Box{false, nullptr, text, flags});
            return 1;
        };
        hooks.messageBoxOwnedW = [](void* owner, const char16_t* text, uint32_t flags) -> int32_t {
            std::string narrow;
            // Cutting each UTF-16 unit to one char is enough for the plain ASCII text of kSharing.
            for (const char16_t* p = text; *p; ++p) narrow += char(*p);
            g_boxes.push_back(Box{true, owner, narrow, flags});
            return 1;
        };
        hooks.clientLog = [](const char* text) { g_clientLog.push_back(text); };
        SetDesktopUiHooks(hooks);
        LibraryExceptionReportServices services;
        services.mainWindow = MainWindow;
        SetLibraryExceptionReportServices(services);
        // The reporter owns the exception it is given, so the code is copied out before the
        // delete.
        SetLibraryExceptionReporter([](LibraryException* e, void*) {
            g_reported.push_back(e->code());
            delete e;
        });
        reset();
    }
    // Being a destructor, this also runs when a REQUIRE fails, so a broken test leaves no end
    // reason or lost connection behind for the next one.
    ~Recorder() {
        reset();
        SetDesktopUiHooks(DesktopUiHooks{});
        SetLibraryExceptionReportServices(LibraryExceptionReportServices{});
        SetLibraryExceptionReporter(nullptr);
    }
    // ConnectionLost matters most here: left true, it would make HandleReceiveConnectionFailure
    // drop the next test's failure without a report.
    static void reset() {
        TheDesktopEndReasons().clear();
        CloseDesktopDialogOpen.store(false);
        JoinRequestDialogWindow.store(nullptr);
        ConnectionLost.store(false);
        ServerEndedSession.store(false);
    }
};

const Box kAdministrator{false, nullptr, "Session has been terminated by Administrator.", 0x30};
const Box kServer{false, nullptr, "Session has been terminated by the server.", 0x30};
const Box kIdle{false, nullptr, "Session has been terminated by idle timeout.", 0x30};
const Box kSharing{true, &g_mainWindow, "Sharing has been stopped.", 0x30};

// Separate bits, so a row can combine reasons with |. Sharing | Idle, for instance, is 128 + 64 =
// 192.
enum Reason : unsigned {
    ServerEnd = 1,
    Administrator = 2,
    Suspended = 4,
    LaunchPrompt = 8,
    ByServer = 16,
    Closing = 32,
    Idle = 64,
    Sharing = 128,
    EndRead = 256,  // not an end reason: the server's end of the session has come in
};

// Each flag is stored whether its bit is set or not, so reasons from an earlier call are cleared.
// ByServer | Idle sets two flags and makes the other six false. EndRead has no flag here; SetScene
// stores it separately.
void SetReasons(unsigned reasons) {
    DesktopEndReasons& r = TheDesktopEndReasons();
    r.serverEndNotice.store(reasons & ServerEnd);
    r.terminatedByAdministrator.store(reasons & Administrator);
    r.suspendedByServer.store(reasons & Suspended);
    r.launchPromptEnd.store(reasons & LaunchPrompt);
    r.terminatedByServer.store(reasons & ByServer);
    r.closingNotice.store(reasons & Closing);
    r.idleTimeout.store(reasons & Idle);
    r.sharingStopped.store(reasons & Sharing);
}

// The state a connection failure meets: end reasons, the close dialog, a connection already lost.
void SetScene(unsigned reasons, bool closeDialog, bool lost) {
    SetReasons(reasons);
    CloseDesktopDialogOpen.store(closeDialog);
    ConnectionLost.store(lost);
    ServerEndedSession.store(reasons & EndRead);
}

// Made anew for each call, because a reported exception is deleted by the reporter and could not
// be passed a second time.
LibraryException* Failure() {
    return new LibraryException(LibraryException::StreamEnded, "host:5510", __FILE__, __LINE__);
}

}  // namespace

TEST_CASE("the end reasons choose the texts shown after the connection broke", "[receive][failure]") {
    struct Case {
        const char* what;
        unsigned reasons;
        std::vector<Box> read;  // shown by the read thread (join-request dialog closed)
        std::vector<Box> udp;   // shown by the datagram thread
    };
    // The rows fix the precedence: at most one box about sharing or termination, with sharing
    // before the administrator and the administrator before the server, and then the idle box as a
    // separate second one. Both threads show the same boxes here because no join-request dialog is
    // open.
    const std::vector<Case> cases = {
        {"no reason", 0, {}, {}},
        {"reasons without a text", ServerEnd | Suspended | LaunchPrompt | Closing, {}, {}},
        {"terminated by the administrator", Administrator, {kAdministrator}, {kAdministrator}},
        {"terminated by the server", ByServer, {kServer}, {kServer}},
        {"the administrator's text wins over the server's",
         Administrator | ByServer,
         {kAdministrator},
         {kAdministrator}},
        {"the end of sharing, owned by the main window", Sharing, {kSharing}, {kSharing}},
        {"the end of sharing replaces the termination text",
         Sharing | Administrator | ByServer,
         {kSharing},
         {kSharing}},
        {"idle time-out", Idle, {kIdle}, {kIdle}},
        {"termination and idle time-out, in that order", ByServer | Idle, {kServer, kIdle}, {kServer, kIdle}},
        {"the end of sharing and idle time-out", Sharing | Idle, {kSharing, kIdle}, {kSharing, kIdle}},
    };
    for (const Case& k : cases) {
        SECTION(k.what) {
            Recorder recorder;
            SetReasons(k.reasons);
            ShowSessionEndMessages(true, [] { return false; });
            CHECK(g_boxes == k.read);
            // The reasons stay set between the two calls and only the boxes are emptied, so the
            // second check sees what the datagram thread shows by itself.
            g_boxes.clear();
            ShowSessionEndMessages(false, nullptr);
            CHECK(g_boxes == k.udp);
        }
    }
}

TEST_CASE("after the end of sharing the read thread waits for the join-request dialog", "[receive][failure]") {
    Recorder recorder;
    SetReasons(Sharing | Idle);
    // Left without a value, since only its address counts: a window pointer that is not null
    // stands for an open dialog.
    int dialog;
    JoinRequestDialogWindow.store(&dialog);

    SECTION("the datagram thread does not wait and shows the end of sharing") {
        // The dialog is still marked open, so getting both boxes shows that this thread takes no
        // account of it.
        ShowSessionEndMessages(false, nullptr);
        CHECK(g_boxes == std::vector<Box>{kSharing, kIdle});
    }
    SECTION("the dialog closes: nothing about sharing is shown") {
        // Closes the dialog after 100 ms, well before the read thread looks at it again, so the
        // measured wait is the polling interval and not this delay.
        std::thread closer([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            JoinRequestDialogWindow.store(nullptr);
        });
        const auto start = std::chrono::steady_clock::now();
        ShowSessionEndMessages(true, [] { return false; });
        const auto waited = std::chrono::steady_clock::now() - start;
        // Joined before the section ends, because destroying a joinable std::thread terminates the
        // program.
        closer.join();
        // The dialog is looked at once a second.
        CHECK(waited >= std::chrono::milliseconds(900));
        // The upper limit is wide to allow for a loaded machine; it only has to catch a wait that
        // goes on after the dialog has closed.
        CHECK(waited < std::chrono::milliseconds(5000));
        CHECK(g_boxes == std::vector<Box>{kIdle});
    }
    SECTION("a stop ends the wait while the dialog stays open") {
        // Atomic because the stopper thread writes it while the waiting code reads it through the
        // predicate.
        std::atomic<bool> stopping{false};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stopping.store(true);
        });
        const auto start = std::chrono::steady_clock::now();
        ShowSessionEndMessages(true, [&] { return stopping.load(); });
        const auto waited = std::chrono::steady_clock::now() - start;
        stopper.join();
        // The stop comes after 100 ms and must be noticed before the next look at the dialog a
        // second on, so the predicate has to be asked more often than the dialog. The idle text is
        // still shown after a stopped wait.
        CHECK(waited < std::chrono::milliseconds(900));
        CHECK(g_boxes == std::vector<Box>{kIdle});
    }
}

TEST_CASE("a connection failure is reported unless expected, and ends the session once", "[receive][failure]") {
    struct Case {
        const char* what;
        bool stopping;
        bool lost;  // the connection was already marked lost
        unsigned reasons;
        bool closeDialog;  // the close dialog is open
        bool reported;
        bool ended;  // the session was ended (and the connection marked lost)
    };
    // Three outcomes are possible. A stopping thread or a lost connection leaves things as they
    // are; an expected end, an open close dialog or the server's end ends the session silently;
    // anything else is reported as well. Closing and Sharing count as anything else, although they
    // are end reasons.
    const std::vector<Case> cases = {
        {"an unexpected failure", false, false, 0, false, true, true},
        {"a stopping thread discards it", true, false, 0, false, false, false},
        {"an already lost connection discards it", false, true, 0, false, false, false},
        {"a server end notice", false, false, ServerEnd, false, false, true},
        {"terminated by the administrator", false, false, Administrator, false, false, true},
        {"suspended by the server", false, false, Suspended, false, false, true},
        {"the launch prompt's end", false, false, LaunchPrompt, false, false, true},
        {"terminated by the server", false, false, ByServer, false, false, true},
        {"idle time-out", false, false, Idle, false, false, true},
        {"the close dialog is open", false, false, 0, true, false, true},
        {"a closing notice does not hide it", false, false, Closing, false, true, true},
        {"the end of sharing does not hide it", false, false, Sharing, false, true, true},
        {"the server's end came in: its close", false, false, EndRead, false, false, true},
    };
    for (const Case& k : cases) {
        SECTION(k.what) {
            Recorder recorder;
            SetScene(k.reasons, k.closeDialog, k.lost);
            ZelDispatcher dispatcher(nullptr, nullptr);
            // Starts as true because ending the session turns it to false; otherwise the check
            // below could not tell a closed dialog from an untouched flag.
            dispatcher.xdmcpClosed.store(true);
            HandleReceiveConnectionFailure(Failure(), k.stopping, &dispatcher);
            // Comparing whole lists checks the code and the number of reports together.
            CHECK(g_reported == (k.reported ? std::vector<int>{LibraryException::StreamEnded} : std::vector<int>{}));
            CHECK(dispatcher.ending.load() == k.ended);
            CHECK(dispatcher.xdmcpClosed.load() != k.ended);  // the session dialogs were closed
            CHECK(ConnectionLost.load() == (k.ended || k.lost));
            // A second failure (the other receive thread) finds the connection lost.
            if (k.ended) {
                // Cleared by hand so that a second ending would show. The row with the stopping
                // thread is left out, since its connection is not lost and a second failure would
                // count as the first.
                dispatcher.ending.store(false);
                HandleReceiveConnectionFailure(Failure(), false, &dispatcher);
                CHECK(g_reported.size() == (k.reported ? 1u : 0u));
                CHECK_FALSE(dispatcher.ending.load());
            }
        }
    }
}

namespace {

// A session socket whose every write fails as a broken connection does.
struct BrokenSocket : ZelOutputStream {
    using ZelOutputStream::write;
    // The exception is thrown as a pointer, so it is caught as one and has to be deleted by
    // whoever handles it. The using declaration keeps the base's other write overloads visible,
    // which this override would hide.
    void write(const void*, uint32_t) override {
        throw new LibraryException(LibraryException::SocketIo, "host:5510", __FILE__, __LINE__);
    }
    // Succeeds, so that write is the only call here that can raise the failure.
    void flush() override {}
};

}  // namespace

TEST_CASE("a write failure on the Write thread is reported once and ends the session", "[write][failure]") {
    struct Case {
        const char* what;
        bool lost;  // the connection was already marked lost (by a receive thread)
        unsigned reasons;
        bool closeDialog;
        bool handled;  // reported, dialogs closed and session ended
    };
    // Unlike a receive thread, the Write thread reports whatever the end reasons say; a close after
    // the server's end of the session is not reported by either.
    const std::vector<Case> cases = {
        {"an unexpected failure", false, 0, false, true},
        {"an already lost connection discards it", true, 0, false, false},
        {"terminated by the server", false, ByServer, false, true},
        {"a server end notice", false, ServerEnd | Idle, false, true},
        {"the close dialog is open", false, 0, true, true},
        {"the server's end came in: ended, not reported", false, EndRead, false, true},
    };
    for (const Case& k : cases) {
        SECTION(k.what) {
            Recorder recorder;
            SetScene(k.reasons, k.closeDialog, k.lost);
            ZelDispatcher dispatcher(nullptr, nullptr);
            dispatcher.xdmcpClosed.store(true);
            BrokenSocket socket;
            {
                // The inner block destroys the writer before the results are checked, while the
                // socket and the dispatcher it points to are still alive.
                WQPRequestWriter writer(&socket, &dispatcher, 0x91, 0);
                // Queued before the thread starts, so the thread has something to write and meets
                // the broken socket by itself.
                writer.push(new WQPClientRequest(0x91, 6));
                writer.writeThread()->start();
                // The bounded wait turns a thread that hangs on the failure into a failed check
                // instead of a stuck test run.
                CHECK(writer.writeThread()->waitFinished(5000));
                CHECK(writer.queue()->closed());
            }
            // EndRead is the one handled row without a report: the session still ends, but the
            // list of reports stays empty.
            const bool reported = k.handled && !(k.reasons & EndRead);
            CHECK(g_reported == (reported ? std::vector<int>{LibraryException::SocketIo} : std::vector<int>{}));
            CHECK(dispatcher.ending.load() == k.handled);
            CHECK(dispatcher.xdmcpClosed.load() != k.handled);
            CHECK(ConnectionLost.load());
            // A later failure, here a receive thread's, finds the connection lost.
            dispatcher.ending.store(false);
            // The Write thread and the receive threads share ConnectionLost, so whichever fails
            // first does the reporting and the others add nothing.
            HandleReceiveConnectionFailure(Failure(), false, &dispatcher);
            CHECK(g_reported.size() == (reported ? 1u : 0u));
            CHECK_FALSE(dispatcher.ending.load());
        }
    }
}

TEST_CASE("a user-facing failure while reading keeps the bytes read so far", "[receive][failure]") {
    // Delivers its pieces one per read, then throws the exception once, then goes on.
    class ThrowingInput : public PieceInput {
    public:
        int32_t read(void* buffer, uint32_t count) override {
            // Fails only when the added pieces are used up, so the bytes before the failure have
            // been delivered. thrown is set before the throw, which lets the next read go through.
            if (pieces.empty() && !thrown) {
                thrown = true;
                throw ZelException("Read failed");
            }
            return PieceInput::read(buffer, count);
        }
        bool thrown = false;
    } raw;
    ZelDataInputStream exact(&raw);
    WQPCarried carried;
    uint64_t bytes = 0;
    // The literal is split because a and b are hex digits and would otherwise be taken into the
    // \x04 escape.
    raw.add(
        std::string("\x05\x04"
                    "ab",
                    4));  // a header and half the payload
    CHECK_THROWS_AS(ReadSessionBatch(&raw, &exact, carried, bytes), ZelException);
    // The two header bytes and two of the four payload bytes stay in carried, although the call
    // left by an exception.
    CHECK(carried.size() == 4);
    CHECK(carried.time != 0);
    raw.add("cd");
    // The same carried is passed again, so cd completes abcd. Starting with an empty one would
    // make the reader take c as a header byte.
    Morvobatch* batch = ReadSessionBatch(&raw, &exact, carried, bytes);
    REQUIRE(batch->packets.size() == 1);
    CHECK(std::string(reinterpret_cast<const char*>(batch->packets[0].payload), 4) == "abcd");
    delete batch;
    // The batch is released with delete but the carried buffer with free, and both are left to the
    // caller.
    free(carried.buffer);
}

TEST_CASE("session log lines are formatted whatever their length", "[receive][udp]") {
    Recorder recorder;
    const std::string line = "Shouldn't get here, opcode XCB_AUDIO_FREE_STREAM sent via TCP ";
    // The text goes in as an argument and not as the format, and the comparison covers it to its
    // last blank, so a cut line would fail.
    clientLogf("%s", line.c_str());
    clientLogf("%d", 3);
    CHECK(g_clientLog == std::vector<std::string>{line, "3"});
}
