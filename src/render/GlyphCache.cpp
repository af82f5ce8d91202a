/*
 * Implements open addressing with double hashing for glyph tables, plus the size arithmetic and
 * SHA-1 digest used to key an uploaded image. FindGlyphRef only locates a slot; its caller writes
 * the slot and adjusts the live count. ResizeGlyphHash rebuilds a table in another row, so it has
 * to run before the lookup whose slot will be filled: a slot pointer goes stale once the slots
 * move.
 */
#include "render/GlyphCache.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace kvlc::render {

// Each size exceeds its entries by at least a tenth, so a table filled to its row's limit keeps
// slots without a live glyph. rehash is size minus 2, which keeps the step below the size.
const GlyphHashSize GlyphHashSizes[MaxGlyphHashRow + 1] = {{32, 43, 41},
                                                           {64, 73, 71},
                                                           {128, 151, 149},
                                                           {256, 283, 281},
                                                           {512, 571, 569},
                                                           {1024, 1153, 1151},
                                                           {2048, 2269, 2267},
                                                           {4096, 4519, 4517},
                                                           {8192, 9013, 9011},
                                                           {16384, 18043, 18041},
                                                           {32768, 36109, 36107},
                                                           {65536, 72091, 72089},
                                                           {131072, 144409, 144407},
                                                           {262144, 288361, 288359},
                                                           {524288, 576883, 576881},
                                                           {1048576, 1153459, 1153457},
                                                           {2097152, 2307163, 2307161}};

bool InitGlyphHash(GlyphHashTable* hash) {
    *hash = GlyphHashTable{};
    hash->table = static_cast<GlyphRef*>(calloc(GlyphHashSizes[0].size, sizeof(GlyphRef)));
    return hash->table != nullptr;
}

void FreeGlyphHash(GlyphHashTable* hash) {
    free(hash->table);
    *hash = GlyphHashTable{};
}

GlyphRef* FindGlyphRef(GlyphHashTable* hash, uint32_t signature, bool compare, const uint8_t* digest) {
    const GlyphHashSize& row = GlyphHashSizes[hash->row];
    // In row 0, signature 100 starts at 100 % 43 = 14, steps by 100 % 41 = 18 to slot 32, then
    // wraps from 50 to slot 7.
    uint32_t index = signature % row.size;
    uint32_t step = 0;
    GlyphRef* deleted = nullptr;
    // The step is below the prime size, so `size` probes visit every slot once; the live count stays
    // under the size, so the walk ends at an empty or a remembered deleted slot.
    for (uint32_t probes = 0;; probes++) {
        GlyphRef* slot = &hash->table[index];
        RenderGlyphRecord* glyph = slot->glyph;
        if (!glyph) return deleted ? deleted : slot;
        // A deleted slot cannot end the walk, because the wanted entry may lie further along,
        // placed while this slot was occupied. Meeting the remembered slot again means the whole
        // cycle has been tried.
        if (glyph == DeletedGlyph()) {
            if (!deleted)
                deleted = slot;
            else if (deleted == slot)
                return slot;
        } else if (slot->signature == signature && (!compare || std::memcmp(glyph->digest, digest, 20) == 0)) {
            return slot;
        }
        if (probes >= row.size) return deleted ? deleted : slot;
        if (!step) {
            step = signature % row.rehash;
            // A zero step would probe the same slot forever; signature 82 in row 0 gives 82 % 41 =
            // 0 and so steps by 1.
            if (!step) step = 1;
        }
        index += step;
        if (index >= row.size) index -= row.size;
    }
}

bool ResizeGlyphHash(GlyphHashTable* hash, uint32_t change, bool compare) {
    // 64 bits keep the sum from wrapping.
    uint64_t wanted = uint64_t(hash->liveCount) + change;
    int row = 0;
    while (row <= MaxGlyphHashRow && GlyphHashSizes[row].entries < wanted) row++;
    if (row > MaxGlyphHashRow) return false;
    // Staying in the row keeps its deleted slots; only a move, up or down, drops them. 32 live
    // glyphs plus 1 need row 1, as row 0 stops at 32 entries.
    if (row == hash->row) return true;
    auto* slots = static_cast<GlyphRef*>(calloc(GlyphHashSizes[row].size, sizeof(GlyphRef)));
    if (!slots) return false;
    GlyphHashTable grown{slots, row, 0};
    uint32_t oldSize = GlyphHashSizes[hash->row].size;
    for (uint32_t i = 0; i < oldSize; i++) {
        const GlyphRef& old = hash->table[i];
        if (!LiveGlyph(old.glyph)) continue;
        GlyphRef* slot = FindGlyphRef(&grown, old.signature, compare, old.glyph->digest);
        *slot = old;
        grown.liveCount++;
    }
    free(hash->table);
    *hash = grown;
    return true;
}

uint8_t GlyphImageSize(int depth, uint32_t width, uint32_t height, size_t available, uint32_t* size) {
    int padded = xserver::PixmapBytePad(int(width), depth);
    if (padded < 0) return 16;
    uint32_t row = uint32_t(padded);
    // Dividing first proves that row * height fits in 32 bits; a zero height skips the division
    // and yields size 0.
    if (height != 0 && 0xFFFFFFC7u / height < row) return 16;
    uint64_t bytes = uint64_t(row) * height;
    if (bytes > available) return 16;
    *size = uint32_t(bytes);
    return 0;
}

bool GlyphDigest(const uint8_t info[12], const uint8_t* image, size_t size, uint8_t digest[20]) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned int length = 0;
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(context, info, 12) == 1 && (size == 0 || EVP_DigestUpdate(context, image, size) == 1) &&
              EVP_DigestFinal_ex(context, digest, &length) == 1 && length == 20;
    // Freeing a null context is a no-op, so this also covers a failed allocation.
    EVP_MD_CTX_free(context);
    return ok;
}

uint32_t GlyphSignature(const uint8_t digest[20]) {
    // Digest bytes 01 02 03 04 give 0x04030201.
    return uint32_t(digest[0]) | uint32_t(digest[1]) << 8 | uint32_t(digest[2]) << 16 | uint32_t(digest[3]) << 24;
}

}  // namespace kvlc::render
