/*
 * Tests the TLS layer: pin and time helpers, the decision whether to accept a server's
 * certificate, and handshakes that fail. Most connections go through initTls(), which rebuilds the
 * process-wide context with a chosen trust file and pin, and startTlsTo(), which connects a
 * ZelSocket, calls startTls() and turns an exception into its detail number. Detail 168 stands for
 * a failed negotiation and 169 for a certificate the security callback refused. The context and
 * the remembered root are shared state, so the order of set-up and connections matters.
 */
#include <catch2/catch.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdlib>

#include "NetTestPeers.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelTls.h"

#include "../Thrown.h"

namespace {

// Collects what a socket reports and plays the user who is asked about a certificate. The
// callbacks capture this object by pointer, so it must outlive the sockets that use them.
// securityAnswer is read at the moment of the question, which lets a test change it between two
// connections. Warnings go into the same list as errors.
struct Recorder {
    std::vector<std::string> info, error;
    int securityAsked = 0;
    bool securityAnswer = false;
    std::string securityHost;
    ZelSocketCallbacks callbacks() {
        ZelSocketCallbacks c;
        c.info = [this](const std::string& t) { info.push_back(t); };
        c.error = [this](const std::string& t) { error.push_back(t); };
        c.warning = [this](const std::string& t) { error.push_back(t); };
        c.security = [this](X509*, const std::string& host) {
            ++securityAsked;
            securityHost = host;
            return securityAnswer;
        };
        return c;
    }
};

// Starts TLS on the socket: the exception it threw, or null when TLS started.
std::unique_ptr<LibraryException> startTlsFailure(ZelSocket& s) {
    return Thrown([&] { s.startTls(); });
}

// Connects plainly to the server and starts TLS on the socket; returns the exception's detail
// (0 when TLS started).
int startTlsTo(const char* host, int port, Recorder& rec, std::unique_ptr<ZelSocket>* keep = nullptr, int timeout = 5) {
    SocketAddress dest(host, static_cast<uint16_t>(port));
    auto s = std::make_unique<ZelSocket>(dest, "", timeout, 0, 0, rec.callbacks());
    if (const auto e = startTlsFailure(*s)) {
        // Both outcomes, a failed negotiation and a refused certificate, carry code 3; only the
        // detail tells them apart.
        CHECK(e->code() == 3);
        return e->detail();
    }
    // Without keep the socket is destroyed on return, which ends the connection. Tests that go on
    // to exchange data or inspect the connection must pass it.
    if (keep) *keep = std::move(s);
    return 0;
}

// Rebuilds the TLS layer so that trustFile alone decides which chains are trusted. OpenSSL takes
// its default certificate locations from these two variables, so they must be set before
// InitTlsContext(). The directory that does not exist keeps the system's own certificates out. The
// variables stay set for the rest of the process.
void initTls(const std::string& trustFile, const char* pin) {
    ShutdownTlsContext();
    setenv("SSL_CERT_FILE", trustFile.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    InitTlsContext(pin);
    REQUIRE(TlsReady());
}

// Stores the text unchecked, which is how malformed times get into the cases below; OpenSSL's
// parsing setters would reject them. Length -1 means up to the terminating zero. The caller frees
// the result.
ASN1_TIME* makeTime(int type, const char* text) {
    ASN1_TIME* t = ASN1_STRING_type_new(type);
    ASN1_STRING_set(t, text, -1);
    return t;
}

}  // namespace

TEST_CASE("pin texts", "[tls]") {
    std::vector<uint8_t> bytes;
    CHECK(TlsParsePin(nullptr, &bytes) == 0);
    CHECK(TlsParsePin("", &bytes) == 0);
    // An odd number of digits cannot form bytes. The 32768 digits of the next case are even in
    // number, so there it is the length that is refused.
    CHECK(TlsParsePin(std::string(63, 'a').c_str(), &bytes) == -1);
    CHECK(TlsParsePin(std::string(32768, 'a').c_str(), &bytes) == -1);
    // The result is the number of bytes, and lengths other than a SHA-256 digest's 32 are accepted
    // here. A pin of the wrong size only shows later, when it matches no certificate.
    CHECK(TlsParsePin(std::string(40, 'a').c_str(), &bytes) == 20);
    CHECK(TlsParsePin("00ff7A", &bytes) == 3);
    CHECK(bytes == std::vector<uint8_t>{0x00, 0xff, 0x7a});
    // A pair that is not hexadecimal gives the value of its valid prefix.
    CHECK(TlsParsePin("a?g0", &bytes) == 2);
    // In "a?" the valid prefix is a, giving 0x0a. "g0" has no valid prefix and gives 0x00.
    CHECK(bytes == std::vector<uint8_t>{0x0a, 0x00});
}

TEST_CASE("certificate times", "[tls]") {
    struct Case {
        int type;
        const char* text;
        const char* expect;
    };
    // Two-digit years turn at 50: 49 is 2049 and 50 is 1950. Missing seconds count as zero, and
    // without the final Z there is no GMT in the result. Seconds are not range-checked, so 99
    // passes through, whereas month 13, a missing minute or a letter among the digits gives an
    // empty string.
    const Case cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", "Dec 31 23:59:59 2049 GMT"},
        {V_ASN1_UTCTIME, "500101000000Z", "Jan  1 00:00:00 1950 GMT"},
        {V_ASN1_UTCTIME, "2403051207Z", "Mar  5 12:07:00 2024 GMT"},
        {V_ASN1_UTCTIME, "240305120799", "Mar  5 12:07:99 2024"},
        {V_ASN1_UTCTIME, "241305120700Z", ""},
        {V_ASN1_UTCTIME, "24030512Z", ""},
        {V_ASN1_UTCTIME, "24x305120700Z", ""},
        {V_ASN1_GENERALIZEDTIME, "20991109080706Z", "Nov  9 08:07:06 2099 GMT"},
        {V_ASN1_GENERALIZEDTIME, "209911090807", "Nov  9 08:07:00 2099"},
        {V_ASN1_GENERALIZEDTIME, "2099110908", ""},
    };
    for (const Case& c : cases) {
        ASN1_TIME* t = makeTime(c.type, c.text);
        CAPTURE(c.text);
        CHECK(Asn1TimeToString(t) == c.expect);
        ASN1_STRING_free(t);
    }
    CHECK(Asn1TimeToString(nullptr).empty());
}

