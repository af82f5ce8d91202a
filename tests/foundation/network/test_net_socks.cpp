/*
 * Exercises SOCKS routing from the pattern matcher up to the process-wide database. The ZelSocksDB
 * cases write a rules file into a temporary folder, set its modification time by hand and call
 * reloadIfChanged(), which compares that time with the stored fileTime to decide whether to read.
 * After a read, route() gives the server list whose pattern fits a host, or null. Failures are
 * observed as the codes of thrown exceptions.
 */
#include <catch2/catch.hpp>

#include <sys/stat.h>
#include <utime.h>

#include "NetTestPeers.h"
#include "foundation/network/ZelSocksDB.h"
#include "foundation/util/FileOpen.h"

#include "../Thrown.h"

namespace {

// Sets access and modification time to the same whole second, so a file looks older or newer at
// once and no test has to sleep. Call it after WriteFile, because writing stamps the file with the
// current time.
void setMtime(const std::string& path, time_t t) {
    utimbuf times{t, t};
    utime(path.c_str(), &times);
}

// The code a reload throws; -1 when it returned.
int codeOf(ZelSocksDB& db) {
    return ThrownCode([&] { db.reloadIfChanged(); });
}

}  // namespace

TEST_CASE("SOCKS pattern matching", "[socks]") {
    struct Case {
        const char* pattern;
        const char* host;
        bool match;
    };
    // A leading "!" inverts the rest: "!*.corp.example" matches corp.example because
    // "*.corp.example" does not. Matching covers the whole host and respects case. A star may
    // stand for nothing, so "a*b*c" matches abc, but "ab*ab" rejects ab because the two literal
    // parts may not share characters.
    const Case cases[] = {
        {"*.corp.example", "node.corp.example", true},
        {"*.corp.example", "a.b.corp.example", true},
        {"*.corp.example", "corp.example", false},
        {"!*.corp.example", "corp.example", true},
        {"!*.corp.example", "node.corp.example", false},
        {"node*", "node17.example", true},
        {"node*", "xnode", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "acb", false},
        {"a**b", "ab", true},
        {"ab*ab", "ab", false},
        {"ab*ab", "abab", true},
        {"*", "anything", true},
        {"*", "", true},
        {"exact.host", "exact.host", true},
        {"exact.host", "Exact.host", false},
        {"*mid*", "xxmidyy", true},
        {"*mid*", "xxmiyy", false},
        {"host ", "host", false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.pattern, c.host);
        CHECK(SocksPatternMatch(c.pattern, c.host) == c.match);
    }
    // Null on either side is a mismatch, even for "*", which does match an empty host.
    CHECK_FALSE(SocksPatternMatch(nullptr, "x"));
    CHECK_FALSE(SocksPatternMatch("*", nullptr));
}

TEST_CASE("SOCKS comment lines", "[socks]") {
    CHECK(IsSocksCommentLine(""));
    CHECK(IsSocksCommentLine(" \t\r\n\v\f"));
    CHECK(IsSocksCommentLine("   # note"));
    CHECK_FALSE(IsSocksCommentLine(" a=b"));
}

TEST_CASE("routing file: rules, servers, reload on a newer time only", "[socks]") {
    TempFolder dir;
    std::string path = dir.file("socks.cfg");
    // Three of the six lines are rules. The last one also has a tab before the address and ends in
    // CR LF, and neither may end up in the server address.
    WriteFile(path,
              "# routing\n\n   \n*.corp.example=127.0.0.1 127.0.0.2:1081\n"
              "direct.example =127.0.0.3\nnode*=\t127.0.0.4:9000\r\n");
    setMtime(path, 1000000);
    ZelSocksDB db(path.c_str());
    db.reloadIfChanged();
    REQUIRE(db.rules.size() == 3);
    const ZelSocksList* r = db.route("a.corp.example");
    REQUIRE(r);
    REQUIRE(r->servers.size() == 2);
    // An address without a port gets 1080.
    CHECK(r->servers[0].portNumber() == 1080);
    CHECK(r->servers[1].portNumber() == 1081);
    CHECK(r->describe() == "[127.0.0.1:1080] -> [127.0.0.2:1081] -> *.corp.example");
    CHECK(db.route("direct.example") == nullptr);  // the blank before "=" belongs to the pattern
    CHECK(db.route("direct.example ") == db.rules[1]);
    CHECK(db.route("node5")->servers[0].portNumber() == 9000);
    CHECK(db.route("other") == nullptr);

    // A newer file replaces the rules; an older time does not.
    WriteFile(path, "*=127.0.0.9\n");
    // 999000 lies below the stored 1000000, so the new content stays unread and the three old
    // rules remain. With 1000500 the same content is read and leaves one rule.
    setMtime(path, 999000);
    db.reloadIfChanged();
    CHECK(db.rules.size() == 3);
    setMtime(path, 1000500);
    db.reloadIfChanged();
    REQUIRE(db.rules.size() == 1);
    CHECK(db.route("other")->servers[0].toNumericString(true) == "127.0.0.9:1080");
    // With no servers there is no chain to describe, so not even the pattern is printed.
    CHECK(ZelSocksList("p").describe().empty());
}

