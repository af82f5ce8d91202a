// The display layer's part in the settings: the start method the applier asks about and the
// session screen size of the set-up reply. A library of its own: the applier's tests link it
// without the layer.
#include "foundation/util/SettingsStore.h"
#include "protocol/session/SessionServices.h"
#include "shell/SettingsApplier.h"

void SetSessionScreenSize(int32_t width, int32_t height) {
    FullScreenStateRecord& f = FullScreenState;
    f.handshakeRootWidth = width;
    f.handshakeRootHeight = height;
    const SettingsApplierServices services = GetSettingsApplierServices();
    if (services.fullScreenRootSize) services.fullScreenRootSize(&f.fullRootWidth, &f.fullRootHeight);
}

bool IsWindowsStartMethod() {
    const std::string method = SettingsGetString("StartMethod", "passive");
    return method.rfind("windows", 0) == 0 ||
           (method == "application" && SettingsGetString("ApplicationPlatform", "").rfind("windows", 0) == 0);
}
