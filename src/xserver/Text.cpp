// Font messages, text messages and the GC's text operations.
#include "xserver/Text.h"

#include "xserver/Drawable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvlc::xserver {

namespace {

constexpr int GlyphBufferSize = 255;

uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
int16_t I16(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

GlyphBitmap* GlyphAt(const FontRecord* font, int row, int column) {
    if (!font->glyphs || row < font->firstRow || row > font->lastRow || column < 0 || column > 255) return nullptr;
    return font->glyphs[(row - font->firstRow) * 256 + column];
}

// Collects up to max glyphs from the characters, starting at *next; returns the count.
int Collect(const FontRecord* font, const uint8_t* chars, int count, bool twoByte, int* next, GlyphBitmap** out,
            int max) {
    int n = 0;
    while (*next < count && n < max) {
        const int i = (*next)++;
        GlyphBitmap* g;
        if (twoByte) {
            g = GlyphAt(font, chars[2 * i], chars[2 * i + 1]);
        } else {
            // One-byte characters index the first row of the table.
            g = font->glyphs ? font->glyphs[chars[i]] : nullptr;
        }
        if (g) out[n++] = g;
    }
    return n;
}

int PolyText(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const uint8_t* chars, bool twoByte) {
    const FontRecord* font = gc->font;
    if (!font || count <= 0) return x;
    GlyphBitmap* glyphs[GlyphBufferSize];
    int next = 0;
    while (next < count) {
        const int n = Collect(font, chars, count, twoByte, &next, glyphs, GlyphBufferSize);
        int total = 0;
        for (int i = 0; i < n; ++i) total += glyphs[i]->width;
        if (n && gc->ops->polyGlyphBlit)
            gc->ops->polyGlyphBlit(drawable, gc, x, y, unsigned(n), reinterpret_cast<void**>(glyphs), nullptr);
        x += total;
    }
    return x;
}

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
int PolyText16(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const uint16_t* chars) {
    return PolyText(drawable, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), true);
}
void ImageText8(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const char* chars) {
    ImageText(drawable, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), false);
}
void ImageText16(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const uint16_t* chars) {
    ImageText(drawable, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), true);
}

void GetFontGlyphs(const FontRecord* font, int count, const uint8_t* chars, bool twoByte, int* glyphCount,
                   GlyphBitmap** glyphs) {
    int next = 0;
    *glyphCount = font && count > 0 ? Collect(font, chars, count, twoByte, &next, glyphs, count) : 0;
}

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
        const int32_t w = e->overallWidth;
        e->overallAscent = std::max<int32_t>(e->overallAscent, g->ascent);
        e->overallDescent = std::max<int32_t>(e->overallDescent, g->descent);
        e->overallLeft = std::min<int32_t>(e->overallLeft, w + g->leftBearing);
        e->overallRight = std::max<int32_t>(e->overallRight, w + g->rightBearing);
        e->overallWidth += g->width;
    }
}

uint8_t HandleSetFontInfo(const uint8_t* payload, uint32_t length) {
    if (length < 12) return BadLength;
    int error = Success;
    FontRecord* font = FindOrCreateFont(U32(payload), &error);
    if (!font) return uint8_t(error);
    const int firstRow = payload[4], lastRow = payload[5];
    if (lastRow < firstRow) return BadValue;
    if (firstRow != font->firstRow || lastRow != font->lastRow) {
        const int rows = GlyphTableRows(firstRow, lastRow);
        auto* table = static_cast<GlyphBitmap**>(std::calloc(size_t(rows) * 256, sizeof(GlyphBitmap*)));
        if (!table) return BadAlloc;
        if (font->glyphs) {
            const int n = (font->lastRow - font->firstRow + 1) * 256;
            for (int i = 0; i < n; ++i) std::free(font->glyphs[i]);
            std::free(font->glyphs);
        }
        font->glyphs = table;
    }
    font->firstRow = uint16_t(firstRow);
    font->lastRow = uint16_t(lastRow);
    font->firstColumn = payload[6];
    font->lastColumn = payload[7];
    font->fontAscent = I16(payload + 8);
    font->fontDescent = I16(payload + 10);
    return Success;
}