TEST_CASE("routing file failures", "[socks]") {
    TempFolder dir;
    std::string path = dir.file("socks.cfg");
    ZelSocksDB missing(path.c_str());
    missing.reloadIfChanged();  // a missing file changes nothing
    CHECK(missing.rules.empty());
    // Calling load() directly skips the tolerance of reloadIfChanged(): here the missing file
    // throws.
    const auto e = Thrown([&] { missing.load(); });
    REQUIRE(e);
    CHECK(e->code() == 6);
    CHECK(e->line() == 66);

    WriteFile(path, "ok=127.0.0.1\nno equals sign here\n");
    setMtime(path, 2000);
    ZelSocksDB bad(path.c_str());
    CHECK(codeOf(bad) == 6);
    // The valid first line is not kept when a later line fails; a file gives all its rules or
    // none.
    CHECK(bad.rules.empty());
    // The time is recorded although the parse failed. Otherwise each further call would read the
    // same bad file and throw again.
    CHECK(bad.fileTime == 2000);
    CHECK(codeOf(bad) == -1);  // not read again until it changes

    WriteFile(path, "x=host.invalid\n");
    setMtime(path, 3000);
    ZelSocksDB unresolved(path.c_str());
    // A server name that does not resolve fails the load, just as a syntax error does.
    CHECK(codeOf(unresolved) == 6);

    // A newer file that cannot be opened drops the rules it replaces, with code 6.
    WriteFile(path, "*=127.0.0.1\n");
    setMtime(path, 5000);
    ZelSocksDB replaced(path.c_str());
    replaced.reloadIfChanged();
    REQUIRE(replaced.rules.size() == 1);
    setMtime(path, 6000);
    // The file keeps its readable newer time and only the opening fails, so the reload gets past
    // the time check and then cannot read.
    SetFileOpener([](const char*, const char*) -> FILE* { return nullptr; });
    const int code = codeOf(replaced);
    SetFileOpener(nullptr);
    CHECK(code == 6);
    CHECK(replaced.rules.empty());
    CHECK(replaced.route("any.host") == nullptr);
    CHECK(replaced.fileTime == 6000);

    // Only comments: no rules.
    WriteFile(path, "# nothing\n\n");
    // 4000 is older than the times used above, but this is a new database with no earlier load to
    // compare with.
    setMtime(path, 4000);
    ZelSocksDB empty(path.c_str());
    empty.reloadIfChanged();
    CHECK(empty.rules.empty());
}

TEST_CASE("long lines are read in pieces", "[socks]") {
    TempFolder dir;
    std::string path = dir.file("socks.cfg");
    // 1100 characters of pattern: the first 1023 form one piece without "=", which is an error.
    WriteFile(path, std::string(1100, 'a') + "=127.0.0.1\n");
    ZelSocksDB db(path.c_str());
    CHECK(codeOf(db) == 6);
}

TEST_CASE("LoadSocksConfig makes or drops the process-wide database", "[socks]") {
    // The path does not exist, yet a database is made, with fileTime still 0. Passing null drops
    // it again, so no routing is left behind for later tests in the process.
    LoadSocksConfig("/nonexistent/socks.cfg");
    REQUIRE(g_socksDB);
    CHECK(g_socksDB->fileTime == 0);
    LoadSocksConfig(nullptr);
    CHECK(g_socksDB == nullptr);
}
