// Glyph hash tables, the upload's image size rule and the glyph digest.
#include "render/GlyphCache.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <memory>
#include <vector>

using namespace kvlc::render;

namespace {

// Glyphs owned by the test; the tables only index them.
struct Glyphs {
    // Held by pointer so that a record keeps its address when the vector grows; the tables store
    // raw pointers to it.
    std::vector<std::unique_ptr<RenderGlyphRecord>> all;
    // All 20 digest bytes take the tag, so different tags give different digests and digest[0]
    // tells which glyph was found.
    RenderGlyphRecord* make(uint8_t tag) {
        all.push_back(std::make_unique<RenderGlyphRecord>());
        std::memset(all.back()->digest, tag, 20);
        return all.back().get();
    }
};

// Ties a hash table's storage to the scope. Declare it after the Glyphs it indexes, so the table
// goes first.
struct Table {
    GlyphHashTable hash{};
    Table() { REQUIRE(InitGlyphHash(&hash)); }
    ~Table() { FreeGlyphHash(&hash); }
    uint32_t size() const { return GlyphHashSizes[hash.row].size; }
    // Enters a glyph as the upload does: grow first, then take the slot found.
    void enter(uint32_t signature, RenderGlyphRecord* glyph, bool compare) {
        // Growing may replace the slot array, so a slot looked up before this call could be left
        // dangling.
        REQUIRE(ResizeGlyphHash(&hash, 1, compare));
        GlyphRef* slot = FindGlyphRef(&hash, signature, compare, glyph->digest);
        // A live slot here would mean the key is already entered, and writing to it would lose
        // that glyph.
        REQUIRE_FALSE(LiveGlyph(slot->glyph));
        *slot = {signature, glyph};
        // The lookup only finds a slot; whoever fills it must count it, since the next resize
        // decides by liveCount.
        hash.liveCount++;
    }
};

}  // namespace

// With a prime number of slots, any probe step from 1 to size - 1 visits each slot before
// repeating. Row 0 has 32 entries in 43 slots, row 1 has 64 in 73.
TEST_CASE("The size rows are twin primes, each holding its entries with room to spare", "[glyph]") {
    auto prime = [](uint32_t n) {
        for (uint32_t d = 2; d * d <= n; d++)
            if (n % d == 0) return false;
        return n > 1;
    };
    for (int row = 0; row <= MaxGlyphHashRow; row++) {
        const GlyphHashSize& r = GlyphHashSizes[row];
        CAPTURE(row);
        CHECK((r.entries == 32u << row && r.size > r.entries && r.rehash == r.size - 2));
        CHECK((prime(r.size) && prime(r.rehash)));
    }
}

TEST_CASE("Ids that collide probe on and are found again after the table grows", "[glyph]") {
    Glyphs glyphs;
    Table t;
    // Signatures equal modulo 43 share a first slot.
    std::vector<uint32_t> ids;
    // 7, 50, 93 and so on all leave 7 modulo 43, the worst case for the smallest table.
    for (uint32_t i = 0; i < 40; i++) ids.push_back(7 + 43 * i);
    // 32 entries are the limit of row 0, although 11 of its 43 slots are still empty.
    for (uint32_t i = 0; i < 32; i++) t.enter(ids[i], glyphs.make(uint8_t(i)), false);
    CHECK(t.size() == 43);
    t.enter(ids[32], glyphs.make(32), false);  // the 33rd: 43 -> 73 slots
    CHECK(t.size() == 73);
    for (uint32_t i = 33; i < 40; i++) t.enter(ids[i], glyphs.make(uint8_t(i)), false);
    CHECK(t.hash.liveCount == 40);
    // The tag equals the insertion index, so this shows that each id leads to its own glyph and
    // not merely to some live one.
    for (uint32_t i = 0; i < 40; i++) {
        GlyphRef* slot = FindGlyphRef(&t.hash, ids[i], false, nullptr);
        REQUIRE(LiveGlyph(slot->glyph));
        CHECK(slot->glyph->digest[0] == i);
    }
    // A missing id yields an empty slot ready for insertion, not a null reference.
    CHECK(FindGlyphRef(&t.hash, 99999, false, nullptr)->glyph == nullptr);
}

