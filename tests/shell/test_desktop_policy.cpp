// The desktop object's decisions: settings it reads, the traffic class, the timer ping's schedule,
// the close policy, the session log buffer and the session titles.
#include <catch2/catch.hpp>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <cJSON.h>
#include <unistd.h>

#include "foundation/util/SettingsStore.h"
#include "shell/AppResources.h"
#include "shell/DesktopPolicy.h"
#include "shell/DesktopServices.h"
#include "shell/LaunchState.h"
#include "shell/SessionTitle.h"

namespace {

// Checks the desktop's decisions mostly through tables: each row gives settings, inputs or
// answers, and the result is compared with the expected one. Settings are loaded as JSON by a
// helper that resets the store first, so nothing carries over from the row before. The code under
// test reads that shared store when it is called, so the settings must be loaded ahead of each
// call. Titles also need the string table replaced, and the close policy talks to a recorder that
// gives scripted answers and notes the order of the calls. The ping, last-window and log buffer
// cases instead feed one object step by step, so the order of their steps matters.
void Settings(const char* json) {
    SettingsResetForTest();
    REQUIRE(SettingsStoreReplaceJson(json, strlen(json)));
}

// Supplies the two texts the expected titles contain: 285 for "[Not Secure]" and 170 for the "on"
// in "xterm on host:3". Any other id gives an empty string.
std::string Text(uint32_t id) {
    switch (id) {
        case 285: return "Not Secure";
        case 170: return "on";
        default: return "";
    }
}

// Installs the texts for the length of one test case. The destructor puts an empty source back
// even when a REQUIRE ends the case early.
struct Texts {
    Texts() {
        StringTableSource source;
        source.utf8 = Text;
        SetStringTableSource(source);
    }
    ~Texts() { SetStringTableSource(StringTableSource()); }
};

}  // namespace

TEST_CASE("desktop settings: defaults, clamps and the special values") {
    struct Case {
        const char* json;
        int32_t autoTimeout, interval, period;
        bool autoReconnect, suspendAllowed;
    };
    // A timeout of 0 becomes 2592000 seconds, which is 30 days; the default is one day, and a
    // number given as a string is accepted. A nonzero interval is held between 3 and 20, so -5
    // gives 3 and 25 gives 20. With such an interval a period of 0 or -1 becomes 16, while 7 is
    // kept. With interval 0 a period of 0 stays 0.
    const Case cases[] = {
        {"{}", 86400, 0, 10, true, true},
        {R"({"ReconnectMaxTimeout": 0})", 2592000, 0, 10, true, true},
        {R"({"ReconnectMaxTimeout": "120"})", 120, 0, 10, true, true},
        {R"({"MouseMoveSpoilInterval": -5, "MouseMoveSpoilMs": 0})", 86400, 3, 16, true, true},
        {R"({"MouseMoveSpoilInterval": 25, "MouseMoveSpoilMs": -1})", 86400, 20, 16, true, true},
        {R"({"MouseMoveSpoilInterval": 25, "MouseMoveSpoilMs": 7})", 86400, 20, 7, true, true},
        {R"({"MouseMoveSpoilInterval": 0, "MouseMoveSpoilMs": 0})", 86400, 0, 0, true, true},
        {R"({"CrashRecovery": 0, "AutoReconnect": 1})", 86400, 0, 10, false, true},
        {R"({"CrashRecovery": true, "AutoReconnect": false})", 86400, 0, 10, false, true},
        {R"({"EnableSuspendResume": 1, "SuspendResumeAllowed": 0})", 86400, 0, 10, true, false},
    };
    for (const Case& c : cases) {
        INFO(c.json);
        Settings(c.json);
        const DesktopSettings s = ReadDesktopSettings();
        CHECK(s.autoTimeout == c.autoTimeout);
        CHECK(s.mouseMoveSpoilInterval == c.interval);
        CHECK(s.mouseMoveSpoilMs == c.period);
        // Either of CrashRecovery and AutoReconnect being off is enough to turn reconnecting off,
        // whether it is written as 0 or as false.
        CHECK(s.autoReconnect == c.autoReconnect);
        CHECK(s.suspendAllowed == c.suspendAllowed);
    }
    Settings(R"({"EnableUDP": 1, "UdpKeepAliveInterval": 7, "DSCPValue": 40, "PromptWhenDone": 0})");
    const DesktopSettings s = ReadDesktopSettings();
    CHECK(s.enableUdp);
    CHECK(s.udpKeepAliveSeconds == 7);
    // No QoS value is set, so the DSCP value decides: 40 lies in the band from 33 to 160, which is
    // type 3.
    CHECK(s.trafficType == 3);
    CHECK(s.promptWhenDone0);
    CHECK_FALSE(s.promptWhenDone2);
    SettingsResetForTest();
}

