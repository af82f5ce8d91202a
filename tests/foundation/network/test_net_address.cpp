/*
 * Checks how socket addresses are parsed, chosen from resolver answers, formatted and cached by
 * name. Hand-built addrinfo lists go through choose() to ChooseResolvedAddress, so the order of
 * answers is fixed without a real resolver. The cache cases plug in a counting lookup and a clock
 * moved by hand, which makes hits, misses and eviction visible as numbers. The reverse lookup
 * switch, the cache and its hooks are shared by the whole process, so cases that change them put
 * them back at the end.
 */
#include <catch2/catch.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "foundation/network/SocketAddress.h"

namespace {

// A resolver answer built by hand: a list of IPv4/IPv6 results in a given order.
struct FakeResults {
    // infos[i] points into addrs[i] and at infos[i + 1]. Both vectors get their full size before
    // any pointer is taken; growing them later, or copying the object, would leave pointers to the
    // wrong storage.
    std::vector<addrinfo> infos;
    std::vector<sockaddr_storage> addrs;
    explicit FakeResults(const std::vector<std::string>& texts, const char* canon = nullptr) {
        infos.resize(texts.size());
        addrs.resize(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            addrinfo& ai = infos[i];
            memset(&ai, 0, sizeof ai);
            if (texts[i].find(':') != std::string::npos) {
                auto* s6 = reinterpret_cast<sockaddr_in6*>(&addrs[i]);
                s6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, texts[i].c_str(), &s6->sin6_addr);
                ai.ai_family = AF_INET6;
            } else {
                auto* s4 = reinterpret_cast<sockaddr_in*>(&addrs[i]);
                s4->sin_family = AF_INET;
                inet_pton(AF_INET, texts[i].c_str(), &s4->sin_addr);
                ai.ai_family = AF_INET;
            }
            ai.ai_addr = reinterpret_cast<sockaddr*>(&addrs[i]);
            ai.ai_next = i + 1 < texts.size() ? &infos[i + 1] : nullptr;
        }
        // Only the first entry carries the canonical name, as in a getaddrinfo answer. The text is
        // borrowed and must outlive this object.
        if (!infos.empty()) infos[0].ai_canonname = const_cast<char*>(canon);
    }
    const addrinfo* head() const { return infos.empty() ? nullptr : &infos[0]; }
};

std::string choose(const FakeResults& r, const char* host, std::string* name, int* family) {
    uint8_t addr[16] = {255, 255, 255, 255};
    uint32_t scope = 0;
    *family = AF_INET;
    // Cleared so that a name left by an earlier call cannot satisfy a check.
    name->clear();
    ChooseResolvedAddress(r.head(), host, family, addr, &scope, name);
    char buf[64];
    inet_ntop(*family, addr, buf, sizeof buf);
    return buf;
}

int g_lookups = 0;
bool countingLookup(int family, const uint8_t* address, uint32_t, std::string* name) {
    ++g_lookups;
    if (family == AF_INET && address[3] == 7) {
        *name = "seven.example";
        return true;
    }
    return false;
}

// Moved only by the tests, so entries age without waiting.
time_t g_now = 1000;
time_t fakeClock() { return g_now; }

}  // namespace

TEST_CASE("host text with a port is split when asked", "[address]") {
    struct Case {
        const char* text;
        uint16_t given;
        bool parse;
        const char* host;
        uint16_t port;
    };
    // An empty port after the colon falls back to the given one, and 70000 keeps its low 16 bits,
    // 4464. IPv6 hosts keep their brackets in the numeric text.
    const Case cases[] = {
        {"127.0.0.1:8080", 5510, true, "127.0.0.1", 8080},
        {"127.0.0.1:", 5510, true, "127.0.0.1", 5510},
        {"127.0.0.1", 5510, true, "127.0.0.1", 5510},
        {"127.0.0.1:70000", 1, true, "127.0.0.1", 70000 & 0xFFFF},
        {"127.0.0.1", 1080, false, "127.0.0.1", 1080},
        {"[::1]:8443", 5510, true, "[::1]", 8443},
        {"[::1]", 5510, false, "[::1]", 5510},
    };
    SetReverseLookup(false);
    for (const Case& c : cases) {
        SocketAddress a(c.text, c.given, c.parse);
        CAPTURE(c.text);
        CHECK(a.isValid());
        CHECK(a.toNumericString(false) == c.host);
        CHECK(a.portNumber() == c.port);
    }
    // Reached even when a check fails, since CHECK, unlike REQUIRE, lets the case go on.
    SetReverseLookup(true);
}

