// Picture formats of a screen, format lookups, colour to pixel, indexed tables and filters.
#include "render/PictFormats.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

using namespace kvlc::render;
using kvlc::xserver::Depth;
using kvlc::xserver::Output;
using kvlc::xserver::ScreenRecord;
using kvlc::xserver::Visual;

namespace {

// A screen with the given visuals; pixmap formats 1/1, 4/8, 8/8, 15/16, 16/16, 24/32, 30/32, 32/32.
struct FakeScreen {
    ScreenRecord screen{};
    std::vector<Visual> visuals;
    std::vector<Depth> depths;
    std::vector<std::vector<uint32_t>> ids;
    // The default member initialiser copies the global Output before the constructor body
    // overwrites its pixmap formats, so the destructor can put the old values back for the next
    // test.
    kvlc::xserver::OutputDescription saved = Output;

    // The extra depths are ones the screen lists without a visual of their own. They go first into
    // the depth list; each visual's depth follows once, in order of first appearance. With {15}
    // and visuals of depth 16, 8, 8, 24 and 30 the list is 15, 16, 8, 24, 30.
    explicit FakeScreen(std::vector<std::pair<Visual, int>> list, std::vector<int> extraDepths = {}) {
        std::pair<int, int> formats[] = {{1, 1}, {4, 8}, {8, 8}, {15, 16}, {16, 16}, {24, 32}, {30, 32}, {32, 32}};
        Output.pixmapFormatCount = 8;
        for (int i = 0; i < 8; i++) {
            Output.formats[i].depth = uint8_t(formats[i].first);
            Output.formats[i].bitsPerPixel = uint8_t(formats[i].second);
        }
        std::vector<int> depthList = extraDepths;
        for (auto& [visual, depth] : list) {
            visuals.push_back(visual);
            bool have = false;
            for (int d : depthList) have |= d == depth;
            if (!have) depthList.push_back(depth);
        }
        ids.resize(depthList.size());
        for (size_t d = 0; d < depthList.size(); d++)
            for (auto& [visual, depth] : list)
                if (depth == depthList[d]) ids[d].push_back(visual.id);
        // This loop runs only after each id list is complete. Every Depth keeps a raw pointer into
        // its ids vector, and a later push_back could reallocate that vector and leave the pointer
        // dangling.
        for (size_t d = 0; d < depthList.size(); d++)
            depths.push_back(Depth{uint8_t(depthList[d]), int16_t(ids[d].size()), ids[d].data()});
        // The screen borrows the vectors' storage, so the vectors must not grow from here on, and
        // the FakeScreen has to outlive whatever uses the screen.
        screen.visuals = visuals.data();
        screen.visualCount = int16_t(visuals.size());
        screen.depths = depths.data();
        screen.depthCount = int16_t(depths.size());
    }
    ~FakeScreen() { Output = saved; }
};

Visual TrueColour(uint32_t id, uint32_t r, uint32_t g, uint32_t b, int ro, int go, int bo, int depth) {
    Visual v{};
    v.id = id;
    // Class 4 is TrueColor in the X protocol. The Indexed helper below is used with 3
    // (PseudoColor) and 0 (StaticGray) and leaves its masks and offsets at zero.
    v.klass = 4;
    v.depth = uint16_t(depth);
    v.redMask = r, v.greenMask = g, v.blueMask = b;
    v.redOffset = ro, v.greenOffset = go, v.blueOffset = bo;
    return v;
}

Visual Indexed(uint32_t id, int klass, int depth) {
    Visual v{};
    v.id = id;
    v.klass = uint16_t(klass);
    v.depth = uint16_t(depth);
    return v;
}

struct Formats {
    // Members are initialised in declaration order, so count must stay ahead of records:
    // BuildPictFormats writes the count through the pointer, and a later "= 0" would wipe it.
    int count = 0;
    PictFormatRecord* records;
    Formats(ScreenRecord* screen) : records(BuildPictFormats(screen, &count)) { REQUIRE(records); }
    // The records returned by BuildPictFormats belong to the caller and are released with free,
    // not delete.
    ~Formats() { free(records); }
    std::vector<std::pair<uint32_t, int>> pairs() const {
        std::vector<std::pair<uint32_t, int>> out;
        for (int i = 0; i < count; i++) out.push_back({records[i].format, records[i].depth});
        return out;
    }
};

// Closes the formats and, on screen 0, the process-wide filter names.
struct PictureFormats {
    ScreenRecord* screen;
    PictureScreen picture{};
    // If InitPictureFormats fails, REQUIRE throws inside the constructor and the destructor does
    // not run, so a failed start is never closed.
    explicit PictureFormats(ScreenRecord* s) : screen(s) { REQUIRE(InitPictureFormats(screen, &picture)); }
    ~PictureFormats() { ClosePictureFormats(screen, &picture); }
};

}  // namespace

