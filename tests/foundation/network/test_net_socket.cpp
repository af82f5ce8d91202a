/*
 * Exercises ZelSocket over real loopback connections: direct, through SOCKS 4 hops, through
 * chained HTTP proxies and with the proxy-manager handshake on top. Constructing a ZelSocket does
 * the whole connection, so a test either builds one and echoes text through it or has connectFails
 * turn the thrown exception into comparable numbers. Small scripted peers run on threads beside
 * the client and record what it sent. The proxy chain, SOCKS configuration, TLS context,
 * credential prompt and platform hooks are shared by the process, so each test case sets those it
 * depends on and restores what would disturb the next.
 */
#include <catch2/catch.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "NetTestPeers.h"
#include "ProxyManagerPeer.h"
#include "foundation/network/NetPlatform.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelSocksDB.h"
#include "foundation/network/ZelTls.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/LibraryException.h"

#include "../Thrown.h"

namespace {

// Collects the lines a socket reports. The callbacks capture this object's address, so it must
// stay in place and outlive the sockets that were given them.
struct Recorder {
    std::vector<std::string> info, error;
    ZelSocketCallbacks callbacks() {
        ZelSocketCallbacks c;
        c.info = [this](const std::string& t) { info.push_back(t); };
        c.error = [this](const std::string& t) { error.push_back(t); };
        // Warnings are filed with the errors, so a check that error is empty also rules out
        // warnings.
        c.warning = [this](const std::string& t) { error.push_back(t); };
        // Answers false to each certificate question, so the TLS tests cannot come to rest on an
        // approval given here.
        c.security = [](X509*, const std::string&) { return false; };
        return c;
    }
    // Compares only the start of each info line, which lets a test leave off a tail it does not
    // care about. Errors are not searched.
    bool saw(const std::string& prefix) const {
        for (const std::string& s : info)
            if (s.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// Both numbers stay at -1 when nothing was thrown, so -1 can stand for success in a table of
// expected codes.
struct Failure {
    int code = -1, detail = -1;
    std::string message;
};

// The socket lives just inside the lambda: if the connection succeeds it is closed again at once
// and the untouched Failure is returned. The fields are copied out while the exception is still
// held.
Failure connectFails(const SocketAddress& dest, const char* cs, int timeout, Recorder& rec) {
    Failure f;
    if (const auto e = Thrown([&] { ZelSocket s(dest, cs, timeout, 0, 0, rec.callbacks()); })) {
        f.code = e->code();
        f.detail = e->detail();
        f.message = e->message();
    }
    return f;
}

// Writes a line and reads it back through the socket's streams.
std::string echo(ZelSocket& s, const std::string& text) {
    s.outputStream()->write(text.data(), static_cast<uint32_t>(text.size()));
    std::string back(text.size(), '\0');
    ZelDataInputStream in(s.inputStream());
    // TCP may deliver the echo in pieces, so this waits for the full length. A peer that echoes
    // fewer bytes would not satisfy it.
    in.readFully(&back[0], static_cast<uint32_t>(back.size()));
    return back;
}

SocketAddress loopback(int port) { return SocketAddress("127.0.0.1", static_cast<uint16_t>(port)); }

// A listener that accepts and answers the SOCKS 4 request with scripted bytes.
struct FakeSocks {
    int listener, port;
    // Filled by the thread before it sends the reply, so the request is complete once the client
    // has acted on that reply.
    std::vector<uint8_t> request;
    std::thread thread;
    explicit FakeSocks(std::vector<uint8_t> reply, size_t addressLength = 4) {
        listener = LoopbackSocket(false, 0, &port);
        thread = std::thread([this, reply, addressLength] {
            int c = accept(listener, nullptr, nullptr);
            if (c < 0) return;
            uint8_t b;
            while (recv(c, &b, 1, 0) == 1) {
                request.push_back(b);
                if (b == 0 && request.size() > 4 + addressLength) break;
            }
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            char scratch[64];
            // Keeps the connection open until the client closes it, so that a granted request is
            // not followed by an early disconnect.
            while (recv(c, scratch, sizeof scratch, 0) > 0) {
            }
            close(c);
        });
    }
    ~FakeSocks() {
        // Shutting the listener down wakes a thread still waiting in accept when no client ever
        // came; otherwise the join could wait forever. The join itself is needed because
        // destroying a joinable std::thread terminates the program.
        shutdown(listener, SHUT_RDWR);
        close(listener);
        thread.join();
    }
};

// A one-connection HTTP proxy: accepts, answers the CONNECT with 200, then echoes. Returns the
// request's header.
std::string serveOneTunnel(int listener) {
    int c = accept(listener, nullptr, nullptr);
    std::string head;
    // The header is read byte by byte so that nothing after the blank line is swallowed; those
    // bytes belong to the tunnel and must reach the echo loop.
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1) head += ch;
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The size without the terminating zero: sending that byte too would make it the first byte of
    // the tunnelled data.
    send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
    char buf[64];
    ssize_t n;
    while ((n = recv(c, buf, sizeof buf, 0)) > 0) send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    close(c);
    return head;
}

// A fresh TLS layer that trusts the test certificates' root.
void trustOnly(const TestCerts& certs) {
    // The order matters: OpenSSL looks up SSL_CERT_FILE when default trust locations are loaded
    // into a context, so the old context has to go and the variable has to be set before a new one
    // is built.
    ShutdownTlsContext();
    setenv("SSL_CERT_FILE", certs.rootCert.c_str(), 1);
    InitTlsContext(nullptr);
}

// What fakeAdapter reports. The hook takes no state of its own, so the network-loss test steers it
// through these two globals between its checks.
int g_adapterAnswer = 1;
uint32_t g_adapterType = 6;
int fakeAdapter(uint32_t, uint32_t* type) {
    *type = g_adapterType;
    return g_adapterAnswer;
}

// The SOCKS requests carry this as their user id. It is glibc's program name without the
// directory, so the expected request length depends on how the test binary is called.
std::string programName() { return program_invocation_short_name; }

}  // namespace

TEST_CASE("KVL_PROXY values", "[proxy]") {
    ResetProxyList();
    // A leading "direct", in either case, means no proxies at all, even if further entries follow
    // it.
    SetProxyList("direct");
    CHECK(g_proxyChain.hopCount == 0);
    SetProxyList("DIRECT,http://127.0.0.1:3128");
    CHECK(g_proxyChain.hopCount == 0);
    SetProxyList(nullptr);
    SetProxyList("");
    CHECK(g_proxyChain.firstProxyPort == 0);

    SetProxyList("http://user:pa@ss@proxy.example:3128,other:8080");
    CHECK(g_proxyChain.hopCount == 2);
    CHECK(g_proxyChain.credentials[0] == "user:pa@ss");
    CHECK(g_proxyChain.hosts[0] == "proxy.example:3128");
    CHECK(g_proxyChain.credentials[1].empty());
    CHECK(g_proxyChain.firstProxyHost == "proxy.example");
    CHECK(g_proxyChain.firstProxyPort == 3128);
    CHECK(std::string(getenv("KVL_PROXY")) == "http://user:pa@ss@proxy.example:3128,other:8080");

    ResetProxyList();
    std::string many;
    // Builds h0:1 to h19:1. The chain holds 15 hops, so h14 is the last one kept and the other
    // five are dropped without an error.
    for (int i = 0; i < 20; ++i) many += (i ? "," : "") + std::string("h") + std::to_string(i) + ":1";
    SetProxyList(many.c_str());
    CHECK(g_proxyChain.hopCount == 15);
    CHECK(g_proxyChain.hosts[14] == "h14:1");

    ResetProxyList();
    // An empty entry or a direct one ends the list: b:2 is not reached in either call, which
    // leaves a:1 as the single hop.
    SetProxyList("a:1,,b:2");
    CHECK(g_proxyChain.hopCount == 1);
    SetProxyList("a:1,direct://x,b:2");
    CHECK(g_proxyChain.hopCount == 1);

    ResetProxyList();
    SetProxyList("proxyhost");  // no port: the chain is not used
    CHECK(g_proxyChain.hopCount == 1);
    CHECK(g_proxyChain.firstProxyPort == 0);
    ResetProxyList();
}

TEST_CASE("direct connection, refusals and the retry within the time-out", "[socket]") {
    ResetProxyList();
    // A null file name leaves no SOCKS paths in force, so a configuration loaded by another test
    // cannot reroute these connections.
    LoadSocksConfig(nullptr);

    SECTION("direct to an echo peer") {
        EchoServer peer;
        Recorder rec;
        // The empty connect string means no proxy-manager handshake: the first bytes the peer sees
        // are the caller's own, and tlsMode stays 0.
        ZelSocket s(loopback(peer.port), "", 5, 0, 0, rec.callbacks());
        CHECK(echo(s, "ping") == "ping");
        CHECK(s.tlsMode == 0);
        CHECK(rec.saw("Connecting to 127.0.0.1:" + std::to_string(peer.port) + " ("));
        CHECK(rec.saw("Established socket connection to 127.0.0.1:" + std::to_string(peer.port)));
        CHECK(s.localAddress.toNumericString(false) == "127.0.0.1");
        s.setTrafficClass(4);
        CHECK(rec.info.back() == "QoS traffic class 4: type of service 224");
    }

    SECTION("refused first, accepted on a later retry") {
        // The port has to be known before anything listens on it, so that the first attempts are
        // refused and a later one succeeds.
        int port = FreePort();
        // The listener appears after about a second; the time-out is 4 s.
        int listener = -1;
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            listener = LoopbackSocket(false, port, nullptr);
        });
        Recorder rec;
        auto start = std::chrono::steady_clock::now();
        {
            ZelSocket s(loopback(port), "", 4, 0, 0, rec.callbacks());
            CHECK(s.connected);
        }
        // The opener's sleep starts slightly before or after the clock does, so the bound is 900
        // ms rather than the full 1000. Connecting sooner would mean that the refusals did not
        // take place.
        CHECK(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(900));
        // The thread writes the listener variable, so it may be read and closed only after the
        // join.
        opener.join();
        close(listener);
    }

