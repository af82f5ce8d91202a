// The picture layer through message 120: pictures, attributes, clips, validation, source fills,
// compositing with operator reduction, fills and glyph sets, on a core screen with the picture
// screen installed as the display layer installs it. Messages are encoded field by field here.
#include "render/GlyphSets.h"
#include "render/PictFormats.h"
#include "render/PictureLayer.h"
#include "render/RenderHandler.h"
#include "xserver/Privates.h"

#include "CoreFixture.h"
#include "RenderBody.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <vector>

using namespace kvlc::render;
using namespace kvlc::xserver;
using kvlc::xserver::test::CoreScreen;
using kvlc::xserver::test::RootId;

namespace {

int ValidateCalls = 0;
void (*SavedValidate)(PictureRecord*, uint32_t) = nullptr;
// Takes the place of the picture screen's validate hook, counts the call and passes it on, so
// validation still does its work. The hook is a plain function pointer and can carry no state,
// hence the two globals.
void CountingValidate(PictureRecord* picture, uint32_t changes) {
    ++ValidateCalls;
    SavedValidate(picture, changes);
}

// The layers must be installed before the hook is read, as the picture screen comes from that
// step. Each new Screen saves the hook again, so SavedValidate belongs to the latest one.
bool PictureLayers(ScreenRecord* screen) {
    if (!InstallPictureLayers(screen)) return false;
    PictureScreen* ps = GetPictureScreen(screen);
    SavedValidate = ps->validatePicture;
    ps->validatePicture = CountingValidate;
    return true;
}

struct Screen : CoreScreen {
    Screen() : CoreScreen(64, 48, PictureLayers) {}
    PictFormatRecord* format(uint32_t code, int depth) {
        return FindPictFormat(GetPictureScreen(screen()), depth, code);
    }
};

// The first byte of a body selects the operation and the result is its status, 0 for success.
uint8_t Send(const Body& body) { return HandleRender(body.data(), uint32_t(body.size())); }

// The lookup's status is dropped: found starts as null, so an unknown id comes back as null, which
// the tests use to show that a picture is gone or was never made.
PictureRecord* Picture(uint32_t id) {
    void* found = nullptr;
    FindResourceByType(&found, id, PictureType, nullptr);
    return static_cast<PictureRecord*>(found);
}

Body CreatePictureBody(uint32_t id, uint32_t drawable, uint32_t code) {
    return Body().u8(6).u32(id).u32(drawable).u32(code);
}

Body SolidBody(uint32_t id, uint32_t argb) { return Body().u8(16).u32(id).u32(argb); }

// A mask id of 0 means no mask. The mask origin is fixed at 0, 0 and sits between the source and
// destination positions.
Body CompositeBody(uint8_t op, uint32_t src, uint32_t mask, uint32_t dst, int sx, int sy, int dx, int dy, int w,
                   int h) {
    return Body().u8(0).u8(op).u32(src).u32(mask).u32(dst).u16(sx).u16(sy).u16(0).u16(0).u16(dx).u16(dy).u16(w).u16(h);
}

// The stride is in bytes, so the row offset is divided by 4 to index 32-bit words; this holds only
// for pixmaps with 32 bits per pixel. With a stride of 160, pixel (3, 2) is word 80 + 3.
uint32_t Pixel32(PixmapRecord* p, int x, int y) { return static_cast<uint32_t*>(p->pixels)[y * p->stride / 4 + x]; }

}  // namespace

