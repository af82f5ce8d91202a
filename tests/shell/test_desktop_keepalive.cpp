// The desktop's UDP keep-alive against openssl s_server -dtls, and the keep-alive clock of the
// disconnect reason.
#include <catch2/catch.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "NetTestPeers.h"
#include "foundation/network/NetPlatform.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelTls.h"
#include "foundation/network/ZelUdpSocket.h"
#include "foundation/util/LibraryException.h"
#include "shell/DesktopKeepAlive.h"

TEST_CASE("the keep-alive datagram 0x27 0x00 reaches a DTLS server", "[udp][peer]") {
    TempFolder dir;
    TestCerts certs(dir);
    ShutdownTlsContext();
    setenv("SSL_CERT_FILE", certs.rootCert.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    InitTlsContext(nullptr);
    g_udpBufferSize = 64 * 1024;
    TlsServer server(dir, certs.serverCert, certs.serverKey, "", {}, true);
    g_udpServerPort = static_cast<uint16_t>(server.port);
    g_udpLocalPort = static_cast<uint16_t>(FreePort(true));
    ZelUdpSocket udp(SocketAddress("localhost", 5510), "127.0.0.1", 5);
    REQUIRE(udp.usable());

    for (int i = 0; i < 3; ++i) WriteUdpKeepAlive(&udp);
    // s_server writes what it reads to its output.
    const std::string log = dir.file("s_server" + std::to_string(server.port) + ".log");
    const std::string datagram("\x27\x00", 2);
    std::string seen;
    for (int waited = 0; waited < 3000; waited += 20) {
        seen = ReadFile(log);
        if (seen.find(datagram + datagram + datagram) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CHECK(seen.find(datagram + datagram + datagram) != std::string::npos);

    // A closed channel writes nothing and does not throw.
    udp.close();
    CHECK_NOTHROW(WriteUdpKeepAlive(&udp));
    CHECK_NOTHROW(WriteUdpKeepAlive(nullptr));
    ShutdownTlsContext();
}

namespace {
uint32_t g_adapterType = 6;
int AdapterOfType(uint32_t, uint32_t* type) {
    *type = g_adapterType;
    return 1;
}
}  // namespace

TEST_CASE("a keep-alive noted by the desktop is read on the disconnect reason's own clock", "[loss]") {
    const NetPlatformHooks saved = GetNetPlatformHooks();
    NetPlatformHooks hooks = saved;
    hooks.adapterType = AdapterOfType;
    SetNetPlatformHooks(hooks);
    ShutdownTlsContext();
    // A plain connection records its adapter; the adapter is still there afterwards.
    EchoServer echo;
    { ZelSocket socket(SocketAddress("127.0.0.1", uint16_t(echo.port)), "", 5, 0, 0); }
    NoteKeepAlive();
    CHECK(GetNetworkDisconnectedReason() == 4);  // no silence: the host is unreachable
    NoteKeepAlive();
    CHECK(GetNetworkDisconnectedReason() == 4);
    SetNetPlatformHooks(saved);
}
