// Font messages, text messages and the GC's text operations.
#include "xserver/Text.h"

#include "foundation/util/WireReader.h"
#include "xserver/Drawable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvlc::xserver {

namespace {

// Glyphs gathered on the stack for one blit; longer strings are drawn in several batches.
constexpr int GlyphBufferSize = 255;

// The table holds 256 slots a row, starting at firstRow. With firstRow 2, row 3 and column 65 give
// slot 256 + 65 = 321. Null means the character has no glyph.
GlyphBitmap* GlyphAt(const FontRecord* font, int row, int column) {
    if (!font->glyphs || row < font->firstRow || row > font->lastRow || column < 0 || column > 255) return nullptr;
    return font->glyphs[(row - font->firstRow) * 256 + column];
}

// Collects up to max glyphs from the characters, starting at *next; returns the count.
int Collect(const FontRecord* font, const uint8_t* chars, int count, bool twoByte, int* next, GlyphBitmap** out,
            int max) {
    int n = 0;
    while (*next < count && n < max) {
        // Counts characters, not glyphs, so the next call resumes at the right place. A character
        // without a glyph is used up but adds nothing to the output.
        const int i = (*next)++;
        GlyphBitmap* g;
        if (twoByte) {
            // The first byte is the row and the second the column, whatever the byte order of the
            // machine.
            g = GlyphAt(font, chars[2 * i], chars[2 * i + 1]);
        } else {
            // One-byte characters index the first row of the table.
            g = font->glyphs ? font->glyphs[chars[i]] : nullptr;
        }
        if (g) out[n++] = g;
    }
    return n;
}

// Returns the x position after the last glyph, or x unchanged without a font or characters. A
// string of 600 characters that all have glyphs goes out as batches of 255, 255 and 90, each
// starting where the widths of the one before ended.
int PolyText(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const uint8_t* chars, bool twoByte) {
    const FontRecord* font = gc->font;
    if (!font || count <= 0) return x;
    GlyphBitmap* glyphs[GlyphBufferSize];
    int next = 0;
    while (next < count) {
        const int n = Collect(font, chars, count, twoByte, &next, glyphs, GlyphBufferSize);
        int total = 0;
        for (int i = 0; i < n; ++i) total += glyphs[i]->width;
        // A batch can be empty when none of its characters has a glyph; the loop still ends
        // because the character index has moved on.
        if (n && gc->ops->polyGlyphBlit)
            gc->ops->polyGlyphBlit(drawable, gc, x, y, unsigned(n), reinterpret_cast<void**>(glyphs), nullptr);
        x += total;
    }
    return x;
}

// Batches like PolyText but draws through the image glyph operation and returns no position.
void ImageText(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const uint8_t* chars, bool twoByte) {
    const FontRecord* font = gc->font;
    if (!font || count <= 0) return;
    GlyphBitmap* glyphs[GlyphBufferSize];
    int next = 0;
    while (next < count) {
        const int n = Collect(font, chars, count, twoByte, &next, glyphs, GlyphBufferSize);
        int total = 0;
        for (int i = 0; i < n; ++i) total += glyphs[i]->width;
        if (n && gc->ops->imageGlyphBlit)
            gc->ops->imageGlyphBlit(drawable, gc, x, y, unsigned(n), reinterpret_cast<void**>(glyphs), nullptr);
        x += total;
    }
}

}  // namespace

int PolyText8(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const char* chars) {
    return PolyText(drawable, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), false);
}
// The 16-bit values are read back as bytes, so the caller must store the row byte first in memory.
int PolyText16(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const uint16_t* chars) {
    return PolyText(drawable, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), true);
}
void ImageText8(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const char* chars) {
    ImageText(drawable, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), false);
}
void ImageText16(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const uint16_t* chars) {
    ImageText(drawable, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), true);
}

// The output array needs room for count glyphs. Characters without a glyph leave no gap in it, so
// the returned count may be smaller.
void GetFontGlyphs(const FontRecord* font, int count, const uint8_t* chars, bool twoByte, int* glyphCount,
                   GlyphBitmap** glyphs) {
    int next = 0;
    *glyphCount = font && count > 0 ? Collect(font, chars, count, twoByte, &next, glyphs, count) : 0;
}

