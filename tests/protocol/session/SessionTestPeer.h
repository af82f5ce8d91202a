// The session test server (tools/testserver) as a child process, and a plain loopback connection
// to it, for tests of the session road in both worlds.
// Neutral header; the implementation is portable (POSIX).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TempFolder.h"

class WQPTransport;

struct TestPeerRequest {
    uint32_t major = 0, minor = 0, length = 0;
    std::string bytes;  // the whole request as sent
};

class SessionTestPeer {
public:
    // Starts the server with a JSON script; false when it does not come up within 20 seconds.
    bool start(const std::string& script);
    // Ends the server (SIGTERM, then SIGKILL after 5 seconds) and waits for it.
    void stop();
    ~SessionTestPeer() { stop(); }

    // The requests recorded so far, in order.
    std::vector<TestPeerRequest> requests() const;
    // Waits until `count` requests of the minor opcode were recorded; false after the time-out.
    bool waitRequests(uint32_t minor, size_t count, int timeoutMs) const;

    int port = 0;
    std::string certfp;  // the server certificate's SHA-256 fingerprint (64 hex characters)
    int pid = -1;
    std::string folder;  // a temporary folder of the script and the record

private:
    std::unique_ptr<TempFolder> temp_;
};

// A plain TCP connection to 127.0.0.1:port; null when it cannot be made.
WQPTransport* ConnectLoopback(int port);

// The desktop description of a RegisterDevice request (minor 2) as JSON text, inflated when it
// was sent compressed; empty when it is not a JSON object. `monitors` gets the number of entries
// of its "monitors" array (-1 without one).
std::string DescriptionOfRequest(const TestPeerRequest& request, int* monitors);
