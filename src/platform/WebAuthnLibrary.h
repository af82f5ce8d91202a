// The system's WebAuthn library ("webauthn.dll" in the system directory) and its remote-desktop
// channel plug-in export "VirtualChannelGetInstance". Wine has no such library: the Win32 loader
// finds none, as on a machine without it; tests install a double that hands out a plug-in.
// Installed before any thread starts; called on the notifier thread. Neutral header.
#pragma once

#include <cstdint>

struct WebAuthnLibraryHooks {
    // Loads the library from the system directory only (it stays loaded) and finds its export:
    // 0 no library, 1 a library without the export, 2 both.
    int32_t (*load)() = nullptr;
    // VirtualChannelGetInstance (interface id, in/out object count, objects) -> HRESULT.
    int32_t (*getInstance)(const void* iid, uint32_t* count, void** objects) = nullptr;
};

void SetWebAuthnLibraryHooks(const WebAuthnLibraryHooks& hooks);
WebAuthnLibraryHooks GetWebAuthnLibraryHooks();
// Win32: sets the loader of the real library over the current set.
void InstallWebAuthnLibrary();
