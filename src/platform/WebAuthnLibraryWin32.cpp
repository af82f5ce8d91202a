// Win32: "webauthn.dll" from the system directory and its channel plug-in export.
#include <windows.h>

#include "platform/WebAuthnLibrary.h"

namespace {

// Must match the export's signature and calling convention, since GetProcAddress gives an untyped
// address.
typedef HRESULT(WINAPI* GetInstanceProc)(REFIID iid, ULONG* count, void** objects);

HMODULE g_library = nullptr;
GetInstanceProc g_getInstance = nullptr;

int32_t Load() {
    // A successful load is kept for later calls; a failed one is tried again next time.
    if (!g_library) g_library = LoadLibraryExW(L"webauthn.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!g_library) return 0;
    if (!g_getInstance)
        g_getInstance = reinterpret_cast<GetInstanceProc>(
            reinterpret_cast<void*>(GetProcAddress(g_library, "VirtualChannelGetInstance")));
    return g_getInstance ? 2 : 1;
}

int32_t GetInstance(const void* iid, uint32_t* count, void** objects) {
    // Load must have returned 2 before this can reach the library.
    if (!g_getInstance) return int32_t(E_NOTIMPL);
    // ULONG and uint32_t are distinct types of equal width, so the count passes through a local
    // and is written back even on failure.
    ULONG n = *count;
    const HRESULT hr = g_getInstance(*static_cast<const IID*>(iid), &n, objects);
    *count = n;
    return hr;
}

}  // namespace

void InstallWebAuthnLibrary() {
    WebAuthnLibraryHooks hooks = GetWebAuthnLibraryHooks();
    hooks.load = Load;
    hooks.getInstance = GetInstance;
    SetWebAuthnLibraryHooks(hooks);
}
