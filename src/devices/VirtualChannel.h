// The virtual channel road: kind-4 devices named after static channels open the channel of their
// name ("RDPDR", "RDPSND", "ECHO", "XPSRD", "TSVCTKT", "URBDRC"); their raw data blocks go to the
// channel's data-in operation and their output to the server through the DeviceOutputQueue.
// Portable. Devices are made, fed and destroyed on the notifier thread; ChannelOutput may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "devices/DeviceRedirectManager.h"
#include "devices/DynamicChannels.h"
#include "devices/RdpdrCore.h"

// (channel id, bytes, length) -> handled.
using ChannelDataIn = bool (*)(uint32_t channelId, const uint8_t* bytes, uint32_t length);

class VirtualChannelDevice : public DeviceRedirect {
public:
    VirtualChannelDevice(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer)
        : DeviceRedirect(id, kind, name), writer(writer) {}
    ~VirtualChannelDevice() override;
    bool Init() override;
    void DataRaw(const DeviceRawData& data) override;
    // 0 handled, 1 not.
    uint32_t dataRaw(const DeviceRawData& data);

    WQPRequestWriter* writer;  // not owned
    ChannelDataIn dataIn = nullptr;
};

// The kind-4 device of a name (the WebAuthn channel for "WebAuthN_Channel").
DeviceRedirect* CreateVirtualChannelDevice(uint32_t id, uint8_t kind, const std::string& name,
                                           WQPRequestWriter* writer);
// The device selection from the settings (the USB selection for "URBDRC" only).
virtual_channel_config ReadVirtualChannelConfig(const std::string& name);
bool virtual_channel_init(uint32_t channelId, const std::string& name, ChannelDataIn* dataIn,
                          const virtual_channel_config& config);
void close_virtual_channel(uint32_t channelId, const std::string& name);

// Takes the malloc'ed bytes: queued (a completion when they begin with the I/O completion header)
// and the next record sent.
void ChannelOutput(uint32_t channelId, uint8_t* bytes, uint32_t length);
// The RDPDR plug-in's send operation on this road.
uint32_t rdpdr_channel_write(ChannelStream& pdu);
uint32_t channel_ordinal(uint32_t channelId);
// The road's dynamic channel plug-in record, made with its manager when there is none (null when
// that fails). `config` null: no USB plug-in.
drdynvc_plugin* get_drdynvc(const virtual_channel_config* config);

// The maker of the "WebAuthN_Channel" device, installed by the Win32 side (none: it is not made).
void SetWebAuthnDeviceMaker(DeviceMaker maker);
// The WebAuthn device of an id's name for log lines (empty when none); its destructor forgets it.
std::string WebAuthnChannelName(uint32_t id);
void ForgetWebAuthnChannel(uint32_t id);

// Runs `fn` under the manager lock with the road's dynamic manager (null when there is none);
// the lock also covers the manager's making and freeing.
uint32_t WithDynamicManager(const std::function<uint32_t(dvcman* manager)>& fn);

// The vendor and product ids of a USB selection ("0483:5740,..."), and their attachment on a
// manager whose lock the caller holds.
std::vector<std::pair<uint32_t, uint32_t>> ParseUsbSelection(const std::string& selection);
using UsbAttachFn = uint32_t (*)(dvcman* manager, uint32_t vendor, uint32_t product);
void SetUsbAttach(UsbAttachFn attach);
uint32_t attach_selected_usb_devices(dvcman* manager, const std::string& selection);
