/*
 * Builds batches of packets over receive buffers and recycles their memory. The scan functions
 * decide which packets of a buffer form a batch and record them as entries pointing into that
 * buffer. An ended batch passes through DestroyBatch, which returns it to the BatchRecycler that
 * made it or deletes it. The recycler has one maker thread, which alone touches own_, while other
 * threads push ended batches onto the atomic list returned_. Buffers that leave a batch go to two
 * mutex-guarded pools, split by capacity, from which later batches are served.
 */
#include "protocol/Morvobatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/util/DynaBuf.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

Morvobatch::Morvobatch(_DynaBuf* buffer, uint32_t expectedCount, uint64_t firstReceiveTime, uint64_t lastReceiveTime)
    : buffer(buffer), firstReceiveTime(firstReceiveTime), lastReceiveTime(lastReceiveTime) {
    // A packet takes at least two bytes: never reserve more entries than the buffer can hold.
    uint32_t bound = DynaBufLength(buffer) / 2 + 1;
    // With 100 bytes in the buffer the bound is 51 entries, whatever count was announced.
    if (expectedCount != 0) packets.reserve(std::min(expectedCount, bound));
}

Morvobatch::~Morvobatch() { ReleaseBatchBuffer(buffer); }

uint64_t BatchBytes(const Morvobatch& batch) {
    return DynaBufCapacity(batch.buffer) + batch.packets.capacity() * sizeof(MorvoPacket);
}

// Copies into the existing entries when the list is long enough, otherwise lets the vector assign.
// The range must not lie in the batch's own list.
void SetBatchEntries(Morvobatch& batch, const MorvoPacket* begin, const MorvoPacket* end) {
    static_assert(sizeof(MorvoPacket) % 8 == 0 && alignof(MorvoPacket) >= 8, "entries are copied as words");
    batch.opcodesKnown = false;
    const size_t count = size_t(end - begin);
    std::vector<MorvoPacket>& list = batch.packets;
    if (list.size() < count) {
        list.assign(begin, end);
        return;
    }
    list.resize(count);  // shrinks: no entry written
#if defined(__x86_64__) || defined(_M_X64)
    // An entry is copied as whole 8-byte words: at 24 bytes each, 10 entries make 30 words.
    // Streaming stores are weakly ordered, so without the fence below the consumer could see the
    // batch before its entries.
    auto* to = reinterpret_cast<long long*>(list.data());
    const auto* from = reinterpret_cast<const unsigned char*>(begin);
    for (size_t i = 0; i < count * sizeof(MorvoPacket) / 8; ++i) {
        long long word;
        memcpy(&word, from + i * 8, 8);
        _mm_stream_si64(to + i, word);
    }
    _mm_sfence();  // before the batch is handed on
#else
    std::copy(begin, end, list.begin());
#endif
}

// Pixels go first and their pointers are cleared, because a recycled batch keeps its old entries:
// a pointer left there could be freed a second time.
void DestroyBatch(Morvobatch* batch) {
    if (!batch) return;
    for (MorvoPacket& p : batch->packets)
        if (p.decoded) {
            free(p.decoded);
            p.decoded = nullptr;
        }
    if (batch->home)
        batch->home->giveBack(batch);
    else
        delete batch;
}

namespace {
// Marks returned_ as closed, as distinct from null, which means empty. Address 1 can't be a real
// batch, given the alignment of the type.
Morvobatch* const kRetired = reinterpret_cast<Morvobatch*>(uintptr_t(1));
}  // namespace

// Detaches the whole returned list in one exchange, so the maker never pops single nodes that
// other threads are pushing onto. The acquire pairs with the release in giveBack and makes the
// batches' contents and links visible. kept_ then drops by the number taken.
void BatchRecycler::collect() {
    if (own_ || !returned_.load(std::memory_order_relaxed)) return;
    own_ = returned_.exchange(nullptr, std::memory_order_acquire);
    int32_t n = 0;
    for (Morvobatch* b = own_; b; b = b->nextSpent) ++n;
    kept_.fetch_sub(n, std::memory_order_relaxed);
}

// Takes only the buffer; its batch stays in own_ for make(). The upper limit keeps a small request
// from tying up a huge buffer: for 10000 bytes, anything from 10000 to 105536 fits.
_DynaBuf* BatchRecycler::takeBuffer(uint32_t capacity) {
    collect();
    const uint64_t most = uint64_t(capacity) * 4 + 65536;
    for (Morvobatch* b = own_; b; b = b->nextSpent) {
        _DynaBuf* buffer = b->buffer;
        if (buffer && buffer->capacity >= capacity && buffer->capacity <= most) {
            b->buffer = nullptr;
            keptBytes_.fetch_sub(buffer->capacity, std::memory_order_relaxed);
            buffer->length = 0;
            return buffer;
        }
    }
    return TakeBatchBuffer(capacity);
}