TEST_CASE("the session socket's traffic class from the QoS and DSCP values") {
    struct Case {
        int32_t qos, clientDscp, dscp, type;
    };
    // The rows sit on the edges of the DSCP bands: 32 is still type 1, 33 and 160 are type 3, and
    // 161 is type 5. Zero and negative values give 0. With the client's own value set, a DSCP of
    // 200 gives 1 instead of 5.
    const Case cases[] = {
        {0, 0, 0, 0},   {0, 0, 32, 1}, {0, 0, 33, 3},  {0, 0, 160, 3},
        {0, 0, 161, 5}, {0, 0, -4, 0}, {0, 1, 200, 1},  // the client's own DSCP value wins
        {4, 0, 161, 4},                                 // a QoS value is the traffic type itself
    };
    for (const Case& c : cases) {
        INFO(c.qos << " " << c.clientDscp << " " << c.dscp);
        CHECK(QosTrafficType(c.qos, c.clientDscp, c.dscp) == c.type);
    }
}

TEST_CASE("close settings") {
    struct Case {
        const char* json;
        bool closeWarn;
        int32_t action;
        bool trace, utf8;
    };
    // TraceInitOn is enough by itself, but an explicit Trace of 0 overrides it. DesktopTextFormat
    // 1 turns the UTF-8 clipboard off, which is on by default.
    const Case cases[] = {
        {"{}", true, 0, false, true},
        {R"({"CloseWarn": 0, "ActionOnClose": 2, "TraceInitOn": 1})", false, 2, true, true},
        {R"({"TraceInitOn": 1, "Trace": 0, "DesktopTextFormat": 1})", true, 0, false, false},
    };
    for (const Case& c : cases) {
        INFO(c.json);
        Settings(c.json);
        const CloseSettings s = readCloseSettings();
        CHECK(s.closeWarn == c.closeWarn);
        CHECK(s.actionOnClose == c.action);
        CHECK(s.traceAtConnect == c.trace);
        CHECK(s.utf8Clipboard == c.utf8);
    }
    SettingsResetForTest();
}

TEST_CASE("the last active window passes over tiny, hidden, off-screen and desktop-sized windows") {
    // Each step offers a window to what the steps before kept; a 1920 x 1080 primary screen.
    int a = 0, b = 0, c = 0;
    struct Step {
        const char* name;
        void* window;
        int32_t rect[4];
        bool visible;
        uint32_t ms;
        // The rectangles are left, top, right, bottom, so {10, 10, 400, 24} is 14 pixels high and
        // the small window is 139 wide. That one is taken only once 250 ms have passed since the
        // kept window was offered at 5000; the refusal at 5249 does not restart the wait. A window
        // covering the primary screen is refused only while another is kept, and the same size at
        // x = 1920 is accepted.
        void* kept;
    } steps[] = {
        {"a null window", nullptr, {0, 0, 400, 300}, true, 1000, nullptr},
        {"a window wholly at negative coordinates", &a, {-32000, -32000, -31840, -31972}, true, 1000, nullptr},
        {"a covering window while none is kept", &a, {0, 0, 1920, 1080}, true, 1000, &a},
        {"14 pixels high", &b, {10, 10, 400, 24}, true, 5000, &a},
        {"hidden", &b, {10, 10, 400, 300}, false, 5000, &a},
        {"a normal window", &b, {10, 10, 400, 300}, true, 5000, &b},
        {"a small window 249 ms later", &c, {10, 10, 149, 300}, true, 5249, &b},
        {"the small window 250 ms later", &c, {10, 10, 149, 300}, true, 5250, &c},
        {"a window covering the primary screen", &a, {0, 0, 1920, 1080}, true, 9000, &c},
        {"the same size elsewhere", &a, {1920, 0, 3840, 1080}, true, 9000, &a},
    };
    LastActiveWindow last;
    for (const Step& s : steps) {
        INFO(s.name);
        // A refused window leaves the kept one in place, so each row's result depends on all the
        // rows above it.
        last.offer(s.window, s.rect, s.visible, s.ms, 1920, 1080);
        CHECK(last.window == s.kept);
    }
    last.forget();
    CHECK(last.window == nullptr);
}

