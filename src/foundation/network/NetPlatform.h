// Platform services of the network layer, a run-time seam (foundation/util/Seam.h). The portable
// defaults use the host system (a null member set takes them); the Win32 side installs the
// system's own (CNG random numbers, IP Helper adapter list) at start, and tests install doubles.
// Neutral header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct NetPlatformHooks {
    // Fills the buffer from the system's preferred random generator.
    bool (*systemRandom)(void* buffer, size_t size);
    // Finds the network adapter whose first IPv4 address is ipv4 (network byte order): 1 found
    // (type set to the adapter type, 71 for wireless), 0 not found, -1 the list cannot be read,
    // -2 no memory for the list.
    int (*adapterType)(uint32_t ipv4, uint32_t* type);
    // Sets a variable of the process environment (inherited by programs started later).
    void (*putEnv)(const char* name, const char* value);
    // The program's own file name (the SOCKS user id).
    std::string (*programName)();
    // Hands a text to the system's debugger output (the host default drops it).
    void (*debugOutput)(const char* text);
};

void SetNetPlatformHooks(const NetPlatformHooks& hooks);
NetPlatformHooks GetNetPlatformHooks();
bool NetSystemRandom(void* buffer, size_t size);
int NetAdapterType(uint32_t ipv4, uint32_t* type);
void NetPutEnv(const char* name, const char* value);
std::string NetProgramName();
void NetDebugOutput(const std::string& text);