TEST_CASE("TLS against openssl s_server", "[tls][peer]") {
    // Catch2 runs the test case anew for each section, so each one gets its own folder,
    // certificates and server processes.
    TempFolder dir;
    TestCerts certs(dir);
    std::string serverPin = TestCerts::Fingerprint(certs.serverCert);

    SECTION("certificate digest") {
        FILE* f = fopen(certs.serverCert.c_str(), "r");
        X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        std::vector<uint8_t> d = CertificateSha256(cert);
        // The vector holds the 32 digest bytes and one zero byte after them, so its size is not
        // the digest's length.
        REQUIRE(d.size() == 33);
        CHECK(d[32] == 0);
        char hex[65];
        // Each call writes two digits and a terminating zero that the next call overwrites; the
        // last zero lands at index 64, the end of the buffer.
        for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02X", d[i]);
        CHECK(std::string(hex) == serverPin);
        // Asked after CertificateSha256(), so the answer is expected to be about the certificate
        // just digested.
        CHECK(TlsLastSignatureAlgorithm() == "ecdsa-with-SHA256");
        X509_free(cert);
    }

    SECTION("no pin: a chain the trust store accepts is taken without asking, data flows") {
        initTls(certs.rootCert, nullptr);
        // With -naccept 1 the server process ends by itself after one connection, so the number
        // must equal the connections a section makes.
        TlsServer server(dir, certs.serverCert, certs.serverKey, "", {"-naccept", "1"});
        Recorder rec;
        std::unique_ptr<ZelSocket> s;
        REQUIRE(startTlsTo("localhost", server.port, rec, &s) == 0);
        CHECK(rec.securityAsked == 0);
        REQUIRE_FALSE(rec.info.empty());
        // Searching backwards from position 0 finds the text only at the very start, so this is a
        // prefix test that leaves the cipher suite's full name open. The message names the numeric
        // address although the connection was asked for by name.
        CHECK(rec.info.back().rfind("Negotiated TLS connection with 127.0.0.1:" + std::to_string(server.port) +
                                        ", cipher suite is TLS_",
                                    0) == 0);
        s->outputStream()->write("hello\n", 6);
        char buf[6];
        ZelInputStream* in = s->inputStream();
        // The server sends each line back reversed with its newline still last. The answer may
        // come in pieces, so reading goes on until six bytes are there.
        int got = 0;
        while (got < 6) got += in->read(buf + got, 6 - got);
        CHECK(std::string(buf, 6) == "olleh\n");
    }

    // An OpenSSL connection object may not be used by two threads at once, so this passes only if
    // the two streams keep their calls on it apart. A reader that held a lock while waiting for
    // data would stall the writer, and no more answers would come.
    SECTION("a reading and a writing thread share the TLS connection") {
        initTls(certs.rootCert, nullptr);
        TlsServer server(dir, certs.serverCert, certs.serverKey, "", {"-naccept", "1"});
        Recorder rec;
        std::unique_ptr<ZelSocket> s;
        REQUIRE(startTlsTo("localhost", server.port, rec, &s) == 0);
        const int lines = 300;
        std::string expected;
        for (int i = 0; i < lines; ++i) {
            std::string line = "line " + std::to_string(i);
            expected += std::string(line.rbegin(), line.rend()) + "\n";
        }
        std::thread writer([&] {
            for (int i = 0; i < lines; ++i) {
                std::string line = "line " + std::to_string(i) + "\n";
                s->outputStream()->write(line.data(), static_cast<uint32_t>(line.size()));
            }
        });
        std::string got;
        char buf[512];
        // Reading runs alongside the writer instead of after it, so the answers are drained while
        // further lines are sent.
        while (got.size() < expected.size()) {
            int n = s->inputStream()->read(buf, sizeof buf);
            REQUIRE(n > 0);
            got.append(buf, static_cast<size_t>(n));
        }
        writer.join();
        CHECK(got == expected);
    }

    SECTION("no pin: an untrusted certificate goes to the security callback") {
        initTls(certs.rootCert, nullptr);
        // Two connections follow, one refused and one accepted, so the server must serve both.
        TlsServer server(dir, certs.strangerCert, certs.strangerKey, "", {"-naccept", "2"});
        Recorder rec;
        CHECK(startTlsTo("localhost", server.port, rec) == 169);
        CHECK(rec.securityAsked == 1);
        // The callback gets the name the caller asked for, with the port, and not the resolved
        // address that appears in the messages.
        CHECK(rec.securityHost == "localhost:" + std::to_string(server.port));
        rec.securityAnswer = true;
        CHECK(startTlsTo("localhost", server.port, rec) == 0);
        // The second connection asks again, because the earlier answer is not remembered.
        CHECK(rec.securityAsked == 2);
    }

    SECTION("no pin: a trusted certificate for another name is not accepted silently") {
        initTls(certs.rootCert, nullptr);
        TlsServer server(dir, certs.serverCert, certs.serverKey, "", {"-naccept", "1"});
        Recorder rec;
        // 127.0.0.2 is not among the certificate's names.
        SocketAddress dest("127.0.0.1", static_cast<uint16_t>(server.port));
        // Only the name to check is replaced, after the address was built. The chain still leads
        // to the trusted root, so the name alone is what brings up the question.
        dest.host = "127.0.0.2";
        auto s = std::make_unique<ZelSocket>(dest, "", 5, 0, 0, rec.callbacks());
        const auto e = startTlsFailure(*s);
        REQUIRE(e);
        CHECK(e->detail() == 169);
        CHECK(rec.securityAsked == 1);
    }

    SECTION("a socket without security callback refuses") {
        initTls(certs.rootCert, nullptr);
        TlsServer server(dir, certs.strangerCert, certs.strangerKey, "", {"-naccept", "1"});
        Recorder rec;
        ZelSocketCallbacks c = rec.callbacks();
        // With nobody to ask, an untrusted certificate counts as a failed negotiation, detail 168,
        // and not as a refusal, 169.
        c.security = nullptr;
        SocketAddress dest("localhost", static_cast<uint16_t>(server.port));
        ZelSocket s(dest, "", 5, 0, 0, c);
        const auto e = startTlsFailure(s);
        REQUIRE(e);
        CHECK(e->detail() == 168);
        REQUIRE_FALSE(rec.error.empty());
        // The handshake itself succeeded: SSL_get_error says so (SSL_ERROR_NONE).
        CHECK(rec.error.back() ==
              "Failed to negotiate TLS connection with 127.0.0.1:" + std::to_string(server.port) + " 0");
    }

    SECTION("pin match on TLS 1.2 remembers no root; on TLS 1.3 the root is learned and ALPN offered") {
        // The trust file does not exist, so a certificate can be accepted only because it matches
        // the pin or is signed by the root remembered from an earlier connection. The blocks below
        // depend on their order: the second one learns the root that the later ones need.
        initTls("/nonexistent", serverPin.c_str());
        {
            TlsServer server(dir, certs.serverCert, certs.serverKey, certs.rootCert, {"-naccept", "1", "-tls1_2"});
            Recorder rec;
            // The pin is enough to connect on TLS 1.2 as well; only the learning of the root is
            // tied to TLS 1.3.
            CHECK(startTlsTo("localhost", server.port, rec) == 0);
            CHECK(rec.securityAsked == 0);
            CHECK(TlsRememberedRoot() == nullptr);
        }
        {
            TlsServer server(dir, certs.serverCert, certs.serverKey, certs.rootCert, {"-naccept", "1", "-tls1_3"});
            Recorder rec;
            CHECK(startTlsTo("localhost", server.port, rec) == 0);
            REQUIRE(TlsRememberedRoot() != nullptr);
        }
        // Another certificate signed by the root: accepted without asking, with the ALPN id the
        // server picks from the client's list.
        auto acceptedWithAlpn = [&](const char* id) {
            TlsServer server(dir, certs.otherCert, certs.otherKey, "", {"-naccept", "1", "-alpn", id});
            Recorder rec;
            std::unique_ptr<ZelSocket> s;
            CHECK(startTlsTo("localhost", server.port, rec, &s) == 0);
            CHECK(rec.securityAsked == 0);
            const unsigned char* proto = nullptr;
            unsigned int len = 0;
            // The protocol id belongs to the connection and has no terminating zero, so it is
            // copied with its length before the socket goes out of scope. When none was agreed,
            // proto stays null and the result is an empty string.
            if (s) SSL_get0_alpn_selected(s->tlsConnection(), &proto, &len);
            return proto ? std::string(reinterpret_cast<const char*>(proto), len) : std::string();
        };
        CHECK(acceptedWithAlpn("KVL") == "KVL");
        // A later set-up of the layer keeps the root and its ALPN list for the process.
        InitTlsContext(serverPin.c_str());
        REQUIRE(TlsRememberedRoot() != nullptr);
        CHECK(acceptedWithAlpn("KVLar") == "KVLar");
        {
            // A stranger is still refused: it goes to the security callback.
            TlsServer server(dir, certs.strangerCert, certs.strangerKey, "", {"-naccept", "1"});
            Recorder rec;
            CHECK(startTlsTo("localhost", server.port, rec) == 169);
            CHECK(rec.securityAsked == 1);
        }
    }

    SECTION("pin mismatch without a root, and pins of the wrong length, ask the user") {
        // The three pins are a digest of the right size for another certificate, one of 20 bytes
        // and one that does not parse. The trust file would accept this server's chain, so the
        // question shows that a given pin rules out the trust store. An unparsable pin in
        // particular must not be taken for having no pin.
        for (std::string pin : {TestCerts::Fingerprint(certs.otherCert), std::string(40, 'a'), std::string(63, 'a')}) {
            initTls(certs.rootCert, pin.c_str());
            TlsServer server(dir, certs.serverCert, certs.serverKey, certs.rootCert, {"-naccept", "1"});
            Recorder rec;
            CHECK(startTlsTo("localhost", server.port, rec) == 169);
            CHECK(rec.securityAsked == 1);
        }
    }
}