    SECTION("a refusal past the time-out fails with 163") {
        Recorder rec;
        RefusedPort refused;
        int port = refused.port;
        auto start = std::chrono::steady_clock::now();
        Failure f = connectFails(loopback(port), "", 1, rec);
        CHECK(f.code == 4);
        CHECK(f.detail == 163);
        CHECK(f.message == "127.0.0.1:" + std::to_string(port));
        // The time-out is 1 s; the wide bound allows for a last retry and a busy machine while
        // still catching a retry loop that ignores the limit.
        CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(6));
        REQUIRE_FALSE(rec.error.empty());
        CHECK(rec.error.back() == "Socket connection to 127.0.0.1:" + std::to_string(port) + " failed");
    }

    SECTION("an invalid destination fails with 161") {
        Recorder rec;
        // A null host gives an address with nothing to connect to, which is told apart from a
        // refusal: 161 here, 163 above.
        SocketAddress none(nullptr, 5510);
        Failure f = connectFails(none, "", 1, rec);
        CHECK(f.code == 4);
        CHECK(f.detail == 161);
    }
}

TEST_CASE("proxy-manager handshake", "[socket][manager]") {
    ResetProxyList();
    LoadSocksConfig(nullptr);
    TempFolder dir;
    TestCerts certs(dir);
    trustOnly(certs);
    const char* cs = "node=17;token=abcdef";  // 20 characters

    SECTION("TLS flags from the reply decide the session's transport") {
        struct Case {
            std::string payload;
            uint32_t mode;
        };
        // The round 18 payload picks the transport: 0x06 gives mode 2, 0x04 gives mode 0 (plain),
        // and an empty payload gives mode 1. The session has a TLS connection in both non-zero
        // modes.
        const Case cases[] = {{std::string(1, '\x06'), 2}, {std::string(1, '\x04'), 0}, {std::string(), 1}};
        for (const Case& c : cases) {
            ProxyManagerScript script;
            script.payload18 = c.payload;
            ProxyManagerPeer peer(certs.serverCert, certs.serverKey, script);
            Recorder rec;
            SocketAddress dest("localhost", static_cast<uint16_t>(peer.port));
            {
                ZelSocket s(dest, cs, 5, 0, 0, rec.callbacks());
                CHECK(s.tlsMode == c.mode);
                CHECK((s.tlsConnection() != nullptr) == (c.mode != 0));
                CHECK(echo(s, "session bytes") == "session bytes");
                CHECK(rec.saw("Negotiation with Proxy Manager succeeded"));
            }
            // The socket is closed by now; the pause gives the peer's side time to finish
            // recording before its notes are read.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ProxyManagerPeer::Seen seen = peer.seen();
            REQUIRE(seen.header27.size() == 12);
            // The explicit length of 4 keeps the trailing zero, which a plain C string would lose.
            // The third byte is the round number, 0x1b being 27.
            CHECK(std::string(seen.header27.begin(), seen.header27.begin() + 4) == std::string("RQ\x1b\0", 4));
            // The last four header bytes are the message length, high byte first. It counts the
            // header itself, so a round without a body says 12.
            CHECK(std::vector<uint8_t>(seen.header27.begin() + 8, seen.header27.end()) ==
                  std::vector<uint8_t>{0, 0, 0, 12});
            REQUIRE(seen.header18.size() == 12);
            CHECK(seen.header18[2] == 18);
            // Here the length is 33: 12 for the header, 20 for the connect string and one byte
            // more.
            CHECK(std::vector<uint8_t>(seen.header18.begin() + 8, seen.header18.end()) ==
                  std::vector<uint8_t>{0, 0, 0, 33});
            CHECK(seen.connectString == cs);
            // No alert after round 18: the next bytes are the session's own.
            if (c.mode) {
                CHECK(seen.sessionTls);
                CHECK_FALSE(seen.alertAfterRound18);
            } else {
                CHECK(std::string(seen.firstSessionBytes.begin(), seen.firstSessionBytes.end()) == "session bytes");
            }
        }
    }

    // Each row scripts one reply for round 27 and one for round 18. A non-zero status from either
    // round comes back unchanged as the detail of code 14, as 44 and 200 show. Malformed or
    // missing replies have their own details, 171 to 174, and a reset connection is a network
    // failure with code 4 instead.
    SECTION("reply table") {
        struct Case {
            ProxyManagerScript script;
            int code;
            int detail;
            std::string message;
        };
        auto make = [](ProxyManagerScript::Fault f27, ProxyManagerScript::Fault f18, uint8_t s27, uint8_t s18,
                       std::string p18 = std::string(1, '\x01')) {
            ProxyManagerScript s;
            s.fault27 = f27;
            s.fault18 = f18;
            s.status27 = s27;
            s.status18 = s18;
            s.payload18 = p18;
            return s;
        };
        using F = ProxyManagerScript;
        const std::string host = "localhost:";
        // In the first row the message is the text after the payload's first four bytes, "alice".
        // The explicit length of 9 is needed because the payload starts with zeros.
        std::vector<Case> cases = {
            {make(F::None, F::None, 0, 43, std::string("\0\0\0\0alice", 9)), 14, 43, "alice"},
            {make(F::None, F::None, 0, 43), 14, 43, host},
            {make(F::None, F::None, 44, 0), 14, 44, host},
            {make(F::None, F::None, 0, 200), 14, 200, host},
            {make(F::WrongNonce, F::None, 0, 0), 14, 173, host},
            {make(F::None, F::WrongMagic, 0, 0), 14, 173, host},
            {make(F::LengthBelow12, F::None, 0, 0), 14, 174, host},
            {make(F::None, F::HugeLength, 0, 0), 14, 174, host},
            {make(F::ShortHeader, F::None, 0, 0), 14, 172, host},
            {make(F::CloseBeforeReply, F::None, 0, 0), 14, 171, host},
            {make(F::ResetBeforeReply, F::None, 0, 0), 4, 164, host},
        };
        for (const Case& c : cases) {
            ProxyManagerPeer peer(certs.serverCert, certs.serverKey, c.script);
            Recorder rec;
            SocketAddress dest("localhost", static_cast<uint16_t>(peer.port));
            Failure f = connectFails(dest, cs, 5, rec);
            CAPTURE(c.detail);
            CHECK(f.code == c.code);
            CHECK(f.detail == c.detail);
            // The peer's port is known only once it runs, so rows that expect the address hold
            // just "localhost:" and the port is added here.
            CHECK(f.message == (c.message == host ? host + std::to_string(peer.port) : c.message));
        }
    }

    SECTION("TLS asked for before the layer is ready") {
        ShutdownTlsContext();
        ProxyManagerScript script;
        ProxyManagerPeer peer(certs.serverCert, certs.serverKey, script);
        Recorder rec;
        Failure f = connectFails(SocketAddress("localhost", static_cast<uint16_t>(peer.port)), cs, 5, rec);
        CHECK(f.code == 3);
        CHECK(f.detail == 167);  // the short TLS round needs the context too
    }

    SECTION("a random source that gives nothing leaves no context: TLS fails to start (167)") {
        const NetPlatformHooks saved = GetNetPlatformHooks();
        NetPlatformHooks hooks = saved;
        // The failing random source is installed only while the layer is initialised; the saved
        // hooks are back before the connection starts, so the missing context is what makes it
        // fail.
        hooks.systemRandom = [](void*, size_t) { return false; };
        SetNetPlatformHooks(hooks);
        ShutdownTlsContext();
        InitTlsContext(nullptr);
        SetNetPlatformHooks(saved);
        // Ready means that the layer was initialised, not that it has a context. The connection
        // below still fails with 167, the same detail as without any initialisation.
        CHECK(TlsReady());
        ProxyManagerScript script;
        ProxyManagerPeer peer(certs.serverCert, certs.serverKey, script);
        Recorder rec;
        Failure f = connectFails(SocketAddress("localhost", static_cast<uint16_t>(peer.port)), cs, 5, rec);
        CHECK(f.code == 3);
        CHECK(f.detail == 167);
    }
    // Drops the context that was built on this test's temporary root certificate, so later tests
    // do not inherit it.
    ShutdownTlsContext();
}

