// The UDP socket of the real-time channel, protected by DTLS. A DTLS failure does not throw: the
// channel then stays unused and the session goes on over TCP.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/network/SocketAddress.h"
#include "foundation/network/ZelSocket.h"

struct ZelDtlsRecord {
    SSL_CTX* context = nullptr;
    int32_t socket = -1;
    SSL* connection = nullptr;
    BIO* channel = nullptr;
    // OpenSSL allows one thread at a time in a connection: the read thread and the keep-alive
    // sender take this lock around each DTLS call (never across a wait).
    std::mutex lock;
};

// The UDP buffer size in bytes (the dispatcher sets it from "DesktopUdpBufferSizeKB").
extern std::atomic<int32_t> g_udpBufferSize;
// Local and server ports of the channel (54321; tests move them).
extern std::atomic<uint16_t> g_udpLocalPort;
extern std::atomic<uint16_t> g_udpServerPort;

class ZelUdpSocket {
public:
    // Binds the local port and runs the DTLS handshake with the server (at most timeoutSeconds).
    // Throws only when the socket cannot be created or bound.
    ZelUdpSocket(const SocketAddress& server, const char* localAddressText, int timeoutSeconds = 10,
                 const ZelSocketCallbacks& callbacks = ZelSocketCallbacks());
    virtual ~ZelUdpSocket();
    ZelUdpSocket(const ZelUdpSocket&) = delete;
    ZelUdpSocket& operator=(const ZelUdpSocket&) = delete;

    void bindLocal(const SocketAddress& server, uint16_t port);
    void connectDtls(const SocketAddress& server);
    // Releases the DTLS objects and closes the socket (once).
    void close();
    // True when the DTLS session is established and its server was verified.
    bool usable() const { return established_; }
    // One datagram through DTLS: the bytes written, or -1 (not usable, or DTLS failed).
    int sendDatagram(const void* data, int size);
    // Waits up to timeoutMs for a datagram and reads it: bytes read, 0 when none came, -1 when
    // the channel is not usable or failed.
    int receiveDatagram(void* buffer, int size, int timeoutMs);

    int64_t socket = 0;
    ZelDtlsRecord* dtls = nullptr;
    bool connected = false;
    NetTextCallback infoCallback, errorCallback, warningCallback;
    bool bound = false;
    std::string localAddressText;
    int timeoutSeconds;

private:
    // A connection step's text: to the info callback and the debugger output.
    void report(const std::string& text);
    bool established_ = false;
};
