/*
 * Checks the records behind drawing (screens, visuals, pixmaps and GCs) and the software routines
 * that work on pixel words. GC messages are packed with Bytes as an id, a mask and then the values
 * from the lowest mask bit up, and go to the Handle functions. The tests then read the records
 * directly, which also shows what a refused message left behind. Resource ids from CoreScreen link
 * messages to records, and reference counts show who holds a pixmap or font. The blit, stipple and
 * region cases work on small word arrays whose bit 0 is the leftmost pixel.
 */
#include "CoreFixture.h"
#include "../Truncations.h"

#include "xserver/Font.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Software.h"

#include <catch2/catch.hpp>

#include <cstring>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

TEST_CASE("Screen creation", "[screen]") {
    CoreScreen core(1920, 1080);
    ScreenRecord* s = core.screen();
    // The fixture has already made its screen, and a second one is refused with -1.
    CHECK(NewScreen() == -1);
    // The sizes match 100 pixels to the inch, rounded to the nearest millimetre: 1920 * 0.254 =
    // 487.68 gives 488, and 1080 * 0.254 = 274.32 gives 274.
    CHECK(s->mmWidth == 488);
    CHECK(s->mmHeight == 274);
    CHECK(s->rootDepth == 24);
    CHECK(s->rootVisual == core.visual24());
    REQUIRE(s->defaultStipple);
    CHECK(core.Pixel(&s->defaultStipple->drawable, 15, 15) == 1);
    const PixmapFormat& f24 = PixmapFormats[24];
    CHECK(f24.bitsPerPixel == 32);
    // At 32 bits a pixel fills one 4-byte pad unit, so there is nothing to round up; the
    // logarithms are 0 for pixels and 2 for bytes.
    CHECK(f24.padRoundUp == 0);
    CHECK(f24.log2PixelsPerPadUnit == 0);
    CHECK(f24.log2BytesPerPadUnit == 2);
    CHECK(f24.notPowerOfTwo == 0);
    // At depth 1 a unit holds 32 pixels: add 31, then shift by 5.
    CHECK(PixmapFormats[1].padRoundUp == 31);
    CHECK(PixmapFormats[1].log2PixelsPerPadUnit == 5);
    // Rows are padded to 4 bytes: 5 bytes become 8, and 33 bits need two units, also 8 bytes.
    CHECK(PixmapBytePad(5, 8) == 8);
    CHECK(PixmapBytePad(33, 1) == 8);
}

TEST_CASE("The visual-list message rebuilds depths from runs of equal depth", "[screen]") {
    CoreScreen core;
    ScreenRecord* s = core.screen();
    Visual v[4] = {};
    // The last 24 is separated from the first two by the 32, so it forms a run of its own: three
    // depths, not two.
    const uint16_t depths[] = {24, 24, 32, 24};
    for (int i = 0; i < 4; ++i) {
        v[i].id = 0x50 + i;
        v[i].depth = depths[i];
        v[i].klass = 4;
    }
    // The message is the bare array of visuals, so its length alone tells how many there are.
    REQUIRE(HandleVisualList(reinterpret_cast<const uint8_t*>(v), sizeof v) == Success);
    REQUIRE(s->depthCount == 3);
    CHECK(s->depths[0].depth == 24);
    CHECK(s->depths[0].visualCount == 2);
    CHECK(s->depths[1].depth == 32);
    CHECK(s->depths[2].visualCount == 1);
    CHECK(s->rootVisual == 0x50);
    CHECK(s->gcCache[0] != nullptr);
    // An empty list is valid and leaves the screen without depths.
    CHECK(HandleVisualList(nullptr, 0) == Success);
    CHECK(s->depthCount == 0);
}

