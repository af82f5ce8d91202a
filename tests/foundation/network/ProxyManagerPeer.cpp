/*
 * Serves one client at a time on a background thread: two request and reply rounds on one socket,
 * the first in plain TCP, the second inside TLS. Each round reads a 12-byte header, records it
 * under the lock and answers from the script, which can bend the reply or drop the connection.
 * Session bytes are echoed only after two unaltered replies with status 0. Tests read the record
 * through seen(), and destruction joins the thread.
 */
#include "ProxyManagerPeer.h"
#include "NetTestPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace {

// Reads exactly n bytes from the raw socket or the TLS connection; false on end or error.
bool readExact(int fd, SSL* ssl, void* buf, size_t n) {
    // A stream may deliver 12 bytes as 5 and then 7, so n counts down 12, 7, 0 while p advances.
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        int r = ssl ? SSL_read(ssl, p, static_cast<int>(n)) : static_cast<int>(recv(fd, p, n, 0));
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, SSL* ssl, const void* buf, size_t n) {
    if (ssl) return SSL_write(ssl, buf, static_cast<int>(n)) == static_cast<int>(n);
    return send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

void resetConnection(int fd) {
    // Linger on with zero seconds makes close() send RST in place of the normal FIN.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

}  // namespace

ProxyManagerPeer::ProxyManagerPeer(const std::string& cert, const std::string& key, const ProxyManagerScript& script)
    : cert_(cert), key_(key), script_(script) {
    listener_ = LoopbackSocket(false, 0, &port);
    // Started in the body, once all members are constructed: lock_, seen_ and stop_ are declared
    // after thread_, and the thread uses them.
    thread_ = std::thread([this] {
        while (!stop_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) break;
            serve(fd);
        }
    });
}

ProxyManagerPeer::~ProxyManagerPeer() {
    stop_ = true;
    // shutdown() wakes a blocked accept(), which fails and ends the loop. join() also waits for a
    // connection still in serve(), so the client should be closed first.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
}

ProxyManagerPeer::Seen ProxyManagerPeer::seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
}

void ProxyManagerPeer::serve(int fd) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = nullptr;
    bool open = true;
    // ssl stays null through round 0, which keeps the helpers on the raw socket; round 1 upgrades
    // the same fd before reading.
    for (int round = 0; round < 2 && open; ++round) {
        if (round == 1) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                open = false;
                break;
            }
        }
        uint8_t header[12];
        if (!readExact(fd, ssl, header, 12)) {
            open = false;
            break;
        }
        uint32_t total;
        // Bytes 8 to 11 hold the total length in network order, header included: a total of 30
        // means 18 bytes follow.
        memcpy(&total, header + 8, 4);
        total = ntohl(total);
        std::string connectString;
        if (round == 1 && total > 12 && total < 4096) {
            connectString.resize(total - 12);
            if (!readExact(fd, ssl, &connectString[0], total - 12)) {
                open = false;
                break;
            }
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            (round == 0 ? seen_.header27 : seen_.header18).assign(header, header + 12);
            if (round == 1)
                seen_.connectString = connectString.empty() ? "" : connectString.substr(0, connectString.size() - 1);
        }
        ProxyManagerScript::Fault fault = round == 0 ? script_.fault27 : script_.fault18;
        const std::string& payload = round == 0 ? script_.payload27 : script_.payload18;
        uint8_t reply[12] = {'R', 'P', round == 0 ? script_.status27 : script_.status18, 0};
        // Bytes 4 to 7 of the request go back unchanged unless WrongNonce alters them. The length
        // counts the header too, so a one-byte payload gives 13.
        memcpy(reply + 4, header + 4, 4);
        uint32_t replyTotal = htonl(12 + static_cast<uint32_t>(payload.size()));
        memcpy(reply + 8, &replyTotal, 4);
        switch (fault) {
            case ProxyManagerScript::CloseBeforeReply:
                close(fd);
                // Keeps the final cleanup from closing the same descriptor number twice.
                fd = -1;
                open = false;
                break;
            case ProxyManagerScript::ResetBeforeReply:
                resetConnection(fd);
                fd = -1;
                open = false;
                break;
            case ProxyManagerScript::ShortHeader:
                writeAll(fd, ssl, reply, 7);
                // Holds the connection for a second, so the client has 7 of 12 bytes before the
                // stream ends.
                sleep(1);
                open = false;
                break;
            case ProxyManagerScript::WrongNonce: reply[4] ^= 0x55; break;
            case ProxyManagerScript::WrongMagic: reply[1] = 'Q'; break;
            case ProxyManagerScript::LengthBelow12:
                replyTotal = htonl(8);
                memcpy(reply + 8, &replyTotal, 4);
                break;
            case ProxyManagerScript::HugeLength:
                replyTotal = htonl(12 + 1013);
                memcpy(reply + 8, &replyTotal, 4);
                break;
            case ProxyManagerScript::SilentPayload:
                // Announces 112 bytes while only the 12-byte header is sent, so the client is left
                // waiting for 100 more.
                replyTotal = htonl(12 + 100);
                memcpy(reply + 8, &replyTotal, 4);
                break;
            case ProxyManagerScript::None: break;
        }
        if (!open) break;
        std::string out(reinterpret_cast<char*>(reply), 12);
        if (fault != ProxyManagerScript::SilentPayload) out += payload;
        writeAll(fd, ssl, out.data(), out.size());
        uint8_t status = reply[2];
        // A nonzero status or a fault in round 0 also means that the TLS round is never started.
        if (status != 0 || fault != ProxyManagerScript::None) {
            // Wait for the client to give up, then end.
            char scratch[64];
            while (recv(fd, scratch, sizeof scratch, 0) > 0) {
            }
            open = false;
        }
    }
    if (ssl) {
        // Drop the round's TLS without a closing alert.
        SSL_set_quiet_shutdown(ssl, 1);
        // SSL_set_fd does not hand over ownership of the socket, so fd stays open for the session.
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (open) {
        // The low two bits of the first payload byte choose the session: 1 gives TLS, 4 would give
        // 0 and a plain echo. An empty payload counts as 1.
        uint8_t flags = script_.payload18.empty() ? 1 : (static_cast<uint8_t>(script_.payload18[0]) & 3);
        if (flags) {
            // The next record must be a new handshake (content type 22), not an alert (21).
            uint8_t first = 0;
            // MSG_PEEK leaves the byte queued, because SSL_accept below needs the whole record.
            recv(fd, &first, 1, MSG_PEEK);
            {
                std::lock_guard<std::mutex> g(lock_);
                seen_.sessionTls = true;
                seen_.alertAfterRound18 = first != 22;
            }
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char buf[4096];
                int n;
                while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) SSL_write(ssl, buf, n);
            }
            SSL_free(ssl);
        } else {
            char buf[4096];
            ssize_t n;
            bool firstBytes = true;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
                if (firstBytes) {
                    std::lock_guard<std::mutex> g(lock_);
                    seen_.firstSessionBytes.assign(buf, buf + n);
                    firstBytes = false;
                }
                send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
    }
    if (fd >= 0) close(fd);
    SSL_CTX_free(ctx);
}