TEST_CASE("Picture messages answer the status of their checks", "[render][picture]") {
    Screen core;
    ResourceId pixmap32, pixmap8, bitmap;
    core.NewPixmap(16, 16, 32, &pixmap32);
    core.NewPixmap(16, 16, 8, &pixmap8);
    core.NewPixmap(16, 16, 1, &bitmap);
    REQUIRE(Send(CreatePictureBody(0x1000, pixmap32, PIXMAN_a8r8g8b8)) == 0);
    REQUIRE(Send(SolidBody(0x1001, 0x80ff0000)) == 0);
    REQUIRE(Send(CreatePictureBody(0x1002, RootId, 0x18020888)) == 0);  // x8r8g8b8 of depth 24
    REQUIRE(Send(CreatePictureBody(0x1003, pixmap8, PIXMAN_a8)) == 0);

    // The flags byte goes between the mask and the attribute words and is left out when negative,
    // so a body without small attributes does not carry a stray byte.
    auto change = [](uint32_t id, uint32_t mask, std::vector<uint32_t> words, int flags = -1) {
        Body b;
        b.u8(8).u32(id).u32(mask);
        if (flags >= 0) b.u8(uint32_t(flags));
        for (uint32_t w : words) b.u32(w);
        return b;
    };
    struct Case {
        const char* what;
        Body body;
        uint8_t status;
    };
    // The rows run in order on the same pictures. Id 0x1100 can be reused because each creation
    // with it fails, and the refused changes must leave picture 0x1000 as it was for the checks
    // after the loop. A gradient body has 16 bytes of geometry, then all stop positions, then all
    // colours. A stop takes 4 + 8 bytes, so the 24 bytes here make two stops and 23 make only one,
    // which is too few. Positions are 16.16 fixed point, so 0x10000 is the highest allowed.
    const Case cases[] = {
        {"drawable not found", CreatePictureBody(0x1100, 0x7777, PIXMAN_a8r8g8b8), 9},
        {"format not on the screen", CreatePictureBody(0x1100, pixmap32, 0x20011111), 5},
        {"format of another depth", CreatePictureBody(0x1100, pixmap32, PIXMAN_a8), 5},
        {"free of an unknown id", Body().u8(7).u32(0x5555), 0},
        {"zero attribute mask", change(0x1000, 0, {}), 2},
        {"repeat 4", change(0x1000, CPRepeat, {}, 4 << 5), 2},
        {"alpha map of a window picture", change(0x1000, CPAlphaMap, {0x1002}), 8},
        {"alpha map not found", change(0x1000, CPAlphaMap, {0x4444}), 9},
        {"clip mask of depth 8", change(0x1000, CPClipMask, {uint32_t(pixmap8)}), 8},
        {"clip mask on a solid fill", change(0x1001, CPClipMask, {uint32_t(bitmap)}), 9},
        {"composite onto a solid fill", CompositeBody(3, 0x1000, 0, 0x1001, 0, 0, 0, 0, 1, 1), 9},
        {"fill of 10 + 8 + 4 bytes", Body().u8(2).u8(1).u32(0x1000).u32(0).zeros(12), 16},
        {"traps with no trap", Body().u8(4).u32(0x1000).u16(0).u16(0), 0},
        {"traps cut short", Body().u8(4).u32(0x1000).u16(0).u16(0).zeros(23), 16},
        {"two gradient stops", Body().u8(17).u32(0x1101).zeros(16).u32(0).u32(0x10000).zeros(16), 0},
        {"one stop and change", Body().u8(17).u32(0x1102).zeros(16).u32(0).u32(0x10000).zeros(15), 2},
        {"stop above 1.0", Body().u8(17).u32(0x1103).zeros(16).u32(0).u32(0x10001).zeros(16), 2},
        {"stops going back", Body().u8(17).u32(0x1104).zeros(16).u32(0x8000).u32(0x4000).zeros(16), 2},
        {"glyph set of depth 24", Body().u8(11).u32(0x1105).u32(0x18020888), 8},
        {"glyph set of no format", Body().u8(11).u32(0x1105).u32(0x20011111), 5},
        {"glyph set not found", Body().u8(12).u32(0x9999).u32(1).zeros(12), 7},
    };
    for (const Case& c : cases) {
        // Names the row in the report if its check fails.
        INFO(c.what);
        CHECK(Send(c.body) == c.status);
    }
    // The failed repeat changed nothing; the good one sets repeat and its type.
    PictureRecord* p = Picture(0x1000);
    CHECK(p->repeatType == 0);
    // The repeat type travels in the flags byte from bit 5 upwards. The repeat flag is derived
    // from it: 1 for type 2 here, and 0 again once the type is 0.
    REQUIRE(Send(change(0x1000, CPRepeat, {}, 2 << 5)) == 0);
    CHECK((p->repeat == 1 && p->repeatType == 2));
    REQUIRE(Send(change(0x1000, CPRepeat, {}, 0)) == 0);
    CHECK((p->repeat == 0 && p->repeatType == 0));
    // An alpha map is referenced, and released by id 0.
    REQUIRE(Send(change(0x1000, CPAlphaMap, {0x1003})) == 0);
    // One reference belongs to the resource entry and one to the picture using it as alpha map.
    CHECK(Picture(0x1003)->refCount == 2);
    REQUIRE(Send(change(0x1000, CPAlphaMap, {0})) == 0);
    CHECK(Picture(0x1003)->refCount == 1);
    // Alpha maps never lead back to the picture (the pictures would keep each other).
    CHECK(Send(change(0x1000, CPAlphaMap, {0x1000})) == 8);
    REQUIRE(Send(change(0x1000, CPAlphaMap, {0x1003})) == 0);
    // 0x1003 is already the alpha map of 0x1000, so accepting this would close a ring of two
    // references that freeing the ids could not undo. The count of 1 checked next shows that the
    // refused request took no reference.
    CHECK(Send(change(0x1003, CPAlphaMap, {0x1000})) == 8);
    CHECK(Picture(0x1000)->refCount == 1);
    // The valid gradient from the table exists, while the refused ones left no resource behind.
    CHECK(Picture(0x1101) != nullptr);
    CHECK(Picture(0x1102) == nullptr);
    CHECK(Picture(0x1103) == nullptr);
}