TEST_CASE("Visual registrations", "[screen]") {
    // The registrations form one list shared by the process, so entries left from before must go
    // first.
    ClearDepthVisualTypes();
    // Zero masks ask for defaults, with red in the lowest bits.
    AddDepthVisualTypes(24, 0, 8, -1, 0, 0, 0);
    AddDepthVisualTypes(16, 0, 8, -1, 0, 0, 0);
    const DepthVisualTypes* r = PendingDepthVisualTypes();
    REQUIRE(r);
    CHECK(r->redMask == 0x0000ff);
    CHECK(r->greenMask == 0x00ff00);
    CHECK(r->blueMask == 0xff0000);
    REQUIRE(r->next);
    // Depth 16 does not divide by three, and red gets the spare bit: 6 bits for red, then 5 for
    // green and 5 for blue.
    CHECK(r->next->redMask == 0x003f);
    CHECK(r->next->greenMask == 0x07c0);
    CHECK(r->next->blueMask == 0xf800);
    ClearDepthVisualTypes();
    // The class set 0x10 is bit 4 alone, which is class 4, so this registration yields a single
    // visual.
    AddDepthVisualTypes(24, 0x10, 8, 4, 0, 0, 0);
    // No classes at all: the depth is still listed, but without a visual, hence two depths and one
    // visual below.
    AddDepthVisualTypes(8, 0, 8, -1, 0, 0, 0);
    Visual* visuals;
    Depth* depths;
    int nv, nd, root = 0;
    uint32_t def;
    REQUIRE(BuildVisualsAndDepths(&visuals, &depths, &nv, &nd, &root, &def));
    CHECK(nd == 2);
    CHECK(nv == 1);
    CHECK(root == 24);
    CHECK(def == visuals[0].id);
    // 8 bits for each colour give 2^8 = 256 entries.
    CHECK(visuals[0].colormapEntries == 256);
    CHECK(visuals[0].redOffset == 0);
    CHECK(visuals[0].greenOffset == 8);
    // Building uses up the pending registrations, so a second build would not see them again.
    CHECK(PendingDepthVisualTypes() == nullptr);
    // The caller owns the results. The id arrays hang off the depths, so they are freed before the
    // depths array.
    for (int i = 0; i < nd; ++i) std::free(depths[i].visualIds);
    std::free(depths);
    std::free(visuals);
}

TEST_CASE("Pixmap size limits and scratch headers", "[pixmap]") {
    CoreScreen core;
    ScreenRecord* s = core.screen();
    // 32767 is the largest size accepted; at 4 bytes a pixel the stride is 131068, or 0x1fffc.
    PixmapRecord* big = s->procs.newPixmap(s, 32767, 1, 32, 0);
    REQUIRE(big);
    CHECK(big->stride == 0x1fffc);
    s->procs.releasePixmap(big);
    CHECK(s->procs.newPixmap(s, 32768, 1, 32, 0) == nullptr);
    CHECK(s->procs.newPixmap(s, 1, 32768, 8, 0) == nullptr);
    CHECK(s->procs.newPixmap(s, 1, 1, 33, 0) == nullptr);
    CHECK(s->procs.newPixmap(s, -1, 1, 8, 0) == nullptr);

    uint32_t memory[64];
    PixmapRecord* a = AcquireScratchPixmap(s, 8, 8, 32, 32, 32, memory);
    // The first header is still in use, so the second request must get a different one.
    PixmapRecord* b = AcquireScratchPixmap(s, 8, 8, 32, 32, 32, memory);
    REQUIRE(a);
    REQUIRE(b);
    CHECK(a != b);
    CHECK(a->pixels == memory);
    ReturnScratchPixmap(s, a);
    ReturnScratchPixmap(s, b);
    // The screen keeps one spare header. The first one returned takes the place, and the second
    // finds it filled.
    CHECK(s->scratchPixmap == a);

    SECTION("setPixmapHeader changes only what is given") {
        uint32_t before = a->drawable.serialNumber;
        // A zero size, depth or stride means keep the present one, so only the pixel pointer
        // moves. The new serial number tells GCs checked against the old header to validate again.
        SetPixmapHeader(a, 0, 0, 0, 0, 0, memory + 1);
        CHECK(a->pixels == memory + 1);
        CHECK(a->drawable.width == 8);
        CHECK(a->drawable.serialNumber != before);
        // With no usable stride given, it follows from the new width: 13 pixels * 4 bytes = 52.
        SetPixmapHeader(a, 13, 0, 0, 0, -1, nullptr);
        CHECK(a->stride == 52);
    }
}