TEST_CASE("Digest comparison tells glyphs of one signature apart; deleted slots are reused", "[glyph]") {
    Glyphs glyphs;
    Table t;
    RenderGlyphRecord* a = glyphs.make(0xA);
    RenderGlyphRecord* b = glyphs.make(0xB);
    t.enter(5, a, true);
    t.enter(5, b, true);
    CHECK(FindGlyphRef(&t.hash, 5, true, a->digest)->glyph == a);
    CHECK(FindGlyphRef(&t.hash, 5, true, b->digest)->glyph == b);
    // Without digest comparison the first slot with the signature wins, and a was entered first.
    CHECK(FindGlyphRef(&t.hash, 5, false, nullptr)->glyph == a);
    uint8_t other[20];
    std::memset(other, 0xC, 20);
    GlyphRef* free = FindGlyphRef(&t.hash, 5, true, other);
    CHECK(free->glyph == nullptr);

    // a's slot deleted: b is still found past it, and a new glyph takes a's slot.
    GlyphRef* slotA = FindGlyphRef(&t.hash, 5, true, a->digest);
    *slotA = {0, DeletedGlyph()};
    // Deleting is two steps for the caller: mark the slot and lower the count. Clearing the slot
    // to empty instead would end the probe there and hide b.
    t.hash.liveCount--;
    CHECK(FindGlyphRef(&t.hash, 5, true, b->digest)->glyph == b);
    // The probe passes b and reaches an empty slot, yet returns the deleted slot it met first.
    CHECK(FindGlyphRef(&t.hash, 5, true, other) == slotA);

    // Growing drops deleted slots.
    for (uint8_t i = 0; i < 40; i++) t.enter(100 + i, glyphs.make(0x40 + i), true);
    // b and the 40 new glyphs make 41 live entries, more than row 0's 32, so the table was rebuilt
    // once at 73 slots.
    int deleted = 0;
    for (uint32_t i = 0; i < t.size(); i++) deleted += t.hash.table[i].glyph == DeletedGlyph();
    CHECK(t.size() == 73);
    CHECK(deleted == 0);
}

TEST_CASE("A probe through a table without empty slots ends", "[glyph]") {
    Glyphs glyphs;
    Table t;
    RenderGlyphRecord* live = glyphs.make(1);
    // Every slot deleted: the probe comes round to the first one it saw.
    for (uint32_t i = 0; i < t.size(); i++) t.hash.table[i] = {0, DeletedGlyph()};
    // 10 modulo 43 is 10, so the first slot probed is also the one returned.
    CHECK(FindGlyphRef(&t.hash, 10, false, nullptr) == &t.hash.table[10]);
    // Every slot live with other ids (a table never gets there, but the walk must still end).
    for (uint32_t i = 0; i < t.size(); i++) t.hash.table[i] = {1000 + i, live};
    // The ids run from 1000 to 1042, so 10 matches none. Which slot comes back is left open; it
    // only has to lie inside the table.
    GlyphRef* slot = FindGlyphRef(&t.hash, 10, false, nullptr);
    CHECK((slot >= t.hash.table && slot < t.hash.table + t.size()));
    for (uint32_t i = 0; i < t.size(); i++) t.hash.table[i] = {};
}