TEST_CASE("A depth-24 true colour screen gets the fixed formats, its visual's and depth 24's", "[pictformat]") {
    FakeScreen fake({{TrueColour(0x21, 0xFF0000, 0xFF00, 0xFF, 16, 8, 0, 24), 24}});
    Formats formats(&fake.screen);
    // The order matters here because whole vectors are compared. A code holds bits per pixel in
    // the top byte, the type below it, then the alpha, red, green and blue widths: 0x20020888 is
    // 32 bpp, type 2, no alpha and 8 bits per colour. The same code occurs at depth 32 and at
    // depth 24, so only code and depth together identify a format. The visual and depth 24 both
    // lead to the last but one entry, which is still listed once.
    std::vector<std::pair<uint32_t, int>> expected = {
        {0x01011000, 1},  {0x08018000, 8},  {0x08014000, 4},  {0x20028888, 32}, {0x20020888, 32},
        {0x20088888, 32}, {0x20080888, 32}, {0x18020888, 24}, {0x20038888, 32}, {0x20030888, 32},
        {0x18030888, 24}, {0x20020888, 24}, {0x20030888, 24}};
    CHECK(formats.pairs() == expected);

    const PictFormatRecord& argb = formats.records[3];
    CHECK(argb.type == PictTypeDirect);
    CHECK((argb.alphaShift == 24 && argb.redShift == 16 && argb.greenShift == 8 && argb.blueShift == 0));
    // Masks are stored unshifted, as the channel's width in ones, with the position kept apart in
    // the shift.
    CHECK((argb.alphaMask == 0xFF && argb.redMask == 0xFF && argb.blueMask == 0xFF));
    const PictFormatRecord& bgra = formats.records[5];
    CHECK((bgra.blueShift == 24 && bgra.greenShift == 16 && bgra.redShift == 8 && bgra.alphaShift == 0));
    // Without alpha both the mask and the shift are 0, so the unused top byte contributes nothing
    // to a pixel.
    const PictFormatRecord& xrgb = formats.records[4];
    CHECK((xrgb.alphaMask == 0 && xrgb.alphaShift == 0));
}

TEST_CASE("Depth-implied formats, indexed visuals and visuals of no known layout", "[pictformat]") {
    FakeScreen fake(
        {{TrueColour(0x21, 0xF800, 0x7E0, 0x1F, 11, 5, 0, 16), 16},
         {Indexed(0x22, 3, 8), 8},
         {Indexed(0x23, 0, 8), 8},
         {TrueColour(0x24, 0xFF00, 0xFF0000, 0xFF, 8, 16, 0, 24), 24},  // green above red: no format of its own
         {TrueColour(0x25, 0x3FF00000, 0xFFC00, 0x3FF, 20, 10, 0, 30), 30}},
        {15});
    Formats formats(&fake.screen);
    auto pairs = formats.pairs();
    std::set<std::pair<uint32_t, int>> got(pairs.begin(), pairs.end());
    CHECK(got.size() == pairs.size());  // no pair twice
    // For the indexed types the low bits hold the visual's position in the screen's list, not its
    // id: visual 0x22 is at index 1 and gives 0x08040001, and 0x23 at index 2 gives 0x08050002.
    for (auto want : std::vector<std::pair<uint32_t, int>>{{0x10020565, 16},
                                                           {0x08040001, 8},
                                                           {0x08050002, 8},
                                                           {0x10020555, 15},
                                                           {0x10030444, 15},
                                                           {0x10034444, 16},
                                                           {0x20020AAA, 30},
                                                           {0x20032AAA, 30}})
        CHECK(got.count(want) == 1);
    CHECK_FALSE(got.count({0x10021555, 15}));
    CHECK(got.count({0x20020888, 24}) == 1);  // from depth 24 at 32 bpp, whatever its visual
    for (int i = 0; i < formats.count; i++) {
        // The type field is cut out of the code first, since the shift binds tighter than the
        // mask. Class 3 must lead to the colour type and class 0 to the gray type, each record
        // remembering the id of its visual.
        if ((formats.records[i].format >> 16 & 0x3F) == PictTypeColor) CHECK(formats.records[i].visualId == 0x22);
        if ((formats.records[i].format >> 16 & 0x3F) == PictTypeGray) CHECK(formats.records[i].visualId == 0x23);
    }
}

