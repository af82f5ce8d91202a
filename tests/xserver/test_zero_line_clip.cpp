/*
 * Checks ClipZeroWidthLine by brute force: a clipped line must light exactly those pixels of the
 * unclipped line that lie in the box. Reference walks the whole line and filters its pixels, while
 * Clipped clips first, corrects the error term for the skipped steps and walks only the rest. Both
 * use SetUp and Walk, so a difference between them points to the clipping or to that correction.
 */
#include "xserver/ZeroLineClip.h"

#include <catch2/catch.hpp>

#include <cstdlib>
#include <random>
#include <set>
#include <utility>

using namespace kvlc::xserver;

namespace {

// One bit per octant. A set bit lowers the starting error by 1, so an exact tie no longer causes a
// minor step.
constexpr unsigned ScreenBias = 216;

struct Run {
    int signdx, signdy;
    bool ymajor;
    int e, e1, e3, len;
    int octant;
    int adx, ady;
};

// Prepares the error terms for Walk, which adds e1 before it tests the sign; e therefore starts
// one e1 low and e3 takes that e1 back. From 0,0 to 5,2: e1 = 4, e3 = -10, e = -5, giving the
// pixels 0,0 1,0 2,1 3,1 4,2, and 5,2 only with drawLast.
Run SetUp(int x1, int y1, int x2, int y2, bool drawLast) {
    Run r{};
    r.adx = std::abs(x2 - x1);
    r.ady = std::abs(y2 - y1);
    r.signdx = x2 < x1 ? -1 : 1;
    r.signdy = y2 < y1 ? -1 : 1;
    r.octant = (x2 < x1 ? OctantXDecreasing : 0) | (y2 < y1 ? OctantYDecreasing : 0);
    int e2;
    // Strictly less, so diagonals count as y-major. A line of one point has length 0 and is drawn
    // only with drawLast.
    if (r.ady < r.adx) {
        r.e1 = 2 * r.ady;
        e2 = 2 * r.ady - 2 * r.adx;
        r.e = 2 * r.ady - r.adx;
        r.len = r.adx;
    } else {
        r.ymajor = true;
        r.octant |= OctantYMajor;
        r.e1 = 2 * r.adx;
        e2 = 2 * r.adx - 2 * r.ady;
        r.e = 2 * r.adx - r.ady;
        r.len = r.ady;
    }
    if ((ScreenBias >> r.octant) & 1) r.e -= 1;
    r.e3 = e2 - r.e1;
    r.e -= r.e1;
    if (drawLast) ++r.len;
    return r;
}

using Pixels = std::set<std::pair<int, int>>;

void Walk(const Run& r, int x, int y, int e, int len, Pixels& out) {
    while (len-- > 0) {
        out.insert({x, y});
        if (r.ymajor)
            y += r.signdy;
        else
            x += r.signdx;
        e += r.e1;
        if (e >= 0) {
            if (r.ymajor)
                x += r.signdx;
            else
                y += r.signdy;
            e += r.e3;
        }
    }
}

// Pixels of the line inside the inclusive box, drawn from the clipped end points.
Pixels Clipped(int x1, int y1, int x2, int y2, bool drawLast, int xmin, int ymin, int xmax, int ymax) {
    Pixels out;
    const Run r = SetUp(x1, y1, x2, y2, drawLast);
    int nx1 = x1, ny1 = y1, nx2 = x2, ny2 = y2, c1 = 0, c2 = 0;
    const int oc1 = ZeroClipOutcode(x1, y1, xmin, ymin, xmax, ymax);
    const int oc2 = ZeroClipOutcode(x2, y2, xmin, ymin, xmax, ymax);
    if (ClipZeroWidthLine(xmin, ymin, xmax, ymax, &nx1, &ny1, &nx2, &ny2, r.adx, r.ady, &c1, &c2, r.octant, ScreenBias,
                          oc1, oc2) == -1)
        return out;
    int len = r.ymajor ? std::abs(ny2 - ny1) : std::abs(nx2 - nx1);
    // A clipped far end is an inner pixel of the line and must be drawn; the true end point is
    // drawn only on request.
    if (c2 || drawLast) ++len;
    int e = r.e;
    if (c1) {
        const int dmaj = r.ymajor ? std::abs(ny1 - y1) : std::abs(nx1 - x1);
        const int dmin = r.ymajor ? std::abs(nx1 - x1) : std::abs(ny1 - y1);
        // Repeats what Walk would have added on the way: e1 for each major step and e3 for each
        // minor one. Entering the line from 0,0 to 5,2 at 2,1 gives -5 - 10 + 2*4 = -7, the value
        // Walk has there.
        e += r.e3 * dmin + r.e1 * dmaj;
    }
    Walk(r, nx1, ny1, e, len, out);
    return out;
}

Pixels Reference(int x1, int y1, int x2, int y2, bool drawLast, int xmin, int ymin, int xmax, int ymax) {
    Pixels all, out;
    const Run r = SetUp(x1, y1, x2, y2, drawLast);
    Walk(r, x1, y1, r.e, r.len, all);
    for (auto p : all)
        if (p.first >= xmin && p.first <= xmax && p.second >= ymin && p.second <= ymax) out.insert(p);
    return out;
}

}  // namespace

