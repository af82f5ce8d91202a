// USB driver mode: the device of kind 3 that executes the server's USB records (device list, bind,
// import, unbind, descriptors, URB data) over the driver interface (devices/UsbDriverInterface.h),
// and the answers the client sends on its own (URB data from a device, descriptor answers, the
// menu's attach and detach records), all through the request writer of the newest such device.
// Construction installs the redirection drivers from the staging folder when they are not there
// yet. Construction, Data and destruction run on the notifier thread; the own answers go out from
// relay threads and the menu's thread. Portable.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "devices/DeviceRedirectManager.h"

class KvlUsbDevice : public DeviceRedirect {
public:
    // Becomes the process-wide USB device: its id and writer carry every own answer. Installs the
    // client driver package and the monitor driver's service when missing; never fails.
    KvlUsbDevice(uint32_t id, WQPRequestWriter* writer);
    // Gives every captured device back and waits for their relays; then no own answer goes out
    // through this device's writer.
    ~KvlUsbDevice() override;
    // One record by its control code; 0, or 13 (pending, no answer now) for the descriptors.
    uint32_t Data(DeviceIoctlRequest& request) override;

private:
    std::shared_mutex dataLock_;  // Data holds it shared; the destructor takes it exclusively
};

DeviceRedirect* CreateUsbDriverDevice(uint32_t id, WQPRequestWriter* writer);

// Puts a get-descriptor request of the client's own into the device's relay as if the server
// had sent it (`deviceId`: bus 1 in the high 16 bits, the port key in the low 16).
void InjectUsbGetDescriptor(uint8_t type, uint32_t deviceId, uint16_t length);

// The menu in driver mode, with a 16-byte entry of the driver device table (vendor id, product id,
// port key, ...): attach sends record 13; detach sends record 14 and gives the device back. False
// when no driver-mode device is there to send through. Any thread.
bool SendUsbDriverAttach(const uint8_t* entry);
bool DetachUsbDriverDevice(const uint8_t* entry);

// Joins driver mode to the USB device list: the list's table of present devices, the menu's
// attach and detach records and the monitor driver test come from here, and binds and releases
// mark the list's table. Once at start-up, before any session.
void InstallUsbDriverMode();
