// Drawing on our core and on Xvfb must give the same pixels.
#include "DrawingScene.h"

#include <catch2/catch.hpp>

#include <random>

using namespace kvlc::xserver::test;

namespace {

// Sends the same requests to our core and to Xvfb, so a test differs only in who draws.
struct Pair {
    std::unique_ptr<DrawingScene> ours, xvfb;
    std::string error;
    Pair() : ours(NewCoreScene()), xvfb(NewXvfbScene(&error)) {}
    int NewPixmap(int w, int h, int depth) {
        int a = ours->NewPixmap(w, h, depth), b = xvfb->NewPixmap(w, h, depth);
        // One number names the pixmap on both sides from here on, which works only while both hand
        // out the same ids. Creating a pixmap on one side alone would break this.
        REQUIRE(a == b);
        return a;
    }
    void PutImage(int p, const GCSetup& gc, int format, int x, int y, int w, int h, int leftPad,
                  const std::vector<uint8_t>& data) {
        ours->PutImage(p, gc, format, x, y, w, h, leftPad, data);
        xvfb->PutImage(p, gc, format, x, y, w, h, leftPad, data);
    }
    void Fill(int p, const GCSetup& gc, const std::vector<Rect>& rects) {
        ours->FillRectangles(p, gc, rects);
        xvfb->FillRectangles(p, gc, rects);
    }
    void Compare(const std::string& name, int p, int w, int h, int depth) {
        std::string message;
        bool same = SameImages(name, ours->Read(p), xvfb->Read(p), w, h, depth, &message);
        // INFO comes before REQUIRE so that the message is in scope when the check fails.
        INFO(message);
        REQUIRE(same);
    }
};

// Shifting a 32-bit value by 32 is undefined, so depth 32 takes the first branch. Depth 24 gives
// 0xffffff and depth 1 gives 1.
uint32_t DepthMask(int depth) { return depth >= 32 ? 0xffffffffu : (1u << depth) - 1; }

// Takes the low 8 bits of successive mt19937 outputs. The standard fixes that sequence, so a given
// seed produces the same bytes on every platform.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// A pixmap of random content on both servers.
int RandomPixmap(Pair& s, std::mt19937& rng, int w, int h, int depth) {
    int p = s.NewPixmap(w, h, depth);
    GCSetup copy;
    // Format 2 is ZPixmap, whose data holds whole pixels, so one request fills all planes of the
    // pixmap.
    s.PutImage(p, copy, 2, 0, 0, w, h, 0, RandomBytes(rng, ImageBytes(2, depth, w, h, 0)));
    return p;
}

// For w = 61 the left edge falls between -5 and 65 and the width between 1 and 30, so some
// rectangles cross an edge and some miss the pixmap. The remainder is cast to int before 5 is
// subtracted, or a small value would wrap as unsigned. Both w and h must be at least 2, since w /
// 2 and h / 2 are divisors.
std::vector<Rect> RandomRects(std::mt19937& rng, int n, int w, int h) {
    std::vector<Rect> r;
    for (int i = 0; i < n; ++i)
        r.push_back({int16_t(int(rng() % (w + 10)) - 5), int16_t(int(rng() % (h + 10)) - 5),
                     uint16_t(1 + rng() % (w / 2)), uint16_t(1 + rng() % (h / 2))});
    return r;
}

}  // namespace

