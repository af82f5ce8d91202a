// The launch's command line, server text and connection record; the network start-up of the launch.
#include <catch2/catch.hpp>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/network/SocketAddress.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelSocksDB.h"
#include "protocol/session/SessionServices.h"
#include "shell/LaunchCommandLine.h"
#include "shell/LaunchNetwork.h"

TEST_CASE("command lines split into words as Windows programs split them") {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"  a\tb  ", {"a", "b"}},
        {"-server \"my host:1\" -cookie x", {"-server", "my host:1", "-cookie", "x"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\"", {""}},
        {"a\\\\\"b c\"", {"a\\b c"}},                  // 2 backslashes + quote: one backslash, quote groups
        {"a\\\"b", {"a\"b"}},                          // 1 backslash + quote: a literal quote
        {"C:\\dir\\kvlc.exe", {"C:\\dir\\kvlc.exe"}},  // backslashes not before a quote stay
        {"\"a \"\"q\"\" b\"", {"a \"q\" b"}},
        {"\"unclosed text", {"unclosed text"}},
    };
    for (const Case& c : cases) {
        INFO(c.text);
        CHECK(SplitCommandLine(c.text) == c.words);
    }
}

TEST_CASE("the program name is cut off the process command line") {
    CHECK(CommandLineArguments("kvlc.exe -server a") == "-server a");
    CHECK(CommandLineArguments("\"C:\\Program Files\\kvlc.exe\" -server a") == "-server a");
    CHECK(CommandLineArguments("  /work/build/kvlc.exe.so   /server b") == "/server b");
    CHECK(CommandLineArguments("kvlc.exe") == "");
    CHECK(CommandLineArguments("") == "");
}

TEST_CASE("launch options fill the launch information") {
    LaunchDisconnectReason = 7;
    const MorvLaunchingInfo info = BuildLaunchingInfo(
        "-server host.example:6000 -cookie \"node=1;token=t\" -url https://example/launch -helpurl h "
        "/lang deu -join J1 -certfp AB:CD -username alice -autotimeout 90 -NetworkDisconnectedReason 2 "
        "-autoserver backup:1");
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
    const MorvLaunchingInfo empty = BuildLaunchingInfo("kvlc-stray-word");
    CHECK(LaunchDisconnectReason == 0);
    CHECK(empty.server.empty());
    CHECK(empty.autoTimeout == 0);
    CHECK_FALSE(LaunchHasConnectionParams(empty));
}

TEST_CASE("option edge cases") {
    SECTION("names are compared without regard to case") {
        const MorvLaunchingInfo info = BuildLaunchingInfo("-SERVER a -networkdisconnectedreason 3 -CertFP x");
        CHECK(info.server == "a");
        CHECK(info.certfp == "x");
        CHECK(LaunchDisconnectReason == 3);
    }
    SECTION("resume replaces the join text in either order") {
        CHECK(BuildLaunchingInfo("-join J -resume R").join == "R");
        const MorvLaunchingInfo info = BuildLaunchingInfo("-resume R -join J");
        CHECK(info.join == "R");
        CHECK(info.resume);
    }
    SECTION("the last of a repeated option wins") { CHECK(BuildLaunchingInfo("-server a -server b").server == "b"); }
    SECTION("an option takes the next word even when it looks like an option") {
        const MorvLaunchingInfo info = BuildLaunchingInfo("-autotimeout -5 -cookie -x");
        CHECK(info.autoTimeout == -5);
        CHECK(info.cookie == "-x");
    }
    SECTION("an unknown option is skipped with its value") {
        const MorvLaunchingInfo info = BuildLaunchingInfo("-unknown -server -cookie c");
        CHECK(info.server.empty());
        CHECK(info.cookie == "c");
    }
    SECTION("an option at the end has an empty value") {
        CHECK(BuildLaunchingInfo("-cookie a -server").server.empty());
    }
    SECTION("numbers: leading digits, clamped, 0 when none") {
        CHECK(BuildLaunchingInfo("-autotimeout 12abc").autoTimeout == 12);
        CHECK(BuildLaunchingInfo("-autotimeout abc").autoTimeout == 0);
        CHECK(BuildLaunchingInfo("-autotimeout 99999999999").autoTimeout == INT32_MAX);
        CHECK(BuildLaunchingInfo("-autotimeout -99999999999").autoTimeout == INT32_MIN);
    }
    SECTION("a lone dash or slash is not an option") { CHECK(BuildLaunchingInfo("- -server a").server == "a"); }
}

TEST_CASE("server texts split into host and port") {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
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
    SetReverseLookup(true);
    CHECK(record.resolve());
    CHECK(record.numericAddress == "127.0.0.1");
    CHECK_FALSE(ReverseLookupEnabled());
    CHECK(record.connInfo().hostName == "127.0.0.1");
    CHECK(record.connInfo().port() == 7000);

    REQUIRE(record.assign("[::1]"));
    CHECK(record.resolve());
    CHECK_FALSE(ReverseLookupEnabled());

    REQUIRE(record.assign("localhost"));
    CHECK(record.resolve());
    CHECK(ReverseLookupEnabled());

    SetReverseLookup(false);
    REQUIRE(record.assign("no-such-host.invalid"));
    CHECK_FALSE(record.resolve());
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
    ResetProxyList();
    parseLaunchCommandLine(&info, "http://p1:8080", Discovery::None);
    CHECK(g_proxyChain.firstProxyHost == "p1");
    CHECK(g_proxyChain.firstProxyPort == 8080);
    CHECK(info.server == "solo:1");  // one server: no probe

    ResetProxyList();
    parseLaunchCommandLine(&info, "direct://", Discovery::None);
    CHECK(g_proxyChain.firstProxyPort == 0);

    // "system://": the first candidate the system names a proxy for.
    ResetProxyList();
    info.server = "second:1";
    parseLaunchCommandLine(&info, "system://", Discovery::Finds);
    CHECK(g_proxyChain.firstProxyHost == "sysproxy");
    CHECK(g_proxyChain.firstProxyPort == 3128);

    ResetProxyList();
    parseLaunchCommandLine(&info, "system://", Discovery::None);
    CHECK(g_proxyChain.firstProxyPort == 0);
    ResetProxyList();
}

TEST_CASE("the SOCKS routing file is looked for in the program's folder") {
    loadSocksConfig("/nonexistent-folder");
    REQUIRE(g_socksDB);
    CHECK(g_socksDB->path == "/nonexistent-folder/socks.cfg");
    loadSocksConfig("C:\\Program Files\\kvlc\\");
    REQUIRE(g_socksDB);
    CHECK(g_socksDB->path == "C:\\Program Files\\kvlc\\socks.cfg");
    // A missing file is no failure: no rules, direct connections.
    CHECK(g_socksDB->route("anything") == nullptr);
    LoadSocksConfig(nullptr);
}