TEST_CASE("Pictures of a drawable carry their screen's picture privates and count on it; source fills do not",
          "[render][picture]") {
    PrivateStorageKey global{}, own{};  // outlive the screen, whose end resets them
    Screen core;
    ScreenRecord* screen = core.screen();
    REQUIRE(RegisterPrivate(&global, PrivatePicture, 8));
    REQUIRE(RegisterScreenSpecificPrivate(screen, &own, PrivatePicture, 24));
    CHECK(own.offset == 8);  // after the global slices
    ResourceId pixmap32;
    core.NewPixmap(8, 8, 32, &pixmap32);
    // Both counts are copied before the pictures are made, so the later checks measure differences
    // and do not depend on what exists already.
    const int32_t onScreen = screen->privates[PrivatePicture].created;
    const int32_t inAll = GetPrivateTypeRecord(PrivatePicture).created;
    REQUIRE(Send(CreatePictureBody(0x1000, pixmap32, PIXMAN_a8r8g8b8)) == 0);
    REQUIRE(Send(SolidBody(0x1001, 0x80ff0000)) == 0);
    // Both pictures count in the overall total, but only the one with a drawable has a screen to
    // count on.
    CHECK(screen->privates[PrivatePicture].created == onScreen + 1);
    CHECK(GetPrivateTypeRecord(PrivatePicture).created == inAll + 2);
    // Every slice lies in the picture's own area, zeroed (a sanitizer build sees a write past it).
    for (PictureRecord* p : {Picture(0x1000), Picture(0x1001)}) {
        REQUIRE(p);
        auto* slice = static_cast<uint8_t*>(PrivateSlice(p->privateArea, &global));
        REQUIRE(slice);
        CHECK(std::vector<uint8_t>(slice, slice + 8) == std::vector<uint8_t>(8, 0));
        std::memset(slice, 0xab, 8);
    }
    auto* own32 = static_cast<uint8_t*>(PrivateSlice(Picture(0x1000)->privateArea, &own));
    CHECK(std::vector<uint8_t>(own32, own32 + 24) == std::vector<uint8_t>(24, 0));
    // Fills the slice to its last byte, so an area allocated too small would be overrun here.
    std::memset(own32, 0xcd, 24);
    REQUIRE(Send(Body().u8(7).u32(0x1000)) == 0);
    REQUIRE(Send(Body().u8(7).u32(0x1001)) == 0);
    CHECK(screen->privates[PrivatePicture].created == onScreen);
    CHECK(GetPrivateTypeRecord(PrivatePicture).created == inAll);
}