TEST_CASE("More visuals than the old fixed working list held all get formats", "[pictformat]") {
    // 1500 distinct pseudo colour visuals: each gets its own indexed format code.
    std::vector<std::pair<Visual, int>> list;
    for (uint32_t i = 0; i < 1500; i++) list.push_back({Indexed(0x100 + i, 3, 8), 8});
    FakeScreen fake(list);
    Formats formats(&fake.screen);
    // The eleven fixed formats come first and depth 8 adds none of its own, so visual i lands in
    // record 11 + i. The last index, 1499, is 0x5DB, which is the low part of the code checked
    // next.
    CHECK(formats.count == 11 + 1500);
    CHECK(formats.records[11 + 1499].format == 0x080405DB);
    CHECK(formats.records[11 + 1499].visualId == 0x100 + 1499);
}

TEST_CASE("Format lookups by code and depth, and by visual", "[pictformat]") {
    FakeScreen fake({{TrueColour(0x21, 0xFF0000, 0xFF00, 0xFF, 16, 8, 0, 24), 24},
                     {Indexed(0x22, 3, 8), 8},
                     {TrueColour(0x24, 0xF800, 0x7E0, 0x1F, 11, 5, 0, 16), 16}});
    PictureFormats formats(&fake.screen);
    PictureScreen* p = &formats.picture;

    struct Case {
        int depth;
        uint32_t code;
        bool found;
        int wantDepth;
        uint32_t stored;
    };
    // Depth 0 accepts a format of whatever depth, while any other value must match as well as the
    // code. For an indexed format the caller passes the visual's id in the low bits: 0x08040022
    // finds visual 0x22, and 0x08040099 finds nothing because no visual has that id. The stored
    // code has lost its bits-per-pixel byte, so 0x20028888 reads back as 0x28888.
    for (Case c : {Case{0, 0x20028888, true, 32, 0x28888}, Case{24, 0x20028888, false, 0, 0},
                   Case{24, 0x20020888, true, 24, 0x20888}, Case{0, 0x10020565, true, 16, 0x20565},
                   Case{0, 0x01011000, true, 1, 0x11000}, Case{0, 0x08040022, true, 8, 0x40000},
                   Case{0, 0x08040099, false, 0, 0}, Case{0, 0x20098888, false, 0, 0}}) {
        CAPTURE(c.depth, c.code);
        PictFormatRecord* f = LookupPictFormat(&fake.screen, p, c.depth, c.code);
        REQUIRE((f != nullptr) == c.found);
        if (f) CHECK((f->depth == c.wantDepth && f->format == c.stored));
    }
    // The same code was found above, so the null result comes from the missing picture screen
    // alone.
    CHECK(LookupPictFormat(&fake.screen, nullptr, 0, 0x20028888) == nullptr);
    // A visual's format: the direct one whose shifted masks equal the visual's.
    PictFormatRecord* f = FindPictFormatForVisual(p, 24, &fake.visuals[0]);
    REQUIRE(f);
    CHECK(f->format == 0x20888);
    Visual odd = fake.visuals[0];
    // The X visual classes end at 5. Only the class differs from the visual that was just found,
    // so the masks cannot be the cause of the null result.
    odd.klass = 6;
    CHECK(FindPictFormatForVisual(p, 24, &odd) == nullptr);
}

