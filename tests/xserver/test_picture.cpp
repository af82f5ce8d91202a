// Picture glue: pictures become pixman images and composite like a single pixman composite.
#include "CoreFixture.h"

#include "xserver/ParallelComposite.h"
#include "xserver/Picture.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <random>
#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

namespace {

// The rest of the record stays zero, so the picture has no transform or clip until a test sets
// one. It points into the pixmap, which has to outlive it.
PictureRecord DrawablePicture(PixmapRecord* p, pixman_format_code_t format) {
    PictureRecord r{};
    r.drawable = &p->drawable;
    r.formatCode = format;
    return r;
}

// Fills the row padding as well. The same seed gives the same bytes again, which is how a test
// resets a pixmap between composites.
void Randomise(PixmapRecord* p, uint32_t seed) {
    std::mt19937 rng(seed);
    auto* bytes = static_cast<uint8_t*>(p->pixels);
    for (int i = 0; i < p->stride * p->drawable.height; ++i) bytes[i] = uint8_t(rng());
}

// A pixman image over a copy of the pixmap's bytes.
struct Copy {
    // Taken when the Copy is made, so that has to come after Randomise and before the pixmap is
    // drawn to. The image uses this vector in place, and the destructor drops the image first.
    std::vector<uint32_t> bits;
    pixman_image_t* image;
    Copy(PixmapRecord* p, pixman_format_code_t format)
        : bits(static_cast<uint32_t*>(p->pixels),
               static_cast<uint32_t*>(p->pixels) + p->stride / 4 * p->drawable.height) {
        image = pixman_image_create_bits(format, p->drawable.width, p->drawable.height, bits.data(), p->stride);
    }
    ~Copy() { pixman_image_unref(image); }
    bool Same(PixmapRecord* p) const { return std::memcmp(bits.data(), p->pixels, bits.size() * 4) == 0; }
};

}  // namespace

TEST_CASE("Picture composite gives the bytes of one pixman composite", "[xserver][picture]") {
    CoreScreen core(64, 48);
    PixmapRecord* src = core.NewPixmap(700, 330, 32);
    PixmapRecord* mask = core.NewPixmap(700, 330, 32);
    PixmapRecord* dst = core.NewPixmap(700, 330, 24);
    PictureRecord s = DrawablePicture(src, PIXMAN_a8r8g8b8);
    PictureRecord m = DrawablePicture(mask, PIXMAN_a8r8g8b8);
    PictureRecord d = DrawablePicture(dst, PIXMAN_x8r8g8b8);
    // The drawn area is columns 2 to 681 and rows 4 to 323, so this box cuts it on all four sides.
    Box clipBox{20, 10, 650, 300};
    Region* clip = RegionAlloc(&clipBox, 0);
    d.compositeClip = clip;
    for (pixman_op_t op : {PIXMAN_OP_OVER, PIXMAN_OP_ADD, PIXMAN_OP_SRC, PIXMAN_OP_IN_REVERSE}) {
        for (int threads : {1, 2, 5}) {
            SetCompositeThreadLimit(threads);
            for (bool withMask : {false, true}) {
                Randomise(src, 1);
                Randomise(mask, 2);
                Randomise(dst, 3);
                m.componentAlpha = withMask;
                Copy ref(dst, PIXMAN_x8r8g8b8), sref(src, PIXMAN_a8r8g8b8), mref(mask, PIXMAN_a8r8g8b8);
                pixman_image_set_component_alpha(mref.image, withMask);
                pixman_image_set_clip_region(ref.image, clip);
                pixman_image_composite32(op, sref.image, withMask ? mref.image : nullptr, ref.image, 5, 7, 3, 1, 2, 4,
                                         680, 320);
                PictureComposite(op, &s, withMask ? &m : nullptr, &d, 5, 7, 3, 1, 2, 4, 680, 320);
                INFO("op " << op << " threads " << threads << " mask " << withMask);
                CHECK(ref.Same(dst));
            }
        }
    }
    SetCompositeThreadLimit(0);
    RegionFree(clip);
}