TEST_CASE("Filters, transforms and clips of pictures", "[render][picture]") {
    Screen core;
    ResourceId pixmap32;
    PixmapRecord* target = core.NewPixmap(20, 10, 32, &pixmap32);
    REQUIRE(Send(CreatePictureBody(0x1000, pixmap32, PIXMAN_a8r8g8b8)) == 0);
    PictureRecord* p = Picture(0x1000);

    // Filter only: the attribute walk still runs with mask 0; an unknown index means "nearest".
    REQUIRE(Send(Body().u8(8).u32(0x1000).u32(0x1000000).u8(3).u8(0)) == 0);
    CHECK(p->filter == FilterBilinear);  // "good" is an alias of "bilinear"
    REQUIRE(Send(Body().u8(8).u32(0x1000).u32(0x1000000).u8(9).u8(0)) == 0);
    CHECK(p->filter == FilterNearest);
    // Convolution: 3 x 3 with nine values, refused with eight (the result is ignored: unchanged).
    Body conv = Body().u8(8).u32(0x1000).u32(0x1000000).u8(5).u8(11).u32(3 << 16).u32(3 << 16);
    for (int i = 0; i < 9; ++i) conv.u32(0x10000 / 9);
    REQUIRE(Send(conv) == 0);
    CHECK((p->filter == FilterConvolution && p->filterParamCount == 11));
    // The body asks for index 1 with a single parameter. The message still answers 0, so the
    // refusal can only be seen in the filter and the count staying as they were.
    Body shortConv = Body().u8(8).u32(0x1000).u32(0x1000000).u8(1).u8(1).u32(1);
    REQUIRE(Send(shortConv) == 0);
    CHECK((p->filter == FilterConvolution && p->filterParamCount == 11));

    // Transforms: a scale is kept, 2 x identity and the bare id reset it.
    auto transform = [](std::vector<int32_t> m) {
        Body b = Body().u8(10).u32(0x1000);
        for (int32_t v : m) b.u32(uint32_t(v));
        return b;
    };
    REQUIRE(Send(transform({0x20000, 0, 0, 0, 0x10000, 0, 0, 0, 0x10000})) == 0);
    REQUIRE(p->transform);
    CHECK(p->transform->matrix[0][0] == 0x20000);
    // Scaling all nine values alike leaves a projective mapping unchanged, so twice the identity
    // moves nothing and is stored as no transform.
    REQUIRE(Send(transform({0x20000, 0, 0, 0, 0x20000, 0, 0, 0, 0x20000})) == 0);
    CHECK(p->transform == nullptr);
    // Sets a real transform again; without it the reset by the bare id would have nothing to
    // remove.
    REQUIRE(Send(transform({0x20000, 0, 0, 0, 0x10000, 0, 0, 0, 0x10000})) == 0);
    REQUIRE(Send(Body().u8(10).u32(0x1000)) == 0);
    CHECK(p->transform == nullptr);

    // Clips: an empty clip (no boxes) draws nothing; one extra byte removes the clip.
    std::memset(target->pixels, 0, size_t(target->stride) * 10);
    REQUIRE(Send(SolidBody(0x1001, 0xff0000ff)) == 0);
    // With no bytes after the id the clip is present but empty. This differs from having no clip,
    // which the single extra byte asks for further down.
    REQUIRE(Send(Body().u8(9).u32(0x1000)) == 0);
    REQUIRE(Send(CompositeBody(1, 0x1001, 0, 0x1000, 0, 0, 0, 0, 20, 10)) == 0);
    CHECK(Pixel32(target, 5, 5) == 0);
    REQUIRE(Send(Body().u8(9).u32(0x1000).u8(0)) == 0);
    REQUIRE(Send(CompositeBody(1, 0x1001, 0, 0x1000, 0, 0, 0, 0, 20, 10)) == 0);
    CHECK(Pixel32(target, 5, 5) == 0xff0000ff);
    // A box clip moved by the clip origin.
    std::memset(target->pixels, 0, size_t(target->stride) * 10);
    REQUIRE(Send(Body().u8(9).u32(0x1000).u16(0).u16(0).u16(4).u16(4)) == 0);
    // The origin is changed after the boxes were sent, so they must be kept relative to it. The 4
    // x 4 box at 0, 0 then covers x 10 to 13 and y 2 to 5: (13, 5) is its last pixel and (14, 5)
    // lies just outside.
    REQUIRE(Send(Body().u8(8).u32(0x1000).u32(CPClipXOrigin | CPClipYOrigin).u16(10).u16(2)) == 0);
    REQUIRE(Send(CompositeBody(1, 0x1001, 0, 0x1000, 0, 0, 0, 0, 20, 10)) == 0);
    CHECK(Pixel32(target, 10, 2) == 0xff0000ff);
    CHECK(Pixel32(target, 13, 5) == 0xff0000ff);
    CHECK(Pixel32(target, 14, 5) == 0);
    CHECK(Pixel32(target, 0, 0) == 0);
}

