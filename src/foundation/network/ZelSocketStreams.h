// Byte streams over a connected socket and over a TLS connection on it.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/streams/ZelInputStream.h"
#include "foundation/streams/ZelOutputStream.h"

class ZelSocketInputStream : public ZelInputStream {
public:
    explicit ZelSocketInputStream(int64_t socket) : socket_(socket) {}
    // One recv: the bytes read, -1 when the peer closed, 0 when it would block; code 5 otherwise.
    int32_t read(void* buffer, uint32_t count) override;
    uint32_t skip(uint32_t count) override;
    bool waitReadable(int32_t seconds) override;
    void waitReadable() override;
    void setNonBlocking(bool on) override;

private:
    int64_t socket_;
};

class ZelSocketOutputStream : public ZelOutputStream {
public:
    explicit ZelSocketOutputStream(int64_t socket) : socket_(socket) {}
    using ZelOutputStream::write;
    void write(const void* buffer, uint32_t length) override;
    void flush() override {}

private:
    int64_t socket_;
};

// One TLS connection shared by the reading and the writing thread. OpenSSL does not allow two
// threads in one connection object at once, so every TLS call is made under the lock; waits for
// the socket happen outside it (the socket is non-blocking while TLS runs on it).
struct ZelTlsLink {
    explicit ZelTlsLink(SSL* ssl) : ssl(ssl) {}
    SSL* ssl;
    std::mutex lock;
};

class ZelSSLInputStream : public ZelInputStream {
public:
    explicit ZelSSLInputStream(std::shared_ptr<ZelTlsLink> link) : link_(std::move(link)) {}
    // Blocks until at least one byte is read; code 2 when TLS fails or the peer closed.
    int32_t read(void* buffer, uint32_t count) override;
    uint32_t skip(uint32_t count) override;
    bool waitReadable(int32_t seconds) override;
    void waitReadable() override;

private:
    std::shared_ptr<ZelTlsLink> link_;
};

class ZelSSLOutputStream : public ZelOutputStream {
public:
    explicit ZelSSLOutputStream(std::shared_ptr<ZelTlsLink> link) : link_(std::move(link)) {}
    using ZelOutputStream::write;
    // Writes in pieces of at most 8192 bytes; code 5 on failure.
    void write(const void* buffer, uint32_t length) override;
    void flush() override {}

private:
    std::shared_ptr<ZelTlsLink> link_;
};

// Waits until the socket is readable (writable) or the time-out (ms, -1 = none) passes.
bool WaitSocket(int64_t socket, bool forWrite, int timeoutMs);
// Switches O_NONBLOCK on a socket.
void SetSocketNonBlocking(int64_t socket, bool on);
// The text OpenSSL gives for an error value (at most 255 characters).
std::string TlsErrorText(unsigned long error);
