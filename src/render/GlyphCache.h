// Glyph records, the open-addressing glyph hash tables (by glyph id in a set, by digest in the
// process-wide table of a depth class), the upload's image size rule and the glyph digest.
// Notifier thread only. A table owns its slot array, not the glyphs it indexes. Failures return
// false or a status (16 length, 11 allocation); nothing here logs.
#pragma once

#include "xserver/Picture.h"
#include "xserver/Screen.h"

#include <cstddef>
#include <cstdint>

namespace kvlc::render {

using xserver::GlyphInfo;
using xserver::RenderGlyphRecord;

// A slot: glyph null is empty, DeletedGlyph() a deleted slot, anything else a live glyph.
struct GlyphRef {
    uint32_t signature;
    RenderGlyphRecord* glyph;
};

inline RenderGlyphRecord* DeletedGlyph() { return reinterpret_cast<RenderGlyphRecord*>(uintptr_t(1)); }
inline bool LiveGlyph(const RenderGlyphRecord* glyph) { return glyph && glyph != DeletedGlyph(); }

struct GlyphHashSize {
    uint32_t entries, size, rehash;
};

// Rows 0 to MaxGlyphHashRow: a table never grows past MaxGlyphHashRow's entries (2097152 glyphs).
constexpr int MaxGlyphHashRow = 16;
extern const GlyphHashSize GlyphHashSizes[MaxGlyphHashRow + 1];

struct GlyphHashTable {
    GlyphRef* table;
    int row;
    uint32_t liveCount;
};

// Zeroed slots of row 0; false when memory runs out.
bool InitGlyphHash(GlyphHashTable* hash);
void FreeGlyphHash(GlyphHashTable* hash);

// The slot of signature (and, with compare, of that 20-byte digest), or the slot to fill: the
// first deleted one on the probe path, else the empty one that ends it. Never null.
GlyphRef* FindGlyphRef(GlyphHashTable* hash, uint32_t signature, bool compare, const uint8_t* digest);

// Fits the table to liveCount + change entries, re-entering the live glyphs; false when memory runs
// out or no row holds that many (the table is unchanged).
bool ResizeGlyphHash(GlyphHashTable* hash, uint32_t change, bool compare);

// Bytes of a glyph image of that size with the rows padded as the depth's pixmap format pads them,
// into *size: 16 when the size overflows or more than `available` bytes are needed.
uint8_t GlyphImageSize(int depth, uint32_t width, uint32_t height, size_t available, uint32_t* size);

// SHA-1 over the 12 info bytes as sent, then the image. False when the digest could not be made.
bool GlyphDigest(const uint8_t info[12], const uint8_t* image, size_t size, uint8_t digest[20]);

// The digest's first four bytes, little-endian: the signature in the process-wide tables.
uint32_t GlyphSignature(const uint8_t digest[20]);

}  // namespace kvlc::render
