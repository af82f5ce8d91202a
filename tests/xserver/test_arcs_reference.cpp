// Zero-width, wide and dashed arcs compared pixel for pixel with the reference X server.
#include "DrawBench.h"

#include "xserver/Arcs.h"

#include <catch2/catch.hpp>

#include <random>

using namespace drawbench;

namespace {

// Draws arcs through the GC's polyArc and through the reference, and compares the two results
// after each request. Each case builds a Bench of this size, describes the GC state in a GCSetup
// and hands both to Arcs with a list of arcs. Angles are in 64ths of a degree, so 5760 is a
// quarter turn and 23040 a full one. Random cases use fixed seeds, so a failure can be repeated.
constexpr int W = 100, H = 80;

// Begin applies the setup before either side draws. Both sides then get the same array in one
// request, which matters for dashes and joins that run from one arc to the next. The label and the
// described setup identify a failing combination.
int Arcs(Bench& b, const GCSetup& s, const std::vector<Arc16>& arcs, const std::string& what) {
    b.Begin(s);
    b.Gc()->ops->polyArc(b.Drawable(), b.Gc(), int(arcs.size()), arcs.data());
    b.Ref().PolyArc(arcs.data(), int(arcs.size()));
    return ExpectSame(b, what + " " + Describe(s));
}

// Gives position, size, start and sweep, with both angles left in 64ths of a degree so they can be
// copied back into a test.
std::string Name(const Arc16& a) {
    return std::to_string(a.x) + "," + std::to_string(a.y) + " " + std::to_string(a.width) + "x" +
           std::to_string(a.height) + " " + std::to_string(a.angle1) + "+" + std::to_string(a.angle2);
}

}  // namespace

TEST_CASE("Zero-width arcs at many angles, full circles and tiny arcs", "[xserver][arcs][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    // Covers the quarter turns and both sides of 45 degrees (44, 45 and 46).
    const int angles[] = {0, 64 * 10, 64 * 44, 64 * 45, 64 * 46, 5760, 64 * 135, 11520, 64 * 200, 17280, 64 * 300};
    // Negative sweeps run clockwise. 30000 is about 469 degrees, more than a full turn, which X
    // cuts to 360, and it still fits the 16-bit field.
    const int sweeps[] = {64 * 30, 64 * 90, 64 * 181, 64 * 359, 23040, -64 * 75, -64 * 270, 30000};
    // Even and odd circles, a flat and a narrow ellipse, and a box with no width at all.
    const Arc16 boxes[] = {{10, 10, 60, 50, 0, 0}, {20, 15, 40, 40, 0, 0}, {30, 30, 41, 41, 0, 0},
                           {5, 5, 85, 21, 0, 0},   {30, 8, 7, 60, 0, 0},   {45, 35, 0, 1, 0, 0}};
    for (const Arc16& box : boxes) {
        for (int a1 : angles) {
            for (int a2 : sweeps) {
                GCSetup s;
                Arc16 arc = box;
                arc.angle1 = int16_t(a1);
                arc.angle2 = int16_t(a2);
                Arcs(b, s, {arc}, Name(arc));
            }
        }
    }
    GCSetup s;
    std::vector<Arc16> tiny;
    // Widths 0 to 9 with heights 0, 3, 6 and 9 make 40 ellipses in one request. Steps of 9 and 7
    // pixels keep them apart, and the last ends at 90 by 72, inside the drawable.
    for (int w = 0; w <= 9; ++w)
        for (int h = 0; h <= 9; h += 3)
            tiny.push_back(Arc16{int16_t(w * 9), int16_t(h * 7), uint16_t(w), uint16_t(h), 0, 23040});
    Arcs(b, s, tiny, "tiny arcs");
    // Too large for the walk: drawn as wide arcs of width 0.
    Arcs(b, s, {{-450, 10, 1000, 40, 0, 23040}}, "large ellipse");
    Arcs(b, s, {{-450, 10, 1000, 60, 64 * 30, 64 * 200}}, "large partial ellipse");
    // The first circle crosses the clip's edges; the second starts at x 60, wholly to the right of
    // it.
    s.clip = {{10, 10, 40, 30}};
    Arcs(b, s, {{5, 5, 50, 50, 0, 23040}, {60, 20, 20, 20, 0, 23040}}, "clipped circles");
}

TEST_CASE("Zero-width whole ellipses of every parity, copied and xored", "[xserver][arcs][reference]") {
    // Whole ellipses inside the drawable are written straight into the pixels; each parity of the
    // two axes ends the walk differently, and xor shows a pixel written twice.
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    // The sizes cover all four pairings: even by odd (62x41), odd by even (61x40), odd by odd
    // (63x43) and even by even (60x38).
    const Arc16 ellipses[] = {{3, 4, 62, 41, 0, 23040}, {5, 2, 61, 40, 0, 23040},  {7, 6, 63, 43, 0, 23040},
                              {2, 9, 60, 38, 0, 23040}, {30, 1, 21, 70, 0, 23040}, {20, 3, 34, 69, 0, 23040}};
    // 3 is X's copy function and 6 its xor.
    for (int function : {3, 6}) {
        for (const Arc16& e : ellipses) {
            GCSetup s;
            s.function = function;
            Arcs(b, s, {e}, Name(e) + (function == 6 ? " xor" : ""));
        }
    }
}

