// Operation-131 payloads from the network against a manager holding one device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "devices/DeviceRedirectManager.h"

namespace {
// Answers every call with as many bytes as it claims, in a buffer of its own.
class Device : public DeviceRedirect {
public:
    using DeviceRedirect::DeviceRedirect;
    uint32_t Data(DeviceIoctlRequest& r) override {
        if (r.output) memset(r.output, 0xAB, r.outputLength);
        r.bytesReturned = r.outputLength + 16;  // claims more than the buffer holds
        if (r.controlCode & 1) {                // answers later: its buffer goes with the pending call
            r.pending = true;
            free(r.output);
        }
        return r.controlCode & 2 ? 13 : 0;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    DeviceRedirectManager manager(nullptr);
    manager.devices[1].reset(new Device(1, 5, "x"));
    manager.Dispatch(data, uint32_t(size));
    return 0;
}
