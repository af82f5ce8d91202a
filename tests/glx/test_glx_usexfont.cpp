// UseXFont: one display list per character with the glyph's bitmap rows bottom first, fonts found
// directly or through a GC, and the bounds on the request.
#include <catch2/catch.hpp>

#include <cstring>
#include <vector>

#include "GlxFixture.h"
#include "xserver/Font.h"
#include "xserver/GC.h"
#include "xserver/Resource.h"

using namespace glxtest;
using namespace kvlc::glx;
namespace xs = kvlc::xserver;

namespace {

// What one glBitmap call was given. The rows are copied while the call is being recorded, so the
// checks do not depend on the caller's buffer still being there.
struct Bitmap {
    int w, h;
    float xorig, yorig, xmove;
    std::vector<uint8_t> bytes;
};
std::vector<Bitmap> g_bitmaps;
// The answer to the query for the list under construction. Zero means none; a test sets another
// value to pretend that a display list is already open.
int g_listIndex = 0;

void Capture(const RecordedCall& call) {
    if (call.name() == "glGetIntegerv" && call.args[0] == 0x0B33) *call.pointer<GLint>(1) = g_listIndex;
    if (call.name() != "glBitmap") return;
    Bitmap b{int(call.args[0]), int(call.args[1]), call.f(2), call.f(3), call.f(4), {}};
    const uint8_t* p = call.pointer<uint8_t>(6);
    // Rows are rounded up to whole bytes and then to 4 bytes: a width of 10 needs 2 bytes and
    // takes 4, a width of 300 needs 38 and takes 40.
    size_t rowBytes = size_t(((b.w + 7) / 8 + 3) & ~3);
    b.bytes.assign(p, p + rowBytes * size_t(b.h));
    g_bitmaps.push_back(b);
}

// A glyph whose row k is filled with the byte k + 1.
struct Glyph {
    xs::GlyphBitmap g{};
    std::vector<uint8_t> bits;
    // The bitmap is rb - lb wide and ascent + descent high. Since g.bits points into this object's
    // own vector, a copy would still point at the original's rows.
    Glyph(int lb, int rb, int ascent, int descent, int width) {
        g.leftBearing = int16_t(lb);
        g.rightBearing = int16_t(rb);
        g.ascent = int16_t(ascent);
        g.descent = int16_t(descent);
        g.width = int16_t(width);
        int h = ascent + descent;
        int row = xs::GlyphRowBytes(&g);
        if (h > 0) bits.resize(size_t(row) * size_t(h));
        // The top row holds 1 and the last row h, so the order of the rows can be read from the
        // first and last bytes.
        for (int k = 0; k < h && row > 0; ++k) std::memset(bits.data() + size_t(k) * row, k + 1, size_t(row));
        g.bits = bits.data();
    }
};

constexpr uint32_t kFont = 0x700, kGc = 0x701;

struct FontFixture : GlxFixture {
    uint32_t tag;
    // Indexed by row * 256 + column, so 0x141 is column 0x41 of row 1. The font declares rows 0
    // and 1 only, which puts 0x241 outside it.
    std::vector<xs::GlyphBitmap*> table = std::vector<xs::GlyphBitmap*>(3 * 256, nullptr);
    xs::FontRecord font{};
    // small is 10 by 12 and large 300 by 60. inverted has its right bearing left of its left one,
    // a width of -3.
    Glyph small{1, 11, 9, 3, 12}, large{0, 300, 50, 10, 300}, inverted{5, 2, 4, 0, 6};
    xs::GCRecord gc{};

    FontFixture() {
        tag = enterContext(1);
        g_bitmaps.clear();
        g_listIndex = 0;
        TheRecorder().effect = Capture;
        font.firstRow = 0;
        font.lastRow = 1;
        font.glyphs = table.data();
        table[0x41] = &small.g;
        table[0x141] = &large.g;
        table[0x42] = &inverted.g;
        REQUIRE(xs::AddResource(kFont, xs::ResourceTypeFont, &font));
        gc.font = &font;
        REQUIRE(xs::AddResource(kGc, xs::ResourceTypeGC, &gc));
    }
    // The font and the GC are members of this fixture, so the resource table must let go of them
    // before they are destroyed.
    ~FontFixture() {
        xs::RemoveResourceOfType(kFont, xs::ResourceTypeFont, true);
        xs::RemoveResourceOfType(kGc, xs::ResourceTypeGC, true);
    }
    // Sends the five words in the order the request has them: context tag, font or GC, first
    // character, count, and the first list's name.
    int use(uint32_t id, uint32_t first, uint32_t count, uint32_t base, bool sw = false) {
        glxtest::Bytes f(sw);
        f.u32(tag).u32(id).u32(first).u32(count).u32(base);
        return dispatch(Request(12, f), sw);
    }
    // The names of the lists started, in order of creation.
    std::vector<uint64_t> lists() const {
        std::vector<uint64_t> out;
        for (const auto& call : TheRecorder().of("glNewList")) out.push_back(call.args[0]);
        return out;
    }
};

}  // namespace

