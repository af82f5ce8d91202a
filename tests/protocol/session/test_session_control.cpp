#include <catch2/catch.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "BatchFixture.h"
#include "SessionDoubles.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/MemImageCache.h"
#include "protocol/session/SessionControl.h"
#include "protocol/session/WQPReceiveThreads.h"
#include "shell/LaunchState.h"

namespace {

// Replaces the whole store and not single keys, so each call starts from exactly the given JSON.
// Malformed JSON ends the test.
void Settings(const char* json) { REQUIRE(SettingsStoreReplaceJson(json, strlen(json))); }

uint8_t Succeeds(const uint8_t*, uint32_t) { return 0; }

struct ControlFixture : Fixture {
    // The window, the flags and the settings are shared by the whole process, so they are reset
    // before each test and again after it. autoReconnect starts at 1 so that a test can see an
    // operation turn it off.
    ControlFixture() {
        SessionWindow().clear();
        TheDesktopEndReasons().clear();
        ResetSessionControlState();
        RelaunchOnDisconnect.store(false);
        ConnectionLost.store(false);
        LaunchState().autoReconnect = 1;
        SettingsResetForTest();
        Settings("{}");
    }
    ~ControlFixture() {
        SessionWindow().clear();
        TheDesktopEndReasons().clear();
        RelaunchOnDisconnect.store(false);
        ConnectionLost.store(false);
        SettingsResetForTest();
    }
    // The checks read the results straight after this call, so the batch has to be carried out
    // before it returns.
    void run(uint8_t op, const std::string& payload) {
        dispatcher.notifyNextRequestAvailable(MakeBatch({{op, payload}}), true);
    }
    const std::vector<std::string>& calls() { return SessionWindow().calls; }
};

// Builds payload fields with the low byte first: 0x1234 becomes the bytes 34 12.
std::string Le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(uint16_t(v)) + Le16(uint16_t(v >> 16)); }

// Error requests among the queued ones: (operation, code, quoted count).
struct ErrorSeen {
    int op, code, count;
    bool operator==(const ErrorSeen& o) const { return op == o.op && code == o.code && count == o.count; }
};
// Picks out error requests by their size of 80 bytes and the 89 in byte 1, and passes over other
// requests. The casts to uint8_t keep operations above 127 positive where char is signed.
std::vector<ErrorSeen> Errors(const std::vector<std::string>& requests) {
    std::vector<ErrorSeen> out;
    for (const std::string& r : requests)
        if (r.size() == 80 && uint8_t(r[1]) == 89) out.push_back({uint8_t(r[5]), uint8_t(r[6]), uint8_t(r[7])});
    return out;
}

}  // namespace

TEST_CASE_METHOD(ControlFixture,
                 "each session-control operation answers a payload below its minimum with BadLength only") {
    const struct {
        uint8_t op;
        uint32_t minimum;
    } table[] = {{20, 18}, {31, 4},  {47, 2},  {67, 1},  {68, 1},  {104, 8},
                 {106, 4}, {110, 2}, {114, 4}, {122, 2}, {127, 1}, {133, 2}};
    MemCacheConfigure(10, 10);
    for (const auto& row : table) {
        INFO("operation " << int(row.op));
        SessionWindow().calls.clear();
        // One byte too few: operation 20 gets 17 bytes and the error quotes 17, while operation 67
        // gets an empty payload and the error quotes 0.
        run(row.op, std::string(row.minimum - 1, '\x01'));
        CHECK(Errors(sent()) == std::vector<ErrorSeen>{{row.op, 16, int(row.minimum - 1)}});
        CHECK(calls().empty());
        // At the minimum the operation runs: no BadLength.
        run(row.op, std::string(row.minimum, '\0'));
        // Other errors are allowed, since a payload of zeros may be refused for its content; only
        // the length has to be accepted.
        for (const ErrorSeen& e : Errors(sent())) CHECK(e.code != 16);
        // Without this the rows after operation 67 would not run, because batches are ignored once
        // the session has ended.
        dispatcher.ending.store(false);  // reason 0 of operation 67 ends the session
    }
    MemCacheConfigure(0, 0);
}

