// USB through the remote-desktop USB redirection channel: FreeRDP 2's urbdrc plug-in with its
// libusb device manager, reached through the library's public add-in entry and adapted to the
// dynamic channel manager (the "urbdrc" row of the add-in table); attaching and detaching one
// device by vendor and product id on a running channel; libusb's log into the client log.
// Portable, neutral header. Attach and detach take the virtual channel road's manager lock; the
// urbdrc records they reach are FreeRDP 2.11's (checked at run time: other versions attach and
// detach nothing).
#pragma once

#include <cstdint>

class dvcman;

// Installs the "urbdrc" add-in row and the device list's channel hooks (attach, detach).
void InstallUsbChannel();

// 0 on success; 1 without a channel manager, an urbdrc plug-in with a device manager or a
// library this bridge knows; else the device manager's listener-created result. Ticks the list
// entry on success.
uint32_t AttachUsbDeviceToChannel(uint16_t vendorId, uint16_t productId);
// The same on a manager the caller holds under the manager lock (null: 1).
uint32_t AttachUsbDeviceLocked(dvcman* manager, uint16_t vendorId, uint16_t productId);
// Stops the transfers of every registered device with the ids and lets the server close its
// channel: 0 on success, 1 otherwise. The caller holds the manager lock.
uint32_t DetachUsbDeviceFromChannel(dvcman* manager, uint16_t vendorId, uint16_t productId);

// Flags of del_device_dont_close_channel: the criteria a device must match.
enum : uint32_t { kUsbMatchBus = 1, kUsbMatchAddress = 2, kUsbMatchVendor = 4, kUsbMatchProduct = 8 };
// On an urbdrc device manager (FreeRDP 2.11's): finds the first registered device matching the
// flagged criteria and leaves it as it is (its channel stays open for the server to close).
// 1 when the manager has its plug-in with a channel listener, else 0.
extern "C" int del_device_dont_close_channel(void* manager, uint32_t flags, uint8_t bus, uint8_t address,
                                             uint16_t vendorId, uint16_t productId);

// libusb's log callback: the text to the process-wide log sink, when there is one.
void UsbLibusbLogCallback(void* context, int32_t level, const char* text);
// Once per process: libusb's log level from the client's and the callback above.
void InstallUsbLibusbLog();

// The urbdrc plug-in's device manager in a manager (null: none, or a library this bridge does not
// know). The caller holds the manager lock.
void* UsbChannelDeviceManager(dvcman* manager);

// Whether the library in use lays out urbdrc's records as this bridge declares them.
bool UsbChannelRecordsKnown();