uint8_t HandlePutGlyph(const uint8_t* payload, uint32_t length) {
    if (length < 7) return BadLength;
    void* value = nullptr;
    if (FindResourceByType(&value, U32(payload), ResourceTypeFont, ServerClient) != Success) return BadFont;
    auto* font = static_cast<FontRecord*>(value);
    const int row = payload[4], column = payload[5], flags = payload[6];
    if (row > font->lastRow || row < font->firstRow || !font->glyphs) return BadValue;
    int16_t m[5];
    uint32_t offset;
    if (flags & 2) {
        if (length < 12) return BadLength;
        for (int i = 0; i < 5; ++i) m[i] = int8_t(payload[7 + i]);
        offset = 12;
    } else {
        if (length < 17) return BadLength;
        for (int i = 0; i < 5; ++i) m[i] = I16(payload + 7 + 2 * i);
        offset = 17;
    }
    const int width = m[1] - m[0], rows = m[3] + m[4];
    // A glyph's box may be empty but never negative.
    if (width < 0 || rows < 0) return BadValue;
    const uint64_t srcRow = uint64_t(width + 7) / 8;
    if (srcRow * uint64_t(rows) > length - offset) return BadLength;
    const size_t rowBytes = size_t((srcRow + 3) & ~uint64_t(3));
    auto* glyph = static_cast<GlyphBitmap*>(std::calloc(1, sizeof(GlyphBitmap) + rowBytes * size_t(rows)));
    if (!glyph) return BadAlloc;
    glyph->leftBearing = m[0];
    glyph->rightBearing = m[1];
    glyph->width = m[2];
    glyph->ascent = m[3];
    glyph->descent = m[4];
    glyph->bits = reinterpret_cast<uint8_t*>(glyph + 1);
    for (int r = 0; r < rows; ++r)
        std::memcpy(glyph->bits + size_t(r) * rowBytes, payload + offset + size_t(r) * srcRow, size_t(srcRow));
    font->flags &= ~FontTerminalFlag;
    GlyphBitmap*& slot = font->glyphs[(row - font->firstRow) * 256 + column];
    std::free(slot);
    slot = glyph;
    return Success;
}

uint8_t HandleText(const uint8_t* payload, uint32_t length) {
    if (length < 13) return BadLength;
    void* value = nullptr;
    const ResourceId drawableId = U32(payload);
    int error = FindResourceByClass(&value, drawableId, ResourceClassDrawable, ServerClient);
    if (error != Success) {
        if (ServerClient) ServerClient->errorValue = drawableId;
        return uint8_t(error == BadValue ? BadDrawable : error);
    }
    auto* drawable = static_cast<DrawableHeader*>(value);
    if (drawable->type == DrawableInputOnly) return BadMatch;
    const ResourceId gcId = U32(payload + 4);
    if (FindResourceByType(&value, gcId, ResourceTypeGC, ServerClient) != Success) {
        if (ServerClient) ServerClient->errorValue = gcId;
        return BadGC;
    }
    auto* gc = static_cast<GCRecord*>(value);
    ValidateGCIfNeeded(drawable, gc);
    const int kind = payload[8];
    const int x = I16(payload + 9), y = I16(payload + 11);
    const uint8_t* chars = payload + 13;
    const uint32_t bytes = length - 13;
    const bool image = (kind & 4) != 0;
    switch (kind & 3) {
        case 1:
            if (image) {
                if (gc->ops->imageText8) gc->ops->imageText8(drawable, gc, x, y, int(bytes), reinterpret_cast<const char*>(chars));
            } else if (gc->ops->polyText8) {
                gc->ops->polyText8(drawable, gc, x, y, int(bytes), reinterpret_cast<const char*>(chars));
            }
            return Success;
        case 2: {
            // Two bytes a character, row byte first, in an aligned copy.
            const int count = int(bytes / 2);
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
