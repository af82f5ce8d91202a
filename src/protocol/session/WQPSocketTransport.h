// The session socket of the network layer as the session's transport.
// Neutral header; the implementation is portable.
#pragma once

#include <cstdint>
#include <string>

class WQPTransport;

// Opens the session socket to host:port (route, proxy-manager handshake with the connect text,
// TLS) and wraps it. Throws LibraryException by pointer when it cannot be opened.
WQPTransport* OpenSessionTransport(const std::string& host, uint16_t port, const std::string& connectText,
                                   int timeoutSeconds, int sendBufferSize, int receiveBufferSize);