TEST_CASE("server notice texts") {
    const std::tm when = [] {
        std::tm t{};
        // tm_year counts from 1900 and tm_mon from 0, so this is 14 December 2026. The
        // single-digit hour, minute and second check the padding in 07:05:09.
        t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 14, t.tm_hour = 7, t.tm_min = 5, t.tm_sec = 9;
        return t;
    }();
    char date[64];
    // %x depends on the locale, so the expected date is made with the same format and not written
    // out.
    strftime(date, sizeof date, "%x", &when);
    const std::string stamp = std::string(" received on ") + date + " at 07:05:09\n";
    const struct {
        uint8_t kind;
        std::string text, expected;
    } table[] = {
        {0, "", "Failed to start remote command.\n"},
        {0, "done", "Xmerrin - Remote Command Host Reply:\n\ndone"},
        {8, "", "Failed to start remote command.\nXmerrin - User ID missing or too long."},
        {13, "x", "XDMCP host is invalid."},
        {255, std::string("ab\0cd", 5), "ab"},
        {77, "ignored", ""},
        {254, "", "Message from <Administrator>" + stamp + "Subject: Failed"},
        {254, "Hello", "Message from Administrator" + stamp + "\nSubject:  Hello"},
        {254, "x\nFrom: Root\nSubject: Reboot at noon", "Message from Root" + stamp + "\nSubject:  Reboot at noon"},
    };
    for (const auto& row : table) {
        INFO("kind " << int(row.kind) << " text " << row.text);
        // Byte 1 holds the kind and the text starts at byte 2. The text is given by length, so the
        // row for kind 255 carries a zero byte inside it, and the result stops there.
        const std::string payload = std::string{'\0', char(row.kind)} + row.text;
        CHECK(serverMessageText(reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()), &when) ==
              row.expected);
    }
    // A pattern's conversions are filled in order and never read as printf conversions.
    CHECK(FillText("%s:%d %.2f %% %n%s", {"a", "1", "2.50", "%s"}) == "a:1 2.50 % %n%s");
}

TEST_CASE_METHOD(ControlFixture, "server notices set end reasons and show their windows") {
    DesktopEndReasons& reasons = TheDesktopEndReasons();
    run(47, std::string("\x01\x05", 2) + "closing but nothing");
    CHECK(calls().empty());
    // The length is given because the payload starts with a zero byte, which would end an ordinary
    // C string at once. The second byte, 0xfd, is kind 253.
    run(47, std::string("\x00\xfd", 2));
    CHECK(reasons.terminatedByAdministrator.load());
    CHECK(calls().empty());
    // Sent twice on purpose: the repeated notice must not open a second window.
    run(47, std::string("\x02\x13", 2));
    run(47, std::string("\x02\x13", 2));
    CHECK(SessionWindow().named("messageWindow 418").size() == 1);

    // Kind 248 closing: the window shows, the end is left to the GUI thread's timer.
    SessionWindow().calls.clear();
    const auto start = std::chrono::steady_clock::now();
    // bye is a separate literal because its b is a hex digit and would be read as part of the \xf8
    // escape.
    run(47, std::string("\x01\xf8", 2) + "bye");
    // The end is due 10000 later, so a quick return shows that the thread handling the batch does
    // not wait for it itself.
    CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(2));
    CHECK(calls() == std::vector<std::string>{"hideForClose", "messageWindow 0 16 [bye]", "endSessionAfter 10000"});
    CHECK(reasons.closingNotice.load());
    CHECK(LaunchState().autoReconnect == 0);
    CHECK_FALSE(dispatcher.ending.load());

    // Kind 21 asks to reconnect unless the desktop's host is one of "SWRHostname".
    SessionWindow().desktopHost = "alpha";
    SessionWindow().calls.clear();
    Settings(R"({"SWRHostname": ["", "beta"]})");
    run(47, std::string("\x00\x15", 2));
    CHECK(calls() == std::vector<std::string>{"post 10225 0 0"});
    SessionWindow().calls.clear();
    // The host is now the second entry, so the search has to go beyond the first one to find it
    // and hold back the question.
    Settings(R"({"SWRHostname": ["beta", "alpha"]})");
    run(47, std::string("\x00\x15", 2));
    CHECK(calls().empty());
}

