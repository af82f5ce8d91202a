// Polygons and filled arcs compared pixel for pixel with the reference X server.
#include "DrawBench.h"

#include <catch2/catch.hpp>

#include <cmath>
#include <random>

using namespace drawbench;

namespace {

constexpr int W = 96, H = 80;

// Draws through the GC's own operation table, so the function chosen for this setup is the one
// tested, then gives the reference the same points and compares. Begin comes first because it
// applies the setup.
void Polygon(Bench& b, const GCSetup& s, int shape, int mode, const std::vector<Point16>& pts,
             const std::string& what) {
    b.Begin(s);
    b.Gc()->ops->fillPoly(b.Drawable(), b.Gc(), shape, mode, int(pts.size()), pts.data());
    b.Ref().FillPoly(shape, mode, pts.data(), int(pts.size()));
    ExpectSame(b, what + " " + Describe(s));
}

void FilledArcs(Bench& b, const GCSetup& s, const std::vector<Arc16>& arcs, const std::string& what) {
    b.Begin(s);
    b.Gc()->ops->polyFillArc(b.Drawable(), b.Gc(), int(arcs.size()), arcs.data());
    b.Ref().PolyFillArc(arcs.data(), int(arcs.size()));
    ExpectSame(b, what + " " + Describe(s));
}

}  // namespace

TEST_CASE("Polygons with both fill rules and every shape", "[xserver][polygons][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    const std::vector<std::vector<Point16>> fixed = {
        {{0, 10}, {20, 20}, {0, 20}},
        {{48, 5}, {60, 70}, {10, 30}, {86, 30}, {36, 70}},  // a star
        {{10, 10}, {80, 10}, {80, 60}, {10, 60}},
        {{5, 40}, {90, 40}, {50, 40}},  // flat
        {{30, 5}, {70, 20}, {80, 60}, {40, 75}, {10, 50}},
    };
    // Rule 0 is even-odd and 1 is winding. The star tells them apart: its middle is wound twice,
    // so only the winding rule fills it.
    for (int rule = 0; rule < 2; ++rule) {
        for (size_t i = 0; i < fixed.size(); ++i) {
            GCSetup s;
            s.fillRule = rule;
            // Shape 2 promises a convex polygon, which the star is not; the result must match the
            // reference even then.
            for (int shape : {0, 2}) Polygon(b, s, shape, 0, fixed[i], "polygon " + std::to_string(i));
        }
    }
    // The fixed seed repeats the same sequence on each run, so the number in a failure message
    // leads back to its polygon.
    std::mt19937 rng(8001);
    // Coordinates run past the 96 by 80 drawable on all sides, so edges also enter and leave it.
    std::uniform_int_distribution<int> coord(-15, 110), n(3, 12), pick(0, 3);
    for (int i = 0; i < 300; ++i) {
        GCSetup s;
        s.fillRule = pick(rng) & 1;
        s.function = pick(rng) == 0 ? 6 : 3;
        // One polygon in four gets a style from 1 to 3: tiled, stippled or opaque stippled. The
        // others are solid.
        s.fillStyle = pick(rng) == 0 ? 1 + pick(rng) % 3 : 0;
        if (pick(rng) == 0) s.clip = {{5, 5, 40, 30}, {50, 20, 40, 50}};
        std::vector<Point16> pts(size_t(n(rng)));
        for (auto& p : pts) p = Point16{int16_t(coord(rng)), int16_t(coord(rng))};
        Polygon(b, s, pick(rng) == 0 ? 1 : 0, 0, pts, "random polygon " + std::to_string(i));
    }
    // Convex polygons through the convex path.
    for (int i = 0; i < 100; ++i) {
        GCSetup s;
        const int cx = 20 + int(rng() % 56), cy = 20 + int(rng() % 40), r = 5 + int(rng() % 30);
        std::vector<Point16> pts;
        const int k = 3 + int(rng() % 8);
        for (int j = 0; j < k; ++j) {
            // The jitter stays below half a step, so the angles keep rising and the corners stay
            // in order around the circle. That keeps the polygon convex, apart from the rounding
            // to whole pixels.
            const double a = 6.283185307179586 * (j + (rng() % 100) / 200.0) / k;
            pts.push_back(Point16{int16_t(cx + r * std::cos(a)), int16_t(cy + r * std::sin(a))});
        }
        Polygon(b, s, 2, 0, pts, "convex polygon " + std::to_string(i));
    }
    GCSetup s;
    // In mode 1 each point is relative to the one before: the corners are (10, 10), (60, 10), (60,
    // 50) and (30, 55).
    Polygon(b, s, 0, 1, {{10, 10}, {50, 0}, {0, 40}, {-30, 5}}, "mode previous");
}

