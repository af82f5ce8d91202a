// Fonts uploaded by the session server: glyph bitmaps in a table of rows of 256 characters,
// held under a font id and counted by the GCs that use them.
#pragma once

#include "xserver/Resource.h"

#include <cstdint>

namespace kvlc::xserver {

// One glyph, one allocation: the metrics, a pointer to the bits, then the bits (ascent + descent
// rows of (right - left + 7) / 8 bytes, least significant bit first, padded to 4 bytes).
struct GlyphBitmap {
    int16_t leftBearing, rightBearing, width, ascent, descent;
    uint8_t* bits;
};

// Bytes of one row of a glyph's bits in memory.
inline int GlyphRowBytes(const GlyphBitmap* g) { return ((g->rightBearing - g->leftBearing + 7) / 8 + 3) & ~3; }

constexpr uint32_t FontTerminalFlag = 0x2;

struct FontRecord {
    int32_t refCount;
    uint16_t firstColumn, lastColumn;
    uint16_t firstRow, lastRow;
    uint32_t flags;
    int16_t fontAscent, fontDescent;
    ResourceId id;
    // (lastRow - firstRow + 1) rows of 256 glyph pointers, plus a spare row of nulls when there
    // are fewer than 256 rows.
    GlyphBitmap** glyphs;
};

// Rows of the glyph table for rows first to last, the spare row included.
inline int GlyphTableRows(int firstRow, int lastRow) {
    const int rows = lastRow - firstRow + 1;
    return rows < 256 ? rows + 1 : rows;
}

// An existing font of that id (no reference taken), or a new empty font registered under it.
// Null for id 0 (error 0) or when it cannot be made (BadIDChoice, BadAlloc, BadImplementation
// without the font type, in *error); a font that is not registered is freed.
FontRecord* FindOrCreateFont(ResourceId id, int* error = nullptr);
// Drops one reference; frees the font, its table and glyphs at zero.
void FreeFont(FontRecord* font);
// The font resource type's delete function.
int FreeFontResource(void* font, ResourceId id);

}  // namespace kvlc::xserver