TEST_CASE("Picture properties: transforms, filters, sources and failures", "[xserver][picture]") {
    CoreScreen core(64, 48);
    PixmapRecord* src = core.NewPixmap(40, 30, 32);
    PixmapRecord* dst = core.NewPixmap(60, 50, 32);
    Randomise(src, 4);
    PictureRecord s = DrawablePicture(src, PIXMAN_a8r8g8b8);
    PictureRecord d = DrawablePicture(dst, PIXMAN_a8r8g8b8);
    pixman_transform_t t;
    // 0.7 times 60 columns reaches source x 42, past its 40 columns, so the right edge of the draw
    // also compares what is sampled outside the source.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(0.7), pixman_double_to_fixed(0.6));
    s.transform = &t;
    s.filter = FilterBest;
    int x = 5, y = 6;
    pixman_image_t* image = ImageFromPicture(&s, false, &x, &y, false);
    REQUIRE(image);
    CHECK(x == 0);  // a source's offsets are folded into its transform
    CHECK(y == 0);
    pixman_image_unref(image);

    // The best filter samples like nearest.
    Randomise(dst, 5);
    Copy ref(dst, PIXMAN_a8r8g8b8), sref(src, PIXMAN_a8r8g8b8);
    pixman_image_set_transform(sref.image, &t);
    pixman_image_set_filter(sref.image, PIXMAN_FILTER_NEAREST, nullptr, 0);
    pixman_image_composite32(PIXMAN_OP_OVER, sref.image, nullptr, ref.image, 0, 0, 0, 0, 0, 0, 60, 50);
    PictureComposite(PIXMAN_OP_OVER, &s, nullptr, &d, 0, 0, 0, 0, 0, 0, 60, 50);
    CHECK(ref.Same(dst));

    // A mask that cannot be converted draws nothing.
    Randomise(dst, 6);
    Copy before(dst, PIXMAN_a8r8g8b8);
    // An empty record has neither drawable nor source. SRC would overwrite dst if the mask were
    // just ignored, so unchanged bytes show that nothing was drawn.
    PictureRecord broken{};
    PictureComposite(PIXMAN_OP_SRC, &s, &broken, &d, 0, 0, 0, 0, 0, 0, 60, 50);
    CHECK(before.Same(dst));

    // A solid source.
    SourcePicture solid{};
    solid.kind = SourceSolidFill;
    solid.color = 0x80ff0000;
    PictureRecord fill{};
    fill.source = &solid;
    // Fills only the 2x2 square at (1,1). SRC stores the colour unblended, so the pixel in row 1,
    // column 1 has to hold it exactly.
    PictureComposite(PIXMAN_OP_SRC, &fill, nullptr, &d, 0, 0, 0, 0, 1, 1, 2, 2);
    CHECK(static_cast<uint32_t*>(dst->pixels)[dst->stride / 4 + 1] == 0x80ff0000);
}

TEST_CASE("Triangles and trapezoids through the picture glue", "[xserver][picture]") {
    CoreScreen core(64, 48);
    PixmapRecord* alpha = core.NewPixmap(40, 40, 8);
    PictureRecord a = DrawablePicture(alpha, PIXMAN_a8);
    auto* bits = static_cast<uint8_t*>(alpha->pixels);
    // A fully covered pixel counts 255. The check for 0 below also relies on a new pixmap starting
    // out zeroed.
    auto sum = [&] {
        long n = 0;
        for (int i = 0; i < alpha->stride * 40; ++i) n += bits[i];
        return n;
    };
    // A degenerate triangle (all points on one line) rasterises nothing.
    pixman_triangle_t flat{{pixman_int_to_fixed(2), pixman_int_to_fixed(5)},
                           {pixman_int_to_fixed(30), pixman_int_to_fixed(5)},
                           {pixman_int_to_fixed(12), pixman_int_to_fixed(5)}};
    PictureAddTriangles(&a, 0, 0, 1, &flat);
    CHECK(sum() == 0);
    // The area is (28 * 33 - 6 * 8) / 2 = 438; the limits below allow 8 pixels either way for how
    // the edges are rounded.
    pixman_triangle_t tri{{pixman_int_to_fixed(2), pixman_int_to_fixed(2)},
                          {pixman_int_to_fixed(30), pixman_int_to_fixed(10)},
                          {pixman_int_to_fixed(8), pixman_int_to_fixed(35)}};
    PictureAddTriangles(&a, 0, 0, 1, &tri);
    const long area = sum();
    // The triangle's area (438 pixels) at full coverage.
    CHECK(area > 430 * 255);
    CHECK(area < 446 * 255);

    // Trapezoids composited with and without a mask format cover the same pixels here.
    PixmapRecord* dst = core.NewPixmap(40, 40, 32);
    PictureRecord d = DrawablePicture(dst, PIXMAN_a8r8g8b8);
    // 1 asks for smooth edges. Without a mask format this field decides how the edges are covered,
    // so the first draw can match the one through the 8-bit format.
    d.polyEdge = 1;
    SourcePicture white{};
    white.kind = SourceSolidFill;
    white.color = 0xffffffff;
    PictureRecord src{};
    src.source = &white;
    // Top, bottom, then the left and right edges as lines. At row 15 the edges are at x 7 and 29,
    // so pixel (15,15), checked last, lies well inside.
    pixman_trapezoid_t trap{
        pixman_int_to_fixed(5),
        pixman_int_to_fixed(30),
        {{pixman_int_to_fixed(5), pixman_int_to_fixed(5)}, {pixman_int_to_fixed(10), pixman_int_to_fixed(30)}},
        {{pixman_int_to_fixed(25), pixman_int_to_fixed(5)}, {pixman_int_to_fixed(35), pixman_int_to_fixed(30)}}};
    PictureTrapezoids(PIXMAN_OP_ADD, &src, &d, nullptr, 0, 0, 1, &trap);
    std::vector<uint8_t> noMask(static_cast<uint8_t*>(dst->pixels),
                                static_cast<uint8_t*>(dst->pixels) + dst->stride * 40);
    // ADD builds on what is there, so dst is cleared for the second draw to start like the first.
    std::memset(dst->pixels, 0, size_t(dst->stride) * 40);
    PictFormatRecord a8{};
    // The top byte of a pixman format code holds the bits per pixel; the mask takes it off and
    // leaves the type and channel sizes.
    a8.format = PIXMAN_a8 & 0xffffff;
    a8.depth = 8;
    PictureTrapezoids(PIXMAN_OP_ADD, &src, &d, &a8, 0, 0, 1, &trap);
    CHECK(std::memcmp(noMask.data(), dst->pixels, noMask.size()) == 0);
    CHECK(static_cast<uint32_t*>(dst->pixels)[15 * dst->stride / 4 + 15] == 0xffffffff);
}

