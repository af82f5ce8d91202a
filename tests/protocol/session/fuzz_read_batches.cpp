// Arbitrary server bytes cut into batches: no read outside the buffers, no unbounded growth.
#include <cstdlib>
#include <cstring>

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/LibraryException.h"
#include "media/ChunkDecoder.h"
#include "protocol/Morvobatch.h"
#include "protocol/session/WQPBatchSteps.h"
#include "protocol/session/ZelDispatcher.h"

#include "../../foundation/Thrown.h"

namespace {

class BytesInput : public ZelInputStream {
public:
    BytesInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // The byte at the current position sets the piece size, from 1 to 61: a value of 200 gives 200
    // % 61 + 1 = 18. The same input is therefore cut the same way on every run.
    int32_t read(void* buffer, uint32_t count) override {
        if (pos_ >= size_) return -1;
        // Deliver in small, data-dependent pieces so that cut packets are common.
        size_t n = std::min<size_t>({count, size_ - pos_, size_t(data_[pos_] % 61 + 1)});
        memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return int32_t(n);
    }
    uint32_t skip(uint32_t) override { return 0; }
    void waitReadable() override {}

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BytesInput raw(data, size);
    // Both streams draw on the same position in the input, so bytes taken through one are gone for
    // the other.
    ZelDataInputStream exact(&raw);
    // Declared outside the loop because the state carried from one read has to reach the next.
    WQPCarried carried;
    uint64_t bytes = 0;
    ChunkDecoder decoder;
    decoder.limit = 1u << 20;
    // Caps the rounds, so that one input cannot keep the loop going.
    for (int i = 0; i < 10000; ++i) {
        Morvobatch* batch = nullptr;
        // A throw is the normal way out, and the batch is not used after it.
        if (Thrown([&] { batch = ReadSessionBatch(&raw, &exact, carried, bytes); })) break;
        // The innermost callback destroys the batch it is handed, so nothing here touches it
        // afterwards.
        ExpandBatch(batch, &decoder, [](Morvobatch* expanded) {
            SplitRealTime(
                expanded, [](Morvobatch* b) { DestroyBatch(b); }, [](const MorvoPacket&) {});
            return true;
        });
    }
    free(carried.buffer);
    return 0;
}
