// Lines, points, segments and rectangles compared pixel for pixel with the reference X server.
#include "DrawBench.h"

#include <catch2/catch.hpp>

#include <random>

using namespace drawbench;

namespace {

constexpr int W = 96, H = 80;

// s reaches both draws only through Begin, so that call has to come first. pts is a copy, so a
// caller can pass the same path table for many setups.
void Lines(Bench& b, const GCSetup& s, int mode, std::vector<Point16> pts, const std::string& what) {
    b.Begin(s);
    b.Gc()->ops->polyLine(b.Drawable(), b.Gc(), mode, int(pts.size()), pts.data());
    b.Ref().PolyLine(mode, pts.data(), int(pts.size()));
    ExpectSame(b, what + " " + Describe(s));
}

// Boxes are x, y, width, height. List 3 has slivers, such as the column at x 45 that is one pixel
// wide over rows 20 to 59, where a line may show a single pixel. Other numbers, 0 included, give
// an empty list, which stands for no clip.
std::vector<Rect> ClipBoxes(int which) {
    switch (which) {
        case 1: return {{10, 12, 40, 30}};
        case 2: return {{5, 5, 20, 20}, {30, 8, 25, 50}, {60, 40, 30, 30}};
        case 3: return {{0, 0, 96, 3}, {0, 20, 7, 7}, {45, 20, 1, 40}, {70, 10, 3, 3}};
        default: return {};
    }
}

}  // namespace

TEST_CASE("Zero-width lines in every octant, clipped by several boxes", "[xserver][lines][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    const int cx = 48, cy = 40;
    for (int clip = 0; clip < 4; ++clip) {
        for (int style = 0; style < 3; ++style) {
            GCSetup s;
            s.clip = ClipBoxes(clip);
            s.lineStyle = style;
            // An odd list swaps dash and gap on its second pass: 3 on, 2 off, 1 on, 3 off, 2 on, 1
            // off. The offset of 2 starts the line on the last pixel of the first dash.
            if (style) s.dashes = {3, 2, 1};
            s.dashOffset = 2;
            // dx meets 0 and so gives vertical lines, while dy runs from -38 to 32 and never meets
            // 0. End points stay within x 3 to 93 and y 2 to 72, inside the drawable.
            for (int dx = -45; dx <= 45; dx += 9) {
                for (int dy = -38; dy <= 38; dy += 7) {
                    Lines(b, s, 0, {{int16_t(cx), int16_t(cy)}, {int16_t(cx + dx), int16_t(cy + dy)}},
                          "line to " + std::to_string(dx) + "," + std::to_string(dy));
                }
            }
        }
    }
}

TEST_CASE("Zero-width polylines: caps, modes, dashes continuing over vertices", "[xserver][lines][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    // The fixed seed makes a failing index i repeatable with the same standard library. All
    // settings come from this one sequence, so adding or removing a draw changes the cases after
    // it.
    std::mt19937 rng(7001);
    std::uniform_int_distribution<int> coord(-20, 110), n(2, 7), pick(0, 3);
    for (int i = 0; i < 300; ++i) {
        GCSetup s;
        s.capStyle = pick(rng) & 1 ? 0 : 1;
        s.lineStyle = pick(rng) % 3;
        s.function = pick(rng) == 3 ? 6 : 3;  // GXxor or GXcopy
        s.clip = ClipBoxes(pick(rng));
        s.fillStyle = pick(rng) == 0 ? 1 + pick(rng) % 3 : 0;
        // Lengths are 1 to 4, 1 to 7 (odd) and 2 to 5, so no dash is zero long. Dropping the last
        // in a quarter of the cases gives an even list, whose dashes and gaps do not swap roles.
        s.dashes = {uint8_t(1 + pick(rng)), uint8_t(1 + pick(rng) * 2), uint8_t(2 + pick(rng))};
        if (pick(rng) == 0) s.dashes.pop_back();
        s.dashOffset = pick(rng) * 5;
        std::vector<Point16> pts(size_t(n(rng)));
        for (auto& p : pts) p = Point16{int16_t(coord(rng)), int16_t(coord(rng))};
        if (pick(rng) == 0) pts.back() = pts.front();
        Lines(b, s, 0, pts, "random polyline " + std::to_string(i));
    }
    GCSetup s;
    // Each point after the first is relative to the one before, so the path runs (10,10), (30,15),
    // (25,45), (65,45).
    Lines(b, s, 1, {{10, 10}, {20, 5}, {-5, 30}, {40, 0}}, "mode previous");
}