TEST_CASE_METHOD(ControlFixture, "target host info keeps the sign-out unless the first labels differ") {
    // The desktop stores what the payload holds up to and after the line feed.
    run(49, "other.example\n10.0.0.2");
    // Without a line feed there is no address part, and the message is dropped whole: the check
    // below still finds just the first call.
    run(49, "other.example without a line feed");
    CHECK(SessionWindow().named("targetHost") == std::vector<std::string>{"targetHost [other.example] [10.0.0.2]"});
    // The name ends at the zero byte, but the address is still taken from after the line feed,
    // which gives a and 1.2 out of seven bytes.
    run(49, std::string("a\0b\n1.2", 7));
    CHECK(SessionWindow().named("targetHost").back() == "targetHost [a] [1.2]");

    // Names are compared up to the first dot and without regard to case, so BOX.example and box
    // agree. LocalHost as a target and an empty host name also leave the sign-out on.
    const struct {
        std::string hostName, targetHost;
        int signOut;
    } table[] = {
        {"box.east.example", "box.west.example", 1},
        {"box.example", "other.example", 0},
        {"BOX.example", "box", 1},
        {"box.example", "LocalHost", 1},
        {"", "other", 0},
    };
    for (const auto& row : table) {
        INFO(row.hostName << " -> " << row.targetHost);
        // Removes a 0 stored by an earlier row, which would otherwise make a row that stores
        // nothing look wrong.
        Settings("{}");
        ApplyTargetHostSignOut(row.hostName, row.targetHost);
        CHECK(SettingsGetInt("WindowsHostSignOut", 1) == row.signOut);
    }
}

TEST_CASE_METHOD(ControlFixture, "window-mode messages") {
    TestHandlers[55] = Succeeds;
    // Sub-kind 8 needs two 16-bit sizes after its first byte. Three bytes hold only one, so an
    // error goes out and the window is not resized.
    run(55, std::string("\x08\x10\x00", 3));
    CHECK(Errors(sent()) == std::vector<ErrorSeen>{{55, 16, 3}});
    CHECK(SessionWindow().named("resize").empty());
    // The sizes come low byte first: 20 03 is 0x0320 = 800 and 58 02 is 0x0258 = 600.
    run(55, std::string("\x08\x20\x03\x58\x02", 5));
    CHECK(SessionWindow().named("resize") == std::vector<std::string>{"resize 800 600"});

    // Sub-kind 6 replaces the keys the store holds and adds none.
    Settings(R"({"MultipleWindowMode": 0})");
    // The mode key is in the store and changes from 0 to 1. The window manager key is missing and
    // must stay so, which the default absent shows.
    run(55, std::string("\x06\x01\x00", 3));
    CHECK(SettingsGetInt("MultipleWindowMode", -1) == 1);
    CHECK(SettingsGetString("MultipleWindowModeWManager", "absent") == "absent");
    CHECK(SessionWindow().named("windowMode") == std::vector<std::string>{"windowMode 1"});

    // Sub-kind 10: low byte 126 or 127 is the owner's participant count and the collaborative flag,
    // never a sharing state (the session control value stays); other values are the sharing state
    // and the control value. Sharing (1) shows a viewer the pointer marker first.
    const struct {
        uint16_t v;
        bool viewer;
        std::vector<std::string> noted;
        int32_t control;
    } sharing[] = {
        {0x037E, false, {"sharing 3 0"}, 0},     {0x047F, false, {"sharing 4 1"}, 0},
        {0x037F, true, {"sharing -1 1"}, 0},     {0x0001, false, {"sharingState 1 0"}, 1},
        {0x037F, true, {"sharing -1 1"}, 1},     {0x0001, true, {"pointerMarker", "sharingState 1 1"}, 1},
        {0x0002, true, {"sharingState 2 1"}, 2}, {0x0000, true, {"sharingState 0 1"}, 0},
    };
    for (const auto& row : sharing) {
        INFO("v " << row.v << (row.viewer ? " viewer" : " owner"));
        SessionWindow().calls.clear();
        // The role is a process-wide flag and is set back after the loop, as the fixture does not
        // touch it.
        SharedSessionViewer.store(row.viewer);
        run(55, "\x0a" + Le16(row.v));
        CHECK(calls() == row.noted);
        CHECK(SessionControlValue.load() == row.control);
    }
    SharedSessionViewer.store(false);

    // Sub-kind 12 renumbers the packets: the next error carries the new count plus one.
    run(55, std::string("\x0c", 1) + Le32(0x10) + Le32(1));
    // An operation used here only to provoke an error request, whose sequence number can then be
    // read.
    run(200, "");
    const auto requests = sent();
    REQUIRE(requests.size() == 1);
    CHECK(Sequence(requests[0]) == 0x100000011ull);
}

