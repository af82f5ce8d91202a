// Fuzzes the packet scanner and batch building over arbitrary bytes: every packet must lie inside
// the buffer, counting and appending must agree, and walking batch after batch must end.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/util/DynaBuf.h"
#include "protocol/Morvobatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    size_t offset = 0;
    int batches = 0;
    while (offset < size) {
        _DynaBuf* buf = DynaBufAppend(nullptr, data + offset, uint32_t(size - offset));
        if (!buf) abort();
        Morvobatch::info info = Morvobatch::info::count_packets(buf);
        Morvobatch batch(buf, info.count, 0, 0);
        uint32_t result = Morvobatch::info::add_packets(buf, &batch);
        if (result != info.result || batch.packets.size() != info.count || info.size > buf->length) abort();
        uint64_t wire = 0;
        for (const MorvoPacket& p : batch.packets) {
            const uint8_t* begin = buf->data;
            const uint8_t* end = buf->data + buf->length;
            if (p.payload < begin || p.payload > end || p.length > size_t(end - p.payload)) abort();
            // Touch the first and last payload byte so that ASan checks the bounds.
            if (p.length) {
                volatile uint8_t first = p.payload[0], last = p.payload[p.length - 1];
                (void)first;
                (void)last;
            }
            wire += MorvoWireSize(p.length);
        }
        if (wire != info.size) abort();
        if (info.count == 0) break;  // a cut or broken packet: the receiver stops here
        offset += info.size;
        if (++batches > int(size)) abort();  // each batch consumes at least two bytes
    }
    return 0;
}
