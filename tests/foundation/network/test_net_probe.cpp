/*
 * Checks how proxy settings are read and how a comma-separated list of candidate servers is
 * narrowed down to the one that answers. The first cases compare strings in and strings out; the
 * later ones open loopback listeners, refused ports and proxies and then call ProbeServerList,
 * which rewrites the list in place and returns whether a candidate won. The proxy chain, the probe
 * time limits and the credential prompt outlive a test case, so the cases that change them reset
 * the chain before use and restore the limits and the prompt at the end.
 */
#include <catch2/catch.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "NetTestPeers.h"
#include "foundation/network/ServerProbe.h"
#include "foundation/network/ZelSocket.h"

namespace {

std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST_CASE("proxy bypass entries", "[probe]") {
    struct Case {
        const char* entry;
        const char* host;
        bool match;
    };
    // A port on the host is ignored and blanks inside the entry are dropped. The dot in
    // "*.corp.example" has to match, so the bare "corp.example" fails, while "host*" accepts
    // "host" because a star may stand for nothing. The pieces between stars must come in order:
    // "acb" has no c after its b.
    const Case cases[] = {
        {"*.corp.example", "a.corp.example", true},
        {"*.corp.example", "a.corp.example:8080", true},
        {"*.corp.example", "corp.example", false},
        {"exact.host", "exact.host", true},
        {"exact.host", "exact.host.more", false},
        {"exact.host", "exact", false},
        {"10.0.?.1", "10.0.5.1", true},
        {"10.*", "10.1.2.3", true},
        {" *. corp.example ", "x.corp.example", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "acb", false},
        {"*", "anything", true},
        {"host*", "host", true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.entry, c.host);
        CHECK(ProxyBypassMatch(c.entry, c.host) == c.match);
    }
    // Entries are separated by semicolons and one match is enough; here the second entry decides
    // both results.
    CHECK(ProxyBypassListMatches("<local>;*.corp.example", "x.corp.example"));
    CHECK_FALSE(ProxyBypassListMatches("<local>;*.corp.example", "example.org"));
}

TEST_CASE("system proxy answers", "[probe]") {
    // The scheme goes, and so does the rest from the first slash or hash sign on; a port stays
    // with the host.
    CHECK(ProxyUrlHost("https://node.example:5510/path?x") == "node.example:5510");
    CHECK(ProxyUrlHost("https://node.example#frag") == "node.example");
    // An answer without a scheme takes that of the destination URL, one with its own scheme keeps
    // it, and just the first of several semicolon-separated proxies counts. With no scheme on
    // either side none is added.
    CHECK(ProxyAnswerFromSystem("https://node", "proxy:3128") == "https://proxy:3128");
    CHECK(ProxyAnswerFromSystem("https://node", "http://proxy:3128/") == "http://proxy:3128");
    CHECK(ProxyAnswerFromSystem("https://node", "proxy:3128;other:80") == "https://proxy:3128");
    CHECK(ProxyAnswerFromSystem("node", "proxy:3128") == "proxy:3128");
    std::string answer;
    // A plain host:port setting applies to the destination as it stands. In a per-scheme list the
    // key is compared without regard to case, and the chosen value gains the scheme and loses its
    // trailing slash.
    CHECK(ProxyFromManualSetting("https://node", "proxy:3128", &answer));
    CHECK(answer == "proxy:3128");
    CHECK(ProxyFromManualSetting("https://node", "http=p1:80;HTTPS=p2:443/", &answer));
    CHECK(answer == "https://p2:443");
    // No usable proxy results from a list without an entry for the scheme, from an empty setting
    // or from a value without a port.
    CHECK_FALSE(ProxyFromManualSetting("https://node", "ftp=p3:21", &answer));
    CHECK_FALSE(ProxyFromManualSetting("https://node", "", &answer));
    CHECK_FALSE(ProxyFromManualSetting("https://node", "noport", &answer));
}

TEST_CASE("probing candidate servers directly", "[probe]") {
    ResetProxyList();
    // Catch runs the test case from the top for each section, so the shorter limits are set again
    // each time. They keep the sections that wait for refused ports quick.
    SetProbeTimeLimits(1500, 4000);

    SECTION("a single server is left alone") {
        std::string list = "only:5510";
        CHECK_FALSE(ProbeServerList(&list, "fallback"));
        CHECK(list == "only:5510");
    }

    SECTION("a refused candidate fails; the one that answers wins") {
        int pa;
        // Port 0 lets the system choose, and pa receives the number. Nobody calls accept here: the
        // kernel completes the handshake for a listening socket, and that is enough for the
        // candidate to win.
        int a = LoopbackSocket(false, 0, &pa);
        RefusedPort r1, r2;
        std::string list = at(r1.port) + "," + at(pa) + "," + at(r2.port);
        CHECK(ProbeServerList(&list, "fallback:1"));
        CHECK(list == at(pa));
        close(a);
    }

    SECTION("a later candidate wins while an earlier one is still pending") {
        // The first candidate is still retrying a refused connection when the second answers.
        RefusedPort refused;
        int late = refused.port;
        int pb;
        int b = LoopbackSocket(false, 0, &pb);
        std::string list = at(late) + "," + at(pb);
        CHECK(ProbeServerList(&list, nullptr));
        CHECK(list == at(pb));
        close(b);
    }

    SECTION("without a winner the fallback replaces the list; an empty one leaves it") {
        RefusedPort r1, r2;
        std::string list = at(r1.port) + "," + at(r2.port);
        std::string original = list;
        // The return value says whether a candidate won, not whether the list changed: both calls
        // return false, yet the second one replaces the list.
        CHECK_FALSE(ProbeServerList(&list, ""));
        CHECK(list == original);
        CHECK_FALSE(ProbeServerList(&list, "fallback:1"));
        CHECK(list == "fallback:1");
    }
    SetProbeTimeLimits(20000, 30000);
}

TEST_CASE("probing through an HTTP proxy", "[probe][http]") {
    TempFolder dir;
    HttpProxy proxy(dir, "user", "secret");
    EchoServer reachable;
    int prompts = 0;
    // The callback holds a reference to the local counter, so it has to be unregistered before
    // this test case returns.
    SetProxyCredentialPrompt([&](const std::string&, std::string* cred) {
        ++prompts;
        *cred = "user:secret";
        return true;
    });
    ResetProxyList();
    SetProxyList(at(proxy.port).c_str());
    SetProbeTimeLimits(1500, 4000);
    RefusedPort refused;
    std::string list = at(refused.port) + "," + at(reachable.port);
    CHECK(ProbeServerList(&list, nullptr));
    CHECK(list == at(reachable.port));
    // Two candidates go through the same proxy, but the credentials are asked for once and then
    // reused.
    CHECK(prompts == 1);
    CHECK(g_proxyChain.hopCount == 1);  // the candidate entry is removed again
    CHECK(g_proxyChain.firstProxyPort == proxy.port);

    // Every candidate fails through the proxy: the chain stays in use, nothing is probed around it.
    RefusedPort r1, r2;
    std::string none = at(r1.port) + "," + at(r2.port);
    const std::string asked = none;
    CHECK_FALSE(ProbeServerList(&none, nullptr));
    CHECK(none == asked);
    CHECK(g_proxyChain.firstProxyPort == proxy.port);
    CHECK(g_proxyChain.hopCount == 1);
    SetProxyCredentialPrompt(nullptr);
    SetProbeTimeLimits(20000, 30000);
    ResetProxyList();
}

TEST_CASE("a proxy that cannot be reached: no candidate is probed around it", "[probe][http]") {
    ResetProxyList();
    RefusedPort proxy;
    SetProxyList(at(proxy.port).c_str());
    SetProbeTimeLimits(1500, 4000);
    int pa, pb;
    const int a = LoopbackSocket(false, 0, &pa), b = LoopbackSocket(false, 0, &pb);
    // The fallback is taken over even when the proxy itself is the reason that no candidate won;
    // the empty one leaves the list as it was asked.
    for (const char* fallback : {"", "fallback:1"}) {
        INFO("fallback \"" << fallback << "\"");
        std::string list = at(pa) + "," + at(pb);
        const std::string asked = list;
        CHECK_FALSE(ProbeServerList(&list, fallback));
        CHECK(list == (*fallback ? std::string(fallback) : asked));
        CHECK(g_proxyChain.firstProxyPort == proxy.port);
        CHECK(g_proxyChain.hopCount == 1);
    }
    // Neither candidate was connected to directly.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A direct connection would sit in the listener's queue even without an accept call.
    // Non-blocking mode makes accept return -1 at once on an empty queue instead of hanging the
    // test.
    for (int listener : {a, b}) {
        fcntl(listener, F_SETFL, O_NONBLOCK);
        CHECK(accept(listener, nullptr, nullptr) == -1);
        close(listener);
    }
    SetProbeTimeLimits(20000, 30000);
    ResetProxyList();
}

TEST_CASE("probing through a proxy that asks for NTLM", "[probe][http][squid]") {
    TempFolder dir;
    AuthProxy squid(dir, AuthProxy::Ntlm);
    squid.waitReady();
    EchoServer reachable;
    RefusedPort refused;
    std::vector<std::string> answers = {"mallory:bad", "alice:wonder"};
    size_t prompts = 0;
    // The counter is both the index of the next answer and the number of answers given. The first
    // pair is refused and the second accepted, hence 2; a third request would return false and end
    // the attempt rather than loop.
    SetProxyCredentialPrompt([&](const std::string& host, std::string* cred) {
        CHECK(host == at(squid.port));
        if (prompts == answers.size()) return false;
        *cred = answers[prompts++];
        return true;
    });
    ResetProxyList();
    SetProxyList(at(squid.port).c_str());
    // The refused candidate is skipped once the proxy has let the probe through.
    std::string list = at(refused.port) + "," + at(reachable.port);
    CHECK(ProbeServerList(&list, "fallback:1"));
    CHECK(list == at(reachable.port));
    CHECK(prompts == 2);
    CHECK(g_proxyChain.hopCount == 1);
    SetProxyCredentialPrompt(nullptr);
    ResetProxyList();
}
