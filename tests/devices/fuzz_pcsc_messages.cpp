// PC/SC protocol messages from the session against the protocol device, over a service whose
// every call succeeds; one context and one card are known to the process's state.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devices/PcscBridge.h"
#include "devices/PcscState.h"
#include "devices/SmartCardDevicePcsc.h"

namespace {

// Sends one message per input to a new SmartCardDevicePCSC, with the service replaced by hooks
// that return 0. PcscState belongs to the process: the hooks and the handle counter are set once,
// and a context and a card are added before each message. The hooks hand out 7 and 9, the same
// values the added context and card carry.
int32_t Ok() { return 0; }

PcscBridgeHooks Service() {
    PcscBridgeHooks h{};
    // The comma expression stores the handle first and then yields the int32_t of Ok(), which
    // gives the lambda the return type its hook needs.
    h.establishContext = [](uint32_t, uint64_t* c) { return *c = 7, Ok(); };
    h.releaseContext = [](uint64_t) { return Ok(); };
    h.cancel = [](uint64_t) { return Ok(); };
    h.connect = [](uint64_t, const char*, uint32_t, uint32_t, uint64_t* card, uint32_t* active) {
        return *card = 9, *active = 2, Ok();
    };
    h.reconnect = [](uint64_t, uint32_t, uint32_t, uint32_t, uint32_t* active) { return *active = 2, Ok(); };
    h.disconnect = [](uint64_t, uint32_t) { return Ok(); };
    h.beginTransaction = [](uint64_t) { return Ok(); };
    h.endTransaction = [](uint64_t, uint32_t) { return Ok(); };
    // Leaves its output arguments as the caller set them.
    h.status = [](uint64_t, char*, uint32_t*, uint8_t*, uint32_t*) { return Ok(); };
    h.transmit = [](uint64_t, const PcscIoHeader*, const uint8_t* in, uint32_t n, PcscIoHeader*, uint8_t* out,
                    uint32_t* room) {
        // Copies the smaller of command and room: 10 bytes into a room of 4 copies 4, and room is
        // then set to 4.
        const uint32_t k = n < *room ? n : *room;
        if (k) memcpy(out, in, k);  // echoes the command
        return *room = k, Ok();
    };
    h.control = [](uint64_t, uint32_t, const uint8_t*, uint32_t, uint8_t* out, uint32_t room, uint32_t* returned) {
        // Fills the whole room and reports it as returned, so the reply is as long as the caller
        // allowed.
        if (room) memset(out, 1, room);
        return *returned = room, Ok();
    };
    h.getAttrib = [](uint64_t, uint32_t, uint8_t* out, uint32_t* length) {
        if (*length) memset(out, 2, *length);
        return Ok();
    };
    h.setAttrib = [](uint64_t, uint32_t, const uint8_t*, uint32_t) { return Ok(); };
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static const bool ready = [] {
        SetPcscBridge(Service());
        // The entries added below take offsets 0 and 1 from kPcscHandleBase, so 2 is the first one
        // free.
        GetPcscState().handleCounter = 2;
        return true;
    }();
    (void)ready;
    // Held by another device, so they outlive each run's device.
    PcscState& state = GetPcscState();
    // Added on each run, so the pair is there again if an earlier message released it. The leading
    // 1 differs from the 2 given to the device below.
    state.addContext(kPcscHandleBase, PcscState::Context{1, 7});
    state.addCard(kPcscHandleBase + 1, PcscState::Card{1, 2, 3, 2, 9});
    SmartCardDevicePCSC device(2, 5, "PCSC", nullptr);
    device.DataRawExecute(data, uint32_t(size));
    return 0;
}
