// Chunks from the server: every input is split into chunks that run through one decoder, as the
// decompress thread does, plus one zlib inflation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/ChunkDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ChunkDecoder d;
    d.limit = 1 << 20;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t n = 1 + data[pos] % 64;  // chunk length
        pos += 1;
        if (n > size - pos) n = size - pos;
        _DynaBuf* out = DecompressChunk(&d, data + pos, uint32_t(n));
        if (out && out->length) {
            volatile uint8_t sink = out->data[out->length - 1];
            (void)sink;
        }
        free(d.output);  // the caller takes the buffer
        d.output = nullptr;
        pos += n;
    }
    if (size > 0) free(ZlibDecompress(data, uint32_t(size), 1 + data[0], 1 << 20));
    return 0;
}
