/*
 * Writes the keep-alive of the datagram channel, and hands the traffic class and the keep-alive
 * time to the network layer. The write holds the DTLS lock for one attempt at a time and sleeps
 * with it released, so that the reading thread can get in between. Failures are thrown as
 * pointers, so a handler has to catch LibraryException*.
 */
#include "shell/DesktopKeepAlive.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelUdpSocket.h"
#include "foundation/util/LibraryException.h"
#include "protocol/session/WQPSocketTransport.h"

namespace {

constexpr int kAttempts = 100;  // about 100 ms at most

}  // namespace

void WriteUdpKeepAlive(ZelUdpSocket* socket) {
    if (!socket || !socket->usable() || !socket->dtls) return;
    static const unsigned char kKeepAlive[2] = {0x27, 0x00};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int error;
        int systemError = 0;
        {
            std::lock_guard<std::mutex> guard(socket->dtls->lock);
            // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
            // call could be taken for a failure of this write. errno is cleared for the same
            // reason.
            ERR_clear_error();
            errno = 0;
            const int written = SSL_write(socket->dtls->connection, kKeepAlive, sizeof kKeepAlive);
            if (written == int(sizeof kKeepAlive)) return;
            error = SSL_get_error(socket->dtls->connection, written);
            // Saved under the lock, before unlocking or another call can change errno.
            systemError = errno;
        }
        const bool again = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                           (error == SSL_ERROR_SYSCALL &&
                            (systemError == EWOULDBLOCK || systemError == EAGAIN || systemError == ENOBUFS));
        if (!again) {
            // The last argument is errno for a system failure and the SSL_get_error code for the
            // others.
            if (error == SSL_ERROR_SYSCALL)
                throw new LibraryException(LibraryException::SocketIo, "UDP keep-alive: socket failure",
                                           "ZelUdpDtlsWriter", 29, systemError);
            throw new LibraryException(LibraryException::SocketIo, "UDP keep-alive: DTLS failure", "ZelUdpDtlsWriter",
                                       34, error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw new LibraryException(LibraryException::SocketIo, "UDP keep-alive: the datagram could not be written",
                               "ZelUdpDtlsWriter", 29);
}

void SetSessionTrafficClass(WQPTransport* transport, int32_t trafficType) {
    if (trafficType < 1 || trafficType > 5) return;
    if (ZelSocket* socket = TransportSocket(transport)) socket->setTrafficClass(trafficType);
}

// The 64-bit tick is cut to its low 32 bits, so the noted time wraps round to 0.
void NoteKeepAlive() { NoteKeepAliveTick(uint32_t(NetTickCount64())); }
