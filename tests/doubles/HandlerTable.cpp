/*
 * Each slot of the constant table holds its own instance of Forward, which looks up TestHandlers
 * at call time, so a test can swap a handler after the table is built. A null slot falls back to
 * MorvoNoHandler.
 */
#include "HandlerTable.h"

MorvoMessageHandler TestHandlers[kMorvoHandlerCount];

namespace {

template <int Op>
uint8_t Forward(const uint8_t* payload, uint32_t length) {
    const MorvoMessageHandler handler = TestHandlers[Op];
    return handler ? handler(payload, length) : MorvoNoHandler(payload, length);
}

}  // namespace

#define KVLC_FORWARD8(n)                                                                                        \
    Forward<n>, Forward<n + 1>, Forward<n + 2>, Forward<n + 3>, Forward<n + 4>, Forward<n + 5>, Forward<n + 6>, \
        Forward<n + 7>
// Sums nest: KVLC_FORWARD32(32) reaches Forward<32 + 8 + 1>, slot 41.
#define KVLC_FORWARD32(n) KVLC_FORWARD8(n), KVLC_FORWARD8(n + 8), KVLC_FORWARD8(n + 16), KVLC_FORWARD8(n + 24)

const MorvoMessageHandler MorvoHandlerTable[kMorvoHandlerCount] = {KVLC_FORWARD32(0), KVLC_FORWARD32(32),
                                                                   KVLC_FORWARD32(64), KVLC_FORWARD32(96)};

void TestHandlersReset() {
    for (MorvoMessageHandler& handler : TestHandlers) handler = MorvoNoHandler;
}