TEST_CASE("an unanswered timer ping is sent again only after more than 20 seconds") {
    TimerPing ping;
    const double ticksPerMs = 10;
    // Starts above zero because sent == 0 means that no ping is outstanding.
    int64_t now = 1000;
    std::vector<int> sentAt;
    // Ticks every 5 seconds for a minute, never answered.
    for (int second = 0; second <= 60; second += 5, now += 5000 * 10)
        if (ping.tick(now)) sentAt.push_back(second);
    // At second 20 exactly 20 seconds have passed, which is not more than 20, so the second ping
    // waits for the tick at 25. That one restarts the wait and the third goes out at 50.
    CHECK(sentAt == std::vector<int>{0, 25, 50});

    // Answered 120 ms after sending: the next tick sends again.
    ping.answer(ping.sent + 1200, ticksPerMs);
    // Going back to 0 is what lets the next tick send at once instead of waiting out the 20
    // seconds. The delay is 1200 ticks at 10 per millisecond, so 120 ms.
    CHECK(ping.sent == 0);
    CHECK(ping.delayMs == Approx(120));
    CHECK(ping.maxDelayMs == Approx(120));
    CHECK(ping.tick(now));
    // An answer stamped before the ping counts as no delay; the maximum stays.
    ping.answer(ping.sent - 50, ticksPerMs);
    CHECK(ping.delayMs == 0);
    CHECK(ping.maxDelayMs == Approx(120));
    // An answer without a ping outstanding changes nothing.
    ping.answer(now + 99999, ticksPerMs);
    CHECK(ping.delayMs == 0);
}

namespace {

// Records what the close policy asks for and answers as the case says.
struct RecordingActions : CloseActions {
    // In the close dialog 34026 means Suspend, but in the terminate dialog it is the answer that
    // confirms terminating. In all three questions 2 means Cancel.
    int32_t confirmAnswer = 1, closeDialogAnswer = 1, terminateAnswer = 34026;
    std::string typed = "typed", connector, defaultDescription = "default";
    std::vector<std::string> calls;

