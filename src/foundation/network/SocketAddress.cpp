/*
 * Turns host texts into IPv4 or IPv6 endpoints and back into text, and remembers the names of
 * addresses. Constructing an address resolves its host at once through ResolveHost, which may
 * block on DNS; an IPv4 answer stores its name in the process-wide cache, while an answer without
 * a name asks the cache for one. Formatting uses the known host text first, then the cache, then
 * the numeric form. The cache is shared by all threads under one lock and asks the resolver for
 * the name on a miss.
 */
#include "foundation/network/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t kNone[4] = {255, 255, 255, 255};

// Host text and port are left alone, so an address that does not resolve still knows what it was
// made from.
void setNone(SocketAddress& a) {
    a.family = AF_INET;
    memset(a.address, 0, sizeof a.address);
    memcpy(a.address, kNone, 4);
    a.scopeId = 0;
}

// A canonical name is used only when it looks like a real domain name.
bool usableCanonicalName(const char* name) {
    if (!name || !strchr(name, '.') || strchr(name, ':')) return false;
    for (const char* p = name + (name[0] ? 1 : 0); *p; ++p)
        if (isalpha(static_cast<unsigned char>(*p))) return true;
    return false;
}

// An empty name is a valid entry: it records that the reverse lookup found nothing, so the lookup
// is not repeated.
struct DnsEntry {
    int family;
    uint8_t address[16];
    uint32_t scope;
    std::string name;
    bool used;
    time_t lastUse;
};

constexpr int kCacheSize = 10;
std::mutex g_cacheLock;
DnsEntry g_cache[kCacheSize];
std::atomic<bool> g_reverseLookup{true};
time_t (*g_clock)() = nullptr;
bool (*g_reverse)(int, const uint8_t*, uint32_t, std::string*) = nullptr;

time_t now() { return g_clock ? g_clock() : time(nullptr); }

bool sameAddress(const DnsEntry& e, int family, const uint8_t* address) {
    if (e.family != family) return false;
    // For IPv4 only the first four bytes carry the address.
    return memcmp(e.address, address, family == AF_INET6 ? 16 : 4) == 0;
}

bool defaultReverse(int family, const uint8_t* address, uint32_t scope, std::string* name) {
    // NI_NAMEREQD makes an address without a name fail instead of returning its digits, which
    // would otherwise be cached as if they were a name.
    return AddressToHostText(family, address, scope, NI_NAMEREQD, name);
}

// The caller must hold g_cacheLock. Free slots are taken from the front, so used entries are
// always contiguous; DnsCacheLookup relies on that.
void storeLocked(int family, const uint8_t* address, uint32_t scope, const char* name) {
    int slot = -1;
    for (int i = 0; i < kCacheSize; ++i)
        if (!g_cache[i].used) {
            slot = i;
            break;
        }
    if (slot < 0) {
        // No slot is free: recycle the entry whose last use is oldest, the lowest index winning a
        // tie.
        slot = 0;
        for (int i = 1; i < kCacheSize; ++i)
            if (g_cache[i].lastUse < g_cache[slot].lastUse) slot = i;
    }
    DnsEntry& e = g_cache[slot];
    e.family = family;
    memset(e.address, 0, sizeof e.address);
    memcpy(e.address, address, family == AF_INET6 ? 16 : 4);
    e.scope = scope;
    e.name = name ? name : "";
    e.lastUse = now();
    e.used = true;
}

}  // namespace

SocketAddress::SocketAddress(const char* hostText, uint16_t hostPort, bool parsePort)
    : family(AF_INET), scopeId(0), port(htons(hostPort)), hostKnown(false) {
    // Starting from "none" means that a failed resolution leaves an address for which isValid is
    // false.
    setNone(*this);
    if (!hostText) return;
    host = hostText;
    hostKnown = true;
    if (parsePort) {
        // The last colon separates the port: "h:6000" gives host "h" and port 6000, and "[::1]:80"
        // gives "[::1]" and 80. With "h:" the colon is cut off and the port argument stays.
        size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            if (colon + 1 < host.size()) port = htons(static_cast<uint16_t>(atol(host.c_str() + colon + 1)));
            host.resize(colon);
        }
    }
    std::string name;
    int fam = family;
    uint32_t scope = scopeId;
    if (ResolveHost(host.c_str(), &fam, address, &scope, &name)) {
        family = fam;
        scopeId = scope;
        // ChooseResolvedAddress gives a name only for an IPv4 choice. For IPv6 the cache is asked,
        // which may cost a reverse DNS query.
        if (!name.empty()) {
            host = name;
            DnsCacheStore(family, address, scopeId, name.c_str());
        } else {
            std::string cached = DnsCacheLookup(family, address, scopeId);
            if (!cached.empty()) host = cached;
        }
    }
}

