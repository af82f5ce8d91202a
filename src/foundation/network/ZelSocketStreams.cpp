/*
 * Moves bytes for a connection over either a plain socket or a TLS session, behind matching read,
 * skip, wait and write calls. The plain streams call recv and send on the descriptor directly. The
 * TLS streams go through a shared link whose mutex guards the SSL object, and they release it
 * before sleeping in poll, so a blocked reader does not hold up a writer. Both writers return only
 * once the whole buffer is accepted, and failures are thrown as LibraryException pointers that the
 * catcher must delete.
 */
#include "foundation/network/ZelSocketStreams.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <string>

#include "foundation/util/LibraryException.h"

namespace {

// Errors that mean the connection itself has ended; read() uses this only to choose the position
// number in its exception.
bool connectionGone(int e) {
    return e == ENOTSOCK || e == ENETRESET || e == ECONNABORTED || e == ECONNRESET || e == ENOTCONN || e == ESHUTDOWN ||
           e == EPIPE;
}

}  // namespace

// Returns false only when the time-out runs out. A time-out of 0 just checks the current state and
// -1 waits without limit. Hang-up and error events also count as ready, so the caller's next
// socket call meets them.
bool WaitSocket(int64_t socket, bool forWrite, int timeoutMs) {
    pollfd p{static_cast<int>(socket), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        // A failing poll counts as ready so that the next call reports the error.
        return r != 0;
    }
}

void SetSocketNonBlocking(int64_t socket, bool on) {
    int fd = static_cast<int>(socket);
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

std::string TlsErrorText(unsigned long error) {
    char buf[256];
    ERR_error_string_n(error, buf, sizeof buf);
    return buf;
}

// Returns the number of bytes read, which may be less than count, 0 when a non-blocking socket has
// nothing yet, and -1 when the peer has closed its side.
int32_t ZelSocketInputStream::read(void* buffer, uint32_t count) {
    for (;;) {
        ssize_t r = recv(static_cast<int>(socket_), buffer, count, 0);
        if (r > 0) return static_cast<int32_t>(r);
        if (r == 0) return -1;
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return 0;
        if (connectionGone(e)) throw new LibraryException(5, "ZelSocketInputStream", 38);
        throw new LibraryException(5, "ZelSocketInputStream", 44);
    }
}

// Discards input through a small scratch buffer: for n = 600 with enough data waiting, the pieces
// are at most 256, 256 and 88 bytes. A result below n means end of stream or no data for now.
uint32_t ZelSocketInputStream::skip(uint32_t n) {
    char scratch[256];
    uint32_t done = 0;
    while (done < n) {
        uint32_t piece = n - done > sizeof scratch ? sizeof scratch : n - done;
        ssize_t r = recv(static_cast<int>(socket_), scratch, piece, 0);
        if (r == 0) return done;
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return done;
            throw new LibraryException(5, "ZelSocketInputStream", n - done > 256 ? 134 : 152);
        }
        done += static_cast<uint32_t>(r);
    }
    return done;
}

// A negative number of seconds becomes an immediate check, because poll would take a negative
// time-out as endless.
bool ZelSocketInputStream::waitReadable(int32_t seconds) {
    return WaitSocket(socket_, false, seconds < 0 ? 0 : seconds * 1000);
}

void ZelSocketInputStream::waitReadable() { WaitSocket(socket_, false, -1); }

void ZelSocketInputStream::setNonBlocking(bool on) { SetSocketNonBlocking(socket_, on); }

void ZelSocketOutputStream::write(const void* buffer, uint32_t length) {
    const char* p = static_cast<const char*>(buffer);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process.
        ssize_t r = send(static_cast<int>(socket_), p, length, MSG_NOSIGNAL);
        if (r < 0) {
            int e = errno;
            if (e == EINTR) continue;
            if (e == ENOBUFS || e == EAGAIN || e == EWOULDBLOCK) {
                // A full send buffer: wait until it drains instead of spinning.
                if (e == ENOBUFS)
                    sched_yield();
                else
                    WaitSocket(socket_, true, 100);
                continue;
            }
            throw new LibraryException(5, "ZelSocketOutputStream", 31);
        }
        // send may take only part of the data, so the loop carries on from the first unsent byte.
        p += r;
        length -= static_cast<uint32_t>(r);
    }
}

