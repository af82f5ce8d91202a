/*
 * Holds the hook set in one seam; a probe works on a copy and reports false, leaving *protocol
 * untouched, when no hook is installed.
 */
#include "platform/RemoteSession.h"

#include "foundation/util/Seam.h"

namespace {
Seam<RemoteSessionHooks> g_hooks;
}  // namespace

void SetRemoteSessionHooks(const RemoteSessionHooks& hooks) { g_hooks.set(hooks); }

RemoteSessionHooks GetRemoteSessionHooks() { return g_hooks.get(); }

bool RemoteSessionActiveProtocol(int32_t session, int32_t* protocol) {
    RemoteSessionHooks hooks = g_hooks.get();
    return hooks.activeProtocol && hooks.activeProtocol(session, protocol);
}
