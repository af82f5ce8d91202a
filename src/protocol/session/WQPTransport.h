// What the session's threads need of the session connection: its two byte streams and a way to
// end a read that blocks in it. The session socket of the network layer is adapted to it; tests
// use plain loopback sockets.
// Neutral header.
#pragma once

#include <cstdint>

class ZelInputStream;
class ZelOutputStream;

class WQPTransport {
public:
    virtual ~WQPTransport() = default;
    virtual ZelInputStream* input() = 0;
    virtual ZelOutputStream* output() = 0;
    // Shuts the connection down in both directions and closes it; a blocked read returns.
    virtual void shutdown() = 0;
    // The socket descriptor for its options, -1 when there is none.
    virtual int64_t socketHandle() const { return -1; }
};
