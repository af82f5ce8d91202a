// Font upload, text messages and glyph blits: bounds checks, glyph lookup, extents, and text
// compared with the reference server drawing the same glyph bitmaps as stipples.
#include "DrawBench.h"

#include "xserver/Text.h"

#include "../Truncations.h"

#include <catch2/catch.hpp>

#include <random>

using namespace drawbench;

namespace {

int SetFontInfo(uint32_t font, int firstRow, int lastRow, int ascent, int descent) {
    Bytes m;
    m.u32(font).u8(firstRow).u8(lastRow).u8(0).u8(255).u16(uint32_t(ascent)).u16(uint32_t(descent));
    return HandleSetFontInfo(m.bytes.data(), uint32_t(m.bytes.size()));
}

// Bitmap size and advance are separate: the bitmap is right - left wide and ascent + descent high,
// while width is how far the pen moves.
struct GlyphShape {
    int left, right, width, ascent, descent;
    std::vector<uint8_t> rows;  // (right - left + 7) / 8 bytes a row, no padding
};

// Builds the upload message with one-byte metrics (flag 2) or two-byte ones. cut shortens only the
// length passed to the handler, so the message announces more than it carries.
int PutGlyph(uint32_t font, int row, int column, const GlyphShape& g, bool shortMetrics, size_t cut = 0) {
    Bytes m;
    m.u32(font).u8(row).u8(column).u8(shortMetrics ? 2 : 0);
    if (shortMetrics) {
        for (int v : {g.left, g.right, g.width, g.ascent, g.descent}) m.u8(uint32_t(v));
    } else {
        for (int v : {g.left, g.right, g.width, g.ascent, g.descent}) m.u16(uint32_t(v));
    }
    m.bytes.insert(m.bytes.end(), g.rows.begin(), g.rows.end());
    return HandlePutGlyph(m.bytes.data(), uint32_t(m.bytes.size() - cut));
}

// The bitmap can have no columns or no rows, and the advance can be 0 or smaller than the bitmap,
// so empty and overlapping glyphs occur.
GlyphShape RandomGlyph(std::mt19937& rng, int maxWidth) {
    GlyphShape g;
    g.left = int(rng() % 7) - 3;
    g.right = g.left + int(rng() % uint32_t(maxWidth + 1));
    g.width = int(rng() % 20);
    g.ascent = int(rng() % 15);
    g.descent = int(rng() % 6);
    const int rowBytes = (g.right - g.left + 7) / 8;
    g.rows.resize(size_t(rowBytes) * size_t(g.ascent + g.descent));
    // The bits past the right edge in a row's last byte are random too, so drawing must leave them
    // out.
    for (auto& b : g.rows) b = uint8_t(rng());
    return g;
}

// Gives null once the id is gone. The pointer is borrowed: no reference is taken, so it lasts only
// as long as the resource or a GC holds the font.
FontRecord* FontOf(uint32_t id) {
    void* v = nullptr;
    return FindResourceByType(&v, id, ResourceTypeFont, nullptr) == Success ? static_cast<FontRecord*>(v) : nullptr;
}

}  // namespace

TEST_CASE("Font upload: table rows, glyph replacement and bounds", "[xserver][text]") {
    kvlc::xserver::test::CoreScreen core;
    REQUIRE(SetFontInfo(0x500, 0, 0, 10, 3) == Success);
    FontRecord* f = FontOf(0x500);
    REQUIRE(f);
    CHECK(f->fontAscent == 10);
    CHECK(f->fontDescent == 3);
    REQUIRE(SetFontInfo(0x501, 32, 33, 8, 2) == Success);
    // Rows 32 to 33 are two rows, yet the table has three; the full range 0 to 255 gets no extra
    // one.
    CHECK(GlyphTableRows(32, 33) == 3);
    CHECK(GlyphTableRows(0, 255) == 256);
    CHECK(SetFontInfo(0x502, 5, 4, 1, 1) == BadValue);
    CHECK(SetFontInfo(0, 0, 0, 1, 1) == Success);  // id 0 does nothing

    // Ten pixels wide, so two bytes a row, and 2 + 1 rows make the six bytes given here.
    GlyphShape g{-1, 9, 10, 2, 1, std::vector<uint8_t>(6, 0xff)};
    CHECK(PutGlyph(0x500, 1, 65, g, false) == BadValue);  // row outside 0-0
    CHECK(PutGlyph(0x5ff, 0, 65, g, false) == BadFont);
    REQUIRE(PutGlyph(0x500, 0, 65, g, false) == Success);
    GlyphBitmap* first = f->glyphs[65];
    REQUIRE(first);
    CHECK(GlyphRowBytes(first) == 4);  // two bytes in the message, four in memory
    CHECK(first->bits[0] == 0xff);
    // The third byte of the row is padding added in memory and must be zero, not taken from the
    // next row of the message.
    CHECK(first->bits[2] == 0);
    // From here on first points to freed memory and must not be read.
    REQUIRE(PutGlyph(0x500, 0, 65, g, true) == Success);  // replaces (and frees) the first
    CHECK(f->glyphs[65] != nullptr);

    // Messages that do not carry what they announce.
    CHECK(PutGlyph(0x500, 0, 66, g, false, 1) == BadLength);
    // The right edge lies left of the left edge, which would give a negative bitmap width.
    GlyphShape negative{5, 2, 1, 1, 1, {}};
    CHECK(PutGlyph(0x500, 0, 67, negative, false) == BadValue);
    // The ascent of -3 and descent of 1 add up to -2 rows.
    GlyphShape upside{0, 4, 1, -3, 1, {}};
    CHECK(PutGlyph(0x500, 0, 68, upside, false) == BadValue);
    // Three bytes don't even hold the four-byte id that starts these messages.
    const uint8_t tiny[3] = {0, 5, 0};
    CHECK(HandlePutGlyph(tiny, 3) == BadLength);
    CHECK(HandleSetFontInfo(tiny, 3) == BadLength);
    CHECK(HandleText(tiny, 3) == BadLength);
}

