// The launch's command line, server text and connection record; the network start-up of the launch.
#include <catch2/catch.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/network/SocketAddress.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelSocksDB.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/ZelException.h"
#include "protocol/session/SessionServices.h"
#include "shell/AppResources.h"
#include "shell/LaunchCommandLine.h"
#include "shell/LaunchNetwork.h"
#include "shell/MessageBoxes.h"

namespace {

// The boxes the parser showed, answered with OK.
std::vector<BoxQuestion> g_boxes;
// Answers OK at once, so the parser carries on behind the box and the test can inspect what was
// asked afterwards.
int32_t RecordBox(const BoxQuestion& question) {
    g_boxes.push_back(question);
    return BOX_OK;
}

// Installs the recorder for one scope. The destructor removes it even when a failed REQUIRE leaves
// the test by an exception, so later cases do not write to g_boxes.
struct BoxRecorder {
    BoxRecorder() {
        g_boxes.clear();
        SetBoxAnswerer(RecordBox);
    }
    ~BoxRecorder() { SetBoxAnswerer(nullptr); }
};

// Splits a whole line by calling the tokenizer until it returns an empty token. The tokenizer
// writes into its text, so it gets a copy, with the terminator included.
std::vector<std::string> Tokens(const char* text) {
    std::vector<char> copy(text, text + strlen(text) + 1);
    char* cursor = copy.data();
    std::vector<std::string> tokens;
    // An empty token is the only end mark, so an empty quoted token stops the loop as well.
    for (std::string token = nextCommandLineToken(cursor); !token.empty(); token = nextCommandLineToken(cursor))
        tokens.push_back(token);
    return tokens;
}

// Answers for a single id, so the text in the exception proves which string was asked for.
std::string UsageText(uint32_t id) { return id == 124 ? "usage text" : ""; }

}  // namespace

TEST_CASE("command-line tokens: blanks separate, a leading quote groups to the next quote") {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"  a\tb  ", {"a", "b"}},
        {"-server \"my host:1\" -cookie x", {"-server", "my host:1", "-cookie", "x"}},
        {"a\"b c\"d", {"a\"b", "c\"d"}},                        // quotes inside a token are ordinary
        {"C:\\dir\\kvlc.exe -x", {"C:\\dir\\kvlc.exe", "-x"}},  // backslashes stay
        {"\"a b\"c", {"a b", "c"}},                             // the closing quote ends the token
        {"x \"\" y", {"x"}},                                    // an empty quoted token ends the line
    };
    for (const Case& c : cases) {
        INFO(c.text);
        CHECK(Tokens(c.text) == c.tokens);
    }
    // The closing quote is overwritten with a blank and the cursor left on it.
    char line[] = "\"q t\"rest";
    char* cursor = line;
    CHECK(nextCommandLineToken(cursor) == "q t");
    // In the line, the opening quote is at index 0 and the closing one at 4. The blank now at 4 is
    // skipped by the next call, which is how "rest" becomes a token of its own.
    CHECK(cursor == line + 4);
    CHECK(line[4] == ' ');
    CHECK(nextCommandLineToken(cursor) == "rest");
}

TEST_CASE("a quote that is not closed throws the usage text") {
    StringTableSource source;
    source.utf8 = UsageText;
    SetStringTableSource(source);
    // The second text fails on its third step: "-server" comes back as a normal token first, so
    // the error arises in the middle of a line.
    for (const char* text : {"\"unclosed", "-server \"a"}) {
        INFO(text);
        std::vector<char> copy(text, text + strlen(text) + 1);
        char* cursor = copy.data();
        try {
            while (!nextCommandLineToken(cursor).empty()) {
            }
            // Reached when the text ran out without an exception. FAIL throws Catch's own type,
            // which the handler below does not catch.
            FAIL("no exception");
        } catch (const ZelException& e) {
            CHECK(std::string(e.message()) == "usage text");
        }
    }
    // BuildLaunchingInfo lets the tokenizer's exception through; its caller has to handle it.
    CHECK_THROWS_AS(BuildLaunchingInfo("kvlc.exe -cookie \"x"), ZelException);
    // Puts an empty source back, so later cases do not get the usage text.
    SetStringTableSource(StringTableSource());
}