namespace {

uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

TEST_CASE("GC messages", "[gc]") {
    // Catch2 runs the test case again for each section, so each one starts with a new screen and
    // its own resources.
    CoreScreen core;
    ResourceId gid;
    SECTION("a foreground set at creation becomes the pixel of a later tile") {
        GCRecord* gc = core.NewGC(24, GCForeground, Bytes().u32(0x00ff0000).bytes, &gid);
        REQUIRE(gc);
        Bytes change;
        // The tile of a new GC is a plain pixel, not a pixmap. Switching to tiled fill has to turn
        // it into a real pixmap filled with that colour.
        change.u32(gid).u32(GCFillStyle).u8(FillTiled);
        REQUIRE(HandleChangeGC(change.bytes.data(), uint32_t(change.bytes.size())) == Success);
        REQUIRE_FALSE(TileIsPixel(gc));
        REQUIRE(gc->tile.pixmap);
        CHECK(core.Pixel(&gc->tile.pixmap->drawable, 0, 0) == 0x00ff0000);
    }
    SECTION("values before a bad bit stay applied") {
        GCRecord* gc = core.NewGC(8, 0, {}, &gid);
        Bytes change;
        // Bit 0x800000 lies above the last component. Values are applied from the lowest bit up
        // and not rolled back, so the foreground is already 7 when the bad bit ends the call.
        change.u32(gid).u32(GCForeground | 0x800000).u32(7).u8(0);
        CHECK(HandleChangeGC(change.bytes.data(), uint32_t(change.bytes.size())) == BadValue);
        CHECK(gc->foreground == 7);
    }
    SECTION("a message shorter than its mask announces is refused") {
        GCRecord* gc = core.NewGC(8, 0, {}, &gid);
        Bytes change;
        // The background needs four bytes and only two are there. The foreground before it was
        // complete and stays set.
        change.u32(gid).u32(GCForeground | GCBackground).u32(7).u16(1);
        CHECK(HandleChangeGC(change.bytes.data(), uint32_t(change.bytes.size())) == BadLength);
        CHECK(gc->foreground == 7);
        // Five bytes do not even hold the id and the mask, which take eight.
        CHECK(HandleChangeGC(change.bytes.data(), 5) == BadLength);
        Bytes create;
        // The list announces 40 dashes but brings one; the count has to be checked against the
        // bytes left before it is used.
        create.u32(core.NextId()).u8(8).u32(GCDashList).u16(40).u8(1);
        CHECK(HandleCreateGC(create.bytes.data(), uint32_t(create.bytes.size())) == BadLength);
    }
    SECTION("dash lists") {
        GCRecord* gc = core.NewGC(8, GCDashList, Bytes().u16(3).u8(1).u8(2).u8(3).bytes, &gid);
        REQUIRE(gc);
        // An odd list is kept as sent, not doubled to an even count.
        CHECK(gc->dashCount == 3);
        CHECK(gc->dashList[2] == 3);
        GCValue v;
        v.value = 4;
        REQUIRE(ChangeGCValues(gc, GCDashList, &v) == Success);
        // The pointer form takes one length for all dashes. Length 4 uses the shared default list,
        // so dashList does not always point to memory the GC owns.
        CHECK(gc->dashList == DefaultDashList);
        v.value = 0;
        CHECK(ChangeGCValues(gc, GCDashList, &v) == BadValue);
        Bytes bad;
        // One zero length spoils the whole list, even after a good one.
        bad.u32(gid).u32(GCDashList).u16(2).u8(1).u8(0);
        CHECK(HandleChangeGC(bad.bytes.data(), uint32_t(bad.bytes.size())) == BadValue);
        Bytes empty;
        empty.u32(gid).u32(GCDashList).u16(0);
        CHECK(HandleChangeGC(empty.bytes.data(), uint32_t(empty.bytes.size())) == BadValue);
    }
    SECTION("fonts: a new empty font under the id, released when replaced by 0") {
        GCRecord* gc = core.NewGC(8, GCFont, Bytes().u32(0x777).bytes, &gid);
        REQUIRE(gc);
        REQUIRE(gc->font);
        // One reference belongs to the GC and one to the resource registered under the id.
        CHECK(gc->font->refCount == 2);
        // The change clears gc->font, so keep the pointer. The resource's own reference keeps the
        // font alive for the last check.
        FontRecord* font = gc->font;
        Bytes change;
        change.u32(gid).u32(GCFont).u32(0);
        REQUIRE(HandleChangeGC(change.bytes.data(), uint32_t(change.bytes.size())) == Success);
        CHECK(gc->font == nullptr);
        CHECK(font->refCount == 1);
    }
    SECTION("tiles and stipples are looked up and checked") {
        ResourceId deep, bitmap;
        core.NewPixmap(4, 4, 8, &deep);
        core.NewPixmap(4, 4, 1, &bitmap);
        Bytes create;
        // The pixmap exists, but a stipple must have depth 1, so the error is BadMatch and not
        // BadPixmap.
        create.u32(core.NextId()).u8(8).u32(GCStipple).u32(deep);
        CHECK(HandleCreateGC(create.bytes.data(), uint32_t(create.bytes.size())) == BadMatch);
        Bytes missing;
        // A tile value is a byte, here 0, followed by the pixmap's id. This id is not registered.
        missing.u32(core.NextId()).u8(8).u32(GCTile).u8(0).u32(0x9999);
        CHECK(HandleCreateGC(missing.bytes.data(), uint32_t(missing.bytes.size())) == BadPixmap);
        GCRecord* gc = core.NewGC(8, GCStipple | GCClipMask, Bytes().u32(bitmap).u32(bitmap).bytes, &gid);
        REQUIRE(gc);
        CHECK(gc->stipple->drawable.id == bitmap);
        REQUIRE(gc->clientClip);
        CHECK_FALSE(RegionNotEmpty(gc->clientClip));  // an all-zero bitmap clips everything
    }
    SECTION("freeing an unknown GC succeeds") {
        uint8_t id[4] = {1, 2, 3, 4};
        CHECK(HandleFreeGC(id, 4) == Success);
        CHECK(HandleFreeGC(id, 3) == BadLength);
    }
    SECTION("a box list becomes the client clip") {
        Bytes v;
        // Each box is x1, y1, x2, y2, and no count comes before the list.
        v.u16(1).u16(2).u16(11).u16(12).u16(5).u16(5).u16(6).u16(6);
        GCRecord* gc = core.NewGC(8, GCClipBoxList, v.bytes, &gid);
        REQUIRE(gc);
        REQUIRE(gc->clientClip);
        CHECK(gc->clientClip->extents.x1 == 1);
        CHECK(gc->clientClip->extents.x2 == 11);
        CHECK(RegionBoxCount(gc->clientClip) == 1);  // the inner box merges into the outer one
    }
    SECTION("scratch GCs") {
        ScreenRecord* s = core.screen();
        GCRecord* a = BorrowScratchGC(8, s);
        // The cached GC of this depth is taken, so this call makes a new one. The missing
        // ScratchInUse flag is what tells ReturnScratchGC to delete it.
        GCRecord* b = BorrowScratchGC(8, s);
        REQUIRE(a);
        REQUIRE(b);
        CHECK(a != b);
        CHECK((a->style & GCStyle::ScratchInUse));
        CHECK_FALSE((b->style & GCStyle::ScratchInUse));
        ReturnScratchGC(b);  // deleted
        ReturnScratchGC(a);
        CHECK_FALSE((a->style & GCStyle::ScratchInUse));
    }
    (void)U32;
}

TEST_CASE("GC value checks are the same through the message and the pointer form", "[gc]") {
    CoreScreen core;
    ResourceId id8, id24, idBitmap, idForeign, idForeignBitmap;
    PixmapRecord* deep8 = core.NewPixmap(4, 4, 8, &id8);
    PixmapRecord* deep24 = core.NewPixmap(4, 4, 24, &id24);
    PixmapRecord* bitmap = core.NewPixmap(4, 4, 1, &idBitmap);
    PixmapRecord* foreign = core.NewPixmap(4, 4, 8, &idForeign);
    PixmapRecord* foreignBitmap = core.NewPixmap(4, 4, 1, &idForeignBitmap);
    REQUIRE((deep8 && deep24 && bitmap && foreign && foreignBitmap));
    // Two pixmaps that claim another screen; given back before the fixture frees them.
    ScreenRecord other{};
    // Locals are destroyed in reverse order, so this runs before core is torn down, also when a
    // failed REQUIRE leaves the test by an exception.
    struct OtherScreen {
        PixmapRecord *a, *b;
        ScreenRecord* home;
        ~OtherScreen() { a->drawable.screen = b->drawable.screen = home; }
    } restore{foreign, foreignBitmap, core.screen()};
    foreign->drawable.screen = foreignBitmap->drawable.screen = &other;

    struct Case {
        const char* name;
        uint32_t bit;
        std::vector<uint8_t> packed;  // the message form's value
        GCValue value;                // the pointer form's value
        PixmapRecord* offered;        // kept on success only (a clip mask as a region)
        int error;
    };
    auto ptr = [](void* p) {
        GCValue v;
        v.pointer = p;
        return v;
    };
    auto num = [](uint64_t n) {
        GCValue v;
        v.value = n;
        return v;
    };
    const Case cases[] = {
        {"tile of the GC's depth", GCTile, Bytes().u8(0).u32(id8).bytes, ptr(deep8), deep8, Success},
        {"tile of another depth", GCTile, Bytes().u8(0).u32(id24).bytes, ptr(deep24), deep24, BadMatch},
        {"tile of another screen", GCTile, Bytes().u8(0).u32(idForeign).bytes, ptr(foreign), foreign, BadMatch},
        {"stipple of depth 1", GCStipple, Bytes().u32(idBitmap).bytes, ptr(bitmap), bitmap, Success},
        {"stipple of depth 8", GCStipple, Bytes().u32(id8).bytes, ptr(deep8), deep8, BadMatch},
        {"stipple of another screen", GCStipple, Bytes().u32(idForeignBitmap).bytes, ptr(foreignBitmap), foreignBitmap,
         BadMatch},
        {"clip mask of depth 1", GCClipMask, Bytes().u32(idBitmap).bytes, ptr(bitmap), bitmap, Success},
        {"clip mask of depth 8", GCClipMask, Bytes().u32(id8).bytes, ptr(deep8), deep8, BadMatch},
        {"clip mask of another screen", GCClipMask, Bytes().u32(idForeignBitmap).bytes, ptr(foreignBitmap),
         foreignBitmap, BadMatch},
        {"function 16", GCFunction, {16}, num(16), nullptr, BadValue},
        {"line style 3", GCLineStyle, {3}, num(3), nullptr, BadValue},
        {"cap style 4", GCCapStyle, {4}, num(4), nullptr, BadValue},
        {"join style 3", GCJoinStyle, {3}, num(3), nullptr, BadValue},
        {"fill style 4", GCFillStyle, {4}, num(4), nullptr, BadValue},
        {"fill rule 2", GCFillRule, {2}, num(2), nullptr, BadValue},
        {"subwindow mode 2", GCSubwindowMode, {2}, num(2), nullptr, BadValue},
        {"graphics exposures 2", GCGraphicsExposures, {2}, num(2), nullptr, BadValue},
        {"arc mode 2", GCArcMode, {2}, num(2), nullptr, BadValue},
        {"a zero dash length", GCDashList, Bytes().u16(1).u8(0).bytes, num(0), nullptr, BadValue},
        {"a bit above the arc mode", 0x800000, {0}, num(0), nullptr, BadValue},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        const int32_t refs = c.offered ? c.offered->refCount : 0;
        // An accepted tile or stipple is held by the GC and adds one reference. A clip mask is
        // turned into a region, so its pixmap gains none.
        const int32_t taken = c.error == Success && c.bit != GCClipMask ? 1 : 0;

        const ResourceId created = core.NextId();
        Bytes create;
        create.u32(created).u8(8).u32(c.bit);
        create.bytes.insert(create.bytes.end(), c.packed.begin(), c.packed.end());
        CHECK(HandleCreateGC(create.bytes.data(), uint32_t(create.bytes.size())) == c.error);
        void* found = nullptr;
        // A refused creation must not leave a GC registered under the id the client asked for.
        CHECK((FindResourceByType(&found, created, ResourceTypeGC, nullptr) == Success) == (c.error == Success));
        // Remove the created GC so that its reference is gone before the next form is counted
        // against refs.
        RemoveResource(created, ResourceTypeNone);

        ResourceId gid;
        GCRecord* byMessage = core.NewGC(8, 0, {}, &gid);
        REQUIRE(byMessage);
        Bytes change;
        change.u32(gid).u32(c.bit);
        change.bytes.insert(change.bytes.end(), c.packed.begin(), c.packed.end());
        CHECK(HandleChangeGC(change.bytes.data(), uint32_t(change.bytes.size())) == c.error);
        if (c.offered) CHECK(c.offered->refCount == refs + taken);
        // A refused tile leaves the GC with its first one, the plain pixel.
        CHECK(TileIsPixel(byMessage) == !(c.bit == GCTile && c.error == Success));
        CHECK((byMessage->clientClip != nullptr) == (c.bit == GCClipMask && c.error == Success));
        RemoveResource(gid, ResourceTypeNone);

        // The pointer form runs on a new GC, so nothing the message form set can hide a
        // difference.
        GCRecord* byPointer = core.NewGC(8, 0, {}, &gid);
        REQUIRE(byPointer);
        CHECK(ChangeGCValues(byPointer, c.bit, &c.value) == c.error);
        if (c.offered) CHECK(c.offered->refCount == refs + taken);
        CHECK(TileIsPixel(byPointer) == !(c.bit == GCTile && c.error == Success));
        CHECK((byPointer->clientClip != nullptr) == (c.bit == GCClipMask && c.error == Success));
        RemoveResource(gid, ResourceTypeNone);
        // With the GCs gone the count is back where it began; a refused value that kept a
        // reference would show here.
        if (c.offered) CHECK(c.offered->refCount == refs);
    }
}

TEST_CASE("GC messages cut short are refused", "[gc]") {
    CoreScreen core;
    ResourceId tile, bitmap;
    core.NewPixmap(4, 4, 8, &tile);
    core.NewPixmap(4, 4, 1, &bitmap);
    // A value for every component, lowest bit first.
    Bytes v;
    // All values are valid in themselves, so the only thing wrong with a shortened message is its
    // length.
    v.u8(3).u32(0xff).u32(1).u32(2).u16(3);              // function, plane mask, colours, line width
    v.u8(1).u8(2).u8(1).u8(FillSolid).u8(1);             // line, cap and join styles, fill style and rule
    v.u8(0).u32(tile).u32(bitmap).u16(1).u16(2);         // tile, stipple, tile origin
    v.u32(0x777).u8(1).u8(0).u16(3).u16(4).u32(bitmap);  // font, subwindows, exposures, clip origin and mask
    // The dash list is a count of 2 and the lengths 3 and 1. The arc mode is the last byte, so
    // cutting even one byte leaves a component without its value.
    v.u16(5).u16(2).u8(3).u8(1).u8(1);                   // dash offset and list, arc mode
    const std::vector<uint8_t>& values = v.bytes;
    const ResourceId created = core.NextId();
    Bytes create;
    create.u32(created).u8(8).u32(GCAllComponents);
    create.bytes.insert(create.bytes.end(), values.begin(), values.end());
    ResourceId gid;
    REQUIRE(core.NewGC(8, 0, {}, &gid));
    Bytes change;
    change.u32(gid).u32(GCAllComponents);
    change.bytes.insert(change.bytes.end(), values.begin(), values.end());

    ForEachTruncation(create.bytes, [&](const uint8_t* bytes, uint32_t length) {
        INFO("create of " << length << " bytes");
        CHECK(HandleCreateGC(bytes, length) == BadLength);
        void* found;
        // No shortened creation may register the id; the whole message below uses the same one and
        // has to find it free.
        CHECK(FindResourceByType(&found, created, ResourceTypeGC, nullptr) != Success);
    });
    // Values before the cut may already be applied to this GC, so only the error is checked here.
    ForEachTruncation(change.bytes, [&](const uint8_t* bytes, uint32_t length) {
        INFO("change of " << length << " bytes");
        CHECK(HandleChangeGC(bytes, length) == BadLength);
    });
    ForEachTruncation(Bytes().u32(gid).bytes,
                      [&](const uint8_t* bytes, uint32_t length) { CHECK(HandleFreeGC(bytes, length) == BadLength); });
    // Whole, they are accepted.
    CHECK(HandleCreateGC(create.bytes.data(), uint32_t(create.bytes.size())) == Success);
    CHECK(HandleChangeGC(change.bytes.data(), uint32_t(change.bytes.size())) == Success);
}

TEST_CASE("Software GC validation reduces function, planes and colours", "[software]") {
    CoreScreen core;
    PixmapRecord* p24 = core.NewPixmap(4, 4, 24);
    PixmapRecord* p8 = core.NewPixmap(4, 4, 8);
    PixmapRecord* p16 = core.NewPixmap(4, 4, 16);
    struct Case {
        PixmapRecord* target;
        int function;
        uint32_t planes, fg;
        // A pixel is drawn as (old & fgAnd) ^ fgXor. fgBits is the foreground repeated to fill 32
        // bits, before the plane mask: 0x1ab is 0xabababab at depth 8 and 0x01ab01ab at depth 16.
        uint32_t fgAnd, fgXor, fgBits;
    };
    // Planes 0x00ffffff cover all of depth 24 and count as a full mask, so fgAnd is 0. Planes
    // 0xffff keep the upper half: fgAnd is 0xffff0000 and fgXor 0x123456 & 0xffff = 0x3456. Xor
    // with 0 leaves pixels alone.
    const Case cases[] = {
        {p24, 3, 0xffffffff, 0x123456, 0, 0x123456, 0x123456},
        {p24, 3, 0x00ffffff, 0x123456, 0, 0x123456, 0x123456},
        {p24, 3, 0x0000ffff, 0x123456, 0xffff0000, 0x3456, 0x123456},
        {p8, 3, 0xffffffff, 0x1ab, 0, 0xabababab, 0xabababab},
        {p16, 3, 0xffffffff, 0x1ab, 0, 0x01ab01ab, 0x01ab01ab},
        {p24, 6, 0xffffffff, 0, 0xffffffff, 0, 0},
    };
    for (const Case& c : cases) {
        GCRecord* gc = core.NewGC(c.target->drawable.depth, GCFunction | GCPlaneMask | GCForeground,
                                  Bytes().u8(c.function).u32(c.planes).u32(c.fg).bytes);
        REQUIRE(gc);
        ValidateGCIfNeeded(&c.target->drawable, gc);
        SoftwareGCState* st = SoftwareState(gc);
        REQUIRE(st);
        INFO("function " << c.function << " planes " << c.planes);
        CHECK(st->fgAnd == c.fgAnd);
        CHECK(st->fgXor == c.fgXor);
        CHECK(st->fgBits == c.fgBits);
        // Changing only the line width leaves the state alone.
        SoftwareGCState before = *st;
        GCValue v;
        v.value = 3;
        ChangeGCValues(gc, GCLineWidth, &v);
        ValidateGCIfNeeded(&c.target->drawable, gc);
        CHECK(std::memcmp(&before, st, sizeof before) == 0);
    }
    // 3 | 4 is 7, GXor: with an all-ones foreground, one bits set the pixel and zero bits leave
    // it, as a transparent stipple needs. An opaque one must also write its zeros, so copy stays.
    CHECK(StippleRop(3, 0xffffffff, 0, false) == (3 | 4));
    CHECK(StippleRop(3, 0xffffffff, 0, true) == 3);
}

TEST_CASE("Bit blits touch exactly their bits", "[software]") {
    uint32_t dst[4];
    SECTION("a span inside one unit") {
        uint32_t src[2] = {0xffffffff, 0xffffffff};
        std::memset(dst, 0, sizeof dst);
        // Ten bits from bit 3 on are bits 3 to 12: 0x3ff << 3 = 0x1ff8.
        BlitBits(src, 1, 0, dst, 1, 3, 10, 1, 3, 0xffffffff, 1, false, false);
        CHECK(dst[0] == 0x1ff8u);
    }
    SECTION("copy of 1-bit pixels leaves bits past the end unchanged") {
        uint32_t src[2] = {0x00ffff00, 0};
        std::memset(dst, 0xaa, sizeof dst);
        // The 20 bits from bit 8 are 16 ones and 4 zeros. The ones fill the top half of the first
        // word, and the zeros clear the low four bits of the second.
        BlitBits(src, 2, 8, dst, 2, 16, 20, 1, 3, 0xffffffff, 1, false, false);
        CHECK(dst[0] == 0xffffaaaau);
        CHECK(dst[1] == 0xaaaaaaa0u);
    }
    SECTION("xor under a plane mask changes only masked bits") {
        uint32_t src[2] = {0xffffffff, 0xffffffff};
        dst[0] = dst[1] = 0x12345678;
        BlitBits(src, 2, 0, dst, 2, 0, 64, 1, 6, 0x0000ffff, 32, false, false);
        CHECK(dst[0] == (0x12345678u ^ 0xffffu));
        CHECK(dst[1] == (0x12345678u ^ 0xffffu));
    }
    SECTION("an overlapping move right within a row, done in reverse") {
        uint8_t row[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        uint32_t units[4];
        std::memcpy(units, row, 16);
        // Bytes 3 to 10 go to 5 to 12. Going forward, byte 5 would be changed before it is read as
        // a source, so the row is worked from its right end.
        BlitBits(units, 4, 3 * 8, units, 4, 5 * 8, 8 * 8, 1, 6, 0xffffffff, 8, true, false);  // xor avoids memcpy
        uint8_t expect[16];
        std::memcpy(expect, row, 16);
        for (int i = 0; i < 8; ++i) expect[5 + i] = row[5 + i] ^ row[3 + i];
        uint8_t got[16];
        std::memcpy(got, units, 16);
        CHECK(std::memcmp(got, expect, 16) == 0);
    }
    SECTION("zero width reads and writes nothing") {
        // The null pointers would fault on the first access, so a width of zero has to return
        // before any of the five rows is touched.
        BlitBits(nullptr, 0, 0, nullptr, 0, 0, 0, 5, 3, 0xffffffff, 8, false, false);
    }
}

TEST_CASE("Stipple expansion and plane extraction", "[software]") {
    SECTION("five bits into 8-bit pixels at x = 2") {
        uint32_t src = 0b10110;  // bit 0 is the first pixel's
        uint32_t dst[2] = {0x99999999, 0x99999999};
        // The bits from the lowest up are 0, 1, 1, 0, 1, so the pixels are 22, 11, 11, 22, 11. The
        // first two land in the upper bytes of the first word, the rest in the second.
        ExpandStipple(&src, 1, 0, dst, 2, 16, 8, 40, 1, 0, 0x11111111, 0, 0x22222222);
        CHECK(dst[0] == 0x11229999u);
        CHECK(dst[1] == 0x99112211u);
    }
    SECTION("a transparent background leaves zero bits untouched") {
        uint32_t src = 0;
        uint32_t dst[3] = {5, 6, 7};
        // And with all ones, xor with zero: the background maps each pixel to itself.
        ExpandStipple(&src, 1, 0, dst, 3, 0, 32, 96, 1, 0, 0xffffffff, 0xffffffff, 0);
        CHECK(dst[0] == 5);
        CHECK(dst[2] == 7);
    }
    SECTION("bits past the end of the source storage read as zero") {
        uint32_t src[1] = {0xffffffff};
        uint32_t dst[32] = {};
        // Starting at bit 7, the single source word has 25 bits left, so pixels 0 to 24 get the
        // foreground 1 and 25 to 31 the background 2.
        ExpandStipple(src, 1, 7, dst, 32, 0, 32, 32 * 32, 1, 0, 1, 0, 2);
        CHECK(dst[24] == 1);
        CHECK(dst[25] == 2);
        CHECK(dst[31] == 2);
    }
    SECTION("depths other than 4, 8, 16 and 32 draw nothing") {
        uint32_t src = 0xffffffff, dst = 0x1234;
        // Two bits a pixel is not a supported size; the destination word must come back unchanged.
        ExpandStipple(&src, 1, 0, &dst, 1, 0, 2, 8, 1, 0, 0xffffffff, 0, 0);
        CHECK(dst == 0x1234);
    }
    SECTION("plane 0x80 of 8-bit pixels into a bitmap at bit 30") {
        uint32_t src = 0xff7f80;  // pixels 0x80, 0x7f, 0xff
        uint32_t dst[2] = {0x80000000, 0};
        // The plane gives the bits 1, 0, 1. They go to bits 30 and 31 of the first word, where the
        // old bit 31 is cleared, and bit 0 of the second.
        ExtractPlane(&src, 1, 0, 8, dst, 2, 30, 24, 1, 0, 0xffffffff, 0, 0, 0x80);
        CHECK(dst[0] == 0x40000000u);
        CHECK(dst[1] == 1u);
    }
}

TEST_CASE("Bitmaps become banded regions", "[software]") {
    CoreScreen core;
    ScreenRecord* s = core.screen();
    // The values are the pixel words in storage order, as many to a row as the stride holds: 40
    // pixels need two words, 32 need one.
    auto bitmap = [&](int w, int h, const std::vector<uint32_t>& rows) {
        PixmapRecord* p = s->procs.newPixmap(s, w, h, 1, 0);
        int units = p->stride / 4, i = 0;
        for (uint32_t v : rows) static_cast<uint32_t*>(p->pixels)[(i / units) * units + i % units] = v, ++i;
        return p;
    };
    struct Case {
        const char* name;
        int w, h;
        std::vector<uint32_t> rows;
        std::vector<Box> boxes;
    };
    // Rows with equal runs join into one box, and runs meeting at a word limit join too: bits 30
    // to 33 give 30 to 34. Bits past the width do not count, so a full word 5 pixels wide gives 0
    // to 5.
    const std::vector<Case> cases = {
        {"all zero", 40, 2, {0, 0, 0, 0}, {}},
        {"all set", 40, 3, {0xffffffff, 0xff, 0xffffffff, 0xff, 0xffffffff, 0xff}, {{0, 0, 40, 3}}},
        {"two rows", 32, 2, {0xf, 0xf0}, {{0, 0, 4, 1}, {4, 1, 8, 2}}},
        {"across a word", 64, 1, {0xc0000000, 0x3}, {{30, 0, 34, 1}}},
        {"narrow", 5, 1, {0xffffffff}, {{0, 0, 5, 1}}},
        {"runs in bytes", 32, 1, {0x02 | 0x80 << 8 | 0xff << 16}, {{1, 0, 2, 1}, {15, 0, 24, 1}}},
    };
    for (const Case& c : cases) {
        DYNAMIC_SECTION(c.name) {
            PixmapRecord* p = bitmap(c.w, c.h, c.rows);
            Region* r = BitmapToRegion(p);
            std::vector<Box> got = BoxesOf(r);
            REQUIRE(got.size() == c.boxes.size());
            for (size_t i = 0; i < got.size(); ++i) {
                CHECK(got[i].x1 == c.boxes[i].x1);
                CHECK(got[i].y1 == c.boxes[i].y1);
                CHECK(got[i].x2 == c.boxes[i].x2);
                CHECK(got[i].y2 == c.boxes[i].y2);
            }
            // A region of one box is stored in its extents alone, with no box list behind it.
            if (c.boxes.size() == 1) CHECK(r->data == nullptr);
            RegionFree(r);
            s->procs.releasePixmap(p);
        }
    }
}