TEST_CASE("resolver answers prefer the first usable IPv4 address", "[address]") {
    std::string name;
    int family;
    CHECK(choose(FakeResults({"::1", "10.0.0.1"}), "h", &name, &family) == "10.0.0.1");
    CHECK(family == AF_INET);
    CHECK(choose(FakeResults({"10.0.0.2", "2001:db8::1"}), "h", &name, &family) == "10.0.0.2");
    CHECK(choose(FakeResults({"0.0.0.0", "255.255.255.255", "10.0.0.3"}), "h", &name, &family) == "10.0.0.3");
    // IPv6 only: the last one wins and no name is given.
    CHECK(choose(FakeResults({"2001:db8::1", "2001:db8::2"}), "h", &name, &family) == "2001:db8::2");
    CHECK(family == AF_INET6);
    CHECK(name.empty());
    // Only 0.0.0.0: nothing usable, the address stays none.
    CHECK(choose(FakeResults({"0.0.0.0"}), "h", &name, &family) == "255.255.255.255");
}

TEST_CASE("the canonical name is used only when it looks like a domain name", "[address]") {
    struct Case {
        const char* canon;
        const char* expect;
    };
    // A name without a dot, with a colon, or with a numeric last part gives way to the host passed
    // in; "x.1" shows that a dot alone is not enough.
    const Case cases[] = {{"node.example.com", "node.example.com"},
                          {"nodot", "given"},
                          {"1.2.3.4", "given"},
                          {"a.b:c", "given"},
                          {nullptr, "given"},
                          {"x.1", "given"}};
    for (const Case& c : cases) {
        std::string name;
        int family;
        choose(FakeResults({"10.0.0.1"}, c.canon), "given", &name, &family);
        CHECK(name == c.expect);
    }
}

TEST_CASE("formatting of addresses", "[address]") {
    SetReverseLookup(false);
    SocketAddress invalid(nullptr, 80);
    CHECK_FALSE(invalid.isValid());
    CHECK(invalid.toString(true).empty());

    SocketAddress v4("127.0.0.1", 5510);
    CHECK(v4.toNumericString(true) == "127.0.0.1:5510");

    SocketAddress v6;
    uint8_t a6[16];
    inet_pton(AF_INET6, "2001:db8::5", a6);
    v6.setAddress(AF_INET6, a6, 0);
    v6.setPortNumber(443);
    CHECK(v6.isValid());
    CHECK(v6.toNumericString(true) == "[2001:db8::5]:443");
    // With reverse lookup off, toString gives the same text as the numeric form.
    CHECK(v6.toString(true) == "[2001:db8::5]:443");
    // An all-zero IPv6 address is not valid; another family never is.
    uint8_t zero[16] = {};
    v6.setAddress(AF_INET6, zero, 0);
    CHECK_FALSE(v6.isValid());
    v6.family = 99;
    CHECK_FALSE(v6.isValid());
    CHECK(v6.toNumericString(true).empty());
    SetReverseLookup(true);
}

TEST_CASE("setAddress forgets the host text only when the address changes", "[address]") {
    SocketAddress a("127.0.0.1", 1);
    a.host = "named";
    a.hostKnown = true;
    uint8_t same[4] = {127, 0, 0, 1}, other[4] = {127, 0, 0, 2};
    a.setAddress(AF_INET, same, 0);
    CHECK(a.host == "named");
    a.setAddress(AF_INET, other, 0);
    CHECK(a.host.empty());
    CHECK_FALSE(a.hostKnown);
    CHECK(a.portNumber() == 1);
}

