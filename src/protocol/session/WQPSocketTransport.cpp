#include "protocol/session/WQPSocketTransport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>

#include "foundation/network/ZelSocket.h"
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
        if (socket_->socket >= 0)
            ::shutdown(int(socket_->socket), SHUT_RDWR);
    }

private:
    std::unique_ptr<ZelSocket> socket_;
};

}  // namespace

WQPTransport* OpenSessionTransport(const std::string& host, uint16_t port, const std::string& connectText,
                                   int timeoutSeconds, int sendBufferSize, int receiveBufferSize) {
    auto* socket = new ZelSocket(SocketAddress(host.c_str(), port), connectText.c_str(), timeoutSeconds,
                                 sendBufferSize, receiveBufferSize);
    const int on = 1;
    if (::setsockopt(int(socket->handle()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 && socket->errorCallback)
        socket->errorCallback("Failed to set socket TCP_NODELAY.");
    return new SocketTransport(socket);
}
