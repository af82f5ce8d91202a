// The ping thread: about once a second an ICMP (or, for a server without an IPv4 address, an
// ICMPv6) echo to the server, whose round-trip time in milliseconds is stored in the client
// statistics counter "icmprtt" (NaN when no reply came within 1000 ms).
//
// Neutral header. Resolution is portable (POSIX getaddrinfo); the echo and the thread are Win32.
// One thread per process, started at most once, never stopped; it touches shared data only under
// the statistics lock.
#pragma once

#include <atomic>
#include <cstdint>

// The launcher's ping-graph switch: startPingThread does nothing while it is off.
extern std::atomic<bool> PingGraphOn;

// Where the echoes go: bit 0 of `families` when an IPv4 address was found (the first one), bit 1
// when an IPv6 address was found (the last one); -1 when the thread could not be created.
struct PingTarget {
    int32_t families = 0;
    uint8_t ipv4[4] = {};
    uint8_t ipv6[16] = {};
    uint32_t ipv6Scope = 0;
};

// Portable: resolves the server's numeric address text; families 0 on failure.
PingTarget ResolvePingTarget(const char* address);

// Win32: one echo to the target (IPv4 when bit 0 is set, else IPv6); the round-trip time in
// milliseconds, NaN when no successful reply came within 1000 ms.
class PingEcho {
public:
    explicit PingEcho(const PingTarget& target);
    ~PingEcho();
    PingEcho(const PingEcho&) = delete;
    PingEcho& operator=(const PingEcho&) = delete;
    // False when the reply buffer could not be allocated.
    bool ready() const { return reply_ != nullptr; }
    double round();

private:
    PingTarget target_;
    void* handle_ = nullptr;
    void* reply_ = nullptr;
    uint32_t replySize_ = 0;
};

// Win32: with the switch on, a non-empty address and no thread started before: resolves it,
// registers "icmprtt" (unknown when idle) and starts the thread. The target it pings (families
// -1 when the thread could not be created).
PingTarget startPingThread(const char* numericAddress);