TEST_CASE("Fills match Xvfb for every style, raster function and plane mask", "[reference]") {
    REFERENCE_OR_SKIP();
    Pair s;
    REQUIRE(s.xvfb != nullptr);
    const int W = 61, H = 37;
    for (int depth : {24, 8, 1}) {
        // Seeding by depth keeps the cases of one depth the same whatever the other depths draw.
        std::mt19937 rng(depth);
        const uint32_t mask = DepthMask(depth);
        // Tiles have the depth of the destination while stipples are bitmaps. The widths differ in
        // how they meet a 32-bit word: 16 repeats evenly in it, 5 and 7 do not, and 33 is wider
        // than one.
        int tiles[] = {RandomPixmap(s, rng, 5, 3, depth), RandomPixmap(s, rng, 16, 4, depth)};
        int stipples[] = {RandomPixmap(s, rng, 7, 5, 1), RandomPixmap(s, rng, 16, 3, 1),
                          RandomPixmap(s, rng, 33, 2, 1)};
        // The four X fill styles in protocol order: solid, tiled, stippled and opaque stippled.
        for (int style = 0; style < 4; ++style) {
            for (int function = 0; function < 16; ++function) {
                for (uint32_t planes : {0xffffffffu, 0x00f0f0f0u | 0x5u}) {
                    GCSetup gc;
                    gc.function = function;
                    // The second mask is 0xf0f0f5, which becomes 0xf5 at depth 8 and 1 at depth 1,
                    // where it equals the full mask.
                    gc.planeMask = planes & mask;
                    gc.foreground = rng() & mask;
                    gc.background = rng() & mask;
                    gc.fillStyle = style;
                    gc.tile = tiles[rng() % 2];
                    gc.stipple = stipples[rng() % 3];
                    gc.tileOriginX = int(rng() % 11) - 5;
                    gc.tileOriginY = int(rng() % 11) - 5;
                    // Functions 0, 3, 6, 9, 12 and 15 are drawn through a clip list, which
                    // includes plain copy (3) and xor (6).
                    if (function % 3 == 0) {
                        gc.clip = RandomRects(rng, 3, W, H);
                        gc.clipOriginX = int(rng() % 7) - 3;
                        gc.clipOriginY = int(rng() % 7) - 3;
                    }
                    // A fresh destination per case keeps one case's pixels out of the next
                    // comparison.
                    int dst = RandomPixmap(s, rng, W, H, depth);
                    s.Fill(dst, gc, RandomRects(rng, 4, W, H));
                    char name[64];
                    std::snprintf(name, sizeof name, "fill-d%d-s%d-f%d-p%x", depth, style, function, gc.planeMask);
                    s.Compare(name, dst, W, H, depth);
                }
            }
        }
    }
}

TEST_CASE("Copies match Xvfb, with the same graphics exposures", "[reference]") {
    REFERENCE_OR_SKIP();
    Pair s;
    REQUIRE(s.xvfb != nullptr);
    const int W = 53, H = 41;
    for (int depth : {24, 8, 1}) {
        std::mt19937 rng(100 + depth);
        const uint32_t mask = DepthMask(depth);
        for (int round = 0; round < 48; ++round) {
            GCSetup gc;
            gc.function = round % 3 == 0 ? int(rng() % 16) : 3;
            gc.planeMask = round % 4 == 1 ? rng() & mask : mask;
            gc.graphicsExposures = round % 5 != 4;
            if (round % 6 == 2) {
                gc.clip = RandomRects(rng, 2, W, H);
            }
            int dst = RandomPixmap(s, rng, W, H, depth);
            // Even rounds copy inside one pixmap, odd rounds from a second, smaller one.
            bool within = round % 2 == 0;
            int src = within ? dst : RandomPixmap(s, rng, W - 7, H - 5, depth);
            // Overlapping moves in every direction; sources partly outside their pixmap.
            int sx = int(rng() % (W + 10)) - 8, sy = int(rng() % (H + 10)) - 8;
            // Within one pixmap the destination lies at most 4 pixels from the source on either
            // axis, so larger areas overlap themselves and the copy must not read pixels it has
            // already overwritten.
            int dx = within ? sx + int(rng() % 9) - 4 : int(rng() % W) - 5;
            int dy = within ? sy + int(rng() % 9) - 4 : int(rng() % H) - 5;
            int w = 1 + int(rng() % W), h = 1 + int(rng() % H);
            auto ea = s.ours->CopyArea(src, dst, gc, sx, sy, w, h, dx, dy);
            auto eb = s.xvfb->CopyArea(src, dst, gc, sx, sy, w, h, dx, dy);
            char name[64];
            std::snprintf(name, sizeof name, "copy-d%d-r%d", depth, round);
            s.Compare(name, dst, W, H, depth);
            INFO(name << ": exposures " << ea.size() << " ours, " << eb.size() << " Xvfb");
            // The exposed areas are the part of the destination whose source pixels were
            // unavailable. CHECK lets the remaining rounds run, while a pixel difference stops the
            // test in Compare.
            CHECK(SameArea(ea, eb));
        }
    }
}