TEST_CASE("Zero-width line clipping: the worked cases", "[xserver][lines]") {
    int x1, y1, x2, y2, c1, c2;
    SECTION("both end points inside") {
        x1 = 2, y1 = 3, x2 = 8, y2 = 5;
        CHECK(ClipZeroWidthLine(0, 0, 10, 10, &x1, &y1, &x2, &y2, 6, 2, &c1, &c2, 0, ScreenBias, 0, 0) == 1);
        CHECK(x1 == 2);
        CHECK(y2 == 5);
        CHECK(c1 == 0);
        CHECK(c2 == 0);
    }
    SECTION("both end points left of the box") {
        x1 = -5, y1 = 1, x2 = -1, y2 = 8;
        // Both points share an outcode, so the line is rejected with its coordinates unchanged,
        // but the clip flags are still reported.
        CHECK(ClipZeroWidthLine(0, 0, 10, 10, &x1, &y1, &x2, &y2, 4, 7, &c1, &c2, 1, ScreenBias, OutLeft, OutLeft) ==
              -1);
        CHECK(x1 == -5);
        CHECK(c1 == OutLeft);
        CHECK(c2 == OutLeft);
    }
    SECTION("a horizontal line entering from the left") {
        x1 = -10, y1 = 4, x2 = 10, y2 = 4;
        CHECK(ClipZeroWidthLine(0, 0, 20, 20, &x1, &y1, &x2, &y2, 20, 0, &c1, &c2, 0, ScreenBias, OutLeft, 0) == 1);
        CHECK(x1 == 0);
        CHECK(y1 == 4);
        CHECK(c1 == OutLeft);
        CHECK(c2 == 0);
    }
    SECTION("a near distance above 32767 anchors on the far end point") {
        // The line enters the box at x = 0, 40000 steps from its first point but only 100 from its
        // last. The second line is the mirrored situation, leaving the box far from its last
        // point.
        CHECK(Clipped(-40000, -20000, 100, 50, true, 0, 0, 200, 200) ==
              Reference(-40000, -20000, 100, 50, true, 0, 0, 200, 200));
        CHECK(Clipped(100, 50, 40000, 20003, false, 0, 0, 200, 200) ==
              Reference(100, 50, 40000, 20003, false, 0, 0, 200, 200));
    }
}

TEST_CASE("Zero-width line clipping keeps exactly the unclipped line's pixels", "[xserver][lines]") {
    std::mt19937 rng(20261213);  // fixed seed: a mismatch replays
    // Coordinates reach beyond the box on all sides, so lines fall inside, across and wholly
    // outside. A size of 0 gives a box one pixel wide, as its limits are inclusive.
    std::uniform_int_distribution<int> coord(-60, 120), box(0, 60), flag(0, 1);
    for (int i = 0; i < 20000; ++i) {
        const int x1 = coord(rng), y1 = coord(rng), x2 = coord(rng), y2 = coord(rng);
        int xmin = box(rng), ymin = box(rng);
        int xmax = xmin + box(rng), ymax = ymin + box(rng);
        const bool drawLast = flag(rng);
        INFO("line " << x1 << "," << y1 << " - " << x2 << "," << y2 << " box " << xmin << "," << ymin << " " << xmax
                     << "," << ymax << " drawLast " << drawLast);
        REQUIRE(Clipped(x1, y1, x2, y2, drawLast, xmin, ymin, xmax, ymax) ==
                Reference(x1, y1, x2, y2, drawLast, xmin, ymin, xmax, ymax));
    }
}