void SocketAddress::setAddress(int fam, const uint8_t* addr, uint32_t scope) {
    int len = fam == AF_INET6 ? 16 : 4;
    // The same address keeps its host text, so a known name is not lost by setting it again.
    if (fam == family && memcmp(addr, address, len) == 0) return;
    host.clear();
    hostKnown = false;
    family = fam;
    memset(address, 0, sizeof address);
    memcpy(address, addr, len);
    scopeId = scope;
}

bool SocketAddress::isValid() const {
    if (family == AF_INET) return memcmp(address, kNone, 4) != 0;
    if (family == AF_INET6) {
        for (uint8_t b : address)
            if (b) return true;
    }
    return false;
}

std::string SocketAddress::toNumericString(bool withPort) const {
    std::string text;
    if (family == AF_INET) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, address, buf, sizeof buf);
        text = buf;
    } else if (family == AF_INET6) {
        if (!AddressToHostText(family, address, scopeId, NI_NUMERICHOST, &text)) return std::string();
    } else {
        return std::string();
    }
    // The IPv6 text already has brackets, so the port can be appended without ambiguity, as in
    // "[::1]:80".
    if (withPort) text += ":" + std::to_string(portNumber());
    return text;
}

std::string SocketAddress::toString(bool withPort) {
    if (!hostKnown) {
        if (!isValid()) return std::string();
        std::string name;
        if (g_reverseLookup) name = DnsCacheLookup(family, address, scopeId);
        if (!name.empty()) {
            // A found name is kept and marked known. The numeric text below is not marked, so a
            // later call tries for a name again.
            host = name;
            hostKnown = true;
        } else {
            host = toNumericString(false);
        }
    }
    if (!withPort) return host;
    return host + ":" + std::to_string(portNumber());
}

std::string SocketAddress::setHostIPv4(const char* hostText) {
    if (!hostText) {
        setNone(*this);
        return std::string();
    }
    std::string name;
    ResolveHost(hostText, &family, address, &scopeId, &name);
    char buf[32];
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    return buf;
}

socklen_t SocketAddress::toSockaddr(sockaddr_storage* out) const {
    // Clearing first leaves the fields not set below at zero. The port is copied as it is, because
    // the member is already in network order.
    memset(out, 0, sizeof *out);
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(out);
        sin->sin_family = AF_INET;
        sin->sin_port = port;
        memcpy(&sin->sin_addr, address, 4);
        return sizeof *sin;
    }
    if (family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = port;
        sin6->sin6_scope_id = scopeId;
        memcpy(&sin6->sin6_addr, address, 16);
        return sizeof *sin6;
    }
    return 0;
}

// A family other than IPv4 and IPv6 leaves the object unchanged.
void SocketAddress::fromSockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        family = AF_INET;
        memset(address, 0, sizeof address);
        memcpy(address, &sin->sin_addr, 4);
        scopeId = 0;
        port = sin->sin_port;
    } else if (sa->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        family = AF_INET6;
        memcpy(address, &sin6->sin6_addr, 16);
        scopeId = sin6->sin6_scope_id;
        port = sin6->sin6_port;
    }
}

uint16_t SocketAddress::portNumber() const { return ntohs(port); }
void SocketAddress::setPortNumber(uint16_t hostOrderPort) { port = htons(hostOrderPort); }