// Measures the glyphs as one line, with bearings relative to the origin of the first. It takes
// glyphs rather than characters, such as those GetFontGlyphs collects.
void ComputeTextExtents(const FontRecord* font, GlyphBitmap* const* glyphs, int count, TextExtents* e) {
    *e = TextExtents{};
    if (font) {
        e->drawDirection = int32_t((font->flags >> 7) & 3);
        e->fontAscent = font->fontAscent;
        e->fontDescent = font->fontDescent;
    }
    bool first = true;
    for (int i = 0; i < count; ++i) {
        const GlyphBitmap* g = glyphs[i];
        // A glyph with all metrics zero takes no part in the extents.
        if (!g->width && !g->leftBearing && !g->rightBearing && !g->ascent && !g->descent) continue;
        if (first && i == 0) {
            e->overallAscent = g->ascent;
            e->overallDescent = g->descent;
            e->overallLeft = g->leftBearing;
            e->overallRight = g->rightBearing;
            e->overallWidth = g->width;
            first = false;
            continue;
        }
        first = false;
        // The width so far is this glyph's origin. After a glyph with width 8 and bearings 0 and
        // 7, one with width 8 and bearings -1 and 9 gives left min(0, 7) = 0, right max(7, 17) =
        // 17 and width 16.
        const int32_t w = e->overallWidth;
        e->overallAscent = std::max<int32_t>(e->overallAscent, g->ascent);
        e->overallDescent = std::max<int32_t>(e->overallDescent, g->descent);
        e->overallLeft = std::min<int32_t>(e->overallLeft, w + g->leftBearing);
        e->overallRight = std::max<int32_t>(e->overallRight, w + g->rightBearing);
        e->overallWidth += g->width;
    }
}

// Creates the font if needed and sets its row range and metrics. Stored glyphs survive when the
// row range stays the same and are freed when it changes, so glyphs have to be sent after a range
// change.
uint8_t HandleSetFontInfo(const uint8_t* payload, uint32_t length) {
    WireReader in(payload, length);
    const ResourceId id = in.u32();
    const int firstRow = in.u8();
    const int lastRow = in.u8();
    const uint8_t firstColumn = in.u8();
    const uint8_t lastColumn = in.u8();
    const int16_t ascent = in.i16();
    const int16_t descent = in.i16();
    if (!in.ok()) return BadLength;
    int error = Success;
    FontRecord* font = FindOrCreateFont(id, &error);
    if (!font) return uint8_t(error);
    if (lastRow < firstRow) return BadValue;
    if (firstRow != font->firstRow || lastRow != font->lastRow) {
        const int rows = GlyphTableRows(firstRow, lastRow);
        // Allocated before the old table is freed, so a failure leaves the font as it was. Zeroed
        // slots mean no glyph.
        auto* table = static_cast<GlyphBitmap**>(std::calloc(size_t(rows) * 256, sizeof(GlyphBitmap*)));
        if (!table) return BadAlloc;
        if (font->glyphs) {
            // Uses the old range, which is the size of the table being freed; the fields must not
            // change before this.
            const int n = (font->lastRow - font->firstRow + 1) * 256;
            for (int i = 0; i < n; ++i) std::free(font->glyphs[i]);
            std::free(font->glyphs);
        }
        font->glyphs = table;
    }
    // The range must match the table just installed, since glyph lookups compute their slots from
    // firstRow.
    font->firstRow = uint16_t(firstRow);
    font->lastRow = uint16_t(lastRow);
    font->firstColumn = firstColumn;
    font->lastColumn = lastColumn;
    font->fontAscent = ascent;
    font->fontDescent = descent;
    return Success;
}

