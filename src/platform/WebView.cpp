/*
 * Forwards the browser version query and environment creation to replaceable functions, answering
 * "not installed" where one is null.
 */
#include "platform/WebView.h"

#include "foundation/util/Seam.h"

namespace kvlc::platform {

namespace {
Seam<WebViewHooks> g_hooks;
}

void SetWebViewHooks(const WebViewHooks& hooks) { g_hooks.set(hooks); }
WebViewHooks GetWebViewHooks() { return g_hooks.get(); }

int32_t GetAvailableBrowserVersion(std::u16string* version) {
    // Works on a copy, so the pointer tested is the one called even if the hooks are replaced
    // meanwhile.
    const WebViewHooks hooks = g_hooks.get();
    return hooks.browserVersion ? hooks.browserVersion(version) : kWebViewNotInstalled;
}

int32_t CreateWebViewEnvironment(WebViewEvents* events) {
    const WebViewHooks hooks = g_hooks.get();
    return hooks.createEnvironment ? hooks.createEnvironment(events) : kWebViewNotInstalled;
}

}  // namespace kvlc::platform