TEST_CASE("Validation runs once per change and window pictures die with their window", "[render][picture]") {
    Screen core;
    ResourceId pixmap32;
    core.NewPixmap(8, 8, 32, &pixmap32);
    REQUIRE(Send(CreatePictureBody(0x1000, pixmap32, PIXMAN_a8r8g8b8)) == 0);
    REQUIRE(Send(SolidBody(0x1001, 0xff00ff00)) == 0);
    // The counter is global and may hold calls from earlier tests.
    ValidateCalls = 0;
    REQUIRE(Send(CompositeBody(3, 0x1001, 0, 0x1000, 0, 0, 0, 0, 8, 8)) == 0);
    REQUIRE(Send(CompositeBody(3, 0x1001, 0, 0x1000, 0, 0, 0, 0, 8, 8)) == 0);
    // The first composite settles the destination's pending changes and the second finds none. The
    // solid source adds no call of its own.
    CHECK(ValidateCalls == 1);
    // Changing an attribute makes the picture due for validation again, but the call comes only
    // with the next drawing.
    REQUIRE(Send(Body().u8(8).u32(0x1000).u32(CPSubwindowMode).u8(1 << 3)) == 0);
    REQUIRE(Send(CompositeBody(3, 0x1001, 0, 0x1000, 0, 0, 0, 0, 8, 8)) == 0);
    CHECK(ValidateCalls == 2);

    // A child window's picture with include-inferiors owns its composite clip; back to
    // clip-by-children it uses the window's clip list.
    int error = 0;
    WindowRecord* child = CreateXWindow(0x2000, core.root(), 4, 4, 20, 10, 0, 1, core.visual24(), &error);
    REQUIRE(child);
    // The window must be registered under its id before a message can name it as a drawable.
    REQUIRE(AddResource(0x2000, ResourceTypeWindow, child));
    MapWindow(child);
    REQUIRE(Send(CreatePictureBody(0x1002, 0x2000, 0x18020888)) == 0);
    REQUIRE(Send(Body().u8(8).u32(0x1002).u32(CPSubwindowMode).u8(1 << 3)) == 0);
    PictureRecord* p = Picture(0x1002);
    // Validation is called directly because the clip fields are only brought up to date there; the
    // attribute message alone would leave the old ones.
    ValidatePicture(p);
    CHECK(p->freeCompClip == 1);
    // An owned clip has to be a separate region, since freeing the window's own clip list through
    // the picture would damage the window.
    CHECK(p->compositeClip != &child->clipList);
    REQUIRE(Send(Body().u8(8).u32(0x1002).u32(CPSubwindowMode).u8(0)) == 0);
    ValidatePicture(p);
    CHECK(p->freeCompClip == 0);
    CHECK(p->compositeClip == &child->clipList);
    // Destroying the window frees its picture and its resource entry (ASan checks the rest).
    RemoveResource(0x2000, 0);
    CHECK(Picture(0x1002) == nullptr);
}

TEST_CASE("Operator reduction", "[render][picture]") {
    Screen core;
    ResourceId opaque, alpha;
    core.NewPixmap(10, 10, 24, &opaque);
    core.NewPixmap(10, 10, 32, &alpha);
    REQUIRE(Send(CreatePictureBody(0x1000, opaque, 0x20020888)) == 0);  // x8r8g8b8, depth 24
    REQUIRE(Send(CreatePictureBody(0x1001, alpha, PIXMAN_a8r8g8b8)) == 0);
    PictureRecord* x = Picture(0x1000);
    PictureRecord* a = Picture(0x1001);
    struct Case {
        uint8_t op;
        PictureRecord *source, *mask, *destination;
        int sx;
        uint8_t reduced;
    };
    // Each reduction follows from an alpha known to be 1. Over is source + destination * (1 -
    // source alpha), which leaves the source alone; OutReverse is destination * (1 - source
    // alpha), which leaves 0. With sx = -1 one column lies outside the 10 x 10 source and counts
    // as transparent, so the source is no longer opaque over the whole area.
    const Case cases[] = {
        {3, x, nullptr, a, 0, 1},   // Over from an opaque source inside it: Src
        {3, x, a, a, 0, 3},         // with a mask: stays Over
        {3, x, nullptr, a, -1, 3},  // reaching outside the source: stays Over
        {5, a, nullptr, x, 0, 1},   // In onto an opaque destination: Src
        {8, x, nullptr, a, 0, 0},   // OutReverse from an opaque source: Clear
        {10, x, nullptr, x, 0, 2},  // AtopReverse, both opaque: Dst
        {17, a, nullptr, a, 0, 1},  // disjoint Src: Src
        {34, a, nullptr, a, 0, 2},  // conjoint Dst: Dst
        {12, x, nullptr, x, 0, 12},
    };
    for (const Case& c : cases) {
        INFO("op " << int(c.op) << " sx " << c.sx);
        CHECK(ReduceCompositeOp(c.op, c.source, c.mask, c.destination, int16_t(c.sx), 0, 10, 10) == c.reduced);
    }
    // With a repeat no sample falls outside the source, so the offset of -1 that blocked the
    // reduction above does so no longer.
    x->repeatType = 1;
    CHECK(ReduceCompositeOp(3, x, nullptr, a, -1, 0, 10, 10) == 1);
}