TEST_CASE("Indexed formats appended by the colormap messages never move earlier records and are capped",
          "[pictformat]") {
    FakeScreen fake({{Indexed(0x22, 3, 8), 8}});
    PictureFormats formats(&fake.screen);
    PictureScreen* p = &formats.picture;
    // The pointer is taken before anything is appended, to be compared again once the array is
    // full.
    PictFormatRecord* first = LookupPictFormat(&fake.screen, p, 0, 0x08040022);
    REQUIRE(first);
    int before = p->formatCount;
    for (int i = 0; i < MaxAddedIndexedFormats; i++) {
        IndexedFormatTables* tables = MakeIndexedFormatTables(p, 0x08040022, 0x77);
        REQUIRE(tables);
        CHECK(tables->colorFlag == 1);
    }
    // One call past the limit returns null and leaves the count as it was, which the next check
    // confirms.
    CHECK(MakeIndexedFormatTables(p, 0x08040022, 0x77) == nullptr);
    CHECK(p->formatCount == before + MaxAddedIndexedFormats);
    // Lookups still find the first format; records handed out earlier are where they were.
    CHECK(LookupPictFormat(&fake.screen, p, 0, 0x08040022) == first);
    CHECK(p->formats == p->fallback);
    // The first appended record sits at the old count. Its code keeps the 0x08 byte but has the
    // visual's index bits cleared, the visual being held in visualId, and depth 8 gives 1 << 8 =
    // 256 values.
    PictFormatRecord& added = p->formats[before];
    CHECK((added.format == 0x08040000 && added.depth == 8 && added.visualId == 0x22 && added.colormap == 0x77 &&
           added.valueCount == 256 && added.tables));
}