// Stores one glyph in an existing font, replacing the one in its slot. Everything is checked and
// copied before the slot changes, so an error keeps the old glyph.
uint8_t HandlePutGlyph(const uint8_t* payload, uint32_t length) {
    WireReader in(payload, length);
    const ResourceId id = in.u32();
    const int row = in.u8();
    const int column = in.u8();
    const int flags = in.u8();
    if (!in.ok()) return BadLength;
    void* value = nullptr;
    if (FindResourceByType(&value, id, ResourceTypeFont, ServerClient) != Success) return BadFont;
    auto* font = static_cast<FontRecord*>(value);
    // This check keeps the slot index below inside the table; the column is a single byte and
    // needs none.
    if (row > font->lastRow || row < font->firstRow || !font->glyphs) return BadValue;
    // Metrics: left and right bearing, width, ascent, descent; one byte each when flag 2 is set.
    int16_t m[5];
    for (int16_t& v : m) v = flags & 2 ? int16_t(in.i8()) : in.i16();
    if (!in.ok()) return BadLength;
    // This is the width of the bitmap, from left to right bearing. The distance to the next glyph
    // is m[2].
    const int width = m[1] - m[0], rows = m[3] + m[4];
    // A glyph's box may be empty but never negative.
    if (width < 0 || rows < 0) return BadValue;
    // Rows arrive padded to whole bytes and are stored padded to 4. A glyph 13 pixels wide and 11
    // rows high takes 2 bytes a row, 22 in all, and is stored with 4 a row, 44 in all.
    const uint64_t srcRow = uint64_t(width + 7) / 8;
    const uint8_t* bits = in.bytes(size_t(srcRow * uint64_t(rows)));
    if (!in.ok()) return BadLength;
    const size_t rowBytes = size_t((srcRow + 3) & ~uint64_t(3));
    // Header and bitmap share one block, so a single free releases both. The zeroed memory also
    // clears the row padding that the copy below skips.
    auto* glyph = static_cast<GlyphBitmap*>(std::calloc(1, sizeof(GlyphBitmap) + rowBytes * size_t(rows)));
    if (!glyph) return BadAlloc;
    glyph->leftBearing = m[0];
    glyph->rightBearing = m[1];
    glyph->width = m[2];
    glyph->ascent = m[3];
    glyph->descent = m[4];
    glyph->bits = reinterpret_cast<uint8_t*>(glyph + 1);
    for (int r = 0; r < rows; ++r)
        std::memcpy(glyph->bits + size_t(r) * rowBytes, bits + size_t(r) * srcRow, size_t(srcRow));
    font->flags &= ~FontTerminalFlag;
    GlyphBitmap*& slot = font->glyphs[(row - font->firstRow) * 256 + column];
    std::free(slot);
    slot = glyph;
    return Success;
}

// Draws a string with the GC's text operations. The character count is not sent: it follows from
// the bytes left after the fixed fields.
uint8_t HandleText(const uint8_t* payload, uint32_t length) {
    WireReader in(payload, length);
    const ResourceId drawableId = in.u32();
    const ResourceId gcId = in.u32();
    const int kind = in.u8();
    const int x = in.i16();
    const int y = in.i16();
    if (!in.ok()) return BadLength;
    size_t bytes;
    const uint8_t* chars = in.rest(&bytes);
    void* value = nullptr;
    int error = FindResourceByClass(&value, drawableId, ResourceClassDrawable, ServerClient);
    if (error != Success) {
        // Tells the client which id failed; a BadValue from the lookup is reported as BadDrawable.
        if (ServerClient) ServerClient->errorValue = drawableId;
        return uint8_t(error == BadValue ? BadDrawable : error);
    }
    auto* drawable = static_cast<DrawableHeader*>(value);
    if (drawable->type == DrawableInputOnly) return BadMatch;
    if (FindResourceByType(&value, gcId, ResourceTypeGC, ServerClient) != Success) {
        if (ServerClient) ServerClient->errorValue = gcId;
        return BadGC;
    }
    auto* gc = static_cast<GCRecord*>(value);
    // Must come before the operations are used, because validation prepares the GC for this
    // drawable.
    ValidateGCIfNeeded(drawable, gc);
    // Bit 4 selects image text and the low two bits the character size, so kind 5 is one-byte
    // image text and kind 2 is two-byte poly text.
    const bool image = (kind & 4) != 0;
    switch (kind & 3) {
        case 1:
            if (image) {
                if (gc->ops->imageText8)
                    gc->ops->imageText8(drawable, gc, x, y, int(bytes), reinterpret_cast<const char*>(chars));
            } else if (gc->ops->polyText8) {
                gc->ops->polyText8(drawable, gc, x, y, int(bytes), reinterpret_cast<const char*>(chars));
            }
            return Success;
        case 2: {
            // Two bytes a character, row byte first, in an aligned copy.
            const int count = int(bytes / 2);
            // An odd last byte is dropped, so 7 bytes make 3 characters. The extra element keeps
            // the buffer non-empty when there are none.
            std::vector<uint16_t> wide(size_t(count) + 1);
            std::memcpy(wide.data(), chars, size_t(count) * 2);
            if (image) {
                if (gc->ops->imageText16) gc->ops->imageText16(drawable, gc, x, y, count, wide.data());
            } else if (gc->ops->polyText16) {
                gc->ops->polyText16(drawable, gc, x, y, count, wide.data());
            }
            return Success;
        }
        default:
            // Only one-byte and two-byte characters exist.
            return BadValue;
    }
}

}  // namespace kvlc::xserver
