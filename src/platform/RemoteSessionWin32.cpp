// Win32: the remote-session probe library, loaded for each call and freed again.
#include <windows.h>

#include "platform/RemoteSession.h"

namespace {

typedef int(WINAPI* ActiveProtocolProc)(int session);

bool LibraryActiveProtocol(int32_t session, int32_t* protocol) {
    HMODULE library = LoadLibraryA("wfapi.dll");
    if (!library) return false;
    auto proc = reinterpret_cast<ActiveProtocolProc>(
        reinterpret_cast<void*>(GetProcAddress(library, "WFGetActiveProtocol")));
    if (proc) *protocol = proc(session);
    // The library is freed after the call, since unloading may take the export's code with it;
    // from here on proc is only compared with null.
    FreeLibrary(library);
    return proc != nullptr;
}

}  // namespace

void InstallRemoteSessionLibrary() {
    // Starting from the current set keeps whatever members this function does not write.
    RemoteSessionHooks hooks = GetRemoteSessionHooks();
    hooks.activeProtocol = LibraryActiveProtocol;
    SetRemoteSessionHooks(hooks);
}
