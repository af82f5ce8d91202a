// The capture back-end on DirectShow under Wine: this machine has no capture device, so the
// system's enumeration gives no camera, no failure, and no capture adaptor.
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "foundation/util/Log.h"
#include "platform/CaptureDevices.h"
#include "render/Xv.h"
#include "render/XvCapture.h"

namespace {

std::vector<CaptureFailure> Failures;
std::string Logged;

}  // namespace

TEST_CASE("DirectShow's enumeration on a machine without capture devices", "[render][xv][capture]") {
    const CaptureDeviceHooks saved = GetCaptureDeviceHooks();
    InstallCaptureDevicesWin32();
    Failures.clear();
    CaptureCamera cameras[4];
    CHECK(EnumerateCaptureCameras(cameras, 4, [](CaptureFailure step, uint32_t) { Failures.push_back(step); }) == 0);
    CHECK(Failures.empty());

    // The adaptor list is empty and says why at verbosity 2.
    Logged.clear();
    const LogSinkFn savedSink = LogSink.load();
    LogSink = [](const char* text, int64_t length) { Logged.append(text, size_t(length)); };
    kvlc::render::XvVerbosity = 2;
    kvlc::render::XvAdaptorDesc* list = kvlc::render::EnumCaptureDevices();
    kvlc::render::XvVerbosity = 0;
    LogSink = savedSink;
    CHECK(list == nullptr);
    CHECK(Logged.find("Xv Error - No capture device was detected.\n") != std::string::npos);
    CHECK(Logged.find("Xv Error - Failed") == std::string::npos);
    SetCaptureDeviceHooks(saved);
}
