#include "platform/RemoteSession.h"

namespace {
RemoteSessionHooks Hooks;
}  // namespace

void SetRemoteSessionHooks(const RemoteSessionHooks& hooks) { Hooks = hooks; }

RemoteSessionHooks GetRemoteSessionHooks() { return Hooks; }

bool RemoteSessionActiveProtocol(int32_t session, int32_t* protocol) {
    return Hooks.activeProtocol && Hooks.activeProtocol(session, protocol);
}
