// USB driver mode under Wine with the layer as installed: no device, no monitor, binds fail.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "UsbDriverSession.h"
#include "devices/UsbDriverInterface.h"
#include "platform/UsbDriver.h"

using namespace usbtest;

TEST_CASE("the layer as installed finds no device and no monitor: binds and imports fail") {
    InstallUsbDriverWin32();
    UsbDriverSession s;
    s.record(kUsbRecordList, "");
    s.busRecord(kUsbRecordBind, "1-258");
    s.busRecord(kUsbRecordImport, "1-258");
    const std::vector<Answer> a = s.awaitAnswers(3);
    REQUIRE(a.size() == 3);
    for (const Answer& x : a) CHECK(x.data.empty());
    CHECK(GetUsbMonitorDriverPath().find("\\system32\\drivers\\kvlusbmon.sys") != std::string::npos);
    CHECK_FALSE(UsbMonitorDriverInstalled());
    SetUsbDriverHooks(UsbDriverHooks{});
}