TEST_CASE("SOCKS 4 hops", "[socket][socks]") {
    ResetProxyList();
    TempFolder dir;
    std::string cfg = dir.file("socks.cfg");

    SECTION("request bytes and reply codes") {
        struct Case {
            std::vector<uint8_t> reply;
            int code;
        };
        // A grant needs 0 in the first byte and 90 in the second. With 91 the request was refused,
        // code 8; with 4 in front the reply is not a valid one, code 7, although 90 follows. The
        // last row connects, so no exception is expected.
        const Case cases[] = {
            {{0, 91, 0, 0, 0, 0, 0, 0}, 8}, {{4, 90, 0, 0, 0, 0, 0, 0}, 7}, {{0, 90, 0, 0, 0, 0, 0, 0}, -1}};
        for (const Case& c : cases) {
            FakeSocks socks(c.reply);
            EchoServer target;
            // The star sends any destination through this hop. The file is rewritten and loaded
            // anew for each row because each FakeSocks has a port of its own.
            WriteFile(cfg, "*=127.0.0.1:" + std::to_string(socks.port) + "\n");
            LoadSocksConfig(cfg.c_str());
            Recorder rec;
            Failure f = connectFails(loopback(target.port), "", 5, rec);
            CHECK(f.code == c.code);
            if (c.code > 0) {
                CHECK(f.message == "127.0.0.1:" + std::to_string(target.port));
                CHECK(rec.error.back() == "SOCKS connection to 127.0.0.1:" + std::to_string(target.port) + " failed");
            }
            // Eight fixed bytes, the program name as user id and the closing zero: a four-letter
            // name would give 13.
            REQUIRE(socks.request.size() == 9 + programName().size());
            CHECK(socks.request[0] == 4);
            CHECK(socks.request[1] == 1);
            CHECK(socks.request[2] * 256 + socks.request[3] == target.port);
            CHECK(std::vector<uint8_t>(socks.request.begin() + 4, socks.request.begin() + 8) ==
                  std::vector<uint8_t>{127, 0, 0, 1});
            CHECK(std::string(socks.request.begin() + 8, socks.request.end() - 1) == programName());
        }
    }

    SECTION("an IPv6 hop carries 16 address bytes") {
        // The length of 16 matters to the fake server: 2001:db8::1 is mostly zeros, and with the
        // default of 4 it would take one of them for the end of the request. The total is then 4 +
        // 16 + 1 = 21 bytes plus the name.
        FakeSocks socks({0, 90, 0, 0, 0, 0, 0, 0}, 16);
        WriteFile(cfg, "*=127.0.0.1:" + std::to_string(socks.port) + "\n");
        LoadSocksConfig(cfg.c_str());
        SocketAddress v6;
        uint8_t a6[16];
        inet_pton(AF_INET6, "2001:db8::1", a6);
        v6.setAddress(AF_INET6, a6, 0);
        v6.setPortNumber(5510);
        Recorder rec;
        { ZelSocket s(v6, "", 5, 0, 0, rec.callbacks()); }
        CHECK(socks.request.size() == 21 + programName().size());
    }

    SECTION("through dante, one hop and two hops") {
        SocksServer first(dir), second(dir);
        EchoServer target;
        // Two rules: the numeric address goes through the first server alone, anything else
        // through both in turn, with a space between the hops.
        WriteFile(cfg, "# one hop for the loopback name\n127.0.0.1=127.0.0.1:" + std::to_string(first.port) +
                           "\n*=127.0.0.1:" + std::to_string(first.port) + " 127.0.0.1:" + std::to_string(second.port) +
                           "\n");
        LoadSocksConfig(cfg.c_str());
        {
            // Without reverse lookup the destination keeps its numeric form and meets the first
            // rule. With a name attached it could fall to the star rule and take two hops.
            SetReverseLookup(false);
            Recorder rec;
            ZelSocket s(loopback(target.port), "", 5, 0, 0, rec.callbacks());
            CHECK(echo(s, "one hop") == "one hop");
            CHECK(rec.saw("Established SOCKS connection to 127.0.0.1:" + std::to_string(target.port)));
            CHECK(s.firstHop.portNumber() == first.port);
        }
        {
            SocketAddress named("localhost", static_cast<uint16_t>(target.port));
            Recorder rec;
            ZelSocket s(named, "", 5, 0, 0, rec.callbacks());
            CHECK(echo(s, "two hops") == "two hops");
            // The destination has the name localhost, so the star rule applies even though it
            // resolves to 127.0.0.1. The logged path ends in the rule that matched.
            CHECK(rec.saw("Connecting to 127.0.0.1:" + std::to_string(target.port) + " (localhost:" +
                          std::to_string(target.port) + ").  SOCKS path is: [127.0.0.1:" + std::to_string(first.port) +
                          "] -> [127.0.0.1:" + std::to_string(second.port) + "] -> *"));
            // The connection made through the first server is to the second one, so that is the
            // address reported on the way.
            CHECK(rec.saw("Established SOCKS connection to 127.0.0.1:" + std::to_string(second.port)));
        }
        SetReverseLookup(true);
    }
    LoadSocksConfig(nullptr);
}