TEST_CASE("Put image matches Xvfb in all three formats", "[reference]") {
    REFERENCE_OR_SKIP();
    Pair s;
    REQUIRE(s.xvfb != nullptr);
    const int W = 45, H = 29;
    for (int depth : {24, 8, 1}) {
        std::mt19937 rng(200 + depth);
        const uint32_t mask = DepthMask(depth);
        // The formats are XYBitmap (0), XYPixmap (1) and ZPixmap (2). The first draws its set bits
        // in the foreground and its clear bits in the background, which is why the GC gets random
        // colours.
        for (int format = 0; format < 3; ++format) {
            for (int round = 0; round < 8; ++round) {
                GCSetup gc;
                gc.function = round < 4 ? 3 : int(rng() % 16);
                gc.planeMask = round % 2 ? rng() & mask : mask;
                gc.foreground = rng() & mask;
                gc.background = rng() & mask;
                if (round == 5) {
                    gc.clip = RandomRects(rng, 3, W, H);
                }
                // The protocol requires a left pad of 0 for ZPixmap. The other two formats skip 0
                // to 31 bits at the start of a row, and ImageBytes gets the pad too, so that the
                // data covers them.
                int leftPad = format == 2 ? 0 : int(rng() % 32);
                // The width reaches 50 on a pixmap of 45 and x starts at -10, so images are cut at
                // the left and at the right.
                int w = 1 + int(rng() % (W + 5)), h = 1 + int(rng() % H);
                int x = int(rng() % W) - 10, y = int(rng() % H) - 6;
                int dst = RandomPixmap(s, rng, W, H, depth);
                s.PutImage(dst, gc, format, x, y, w, h, leftPad,
                           RandomBytes(rng, ImageBytes(format, depth, w, h, leftPad)));
                char name[64];
                std::snprintf(name, sizeof name, "put-d%d-f%d-r%d", depth, format, round);
                s.Compare(name, dst, W, H, depth);
            }
        }
    }
}

TEST_CASE("Copy plane matches Xvfb between bitmaps and deep pixmaps", "[reference]") {
    REFERENCE_OR_SKIP();
    Pair s;
    REQUIRE(s.xvfb != nullptr);
    const int W = 47, H = 31;
    std::mt19937 rng(300);
    struct Case {
        int srcDepth, dstDepth;
        uint32_t plane;
    };
    // Unlike CopyArea, CopyPlane allows the two depths to differ. The plane has to be a single bit
    // inside the source depth: 0x800 is bit 11 and 0x40000 is bit 18 of a 24-bit source.
    for (Case c : {Case{8, 8, 0x10}, Case{24, 24, 0x800}, Case{8, 1, 0x80}, Case{24, 1, 0x1}, Case{1, 8, 1},
                   Case{1, 24, 1}, Case{1, 1, 1}, Case{24, 8, 0x40000}}) {
        for (int round = 0; round < 6; ++round) {
            GCSetup gc;
            uint32_t mask = DepthMask(c.dstDepth);
            gc.function = round < 3 ? 3 : int(rng() % 16);
            gc.foreground = rng() & mask;
            gc.background = rng() & mask;
            gc.planeMask = round == 4 ? rng() & mask : mask;
            // The source is 44 by 29 while the copied area can be up to 51 by 33, so many rounds
            // reach past the source and yield exposures to compare.
            int src = RandomPixmap(s, rng, W - 3, H - 2, c.srcDepth);
            int dst = RandomPixmap(s, rng, W, H, c.dstDepth);
            int sx = int(rng() % 20) - 5, sy = int(rng() % 20) - 5, dx = int(rng() % 20) - 5, dy = int(rng() % 20) - 5;
            int w = 5 + int(rng() % W), h = 3 + int(rng() % H);
            auto ea = s.ours->CopyPlane(src, dst, gc, sx, sy, w, h, dx, dy, c.plane);
            auto eb = s.xvfb->CopyPlane(src, dst, gc, sx, sy, w, h, dx, dy, c.plane);
            char name[64];
            std::snprintf(name, sizeof name, "plane-%d-%d-%x-r%d", c.srcDepth, c.dstDepth, c.plane, round);
            // The result has the destination's depth, so that depth governs the comparison.
            s.Compare(name, dst, W, H, c.dstDepth);
            INFO(name);
            CHECK(SameArea(ea, eb));
        }
    }
}