// A reused batch keeps its spent entries in `packets`, so it must be filled with SetBatchEntries;
// add_packets would append behind them. Its hold on the recycler was counted when it was first
// created, so only a new batch adds one.
Morvobatch* BatchRecycler::make(_DynaBuf* buffer, uint64_t firstReceiveTime, uint64_t lastReceiveTime) {
    collect();
    if (Morvobatch* batch = own_) {
        own_ = batch->nextSpent;
        batch->nextSpent = nullptr;
        if (batch->buffer) {
            keptBytes_.fetch_sub(batch->buffer->capacity, std::memory_order_relaxed);
            ReleaseBatchBuffer(batch->buffer);
        }
        for (uint64_t& word : batch->opcodes) word = 0;
        batch->opcodesKnown = false;
        batch->buffer = buffer;
        batch->firstReceiveTime = firstReceiveTime;
        batch->lastReceiveTime = lastReceiveTime;
        return batch;
    }
    auto* batch = new Morvobatch(buffer, 0, firstReceiveTime, lastReceiveTime);
    batch->home = this;
    holds_.fetch_add(1, std::memory_order_relaxed);
    return batch;
}

// Each limit is claimed by adding first and undone if exceeded, so that concurrent callers can't
// both take the last place. The 64th batch finds 63 and stays; the next finds 64 and is discarded.
// A buffer that would pass the byte limit goes to the pool while its batch is still kept.
void BatchRecycler::giveBack(Morvobatch* batch) {
    if (batch->packets.capacity() <= kMostEntries) {
        if (kept_.fetch_add(1, std::memory_order_relaxed) < kMostKept) {
            const uint64_t bytes = DynaBufCapacity(batch->buffer);
            if (bytes != 0 && keptBytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes > kMostBufferBytes) {
                keptBytes_.fetch_sub(bytes, std::memory_order_relaxed);
                ReleaseBatchBuffer(batch->buffer);
                batch->buffer = nullptr;
            }
            Morvobatch* head = returned_.load(std::memory_order_relaxed);
            // A failed exchange reloads `head`, so a retirement in the meantime ends the loop and
            // the batch is freed. After a successful push the maker may reuse the batch or retire
            // the recycler, so neither may be touched again.
            while (head != kRetired) {
                batch->nextSpent = head;
                if (returned_.compare_exchange_weak(head, batch, std::memory_order_release, std::memory_order_relaxed))
                    return;
            }
        }
        kept_.fetch_sub(1, std::memory_order_relaxed);
    }
    discard(batch);
}

void BatchRecycler::discard(Morvobatch* batch) {
    delete batch;
    drop();
}

// Deletes the recycler with the last hold, so a caller must not touch a member afterwards.
void BatchRecycler::drop() {
    if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Closes the list first, so that batches ending later are discarded by giveBack. The maker's hold
// keeps the recycler alive through the loop; with 3 batches still out, the last of them deletes
// it.
void BatchRecycler::retire() {
    Morvobatch* returned = returned_.exchange(kRetired, std::memory_order_acquire);
    for (Morvobatch* list : {own_, returned})
        while (list) {
            Morvobatch* next = list->nextSpent;
            discard(list);
            list = next;
        }
    own_ = nullptr;
    drop();
}

namespace {

// Kept buffers of one size class: enough for the batches a busy pipeline has in flight between
// their release and the next expansion, none larger than a generous batch and not too many
// bytes in all, so that little memory stays held. When it is full, the buffer given back longest
// ago goes.
class BufferPool {
public:
    static constexpr size_t kSlots = 32;
    static constexpr uint32_t kLargest = 8u << 20;
    static constexpr uint64_t kMostBytes = 48u << 20;

    // Of the buffers that fit without being much larger, the smallest; of those, the one given
    // back last (likely still in the processor's caches).
    _DynaBuf* take(uint32_t capacity, bool keptOnly) {
        const uint64_t most = uint64_t(capacity) * 4 + 65536;
        {
            std::lock_guard<std::mutex> guard(lock_);
            size_t best = count_;
            // Runs from newest to oldest with a strict comparison, so the newest of equal
            // capacities wins. `best` equal to count_ means none was found.
            for (size_t i = count_; i-- > 0;) {
                const uint32_t c = slots_[i]->capacity;
                if (c >= capacity && c <= most && (best == count_ || c < slots_[best]->capacity)) best = i;
            }
            if (best != count_) {
                _DynaBuf* buffer = removeAt(best);
                buffer->length = 0;
                return buffer;
            }
        }
        return keptOnly ? nullptr : DynaBufResize(nullptr, capacity);
    }
    void release(_DynaBuf* buffer) {
        if (!buffer) return;
        if (buffer->capacity > kLargest) {
            free(buffer);
            return;
        }
        _DynaBuf* evicted[kSlots];
        size_t n = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Evicts from the oldest end until a slot and the bytes are free. This ends at the
            // latest with an empty pool, since one buffer is at most 8 MiB against 48. Evicted
            // buffers are freed after the lock is dropped, to keep it short.
            while (count_ > 0 && (count_ == kSlots || bytes_ + buffer->capacity > kMostBytes))
                evicted[n++] = removeAt(0);
            slots_[count_++] = buffer;
            bytes_ += buffer->capacity;
        }
        while (n > 0) free(evicted[--n]);
    }

private:
    // Closes the gap by shifting, which preserves the order of age that take and release rely on.
    // The caller must hold lock_.
    _DynaBuf* removeAt(size_t at) {
        _DynaBuf* buffer = slots_[at];
        for (size_t i = at + 1; i < count_; ++i) slots_[i - 1] = slots_[i];
        --count_;
        bytes_ -= buffer->capacity;
        return buffer;
    }

    std::mutex lock_;
    _DynaBuf* slots_[kSlots] = {};
    size_t count_ = 0;
    uint64_t bytes_ = 0;
};

// Receive buffers and the smaller batches apart from the larger expansions, so that a run of one
// kind does not push the other out. Never destroyed: batches may end during the process's exit.
constexpr uint32_t kSmallClass = 128u << 10;

BufferPool& Pool(uint32_t capacity) {
    static BufferPool* small = new BufferPool();
    static BufferPool* large = new BufferPool();
    return capacity <= kSmallClass ? *small : *large;
}

}  // namespace