TEST_CASE("A font named by a GC outlives its resource", "[xserver][text]") {
    kvlc::xserver::test::CoreScreen core;
    REQUIRE(SetFontInfo(0x580, 0, 0, 5, 1) == Success);
    GlyphShape g{0, 3, 4, 2, 1, std::vector<uint8_t>(3, 0x7)};
    REQUIRE(PutGlyph(0x580, 0, 1, g, false) == Success);
    FontRecord* f = FontOf(0x580);
    GCRecord* gc = core.NewGC(24, 0, {});
    GCValue v;
    v.pointer = f;
    ChangeGCValues(gc, GCFont, &v);
    // One reference belongs to the resource and one to the GC.
    CHECK(f->refCount == 2);
    RemoveResource(0x580, 0);
    CHECK(FontOf(0x580) == nullptr);
    CHECK(f->refCount == 1);  // still held by the GC
    CHECK(f->glyphs[1] != nullptr);
    v.pointer = nullptr;
    // After this f is dangling, so only the GC's own field is checked.
    ChangeGCValues(gc, GCFont, &v);  // the last reference: font, table and glyphs freed
    CHECK(gc->font == nullptr);
}

TEST_CASE("Text operations: glyph lookup, advances and extents", "[xserver][text]") {
    kvlc::xserver::test::CoreScreen core;
    REQUIRE(SetFontInfo(0x600, 0, 2, 8, 2) == Success);
    FontRecord* f = FontOf(0x600);
    GlyphShape g{0, 7, 8, 6, 1, std::vector<uint8_t>(7, 0x5a)};
    for (int c : {'a', 'c'}) REQUIRE(PutGlyph(0x600, 0, c, g, false) == Success);
    REQUIRE(PutGlyph(0x600, 2, 7, g, false) == Success);
    GlyphBitmap* glyphs[8];
    int n = 0;
    GetFontGlyphs(f, 3, reinterpret_cast<const uint8_t*>("abc"), false, &n, glyphs);
    // No glyph was uploaded for 'b', so it is left out and the array closes up.
    CHECK(n == 2);
    TextExtents e;
    GlyphBitmap* three[3] = {f->glyphs[size_t('a')], f->glyphs[size_t('c')], f->glyphs[size_t('a')]};
    ComputeTextExtents(f, three, 3, &e);
    CHECK(e.overallWidth == 24);
    CHECK(e.overallLeft == 0);
    // The third glyph starts at 16 and its right edge is at 7, giving 23, one less than the
    // advance of 24.
    CHECK(e.overallRight == 23);
    CHECK(e.fontAscent == 8);
    // A glyph without size or advance must change neither the sums nor the maxima of its
    // neighbour.
    GlyphBitmap empty{0, 0, 0, 0, 0, nullptr};
    GlyphBitmap* withEmpty[2] = {&empty, f->glyphs[size_t('a')]};
    ComputeTextExtents(f, withEmpty, 2, &e);
    CHECK(e.overallWidth == 8);
    CHECK(e.overallAscent == 6);
    // Two-byte text: rows below the first row or beyond the last are skipped.
    const uint8_t wide[6] = {2, 7, 3, 7, 0, 'a'};
    GetFontGlyphs(f, 3, wide, true, &n, glyphs);
    CHECK(n == 2);

    PixmapRecord* p = core.NewPixmap(40, 20, 24);
    GCRecord* gc = core.NewGC(24, 0, {});
    GCValue v;
    v.pointer = f;
    ChangeGCValues(gc, GCFont, &v);
    // The GC has to be validated for the drawable after its font changes and before its ops are
    // called.
    ValidateGCForDrawable(&p->drawable, gc);
    // The result is the end position: start 3 plus two advances of 8, with nothing added for the
    // missing 'b'.
    CHECK(gc->ops->polyText8(&p->drawable, gc, 3, 10, 3, "abc") == 3 + 16);
    CHECK(gc->ops->polyText8(&p->drawable, gc, 3, 10, 2, "xy") == 3);
    // Longer than the glyph buffer: every character still advances.
    std::string longText(600, 'a');
    // The pixmap is only 40 pixels wide, so the advance must count text that falls outside it.
    CHECK(gc->ops->polyText8(&p->drawable, gc, 0, 10, 600, longText.c_str()) == 600 * 8);
}