    void publishVirtualDesktops() override { calls.push_back("publish"); }
    void setCloseInProgress(bool on) override { calls.push_back(on ? "closing on" : "closing off"); }
    // This call and the other empty overrides are left out of the record, so the expected strings
    // need not mention them.
    void bringMainWindowToFront() override {}
    int32_t confirm(uint32_t textId) override {
        calls.push_back("confirm " + std::to_string(textId));
        return confirmAnswer;
    }
    int32_t runCloseDialog(int32_t dialogId, std::string* description) override {
        calls.push_back("close dialog " + std::to_string(dialogId));
        // The description is written only for Suspend, so after any other answer the caller's
        // string stays as it was.
        if (closeDialogAnswer == 34026) *description = typed;
        return closeDialogAnswer;
    }
    int32_t runTerminateDialog(int32_t dialogId) override {
        calls.push_back("terminate dialog " + std::to_string(dialogId));
        return terminateAnswer;
    }
    void closeCancelled() override { calls.push_back("cancelled"); }
    void setSuspendInProgress() override {}
    void suspendNow(const std::string& description) override { calls.push_back("suspend " + description); }
    void showSuspendDialog(const std::string& description) override {
        calls.push_back("suspend dialog " + description);
    }
    void stopErrorReports() override {}
    void terminateNow() override { calls.push_back("terminate"); }
    void sendLastWindowCloseCancelled() override { calls.push_back("request 30"); }
    void setBusyOrClosing() override { calls.push_back("busy"); }
    std::string connectorDescription() override { return connector; }
    std::string defaultSuspendDescription() override { return defaultDescription; }
};

// Turns a recorded list into one comparable string: "publish", "close dialog 826", "suspend typed"
// becomes "close dialog 826; suspend typed". Since "publish" is dropped here, its place as the
// first call is checked separately.
std::string Joined(const std::vector<std::string>& calls) {
    std::string out;
    for (const std::string& c : calls) {
        if (c == "publish" || c == "busy") continue;  // in every path
        out += (out.empty() ? "" : "; ") + c;
    }
    return out;
}

}  // namespace