TEST_CASE("a TLS start against a silent server ends within the time-out", "[tls]") {
    TempFolder dir;
    TestCerts certs(dir);
    initTls(certs.rootCert, nullptr);
    int port;
    // The listener never accepts, but the system completes the TCP connection from its backlog.
    // The plain connect therefore succeeds, and the time-out is spent inside the handshake.
    int listener = LoopbackSocket(false, 0, &port);
    Recorder rec;
    auto start = std::chrono::steady_clock::now();
    CHECK(startTlsTo("127.0.0.1", port, rec, nullptr, 2) == 168);
    // The time-out is two seconds; the wide margin keeps a slow machine from failing the test.
    CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(8));
    close(listener);
    ShutdownTlsContext();
}

TEST_CASE("a failed TLS start names SSL_get_error's value", "[tls][peer]") {
    TempFolder dir;
    TestCerts certs(dir);
    initTls(certs.rootCert, nullptr);
    struct Case {
        const char* what;
        int expected;  // SSL_get_error of the last SSL_connect
    };
    // (A refused certificate after a good handshake: SSL_ERROR_NONE, in the test above.)
    for (const Case& k : {Case{"the peer answers with what is not TLS", SSL_ERROR_SSL},
                          Case{"the peer stays silent past the time-out", SSL_ERROR_WANT_READ}}) {
        SECTION(k.what) {
            Recorder rec;
            std::unique_ptr<EchoServer> echo;
            int listener = -1, port = 0;
            if (k.expected == SSL_ERROR_SSL) {
                echo.reset(new EchoServer());  // sends the client's own hello back
                port = echo->port;
            } else {
                listener = LoopbackSocket(false, 0, &port);
            }
            ZelSocket s(SocketAddress("127.0.0.1", static_cast<uint16_t>(port)), "", 2, 0, 0, rec.callbacks());
            const auto e = startTlsFailure(s);
            REQUIRE(e);
            // Both cases give the same detail, so the number at the end of the error message is
            // the only thing that distinguishes them.
            CHECK(e->detail() == 168);
            REQUIRE_FALSE(rec.error.empty());
            CHECK(rec.error.back() == "Failed to negotiate TLS connection with 127.0.0.1:" + std::to_string(port) +
                                          " " + std::to_string(k.expected));
            // Still -1 when the echo server was used, because that object looks after its own
            // socket.
            if (listener >= 0) close(listener);
        }
    }
    ShutdownTlsContext();
}