namespace {
int Calls16 = 0, Count16 = 0;
// Stands in for the drawing function, so the test sees the character count that HandleText works
// out from the message length.
void RecordImageText16(DrawableHeader*, GCRecord*, int, int, int count, const uint16_t*) {
    ++Calls16;
    Count16 = count;
}
}  // namespace

TEST_CASE("The text message: lookups, kinds and character counts", "[xserver][text]") {
    kvlc::xserver::test::CoreScreen core;
    ResourceId pixmapId = 0, gcId = 0;
    core.NewPixmap(40, 20, 24, &pixmapId);
    GCRecord* gc = core.NewGC(24, 0, {}, &gcId);
    // The change is made in a copy, because the table the GC points to may serve other GCs.
    GCOpsTable ops = *gc->ops;
    ops.imageText16 = RecordImageText16;
    gc->ops = &ops;
    // Sends a text message at 3,12 with the given number of text bytes. Their values don't matter
    // here, as only the count and the returned status are checked.
    auto text = [&](uint32_t drawable, uint32_t gcid, int kind, int bytes) {
        Bytes m;
        m.u32(drawable).u32(gcid).u8(uint32_t(kind)).u16(3).u16(12);
        for (int i = 0; i < bytes; ++i) m.u8(uint32_t(i));
        return HandleText(m.bytes.data(), uint32_t(m.bytes.size()));
    };
    CHECK(text(pixmapId, gcId, 6, 10) == Success);  // two-byte image text: 5 characters
    CHECK(Calls16 == 1);
    CHECK(Count16 == 5);
    CHECK(text(pixmapId, gcId, 0, 4) == BadValue);
    CHECK(text(pixmapId, gcId, 3, 4) == BadValue);
    CHECK(text(0x7777, gcId, 1, 4) == BadDrawable);
    CHECK(text(pixmapId, 0x7778, 1, 4) == BadGC);
    // A message that ends right after its header is complete, just empty.
    CHECK(text(pixmapId, gcId, 1, 0) == Success);  // no characters
}

TEST_CASE("Font, glyph and text messages cut short are refused", "[xserver][text]") {
    kvlc::xserver::test::CoreScreen core;
    ResourceId pixmapId = 0, gcId = 0;
    core.NewPixmap(40, 20, 24, &pixmapId);
    core.NewGC(24, 0, {}, &gcId);
    REQUIRE(SetFontInfo(0x700, 0, 0, 8, 2) == Success);
    struct Case {
        const char* name;
        uint8_t (*handler)(const uint8_t*, uint32_t);
        std::vector<uint8_t> message;
        size_t shortest;  // shorter is BadLength
    };
    Bytes font, wideMetrics, byteMetrics, text;
    // These messages are complete, so that only the cut can make them fail. Both glyphs are 9
    // pixels wide and 3 rows high, which takes two bytes a row and six in all.
    font.u32(0x701).u8(0).u8(1).u8(0).u8(255).u16(8).u16(2);
    wideMetrics.u32(0x700)
        .u8(0)
        .u8(65)
        .u8(0)
        .u16(0)
        .u16(9)
        .u16(10)
        .u16(2)
        .u16(1)
        .u8(0xff)
        .u8(0x80)
        .u8(1)
        .u8(2)
        .u8(3)
        .u8(4);
    byteMetrics.u32(0x700).u8(0).u8(66).u8(2).u8(0).u8(9).u8(10).u8(2).u8(1).u8(0xff).u8(0x80).u8(1).u8(2).u8(3).u8(4);
    text.u32(pixmapId).u32(gcId).u8(1).u16(3).u16(12).u8('a').u8('b');
    // The first three need their full size. Text needs only its 13 header bytes (two ids of 4, a
    // kind, two 2-byte positions), since a cut among the characters just leaves fewer of them.
    const Case cases[] = {
        {"font information", HandleSetFontInfo, font.bytes, font.bytes.size()},
        {"glyph with 16-bit metrics", HandlePutGlyph, wideMetrics.bytes, wideMetrics.bytes.size()},
        {"glyph with 8-bit metrics", HandlePutGlyph, byteMetrics.bytes, byteMetrics.bytes.size()},
        {"text", HandleText, text.bytes, 13},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        ForEachTruncation(c.message, [&](const uint8_t* bytes, uint32_t length) {
            INFO(length << " bytes");
            CHECK(c.handler(bytes, length) == (length < c.shortest ? BadLength : Success));
        });
        CHECK(c.handler(c.message.data(), uint32_t(c.message.size())) == Success);
    }
}