TEST_CASE("the close policy: what each close asks and does") {
    struct Case {
        const char* name;
        CloseInputs in;
        int32_t confirmAnswer, closeDialogAnswer, terminateAnswer;
        int32_t result;
        const char* calls;
    };
    CloseInputs base;
    // Each row changes a fresh copy of the default inputs, so it differs from the plain close only
    // in what its lambda sets.
    auto with = [&](auto change) {
        CloseInputs in = base;
        change(in);
        return in;
    };
    // The three numbers after the inputs are the answers to the confirmation, the close dialog and
    // the terminate dialog; where a question is not asked, its answer has no effect. The fourth is
    // the result: 1 for terminated, 2 for cancelled, 34026 for suspended. The dialog id follows
    // from the inputs: 826 normally, 106 without sign-out, 34400 or 34300 when shared, and 827 or
    // 34302 with action 2.
    const Case cases[] = {
        {"close warn off, suspend not allowed: terminates without a question",
         with([](CloseInputs& i) { i.closeWarn = false, i.suspendAllowed = false; }), 1, 1, 1, 1, "terminate"},
        {"close warn on: the close dialog; Suspend suspends with the typed description", base, 1, 34026, 1, 34026,
         "close dialog 826; suspend typed"},
        {"close dialog Terminate terminates", base, 1, 1, 1, 1, "close dialog 826; terminate"},
        {"close dialog Cancel: nothing is sent", base, 1, 2, 1, 2, "close dialog 826; cancelled"},
        {"no sign-out: dialog 106", with([](CloseInputs& i) { i.windowsHostSignOut = false; }), 1, 2, 1, 2,
         "close dialog 106; cancelled"},
        {"shared with others: 34400, collaborative 34300", with([](CloseInputs& i) { i.participants = 3; }), 1, 2, 1, 2,
         "close dialog 34400; cancelled"},
        {"collaborative sharing", with([](CloseInputs& i) { i.participants = 2, i.collaborative = true; }), 1, 2, 1, 2,
         "close dialog 34300; cancelled"},
        {"action on close 2: the terminate confirmation instead of the close dialog",
         with([](CloseInputs& i) { i.actionOnClose = 2; }), 1, 1, 34026, 1, "terminate dialog 827; terminate"},
        {"its Cancel with ActionOnLastWindowClosed confirm sends request 30",
         with([](CloseInputs& i) { i.actionOnClose = 2, i.confirmLastWindowClosed = true; }), 1, 1, 2, 2,
         "terminate dialog 827; request 30"},
        {"its Cancel otherwise sends nothing", with([](CloseInputs& i) { i.actionOnClose = 2; }), 1, 1, 2, 2,
         "terminate dialog 827"},
        {"with participants the shared confirmation 34302",
         with([](CloseInputs& i) { i.actionOnClose = 2, i.participants = 2, i.windowsHostSignOut = false; }), 1, 1,
         34026, 1, "terminate dialog 34302; terminate"},
        {"SuspendOnExit suspends at once with the connector's description",
         with([](CloseInputs& i) { i.suspendOnExit = true; }), 1, 1, 1, 34026, "suspend from connector"},
        {"SuspendOnExit, close warn on and action 1: the suspend dialog",
         with([](CloseInputs& i) { i.suspendOnExit = true, i.actionOnClose = 1; }), 1, 1, 1, 34026,
         "suspend dialog from connector"},
        {"a server close never suspends", with([](CloseInputs& i) { i.suspendOnExit = true, i.serverClose = true; }), 1,
         1, 1, 1, "close dialog 826; terminate"},
        {"a joined session asks 34188 and never offers Suspend", with([](CloseInputs& i) { i.joined = true; }), 1, 1, 1,
         1, "confirm 34188; terminate"},
        {"a joined session's suspend request asks as well",
         with([](CloseInputs& i) { i.joined = true, i.suspendRequested = true; }), 2, 1, 1, 2,
         "confirm 34188; cancelled"},
        {"suspend not allowed: 313 is asked", with([](CloseInputs& i) { i.suspendAllowed = false; }), 1, 1, 1, 1,
         "confirm 313; terminate"},
        {"native windows: the close-in-progress flags around the question",
         with([](CloseInputs& i) { i.windowMode = 1; }), 1, 2, 1, 2,
         "closing on; close dialog 826; closing off; cancelled"},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        RecordingActions actions;
        actions.confirmAnswer = c.confirmAnswer;
        actions.closeDialogAnswer = c.closeDialogAnswer;
        actions.terminateAnswer = c.terminateAnswer;
        // Set in every row, so the "suspend typed" row also shows that a typed description is
        // preferred to the connector's.
        actions.connector = "from connector";
        CHECK(DecideClose(c.in, actions) == c.result);
        CHECK(Joined(actions.calls) == c.calls);
        // The virtual desktops are published before any question is asked, and so also when the
        // close is then cancelled.
        CHECK(actions.calls.front() == "publish");
    }
    // The description falls back to the connector's, then to the default one.
    RecordingActions actions;
    // With nothing typed and the connector's text left empty, the default description is the only
    // one remaining.
    actions.closeDialogAnswer = 34026;
    actions.typed = "";
    DecideClose(base, actions);
    CHECK(Joined(actions.calls) == "close dialog 826; suspend default");
    // The windows-direct start method always uses the two-button-free close dialogs.
    CloseInputs direct = with([](CloseInputs& i) { i.participants = 5, i.windowsDirect = true; });
    // Without windowsDirect, several participants lead to dialog 34400, as in the table above.
    CHECK(CloseDialogId(direct) == 826);
}

TEST_CASE("the session log buffer keeps lines until the writer exists, then sends them first") {
    DesktopLogBuffer buffer;
    // A null sender means that there is no writer yet, so the line is kept. A missing newline is
    // added, while "two\n" below does not get a second one.
    buffer.log("one", 3, nullptr);
    buffer.log("two\n", 4, nullptr);
    CHECK(buffer.pending() == "one\ntwo\n");
    std::vector<std::string> sent;
    auto send = [&](const std::string& line) { sent.push_back(line); };
    buffer.log("three\n", 6, send);
    // The kept lines go out as one string in a single call, followed by the new line in a call of
    // its own.
    CHECK(sent == std::vector<std::string>{"one\ntwo\n", "three\n"});
    CHECK(buffer.pending().empty());

    // A sender that logs does not re-enter: its own line is dropped.
    sent.clear();
    // A named std::function, captured by reference, lets the sender pass itself on to the inner
    // call. If re-entry were let through, the two would call each other without end.
    std::function<void(const std::string&)> reentrant = [&](const std::string& line) {
        sent.push_back(line);
        buffer.log("inner\n", 6, reentrant);
    };
    buffer.log("outer\n", 6, reentrant);
    CHECK(sent == std::vector<std::string>{"outer\n"});

    // Threads appending at once lose nothing.
    buffer.clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) buffer.log("x", 1, nullptr);
        });
    for (std::thread& t : threads) t.join();
    // 4 threads log 500 lines each, and every "x" is stored with an added newline, so 4000 bytes
    // are expected. The threads are joined first, so nothing is still being appended when the size
    // is read.
    CHECK(buffer.pending().size() == 4 * 500 * 2);
}

