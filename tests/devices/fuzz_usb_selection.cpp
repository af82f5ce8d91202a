// Outside text of the USB device list: the selection settings of the session's settings document
// (pairs and name patterns) and hardware ids of present devices, on a list of three devices.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/UsbDeviceList.h"
#include "foundation/util/SettingsStore.h"
#include "platform/UsbLib.h"

namespace {

bool List(std::vector<UsbLibDevice>* out) {
    const char* names[][2] = {{"Logitech", "Unifying Receiver"}, {"SanDisk", "Cruzer Blade"}, {"", ""}};
    for (int i = 0; i < 3; ++i) {
        UsbLibDevice d;
        d.vendorId = uint16_t(0x0400 + i);
        d.productId = uint16_t(0x5000 + i);
        d.apiType = kUsbApiGeneric;
        d.subApiType = kUsbSubApiGeneric;
        d.manufacturer = names[i][0];
        d.product = names[i][1];
        out->push_back(d);
    }
    return true;
}
bool Never(uint16_t, uint16_t) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        SetUsbLibHooks({List, Never});
        return true;
    }();
    (void)ready;
    // Byte 0 picks the use; the rest is the text (a pattern at most a little over the cap).
    if (size < 1 || size > 1024) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    ResetUsbDeviceLists();
    if (data[0] & 1) {
        AddUsbDriverTableDevice(text, uint16_t(1 + data[0]));
        return 0;
    }
    // Patterns are searched by the library's backtracking matcher: repetitions are left out here.
    if ((data[0] & 2) && text.find_first_of("*+?{") != std::string::npos) return 0;
    cJSON* doc = cJSON_CreateObject();
    cJSON_AddNumberToObject(doc, "DevicesUsbDevRedirectListSelect", 1);
    cJSON_AddNumberToObject(doc, "DevicesUsbDevRedirectUserSelect", 1);
    cJSON_AddStringToObject(doc, (data[0] & 2) ? "DevicesUsbDevRedirectList" : "DevicesUsbRedirectionList",
                            text.c_str());
    SettingsResetForTest();
    SettingsStoreLoad(doc);
    BuildUsbSelection();
    return 0;
}