TEST_CASE("Rectangle fills: opaque through the GC, translucent by compositing, alpha maps moved", "[render][picture]") {
    Screen core;
    ResourceId target, alphaPixmap;
    PixmapRecord* dst = core.NewPixmap(16, 16, 32, &target);
    PixmapRecord* alpha = core.NewPixmap(32, 32, 8, &alphaPixmap);
    REQUIRE(Send(CreatePictureBody(0x1000, target, PIXMAN_a8r8g8b8)) == 0);
    // Always fills picture 0x1000 with one rectangle; the colour is packed with 8 bits per
    // channel.
    auto fill = [](uint8_t op, uint32_t argb, int x, int y, int w, int h) {
        return Body()
            .u8(2)
            .u8(op)
            .u32(0x1000)
            .u32(argb)
            .u16(uint32_t(x))
            .u16(uint32_t(y))
            .u16(uint32_t(w))
            .u16(uint32_t(h));
    };
    // A background that is neither 0 nor a fill colour tells untouched pixels from cleared ones.
    // The 3 x 3 fill at (1, 1) ends at (3, 3), so (4, 4) must keep it.
    std::memset(dst->pixels, 0x11, size_t(dst->stride) * 16);
    REQUIRE(Send(fill(3, 0xff204060, 1, 1, 3, 3)) == 0);
    CHECK(Pixel32(dst, 1, 1) == 0xff204060);
    CHECK(Pixel32(dst, 4, 4) == 0x11111111);
    REQUIRE(Send(fill(0, 0xff204060, 1, 1, 1, 1)) == 0);  // Clear fills 0 whatever colour
    CHECK(Pixel32(dst, 1, 1) == 0);
    // Half-covered red (premultiplied, so red stays 0xff) over opaque blue, as pixman composites it.
    std::memset(dst->pixels, 0, size_t(dst->stride) * 16);
    REQUIRE(Send(fill(1, 0xff0000ff, 0, 0, 16, 16)) == 0);
    REQUIRE(Send(fill(3, 0x80ff0000, 2, 2, 4, 4)) == 0);
    // The reference is one opaque blue pixel composited by pixman itself. Alpha 0x80 leaves 0x7f
    // of the blue, red stays 0xff and alpha adds up to 0xff, so the result is 0xffff007f.
    uint32_t expected = 0xff0000ff;
    pixman_image_t* e = pixman_image_create_bits(PIXMAN_a8r8g8b8, 1, 1, &expected, 4);
    pixman_color_t red{0xffff, 0, 0, 0x8080};
    pixman_image_t* s = pixman_image_create_solid_fill(&red);
    pixman_image_composite32(PIXMAN_OP_OVER, s, nullptr, e, 0, 0, 0, 0, 0, 0, 1, 1);
    pixman_image_unref(s);
    pixman_image_unref(e);
    CHECK(Pixel32(dst, 3, 3) == expected);
    CHECK(Pixel32(dst, 6, 6) == 0xff0000ff);

    // A Src fill also fills the alpha map, moved by the alpha origin.
    REQUIRE(Send(CreatePictureBody(0x1001, alphaPixmap, PIXMAN_a8)) == 0);
    // The values follow in the order of their mask bits: the map's id, then the x and y origins.
    REQUIRE(
        Send(Body().u8(8).u32(0x1000).u32(CPAlphaMap | CPAlphaXOrigin | CPAlphaYOrigin).u32(0x1001).u16(10).u16(20)) ==
        0);
    std::memset(alpha->pixels, 0, size_t(alpha->stride) * 32);
    REQUIRE(Send(fill(1, 0x7f000000, 12, 22, 2, 2)) == 0);
    auto* bits = static_cast<uint8_t*>(alpha->pixels);
    // The fill at (12, 22) minus the origin (10, 20) lands at (2, 2) in the alpha map and covers
    // two pixels each way. The map is 32 x 32, so the unmoved place (12, 22) exists too and can be
    // checked to be still 0.
    CHECK(bits[2 * alpha->stride + 2] == 0x7f);
    CHECK(bits[3 * alpha->stride + 3] == 0x7f);
    CHECK(bits[4 * alpha->stride + 4] == 0);
    CHECK(bits[22 * alpha->stride + 12] == 0);
}

