/*
 * Gives the network code its system services through a replaceable table of function pointers. The
 * host functions here are the defaults, held in g_hooks from the start. SetNetPlatformHooks swaps
 * the table, and each Net function fetches the current one and forwards its call, so a change
 * takes effect from the next call.
 */
#include "foundation/network/NetPlatform.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "foundation/util/Seam.h"

namespace {

bool hostRandom(void* buffer, size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until the buffer is full.
        ssize_t r = getrandom(p, size, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        size -= static_cast<size_t>(r);
    }
    return true;
}

// *type is written only when 1 is returned.
int hostAdapterType(uint32_t ipv4, uint32_t* type) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return errno == ENOMEM ? -2 : -1;
    int found = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, which must be tested before its
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr != ipv4) continue;
        // Windows adapter types: 24 loopback, 71 IEEE 802.11, 6 Ethernet.
        std::string wireless = std::string("/sys/class/net/") + a->ifa_name + "/wireless";
        if (a->ifa_flags & IFF_LOOPBACK)
            *type = 24;
        else if (access(wireless.c_str(), F_OK) == 0)
            *type = 71;
        else
            *type = 6;
        found = 1;
        break;
    }
    freeifaddrs(list);
    return found;
}

void hostPutEnv(const char* name, const char* value) { setenv(name, value, 1); }

std::string hostProgramName() {
    const char* name = program_invocation_short_name;
    // The name is never empty: a single space stands in when there is none.
    return name && *name ? name : " ";
}

void hostDebugOutput(const char*) {}

Seam<NetPlatformHooks> g_hooks(NetPlatformHooks{hostRandom, hostAdapterType, hostPutEnv, hostProgramName,
                                                hostDebugOutput});

}  // namespace

void SetNetPlatformHooks(const NetPlatformHooks& hooks) {
    // Null members are filled in here, so the forwarding functions below can call through the
    // table without checking.
    g_hooks.set(NetPlatformHooks{
        hooks.systemRandom ? hooks.systemRandom : hostRandom, hooks.adapterType ? hooks.adapterType : hostAdapterType,
        hooks.putEnv ? hooks.putEnv : hostPutEnv, hooks.programName ? hooks.programName : hostProgramName,
        hooks.debugOutput ? hooks.debugOutput : hostDebugOutput});
}

NetPlatformHooks GetNetPlatformHooks() { return g_hooks.get(); }

bool NetSystemRandom(void* buffer, size_t size) { return GetNetPlatformHooks().systemRandom(buffer, size); }
int NetAdapterType(uint32_t ipv4, uint32_t* type) { return GetNetPlatformHooks().adapterType(ipv4, type); }
void NetPutEnv(const char* name, const char* value) { GetNetPlatformHooks().putEnv(name, value); }
std::string NetProgramName() { return GetNetPlatformHooks().programName(); }
void NetDebugOutput(const std::string& text) { GetNetPlatformHooks().debugOutput(text.c_str()); }