TEST_CASE("HTTP CONNECT hops through tinyproxy", "[socket][http]") {
    LoadSocksConfig(nullptr);
    TempFolder dir;
    EchoServer target;
    int prompts = 0;
    std::string askedFor;
    // The callback refers to locals of this test case, which is why it is removed again at the
    // end; sections that need another answer install their own.
    SetProxyCredentialPrompt([&](const std::string& host, std::string* cred) {
        ++prompts;
        askedFor = host;
        *cred = "user:secret";
        return true;
    });

    SECTION("a 407 asks for credentials and reconnects from the first hop") {
        HttpProxy proxy(dir, "user", "secret");
        ResetProxyList();
        std::string hop = "127.0.0.1:" + std::to_string(proxy.port);
        SetProxyList(("http://" + hop).c_str());
        Recorder rec;
        ZelSocket s(loopback(target.port), "", 5, 0, 0, rec.callbacks());
        CHECK(echo(s, "through the proxy") == "through the proxy");
        CHECK(prompts == 1);
        CHECK(askedFor == hop);
        CHECK(g_proxyChain.credentials[0] == "user:secret");
        // The typed password does not go back into the environment.
        CHECK(std::string(getenv("KVL_PROXY")) == hop);
        for (const std::string& line : rec.info) CHECK(line.find("secret") == std::string::npos);
    }

    SECTION("two proxies chained, credentials from the variable and from the prompt") {
        HttpProxy first(dir, "a", "b"), second(dir, "user", "secret");
        ResetProxyList();
        std::string hop1 = "127.0.0.1:" + std::to_string(first.port), hop2 = "127.0.0.1:" + std::to_string(second.port);
        SetProxyList(("a:b@" + hop1 + ",http://" + hop2).c_str());
        Recorder rec;
        ZelSocket s(loopback(target.port), "", 5, 0, 0, rec.callbacks());
        CHECK(echo(s, "two proxies") == "two proxies");
        CHECK(prompts == 1);
        CHECK(askedFor == hop2);
        CHECK(std::string(getenv("KVL_PROXY")) == "a:b@" + hop1 + "," + hop2);
    }

    SECTION("a cancelled prompt fails with 50407, another refusal with 50504") {
        HttpProxy proxy(dir, "user", "secret");
        // Returning false stands for a user who cancels. The 407 then becomes the final result,
        // with detail 50407.
        SetProxyCredentialPrompt([&](const std::string&, std::string*) { return false; });
        ResetProxyList();
        std::string hop = "127.0.0.1:" + std::to_string(proxy.port);
        SetProxyList(hop.c_str());
        Recorder rec;
        Failure f = connectFails(loopback(target.port), "", 5, rec);
        CHECK(f.code == 4);
        CHECK(f.detail == 50407);
        CHECK(f.message == "127.0.0.1:" + std::to_string(target.port));
        CHECK(rec.error.back() == "Failed to negotiate with HTTP Server at " + hop + " ");

        ResetProxyList();
        // The cancelling prompt is still installed, so a request for credentials would have ended
        // in 50407 again. Detail 50504 shows that the failure came from the refused destination
        // instead.
        HttpProxy open(dir, "", "");
        SetProxyList(("127.0.0.1:" + std::to_string(open.port)).c_str());
        RefusedPort refused;
        f = connectFails(loopback(refused.port), "", 5, rec);
        CHECK(f.code == 4);
        CHECK(f.detail == 50504);
    }

    SECTION("a destination that does not resolve here is named to the proxy") {
        int port;
        int listener = LoopbackSocket(false, 0, &port);
        std::string head;
        std::thread proxy([&] { head = serveOneTunnel(listener); });
        ResetProxyList();
        SetProxyList(("127.0.0.1:" + std::to_string(port)).c_str());
        SocketAddress unresolved(nullptr, 5510);
        // The address holds no IP, only a name set by hand. The CONNECT line must therefore carry
        // the name, leaving its resolution to the proxy.
        unresolved.host = "node.internal";
        unresolved.hostKnown = true;
        Recorder rec;
        {
            ZelSocket s(unresolved, "", 5, 0, 0, rec.callbacks());
            CHECK(echo(s, "tunnelled") == "tunnelled");
        }
        // The inner scope has closed the client socket, which ends the proxy's echo loop; joining
        // while the socket was open would wait forever. After the join the header can be read
        // without a race.
        proxy.join();
        close(listener);
        CHECK(head.rfind("CONNECT node.internal:5510 HTTP/1.1\r\n", 0) == 0);
    }

    SECTION("a first proxy that is not there fails with 185") {
        ResetProxyList();
        RefusedPort refused;
        SetProxyList(("127.0.0.1:" + std::to_string(refused.port)).c_str());
        Recorder rec;
        Failure f = connectFails(loopback(target.port), "", 1, rec);
        CHECK(f.code == 4);
        // Detail 185 sets an unreachable first proxy apart from an unreachable destination, which
        // gives 163 on a direct connection. The error line names the proxy, not the target.
        CHECK(f.detail == 185);
        CHECK(rec.error.back() == "Socket connection to 127.0.0.1:" + std::to_string(refused.port) + " failed");
    }

    SECTION("a first proxy that never answers the CONNECT fails with 50504 within the time-out") {
        int port;
        int listener = LoopbackSocket(false, 0, &port);  // accepts, never answers
        ResetProxyList();
        SetProxyList(("127.0.0.1:" + std::to_string(port)).c_str());
        Recorder rec;
        auto start = std::chrono::steady_clock::now();
        Failure f = connectFails(loopback(target.port), "", 1, rec);
        CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(4));
        CHECK(f.code == 4);
        CHECK(f.detail == 50504);
        // The kernel completes the handshake without an accept call, so the TCP connection counts
        // as established and it is the wait for the CONNECT answer that runs out.
        CHECK(rec.saw("Established socket connection to 127.0.0.1:" + std::to_string(port)));
        close(listener);
    }

    SECTION("a first proxy that refuses for a while is retried within the time-out") {
        // Bound without listening refuses; listening later on the same socket accepts.
        int port;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        REQUIRE(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0);
        // The socket was bound with port 0, so the number the system chose has to be read back.
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
        std::thread proxy([fd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            listen(fd, 4);
            serveOneTunnel(fd);
        });
        ResetProxyList();
        SetProxyList(("127.0.0.1:" + std::to_string(port)).c_str());
        Recorder rec;
        {
            ZelSocket s(loopback(target.port), "", 5, 0, 0, rec.callbacks());
            CHECK(echo(s, "after the refusals") == "after the refusals");
        }
        // The client is closed before the join, as the tunnel thread runs until its connection
        // ends. The listening socket can be closed after that.
        proxy.join();
        close(fd);
        CHECK(rec.saw("Established socket connection to 127.0.0.1:" + std::to_string(port)));
        // Refusals that are overcome within the time-out leave no trace among the errors or
        // warnings.
        CHECK(rec.error.empty());
    }
    SetProxyCredentialPrompt(nullptr);
    ResetProxyList();
}