TEST_CASE("session titles expand their patterns") {
    Texts texts;
    Settings("{}");
    SessionTitle t = buildSessionTitleFields(kDefaultTitlePattern, "host.example", "10.0.0.5", "target", "10.9.9.9", 12,
                                             false, "ann", "ann@example", "xterm", "");
    // A newly built title asks for a refresh, so its first text gets shown.
    CHECK(t.refresh);
    CHECK(t.description == "xterm");  // an empty description takes the X application
    struct Case {
        const char* pattern;
        const char* expanded;
    };
    // "@q" has no meaning of its own and gives just its letter. "@h" and "@H" both give the target
    // here, which the SendProxyHostnameToDesktop setting below changes for "@h".
    const Case cases[] = {
        {kDefaultTitlePattern, "[Not Secure] host.example:12 - xterm - ann"},
        {"@A @I @N @#", "10.0.0.5 10.9.9.9 host.example :12"},
        {"@h|@H", "target|target"},
        {"@m @E @q", "ann@example xterm q"},
        {"100@@ off@", "100@ off"},  // "@@" gives "@"; a single "@" at the end is dropped
        {"", ""},
    };
    for (const Case& c : cases) {
        INFO(c.pattern);
        CHECK(t.expand(c.pattern) == c.expanded);
    }
    t.secure = true;
    // Only the text of "@s" disappears. The space after it belongs to the pattern, so the title
    // now begins with a space.
    CHECK(t.expand(kDefaultTitlePattern) == " host.example:12 - xterm - ann");  // "@s" gives nothing

    Settings(R"({"SendProxyHostnameToDesktop": 0})");
    // expand() reads the settings on each call, so the title already built follows the change.
    // With the value 0, "@h" falls back from the target to the host.
    CHECK(t.expand("@h @i") == "host.example 10.0.0.5");
    Settings(R"({"SendProxyHostnameToDesktop": 1, "StartMethod": "windowsdirect"})");
    t.desktopHost = "desk";
    // With the windowsdirect start method and the value 1, "@h" takes the desktop host and not the
    // target.
    CHECK(t.expand("@h") == "desk");

    Settings(R"({"ToolbarTitle": "@x on @n"})");
    t.pattern = "@u";
    t.updateToolbarTitle("App");
    // The window title is the expanded pattern with " - App" added, while the toolbar title comes
    // from its own setting and does not get the application's name.
    CHECK(t.windowTitle == "ann - App");
    CHECK(t.toolbarTitle == "xterm on host.example");
    SettingsResetForTest();
}

