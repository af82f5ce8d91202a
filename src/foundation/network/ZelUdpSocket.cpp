/*
 * Carries datagrams to the server over DTLS on a connected UDP socket. The constructor runs
 * bindLocal, which creates the socket and the DTLS objects, and then connectDtls, which fixes the
 * peer, shakes hands and checks the certificate. Failing to bind throws, while a failed connection
 * or handshake is only reported and leaves established_ false, so sendDatagram and receiveDatagram
 * return -1. Both take the lock in the DTLS record around their OpenSSL calls. close sorts out
 * whether the BIO or this class owns the socket.
 */
#include "foundation/network/ZelUdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "foundation/network/NetPlatform.h"
#include "foundation/network/ZelSocksDB.h"
#include "foundation/network/ZelTls.h"
#include "foundation/util/LibraryException.h"

// 4096 * 1024 is 4194304 bytes, asked for in both directions; bindLocal reads it when a socket is
// created, so a change affects later sockets only.
std::atomic<int32_t> g_udpBufferSize{4096 * 1024};
std::atomic<uint16_t> g_udpLocalPort{54321};
std::atomic<uint16_t> g_udpServerPort{54321};

namespace {

const char* connectErrorLine(int err) {
    switch (err) {
        case SSL_ERROR_SSL: return "SSL_connect failed with SSL_ERROR_SSL\n";
        case SSL_ERROR_WANT_READ: return "SSL_connect failed with SSL_ERROR_WANT_READ\n";
        case SSL_ERROR_WANT_WRITE: return "SSL_connect failed with SSL_ERROR_WANT_WRITE\n";
        case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_connect failed with SSL_ERROR_WANT_X509_LOOKUP\n";
        case SSL_ERROR_SYSCALL: return "SSL_connect failed with SSL_ERROR_SYSCALL\n";
        case SSL_ERROR_ZERO_RETURN: return "SSL_connect failed with SSL_ERROR_ZERO_RETURN\n";
        case SSL_ERROR_WANT_CONNECT: return "SSL_connect failed with SSL_ERROR_WANT_CONNECT\n";
        case SSL_ERROR_WANT_ACCEPT: return "SSL_connect failed with SSL_ERROR_WANT_ACCEPT\n";
        default: return "SSL_connect failed with unknown error\n";
    }
}

}  // namespace

ZelUdpSocket::ZelUdpSocket(const SocketAddress& server, const char* localText, int timeout,
                           const ZelSocketCallbacks& callbacks)
    : infoCallback(callbacks.info), errorCallback(callbacks.error), warningCallback(callbacks.warning),
      localAddressText(localText ? localText : ""), timeoutSeconds(timeout) {
    // Missing callbacks become empty functions, so the code below can call them without a test.
    if (!infoCallback) infoCallback = [](const std::string&) {};
    if (!errorCallback) errorCallback = [](const std::string&) {};
    if (!warningCallback) warningCallback = [](const std::string&) {};
    // The datagram channel never goes through SOCKS; the routing file is only kept current.
    if (g_socksDB) {
        // A broken routing file must not stop this channel, so the error becomes a warning. The
        // exception is thrown as a pointer and has to be deleted here.
        try {
            g_socksDB->reloadIfChanged();
        } catch (LibraryException* e) {
            warningCallback(std::string("SOCKS routing file: ") + e->message());
            delete e;
        }
    }
    // The order matters: connectDtls needs the socket and the DTLS record that bindLocal makes. If
    // bindLocal throws, the destructor does not run, so it closes its own descriptor.
    bindLocal(server, g_udpLocalPort);
    connectDtls(server);
}

ZelUdpSocket::~ZelUdpSocket() { close(); }

void ZelUdpSocket::report(const std::string& text) {
    infoCallback(text);
    NetDebugOutput(text);
}

