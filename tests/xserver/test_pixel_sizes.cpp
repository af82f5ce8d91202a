// Lines, points, segments, arcs and filled arcs on 8- and 16-bit pixels give the pixels of the same
// drawing on 32-bit pixels, masked to the depth (the Xvfb comparisons cover 32-bit pixels only).
#include "CoreFixture.h"

#include "xserver/Software.h"

#include <catch2/catch.hpp>

#include <random>
#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

namespace {

constexpr int W = 97, H = 71;

struct Drawing {
    int function;   // GXcopy or GXxor
    int lineStyle;  // solid, on-off dash, double dash
    int arcMode;    // chord or pie slice
    uint32_t seed;
};

// Draws the same random shapes on a fresh pixmap of the depth and reads its pixels back.
std::vector<uint32_t> Draw(CoreScreen& core, int depth, const Drawing& d) {
    PixmapRecord* p = core.NewPixmap(W, H, depth);
    REQUIRE(p);
    GCRecord* gc = core.NewGC(depth, 0, {});
    const uint32_t mask = depth == 24 ? 0xffffffu : (1u << depth) - 1;
    GCValue v[6];
    v[0].value = 3;  // clear with a plain copy first
    v[1].value = 0x5a3c96 & mask;
    v[2].value = 0x2b81d4 & mask;
    ChangeGCValues(gc, GCFunction | GCForeground | GCBackground, v);
    ValidateGCForDrawable(&p->drawable, gc);
    kvlc::xserver::XRectangle all{0, 0, W, H};
    gc->ops->polyFillRectangle(&p->drawable, gc, 1, &all);
    v[0].value = uint32_t(d.function);
    v[1].value = 0xc4e21f & mask;
    v[2].value = uint32_t(d.lineStyle);
    v[3].value = uint32_t(d.arcMode);
    ChangeGCValues(gc, GCFunction | GCForeground, v);
    ChangeGCValues(gc, GCLineStyle, v + 2);
    ChangeGCValues(gc, GCArcMode, v + 3);
    ValidateGCForDrawable(&p->drawable, gc);

    std::mt19937 rng(d.seed);
    auto coord = [&](int lo, int hi) { return int16_t(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    std::vector<Point16> points;
    for (int i = 0; i < 40; ++i) points.push_back({coord(-10, W + 10), coord(-10, H + 10)});
    std::vector<Segment16> segments;
    for (int i = 0; i < 60; ++i) {
        const int16_t x = coord(-5, W + 5), y = coord(-5, H + 5);
        // Horizontal, vertical and sloped, some leaving the pixmap.
        const int kind = i % 3;
        segments.push_back(
            {x, y, int16_t(kind == 1 ? x : coord(-20, W + 20)), int16_t(kind == 0 ? y : coord(-20, H + 20))});
    }
    std::vector<Arc16> arcs;
    for (int i = 0; i < 12; ++i)
        arcs.push_back({coord(-20, W - 10), coord(-20, H - 10), uint16_t(coord(1, 60)), uint16_t(coord(1, 60)),
                        int16_t(coord(0, 360) * 64), int16_t(coord(i % 2 ? 30 : 360, 360) * 64)});
    gc->ops->polyLine(&p->drawable, gc, 0, int(points.size()), points.data());
    gc->ops->polySegment(&p->drawable, gc, int(segments.size()), segments.data());
    gc->ops->polyPoint(&p->drawable, gc, 0, int(points.size()), points.data());
    gc->ops->polyFillArc(&p->drawable, gc, int(arcs.size()), arcs.data());
    // Zero-width arcs over the fills, some whole circles inside the pixmap.
    for (int i = 0; i < 6; ++i)
        arcs.push_back({coord(0, 30), coord(0, 10), uint16_t(20 + i * 7), uint16_t(20 + i * 7), 0, 360 * 64});
    gc->ops->polyArc(&p->drawable, gc, int(arcs.size()), arcs.data());

    std::vector<uint32_t> pixels;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) pixels.push_back(core.Pixel(&p->drawable, x, y) & mask);
    return pixels;
}

}  // namespace

TEST_CASE("Drawing on 8- and 16-bit pixels matches 32-bit pixels", "[xserver][lines][arcs]") {
    CoreScreen core(64, 48);
    const Drawing drawings[] = {{3, 0, 1, 1}, {6, 0, 0, 2}, {3, 1, 1, 3}, {6, 2, 1, 4}, {3, 2, 0, 5}};
    for (const Drawing& d : drawings) {
        INFO("function " << d.function << " line style " << d.lineStyle << " arc mode " << d.arcMode);
        const std::vector<uint32_t> wide = Draw(core, 24, d);
        for (int depth : {8, 16}) {
            INFO("depth " << depth);
            const uint32_t mask = (1u << depth) - 1;
            const std::vector<uint32_t> narrow = Draw(core, depth, d);
            int differ = 0;
            for (size_t i = 0; i < wide.size(); ++i) differ += (wide[i] & mask) != narrow[i];
            CHECK(differ == 0);
        }
    }
}