TEST_CASE("Filled arcs: pie slices and chords at many angles", "[xserver][arcs][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    // The starts include the quadrant limits 0, 5760, 11520 and 17280, one 64th of a degree past
    // zero, and one degree short of a full turn.
    const int angles[] = {0, 1, 64 * 30, 64 * 45, 5760, 64 * 100, 11520, 64 * 200, 17280, 64 * 300, 23040 - 64};
    const Arc16 boxes[] = {{10, 10, 60, 50, 0, 0}, {20, 15, 40, 40, 0, 0}, {5, 5, 85, 21, 0, 0},
                           {30, 8, 7, 60, 0, 0},   {40, 30, 9, 9, 0, 0},   {41, 31, 10, 10, 0, 0}};
    for (int mode = 0; mode < 2; ++mode) {
        for (const Arc16& box : boxes) {
            for (int a1 : angles) {
                // Negative extents run clockwise; 23040 is a full turn and -30000 goes beyond one.
                for (int a2 : {64 * 20, 64 * 90, 64 * 135, 64 * 181, -64 * 70, -64 * 250, 23040, -30000}) {
                    GCSetup s;
                    s.arcMode = mode;
                    Arc16 arc = box;
                    arc.angle1 = int16_t(a1);
                    arc.angle2 = int16_t(a2);
                    FilledArcs(b, s, {arc},
                               "arc " + std::to_string(arc.width) + "x" + std::to_string(arc.height) + " from " +
                                   std::to_string(a1) + " by " + std::to_string(a2));
                }
            }
        }
    }
}

TEST_CASE("Filled arcs: whole ellipses, tiny, huge and random", "[xserver][arcs][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    GCSetup s;
    // Heights of 0, 3, 6, 9 and 12 are paired with all widths from 0 to 12, so empty boxes are
    // included. The widest starts at 84 and ends at 96, the drawable's right edge.
    std::vector<Arc16> whole;
    for (int w = 0; w <= 12; ++w)
        for (int h = 0; h <= 12; h += 3)
            whole.push_back(Arc16{int16_t(w * 7), int16_t(h * 5), uint16_t(w), uint16_t(h), 0, 23040});
    FilledArcs(b, s, whole, "tiny ellipses");
    // The centre is at (100, 50) with radius 1000, so the circle covers the whole drawable and its
    // spans are cut on both sides.
    FilledArcs(b, s, {{-900, -950, 2000, 2000, 0, 23040}}, "huge circle");
    FilledArcs(b, s, {{-500, 10, 1000, 60, 0, 23040}}, "huge flat ellipse (double variant)");
    FilledArcs(b, s, {{-400, -300, 900, 700, 1000, 9000}}, "huge slice (double variant)");
    std::mt19937 rng(8002);
    std::uniform_int_distribution<int> pos(-20, 90), size(0, 70), angle(-30000, 30000), pick(0, 3);
    for (int i = 0; i < 300; ++i) {
        GCSetup t;
        t.arcMode = pick(rng) & 1;
        t.function = pick(rng) == 0 ? 6 : 3;
        t.fillStyle = pick(rng) == 0 ? 1 + pick(rng) % 3 : 0;
        // Two arcs go in one call, so where they overlap under xor the order and count of writes
        // matter.
        std::vector<Arc16> arcs(2);
        for (auto& a : arcs)
            a = Arc16{int16_t(pos(rng)),   int16_t(pos(rng)),   uint16_t(size(rng)),
                      uint16_t(size(rng)), int16_t(angle(rng)), int16_t(angle(rng))};
        FilledArcs(b, t, arcs, "random arcs " + std::to_string(i));
    }
}

TEST_CASE("Filled arcs: long spans from every start within a lane (whole and clipped)", "[xserver][arcs][reference]") {
    // Spans long enough for whole 16-byte lanes, starting at each pixel of a lane; inside the
    // drawable (written directly) and cut by a clip (written as clipped spans), copied and xored.
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    const Arc16 boxes[] = {
        {0, 0, 61, 61, 0, 0}, {0, 2, 62, 47, 0, 0}, {0, 20, 85, 33, 0, 0}, {0, 1, 33, 78, 0, 0}, {0, 3, 90, 75, 0, 0}};
    // The second clip leaves columns 40 to 44 open between its rectangles, so a long span is cut
    // in two, with odd start columns at 3 and 45.
    const std::vector<Rect> clips[] = {{}, {{3, 0, 37, 80}, {45, 10, 29, 61}}};
    for (const Arc16& box : boxes) {
        for (int x = 1; x <= 4; ++x) {
            for (const auto& clip : clips) {
                for (int function : {3, 6}) {
                    for (int mode = 0; mode < 2; ++mode) {
                        GCSetup s;
                        s.function = function;
                        s.arcMode = mode;
                        s.clip = clip;
                        // Both arcs share a box: under xor the slice restores the pixels the whole
                        // ellipse has just changed, so a pixel missed by either shows.
                        Arc16 whole = box, slice = box;
                        whole.x = slice.x = int16_t(box.x + x);
                        whole.angle2 = 23040;
                        slice.angle1 = 64 * 30;
                        slice.angle2 = 64 * 220;
                        FilledArcs(b, s, {whole, slice},
                                   "arcs " + std::to_string(box.width) + "x" + std::to_string(box.height) + " at x " +
                                       std::to_string(whole.x) + (clip.empty() ? "" : " clipped"));
                    }
                }
            }
        }
    }
}