TEST_CASE("launch options fill the launch information") {
    BoxRecorder boxes;
    // A value that the command line does not contain, so the 2 checked below can come just from
    // the parser.
    LaunchDisconnectReason = 7;
    bool any = false;
    // Mixes what a real line may hold: a quoted program path, a quoted value with ";" and "=", a
    // "/" option among "-" options, and values containing ":" and "/" that must not be split.
    const MorvLaunchingInfo info = BuildLaunchingInfo(
        "\"C:\\Program Files\\kvlc.exe\" -server host.example:6000 -cookie \"node=1;token=t\" "
        "-url https://example/launch -helpurl h /lang deu -join J1 -certfp AB:CD -username alice -autotimeout 90 "
        "-NetworkDisconnectedReason 2 -autoserver backup:1",
        &any);
    CHECK(any);
    CHECK(g_boxes.empty());
    CHECK(info.server == "host.example:6000");
    CHECK(info.cookie == "node=1;token=t");
    CHECK(info.url == "https://example/launch");
    CHECK(info.helpUrl == "h");
    CHECK(info.lang == "deu");
    CHECK(info.join == "J1");
    CHECK_FALSE(info.resume);
    CHECK(info.certfp == "AB:CD");
    CHECK(info.userName == "alice");
    CHECK(info.autoTimeout == 90);
    CHECK(info.autoServer == "backup:1");
    CHECK(LaunchDisconnectReason == 2);
    CHECK(LaunchHasConnectionParams(info));

    // A new launch starts from nothing: the reason is 0 when the option is absent.
    const MorvLaunchingInfo empty = BuildLaunchingInfo("kvlc-stray-word", &any);
    // The word contains a dash but does not start with one, so it is no option. It still counts as
    // a token, which is what the flag reports.
    CHECK(any);
    CHECK(LaunchDisconnectReason == 0);
    CHECK(empty.server.empty());
    CHECK(empty.autoTimeout == 0);
    CHECK_FALSE(LaunchHasConnectionParams(empty));
    // No token at all: the entry ends the process.
    BuildLaunchingInfo("   ", &any);
    CHECK_FALSE(any);
}

