// UseXFont: one display list per character of an X font (or a GC's font), each holding the
// glyph's bitmap.
#include <cstdlib>
#include <cstring>

#include "glx/GlxServer.h"
#include "glx/GlxSingle.h"
#include "xserver/Font.h"
#include "xserver/GC.h"
#include "xserver/Resource.h"

namespace kvlc::glx {

using namespace kvlc;
namespace xs = kvlc::xserver;

namespace {

constexpr uint32_t kGlCompile = 0x1300;

// glBitmap of one glyph, its rows bottom first; BadAlloc when a large glyph's buffer cannot be had.
int EmitGlyph(const xs::GlyphBitmap* g) {
    int32_t w = g->rightBearing - g->leftBearing;
    int32_t h = g->ascent + g->descent;
    if (w < 0 || h < 0) return Success;  // no bitmap: the list stays empty
    int32_t rowBytes = xs::GlyphRowBytes(g);
    // A glyph of zero width or height needs no bytes but still reaches glBitmap, so a blank such
    // as a space keeps its advance.
    size_t bytes = size_t(rowBytes) * size_t(h);
    alignas(4) uint8_t local[2048];
    uint8_t* buffer = local;
    if (bytes > sizeof local) {
        buffer = static_cast<uint8_t*>(std::malloc(bytes));
        if (!buffer) return BadAlloc;
    }
    // glBitmap takes the bottom row first: with h of 10, buffer row 0 is copied from font row 9.
    for (int32_t row = 0; row < h && g->bits; ++row)
        std::memcpy(buffer + size_t(row) * rowBytes, g->bits + size_t(h - 1 - row) * rowBytes, size_t(rowBytes));
    if (!g->bits) std::memset(buffer, 0, bytes);
    // The origin counts from the bitmap's lower left corner, so a leftBearing of -2 becomes an x
    // origin of 2. The list being compiled takes its own copy of the bits, which is why the buffer
    // can be freed at once.
    CurrentGlDispatch->glBitmap(w, h, float(-g->leftBearing), float(g->descent), float(g->width), 0.0f, buffer);
    if (buffer != local) std::free(buffer);
    return Success;
}

int UseXFont(GlxClientState* s, uint8_t* r) {
    bool sw = s->client->flags & kGlxSwappedClient;
    // The length counts 4-byte units; 24 bytes reach the end of the last field read, at offset 20.
    if (int64_t(s->client->requestLength) * 4 < 24) return BadLength;
    int error = Success;
    GlxContext* c = ForceCurrentContext(s, GlxRead32(r + 4, sw), &error);
    if (!c) return error;
    GLint listIndex = 0;
    CurrentGlDispatch->glGetIntegerv(kGlListIndex, &listIndex);
    // A nonzero index means a list is still being compiled, and glNewList cannot be nested.
    if (listIndex != 0) {
        s->client->errorValue = c->id;
        return GLXBadContextState;
    }
    uint32_t id = GlxRead32(r + 8, sw), first = GlxRead32(r + 12, sw), count = GlxRead32(r + 16, sw);
    uint32_t base = GlxRead32(r + 20, sw);
    void* v = nullptr;
    int rc = xs::FindResourceByType(&v, id, xs::ResourceTypeFont, nullptr);
    s->client->errorValue = id;
    const xs::FontRecord* font = static_cast<const xs::FontRecord*>(v);
    // The id may name a GC instead of a font, so BadFont alone leads to the second lookup. An id
    // that is neither is reported as BadFont.
    if (rc == BadFont) {
        rc = xs::FindResourceByType(&v, id, xs::ResourceTypeGC, nullptr);
        s->client->errorValue = id;
        if (rc == BadGC) return BadFont;
        if (rc != Success) return rc;
        font = v ? static_cast<const xs::GCRecord*>(v)->font : nullptr;
    } else if (rc != Success) {
        return rc;
    }
    if (!font) return BadFont;
    if (count > uint32_t(kGlxMaxListRange)) {
        s->client->errorValue = count;
        return BadValue;
    }
    GlDispatchTable* gl = CurrentGlDispatch;
    gl->glPixelStorei(0x0CF0, 0);
    gl->glPixelStorei(0x0CF1, 1);
    gl->glPixelStorei(0x0CF2, 0);
    gl->glPixelStorei(0x0CF3, 0);
    gl->glPixelStorei(0x0CF4, 0);
    gl->glPixelStorei(0x0CF5, 4);
    for (uint32_t i = 0; i < count; ++i) {
        // Character codes wrap at 16 bits, so 65535 is followed by 0. The glyph array starts at
        // firstRow: with firstRow 2, code 833 lies in row 3 and is entry 833 - 512 = 321.
        uint32_t code = (first + i) & 0xFFFF;
        uint32_t row = code >> 8;
        const xs::GlyphBitmap* glyph = nullptr;
        if (row >= font->firstRow && row <= font->lastRow && font->glyphs)
            glyph = font->glyphs[code - uint32_t(font->firstRow) * 256];
        // A missing glyph still gets an empty list, so the numbering from base has no gaps. The
        // status is tested after glEndList so that a failed glyph does not leave its list open.
        gl->glNewList(base + i, kGlCompile);
        int status = glyph ? EmitGlyph(glyph) : Success;
        gl->glEndList();
        if (status != Success) return status;
    }
    return Success;
}

}  // namespace

void InstallGlxUseXFontHandler(GlxHandlerPair* single) { single[12] = {UseXFont, UseXFont}; }

}  // namespace kvlc::glx
