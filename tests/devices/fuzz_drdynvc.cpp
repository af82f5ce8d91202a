// DRDYNVC PDUs from the network against a manager with one listening plug-in and an open channel.
// The input is a sequence of PDUs, each preceded by a one-byte length.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "devices/DynamicChannels.h"

namespace {
struct Sink : DvcChannelCallback {
    dvcman_channel* channel = nullptr;
    uint32_t OnDataReceived(ChannelStream& data) override {
        // Echo what fits, so writes run as well.
        return channel->Write(uint32_t(data.remaining() > 4000 ? 4000 : data.remaining()), data.pointer());
    }
};
struct Plugin : DvcPlugin, DvcListenerCallback {
    uint32_t Initialize(dvcman* manager) override { return manager->createListener("F", 0, this, nullptr); }
    uint32_t OnNewChannelConnection(dvcman_channel* channel, const uint8_t*, bool*,
                                    std::unique_ptr<DvcChannelCallback>* callback) override {
        auto sink = std::make_unique<Sink>();
        sink->channel = channel;
        *callback = std::move(sink);
        return 0;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    drdynvc_plugin plugin;
    dvcman manager(&plugin);
    plugin.manager = &manager;
    plugin.send = [](ChannelStream&) { return 0u; };
    manager.registerPlugin("f", std::make_unique<Plugin>());
    manager.init();
    const uint8_t create[] = {0x10, 1, 'F', 0};
    ChannelStream first(create, sizeof create);
    order_recv(&plugin, first);
    for (size_t at = 0; at < size;) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        ChannelStream pdu(data + at, take);
        order_recv(&plugin, pdu);
        at += take;
    }
    return 0;
}
