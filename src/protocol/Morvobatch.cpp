#include "protocol/Morvobatch.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/util/DynaBuf.h"

Morvobatch::Morvobatch(_DynaBuf* buffer, uint32_t expectedCount, uint64_t firstReceiveTime,
                       uint64_t lastReceiveTime)
    : buffer(buffer), firstReceiveTime(firstReceiveTime), lastReceiveTime(lastReceiveTime) {
    // A packet takes at least two bytes: never reserve more entries than the buffer can hold.
    uint32_t bound = DynaBufLength(buffer) / 2 + 1;
    if (expectedCount != 0)
        packets.reserve(std::min(expectedCount, bound));
}

Morvobatch::~Morvobatch() { free(buffer); }

namespace {
// Where a batch ends: a compressed packet that is not first stays out; one that is first is the
// whole batch.
enum class Take { No, AndGoOn, AndStop };

Take BatchTakes(uint8_t opcode, bool batchEmpty) {
    if (opcode != kMorvoCompressedOpcode)
        return Take::AndGoOn;
    return batchEmpty ? Take::AndStop : Take::No;
}
}  // namespace

Morvobatch::info Morvobatch::info::count_packets(const uint8_t* data, size_t size) {
    info out;
    uint64_t wire = 0;
    out.result = scanPackets(data, size, [&](const uint8_t*, uint8_t opcode, uint32_t length) {
        Take take = BatchTakes(opcode, out.count == 0);
        if (take == Take::No)
            return false;
        ++out.count;
        wire += MorvoWireSize(length);
        return take == Take::AndGoOn;
    });
    // The packets lie inside the buffer, so their wire size fits its 32-bit length.
    out.size = uint32_t(wire);
    return out;
}

Morvobatch::info Morvobatch::info::count_packets(const _DynaBuf* buffer) {
    if (!buffer)
        return info{};
    return count_packets(buffer->data, buffer->length);
}

uint32_t Morvobatch::info::add_packets(const _DynaBuf* buffer, Morvobatch* batch) {
    if (!buffer)
        return 0;
    return scanPackets(buffer->data, buffer->length,
                       [batch](const uint8_t* payload, uint8_t opcode, uint32_t length) {
                           Take take = BatchTakes(opcode, batch->packets.empty());
                           if (take == Take::No)
                               return false;
                           batch->packets.push_back(MorvoPacket{opcode, length, payload, nullptr});
                           return take == Take::AndGoOn;
                       });
}
