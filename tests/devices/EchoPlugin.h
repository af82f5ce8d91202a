// A dynamic-channel plug-in for tests: one listener of its name; each channel returns every
// message it receives. It counts its Initialize and Terminated calls and the sizes it saw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/DynamicChannels.h"

// Initialize registers the plug-in itself as the listener callback, and each new connection then
// gets a Callback of its own that echoes data on its channel. The callbacks hold plain pointers to
// the channel and to the plug-in, so both must outlive their use.
struct EchoPlugin : DvcPlugin, DvcListenerCallback {
    struct Callback : DvcChannelCallback {
        dvcman_channel* channel = nullptr;
        EchoPlugin* owner = nullptr;
        uint32_t OnDataReceived(ChannelStream& data) override {
            // Noted before the write, so a message counts even when the write fails.
            owner->sizes.push_back(data.remaining());
            return channel->Write(uint32_t(data.remaining()), data.pointer());
        }
    };
    // The two optional counters belong to the caller, so a test can still read them once the
    // plug-in is gone.
    explicit EchoPlugin(std::string listener = "ECHO", int* initialised = nullptr, int* terminated = nullptr)
        : listener(std::move(listener)), initialisedOut(initialised), terminatedOut(terminated) {}
    uint32_t Initialize(dvcman* manager) override {
        ++initialised;
        if (initialisedOut) ++*initialisedOut;
        return manager->createListener(listener, 0, this, nullptr);
    }
    uint32_t Terminated() override {
        if (terminatedOut) ++*terminatedOut;
        return 0;
    }
    uint32_t OnNewChannelConnection(dvcman_channel* channel, const uint8_t*, bool* accept,
                                    std::unique_ptr<DvcChannelCallback>* callback) override {
        *accept = acceptChannels;
        // The callback is handed over even when acceptChannels is false; only the accept flag
        // differs.
        auto made = std::make_unique<Callback>();
        made->channel = channel;
        made->owner = this;
        *callback = std::move(made);
        return 0;
    }
    std::string listener;
    int* initialisedOut;
    int* terminatedOut;
    int initialised = 0;
    bool acceptChannels = true;
    std::vector<size_t> sizes;
};