TEST_CASE("Glyph uploads share glyphs by digest and draw through the glyph operation", "[render][glyphs]") {
    Screen core;
    ResourceId target;
    PixmapRecord* dst = core.NewPixmap(40, 20, 32, &target);
    REQUIRE(Send(CreatePictureBody(0x1000, target, PIXMAN_a8r8g8b8)) == 0);
    REQUIRE(Send(SolidBody(0x1001, 0xffffffff)) == 0);
    REQUIRE(Send(Body().u8(11).u32(0x3000).u32(PIXMAN_a8)) == 0);
    REQUIRE(Send(Body().u8(11).u32(0x3001).u32(PIXMAN_a8)) == 0);
    // An 8 x 8 a8 glyph, rows of 8 bytes.
    auto upload = [](uint32_t set, uint32_t id, int xOrigin, size_t extra, bool cut = false) {
        Body b = Body().u8(12).u32(set).u32(id).u16(8).u16(8).u16(uint32_t(xOrigin)).u16(8).u16(9).u16(0);
        for (int i = 0; i < 64; ++i) b.u8(uint32_t(i * 4));
        b.zeros(extra);
        if (cut) b.bytes.pop_back();
        return b;
    };
    // The image must be exactly 64 bytes: four more are refused just like one fewer.
    CHECK(Send(upload(0x3000, 7, 0, 4)) == 16);
    CHECK(Send(upload(0x3000, 7, 0, 0, true)) == 16);
    REQUIRE(Send(upload(0x3000, 7, 0, 0)) == 0);
    REQUIRE(Send(upload(0x3001, 9, 0, 0)) == 0);
    void* found = nullptr;
    REQUIRE(FindResourceByType(&found, 0x3000, GlyphSetType, nullptr) == 0);
    RenderGlyphRecord* glyph = FindGlyphInSet(static_cast<GlyphSetRecord*>(found), 7);
    REQUIRE(glyph);
    // Both sets uploaded the same header and image under different ids, so they hold one shared
    // glyph with a reference from each.
    CHECK(glyph->refcount == 2);
    REQUIRE(FindResourceByType(&found, 0x3001, GlyphSetType, nullptr) == 0);
    CHECK(FindGlyphInSet(static_cast<GlyphSetRecord*>(found), 9) == glyph);
    // Another x origin is another glyph.
    REQUIRE(Send(upload(0x3001, 10, 1, 0)) == 0);
    // The last lookup left found at set 0x3001, which holds both ids compared here.
    CHECK(FindGlyphInSet(static_cast<GlyphSetRecord*>(found), 10) != glyph);

    // Two runs of 1-byte ids; id 99 is skipped. White drawn through the glyph over transparent
    // black gives the glyph's alpha ramp in every channel at each pen position.
    std::memset(dst->pixels, 0, size_t(dst->stride) * 20);
    Body glyphs = Body().u8(1).u8(3).u8(0).u32(0x1001).u32(0x1000).u32(0).u32(0x3000).u16(0).u16(0);
    // A run is a count, a move of the pen and the ids, here one byte each because the size field
    // is 0. The moves add up: the second run starts from where the first left the pen, and the
    // unknown id 99 moves it by nothing.
    glyphs.u8(2).u16(2).u16(10).u8(7).u8(99).u8(1).u16(12).u16(0).u8(7);
    REQUIRE(Send(glyphs) == 0);
    // First glyph: origin (2, 10), image at (2, 2); second at pen 2 + 9 + 12 = 23.
    CHECK(Pixel32(dst, 2, 2) == 0);
    CHECK(Pixel32(dst, 3, 2) == 0x04040404);
    // The last glyph byte is 63 * 4 = 252, or 0xfc, and white under that alpha has it in all four
    // channels.
    CHECK(Pixel32(dst, 2 + 7, 2 + 7) == 0xfcfcfcfc);
    CHECK(Pixel32(dst, 23 + 7, 2 + 7) == 0xfcfcfcfc);
    CHECK(Pixel32(dst, 22, 9) == 0);
    // Ids past the end: 16 and nothing drawn.
    std::memset(dst->pixels, 0, size_t(dst->stride) * 20);
    Body cut = Body().u8(1).u8(3).u8(1).u32(0x1001).u32(0x1000).u32(0).u32(0x3000).u16(0).u16(0);
    // The size field is now 1, so ids take two bytes. The run announces three but carries two.
    // Pixel (9, 9) would show 0xfc if the complete ids had been drawn before the error was found.
    cut.u8(3).u16(2).u16(10).u16(7).u16(7);
    CHECK(Send(cut) == 16);
    CHECK(Pixel32(dst, 9, 9) == 0);
    // A switch to a set that does not exist.
    Body bad = Body().u8(1).u8(3).u8(0).u32(0x1001).u32(0x1000).u32(0).u32(0x3000).u16(0).u16(0);
    // A count of 255 is no run but a switch of glyph set, followed by the new set's id.
    bad.u8(255).u32(0x3999).u8(1).u16(0).u16(0).u8(7);
    CHECK(Send(bad) == 7);
    // Freeing both sets frees the glyphs and the class's table.
    REQUIRE(Send(Body().u8(13).u32(0x3000)) == 0);
    REQUIRE(Send(Body().u8(13).u32(0x3001)) == 0);
    CHECK(GlobalGlyphTable(GlyphDepthClass(8))->table == nullptr);
}

