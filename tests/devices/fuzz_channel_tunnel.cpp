// Operations 117 and 118 from the network. Each message is a flag byte (odd: 117), a one-byte
// length and the payload.
#include <cstddef>
#include <cstdint>

#include "devices/ChannelTunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t at = 0; at + 2 <= size;) {
        const bool setup = data[at] & 1;
        const size_t n = data[at + 1];
        at += 2;
        const size_t take = n < size - at ? n : size - at;
        if (setup)
            TunnelChannelSetup(data + at, uint32_t(take), nullptr);
        else
            TunnelDeviceRequest(data + at, uint32_t(take), nullptr);
        at += take;
    }
    ResetChannelTunnel();
    return 0;
}