void ChooseResolvedAddress(const addrinfo* results, const char* host, int* family, uint8_t address[16], uint32_t* scope,
                           std::string* name) {
    const char* canon = nullptr;
    for (const addrinfo* ai = results; ai; ai = ai->ai_next) {
        // The resolver normally attaches the canonical name to the first result only, so it is
        // remembered for whichever one is chosen.
        if (!canon && ai->ai_canonname) canon = ai->ai_canonname;
        if (ai->ai_family == AF_INET6 && ai->ai_addr) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            *family = AF_INET6;
            memcpy(address, &sin6->sin6_addr, 16);
            *scope = sin6->sin6_scope_id;
        } else if (ai->ai_family == AF_INET && ai->ai_addr) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            uint32_t v = ntohl(sin->sin_addr.s_addr);
            if (v == 0 || v == 0xFFFFFFFFu) continue;
            *family = AF_INET;
            // An earlier IPv6 result may have filled all 16 bytes.
            memset(address, 0, 16);
            memcpy(address, &sin->sin_addr, 4);
            *scope = 0;
            *name = usableCanonicalName(canon) ? canon : host;
            return;
        }
    }
}

bool ResolveHost(const char* host, int* family, uint8_t address[16], uint32_t* scope, std::string* name) {
    name->clear();
    if (!host || !*host) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    // An IPv6 literal may come in brackets (as it is written before a port).
    std::string bare(host);
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    addrinfo* results = nullptr;
    if (getaddrinfo(bare.c_str(), nullptr, &hints, &results) != 0) return false;
    // Gets the host as it was given, since that text becomes the name when the canonical one is
    // not usable. True is returned below even if no result was usable; the address outputs are
    // then unchanged.
    ChooseResolvedAddress(results, host, family, address, scope, name);
    freeaddrinfo(results);
    return true;
}

bool AddressToHostText(int family, const uint8_t* address, uint32_t scope, int flags, std::string* out) {
    char buf[NI_MAXHOST];
    if (family == AF_INET) {
        if (flags & NI_NUMERICHOST) {
            inet_ntop(AF_INET, address, buf, sizeof buf);
        } else {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            memcpy(&sin.sin_addr, address, 4);
            if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, buf, sizeof buf, nullptr, 0,
                            flags | NI_NAMEREQD) != 0)
                return false;
        }
    } else if (family == AF_INET6) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        memcpy(&sin6.sin6_addr, address, 16);
        // A link-local IPv6 address is ambiguous without its interface, so the scope goes along.
        sin6.sin6_scope_id = scope;
        if (getnameinfo(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6, buf, sizeof buf, nullptr, 0, flags) != 0)
            return false;
        if (flags & NI_NUMERICHOST) {
            *out = std::string("[") + buf + "]";
            if (out->size() > 255) out->resize(255);
            return true;
        }
    } else {
        return false;
    }
    *out = buf;
    if (out->size() > 255) out->resize(255);
    return true;
}

std::string DnsCacheLookup(int family, const uint8_t* address, uint32_t scope) {
    // Held through the reverse lookup as well: other callers wait, and two threads missing on the
    // same address do not both query it.
    std::lock_guard<std::mutex> lock(g_cacheLock);
    for (DnsEntry& e : g_cache) {
        // Slots fill from the front, so the first unused one ends the search.
        if (!e.used) break;
        if (sameAddress(e, family, address)) {
            e.lastUse = now();
            return e.name;
        }
    }
    std::string name;
    bool found = (g_reverse ? g_reverse : defaultReverse)(family, address, scope, &name);
    if (!found) name.clear();
    // Failures are stored too, with an empty name, so that an address without a name costs one
    // query while its entry lasts.
    storeLocked(family, address, scope, name.c_str());
    return name;
}

void DnsCacheStore(int family, const uint8_t* address, uint32_t scope, const char* name) {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    storeLocked(family, address, scope, name);
}

void SetReverseLookup(bool on) { g_reverseLookup = on; }
bool ReverseLookupEnabled() { return g_reverseLookup; }

void DnsCacheReset() {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    // Every entry is cleared together, which keeps the used entries contiguous.
    for (DnsEntry& e : g_cache) e = DnsEntry{};
}
void DnsCacheSetClock(time_t (*clock)()) { g_clock = clock; }
void DnsCacheSetReverseLookup(bool (*lookup)(int, const uint8_t*, uint32_t, std::string*)) { g_reverse = lookup; }