TEST_CASE_METHOD(ControlFixture, "a desktop sync's time goes to the session log when the desktop asks") {
    // Static so that the hook can reach it without a capture. It therefore keeps its content
    // between runs and has to be cleared.
    static std::vector<std::string> logged;
    logged.clear();
    const DesktopUiHooks saved = GetDesktopUiHooks();
    DesktopUiHooks hooks = saved;
    hooks.clientLog = [](const char* text) { logged.push_back(text); };
    SetDesktopUiHooks(hooks);
    TestHandlers[55] = Succeeds;
    // A batch that began 5 ms ago starts the sync; the end reports it.
    auto sync = [this](uint8_t sub, uint16_t v, uint64_t first) {
        const std::string payload = std::string(1, char(sub)) + Le16(v);
        Morvobatch* batch = MakeBatch({{55, payload}});
        batch->firstReceiveTime = batch->lastReceiveTime = first;
        dispatcher.notifyNextRequestAvailable(batch, true);
    };
    for (const bool logging : {false, true}) {
        CAPTURE(logging);
        logged.clear();
        SessionWindow().logSyncTime = logging;
        // Timestamps count microseconds, so subtracting 5000 puts the start 5 ms back.
        const uint64_t start = SessionTimestamp() - 5000;
        // Sub-kind 21 opens the sync and sub-kind 20 closes it. The 7 sent with the closing one is
        // the number expected in the log line.
        sync(21, 0, start);
        sync(20, 7, SessionTimestamp());
        const auto requests = sent();
        REQUIRE(requests.size() == 1);  // the sync's end, logged or not
        if (!logging) {
            CHECK(logged.empty());
            continue;
        }
        REQUIRE(logged.size() == 1);
        int number = -1, took = -1;
        const std::string tail = "\u00b5s to process\n";
        REQUIRE(std::sscanf(logged[0].c_str(), "Desktop Sync[%d] took %d", &number, &took) == 2);
        CHECK(number == 7);
        CHECK(took >= 5000);
        // The real run adds some time to the 5000, so only a range can be checked. The upper limit
        // of a minute would catch a raw timestamp logged in place of a difference.
        CHECK(took < 60 * 1000 * 1000);
        CHECK(logged[0].size() > tail.size());
        CHECK(logged[0].compare(logged[0].size() - tail.size(), tail.size(), tail) == 0);
    }
    SetDesktopUiHooks(saved);
}