TEST_CASE("Points and segments", "[xserver][lines][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    std::mt19937 rng(7002);
    std::uniform_int_distribution<int> coord(-10, 100), pick(0, 3);
    for (int i = 0; i < 200; ++i) {
        GCSetup s;
        s.capStyle = pick(rng) & 1 ? 0 : 1;
        s.lineStyle = pick(rng) % 3;
        s.lineWidth = pick(rng) == 0 ? 1 : 0;
        s.function = pick(rng) == 3 ? 6 : 3;
        s.clip = ClipBoxes(pick(rng));
        std::vector<Segment16> segs(5);
        for (auto& g : segs) {
            g = Segment16{int16_t(coord(rng)), int16_t(coord(rng)), int16_t(coord(rng)), int16_t(coord(rng))};
            if (pick(rng) == 0) g.y2 = g.y1;  // horizontal runs
        }
        b.Begin(s);
        b.Gc()->ops->polySegment(b.Drawable(), b.Gc(), int(segs.size()), segs.data());
        b.Ref().PolySegment(segs.data(), int(segs.size()));
        ExpectSame(b, "segments " + std::to_string(i) + " " + Describe(s));

        std::vector<Point16> pts(9);
        for (auto& p : pts) p = Point16{int16_t(coord(rng)), int16_t(coord(rng))};
        const int mode = pick(rng) == 0 ? 1 : 0;
        // Relative steps add up, and raw coordinates of up to 100 would soon leave the drawable.
        // The remainder keeps its sign, so a step is -8 to 8 and the ninth point is at most 64
        // pixels from the first along each axis. The first point stays absolute.
        if (mode == 1)
            for (size_t k = 1; k < pts.size(); ++k) pts[k] = Point16{int16_t(pts[k].x % 9), int16_t(pts[k].y % 9)};
        b.Begin(s);
        b.Gc()->ops->polyPoint(b.Drawable(), b.Gc(), mode, int(pts.size()), pts.data());
        b.Ref().PolyPoint(mode, pts.data(), int(pts.size()));
        ExpectSame(b, "points " + std::to_string(i) + " " + Describe(s));
    }
}

TEST_CASE("Dashed zero-width paths: the dash carried over many segments, in and out of the drawable",
          "[xserver][lines][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    std::mt19937 rng(7004);
    std::uniform_int_distribution<int> inside(0, 90), outside(-30, 125), pick(0, 3);
    const std::vector<std::vector<uint8_t>> lists = {{5}, {4, 4}, {1, 6}, {3, 2, 1}, {2, 7, 1, 3}};
    for (int i = 0; i < 120; ++i) {
        GCSetup s;
        s.lineStyle = 1 + i % 2;
        s.function = pick(rng) == 3 ? 6 : 3;
        s.capStyle = pick(rng) & 1 ? 0 : 1;
        // i / 2 gives two neighbouring requests the same list while i % 2 switches the dash style,
        // so each of the five lists is drawn 12 times in each style.
        s.dashes = lists[size_t(i / 2) % lists.size()];
        s.dashOffset = pick(rng) * 7;
        const bool leave = i % 3 == 0;  // some vertices off the drawable
        std::vector<Point16> pts(size_t(8 + pick(rng) * 6));
        for (auto& p : pts) {
            // For a leaving path the remainder keeps a negative y as it is and brings 80 to 125
            // back to 0 to 45, so such a path can leave over the top, left or right but not the
            // bottom. Other paths stay within x 0 to 90 and y 0 to 77.
            const int x = leave ? outside(rng) : inside(rng), y = leave ? outside(rng) % 80 : inside(rng) % 78;
            p = Point16{int16_t(x), int16_t(y)};
        }
        Lines(b, s, 0, pts, "dashed path " + std::to_string(i));
        std::vector<Segment16> segs;
        for (size_t k = 0; k + 1 < pts.size(); k += 2) segs.push_back({pts[k].x, pts[k].y, pts[k + 1].x, pts[k + 1].y});
        b.Begin(s);
        b.Gc()->ops->polySegment(b.Drawable(), b.Gc(), int(segs.size()), segs.data());
        b.Ref().PolySegment(segs.data(), int(segs.size()));
        ExpectSame(b, "dashed segments " + std::to_string(i) + " " + Describe(s));
    }
}