TEST_CASE("option edge cases") {
    BoxRecorder boxes;
    SECTION("names are compared without regard to case, after - or /") {
        const MorvLaunchingInfo info = BuildLaunchingInfo("kvlc /SERVER a -networkdisconnectedreason 3 -CertFP x");
        CHECK(info.server == "a");
        CHECK(info.certfp == "x");
        CHECK(LaunchDisconnectReason == 3);
        CHECK(g_boxes.empty());
    }
    SECTION("resume wins over join in either order; both set the viewer and resume flags") {
        // These flags belong to the process, not to the returned record, so they are cleared
        // before the parse and again at the end of the section.
        SharedSessionViewer.store(false);
        LaunchJoinedSession.store(false);
        SessionControlValue.store(0);
        FullScreenState.resume = 0;
        // The first token is parsed like the others; without a program name in front, an option
        // there still counts.
        CHECK(BuildLaunchingInfo("-join J -resume R").join == "R");
        const MorvLaunchingInfo info = BuildLaunchingInfo("-resume R -join J");
        // There is one id field for both options. It holds the id of -resume when both are given,
        // and the resume flag tells the two meanings apart.
        CHECK(info.join == "R");
        CHECK(info.resume);
        CHECK(SharedSessionViewer.load());
        CHECK(LaunchJoinedSession.load());
        CHECK(SessionControlValue.load() == 1);
        CHECK(FullScreenState.resume == 1);
        CHECK(FullScreenState.resumeWindowMode == 1);
        SharedSessionViewer.store(false);
        LaunchJoinedSession.store(false);
        SessionControlValue.store(0);
        FullScreenState.resume = FullScreenState.resumeWindowMode = 0;
    }
    SECTION("the last of a repeated option wins") { CHECK(BuildLaunchingInfo("-server a -server b").server == "b"); }
    // Taking the value unseen is what makes a negative number possible. "-x" becomes the cookie
    // and is not reported as an unknown option.
    SECTION("an option takes the next token even when it looks like an option") {
        const MorvLaunchingInfo info = BuildLaunchingInfo("-autotimeout -5 -cookie -x");
        CHECK(info.autoTimeout == -5);
        CHECK(info.cookie == "-x");
    }
    SECTION("an unknown option is told in a box and takes no value") {
        // "stray" is not eaten by the unknown option. It is read as a token of its own and, having
        // no dash or slash, dropped without a box, so two boxes remain for -unknown and /what.
        const MorvLaunchingInfo info = BuildLaunchingInfo("-unknown stray -cookie c /what");
        CHECK(info.cookie == "c");
        REQUIRE(g_boxes.size() == 2);
        CHECK(g_boxes[0].text == "Invalid Command Line Arguments.\nWrong argument: -unknown");
        CHECK(g_boxes[0].caption == "KVL");
        CHECK(g_boxes[0].flags == 0x2000);  // task-modal, OK, no icon
        CHECK(g_boxes[1].text == "Invalid Command Line Arguments.\nWrong argument: /what");
        // A lone dash names no option either.
        BuildLaunchingInfo("- -server a");
        // One more than the two above: the dash is reported, and -server behind it raises no box.
        CHECK(g_boxes.size() == 3);
    }
    SECTION("a missing value is told and stored empty") {
        // The line ends after -server, so the tokenizer returns an empty token in place of a
        // value.
        MorvLaunchingInfo info = BuildLaunchingInfo("-cookie a -server");
        CHECK(info.server.empty());
        // An empty quoted value looks the same to the option as a missing one. It is used up as
        // the value, however, and does not end the line: -server behind it is still read.
        info = BuildLaunchingInfo("-cookie \"\" -server s");
        CHECK(info.cookie.empty());
        CHECK(info.server == "s");
        // One box from each of the two lines above.
        REQUIRE(g_boxes.size() == 2);
        for (const BoxQuestion& box : g_boxes) {
            CHECK(box.text == "Missing Command Line Argument parameters");
            CHECK(box.caption == "KVL");
        }
    }
    SECTION("a quoted value keeps its blanks") {
        // The tokenizer strips the quotes and returns the name as one token, so the option itself
        // needs no care for blanks.
        CHECK(BuildLaunchingInfo("-username \"Ann Lee\" -lang fra").userName == "Ann Lee");
    }
    SECTION("numbers: leading digits, clamped, 0 when none") {
        CHECK(BuildLaunchingInfo("-autotimeout 12abc").autoTimeout == 12);
        CHECK(BuildLaunchingInfo("-autotimeout abc").autoTimeout == 0);
        // The number does not fit 32 bits; it stops at the limit and does not wrap to some
        // unrelated timeout.
        CHECK(BuildLaunchingInfo("-autotimeout 99999999999").autoTimeout == INT32_MAX);
        CHECK(BuildLaunchingInfo("-autotimeout -99999999999").autoTimeout == INT32_MIN);
    }
}

TEST_CASE("the developer's proxy takes the place of the command line up to the server's value") {
    struct Case {
        const char* commandLine;
        const char* result;
    };
    // Everything through the server's value goes, the program name included. In the first row
    // "kvlc.exe -server real:1" is replaced and " -cookie c" is kept behind the new text.
    const Case cases[] = {
        {"kvlc.exe -server real:1 -cookie c", "my -server mine:2 -cookie c"},
        {"kvlc.exe -cookie c", "my -server mine:2"},       // no "-server ": the value alone
        {"kvlc.exe -server real:1", "my -server mine:2"},  // nothing after the server's value
    };
    for (const Case& c : cases) {
        INFO(c.commandLine);
        CHECK(ConnectToMyProxyCommandLine("my -server mine:2", c.commandLine) == c.result);
    }
}