TEST_CASE("Glyphs through the glyph cache", "[xserver][picture]") {
    CoreScreen core(64, 48);
    PixmapRecord* glyphPixmap = core.NewPixmap(4, 6, 8);
    std::memset(glyphPixmap->pixels, 0xff, size_t(glyphPixmap->stride) * 6);
    PictureRecord glyphPicture = DrawablePicture(glyphPixmap, PIXMAN_a8);
    RenderGlyphRecord glyph{};
    glyph.info.x = 0;
    // The origin lies 6 rows below the glyph's top, so a pen at y 10 covers rows 4 to 9, and row
    // 5, checked below, is inside. A glyph is 4 wide but moves the pen by 5, leaving a gap of one
    // pixel.
    glyph.info.y = 6;
    glyph.info.xOff = 5;
    glyph.pictures[0] = &glyphPicture;
    PixmapRecord* dst = core.NewPixmap(3200, 20, 32);
    PictureRecord d = DrawablePicture(dst, PIXMAN_a8r8g8b8);
    SourcePicture red{};
    red.kind = SourceSolidFill;
    red.color = 0xffff0000;
    PictureRecord src{};
    src.source = &red;
    // 600 glyphs: more than the stack array holds.
    std::vector<RenderGlyphRecord*> glyphs(600, &glyph);
    // The pen starts at (2,10); with offsets of 0, the second and third lists go on where the one
    // before ended. The last of the 600 glyphs covers x 2 + 599 * 5 = 2997 to 3000, so 3001 has to
    // stay empty. The lengths must add up to the size of the glyph array.
    GlyphListRecord lists[3] = {{2, 10, 200, nullptr}, {0, 0, 200, nullptr}, {0, 0, 200, nullptr}};
    PictureGlyphs(PIXMAN_OP_OVER, &src, &d, nullptr, 0, 0, 3, lists, glyphs.data());
    auto* px = static_cast<uint32_t*>(dst->pixels);
    const int row = 5 * dst->stride / 4;
    CHECK(px[row + 2] == 0xffff0000);
    CHECK(px[row + 2 + 599 * 5 + 3] == 0xffff0000);
    CHECK(px[row + 2 + 599 * 5 + 4] == 0);
    PictureUnrealizeGlyph(core.screen(), &glyph);
    PictFormatRecord a8{};
    a8.format = PIXMAN_a8 & 0xffffff;
    a8.depth = 8;
    // Without clearing, the red left by the first draw would pass the check below even if this
    // draw did nothing.
    std::memset(dst->pixels, 0, size_t(dst->stride) * 20);
    PictureGlyphs(PIXMAN_OP_OVER, &src, &d, &a8, 0, 0, 3, lists, glyphs.data());
    CHECK(px[row + 2] == 0xffff0000);
}