TEST_CASE("Tables fit their counts and stop at the largest row", "[glyph]") {
    Table t;
    CHECK(ResizeGlyphHash(&t.hash, 0, false));
    CHECK(t.hash.row == 0);
    // Kept to show that a refused resize leaves the old array in place.
    GlyphRef* before = t.hash.table;
    // Only the count is faked. It fills the largest row exactly, so one more entry has no row to
    // go to.
    t.hash.liveCount = GlyphHashSizes[MaxGlyphHashRow].entries;
    CHECK_FALSE(ResizeGlyphHash(&t.hash, 1, false));
    CHECK((t.hash.table == before && t.hash.row == 0));
    // Added in 32 bits, this would wrap to one less than the count and seem to fit.
    CHECK_FALSE(ResizeGlyphHash(&t.hash, 0xFFFFFFFF, false));
    t.hash.liveCount = 0;
    // 64 entries just fill row 1.
    CHECK(ResizeGlyphHash(&t.hash, 64, false));
    CHECK(t.hash.row == 1);
    CHECK(ResizeGlyphHash(&t.hash, 3, false));  // shrinks back to row 0
    CHECK(t.hash.row == 0);
}

TEST_CASE("Glyph image sizes follow the depth's row padding and the bytes sent", "[glyph]") {
    using kvlc::xserver::SetPixmapFormat;
    // Depth, bits per pixel and row padding in bits. Depth 4 takes a whole byte per pixel, and
    // rows round up to 4 bytes.
    for (auto [depth, bpp] : {std::pair{1, 1}, {4, 8}, {8, 8}, {16, 16}, {24, 24}, {32, 32}})
        SetPixmapFormat({uint8_t(depth), uint8_t(bpp), 32});
    struct Case {
        int depth;
        uint32_t width, height;
        size_t available;
        uint8_t status;
        uint32_t size;
    };
    // Status 0 accepts, 16 refuses. At depth 8, width 5 pads to 8 bytes, times 3 rows is 24; at
    // depth 1, 33 bits need two 4-byte units, so 8. The last row gives 4294639620, which still
    // fits in 32 bits.
    Case cases[] = {
        {8, 8, 8, 64, 0, 64},
        {8, 8, 8, 63, 16, 0},
        {8, 5, 3, 24, 0, 24},
        {1, 9, 2, 8, 0, 8},
        {1, 33, 1, 8, 0, 8},
        {4, 3, 1, 4, 0, 4},
        {16, 3, 2, 16, 0, 16},
        {32, 3, 2, 24, 0, 24},
        {24, 3, 1, 12, 0, 12},
        {8, 0, 0, 0, 0, 0},
        {8, 0, 5, 0, 0, 0},
        {8, 7, 0, 0, 0, 0},
        // Rows x height past 0xFFFFFFC7 bytes: refused before anything is multiplied out.
        {32, 0xFFFF, 0xFFFF, size_t(-1), 16, 0},
        {32, 0xFFFF, 16383, size_t(-1), 0, 262140u * 16383u},
    };
    for (const Case& c : cases) {
        CAPTURE(c.depth, c.width, c.height, c.available);
        uint32_t size = 0xDEAD;
        CHECK(GlyphImageSize(c.depth, c.width, c.height, c.available, &size) == c.status);
        if (c.status == 0) CHECK(size == c.size);
    }
}

TEST_CASE("The digest covers the info bytes, then the image", "[glyph]") {
    // Twelve info bytes; their length is not passed, so the function relies on it.
    const uint8_t* info = reinterpret_cast<const uint8_t*>("abcdefghijkl");
    const uint8_t* image = reinterpret_cast<const uint8_t*>("mnop");
    auto hex = [](const uint8_t d[20]) {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (int i = 0; i < 20; i++) s += std::string{digits[d[i] >> 4], digits[d[i] & 15]};
        return s;
    };
    uint8_t digest[20];
    REQUIRE(GlyphDigest(info, image, 4, digest));
    CHECK(hex(digest) == "14f3995288acd189e6e50a7af47ee7099aa682b9");
    // The signature is the digest's first four bytes, lowest first: 14 f3 99 52 becomes
    // 0x5299f314.
    CHECK(GlyphSignature(digest) == 0x5299f314);
    // A null image is accepted with length 0, and the digest then covers the info alone.
    REQUIRE(GlyphDigest(info, nullptr, 0, digest));
    CHECK(hex(digest) == "eb4608cebfcfd4df81410cbd06507ea6af978d9c");
}