// Unlike the plain stream it does not return 0 for "nothing yet": it waits and tries again, even
// on a non-blocking socket. A close by the peer ends in the exception, not in -1.
int32_t ZelSSLInputStream::read(void* buffer, uint32_t count) {
    int fd;
    for (;;) {
        int r, err;
        {
            std::lock_guard<std::mutex> g(link_->lock);
            // SSL_get_error also looks at this thread's error queue, so an old entry left there
            // could make this call's result look like a failure.
            ERR_clear_error();
            r = SSL_read(link_->ssl, buffer, static_cast<int>(count > 0x7FFFFFFF ? 0x7FFFFFFF : count));
            err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(link_->ssl, r);
            fd = SSL_get_fd(link_->ssl);
        }
        if (r > 0) return r;
        if (err == SSL_ERROR_WANT_READ) {
            WaitSocket(fd, false, -1);
            continue;
        }
        // TLS may have to send protocol data before it can deliver input, so a read can wait for
        // the socket to become writable.
        if (err == SSL_ERROR_WANT_WRITE) {
            WaitSocket(fd, true, -1);
            continue;
        }
        throw new LibraryException(2, TlsErrorText(static_cast<unsigned long>(err)).c_str(), "ZelSSLInputStream", 16);
    }
}

uint32_t ZelSSLInputStream::skip(uint32_t n) {
    char scratch[256];
    uint32_t done = 0;
    while (done < n) {
        uint32_t piece = n - done > sizeof scratch ? sizeof scratch : n - done;
        int32_t r;
        try {
            r = read(scratch, piece);
        } catch (LibraryException* e) {
            // A failed read ends the skip early, and the caller sees only the shorter count; the
            // exception is owned here and freed.
            delete e;
            return done;
        }
        done += static_cast<uint32_t>(r);
    }
    return done;
}

bool ZelSSLInputStream::waitReadable(int32_t seconds) {
    int fd;
    {
        std::lock_guard<std::mutex> g(link_->lock);
        // Bytes already taken off the socket by OpenSSL are invisible to poll, so without this
        // check the wait could sleep while data is at hand.
        if (SSL_has_pending(link_->ssl)) return true;  // decrypted or read-ahead bytes
        fd = SSL_get_fd(link_->ssl);
    }
    return WaitSocket(fd, false, seconds < 0 ? 0 : seconds * 1000);
}

void ZelSSLInputStream::waitReadable() {
    int fd;
    {
        std::lock_guard<std::mutex> g(link_->lock);
        if (SSL_has_pending(link_->ssl)) return;  // decrypted or read-ahead bytes
        fd = SSL_get_fd(link_->ssl);
    }
    WaitSocket(fd, false, -1);
}

void ZelSSLOutputStream::write(const void* buffer, uint32_t length) {
    const char* p = static_cast<const char*>(buffer);
    while (length > 0) {
        // Sends at most 8192 bytes per lock hold, so 20000 bytes go out as 8192, 8192 and 3616 if
        // each piece is accepted whole, and a reader can take the lock in between.
        int piece = length > 8192 ? 8192 : static_cast<int>(length);
        int r, err, sysErr, fd;
        {
            std::lock_guard<std::mutex> g(link_->lock);
            ERR_clear_error();
            errno = 0;
            r = SSL_write(link_->ssl, p, piece);
            // Saved at once, since later calls may change errno; the reset before SSL_write keeps
            // an older value from being taken for this call's error.
            sysErr = errno;
            err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(link_->ssl, r);
            fd = SSL_get_fd(link_->ssl);
        }
        if (r > 0) {
            p += r;
            length -= static_cast<uint32_t>(r);
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            WaitSocket(fd, true, 100);
            // p and length are unchanged here, so the retry passes the same data and size, as
            // OpenSSL expects after an unfinished write.
            continue;
        }
        if (err == SSL_ERROR_WANT_READ) {
            WaitSocket(fd, false, 100);
            continue;
        }
        std::string text = TlsErrorText(static_cast<unsigned long>(err));
        if (err == SSL_ERROR_SYSCALL) {
            if (sysErr == EAGAIN || sysErr == EWOULDBLOCK || sysErr == ENOBUFS) {
                sched_yield();
                continue;
            }
            throw new LibraryException(5, text.c_str(), "ZelSSLOutputStream", 38);
        }
        throw new LibraryException(5, text.c_str(), "ZelSSLOutputStream", 42);
    }
}