TEST_CASE("the first HTTP proxy authenticates with whichever scheme it asks for", "[socket][http][squid]") {
    LoadSocksConfig(nullptr);
    TempFolder dir;
    TestCerts certs(dir);
    trustOnly(certs);
    // Wrong answers name a user the proxies do not know: squid keeps alice's checked password in its
    // credentials cache, and under load a changed password for her was seen let through before its
    // helper checked it. (The fake NTLM helper takes any password; its proxy refuses other users.)
    const AuthProxy::Scheme cases[] = {AuthProxy::Basic, AuthProxy::Digest, AuthProxy::Ntlm};
    std::vector<std::unique_ptr<AuthProxy>> squids;
    // Start all proxies first and wait for them afterwards, so that their start-up times overlap
    // instead of adding up.
    for (AuthProxy::Scheme scheme : cases) squids.emplace_back(new AuthProxy(dir, scheme));
    for (auto& squid : squids) squid->waitReady();
    HttpProxy later(dir, "bob", "builder");
    std::string second = "127.0.0.1:" + std::to_string(later.port);

    for (size_t k = 0; k < squids.size(); ++k) {
        INFO(AuthProxy::name(cases[k]));
        std::string first = "127.0.0.1:" + std::to_string(squids[k]->port);
        ProxyManagerScript script;  // the session runs over TLS
        ProxyManagerPeer peer(certs.serverCert, certs.serverKey, script);
        SocketAddress dest("localhost", static_cast<uint16_t>(peer.port));

        // Both proxies answer 407 in turn; each answer to the prompt reconnects from the first hop.
        std::vector<std::string> asked;
        // The callback refers to variables of this loop pass; it is replaced further down in the
        // same pass and removed after the loop.
        SetProxyCredentialPrompt([&](const std::string& host, std::string* cred) {
            asked.push_back(host);
            *cred = host == first ? "alice:wonder" : "bob:builder";
            return true;
        });
        ResetProxyList();
        SetProxyList((first + "," + second).c_str());
        Recorder rec;
        {
            // A connect string that is not empty brings in the proxy-manager handshake, so this
            // runs TLS inside a tunnel through both proxies.
            ZelSocket s(dest, "node=1", 5, 0, 0, rec.callbacks());
            CHECK(s.tlsMode == 1);
            CHECK(s.tlsConnection() != nullptr);
            CHECK(echo(s, "through two proxies") == "through two proxies");
        }
        // One question for each proxy, in chain order. The reconnect after the second proxy's 407
        // has to pass the first one again and reuses its answer without asking.
        CHECK(asked == std::vector<std::string>{first, second});
        CHECK(rec.saw("Established socket connection to " + first));
        CHECK(rec.saw("Negotiation with Proxy Manager succeeded"));
        CHECK(std::string(getenv("KVL_PROXY")) == first + "," + second);
        for (const auto* lines : {&rec.info, &rec.error})
            for (const std::string& line : *lines) {
                CHECK(line.find("wonder") == std::string::npos);
                CHECK(line.find("builder") == std::string::npos);
            }

        // Wrong credentials are refused again; a cancelled prompt then ends the attempt.
        int prompts = 0;
        SetProxyCredentialPrompt([&](const std::string&, std::string* cred) {
            *cred = "mallory:bad";
            // The first call hands over the wrong pair, the second returns false and cancels, so
            // the counter ends at 2.
            return ++prompts == 1;
        });
        ResetProxyList();
        SetProxyList((first + "," + second).c_str());
        Recorder failing;
        Failure f = connectFails(dest, "node=1", 5, failing);
        CHECK(prompts == 2);
        CHECK(f.code == 4);
        CHECK(f.detail == 50407);
        // The message names what the failing hop was asked to reach, here the second proxy, while
        // the error line names the first proxy, which refused.
        CHECK(f.message == second);
        REQUIRE_FALSE(failing.error.empty());
        CHECK(failing.error.back() == "Failed to negotiate with HTTP Server at " + first + " ");
    }
    SetProxyCredentialPrompt(nullptr);
    ResetProxyList();
}