TEST_CASE("the window-title pattern and the default suspend description") {
    Texts texts;
    // A missing, empty or non-string title and the patterns "@z" and "@Z" all fall back to the
    // default pattern.
    for (const char* json : {"{}", R"({"CustomTitle": ""})", R"({"CustomTitle": "@z"})", R"({"CustomTitle": "@Z"})",
                             R"({"CustomTitle": 5})"}) {
        INFO(json);
        Settings(json);
        CHECK(WindowTitlePattern() == kDefaultTitlePattern);
    }
    Settings(R"({"CustomTitle": "@x"})");
    CHECK(WindowTitlePattern() == "@x");
    CHECK_FALSE(isCustomTitleHidden());

    SessionTitle t = buildSessionTitleFields("", "host", "1.2.3.4", "", "", 3, true, "", "", "xterm", "");
    struct Case {
        const char* settings;
        const char* target;
        const char* description;
    };
    // The target is shown after an arrow, written as its three UTF-8 bytes, only if it adds
    // something: not when it is empty, "[Multiple]" or the host itself, nor with the windowsapp
    // start method. A DefaultSuspendDescription replaces the whole text, so "@x@#" gives "xterm"
    // and ":3".
    const Case cases[] = {
        {"{}", "", "xterm on host:3"},
        {"{}", "other", "xterm \xE2\x86\x92 other on host:3"},
        {"{}", "[Multiple]", "xterm on host:3"},
        {"{}", "host", "xterm on host:3"},
        {R"({"StartMethod": "windowsapp"})", "other", "xterm on host:3"},
        {R"({"DefaultSuspendDescription": "@x@#"})", "other", "xterm:3"},
    };
    for (const Case& c : cases) {
        INFO(c.settings << " " << c.target);
        Settings(c.settings);
        t.targetHost = c.target;
        CHECK(t.defaultSuspendDescription() == c.description);
    }
    SettingsResetForTest();
}

TEST_CASE("the connected server joins the remembered servers once") {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/kvlc-swr-XXXXXX";
    REQUIRE(mkdtemp(folder));
    SetSettingsDirectory((std::string(folder) + "/").c_str());
    // Entries that are not strings are listed as "?", so one left behind would show up in the
    // comparison. The array points into the document held by store, which must stay alive until
    // the loop is done.
    auto list = [] {
        std::vector<std::string> out;
        SettingsDocument store = SettingsStore();
        const cJSON* array = store ? cJSON_GetObjectItem(store.get(), "SWRHostname") : nullptr;
        if (array && cJSON_IsArray(array))
            for (const cJSON* item = array->child; item; item = item->next)
                out.push_back(cJSON_IsString(item) ? item->valuestring : "?");
        return out;
    };
    const std::string file = std::string(folder) + "/settings.jcfg";
    Settings(R"({"SWRHostname": "not an array"})");
    updateSWRHostname("a.example");
    // A value of the wrong type is replaced by a new array that holds just this server.
    CHECK(list() == std::vector<std::string>{"a.example"});
    Settings(R"({"SWRHostname": ["x", "", 5, "y"]})");
    updateSWRHostname("a.example");
    // Adding a server also drops the empty string and the number 5; the valid names keep their
    // order and the new one goes last.
    CHECK(list() == std::vector<std::string>{"x", "y", "a.example"});
    // Already there: no write and no file save.
    unlink(file.c_str());
    updateSWRHostname("y");
    // The file was deleted just before the call, so any save would have brought it back.
    CHECK(access(file.c_str(), F_OK) != 0);
    CHECK(list() == std::vector<std::string>{"x", "y", "a.example"});
    SettingsResetForTest();
    // rmdir removes only an empty folder, so the file has to go first.
    unlink(file.c_str());
    rmdir(folder);
}

TEST_CASE("the successor's command line and environment") {
    LaunchStateRecord state;
    state.autoTimeout = 600;
    struct Case {
        const char* commandLine;
        const char* autoServer;
        const char* result;
    };
    // The options are appended in a fixed order, with -autoserver last and only when a server is
    // given. In the second row the old timeout 5 and reason 0 must be gone; otherwise each restart
    // would add another set of options.
    const Case cases[] = {
        {"kvlc.exe -server s:1 -cookie c", "",
         "kvlc.exe -server s:1 -cookie c -resume env -autotimeout 600 -NetworkDisconnectedReason 2"},
        // An earlier restart's part is cut before the new one is appended.
        {"kvlc.exe -server s:1 -resume env -autotimeout 5 -NetworkDisconnectedReason 0", "",
         "kvlc.exe -server s:1 -resume env -autotimeout 600 -NetworkDisconnectedReason 2"},
        {"kvlc.exe -server s:1", "backup:2",
         "kvlc.exe -server s:1 -resume env -autotimeout 600 -NetworkDisconnectedReason 2 -autoserver backup:2"},
    };
    for (const Case& c : cases) {
        INFO(c.commandLine);
        state.commandLine = c.commandLine;
        state.autoServer = c.autoServer;
        state.resumeToken = "secret-token";
        const std::string line = ResumeCommandLine(state, 2);
        CHECK(line == c.result);
        // The command line carries only the word "env" after -resume; the token itself must not
        // appear in it.
        CHECK(line.find("secret-token") == std::string::npos);
    }
    state.launchId = "L1";
    state.sessionLockTimeout = 30;
    state.hostText = "host";
    state.displayNumber = 7;
    const std::vector<std::string> environment = ResumeEnvironment(state, "App");
    // The entries are checked by position, so their order counts as well as their number. Entry 6
    // joins the title, the host text and the display number: "App - host:7".
    REQUIRE(environment.size() == 8);
    CHECK(environment[0] == "SESSIONLAUNCH=L1");
    CHECK(environment[3] == "SESSIONLOCKTIMEOUT=30");
    CHECK(environment[6] == "KVLTITLE=App - host:7");
}

TEST_CASE("a settings update: the title pattern and the suspend description") {
    Texts texts;
    SessionTitle t = buildSessionTitleFields("@u", "host", "1.2.3.4", "", "", 3, true, "", "", "xterm", "");
    // Building the title sets this flag, so it is cleared here for applySettings to set again.
    t.refresh = false;
    struct Case {
        const char* settings;
        const char* current;
        const char* pattern;
        const char* description;
    };
    // Without the setting the current description stays. An empty one is replaced by the default
    // description, and so is a number when there is no current text either. A missing CustomTitle
    // brings back the default pattern in place of "@u".
    const Case cases[] = {
        {"{}", "mine", kDefaultTitlePattern, "mine"},
        {R"({"CustomTitle": "@x", "SuspendDescription": "theirs"})", "mine", "@x", "theirs"},
        {R"({"SuspendDescription": ""})", "mine", kDefaultTitlePattern, "xterm on host:3"},
        {R"({"SuspendDescription": 5})", "", kDefaultTitlePattern, "xterm on host:3"},
    };
    for (const Case& c : cases) {
        INFO(c.settings);
        Settings(c.settings);
        CHECK(t.applySettings(c.current) == c.description);
        CHECK(t.pattern == c.pattern);
        CHECK(t.refresh);
    }
    SettingsResetForTest();
}

TEST_CASE("the toolbar's caption texts take at most 255 bytes, never half a character") {
    Texts texts;
    SessionTitle t = buildSessionTitleFields("@x", "host", "", "", "", 0, true, "", "", "", "");
    struct Case {
        std::string title;
        std::string shown;
    };
    // 254 bytes leave room for one more, but the arrow takes three. Filling up to 255 would keep
    // only its first byte and break the UTF-8, so the text ends at 254.
    const std::string e254(254, 'e');
    const Case cases[] = {
        {"short", "short"},
        {std::string(300, 'a'), std::string(255, 'a')},
        {e254 + "\xE2\x86\x92" + "z", e254},  // the arrow would be cut after its first byte
        {std::string(255, 'b'), std::string(255, 'b')},
    };
    for (const Case& c : cases) {
        INFO(c.title.size());
        // The toolbar pattern is "@x", which expands to this field, so the row's title arrives
        // unchanged at the point where it is cut.
        t.xApplication = c.title;
        Settings(R"({"ToolbarTitle": "@x"})");
        t.updateToolbarTitle("App");
        CHECK(MainWindowToolbarText[0] == c.shown);
        CHECK(MainWindowToolbarText[1] == c.shown);
    }
    // An empty toolbar title leaves the texts as they were.
    t.xApplication = "";
    t.updateToolbarTitle("App");
    // The 255 letters come from the last row of the table, so this check depends on that row
    // staying last.
    CHECK(MainWindowToolbarText[0] == std::string(255, 'b'));
    SettingsResetForTest();
}
