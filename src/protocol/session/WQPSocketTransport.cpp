#include "protocol/session/WQPSocketTransport.h"

#include <sys/socket.h>

#include <memory>

#include "foundation/network/ZelSocket.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/WQPTransport.h"

namespace {

class SocketTransport : public WQPTransport {
public:
    explicit SocketTransport(ZelSocket* socket) : socket_(socket) {}
    ZelInputStream* input() override { return socket_->inputStream(); }
    ZelOutputStream* output() override { return socket_->outputStream(); }
    // Ends a read blocked in the socket (also under TLS); the descriptor is closed with the
    // socket object, once no thread uses it any more.
    void shutdown() override {
        if (socket_->socket >= 0) ::shutdown(int(socket_->socket), SHUT_RDWR);
    }
    int64_t socketHandle() const override { return socket_->handle(); }
    ZelSocket* socket() const { return socket_.get(); }

private:
    std::unique_ptr<ZelSocket> socket_;
};

}  // namespace

ZelSocketCallbacks SessionSocketCallbacks() {
    ZelSocketCallbacks callbacks;
    callbacks.info = callbacks.error = callbacks.warning = desktopClientLogCallback;
    return callbacks;
}

WQPTransport* OpenSessionTransport(const SocketAddress& address, const std::string& connectText, int timeoutSeconds,
                                   int sendBufferSize, int receiveBufferSize) {
    auto* socket = new ZelSocket(address, connectText.c_str(), timeoutSeconds, sendBufferSize, receiveBufferSize,
                                 SessionSocketCallbacks());
    // Under TLS the Read and Write threads share one TLS connection and take turns under its
    // lock: a read must not block inside it, or a write waits until the server sends again.
    // The TLS streams wait for the socket outside the lock when it would block.
    if (socket->tlsConnection()) SetSocketNonBlocking(socket->handle(), true);
    return new SocketTransport(socket);
}

WQPTransport* OpenSessionTransport(const std::string& host, uint16_t port, const std::string& connectText,
                                   int timeoutSeconds, int sendBufferSize, int receiveBufferSize) {
    return OpenSessionTransport(SocketAddress(host.c_str(), port), connectText, timeoutSeconds, sendBufferSize,
                                receiveBufferSize);
}

ZelSocket* TransportSocket(WQPTransport* transport) {
    auto* socket = dynamic_cast<SocketTransport*>(transport);
    return socket ? socket->socket() : nullptr;
}
