// Feeds arbitrary font-info, put-glyph and text messages to their handlers.
#include "CoreFixture.h"

#include "xserver/Text.h"

#include <cstdint>
#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

// Sets up a pixmap, a GC and a font, then cuts the rest of the input into messages for three
// handlers. Each payload starts with the ids made here, so the arbitrary bytes are read as content
// instead of failing at the id lookup. Glyphs, text and new font info may come in any order and
// act on the same font.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    CoreScreen core(64, 48);
    ResourceId pixmapId = 0, gcId = 0;
    core.NewPixmap(40, 30, 24, &pixmapId);
    core.NewGC(24, 0, {}, &gcId);
    const uint32_t fontId = 0x7100;
    // A font with a few glyphs, named by the GC.
    Bytes info;
    info.u32(fontId).u8(data[0] & 3).u8(data[0] & 7).u8(0).u8(255).u16(9).u16(3);
    HandleSetFontInfo(info.bytes.data(), uint32_t(info.bytes.size()));
    void* value = nullptr;
    if (FindResourceByType(&value, gcId, ResourceTypeGC, nullptr) == Success) {
        GCValue v;
        v.pointer = nullptr;
        // The font is set only if the message above really created it.
        if (FindResourceByType(&v.pointer, fontId, ResourceTypeFont, nullptr) == Success)
            ChangeGCValues(static_cast<GCRecord*>(value), GCFont, &v);
    }
    // The rest: messages, each a kind byte, a length byte and that many bytes.
    size_t i = 1;
    while (i + 2 <= size) {
        const uint8_t kind = data[i] % 3;
        // A length beyond the input is cut to what remains: with size 10, i at 5 and a length byte
        // of 200, n is 3. The loop condition keeps the subtraction from wrapping.
        const size_t n = std::min<size_t>(data[i + 1], size - i - 2);
        std::vector<uint8_t> payload;
        const uint8_t* body = data + i + 2;
        if (kind == 0) {
            Bytes p;
            p.u32(fontId);
            payload = p.bytes;
            payload.insert(payload.end(), body, body + n);
            HandlePutGlyph(payload.data(), uint32_t(payload.size()));
        } else if (kind == 1) {
            Bytes p;
            p.u32(pixmapId).u32(gcId);
            payload = p.bytes;
            payload.insert(payload.end(), body, body + n);
            HandleText(payload.data(), uint32_t(payload.size()));
        } else {
            Bytes p;
            p.u32(fontId);
            payload = p.bytes;
            payload.insert(payload.end(), body, body + n);
            HandleSetFontInfo(payload.data(), uint32_t(payload.size()));
        }
        // Moves on by at least 2, so an empty message cannot stall the loop.
        i += 2 + n;
    }
    return 0;
}