TEST_CASE_METHOD(ControlFixture, "endSession ends once and waits for no Write thread that is not running") {
    const auto start = std::chrono::steady_clock::now();
    CHECK(dispatcher.endSession(true, false, false));
    // The second call asks for other things but must do nothing: it returns false, and the checks
    // below still find one request and one destroyed window.
    CHECK_FALSE(dispatcher.endSession(true, true, false));
    CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(2));
    const auto requests = sent();
    REQUIRE(requests.size() == 1);
    CHECK(requests[0] == std::string("\x8c\x04\x01\x00", 4));
    CHECK(SessionWindow().named("destroyMainWindow").size() == 1);
    // The full-screen state is forgotten: this end asked for no final request. The tray icons go
    // before it.
    CHECK(SessionWindow().named("saveFullScreen") == std::vector<std::string>{"saveFullScreen 0"});
    const auto tray = std::find(calls().begin(), calls().end(), "removeTrayIcons");
    REQUIRE(tray != calls().end());
    CHECK(std::count(calls().begin(), calls().end(), "removeTrayIcons") == 1);
    // Searches from the tray call onwards, so it passes only if the full-screen state is saved
    // after the icons are removed.
    CHECK(std::find(tray, calls().end(), "saveFullScreen 0") != calls().end());
    // Batches after the end are not executed.
    run(68, "\x02");
    // Operation 68 would have changed the sharing mode, so the 0 shows that the batch was dropped.
    CHECK(SharingMode.load() == 0);
}

TEST_CASE_METHOD(ControlFixture, "server disconnect: the last request, then a relaunch or the end") {
    SECTION("without relaunch") {
        run(56, "");
        // The main window's virtual desktop is taken before the children go; a held Ctrl is let go
        // before the last request.
        CHECK(calls().front() == "recordVirtualDesktop");
        CHECK(SessionWindow().named("releaseHeldCtrl").size() == 1);
        const auto requests = sent();
        REQUIRE(requests.size() == 1);
        CHECK(uint8_t(requests[0][1]) == 38);  // XMorvoReq
        CHECK(uint8_t(requests[0][4]) == 2);
        // The connection is marked lost on purpose here, so that a receive failure that follows
        // the disconnect is discarded and not reported.
        CHECK(ConnectionLost.load());
        CHECK(dispatcher.ending.load());
        CHECK(SessionWindow().named("relaunch").empty());
        CHECK(SessionWindow().named("closeMainWindow").size() == 1);
        // Kept for the resume.
        CHECK(SessionWindow().named("saveFullScreen") == std::vector<std::string>{"saveFullScreen 1"});
    }
    SECTION("with relaunch, the virtual desktop not kept") {
        // The setting turns off only the recording of the virtual desktop; the relaunch itself is
        // asked for by operation 134, which has to come before the disconnect.
        Settings(R"({"SaveVirtualDesktop": 0})");
        run(134, "");
        run(56, "");
        CHECK(SessionWindow().named("relaunch") == std::vector<std::string>{"relaunch"});
        CHECK(SessionWindow().named("recordVirtualDesktop").empty());
        // A relaunch takes the place of the end: the connection counts as lost, but the session is
        // not ended as in the section above.
        CHECK_FALSE(dispatcher.ending.load());
        CHECK(ConnectionLost.load());
    }
}

TEST_CASE_METHOD(ControlFixture, "close requests by reason") {
    // Reason 0x3b is 59 and 0x3c is 60. Each leads to its own call on the window and leaves the
    // session running, while reason 1 ends it and turns automatic reconnection off.
    run(67, "\x3b");
    CHECK(calls() == std::vector<std::string>{"post 10224 0 0"});
    SessionWindow().calls.clear();
    run(67, "\x3c");
    CHECK(calls() == std::vector<std::string>{"serverClose"});
    CHECK_FALSE(dispatcher.ending.load());
    run(67, "\x01");
    CHECK(dispatcher.ending.load());
    CHECK(LaunchState().autoReconnect == 0);
}