TEST_CASE("answer lists answer boxes and dialogs by their ids") {
    BoxQuestion box;
    box.flags = 0x4 | 0x100;  // Yes/No, second button default
    BoxQuestion dialog;
    // With a dialog id the question is matched by that number; without one it is matched as "box".
    dialog.dialogId = 106;
    dialog.defaultButton = 34026;
    struct Case {
        const char* list;
        int32_t box, dialog;
    };
    // A list holds key=answer entries separated by commas. The key is a dialog id, "box", or "*"
    // for both kinds. A named entry beats "*" wherever it stands: "106=1,*=2" and "*=2,106=1" both
    // give the dialog 1 and the box 2. A question that no entry matches gets its default button.
    const Case cases[] = {
        {"default", BOX_NO, 34026},      {"box=6", BOX_YES, 34026},         {"106=2,box=default", BOX_NO, BOX_CANCEL},
        {"*=1", BOX_OK, BOX_OK},         {"106=1,*=2", BOX_CANCEL, BOX_OK}, {"*=2,106=1", BOX_CANCEL, BOX_OK},
        {"106=nonsense", BOX_NO, 34026},  // an answer that is no button: the default
    };
    for (const Case& c : cases) {
        INFO(c.list);
        CHECK(AnswerFromList(c.list, box) == c.box);
        CHECK(AnswerFromList(c.list, dialog) == c.dialog);
    }
    struct Default {
        uint32_t flags;
        int32_t button;
    };
    // The low digit picks the set of buttons, 0x100 and 0x200 the second or third as default.
    // 0x101 is OK/Cancel with the second, so Cancel; 0x203 is Yes/No/Cancel with the third, also
    // Cancel. An icon bit such as 0x40 changes nothing.
    for (const Default& d :
         {Default{0x0, BOX_OK}, Default{0x1, BOX_OK}, Default{0x101, BOX_CANCEL}, Default{0x3, BOX_YES},
          Default{0x203, BOX_CANCEL}, Default{0x5, BOX_RETRY}, Default{0x2, BOX_ABORT}, Default{0x40, BOX_OK}}) {
        INFO(d.flags);
        CHECK(DefaultBoxButton(d.flags) == d.button);
    }
}

TEST_CASE("a box without answerer or system box is logged and answers 0") {
    SetBoxAnswerer(nullptr);
    SetMessageBoxShower(nullptr);
    // 0 is not the id of a button, so a caller can tell this from a real answer such as OK, which
    // is 1.
    CHECK(ShowMessageBox(nullptr, "text", "caption", 0) == 0);
}