TEST_CASE("Dashed zero-width arcs", "[xserver][arcs][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    std::mt19937 rng(9101);
    for (int i = 0; i < 150; ++i) {
        GCSetup s;
        // Styles 1 and 2 are X's on-off and double dash; 0 would be solid.
        s.lineStyle = 1 + int(rng() % 2);
        s.dashes = {uint8_t(1 + rng() % 6), uint8_t(1 + rng() % 6)};
        s.dashOffset = int(rng() % 10);
        s.fillStyle = rng() % 4 == 0 ? 1 : 0;
        // The largest box ends at 39 + 59 = 98 by 29 + 49 = 78, so these arcs stay inside the
        // drawable. The random value is cast to int before 23040 is taken off, as an unsigned
        // subtraction would wrap. Braces evaluate left to right, which keeps the sequence of
        // random numbers fixed.
        const Arc16 a{int16_t(rng() % 40),      int16_t(rng() % 30),         uint16_t(5 + rng() % 55),
                      uint16_t(5 + rng() % 45), int16_t(int(rng() % 23040)), int16_t(int(rng() % 46080) - 23040)};
        Arcs(b, s, {a}, "dashed " + Name(a));
    }
}

TEST_CASE("Dashed zero-width arcs in one request: the dash carried from arc to arc", "[xserver][arcs][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    std::mt19937 rng(9103);
    // X repeats a list of odd length to make it even, so {5, 2, 1} acts as 5, 2, 1, 5, 2, 1 and
    // each length serves once as a dash and once as a gap.
    const std::vector<std::vector<uint8_t>> lists = {{}, {3}, {1, 1}, {5, 2, 1}, {2, 7, 1, 4}};
    for (int i = 0; i < 60; ++i) {
        GCSetup s;
        s.lineStyle = 1 + i % 2;
        // The list changes on every second round while the style changes on each, so every list is
        // drawn in both styles.
        s.dashes = lists[size_t(i / 2) % lists.size()];
        s.dashOffset = int(rng() % 12);
        s.function = i % 6 == 5 ? 6 : 3;  // xor: pixels met twice show
        std::vector<Arc16> arcs;
        for (int k = 0; k < 4; ++k) {
            const bool full = rng() % 2;
            const uint16_t w = uint16_t(4 + rng() % 40), h = rng() % 2 ? w : uint16_t(4 + rng() % 40);
            arcs.push_back(Arc16{int16_t(rng() % 50), int16_t(rng() % 35), w, h, int16_t(full ? 0 : int(rng() % 23040)),
                                 int16_t(full ? 23040 : int(rng() % 46080) - 23040)});
        }
        if (rng() % 2) {
            // One arc going on where the previous one ends.
            Arc16 c = arcs.back();
            // The remainder brings the sum back into the 16-bit field: a start of 19200 and a
            // sweep of 6400 end at 25600, which becomes 2560, or 40 degrees. The box is unchanged,
            // so the two ends meet on the same ellipse.
            c.angle1 = int16_t((c.angle1 + c.angle2) % 23040);
            c.angle2 = int16_t(64 * (30 + rng() % 200));
            arcs.push_back(c);
        }
        Arcs(b, s, arcs, "dashed arcs " + std::to_string(i));
    }
}