TEST_CASE("Text drawn like the reference server's stipples", "[xserver][text][reference]") {
    Bench b(120, 60);
    REFERENCE_OR_SKIP();
    std::mt19937 rng(9001);
    const uint32_t fontId = 0x700;
    REQUIRE(SetFontInfo(fontId, 0, 0, 12, 4) == Success);
    std::vector<GlyphShape> shapes(40);
    for (int c = 0; c < 40; ++c) {
        // The last ten glyphs can be up to 40 pixels wide, so some may need more than one 32-bit
        // word per row.
        shapes[size_t(c)] = RandomGlyph(rng, c < 30 ? 20 : 40);
        REQUIRE(PutGlyph(fontId, 0, 'A' + c, shapes[size_t(c)], false) == Success);
    }
    FontRecord* font = FontOf(fontId);
    for (int round = 0; round < 120; ++round) {
        GCSetup s;
        // Poly and image text alternate, while the function, plane mask and clip change with
        // periods of 5, 7 and 3, so the settings meet in many combinations. The two clip boxes
        // leave a gap that text can cross.
        const bool image = round % 2;
        s.function = round % 5 == 4 ? 6 : 3;
        if (round % 7 == 3) s.planeMask = 0x00ff00ff;
        if (round % 3 == 1) s.clip = {{10, 10, 50, 30}, {70, 0, 20, 60}};
        b.Begin(s);
        GCValue v;
        v.pointer = font;
        ChangeGCValues(b.Gc(), GCFont, &v);
        ValidateGCForDrawable(b.Drawable(), b.Gc());
        std::string text;
        for (int k = 0; k < 8; ++k) text += char('A' + rng() % 40);
        // x runs from -10 to 29 and y from 10 to 49, so text can be cut off at the left, top and
        // right edges.
        const int x = int(rng() % 40) - 10, y = 10 + int(rng() % 40);
        if (image)
            b.Gc()->ops->imageText8(b.Drawable(), b.Gc(), x, y, int(text.size()), text.c_str());
        else
            b.Gc()->ops->polyText8(b.Drawable(), b.Gc(), x, y, int(text.size()), text.c_str());
        // Reference: the background box, then each glyph as a stipple.
        int total = 0;
        for (char c : text) total += shapes[size_t(c - 'A')].width;
        // Image text ignores the GC's function, so the reference uses 3 for box and glyphs even in
        // rounds set to 6, such as round 9.
        if (image) {
            GCSetup box = s;
            box.function = 3;
            box.foreground = s.background;
            b.Ref().Begin(box, 0x202020);
            // The box comes from the font's ascent of 12 and descent of 4, 16 rows in all, and
            // from the summed advances, not from the glyph bitmaps.
            Rect r{int16_t(x), int16_t(y - 12), uint16_t(total), 16};
            b.Ref().PolyFillRectangle(&r, 1);
            GCSetup glyphState = s;
            glyphState.function = 3;
            // The glyphs go on top of the box just drawn, which is why this call passes false.
            b.Ref().Begin(glyphState, 0x202020, false);
        }
        int gx = x;
        for (char c : text) {
            const GlyphShape& g = shapes[size_t(c - 'A')];
            const int w = g.right - g.left, h = g.ascent + g.descent;
            if (w > 0 && h > 0) {
                const int stride = (w + 31) / 32;
                std::vector<uint32_t> bits(size_t(stride) * size_t(h), 0);
                const int rowBytes = (w + 7) / 8;
                // Packs row bytes into 32-bit words with the first byte lowest. A 33-pixel row has
                // 5 bytes and a stride of 2, so byte 4 goes to the low end of the second word.
                for (int r = 0; r < h; ++r)
                    for (int k = 0; k < rowBytes; ++k)
                        bits[size_t(r * stride + k / 4)] |= uint32_t(g.rows[size_t(r * rowBytes + k)]) << (8 * (k % 4));
                b.Ref().PushBitmap(bits.data(), stride, w, h, gx + g.left, y - g.ascent, false);
            }
            // The pen also moves for glyphs without a bitmap, or the ones after them would be
            // misplaced.
            gx += g.width;
        }
        ExpectSame(b, std::string(image ? "image" : "poly") + " text '" + text + "' at " + std::to_string(x) + "," +
                          std::to_string(y) + " " + Describe(s));
    }
}