TEST_CASE("Colour to pixel for direct and indexed formats", "[pictformat]") {
    // The extra depth 16 supplies the 565 format looked up below, as neither visual has that
    // depth.
    FakeScreen fake({{TrueColour(0x21, 0xFF0000, 0xFF00, 0xFF, 16, 8, 0, 24), 24}, {Indexed(0x22, 3, 8), 8}}, {16});
    PictureFormats formats(&fake.screen);
    PictureScreen* p = &formats.picture;
    struct Case {
        uint32_t code;
        uint16_t colour[4];
        uint32_t pixel;
    };
    // Colours are 16-bit red, green, blue, alpha, and each channel keeps its high bits. In the 565
    // case red 0xFFFF gives 31 << 11 = 0xF800, green 0x8000 gives 32 << 5 = 0x400 and blue gives
    // 0, together 0xFC00.
    for (const Case& c :
         {Case{0x10020565, {0xFFFF, 0x8000, 0, 0xFFFF}, 0xFC00},
          Case{0x20028888, {0x1234, 0x5678, 0x9ABC, 0xDEF0}, 0xDE12569A},
          Case{0x20038888, {0x1234, 0x5678, 0x9ABC, 0xDEF0}, 0xDE9A5612},
          Case{0x20088888, {0x1234, 0x5678, 0x9ABC, 0xDEF0}, 0x9A5612DE},
          Case{0x20020888, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 0xFFFFFF},
          Case{0x08018000, {0xFFFF, 0xFFFF, 0xFFFF, 0x8100}, 0x81}, Case{0x01011000, {0, 0, 0, 0x8000}, 1}}) {
        CAPTURE(c.code);
        PictFormatRecord* f = LookupPictFormat(&fake.screen, p, 0, c.code);
        REQUIRE(f);
        // The filler shows that the whole word is written: the format without alpha must end as
        // 0x00FFFFFF, with no trace of the old top byte.
        uint32_t pixel = 0xDEADBEEF;
        RenderColorToPixel(f, c.colour, &pixel);
        CHECK(pixel == c.pixel);
    }

    IndexedFormatTables* tables = MakeIndexedFormatTables(p, 0x08040022, 0);
    REQUIRE(tables);
    // The colour table is indexed by 5 bits per channel: 0xFFFF becomes 31, 0x8000 becomes 16, and
    // 0 stays 0.
    tables->inverseMap[31 << 10 | 16 << 5 | 0] = 7;
    // The gray index is a weighted sum of 8-bit channels. The weights add up to 512, so white
    // gives 255 * 512 >> 2 = 0x7F80, which fits the table's 15 bits.
    tables->inverseMap[((0xFF * 153 + 0xFF * 301 + 0xFF * 58) >> 2) & 0x7FFF] = 9;
    // The record is taken from the end of the array because a lookup by code would return the
    // earlier format of the same visual.
    const PictFormatRecord& added = p->formats[p->formatCount - 1];
    uint16_t orange[4] = {0xFFFF, 0x8000, 0, 0xFFFF}, white[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    uint32_t pixel = 0;
    RenderColorToPixel(&added, orange, &pixel);
    CHECK(pixel == 7);
    // The flag selects which of the two index rules the conversion uses, so the same record now
    // goes through the gray entry.
    tables->colorFlag = 0;
    RenderColorToPixel(&added, white, &pixel);
    CHECK(pixel == 9);
}

TEST_CASE("Filter names, aliases and convolution parameters", "[pictformat]") {
    FakeScreen fake({{TrueColour(0x21, 0xFF0000, 0xFF00, 0xFF, 16, 8, 0, 24), 24}});
    PictureFormats formats(&fake.screen);
    PictureScreen* p = &formats.picture;

    struct Case {
        const char* name;
        int length;
        const char* filter;  // null: not found
    };
    // A length of -1 means the name ends at its terminator; otherwise only that many characters
    // count, so "goodness" with 4 is "good". A shorter prefix such as "goo" is no match. Case is
    // ignored, and an alias yields the filter it stands for.
    for (Case c : {Case{"nearest", -1, "nearest"}, Case{"good", 4, "bilinear"}, Case{"BEST", -1, "bilinear"},
                   Case{"Fast", 4, "nearest"}, Case{"goo", 3, nullptr}, Case{"goodness", 4, "bilinear"},
                   Case{"convolution", -1, "convolution"}, Case{"sharp", -1, nullptr}}) {
        CAPTURE(c.name, c.length);
        PictFilter* f = FindPictFilter(p, c.name, c.length);
        REQUIRE((f != nullptr) == (c.filter != nullptr));
        if (f) CHECK(std::strcmp(f->name, c.filter) == 0);
    }
    CHECK(GetFilterId("BEST", -1, false) == 4);
    // The letter t also ends the hex escape; a hex digit in its place would be read as part of it.
    int created = GetFilterId("\xC9t\xC9", -1, true);
    CHECK(GetFilterId("\xE9t\xE9", -1, false) == created);    // Latin-1 capitals fold
    CHECK(GetFilterId("\xD7", -1, false) == -1);              // the multiplication sign is no capital
    CHECK(AddPictFilter(p, "nearest", nullptr, 1, 1) == -1);  // the screen has it already

    // Aliases that end in a cycle do not hang the lookup.
    CHECK(SetPictFilterAlias(p, "fast", "good"));
    CHECK(SetPictFilterAlias(p, "good", "fast"));
    CHECK(FindPictFilter(p, "fast", -1) == nullptr);

    auto fx = [](double v) { return int32_t(v * 65536); };
    struct Conv {
        std::vector<int32_t> params;
        bool ok;
        int width, height;
    };
    std::vector<int32_t> nine(9, fx(1));
    // Parameters are width and height in 16.16 fixed point, then the values. A 3 x 3 kernel needs
    // 2 + 9 = 11 of them, and ten are refused, as is the fractional width 3.5. The size -1 x -1
    // has product 1 and one value, yet is refused for its sign. A 0 x 5 kernel needs no values and
    // passes with one to spare.
    for (Conv c : {Conv{{fx(3), fx(3), 1, 1, 1, 1, 1, 1, 1, 1, 1}, true, 3, 3},
                   Conv{{fx(3.5), fx(3), 1, 1, 1, 1, 1, 1, 1, 1, 1}, false, 0, 0},
                   Conv{{fx(3), fx(3), 1, 1, 1, 1, 1, 1, 1, 1}, false, 0, 0}, Conv{{fx(1), fx(1)}, false, 0, 0},
                   Conv{{fx(-1), fx(-1), 1}, false, 0, 0}, Conv{{fx(0), fx(5), 0}, true, 0, 5}}) {
        // Starting from -1 makes an unwritten result visible, even where the expected width is 0.
        int w = -1, h = -1;
        CHECK(ValidateConvolutionParams(&fake.screen, 5, c.params.data(), int(c.params.size()), &w, &h) == c.ok);
        if (c.ok) CHECK((w == c.width && h == c.height));
    }
}