void ZelUdpSocket::bindLocal(const SocketAddress& serverIn, uint16_t port) {
    SocketAddress server = serverIn;
    int family = LastConnectionFamily();
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw new LibraryException(5, server.toString(true).c_str(), "ZelUdpSocket", 121, 162);
    socket = fd;
    int size = g_udpBufferSize;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        warningCallback("Failed to set socket SO_RCVBUF size.");
    ReportSocketBufferSize(fd, size, SO_RCVBUF, infoCallback, errorCallback);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        warningCallback("Failed to set socket SO_SNDBUF size.");
    ReportSocketBufferSize(fd, size, SO_SNDBUF, infoCallback, errorCallback);
    int one = 1;
    bool closedForReuse = false;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        warningCallback("Failed to enable port reuse");
        ::close(fd);
        // Remembers that the descriptor is gone: the bind is skipped and the error path must not
        // close the number a second time, since another thread may own it by then.
        closedForReuse = true;
    }
    if (!closedForReuse && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
        warningCallback("Failed to enable broadcast");

    sockaddr_storage sa{};
    socklen_t len = 0;
    bool ok = false;
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&sa);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        ok = inet_pton(AF_INET, "0.0.0.0", &sin->sin_addr) == 1;
        len = sizeof *sin;
    } else if (family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&sa);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        ok = inet_pton(AF_INET6, "::", &sin6->sin6_addr) == 1;
        len = sizeof *sin6;
    }
    if (!ok || closedForReuse || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        errorCallback("Socket binding to " + server.toNumericString(false) + " failed");
        if (!closedForReuse) ::close(fd);
        // Zero stands for "no socket"; connectDtls and close() both test for it.
        socket = 0;
        throw new LibraryException(0, server.toString(true).c_str(), "ZelUdpSocket", 176, 162);
    }
    bound = true;

    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    dtls = new ZelDtlsRecord;
    dtls->socket = fd;
    dtls->context = SSL_CTX_new(DTLS_client_method());
    // If the context or the suites fail, no connection object is made; connectDtls tests for that
    // and reports error 1.
    if (dtls->context &&
        SSL_CTX_set_ciphersuites(dtls->context,
                                 "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384")) {
        // At most two intermediate certificates may stand between the server's certificate and a
        // trusted root.
        SSL_CTX_set_verify_depth(dtls->context, 2);
        SSL_CTX_set_read_ahead(dtls->context, 1);
        // The server is checked like the session's TLS server (see connectDtls).
        SSL_CTX_set_default_verify_paths(dtls->context);
        dtls->connection = SSL_new(dtls->context);
    }
}

void ZelUdpSocket::connectDtls(const SocketAddress& serverIn) {
    SocketAddress server = serverIn;
    connected = false;
    established_ = false;
    std::string text = server.toNumericString(false);
    if (!socket) {
        report("UDP socket was not created\n");
        return;
    }
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (server.family == AF_INET6) {
        std::string bare;
        // The text form of an IPv6 address may carry brackets, which inet_pton does not accept.
        for (char c : text)
            if (c != '[' && c != ']') bare += c;
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&sa);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(g_udpServerPort);
        if (inet_pton(AF_INET6, bare.c_str(), &sin6->sin6_addr) == 1) len = sizeof *sin6;
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&sa);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(g_udpServerPort);
        if (inet_pton(AF_INET, text.c_str(), &sin->sin_addr) == 1) len = sizeof *sin;
    }
    // len stays 0 when the address did not parse, and the connect is skipped. On UDP this call
    // sends nothing: it sets the default peer and filters out datagrams from others, so success
    // does not show that the server is there.
    if (len && ::connect(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&sa), len) == 0) connected = true;
    if (!connected) {
        report("\nUDP socket connection to " + text + " failed\n");
        return;
    }
    if (!dtls || !dtls->connection) {
        report("\nFailed to negotiate DTLS connection with " + text + " with error 1\n");
        return;
    }
    // With BIO_CLOSE the BIO owns the descriptor from here on, and freeing it closes the socket;
    // close() relies on this.
    dtls->channel = BIO_new_dgram(static_cast<int>(socket), BIO_CLOSE);
    report("\nUDP socket Successfully connected to " + text);
    // Tells the BIO that the socket already has a peer, so it sends without giving an address each
    // time.
    BIO_ctrl(dtls->channel, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &sa);
    // One BIO serves both directions, and the connection takes over its single reference; freeing
    // it separately afterwards would be a double free.
    SSL_set_bio(dtls->connection, dtls->channel, dtls->channel);
    std::string host = server.toString(false);
    TlsSetExpectedHost(dtls->connection, host);

    // The handshake runs non-blocking with OpenSSL's retransmission timer, so that a silent
    // server cannot hold it past the time-out.
    SetSocketNonBlocking(socket, true);
    // A time-out of zero or less means 10 seconds. The deadline covers the whole handshake, not
    // each wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 10);
    int r, err = SSL_ERROR_NONE;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so a leftover entry could make a
        // plain "want read" look like a failure.
        ERR_clear_error();
        r = SSL_connect(dtls->connection);
        if (r == 1) break;
        err = SSL_get_error(dtls->connection, r);
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || left <= 0) break;
        timeval tv{};
        // Waits for the shorter of the time left and OpenSSL's retransmission timer. The extra 1
        // makes up for the cut-off microseconds: 0 s and 250700 us give 250 + 1 = 251 ms, so the
        // timer has run out when the wait ends.
        long waitMs = left;
        if (DTLSv1_get_timeout(dtls->connection, &tv))
            waitMs = std::min<long>(waitMs, tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1);
        // A wait that ends with nothing ready lets OpenSSL resend its last flight if its timer has
        // expired; otherwise the call does nothing.
        if (!WaitSocket(socket, err == SSL_ERROR_WANT_WRITE, static_cast<int>(waitMs)))
            DTLSv1_handle_timeout(dtls->connection);
    }
    SetSocketNonBlocking(socket, false);
    if (r != 1) {
        fputs(connectErrorLine(err), stderr);
        report("\nFailed to negotiate DTLS connection with " + text + " with error " + std::to_string(err % 100) +
               "\n");
        return;
    }
    timeval receiveTimeout{3, 0};
    // The socket is blocking again, so this bounds a read at 3 seconds, for example when the
    // datagram that woke receiveDatagram holds no application data.
    BIO_ctrl(dtls->channel, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &receiveTimeout);
    // The datagram server must be the one the session's TLS accepted: same pin, same trusted
    // chain and host, or the certificate the user accepted for the session.
    X509* cert = SSL_get0_peer_certificate(dtls->connection);
    // Passes false so that this channel never teaches the root, and nobody is prompted here. An
    // earlier answer by the user counts through the separate TlsUserAccepted test, which
    // TlsAutoAccept does not make.
    if (!TlsAutoAccept(dtls->connection, host, false) && !(cert && TlsUserAccepted(cert))) {
        warningCallback("The DTLS server at " + text + " could not be verified; audio stays on the TCP connection");
        close();
        return;
    }
    // Set last, after the certificate check, because it is what opens sendDatagram and
    // receiveDatagram.
    established_ = true;
}