TEST_CASE("reason of a lost network connection", "[socket][loss]") {
    NetPlatformHooks saved = GetNetPlatformHooks();
    NetPlatformHooks hooks = saved;
    hooks.adapterType = fakeAdapter;
    SetNetPlatformHooks(hooks);
    ResetNetworkLossRecord();

    SetNetworkLossRecord(0x0100007f, 71);
    // With the answer 0 the recorded type alone decides: 71 gives reason 1 and 6 gives reason 2.
    // The answer -1 also leads to 2 for type 6, and -2 gives 0.
    g_adapterAnswer = 0;
    CHECK(GetNetworkDisconnectedReason(1000) == 1);
    SetNetworkLossRecord(0x0100007f, 6);
    CHECK(GetNetworkDisconnectedReason(2000) == 2);
    g_adapterAnswer = -1;
    CHECK(GetNetworkDisconnectedReason(3000) == 2);
    g_adapterAnswer = -2;
    CHECK(GetNetworkDisconnectedReason(4000) == 0);
    // With the answer 1 the current type is compared with the recorded one: 6 against 6 gives
    // reason 4, while 71 against 6 gives 2.
    g_adapterAnswer = 1;
    g_adapterType = 6;
    CHECK(GetNetworkDisconnectedReason(5000) == 4);
    g_adapterType = 71;
    CHECK(GetNetworkDisconnectedReason(6000) == 2);  // another type
    // Back to the matching type, which gave 4 before, so that the gap between the ticks is what
    // changes the result: 71000 - 10000 = 61000 ms, just over the 60 s limit, gives 3.
    g_adapterType = 6;
    NoteKeepAliveTick(10000);
    NoteKeepAliveTick(71000);  // more than 60 s of silence
    CHECK(GetNetworkDisconnectedReason(72000) == 3);

    // fakeAdapter must not stay installed, or later tests would get their adapter data from the
    // two globals.
    SetNetPlatformHooks(saved);
}

// The library throws pointers, which Catch cannot describe by itself. The translator takes over
// the exception, so the text is built before the delete.
CATCH_TRANSLATE_EXCEPTION(LibraryException* const& e) {
    std::string text = "LibraryException code " + std::to_string(e->code()) + " detail " + std::to_string(e->detail()) +
                       " line " + std::to_string(e->line()) + ": " + e->message();
    delete e;
    return text;
}