TEST_CASE("Dashed zero-width arcs inside the pixmap: every start and extent sign, joined, xored, 24 and 8 bits",
          "[xserver][arcs][reference]") {
    // Dashed arcs inside the clip are written straight into the pixels, dash by dash in drawing
    // order: each sign of start and extent, each parity of the axes and each join moves the dash
    // differently, xor shows a pixel written twice or missed, and a dash cycle too long for the
    // direct writer takes the point lists.
    const Arc16 boxes[] = {{10, 8, 60, 60, 0, 0},
                           {12, 6, 61, 61, 0, 0},
                           {4, 10, 85, 40, 0, 0},
                           {30, 3, 25, 70, 0, 0},
                           {40, 30, 9, 4, 0, 0}};
    const int angles[][2] = {{0, 23040},           {0, -23040},           {64 * 30, 64 * 100},
                             {-64 * 30, 64 * 100}, {64 * 200, -64 * 135}, {-64 * 300, -64 * 250},
                             {64 * 90, 30000},     {64 * 45, 64 * 180}};
    // The last list is by far the longest: its odd length makes it run twice, for a cycle of 602
    // pixels.
    const std::vector<std::vector<uint8_t>> lists = {{}, {3}, {1, 2}, {5, 2, 1}, {2, 7, 1, 4}, {200, 1, 100}};
    for (int depth : {24, 8}) {
        Bench b(W, H, depth);
        REFERENCE_OR_SKIP();
        int n = 0;
        // Every call advances the shared n, which picks the list, offset and function. For n = 4
        // that gives {2, 7, 1, 4}, offset 9 and xor. Adding or moving a call therefore changes the
        // setups after it. n restarts for each depth, so both depths see the same series.
        const auto setup = [&](int style) {
            GCSetup s;
            s.lineStyle = style;
            s.dashes = lists[size_t(n) % lists.size()];
            s.dashOffset = 2 * (n % 7) + 1;
            s.function = n / 3 % 2 ? 6 : 3;
            ++n;
            return s;
        };
        for (const Arc16& box : boxes) {
            for (const auto& angle : angles) {
                for (int style : {1, 2}) {
                    Arc16 arc = box;
                    arc.angle1 = int16_t(angle[0]);
                    arc.angle2 = int16_t(angle[1]);
                    const GCSetup s = setup(style);
                    Arcs(b, s, {arc}, "depth " + std::to_string(depth) + " " + Name(arc));
                }
            }
            // Three arcs each starting where the one before ends, then the whole ellipse.
            for (int style : {1, 2}) {
                std::vector<Arc16> arcs;
                int start = 64 * 17;
                // The starts are 17, 87 and 47 degrees and the last arc ends at 197. The second
                // runs backwards over part of the first, and the third covers that part again.
                for (int extent : {64 * 70, -64 * 40, 64 * 150}) {
                    Arc16 arc = box;
                    arc.angle1 = int16_t(start);
                    arc.angle2 = int16_t(extent);
                    arcs.push_back(arc);
                    start += extent;
                }
                // Starts at angle 0, not at 197 degrees where the third arc ended, so it does not
                // continue the chain.
                Arc16 whole = box;
                whole.angle2 = 23040;
                arcs.push_back(whole);
                const GCSetup s = setup(style);
                Arcs(b, s, arcs, "depth " + std::to_string(depth) + " joined " + Name(box));
            }
        }
    }
}

TEST_CASE("Wide arcs: full ellipses, slices, caps and joins", "[xserver][arcs][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    for (int lw : {1, 2, 3, 5, 8, 13}) {
        // The boxes are a plain ellipse, an even and an odd circle, and a flat ellipse whose curve
        // is tight at both ends.
        for (const Arc16& box : {Arc16{15, 10, 60, 50, 0, 23040}, Arc16{20, 15, 40, 40, 0, 23040},
                                 Arc16{20, 15, 41, 41, 0, 23040}, Arc16{10, 30, 70, 20, 0, 23040}}) {
            GCSetup s;
            s.lineWidth = lw;
            Arcs(b, s, {box}, "full " + Name(box));
            // Caps matter only on open arcs, so the whole ellipse is drawn once above and just the
            // slices go through butt, round and projecting caps.
            for (int cap : {1, 2, 3}) {
                s.capStyle = cap;
                for (int a1 : {0, 64 * 30, 64 * 100}) {
                    for (int a2 : {64 * 45, 64 * 120, -64 * 200}) {
                        Arc16 arc = box;
                        arc.angle1 = int16_t(a1);
                        arc.angle2 = int16_t(a2);
                        Arcs(b, s, {arc}, "slice " + Name(arc));
                    }
                }
            }
        }
    }
}

TEST_CASE("Random wide, dashed and xor arcs", "[xserver][arcs][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    std::mt19937 rng(9102);
    for (int i = 0; i < 200; ++i) {
        GCSetup s;
        // Widths run from 0 to 11, so the zero-width code is mixed in with the wide one.
        s.lineWidth = int(rng() % 12);
        s.capStyle = int(rng() % 4);
        s.joinStyle = int(rng() % 3);
        // About two thirds of the rounds are solid; the rest are split between the two dashed
        // styles.
        s.lineStyle = rng() % 3 == 0 ? 1 + int(rng() % 2) : 0;
        s.function = rng() % 4 == 0 ? 6 : 3;
        s.dashes = {uint8_t(2 + rng() % 8), uint8_t(2 + rng() % 8)};
        std::vector<Arc16> arcs;
        Arc16 a{int16_t(rng() % 50),      int16_t(rng() % 40),         uint16_t(4 + rng() % 50),
                uint16_t(4 + rng() % 40), int16_t(int(rng() % 23040)), int16_t(int(rng() % 23040))};
        arcs.push_back(a);
        if (rng() % 2) {
            // A second arc starting where the first ends: joined.
            Arc16 c = a;
            // The sum is formed as int, where up to 46078 fits, and reduced before it is narrowed
            // to 16 bits. Both arcs share one box, so their ends coincide and the join style comes
            // into play.
            c.angle1 = int16_t((a.angle1 + a.angle2) % 23040);
            c.angle2 = int16_t(64 * (20 + rng() % 100));
            arcs.push_back(c);
        }
        Arcs(b, s, arcs, "random " + Name(a));
    }
}