TEST_CASE("name cache: reverse lookups, negative entries and least recently used", "[address][cache]") {
    DnsCacheReset();
    DnsCacheSetReverseLookup(countingLookup);
    DnsCacheSetClock(fakeClock);
    g_lookups = 0;
    g_now = 1000;

    uint8_t seven[4] = {10, 0, 0, 7}, eight[4] = {10, 0, 0, 8};
    CHECK(DnsCacheLookup(AF_INET, seven, 0) == "seven.example");
    CHECK(DnsCacheLookup(AF_INET, seven, 0) == "seven.example");
    CHECK(DnsCacheLookup(AF_INET, eight, 0).empty());
    CHECK(DnsCacheLookup(AF_INET, eight, 0).empty());
    // Four requests cost two lookups, one for each address.
    CHECK(g_lookups == 2);  // the failure is remembered

    // toString finds the name through the cache when the switch is on, never when it is off.
    SocketAddress byNumber;
    byNumber.setAddress(AF_INET, seven, 0);
    byNumber.setPortNumber(9);
    SetReverseLookup(false);
    CHECK(byNumber.toString(true) == "10.0.0.7:9");
    SetReverseLookup(true);
    CHECK(byNumber.toString(true) == "seven.example:9");

    // Fill the table: entries 0 and 1 exist; store 8 more at later times, then touch entry 0.
    for (int i = 0; i < 8; ++i) {
        // Later times make these eight entries newer than the first two, which were last used at
        // 1000.
        g_now = 2000 + i;
        uint8_t a[4] = {10, 1, 0, static_cast<uint8_t>(i)};
        DnsCacheStore(AF_INET, a, 0, ("n" + std::to_string(i)).c_str());
    }
    // Using .7 at 3000 leaves .8, last used at 1000, as the oldest of the ten entries.
    g_now = 3000;
    CHECK(DnsCacheLookup(AF_INET, seven, 0) == "seven.example");
    // The eleventh address replaces the least recently used entry: the negative one for .8.
    uint8_t eleventh[4] = {10, 2, 0, 1};
    DnsCacheStore(AF_INET, eleventh, 0, "eleven");
    // Counting restarts here, so zero proves that both names below come from the table.
    g_lookups = 0;
    CHECK(DnsCacheLookup(AF_INET, eleventh, 0) == "eleven");
    CHECK(DnsCacheLookup(AF_INET, seven, 0) == "seven.example");
    CHECK(g_lookups == 0);
    CHECK(DnsCacheLookup(AF_INET, eight, 0).empty());
    CHECK(g_lookups == 1);  // .8 was evicted and looked up again

    // The fakes and the stored names would otherwise carry over into later cases.
    DnsCacheSetReverseLookup(nullptr);
    DnsCacheSetClock(nullptr);
    DnsCacheReset();
}

TEST_CASE("IPv4 and IPv6 entries of the cache compare the whole address", "[address][cache]") {
    DnsCacheReset();
    DnsCacheSetReverseLookup(countingLookup);
    uint8_t v6[16];
    inet_pton(AF_INET6, "2001:db8::7", v6);
    DnsCacheStore(AF_INET6, v6, 3, "six.example");
    CHECK(DnsCacheLookup(AF_INET6, v6, 0) == "six.example");  // the scope is not compared
    // Only the last of the 16 bytes changes, so a comparison of a shorter prefix would wrongly
    // find "six.example".
    v6[15] = 8;
    g_lookups = 0;
    CHECK(DnsCacheLookup(AF_INET6, v6, 0).empty());
    CHECK(g_lookups == 1);
    DnsCacheSetReverseLookup(nullptr);
    DnsCacheReset();
}

TEST_CASE("localhost resolves through the system resolver", "[address]") {
    SocketAddress a("localhost", 7, false);
    CHECK(a.isValid());
    // Expects the IPv4 loopback address, so the machine's resolver must give one for localhost.
    CHECK(a.toNumericString(true) == "127.0.0.1:7");
    SocketAddress none("", 7);
    CHECK_FALSE(none.isValid());
    CHECK(a.setHostIPv4("127.0.0.1") == "127.0.0.1");
    // A null text returns an empty string and also discards the valid address held before.
    CHECK(a.setHostIPv4(nullptr).empty());
    CHECK_FALSE(a.isValid());
}
