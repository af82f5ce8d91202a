// libFuzzer target: GLX requests of either byte order through the dispatcher, the request held
// in a buffer of exactly its size (so a read or swap past it is caught), a direct context with a
// recording GL table under tag 1; and the same bytes as a message-100 body through the entry.
// Byte 0 of the input: bit 0 byte-swapped client, bit 1 through the entry instead.
#include <cstdint>
#include <cstring>
#include <vector>

#include "GlxFixture.h"
#include "glx/GlxRequestEntry.h"

using namespace glxtest;
using namespace kvlc::glx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static GlxFixture* fixture = [] {
        auto* f = new GlxFixture();
        f->enterContext(1);
        return f;
    }();
    (void)fixture;
    if (size < 1) return 0;
    TheRecorder().clear();
    uint8_t mode = data[0];
    ++data;
    --size;
    if (mode & 2) {
        HandleGlxRequest(data, uint32_t(size));
        return 0;
    }
    std::vector<uint8_t> request(data, data + size);
    GlxRequestRecord record;
    record.request = request.data();
    record.requestBytes = uint32_t(request.size());
    record.index = 1;
    record.flags = mode & 1;
    GlxReplyBuffer.used = 0;
    if (request.size() >= 4) GlxDispatch(&record);
    return 0;
}