TEST_CASE_METHOD(ControlFixture, "a confirmed server reset announces the keyboard and starts audio anew") {
    // Flags come both as numbers and as strings, and the record below shows that "0" is read as
    // off and "1" as on.
    Settings(R"({"UseAudioDevice": 1, "EnableOPUS": "0", "EnablePulseAudio": "1", "PulseCustomPort": 4800})");
    AudioStandIn() = AudioStandInRecord{};
    AudioStandIn().startResult = true;
    dispatcher.xdmcpClosed.store(true);
    dispatcher.resetServer();
    // The keyboard file first, its end last.
    const auto requests = sent();
    REQUIRE_FALSE(requests.empty());
    CHECK(requests.back() == std::string("\x8c\x1e\x01\x00", 4));
    CHECK(calls() == std::vector<std::string>{"closeXdmcpDialogs", "closeHostPrompts", "clearHeldKeys"});
    CHECK_FALSE(dispatcher.xdmcpClosed.load());
    // A reference and not a copy, so the checks after the second reset see the updated counts.
    const AudioStandInRecord& audio = AudioStandIn();
    // The extra parentheses are needed because Catch cannot take apart an expression with && in
    // it.
    CHECK((audio.initCalls == 1 && audio.bellFlags == 1 && audio.opusFlag == 0));
    CHECK((audio.closes == 1 && audio.opens == 1 && audio.port == 4800 && audio.starts == 1));
    // A second reset stops the server this one started before opening it again.
    dispatcher.resetServer();
    // Only the second reset finds a running server, hence one stop against two closes, opens and
    // starts.
    CHECK((audio.stops == 1 && audio.closes == 2 && audio.opens == 2 && audio.starts == 2));
    AudioStandIn() = AudioStandInRecord{};
}

TEST_CASE_METHOD(ControlFixture, "ping answers update the response delay and the tray tip") {
    // No ping is outstanding yet, so the answer is noted but must produce neither a delay nor a
    // tray tip.
    run(104, std::string(8, '\0'));
    CHECK(calls() == std::vector<std::string>{"pingAnswered"});

    SessionWindow().pingOutstanding = true;
    SessionWindow().pingDelayMs = 12.5;
    run(104, std::string(8, '\0'));
    REQUIRE(SessionWindow().named("trayTip").size() == 1);
    StatCounter delay;
    // Registering under the same name leads to the counter the session code fills, so the delay
    // can be read through a local StatCounter.
    RegisterClientCounter(delay, "response delay");
    {
        // The record is read under the statistics lock, which has to be held until the value has
        // been compared.
        std::unique_lock<std::shared_mutex> guard(StatisticsLock());
        CHECK(ClientStatistics().record(delay)->current == 12.5);
    }
    // 500 bytes a second is 0.004 Mbit/s, shown as 4.00 Kbps.
    CHECK(PingTooltip(500, 3) == "Orvane Kolvix - :0\nMorvo traffic: 4.00 Kbps\nRound-trip latency: 3.00 ms");
    // 1250000 bytes are 10000000 bits a second, that is 10.00 Mbit/s, so here the larger unit is
    // kept.
    CHECK(PingTooltip(1250000, 0.5).find("traffic: 10.00 Mbps") != std::string::npos);
}