TEST_CASE("Added triangles rasterise as pixman adds them", "[render][picture]") {
    Screen core;
    ResourceId alpha;
    PixmapRecord* pixmap = core.NewPixmap(40, 30, 8, &alpha);
    REQUIRE(Send(CreatePictureBody(0x1000, alpha, PIXMAN_a8)) == 0);
    // The buffer uses the pixmap's stride so that both layouts agree byte for byte. Nothing clears
    // the pixmap here, so the comparison also relies on a new one starting at zero.
    std::vector<uint8_t> expected(size_t(pixmap->stride) * 30, 0);
    pixman_image_t* reference = pixman_image_create_bits(PIXMAN_a8, 40, 30,
                                                         reinterpret_cast<uint32_t*>(expected.data()), pixmap->stride);
    // Triangles of every vertex order, thin ones, one degenerate, and one reaching outside.
    const double points[][6] = {{2, 2, 30, 10, 8, 25},
                                {30, 10, 2, 2, 8, 25},
                                {8.5, 25.25, 30, 10, 2, 2},
                                {1, 1, 39, 2, 1, 3},
                                {5, 5, 20, 5, 12, 5},
                                {35.75, 3.5, 45, 28, 20.125, 33},
                                {10.3, 12.7, 10.9, 28.1, 11.2, 14.4}};
    Body body = Body().u8(5).u32(0x1000);
    std::vector<pixman_triangle_t> triangles;
    for (const auto& p : points) {
        pixman_triangle_t t{{pixman_double_to_fixed(p[0]), pixman_double_to_fixed(p[1])},
                            {pixman_double_to_fixed(p[2]), pixman_double_to_fixed(p[3])},
                            {pixman_double_to_fixed(p[4]), pixman_double_to_fixed(p[5])}};
        triangles.push_back(t);
        // The message carries the very fixed-point values given to pixman, so fractions such as
        // 10.3 are rounded only once and alike on both sides.
        for (pixman_fixed_t v : {t.p1.x, t.p1.y, t.p2.x, t.p2.y, t.p3.x, t.p3.y}) body.u32(uint32_t(v));
    }
    pixman_add_triangles(reference, 0, 0, int(triangles.size()), triangles.data());
    // The image only borrowed the vector's memory, so the drawn bytes are still there for the
    // comparison.
    pixman_image_unref(reference);
    REQUIRE(Send(body) == 0);
    CHECK(std::memcmp(expected.data(), pixmap->pixels, expected.size()) == 0);
    // Without triangles the picture is only validated.
    CHECK(Send(Body().u8(5).u32(0x1000)) == 0);
    // A triangle is six 32-bit values, 24 bytes, so 23 is an incomplete one and is refused.
    CHECK(Send(Body().u8(5).u32(0x1000).zeros(23)) == 16);
}
