// Local USB devices through libusb, as the channel-mode device list and the driver probe see
// them. libusb has no view of the Windows driver family of a device here: a device is classified
// by what libusb opens and by its descriptors (UsbLibClassify). The default set uses libusb; tests
// switch in a double. A run-time seam (foundation/util/Seam.h); neutral header, portable. Each
// call makes and ends its own libusb context on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Driver families, in the numbers the device list keeps.
enum : int32_t {
    kUsbApiUnsupported = 0,
    kUsbApiHub = 1,
    kUsbApiComposite = 2,
    kUsbApiGeneric = 3,  // "USB_API_WINUSBX"
    kUsbApiHid = 4,
    kUsbSubApiNotSet = -1,
    kUsbSubApiGeneric = 2  // "SUB_API_WINUSB"
};

struct UsbLibDevice {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int32_t apiType = kUsbApiUnsupported;
    int32_t subApiType = 0;
    // Across all configurations, the protocol of the first alternate setting whose subclass and
    // protocol are both non-zero (1 keyboard, 2 mouse for HID), else 0.
    int32_t interfaceProtocol = 0;
    std::string manufacturer;  // ASCII string descriptors, empty when unreadable
    std::string product;
};

struct UsbLibHooks {
    // The devices libusb can open, in its order; false when libusb cannot start or list (logged).
    bool (*listDevices)(std::vector<UsbLibDevice>* out);
    // The HID report-descriptor probe: true when the device answers none (it needs the
    // redirection drivers).
    bool (*needsDriver)(uint16_t vendorId, uint16_t productId);
};
void SetUsbLibHooks(const UsbLibHooks& hooks);
// The current set; null members are filled with libusb's.
UsbLibHooks GetUsbLibHooks();

// The family of a device from its class and the classes of its interfaces' alternate settings:
// a hub, HID when any interface is HID, else generic (libusb serves it).
void UsbLibClassify(uint8_t deviceClass, const std::vector<uint8_t>& interfaceClasses, int32_t* apiType,
                    int32_t* subApiType);

// libusb's process-wide log: its level from the client's (0 error, 1 warning, 4 debug, else
// info) and every line to `sink`, installed once per process.
void UsbLibInstallLog(int32_t clientLevel, void (*sink)(void* context, int32_t level, const char* text));
// Wakes the thread handling events of a libusb context (a context another library made).
void UsbLibInterruptEvents(void* context);