TEST_CASE_METHOD(FontFixture, "UseXFont builds one list per character", "[glx][usexfont]") {
    // Every section runs once in each byte order.
    bool sw = GENERATE(false, true);
    SECTION("a small glyph: rows of 4 bytes from the bottom row up, origin and advance") {
        REQUIRE(use(kFont, 0x41, 1, 100, sw) == kvlc::Success);
        CHECK(lists() == std::vector<uint64_t>{100});
        CHECK(TheRecorder().of("glEndList").size() == 1);
        REQUIRE(g_bitmaps.size() == 1);
        const Bitmap& b = g_bitmaps[0];
        CHECK(b.w == 10);
        CHECK(b.h == 12);
        // The origin is the left bearing negated and the descent, and the advance is the glyph's
        // width: 1, 3 and 12 give -1, 3 and 12.
        CHECK(b.xorig == -1.0f);
        CHECK(b.yorig == 3.0f);
        CHECK(b.xmove == 12.0f);
        REQUIRE(b.bytes.size() == 48);
        // The glyph's last row, filled with 12, comes first and its top row, filled with 1, comes
        // last, in 12 rows of 4 bytes.
        CHECK(b.bytes[0] == 12);
        CHECK(b.bytes[47] == 1);
        CHECK(TheRecorder().of("glPixelStorei").size() == 6);
    }
    SECTION("a large glyph through an allocated buffer") {
        REQUIRE(use(kFont, 0x141, 1, 7, sw) == kvlc::Success);
        REQUIRE(g_bitmaps.size() == 1);
        CHECK(g_bitmaps[0].bytes.size() == 40 * 60);
        CHECK(g_bitmaps[0].bytes[0] == 60);
        CHECK(g_bitmaps[0].bytes[40 * 60 - 1] == 1);
    }
    SECTION("characters outside the rows, without a glyph or with a negative size get empty lists") {
        REQUIRE(use(kFont, 0x241, 1, 1, sw) == kvlc::Success);
        // Each of these characters still gets its list, 5 and 6, so that list names stay in step
        // with character codes; only the glBitmap call is left out.
        REQUIRE(use(kFont, 0x42, 2, 5, sw) == kvlc::Success);  // 0x42 inverted, 0x43 none
        CHECK(lists() == std::vector<uint64_t>{5, 6});
        CHECK(g_bitmaps.empty());
    }
    SECTION("a GC's font") {
        REQUIRE(use(kGc, 0x41, 1, 1, sw) == kvlc::Success);
        CHECK(g_bitmaps.size() == 1);
    }
}

TEST_CASE_METHOD(FontFixture, "UseXFont refusals", "[glx][usexfont]") {
    CHECK(use(kFont, 0x41, 0, 1) == kvlc::Success);
    CHECK(lists().empty());
    CHECK(use(0x7ff, 0x41, 1, 1) == kvlc::BadFont);
    CHECK(record.errorValue == 0x7ff);
    // The count may be at most 65536, that is 256 rows of 256 characters; one more is refused.
    CHECK(use(kFont, 0, 65537, 1) == kvlc::BadValue);
    CHECK(use(kFont, 0, 65536, 1) == kvlc::Success);
    // With a list already open, the request is refused before any glNewList.
    g_listIndex = 3;
    CHECK(use(kFont, 0x41, 1, 1) == GLXBadContextState);
    CHECK(lists().empty());
    g_listIndex = 0;
    glxtest::Bytes f;
    // The count and the base are missing.
    f.u32(tag).u32(kFont).u32(0x41);
    CHECK(dispatch(Request(12, f), false) == kvlc::BadLength);
}
