/*
 * Tests the datagram channel ZelUdpSocket against a real DTLS server and against one that never
 * answers. The constructor binds, connects and performs the handshake, so the TLS set-up and the
 * globals for the server's port, local port and buffer size must be in place before it runs. The
 * port inside the SocketAddress is not the one contacted. A failed handshake does not throw: it
 * leaves the object connected but not usable(), and the reason appears in the recorded messages.
 */
#include <catch2/catch.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "NetTestPeers.h"
#include "foundation/network/NetPlatform.h"
#include "foundation/network/ZelTls.h"
#include "foundation/network/ZelUdpSocket.h"
#include "foundation/util/LibraryException.h"

namespace {

// Keeps the three kinds of message apart, because the tests check which callback a text arrives
// through. No security callback is set, so there is nobody to approve an unverified server. It
// must outlive the sockets that hold its callbacks.
struct Recorder {
    std::vector<std::string> info, error, warning;
    ZelSocketCallbacks callbacks() {
        ZelSocketCallbacks c;
        c.info = [this](const std::string& t) { info.push_back(t); };
        c.error = [this](const std::string& t) { error.push_back(t); };
        c.warning = [this](const std::string& t) { warning.push_back(t); };
        return c;
    }
    bool saw(const std::vector<std::string>& lines, const std::string& part) const {
        for (const std::string& s : lines)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
};

void initTls(const std::string& trustFile, const char* pin) {
    ShutdownTlsContext();
    // These must be set before InitTlsContext(), since OpenSSL looks up its default certificate
    // locations through them.
    setenv("SSL_CERT_FILE", trustFile.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    InitTlsContext(pin);
}

// Looks for the text every 20 ms and gives up after about ms milliseconds. Only the sleeps are
// counted, so the real wait is somewhat longer. It is needed because the server process writes its
// log in its own time.
bool waitForText(const std::string& path, const std::string& text, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A bound datagram socket that never answers, made the channel's server; the local port moves
// to a free one.
int silentServer() {
    // Changes both port globals, so call it before creating the channel. The caller closes the
    // returned descriptor.
    int port;
    int fd = LoopbackSocket(true, 0, &port);
    g_udpServerPort = static_cast<uint16_t>(port);
    g_udpLocalPort = static_cast<uint16_t>(FreePort(true));
    return fd;
}

}  // namespace

TEST_CASE("DTLS against openssl s_server -dtls", "[udp][peer]") {
    TempFolder dir;
    TestCerts certs(dir);
    g_udpBufferSize = 64 * 1024;  // below every system's default limit

    SECTION("a verified server gives a usable channel that carries datagrams") {
        initTls(certs.rootCert, nullptr);
        // The last argument selects DTLS over datagrams instead of TLS over TCP.
        TlsServer server(dir, certs.serverCert, certs.serverKey, "", {}, true);
        g_udpServerPort = static_cast<uint16_t>(server.port);
        g_udpLocalPort = static_cast<uint16_t>(FreePort(true));
        Recorder rec;
        ZelUdpSocket udp(SocketAddress("localhost", 5510), "127.0.0.1", 5, rec.callbacks());
        CHECK(udp.bound);
        CHECK(udp.connected);
        REQUIRE(udp.usable());
        CHECK(rec.saw(rec.info, "UDP socket Successfully connected to 127.0.0.1"));
        // The size is reported in units of 1024 bytes, so 64 * 1024 appears as 64KB.
        CHECK(rec.saw(rec.info, "Requested SO_RCVBUF buffer size 64KB"));
        CHECK(rec.saw(rec.info, "Requested SO_SNDBUF buffer size 64KB"));
        CHECK(udp.sendDatagram("keep\n", 5) == 5);
        // The server logs the decrypted text, so finding it shows that the datagram arrived and
        // could be read there.
        CHECK(waitForText(dir.file("s_server" + std::to_string(server.port) + ".log"), "keep", 3000));
        char buf[64];
        CHECK(udp.receiveDatagram(buf, sizeof buf, 100) == 0);  // nothing sent yet
        // The server sends what it reads on its standard input to the client. Up to 30 receives of
        // 100 ms each allow it three seconds.
        server.process->writeStdin("audio\n");
        int n = 0;
        for (int i = 0; i < 30 && n == 0; ++i) n = udp.receiveDatagram(buf, sizeof buf, 100);
        REQUIRE(n > 0);
        CHECK(std::string(buf, static_cast<size_t>(n)) == "audio\n");
        udp.close();
        udp.close();  // once only
        // A closed channel is marked by 0, not by the -1 usual for descriptors.
        CHECK(udp.socket == 0);
        CHECK(udp.dtls == nullptr);
    }

    SECTION("an unverified server leaves the channel unused") {
        initTls(certs.rootCert, nullptr);
        TlsServer server(dir, certs.strangerCert, certs.strangerKey, "", {}, true);
        g_udpServerPort = static_cast<uint16_t>(server.port);
        g_udpLocalPort = static_cast<uint16_t>(FreePort(true));
        Recorder rec;
        ZelUdpSocket udp(SocketAddress("localhost", 5510), "127.0.0.1", 5, rec.callbacks());
        CHECK_FALSE(udp.usable());
        // An unusable channel refuses to send instead of falling back to unencrypted datagrams.
        CHECK(udp.sendDatagram("x", 1) == -1);
        CHECK(rec.saw(rec.warning, "could not be verified"));
    }

    SECTION("with a pin, the pinned certificate is accepted") {
        // This is the certificate refused in the section above. With no trust file at all, the pin
        // alone makes it acceptable.
        initTls("/nonexistent", TestCerts::Fingerprint(certs.strangerCert).c_str());
        TlsServer server(dir, certs.strangerCert, certs.strangerKey, "", {}, true);
        g_udpServerPort = static_cast<uint16_t>(server.port);
        g_udpLocalPort = static_cast<uint16_t>(FreePort(true));
        Recorder rec;
        ZelUdpSocket udp(SocketAddress("localhost", 5510), "127.0.0.1", 5, rec.callbacks());
        CHECK(udp.usable());
    }
    ShutdownTlsContext();
}

// At file level because the hook below is a lambda without captures and cannot reach a local
// variable.
static std::vector<std::string> g_debugOutput;

TEST_CASE("a silent DTLS server ends the handshake within the time-out", "[udp]") {
    initTls("/nonexistent", nullptr);
    int silent = silentServer();
    Recorder rec;
    // Starts from the current hooks, so setting one member leaves the others as they were.
    NetPlatformHooks hooks = GetNetPlatformHooks();
    hooks.debugOutput = [](const char* text) { g_debugOutput.push_back(text); };
    SetNetPlatformHooks(hooks);
    auto start = std::chrono::steady_clock::now();
    {
        ZelUdpSocket udp(SocketAddress("127.0.0.1", 5510), "127.0.0.1", 2, rec.callbacks());
        // Connecting a datagram socket only fixes the peer's address and needs no answer, so it
        // succeeds even here. Only the handshake notices the silence.
        CHECK(udp.connected);
        CHECK_FALSE(udp.usable());
    }
    CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(8));
    // Error 2 is SSL_ERROR_WANT_READ: the handshake was still waiting for the server when time ran
    // out.
    CHECK(rec.saw(rec.info, "Failed to negotiate DTLS connection with 127.0.0.1 with error 2"));
    // The connection steps go to the debugger output too.
    CHECK(rec.saw(g_debugOutput, "\nUDP socket Successfully connected to 127.0.0.1"));
    CHECK(rec.saw(g_debugOutput, "\nFailed to negotiate DTLS connection with 127.0.0.1 with error 2\n"));
    // Removes the hook again, so that messages of later tests do not go on collecting in the
    // vector.
    hooks.debugOutput = nullptr;
    SetNetPlatformHooks(hooks);
    close(silent);
    ShutdownTlsContext();
}

TEST_CASE("two clients on one machine can bind the same local port", "[udp]") {
    initTls("/nonexistent", nullptr);
    int silent = silentServer();
    Recorder rec;
    ZelUdpSocket first(SocketAddress("127.0.0.1", 5510), "127.0.0.1", 1, rec.callbacks());
    // The first channel is still open and holds the port from g_udpLocalPort, so this bind works
    // only if the sockets permit address reuse. The handshakes cannot succeed, hence the short
    // time-out and no check of usable().
    ZelUdpSocket second(SocketAddress("127.0.0.1", 5510), "127.0.0.1", 1, rec.callbacks());
    CHECK(first.bound);
    CHECK(second.bound);
    close(silent);
    ShutdownTlsContext();
}
