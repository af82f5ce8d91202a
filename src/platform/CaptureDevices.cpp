/*
 * Keeps one set of capture hooks behind a seam and enumerates cameras through a copy of it,
 * answering zero while no enumerator is set.
 */
#include "platform/CaptureDevices.h"

#include "foundation/util/Seam.h"

namespace {
Seam<CaptureDeviceHooks> g_hooks;
}  // namespace

void SetCaptureDeviceHooks(const CaptureDeviceHooks& hooks) { g_hooks.set(hooks); }

CaptureDeviceHooks GetCaptureDeviceHooks() { return g_hooks.get(); }

int EnumerateCaptureCameras(CaptureCamera* out, int max, CaptureFailureSink failed) {
    const CaptureDeviceHooks hooks = g_hooks.get();
    return hooks.enumerate ? hooks.enumerate(out, max, failed) : 0;
}
