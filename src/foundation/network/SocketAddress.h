// An IPv4 or IPv6 endpoint with the host text it was made from, and the process-wide name cache.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <string>

class SocketAddress {
public:
    // Starts as IPv4 none with the given port (host order). With parsePort, a ":port" at the end
    // of the host text overrides the port and is cut off. The text is resolved (IPv4 preferred).
    explicit SocketAddress(const char* host = nullptr, uint16_t port = 0, bool parsePort = false);
    SocketAddress(const SocketAddress& other) = default;
    SocketAddress& operator=(const SocketAddress& other) = default;
    virtual ~SocketAddress() = default;

    // Replaces family, address and scope; the host text is forgotten when they change.
    void setAddress(int family, const uint8_t* address, uint32_t scope);
    // Dotted IPv4 text or bracketed IPv6 text, ":port" appended when asked.
    std::string toNumericString(bool withPort) const;
    // The host name when known (looked up through the name cache when the reverse-lookup switch
    // is on), else the numeric text. Empty for an invalid address.
    std::string toString(bool withPort);
    // Resolves the host and returns its IPv4 text "a.b.c.d".
    std::string setHostIPv4(const char* host);

    bool isValid() const;
    // Fills a socket address for connect/bind; returns its length (0 for an invalid family).
    socklen_t toSockaddr(sockaddr_storage* out) const;
    // Takes family, address, scope and port from a socket address (host text kept as is).
    void fromSockaddr(const sockaddr* sa);
    uint16_t portNumber() const;  // host byte order
    void setPortNumber(uint16_t hostOrderPort);

    int family;
    uint8_t address[16];
    uint32_t scopeId;
    uint16_t port;  // network byte order
    std::string host;
    bool hostKnown;
};

// Resolves a host text. On success family/address/scope hold the chosen result (the first usable
// IPv4 address in resolver order, else the last IPv6 one; left unchanged when none is usable) and
// name holds the host's name (empty for an IPv6-only answer).
bool ResolveHost(const char* host, int* family, uint8_t address[16], uint32_t* scope, std::string* name);
// The choice made by ResolveHost over a list of resolver results (exposed for tests).
void ChooseResolvedAddress(const addrinfo* results, const char* host, int* family, uint8_t address[16], uint32_t* scope,
                           std::string* name);
// Address to host text (numeric with NI_NUMERICHOST; bracketed for numeric IPv6). At most 255 bytes.
bool AddressToHostText(int family, const uint8_t* address, uint32_t scope, int flags, std::string* out);

// Process-wide name cache of 10 entries, least recently used recycled.
std::string DnsCacheLookup(int family, const uint8_t* address, uint32_t scope);
void DnsCacheStore(int family, const uint8_t* address, uint32_t scope, const char* name);
// Whether formatting may look names up by address (on at start; the launcher sets it).
void SetReverseLookup(bool on);
bool ReverseLookupEnabled();

// Test seams: empty the cache, replace the clock and the reverse lookup (null restores).
void DnsCacheReset();
void DnsCacheSetClock(time_t (*clock)());
void DnsCacheSetReverseLookup(bool (*lookup)(int family, const uint8_t* address, uint32_t scope, std::string* name));