int ZelUdpSocket::sendDatagram(const void* data, int size) {
    if (!established_ || !dtls) return -1;
    std::lock_guard<std::mutex> g(dtls->lock);
    int r = SSL_write(dtls->connection, data, size);
    return r > 0 ? r : -1;
}

// Returns the bytes read, 0 when nothing arrived in time, or -1 when the channel is not
// established or has failed.
int ZelUdpSocket::receiveDatagram(void* buffer, int size, int timeoutMs) {
    if (!established_ || !dtls) return -1;
    bool pending;
    {
        std::lock_guard<std::mutex> g(dtls->lock);
        // Bytes already decrypted inside OpenSSL do not make the socket readable, so waiting for
        // it could stall although data is at hand.
        pending = SSL_pending(dtls->connection) > 0;
    }
    // The wait runs without the lock, so a sender is not held up for the length of timeoutMs.
    if (!pending && !WaitSocket(dtls->socket, false, timeoutMs)) return 0;
    std::lock_guard<std::mutex> g(dtls->lock);
    int r = SSL_read(dtls->connection, buffer, size);
    if (r > 0) return r;
    int err = SSL_get_error(dtls->connection, r);
    // The socket can wake for a record without application data or one that OpenSSL drops; that
    // counts as "nothing yet", not as a failure.
    return err == SSL_ERROR_WANT_READ ? 0 : -1;
}

// Can be called again, as the destructor does after a failed certificate check: dtls and socket
// are reset, so a second run finds nothing to free.
void ZelUdpSocket::close() {
    established_ = false;
    if (socket != 0) ::shutdown(static_cast<int>(socket), SHUT_RDWR);
    bool socketOwnedByChannel = false;
    if (dtls) {
        if (dtls->connection) {
            // Read before SSL_free, which frees the channel too. If connectDtls stopped before
            // making a channel, this is false and the descriptor is closed at the end instead;
            // closing it in both places could hit a number already reused.
            socketOwnedByChannel = dtls->channel != nullptr;
            SSL_free(dtls->connection);  // frees the channel, which closes the socket
        } else if (dtls->channel) {
            BIO_free(dtls->channel);
            socketOwnedByChannel = true;
        }
        if (dtls->context) SSL_CTX_free(dtls->context);
        delete dtls;
        dtls = nullptr;
    }
    if (socket != 0 && !socketOwnedByChannel) ::close(static_cast<int>(socket));
    socket = 0;
}