TEST_CASE_METHOD(ControlFixture, "texts of shadow requests and suspend notices stay within the payload") {
    // The length says 5 but only 4 bytes follow. The error quotes the payload as received: 2 + 4 =
    // 6 bytes.
    run(110, Le16(5) + "abcd");
    CHECK(Errors(sent()) == std::vector<ErrorSeen>{{110, 16, 6}});
    // The length splits the rest: the first 5 bytes are the name, and what is left over is the
    // second text.
    run(110, Le16(5) + "admin" + "please");
    CHECK(calls() == std::vector<std::string>{"postTexts 1036 [admin] [please]"});

    SessionWindow().calls.clear();
    // A length of 40 with 5 bytes behind it must be refused before any text is read; the quoted 7
    // is again the two length bytes plus the text.
    run(132, Le16(40) + "short");
    CHECK(Errors(sent()) == std::vector<ErrorSeen>{{132, 16, 7}});
    CHECK(calls().empty());
    // Without a description of the connection or the settings the desktop's default stands.
    SessionWindow().suspendDescription = "xterm on box";
    run(132, Le16(5) + "Title" + "Suspended.");
    CHECK(SessionWindow().named("postTexts 1057") ==
          std::vector<std::string>{"postTexts 1057 [Suspended.] [xterm on box]"});
    SessionWindow().calls.clear();
    // A description in the settings takes precedence over the one the window offers.
    Settings(R"({"SuspendDescription": "kept"})");
    run(132, Le16(5) + "Title" + "Suspended.");
    CHECK(SessionWindow().named("postTexts 1057") == std::vector<std::string>{"postTexts 1057 [Suspended.] [kept]"});
    SharedSessionViewer.store(true);
    run(132, Le16(5) + "Title" + "Text");
    REQUIRE(SessionWindow().named("sessionState").size() == 1);
    // The position equals the length of the prefix, so both texts must follow the word
    // sessionState directly.
    CHECK(SessionWindow().named("sessionState")[0].find("[Title] [Text]") == std::string("sessionState ").size());
}

TEST_CASE_METHOD(ControlFixture, "lock keys are injected only where the local state differs") {
    const struct {
        uint32_t flags;
        bool numOn, capsOn;
        std::vector<std::string> injected;  // each key's new state remembered before its injection
    } table[] = {
        {3, false, true, {"rememberLock 144 1", "inject 325"}},
        {0, true, true, {"rememberLock 144 0", "inject 325", "rememberLock 20 0", "inject 58"}},
        {1, false, false, {"rememberLock 20 1", "inject 58"}},
        {2, true, false, {}},
    };
    for (const auto& row : table) {
        INFO("flags " << row.flags);
        SessionWindow().calls.clear();
        SessionWindow().numLockOn = row.numOn;
        SessionWindow().capsLockOn = row.capsOn;
        run(127, "\x01" + Le32(row.flags));
        CHECK(calls() == row.injected);
    }
    // The same flags under sub-kind 2 must inject nothing. The last row left the list of calls
    // empty, so the check cannot be misled by older entries.
    run(127, "\x02" + Le32(3));
    CHECK(SessionWindow().named("inject").empty());
    // A short sub-kind 1 quotes the bytes after the sub-kind.
    run(127, std::string("\x01\x03\x00", 3));
    CHECK(Errors(sent()) == std::vector<ErrorSeen>{{127, 16, 2}});
}

