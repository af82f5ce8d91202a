// Win32: the ICMP echoes of the ping thread.
#define NOMINMAX
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <cmath>
#include <cstring>

#include "foundation/util/Statistics.h"
#include "shell/PingThread.h"

namespace {

constexpr DWORD kTimeoutMs = 1000;
constexpr ULONGLONG kRoundMs = 950;
// Room the echo calls need beside the reply records: an ICMP error message.
constexpr DWORD kErrorRoom = 8;

// The ICMPv6 echo reply record (Wine's headers lack it): the address part is packed.
#pragma pack(push, 1)
struct Ipv6AddressEx {
    USHORT port;
    ULONG flowInfo;
    USHORT address[8];
    ULONG scopeId;
};
#pragma pack(pop)
struct Icmp6EchoReply {
    Ipv6AddressEx address;
    ULONG status;
    unsigned int roundTripTime;
};
static_assert(sizeof(Icmp6EchoReply) == 36, "the system's ICMPv6 echo reply layout");

PingTarget g_target;  // written before the thread starts, read-only afterwards
bool g_started = false;
StatCounter g_rtt;

DWORD WINAPI PingThreadProc(void*) {
    PingEcho echo(g_target);
    if (!echo.ready()) return 1;
    for (;;) {
        const ULONGLONG start = GetTickCount64();
        StatCounter::store(g_rtt, echo.round());
        const ULONGLONG spent = GetTickCount64() - start;
        if (spent < kRoundMs) Sleep(DWORD(kRoundMs - spent));
    }
}

}  // namespace

PingEcho::PingEcho(const PingTarget& target) : target_(target) {
    const bool v4 = target.families & 1;
    HANDLE h = v4 ? IcmpCreateFile() : Icmp6CreateFile();
    handle_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    // One reply record, no echo data, and the room for an error message.
    replySize_ = DWORD(v4 ? sizeof(ICMP_ECHO_REPLY) : sizeof(Icmp6EchoReply)) + kErrorRoom;
    // From the process heap: the system refuses reply buffers of the host's own allocator.
    reply_ = HeapAlloc(GetProcessHeap(), 0, replySize_);
}

PingEcho::~PingEcho() {
    if (handle_) IcmpCloseHandle(handle_);
    if (reply_) HeapFree(GetProcessHeap(), 0, reply_);
}

double PingEcho::round() {
    if (!handle_ || !reply_) return NAN;
    memset(reply_, 0, replySize_);
    if (target_.families & 1) {
        IPAddr address;
        memcpy(&address, target_.ipv4, 4);
        if (IcmpSendEcho(handle_, address, nullptr, 0, nullptr, reply_, replySize_, kTimeoutMs) < 1) return NAN;
        const auto* r = static_cast<const ICMP_ECHO_REPLY*>(reply_);
        // A reply record can also be an error (unreachable, expired): no round trip then.
        return r->Status == IP_SUCCESS ? double(r->RoundTripTime) : NAN;
    }
    sockaddr_in6 source = {};
    source.sin6_family = AF_INET6;
    sockaddr_in6 destination = {};
    destination.sin6_family = AF_INET6;
    memcpy(&destination.sin6_addr, target_.ipv6, 16);
    destination.sin6_scope_id = target_.ipv6Scope;
    IP_OPTION_INFORMATION options = {};
    options.Ttl = 255;
    if (Icmp6SendEcho2(handle_, nullptr, nullptr, nullptr, &source, &destination, nullptr, 0, &options, reply_,
                       replySize_, kTimeoutMs) < 1)
        return NAN;
    const auto* r = static_cast<const Icmp6EchoReply*>(reply_);
    return r->status == IP_SUCCESS ? double(r->roundTripTime) : NAN;
}

PingTarget startPingThread(const char* numericAddress) {
    if (!numericAddress || !*numericAddress || !PingGraphOn.load() || g_started) return g_target;
    g_started = true;
    g_target = ResolvePingTarget(numericAddress);
    if (!g_target.families) return g_target;
    RegisterClientCounter(g_rtt, "icmprtt", CounterUnknownWhenIdle);
    HANDLE thread = CreateThread(nullptr, 0, PingThreadProc, nullptr, 0, nullptr);
    if (!thread)
        g_target.families = -1;
    else
        CloseHandle(thread);
    return g_target;
}
