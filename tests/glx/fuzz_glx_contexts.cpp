// libFuzzer target: GLX context and drawable requests of either byte order through the dispatcher
// over a core screen and the fake WGL binding, with a window, a pixmap and a context to name.
// Byte 0 of the input: bit 0 byte-swapped client, bits 1-2 the client index (1-4). The request
// is held in a buffer of exactly its size.
#include <cstdint>
#include <vector>

#include "GlxServerFixture.h"

using namespace glxtest;
using namespace kvlc::glx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static GlxServerFixture* fixture = [] {
        auto* f = new GlxServerFixture();
        f->window(0x6000);
        f->pixmap();
        f->run(3, {0x5000, f->visualRgba, 0, 0, 0});
        return f;
    }();
    if (size < 5) return 0;
    int client = 1 + ((data[0] >> 1) & 3);
    std::vector<uint8_t> request(data + 1, data + size);
    GlxRequestRecord record;
    record.request = request.data();
    record.requestBytes = uint32_t(request.size());
    record.index = int16_t(client);
    record.flags = data[0] & 1;
    GlxReplyBuffer.used = 0;
    GlxDispatch(&record);
    // Keep the server small: a client with many tags goes away (its contexts with it).
    if (GlxClientState* s = GlxStateOf(client); s && s->contextCount > 64) GlxClientGone(client);
    (void)fixture;
    return 0;
}