_DynaBuf* TakeBatchBuffer(uint32_t capacity, bool keptOnly) { return Pool(capacity).take(capacity, keptOnly); }

void ReleaseBatchBuffer(_DynaBuf* buffer) {
    if (buffer) Pool(buffer->capacity).release(buffer);
}

namespace {
// Where a batch ends: a compressed packet that is not first stays out; one that is first is the
// whole batch.
enum class Take { No, AndGoOn, AndStop };

// For opcodes 5, 90, 7 the first batch takes 5 and stops before 90; the second is 90 alone; the
// third starts at 7.
Take BatchTakes(uint8_t opcode, bool batchEmpty) {
    if (opcode != kMorvoCompressedOpcode) return Take::AndGoOn;
    return batchEmpty ? Take::AndStop : Take::No;
}
}  // namespace

// Payloads of 3 and 300 bytes count as 5 + 306 = 311. When a batch rule stops the scan, `result`
// is 0 even though bytes follow, so compare `size` with the buffer's length.
Morvobatch::info Morvobatch::info::count_packets(const uint8_t* data, size_t size) {
    info out;
    uint64_t wire = 0;
    out.result = scanPackets(data, size, [&](const uint8_t*, uint8_t opcode, uint32_t length) {
        Take take = BatchTakes(opcode, out.count == 0);
        if (take == Take::No) return false;
        ++out.count;
        wire += MorvoWireSize(length);
        return take == Take::AndGoOn;
    });
    // The packets lie inside the buffer, so their wire size fits its 32-bit length.
    out.size = uint32_t(wire);
    return out;
}

Morvobatch::info Morvobatch::info::count_packets(const _DynaBuf* buffer) {
    if (!buffer) return info{};
    return count_packets(buffer->data, buffer->length);
}

uint32_t Morvobatch::info::add_packets(const _DynaBuf* buffer, Morvobatch* batch) {
    if (!buffer) return 0;
    // Entries added by other code are missing from the bit set, so it stays unknown once such
    // entries exist; lacks() could otherwise deny a packet that is there.
    const bool known = batch->packets.empty() || batch->opcodesKnown;
    uint64_t seen[4] = {batch->opcodes[0], batch->opcodes[1], batch->opcodes[2], batch->opcodes[3]};
    const uint32_t result = scanPackets(buffer->data, buffer->length,
                                        [batch, &seen](const uint8_t* payload, uint8_t opcode, uint32_t length) {
                                            Take take = BatchTakes(opcode, batch->packets.empty());
                                            if (take == Take::No) return false;
                                            batch->packets.push_back(MorvoPacket{opcode, length, payload, nullptr});
                                            // Opcode 90 sets bit 26 of word 1.
                                            seen[opcode >> 6] |= uint64_t(1) << (opcode & 63);
                                            return take == Take::AndGoOn;
                                        });
    for (int i = 0; i < 4; ++i) batch->opcodes[i] = seen[i];
    batch->opcodesKnown = known;
    return result;
}
