// A batch: one receive buffer and the whole packets found in it, in wire order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/MorvoPacket.h"

struct _DynaBuf;

class Morvobatch {
public:
    // Scans a buffer with the two batch-building rules: a compressed packet (opcode 90) ends a
    // batch right after itself when it comes first, and before itself otherwise.
    struct info {
        uint32_t count = 0;   // packets that belong to the batch
        uint32_t size = 0;    // their total wire size
        uint32_t result = 0;  // the scanner's result (see scanPackets)

        static info count_packets(const _DynaBuf* buffer);
        static info count_packets(const uint8_t* data, size_t size);
        // Appends the packets of the batch's own buffer to its entry list; returns the scanner's
        // result.
        static uint32_t add_packets(const _DynaBuf* buffer, Morvobatch* batch);
    };

    // Takes ownership of `buffer` (handed to ReleaseBatchBuffer at the end).
    Morvobatch(_DynaBuf* buffer, uint32_t expectedCount, uint64_t firstReceiveTime, uint64_t lastReceiveTime);
    virtual ~Morvobatch();

    Morvobatch(const Morvobatch&) = delete;
    Morvobatch& operator=(const Morvobatch&) = delete;

    // False when the batch may hold packets of `opcode`; true only when it surely holds none,
    // as known for batches whose packets add_packets took.
    bool lacks(uint8_t opcode) const { return opcodesKnown && !((opcodes[opcode >> 6] >> (opcode & 63)) & 1); }

    std::vector<MorvoPacket> packets;
    // The operations among the packets (bit op % 64 of word op / 64) while `opcodesKnown`: set by
    // add_packets; code adding packets to `packets` itself must clear opcodesKnown.
    uint64_t opcodes[4] = {};
    bool opcodesKnown = false;
    _DynaBuf* buffer = nullptr;
    uint64_t firstReceiveTime = 0;
    uint64_t lastReceiveTime = 0;
};

// The memory a batch holds: its buffer's capacity and its entries' room.
uint64_t BatchBytes(const Morvobatch& batch);

// Frees the decoded pixels a batch still holds (packets that were never executed), then the batch.
// Null is ignored.
void DestroyBatch(Morvobatch* batch);

// Batch buffers are reused: a batch gives its buffer back when it ends, and the receive steps
// take their buffers from the few kept. A buffer with room for at least `capacity` bytes and
// length 0: the smallest kept one that fits, else a new one (null with `keptOnly`, or when
// memory runs out).
_DynaBuf* TakeBatchBuffer(uint32_t capacity, bool keptOnly = false);
// Keeps a buffer for reuse, or frees it when it is large or enough are kept. Null is ignored.
void ReleaseBatchBuffer(_DynaBuf* buffer);