TEST_CASE_METHOD(ControlFixture, "watermark, loading status, bell and echoes") {
    // Every new text is drawn, the first one too; the same text again changes nothing.
    run(128, "first");
    CHECK(SessionWindow().named("refreshWatermarks").size() == 1);
    run(128, "second");
    run(128, "second");
    CHECK(SessionWindow().named("refreshWatermarks").size() == 2);
    CHECK(CurrentWatermarkText() == "second");

    run(133, std::string("\x00\x96", 2) + "Loading");
    // The number is read as a signed byte, so 0x96 above appears as -106 and 0x32 as 50. This
    // message brings no text, and the earlier Loading is kept.
    run(133, std::string("\x00\x32", 2));
    run(133, std::string("\x01\x00", 2));
    CHECK(SessionWindow().named("status") ==
          std::vector<std::string>{"status [Loading] -106", "status [Loading] 50", "statusClosed"});

    // The third field is optional: without it the bell gets 50.
    run(31, Le16(440) + Le16(100));
    run(31, Le16(440) + Le16(100) + Le16(80));
    CHECK(SessionWindow().named("bell") == std::vector<std::string>{"bell 440 100 50", "bell 440 100 80"});

    run(122, Le16(0x1234));
    const auto requests = sent();
    REQUIRE(requests.size() == 1);
    CHECK(requests[0].substr(0, 2) == "\x8c\x56");
    CHECK(requests[0].find("\x34\x12") != std::string::npos);

    // The file manager turned off by the server: the menus are built again without it.
    SessionWindow().calls.clear();
    // Cleared before this step so that the last call in the list belongs to it.
    run(89, "");
    CHECK(SessionWindow().named("fileManagerDisabled") == std::vector<std::string>{"fileManagerDisabled"});
    CHECK(calls().back() == "buildClientMenus");

    run(68, "\x04");
    // Operation 65 posts the sharing mode again, with the 4 kept from operation 68 and a second
    // value of 1, and also passes on the name.
    run(65, "owner");
    CHECK(SessionWindow().named("post 1025") == std::vector<std::string>{"post 1025 4 0", "post 1025 4 1"});
    CHECK(SessionWindow().named("sessionName") == std::vector<std::string>{"sessionName [owner]"});
}

TEST_CASE_METHOD(ControlFixture, "client log lines wait for the writer, each ending in one newline") {
    // Without a writer the lines cannot be sent and have to be held back.
    dispatcher.requestWriter = nullptr;
    dispatcher.clientLog("first");
    // This line already ends in a newline and must not get another, while the one before it gets
    // the newline it lacks. The null that follows adds nothing.
    dispatcher.clientLog("second\n");
    dispatcher.clientLog(nullptr);
    dispatcher.requestWriter = &writer;
    // The first line after the writer is back releases the held ones: they go out together in one
    // request, and the new line follows in its own.
    dispatcher.clientLog("third");
    const auto requests = sent();
    REQUIRE(requests.size() == 2);
    CHECK(requests[0].find("first\nsecond\n") != std::string::npos);
    CHECK(requests[1].find("third") != std::string::npos);
    CHECK(requests[1].find("first") == std::string::npos);
}

TEST_CASE_METHOD(ControlFixture, "host prompts open from payloads read within their bounds, others are error 16") {
    // The seven bytes between the kind and the text length. With them the length stands at offset
    // 8 and the text at offset 10.
    const std::string flags = std::string("\x02\x00\x00\x00\x00\x00\x00", 7);
    const struct {
        const char* what;
        std::string payload;
        bool opens;
    } cases[] = {
        {"kind 7 with its host", std::string("\x07", 1) + flags + Le16(4) + "node", true},
        {"seven bytes", std::string(7, '\0'), false},
        {"a text past the payload", std::string("\x00", 1) + flags + Le16(9) + "node", false},
    };
    for (const auto& c : cases) {
        INFO(c.what);
        SessionWindow().calls.clear();
        run(54, c.payload);
        CHECK(SessionWindow().named("hostPrompt").size() == (c.opens ? 1u : 0u));
        const auto errors = Errors(sent());
        CHECK(errors.size() == (c.opens ? 0u : 1u));
        // CHECK lets the test go on after a failure, so the first error is read only if there is
        // one.
        if (!errors.empty()) CHECK(errors[0].op == 54);
        if (!errors.empty()) CHECK(errors[0].code == 16);
    }
}

TEST_CASE_METHOD(ControlFixture,
                 "a server reset message closes the XDMCP dialogs and the host prompts and holds no input") {
    SessionWindow().calls.clear();
    // The message has no payload and must close the same two groups of windows that
    // dispatcher.resetServer() closes.
    run(18, "");
    CHECK(SessionWindow().named("closeXdmcpDialogs").size() == 1);
    CHECK(SessionWindow().named("closeHostPrompts").size() == 1);
}
