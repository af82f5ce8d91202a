/*
 * Turns the server's address text into raw address bytes and family bits, from which the ping
 * thread picks its kind of echo. Failure leaves `families` 0, and no thread is then started.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "shell/PingThread.h"

std::atomic<bool> PingGraphOn{false};

PingTarget ResolvePingTarget(const char* address) {
    PingTarget target;
    if (!address || !*address) return target;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(address, nullptr, &hints, &results) != 0) return target;
    for (const addrinfo* r = results; r; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(sockaddr_in)) {
            memcpy(target.ipv4, &reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr, 4);
            target.families |= 1;
            // IPv4 ends the search since the echo prefers it; an IPv6 entry lets the loop go on,
            // in case an IPv4 one follows.
            break;
        }
        if (r->ai_family == AF_INET6 && r->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(r->ai_addr);
            memcpy(target.ipv6, &v6->sin6_addr, 16);
            target.ipv6Scope = v6->sin6_scope_id;
            target.families |= 2;
        }
    }
    freeaddrinfo(results);
    return target;
}
