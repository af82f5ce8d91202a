// A batch: one receive buffer and the whole packets found in it, in wire order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/MorvoPacket.h"

struct _DynaBuf;
class BatchRecycler;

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
    // Where the batch goes when it ends, if its maker keeps spent batches (set by the recycler).
    BatchRecycler* home = nullptr;
    Morvobatch* nextSpent = nullptr;  // the recycler's list
};

// Spent batches (their objects, entry lists and buffers) going back to the thread that makes them,
// so that it fills memory of its own again rather than what another thread wrote last. One maker;
// any thread may end a batch. At most kMostKept wait, none whose entry list has room for more
// than kMostEntries: the others are freed; their buffers while they hold at most kMostBufferBytes,
// the others go to the kept buffers. The maker retires it; it goes with the last batch.
class BatchRecycler {
public:
    static constexpr int32_t kMostKept = 64;
    static constexpr size_t kMostEntries = 4096;
    static constexpr uint64_t kMostBufferBytes = 8u << 20;

    BatchRecycler() = default;
    BatchRecycler(const BatchRecycler&) = delete;
    BatchRecycler& operator=(const BatchRecycler&) = delete;

    // The maker's: as new Morvobatch(buffer, 0, first, last), in a spent batch when one came back;
    // such a batch's entry list keeps its length, its entries spent (no decoded pixels), for
    // SetBatchEntries to overwrite.
    Morvobatch* make(_DynaBuf* buffer, uint64_t firstReceiveTime, uint64_t lastReceiveTime);
    // The maker's: a buffer as TakeBatchBuffer(capacity) gives, one a kept batch held when it
    // fits (the maker wrote it last).
    _DynaBuf* takeBuffer(uint32_t capacity);
    // The maker's last call: the batches kept are freed, and those that end later too.
    void retire();

private:
    friend void DestroyBatch(Morvobatch* batch);
    ~BatchRecycler() = default;
    // Takes an ended batch (its pixels freed) back, or frees it. Any thread.
    void giveBack(Morvobatch* batch);
    // Takes what came back into the maker's list when that is empty.
    void collect();
    // Frees a batch made here and drops its hold on the recycler.
    void discard(Morvobatch* batch);
    void drop();

    std::atomic<Morvobatch*> returned_{nullptr};  // pushed by the ending threads; kRetired at the end
    std::atomic<int32_t> kept_{0};                // about the batches in returned_
    std::atomic<uint64_t> keptBytes_{0};          // the capacity of the buffers kept batches hold
    std::atomic<int64_t> holds_{1};               // the maker's and one per batch made here
    alignas(64) Morvobatch* own_ = nullptr;       // the maker's: taken from returned_, not yet reused
};

// The memory a batch holds: its buffer's capacity and its entries' room.
uint64_t BatchBytes(const Morvobatch& batch);

// Sets a batch's entries to a copy of [begin, end) and clears opcodesKnown. Where its list's
// length holds them (a recycled batch's), they are written past the caches: the consumer, on
// another processor, then reads them from memory, and this processor need not first win back each
// line the consumer of the list's last batch read.
void SetBatchEntries(Morvobatch& batch, const MorvoPacket* begin, const MorvoPacket* end);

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