TEST_CASE("Zero-width lines drawn as runs: slopes near 1/2 and 2, runs cut by clip edges and dash ends",
          "[xserver][lines][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    // Run lengths 1 to 43 and the slopes where they change between 1 and 2 pixels a row; axial,
    // diagonal and short lines, whose first and last runs are cut; runs of 4 to 10 pixels, which a
    // plain copy stores with its last pixel stored again when the run is the shorter.
    const std::vector<std::pair<int, int>> slopes = {
        {60, 30}, {61, 30}, {59, 30}, {60, 29}, {60, 31}, {71, 23}, {80, 5},  {72, 4}, {85, 2}, {50, 49},
        {70, 70}, {72, 0},  {7, 3},   {3, 1},   {9, 4},   {72, 18}, {70, 13}, {64, 9}, {72, 8}, {70, 7}};
    const std::vector<std::vector<uint8_t>> lists = {{}, {3}, {1, 2}, {7, 1, 3}, {2, 9}};
    int request = 0;
    for (int signs = 0; signs < 4; ++signs) {
        const int sx = signs & 1 ? -1 : 1, sy = signs & 2 ? -1 : 1;
        // The start lies in the corner the signs point away from: (4,3), (91,3), (4,76) or
        // (91,76). The longest line across, 85, then ends at x 89 or 6, still inside the drawable.
        const Point16 from{int16_t(sx > 0 ? 4 : W - 5), int16_t(sy > 0 ? 3 : H - 4)};
        for (bool steep : {false, true}) {
            std::vector<Segment16> segs;
            std::vector<Point16> path{from};
            for (const auto& [major, minor] : slopes) {
                const int dx = steep ? minor : major, dy = steep ? major : minor;
                // From row 3, a line of 72 rows ends at row 75, but one of 80 would end at row 83,
                // below the drawable. This drops the majors 80 and 85 when steep.
                if (dy > H - 8) continue;
                const Point16 to{int16_t(from.x + sx * dx), int16_t(from.y + sy * dy)};
                segs.push_back({from.x, from.y, to.x, to.y});
                // The path goes out to each end and back to the start, so it also draws each line
                // in the reverse direction, which the segments do not.
                path.push_back(to);
                path.push_back(from);
            }
            // No clip (the whole request inside one box), one box cutting the runs, several boxes.
            for (int clip : {0, 1, 2}) {
                for (int style = 0; style < 3; ++style) {
                    GCSetup s;
                    s.clip = ClipBoxes(clip);
                    s.lineStyle = style;
                    s.function = request % 2 ? 6 : 3;  // GXxor or GXcopy
                    s.capStyle = request % 3 ? 1 : 0;
                    s.dashes = lists[size_t(request) % lists.size()];
                    s.dashOffset = request % 7;
                    ++request;
                    const std::string what = "signs " + std::to_string(signs) + (steep ? " steep " : " shallow ");
                    b.Begin(s);
                    b.Gc()->ops->polySegment(b.Drawable(), b.Gc(), int(segs.size()), segs.data());
                    b.Ref().PolySegment(segs.data(), int(segs.size()));
                    ExpectSame(b, what + "segments " + Describe(s));
                    Lines(b, s, 0, path, what + "path");
                }
            }
        }
    }
}

namespace {

// Requests of long lines of every slope and direction on a pixmap large enough for them to be
// drawn in bands of rows.
void BandedSegments(Bench& b, int requests, std::mt19937& rng) {
    std::uniform_int_distribution<int> x(-20, b.Width() + 19), y(-20, b.Height() + 19), length(1, b.Height() + 20),
        pick(0, 7), ratio(2, 13);
    for (int request = 0; request < requests; ++request) {
        GCSetup s;
        s.function = request % 2 ? 6 : 3;  // overlapping lines xored twice must cancel
        s.capStyle = request % 3 ? 1 : 0;
        // On the 1000 by 300 pixmap this box covers x 30 to 929 and y 25 to 264. A pixmap has to
        // be wider than 100 and higher than 60, or the unsigned sizes would wrap.
        if (request % 4 == 3) s.clip = {{30, 25, uint16_t(b.Width() - 100), uint16_t(b.Height() - 60)}};
        std::vector<Segment16> segs;
        for (int i = 0; i < 150; ++i) {
            const int x1 = x(rng), y1 = y(rng), n = i % 10 == 0 ? pick(rng) : length(rng), r = ratio(rng);
            // Vertical, diagonal, steep and shallow runs of 2 to 13 pixels, horizontal and any
            // slope, each way.
            int dx = 0, dy = 0;
            // r sets the run length: n 100 and r 7 in case 2 give dx 14 over 100 rows, about 7
            // rows a column. The default takes both 6 and 7, and its dy turns negative when n is
            // below r: n 5 and r 9 give dx 11, dy -4.
            switch (pick(rng)) {
                case 0: dy = n; break;
                case 1: dx = dy = n; break;
                case 2: dx = n / r, dy = n; break;
                case 3: dx = n, dy = n / r; break;
                case 4: dx = n; break;
                case 5: dx = n * r / 13, dy = n; break;
                default: dx = n / 2 + r, dy = n - r; break;
            }
            if (pick(rng) & 1) dx = -dx;
            if (pick(rng) & 1) dy = -dy;
            segs.push_back({int16_t(x1), int16_t(y1), int16_t(x1 + dx), int16_t(y1 + dy)});
            if (i % 7 == 0) segs.push_back(segs.back());  // the same line twice
        }
        b.Begin(s);
        b.Gc()->ops->polySegment(b.Drawable(), b.Gc(), int(segs.size()), segs.data());
        b.Ref().PolySegment(segs.data(), int(segs.size()));
        ExpectSame(b, "request " + std::to_string(request) + " " + Describe(s));
    }
}

}  // namespace

