/*
 * Keeps the installed pair of WebAuthn library functions and returns it, null members included.
 */
#include "platform/WebAuthnLibrary.h"

#include "foundation/util/Seam.h"

namespace {
Seam<WebAuthnLibraryHooks> g_hooks;
}  // namespace

void SetWebAuthnLibraryHooks(const WebAuthnLibraryHooks& hooks) { g_hooks.set(hooks); }
WebAuthnLibraryHooks GetWebAuthnLibraryHooks() { return g_hooks.get(); }
