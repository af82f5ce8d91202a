// Glyph uploads from arbitrary bytes: the image size rule, the digest over exactly the image, and
// glyph tables entered, replaced and deleted by the id and digest the input picks.
#include "render/GlyphCache.h"

#include "foundation/util/WireReader.h"

#include <cstdlib>
#include <memory>
#include <vector>

using namespace kvlc::render;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool formats = [] {
        for (auto [depth, bpp] : {std::pair{1, 1}, {4, 8}, {8, 8}, {16, 16}, {32, 32}})
            kvlc::xserver::SetPixmapFormat({uint8_t(depth), uint8_t(bpp), 32});
        return true;
    }();
    (void)formats;
    static const int depths[] = {1, 4, 8, 16, 32};
    GlyphHashTable byId{}, byDigest{};
    if (!InitGlyphHash(&byId) || !InitGlyphHash(&byDigest)) abort();
    std::vector<std::unique_ptr<RenderGlyphRecord>> glyphs;
    WireReader in(data, size);
    while (in.left() >= 14 && glyphs.size() < 200) {
        int depth = depths[in.u8() % 5];
        uint8_t action = in.u8();
        const uint8_t* info = in.bytes(12);
        WireReader fields(info, 12);
        uint32_t width = fields.u16(), height = fields.u16();
        uint32_t imageSize;
        if (GlyphImageSize(depth, width, height, in.left(), &imageSize) != 0) break;
        // An exact-size copy of the image so a read past it is seen.
        const uint8_t* bytes = in.bytes(imageSize);
        std::vector<uint8_t> copy(bytes, bytes + imageSize);
        auto glyph = std::make_unique<RenderGlyphRecord>();
        if (!GlyphDigest(info, copy.data(), copy.size(), glyph->digest)) abort();
        uint32_t signature = GlyphSignature(glyph->digest);
        uint32_t id = action >> 2;
        if (action & 1) {  // delete by id
            GlyphRef* slot = FindGlyphRef(&byId, id, false, nullptr);
            if (LiveGlyph(slot->glyph)) {
                *slot = {0, DeletedGlyph()};
                byId.liveCount--;
            }
            continue;
        }
        if (!ResizeGlyphHash(&byId, 1, false) || !ResizeGlyphHash(&byDigest, 1, true)) abort();
        GlyphRef* known = FindGlyphRef(&byDigest, signature, true, glyph->digest);
        if (!LiveGlyph(known->glyph)) {
            *known = {signature, glyph.get()};
            byDigest.liveCount++;
        }
        GlyphRef* slot = FindGlyphRef(&byId, id, false, nullptr);
        if (!LiveGlyph(slot->glyph)) byId.liveCount++;
        *slot = {id, known->glyph};
        glyphs.push_back(std::move(glyph));
    }
    FreeGlyphHash(&byId);
    FreeGlyphHash(&byDigest);
    return 0;
}
