// The session socket of the network layer as the session's transport.
// Neutral header; the implementation is portable.
#pragma once

#include <cstdint>
#include <string>

class SocketAddress;
class WQPTransport;
class ZelSocket;
struct ZelSocketCallbacks;

// The callbacks of the session's TCP and UDP sockets: their info, error and warning texts go to
// the server's session log (desktopClientLogCallback); certificates to the default warning.
ZelSocketCallbacks SessionSocketCallbacks();

// Opens the session socket to the address (route, proxy-manager handshake with the connect text,
// TLS) and wraps it. Throws LibraryException by pointer when it cannot be opened.
WQPTransport* OpenSessionTransport(const SocketAddress& address, const std::string& connectText, int timeoutSeconds,
                                   int sendBufferSize, int receiveBufferSize);
// The same to host:port (resolved here).
WQPTransport* OpenSessionTransport(const std::string& host, uint16_t port, const std::string& connectText,
                                   int timeoutSeconds, int sendBufferSize, int receiveBufferSize);
// The session socket under a transport made by OpenSessionTransport; null for another transport.
ZelSocket* TransportSocket(WQPTransport* transport);