TEST_CASE("server texts split into host and port") {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // Without a port, or with nothing after the colon, 5510 applies. Ports run from 1 to 65535, so
    // 0 and 65536 are refused. "000000443" is refused although its value would fit. Brackets are
    // needed to give an IPv6 address a port, and they must be closed and not empty.
    const Case cases[] = {
        {"example.org", true, "example.org", 5510},
        {"example.org:443", true, "example.org", 443},
        {"example.org:", true, "example.org", 5510},
        {"10.0.0.1:65535", true, "10.0.0.1", 65535},
        {"[::1]:6000", true, "::1", 6000},
        {"[fe80::1]", true, "fe80::1", 5510},
        {"fe80::1", true, "fe80::1", 5510},  // several ":" without brackets: an address alone
        {"example.org:0", false, "", 0},
        {"example.org:65536", false, "", 0},
        {"example.org:12x", false, "", 0},
        {"example.org:-1", false, "", 0},
        {"example.org:000000443", false, "", 0},
        {":5510", false, "", 0},
        {"", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[]:1", false, "", 0},
    };
    for (const Case& c : cases) {
        INFO(c.text);
        // Preset so that a refused text can be seen to leave the caller's host alone.
        std::string host = "unchanged";
        uint16_t port = 1;
        REQUIRE(SplitServerText(c.text, &host, &port) == c.ok);
        if (c.ok) {
            CHECK(host == c.host);
            CHECK(port == c.port);
        } else {
            CHECK(host == "unchanged");
        }
    }
}

TEST_CASE("the connection record turns reverse lookups off for a server given by number") {
    MorvConnectParamsData record;
    REQUIRE(record.assign("127.0.0.1:7000"));
    CHECK(record.hostName == "127.0.0.1");
    CHECK(record.port == 7000);
    // Switched on first, so that finding it off below shows that resolve changed it.
    SetReverseLookup(true);
    CHECK(record.resolve());
    CHECK(record.numericAddress == "127.0.0.1");
    CHECK_FALSE(ReverseLookupEnabled());
    CHECK(record.connInfo().hostName == "127.0.0.1");
    CHECK(record.connInfo().port() == 7000);

    REQUIRE(record.assign("[::1]"));
    // An IPv6 address counts as a number too; the brackets are already gone at this point.
    CHECK(record.resolve());
    CHECK_FALSE(ReverseLookupEnabled());

    REQUIRE(record.assign("localhost"));
    CHECK(record.resolve());
    // The switch was left off by the numeric servers above. Resolving a name turns it back on, so
    // the setting always follows the last server resolved here.
    CHECK(ReverseLookupEnabled());

    SetReverseLookup(false);
    // The .invalid domain is reserved and never resolves, which makes the failure dependable
    // without a network.
    REQUIRE(record.assign("no-such-host.invalid"));
    CHECK_FALSE(record.resolve());
    // The address of localhost from the previous resolve must not survive, or a caller could
    // connect to the wrong server.
    CHECK(record.numericAddress.empty());
    CHECK(ReverseLookupEnabled());
    SetReverseLookup(true);
}

TEST_CASE("the launch's proxy variable fills the proxy chain") {
    struct Discovery {
        static bool Finds(const char* url, std::string* proxy) {
            if (std::string(url) != "https://second:1") return false;
            *proxy = "http://sysproxy:3128";
            return true;
        }
        static bool None(const char*, std::string*) { return false; }
    };
    MorvLaunchingInfo info;
    info.server = "solo:1";
    LaunchEnvironment environment;
    environment.proxyCredentials = "user:secret";
    SetLaunchProxyCredentials("");

    // The chain is shared by the process, so it is emptied before each parse; hops from an earlier
    // one would spoil the counts.
    ResetProxyList();
    environment.proxy = "http://p1:8080";
    parseLaunchCommandLine(&info, environment, Discovery::None);
    CHECK(g_proxyChain.firstProxyHost == "p1");
    CHECK(g_proxyChain.firstProxyPort == 8080);
    CHECK(info.server == "solo:1");  // one server: no probe
    CHECK(LaunchProxyCredentials() == "user:secret");

    // "direct://" applies neither the chain nor the credentials.
    SetLaunchProxyCredentials("");
    ResetProxyList();
    environment.proxy = "direct://";
    parseLaunchCommandLine(&info, environment, Discovery::None);
    // Port 0 in the first hop means that no proxy is set.
    CHECK(g_proxyChain.firstProxyPort == 0);
    CHECK(LaunchProxyCredentials().empty());

    // "system://": the system's proxy of the first candidate that has one, then the rest of the
    // value; without one the rest alone, its leading comma dropped.
    ResetProxyList();
    info.server = "second:1";
    environment.proxy = "system://";
    parseLaunchCommandLine(&info, environment, Discovery::Finds);
    CHECK(g_proxyChain.hopCount == 1);
    CHECK(g_proxyChain.firstProxyHost == "sysproxy");
    CHECK(g_proxyChain.firstProxyPort == 3128);

    ResetProxyList();
    environment.proxy = "system://,http://hop2:8080";
    parseLaunchCommandLine(&info, environment, Discovery::Finds);
    CHECK(g_proxyChain.hopCount == 2);
    CHECK(g_proxyChain.firstProxyHost == "sysproxy");

    ResetProxyList();
    // The variable still holds the value with hop2 from the step before. The lookup finds nothing
    // this time, so hop2 moves up to be the first and only hop.
    parseLaunchCommandLine(&info, environment, Discovery::None);
    CHECK(g_proxyChain.hopCount == 1);
    CHECK(g_proxyChain.firstProxyHost == "hop2");

    ResetProxyList();
    environment.proxy = "system://";
    // Nothing is found and nothing follows, so the chain stays empty and the connection is direct.
    parseLaunchCommandLine(&info, environment, Discovery::None);
    CHECK(g_proxyChain.firstProxyPort == 0);
    SetLaunchProxyCredentials("");
    ResetProxyList();
}

TEST_CASE("the SOCKS routing file is looked for in the program's folder") {
    // A folder without a closing separator gets "/" before the file name; the one below ends in a
    // backslash and gets none.
    loadSocksConfig("/nonexistent-folder");
    REQUIRE(g_socksDB);
    CHECK(g_socksDB->path == "/nonexistent-folder/socks.cfg");
    loadSocksConfig("C:\\Program Files\\kvlc\\");
    // The second load has replaced the first database, as the new path shows.
    REQUIRE(g_socksDB);
    CHECK(g_socksDB->path == "C:\\Program Files\\kvlc\\socks.cfg");
    // A missing file is no failure: no rules, direct connections.
    CHECK(g_socksDB->route("anything") == nullptr);
    LoadSocksConfig(nullptr);
}
