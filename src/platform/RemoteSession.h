// The remote-session probe library ("wfapi.dll" with its "WFGetActiveProtocol" export), which lies
// outside the client and is absent here as on any machine without that remote-session client.
// The Win32 default loads it when present; tests install a double that reports a protocol.
// Installed before any thread starts; called on the main thread. Neutral header.
#pragma once

#include <cstdint>

struct RemoteSessionHooks {
    // The library's active protocol for the session (-1 the current one); false when the library
    // or its export is missing (*protocol untouched).
    bool (*activeProtocol)(int32_t session, int32_t* protocol) = nullptr;
};

// Set replaces the whole set (a null member: the library is missing); Get reads it back.
void SetRemoteSessionHooks(const RemoteSessionHooks& hooks);
RemoteSessionHooks GetRemoteSessionHooks();
bool RemoteSessionActiveProtocol(int32_t session, int32_t* protocol);
// Win32: sets the loader of the real library over the current set.
void InstallRemoteSessionLibrary();