TEST_CASE("Segments on a large pixmap, drawn band by band: long lines of every slope and direction",
          "[xserver][lines][reference]") {
    // One generator serves both pixmaps and is passed by reference, so the second call goes on
    // with new random numbers instead of repeating the first ones.
    std::mt19937 rng(7005);
    {
        Bench b(1000, 300);  // rows of 4000 bytes
        REFERENCE_OR_SKIP();
        BandedSegments(b, 16, rng);
    }
    Bench b(700, 700, 8);  // rows of 700 bytes
    BandedSegments(b, 4, rng);
}

TEST_CASE("Wide solid lines: every cap and join, widths 1 to 20", "[xserver][lines][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    // The sixth path turns back at about 5 degrees, below the 11 degree limit under which X bevels
    // a mitered join. The seventh has no length, so its caps decide what shows. The fifth and
    // eighth end where they start and are joined there instead of capped.
    const std::vector<std::vector<Point16>> paths = {
        {{10, 40}, {80, 40}},
        {{40, 8}, {40, 70}},
        {{70, 60}, {20, 15}},
        {{10, 70}, {30, 10}, {50, 60}, {85, 20}},
        {{15, 15}, {80, 20}, {60, 70}, {15, 15}},
        {{20, 50}, {70, 48}, {22, 46}},
        {{48, 40}, {48, 40}},
        {{30, 30}, {60, 30}, {60, 60}, {30, 60}, {30, 30}},
    };
    for (int width : {1, 2, 3, 4, 5, 7, 10, 13, 20}) {
        for (int cap = 0; cap < 4; ++cap) {
            for (int join = 0; join < 3; ++join) {
                for (size_t p = 0; p < paths.size(); ++p) {
                    GCSetup s;
                    s.lineWidth = width;
                    s.capStyle = cap;
                    s.joinStyle = join;
                    s.function = (p & 1) ? 6 : 3;
                    Lines(b, s, 0, paths[p], "path " + std::to_string(p));
                }
            }
        }
    }
}

TEST_CASE("Random wide and dashed lines", "[xserver][lines][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    std::mt19937 rng(7003);
    std::uniform_int_distribution<int> coord(-10, 105), n(2, 6), pick(0, 3), width(1, 20);
    for (int i = 0; i < 400; ++i) {
        GCSetup s;
        s.lineWidth = width(rng);
        s.capStyle = pick(rng);
        s.joinStyle = pick(rng) % 3;
        s.lineStyle = pick(rng) % 3;
        s.function = pick(rng) == 3 ? 6 : 3;
        s.fillStyle = pick(rng) == 0 ? 1 + pick(rng) % 3 : 0;
        s.clip = ClipBoxes(pick(rng) == 0 ? 2 : 0);
        // Dashes of 1 to 10 and gaps of 1 to 13 are often shorter than the line is wide, so the
        // caps of neighbouring dashes can overlap. A third length, in a quarter of the cases,
        // makes the list odd.
        s.dashes = {uint8_t(1 + pick(rng) * 3), uint8_t(1 + pick(rng) * 4)};
        if (pick(rng) == 0) s.dashes.push_back(uint8_t(2 + pick(rng)));
        s.dashOffset = pick(rng) * 3;
        std::vector<Point16> pts(size_t(n(rng)));
        for (auto& p : pts) p = Point16{int16_t(coord(rng)), int16_t(coord(rng))};
        if (pick(rng) == 0) pts.back() = pts.front();
        Lines(b, s, 0, pts, "random wide " + std::to_string(i));
    }
}

TEST_CASE("Rectangle outlines", "[xserver][lines][reference]") {
    Bench b(W, H);
    REFERENCE_OR_SKIP();
    // The second rectangle is a point, the fifth has no width and the sixth no height; the third
    // runs to x 160, past the right edge. The fourth is 2 wide, so at line widths 3 and 10 its
    // long sides overlap.
    const std::vector<XRectangle> rects = {{10, 10, 30, 20}, {50, 5, 0, 0},   {60, 30, 100, 3},
                                           {5, 50, 2, 25},   {40, 45, 0, 20}, {70, 60, 15, 0}};
    for (int width : {0, 1, 3, 10}) {
        for (int join = 0; join < 3; ++join) {
            for (int style = 0; style < 2; ++style) {
                GCSetup s;
                s.lineWidth = width;
                s.joinStyle = join;
                s.lineStyle = style;
                b.Begin(s);
                b.Gc()->ops->polyRectangle(b.Drawable(), b.Gc(), int(rects.size()), rects.data());
                b.Ref().PolyRectangle(rects.data(), int(rects.size()));
                ExpectSame(b, "rectangles " + Describe(s));
            }
        }
    }
}
