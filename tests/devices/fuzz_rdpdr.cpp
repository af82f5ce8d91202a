// RDPDR PDUs from the network (capabilities and I/O requests included) against a plug-in with a
// drive and a printer device. The input is a sequence of PDUs, each preceded by a two-byte length.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "devices/ChannelPlatform.h"
#include "devices/RdpdrCore.h"

namespace {
// Reads its parameters as a drive would and answers with some of them.
struct Device : rdpdr_device {
    using rdpdr_device::rdpdr_device;
    uint32_t IRPRequest(rdpdr_irp* irp) override {
        WireReader in = irp->input->reader();
        const uint32_t length = in.u32();
        const uint8_t* bytes = in.bytes(length);
        if (bytes) irp->output->bytes(bytes, length);
        irp->IoStatus = in.ok() ? 0 : 0xC000000D;
        return irp->Complete(irp);
    }
};
uint32_t Service(DeviceServiceEntryPoints& points) {
    return points.RegisterDevice(std::make_unique<Device>(points.device->type, points.device->name));
}
bool Setup() {
    ChannelPlatformHooks hooks;
    hooks.computerName = [](std::string* name) {
        *name = "FUZZ";
        return true;
    };
    SetChannelPlatformHooks(hooks);
    SetChannelAddinEntry("drive", "", AddinEntry{nullptr, Service, nullptr});
    SetChannelAddinEntry("printer", "", AddinEntry{nullptr, Service, nullptr});
    virtual_channel_config config;
    config.drives = 1;
    config.driveList = "C";
    config.printers = 1;
    return rdpdr_channel_setup(config, [](ChannelStream&) { return 0u; });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    if (!ready) return 0;
    for (size_t at = 0; at + 2 <= size;) {
        const size_t n = size_t(data[at] | data[at + 1] << 8);
        at += 2;
        const size_t take = n < size - at ? n : size - at;
        rdpdr_process_pdu(std::make_unique<ChannelStream>(data + at, take));
        ChannelStream caps(data + at, take);
        rdpdr_parse_server_capabilities(rdpdr_current_plugin()->send, &caps);
        at += take;
    }
    return 0;
}
