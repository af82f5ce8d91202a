// Least forms of what the edit menu and the trace switch need of the capture code and the session
// dialogs until they are built: each logs what it was asked and does nothing else.
#include "foundation/util/Log.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopServices.h"

namespace {

void Unbuilt(const char* what) { LogPrint(LOG_INFO, "Desktop: %s not done (not built)\n", what); }

}  // namespace

std::atomic<bool> CaptureRunning{false};
std::atomic<bool> ShowTraceManagerPending{false};

void CopyWindowImage(void*, int32_t) {
    Unbuilt("window copy");
    CaptureRunning.store(false);
}

void CopyRectangleImage(void*, int32_t) {
    Unbuilt("rectangle copy");
    CaptureRunning.store(false);
}
