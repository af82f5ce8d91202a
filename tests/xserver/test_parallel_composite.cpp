/*
 * Checks that a composite split into strips of rows for several threads writes the same bytes as
 * one pixman call. The split is tested on its numbers alone; the pixel tests then draw the same
 * request both ways onto two destinations filled from one seed and compare the buffers. The thread
 * limit is shared state: it is set before the parallel call and put to 0 at the end of a test.
 */
#include "xserver/ParallelComposite.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <random>
#include <vector>

using namespace kvlc::xserver;

TEST_CASE("Parallel composite splits only large non-copy boxes", "[xserver][composite]") {
    struct Case {
        pixman_op_t op;
        int w, h, threads, rows, strips;
    };
    // At most one strip per thread and per 32768 pixels, whole rows, the last strip the rest.
    const Case cases[] = {
        {PIXMAN_OP_OVER, 512, 256, 8, 256, 1},   {PIXMAN_OP_OVER, 513, 256, 8, 64, 4},
        {PIXMAN_OP_OVER, 20000, 100, 8, 13, 8},  {PIXMAN_OP_OVER, 20000, 101, 8, 13, 8},
        {PIXMAN_OP_SRC, 4000, 4000, 8, 4000, 1}, {PIXMAN_OP_OVER, 4000, 4000, 1, 4000, 1},
        {PIXMAN_OP_ADD, 16384, 9, 2, 5, 2},      {PIXMAN_OP_ADD, 16385, 9, 2, 5, 2},
        {PIXMAN_OP_OVER, 1920, 1080, 4, 270, 4}, {PIXMAN_OP_OVER, 1920, 1080, 3, 360, 3},
        {PIXMAN_OP_OVER, 1920, 1080, 7, 155, 7}, {PIXMAN_OP_OVER, 100000, 3, 8, 1, 3},
    };
    for (const Case& c : cases) {
        INFO(c.w << "x" << c.h << " op " << c.op << " threads " << c.threads);
        const CompositeSplit s = PlanCompositeSplit(c.op, c.w, c.h, c.threads);
        CHECK(s.rowsPerStrip == c.rows);
        CHECK(s.stripCount == c.strips);
    }
}

namespace {

struct Image {
    int w, h;
    std::vector<uint32_t> bits;
    pixman_image_t* image;
    Image(int w_, int h_, pixman_format_code_t format, uint32_t seed) : w(w_), h(h_), bits(size_t(w_) * h_) {
        std::mt19937 rng(seed);
        for (auto& b : bits) b = rng();
        // pixman uses the bits in place and does not own them, so the vector must not be resized
        // while the image lives. The destructor drops the image first.
        image = pixman_image_create_bits(format, w, h, bits.data(), w * 4);
    }
    ~Image() { pixman_image_unref(image); }
};

}  // namespace

TEST_CASE("Parallel composite gives the bytes of one pixman composite", "[xserver][composite]") {
    const pixman_op_t ops[] = {PIXMAN_OP_OVER, PIXMAN_OP_ADD, PIXMAN_OP_IN, PIXMAN_OP_SRC};
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{600, 300}, {513, 256}, {17000, 9}, {1000, 200}};
    for (int threads : {1, 2, 3, 8}) {
        SetCompositeThreadLimit(threads);
        for (const Size& sz : sizes) {
            for (pixman_op_t op : ops) {
                for (bool withMask : {false, true}) {
                    Image src(sz.w + 5, sz.h + 3, PIXMAN_a8r8g8b8, 1);
                    Image mask(sz.w + 2, sz.h + 2, PIXMAN_a8r8g8b8, 2);
                    Image a(sz.w + 4, sz.h + 4, PIXMAN_x8r8g8b8, 3);
                    Image b(sz.w + 4, sz.h + 4, PIXMAN_x8r8g8b8, 3);
                    if (withMask) pixman_image_set_component_alpha(mask.image, 1);
                    pixman_image_t* m = withMask ? mask.image : nullptr;
                    // The offsets leave a border of the destination undrawn: 2 columns on each
                    // side, 1 row above and 3 below. The compare covers the whole buffer, so a
                    // write into the border fails too.
                    pixman_image_composite32(op, src.image, m, a.image, 3, 1, 1, 2, 2, 1, sz.w, sz.h);
                    CompositeImagesParallel(op, src.image, m, b.image, 3, 1, 1, 2, 2, 1, sz.w, sz.h);
                    INFO(sz.w << "x" << sz.h << " op " << op << " mask " << withMask << " threads " << threads);
                    REQUIRE(std::memcmp(a.bits.data(), b.bits.data(), a.bits.size() * 4) == 0);
                }
            }
        }
    }
    SetCompositeThreadLimit(0);
}

TEST_CASE("Parallel composite follows transforms and clips like pixman", "[xserver][composite]") {
    Image src(300, 300, PIXMAN_a8r8g8b8, 7);
    Image a(900, 400, PIXMAN_a8r8g8b8, 8), b(900, 400, PIXMAN_a8r8g8b8, 8);
    pixman_transform_t t;
    // The scale maps destination to source, so 900 columns reach source x 360, past its width of
    // 300, and the reflection comes into play.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(0.4), pixman_double_to_fixed(0.7));
    pixman_image_set_transform(src.image, &t);
    pixman_image_set_filter(src.image, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    pixman_image_set_repeat(src.image, PIXMAN_REPEAT_REFLECT);
    pixman_region32_t clip;
    // Corners, not sizes. With four strips of 100 rows, the first box is cut at row 100 and the
    // second at row 300.
    pixman_box32_t boxes[2] = {{10, 10, 700, 200}, {50, 250, 890, 390}};
    pixman_region32_init_rects(&clip, boxes, 2);
    pixman_image_set_clip_region32(a.image, &clip);
    pixman_image_set_clip_region32(b.image, &clip);
    SetCompositeThreadLimit(4);
    pixman_image_composite32(PIXMAN_OP_OVER, src.image, nullptr, a.image, 0, 0, 0, 0, 0, 0, 900, 400);
    CompositeImagesParallel(PIXMAN_OP_OVER, src.image, nullptr, b.image, 0, 0, 0, 0, 0, 0, 900, 400);
    SetCompositeThreadLimit(0);
    pixman_region32_fini(&clip);
    CHECK(std::memcmp(a.bits.data(), b.bits.data(), a.bits.size() * 4) == 0);
}
