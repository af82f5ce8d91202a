// Drawing cases that once differed from the reference X server: odd dash lists on every dash path,
// relative polygon points near the 16-bit limits, dashed wide arcs with raster functions that show
// overlaps, very long dashed wide segments and lines whose edges overflow 32 bits; and dashed
// shapes far larger than the drawable, whose drawing must stay within what it shows.
#include "DrawBench.h"
#include "FarDashes.h"

#include "xserver/Arcs.h"

#include <catch2/catch.hpp>

using namespace drawbench;

namespace {

// Fields not named here keep the defaults of GCSetup, colours and plane mask among them.
GCSetup Style(int function, int lineWidth, int lineStyle, int capStyle, int fillStyle, std::vector<uint8_t> dashes,
              int dashOffset) {
    GCSetup s;
    s.function = function;
    s.lineWidth = lineWidth;
    s.lineStyle = lineStyle;
    s.capStyle = capStyle;
    s.fillStyle = fillStyle;
    s.dashes = std::move(dashes);
    s.dashOffset = dashOffset;
    return s;
}

// Begins a drawing; our GC then gets the dash list as the session's GC message delivers it: an
// odd list stays odd (the bench itself would double it).
void Begin(Bench& b, const GCSetup& s) {
    // The bench sets up its GC first and the list is replaced afterwards; in the other order the
    // bench's own list would win.
    b.Begin(s);
    // An empty list means the case draws with the dashes the bench has set.
    if (s.dashes.empty()) return;
    Bytes p;
    // The message is a 16-bit count followed by one byte per dash, so the list {6} is sent as
    // count 1 and byte 6.
    p.u16(uint32_t(s.dashes.size()));
    for (uint8_t d : s.dashes) p.u8(d);
    REQUIRE(ChangeGCFromMessage(b.Gc(), GCDashList, p.bytes.data(), uint32_t(p.bytes.size())) == Success);
    // A changed GC has to be validated against the drawable before its ops are used, or drawing
    // could run on state derived from the old dashes.
    ValidateGCForDrawable(b.Drawable(), b.Gc());
}

enum class Shape { Lines, Segments, Arcs };

// One row of a dash table. The coordinates are a flat list so that the three shapes share one
// type; shape decides whether 2, 4 or 6 numbers form an item.
struct DashCase {
    const char* name;
    Shape shape;
    int lineWidth, lineStyle, fillStyle, function;
    std::vector<uint8_t> dashes;
    int dashOffset;
    std::vector<int16_t> coords;  // points (x, y), segments (x1, y1, x2, y2) or arcs (x, y, w, h, a1, a2)
};

// Draws one case with our ops and with the reference, then compares the two. Begin runs first for
// each case, so one bench can serve a whole table.
void Draw(Bench& b, const DashCase& c) {
    const GCSetup s = Style(c.function, c.lineWidth, c.lineStyle, 1, c.fillStyle, c.dashes, c.dashOffset);
    Begin(b, s);
    // The casts below read the flat list in place, which relies on Point16, Segment16 and Arc16
    // being plain runs of 16-bit fields in protocol order.
    const int16_t* v = c.coords.data();
    switch (c.shape) {
        case Shape::Lines: {
            const int n = int(c.coords.size() / 2);
            // Coordinate mode 0 takes the points as absolute positions, and the reference gets the
            // same mode.
            b.Gc()->ops->polyLine(b.Drawable(), b.Gc(), 0, n, reinterpret_cast<const Point16*>(v));
            b.Ref().PolyLine(0, v, n);
            break;
        }
        case Shape::Segments: {
            const int n = int(c.coords.size() / 4);
            b.Gc()->ops->polySegment(b.Drawable(), b.Gc(), n, reinterpret_cast<const Segment16*>(v));
            b.Ref().PolySegment(v, n);
            break;
        }
        case Shape::Arcs: {
            const int n = int(c.coords.size() / 6);
            b.Gc()->ops->polyArc(b.Drawable(), b.Gc(), n, reinterpret_cast<const Arc16*>(v));
            b.Ref().PolyArc(v, n);
            break;
        }
    }
    ExpectSame(b, std::string(c.name) + " " + Describe(s));
}

}  // namespace

TEST_CASE("Odd dash lists draw as if given twice on every dash path", "[xserver][lines][arcs][reference]") {
    Bench b(96, 80);
    REFERENCE_OR_SKIP();
    const std::vector<int16_t> path = {5, 5, 90, 12, 20, 70, 88, 74, 50, 2};
    // One horizontal segment, one sloped, and one nearly vertical that runs upwards.
    const std::vector<int16_t> segments = {3, 40, 93, 40, 10, 2, 80, 77, 60, 78, 61, 1};
    // Angles are in 64ths of a degree: 23040 is 360 * 64, a whole ellipse, and the second arc
    // starts at 30 degrees and spans 200.
    const std::vector<int16_t> arcs = {10, 8, 70, 60, 0, 23040, 30, 20, 40, 30, 64 * 30, 64 * 200};
    // Both arcs lie on the same ellipse and the second starts at 120 degrees, where the first
    // ends, so the two meet in a join.
    const std::vector<int16_t> joined = {10, 8, 70, 60, 0, 64 * 120, 10, 8, 70, 60, 64 * 120, 64 * 150};
    // The numbers after the shape are line width, line style (1 on-off, 2 double), fill style and
    // function. An offset of 62518 tells a doubled list from a single one: {6} counts as {6, 6}
    // with period 12, and 62518 mod 12 is 10, inside the gap, whereas a period of 6 would give 4,
    // inside the dash. The value is also too large for a signed 16-bit number.
    const DashCase cases[] = {
        {"zero-width polyline", Shape::Lines, 0, 1, 0, 3, {6}, 62518, path},
        {"zero-width polyline, double", Shape::Lines, 0, 2, 0, 3, {3, 1, 2}, 5, path},
        {"zero-width polyline, double, stippled", Shape::Lines, 0, 2, 2, 3, {5}, 3, path},
        {"zero-width polyline, tiled", Shape::Lines, 0, 1, 1, 3, {2, 3, 7}, 1000, path},
        {"zero-width segments", Shape::Segments, 0, 1, 0, 3, {5}, 7, segments},
        {"wide polyline", Shape::Lines, 3, 1, 0, 3, {6}, 62518, path},
        {"wide polyline, double", Shape::Lines, 4, 2, 0, 3, {2, 5, 3}, 4, path},
        {"wide polyline, xor", Shape::Lines, 5, 1, 0, 6, {7}, 2, path},
        {"wide segments, double", Shape::Segments, 2, 2, 0, 3, {9}, 11, segments},
        {"zero-width arcs", Shape::Arcs, 0, 1, 0, 3, {5}, 3, arcs},
        {"zero-width arcs, double", Shape::Arcs, 0, 2, 0, 3, {4, 2, 7}, 62518, arcs},
        {"wide arcs", Shape::Arcs, 3, 1, 0, 3, {6}, 9, arcs},
        {"wide arcs, double", Shape::Arcs, 4, 2, 0, 3, {3, 8, 5}, 21, arcs},
        {"wide joined arcs, double", Shape::Arcs, 2, 2, 0, 3, {7}, 1, joined},
    };
    for (const DashCase& c : cases) Draw(b, c);
}

TEST_CASE("Relative polygon points wrap to 16 bits as they are summed", "[xserver][polygons][reference]") {
    Bench b(100, 60);
    REFERENCE_OR_SKIP();
    struct Case {
        int shape;
        std::vector<Point16> points;
    };
    // In the first case x runs -32766, then -65532, which wraps to 4, then 16, 62 and 20, so all
    // points but the first land on the drawable. Sums kept in a wider type would leave the polygon
    // far to the left. The leading number is the shape hint: 0 complex, 1 nonconvex, 2 convex.
    const Case cases[] = {
        {0, {{-32766, 17}, {-32766, 17}, {12, -33}, {46, 0}, {-42, 55}}},
        {1, {{30000, 10}, {30000, 0}, {10000, 40}, {-20000, 0}, {-20000, -20}}},
        {2, {{10, -32760}, {20, 32767}, {30, 40}, {-40, 10}}},
        {0, {{32767, 32767}, {2, 2}, {60, 0}, {-30, 50}, {40, -10}}},
    };
    // Both fill rules are tried, even-odd (0) and winding (1), because self-crossing outlines fill
    // differently under them.
    for (int rule = 0; rule < 2; ++rule) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            GCSetup s;
            s.fillRule = rule;
            b.Begin(s);
            // The 1 after the shape is the coordinate mode that makes each point relative to the
            // one before it.
            b.Gc()->ops->fillPoly(b.Drawable(), b.Gc(), c.shape, 1, int(c.points.size()), c.points.data());
            b.Ref().FillPoly(c.shape, 1, c.points.data(), int(c.points.size()));
            ExpectSame(b, "relative polygon " + std::to_string(i) + " " + Describe(s));
        }
    }
}

TEST_CASE("Several dashed wide arcs in one request", "[xserver][arcs][reference]") {
    struct Case {
        int width, height, function, lineWidth, lineStyle;
        std::vector<uint8_t> dashes;
        int dashOffset;
        std::vector<Arc16> arcs;
    };
    // Both arcs span 23040, a full turn, but start at odd angles: -16314 / 64 is about -254.9
    // degrees and 14416 / 64 is 225.25.
    const std::vector<Arc16> pair = {{8, 81, 19, 4, -16314, 23040}, {-27, -60, 21, 106, 14416, 23040}};
    // A line width of 67 is far wider than the 19 by 4 arc, so its dash pieces cover one another.
    // Functions 14 (nand) and 6 (xor) show this, because painting a pixel twice gives another
    // result than painting it once; plain copy would hide it.
    const Case cases[] = {
        {44, 104, 14, 67, 1, {2, 8, 8, 7, 7}, 27, pair},
        {44, 104, 6, 67, 2, {2, 8, 8, 7, 7}, 27, pair},
        {68, 119, 3, 2, 1, {2, 8, 8, 7, 7}, 19, pair},
        {68, 119, 3, 2, 2, {2, 8, 8, 7, 7}, 19, pair},
    };
    for (const Case& c : cases) {
        // The drawable size differs between cases, so each one gets its own bench.
        Bench b(c.width, c.height);
        REFERENCE_OR_SKIP();
        const GCSetup s = Style(c.function, c.lineWidth, c.lineStyle, 1, 0, c.dashes, c.dashOffset);
        Begin(b, s);
        b.Gc()->ops->polyArc(b.Drawable(), b.Gc(), int(c.arcs.size()), c.arcs.data());
        b.Ref().PolyArc(c.arcs.data(), int(c.arcs.size()));
        ExpectSame(b, "arcs " + Describe(s));
    }
}

TEST_CASE("Dashed wide lines partly off the drawable or very long", "[xserver][lines][reference]") {
    struct Case {
        const char* name;
        int width, height, function, lineWidth, lineStyle, capStyle;
        std::vector<uint8_t> dashes;
        std::vector<Point16> points;
    };
    // The last point repeats the first, which closes the path. With dashes {11, 193} the second
    // dash starts 204 along it: 120 across the top, 32 down the right side and 52 back along the
    // bottom, so it covers x from 98 down to 87 at y = 40. A drawable 82 wide ends well short of
    // it and one 86 wide ends just beside it.
    const std::vector<Point16> loop = {{30, 8}, {150, 8}, {150, 40}, {30, 40}, {30, 8}};
    // The long lines start at -32767 and end near the origin, so only their last few dozen pixels
    // can show. The dash phase there depends on the whole length that came before.
    const Case cases[] = {
        {"closed, a dash off the right edge", 82, 60, 6, 1, 2, 1, {11, 193}, loop},
        {"closed, a dash at the right edge", 86, 60, 6, 1, 2, 1, {11, 193}, loop},
        {"closed, on-off", 82, 60, 6, 3, 1, 2, {11, 193}, loop},
        {"longer than 32000 pixels", 8, 55, 3, 2, 1, 2, {}, {{2, -32767}, {-1, 22}}},
        {"longer than 32000 pixels, double", 8, 55, 6, 3, 2, 1, {3, 2}, {{2, -32767}, {-1, 22}}},
        {"longer than 32000 pixels, sideways", 60, 8, 3, 5, 1, 2, {5, 4}, {{-32767, 1}, {30, 5}}},
        {"longer than 32000 pixels, projecting", 60, 8, 3, 3, 1, 3, {5, 4}, {{-32767, 1}, {30, 5}}},
    };
    for (const Case& c : cases) {
        Bench b(c.width, c.height);
        REFERENCE_OR_SKIP();
        const GCSetup s = Style(c.function, c.lineWidth, c.lineStyle, c.capStyle, 0, c.dashes, 0);
        Begin(b, s);
        b.Gc()->ops->polyLine(b.Drawable(), b.Gc(), 0, int(c.points.size()), c.points.data());
        b.Ref().PolyLine(0, c.points.data(), int(c.points.size()));
        ExpectSame(b, std::string(c.name) + " " + Describe(s));
    }
}

// Our scene has to stay silent in the cases that the reference refuses with an error, so the
// pixels, the exposures and the error are all checked.
TEST_CASE("Copy plane with a plane that is not one bit draws and exposes nothing", "[xserver][reference]") {
    using namespace kvlc::xserver::test;
    REFERENCE_OR_SKIP();
    std::string error;
    std::unique_ptr<DrawingScene> xvfb = NewXvfbScene(&error), ours = NewCoreScene();
    REQUIRE(xvfb);
    const int W = 40, H = 30;
    struct Case {
        int srcDepth, dstDepth;
        uint32_t plane;
        int error;  // the reference's answer
    };
    // The refused planes have two or more bits, or none at all. The last row is a valid single
    // bit, which shows that the same setup does draw and expose when the plane is right.
    const Case cases[] = {{8, 8, 0x3, BadValue}, {24, 24, 0x810, BadValue}, {24, 1, 0, BadValue},
                          {1, 8, 0x3, BadValue}, {8, 24, 0xff, BadValue},   {8, 8, 0x10, Success}};
    for (const Case& c : cases) {
        GCSetup paint;
        int src = 0, dst = 0;
        // The ids kept are those of the second scene and serve for both, which holds because the
        // two scenes receive the same NewPixmap calls in the same order.
        for (DrawingScene* scene : {ours.get(), xvfb.get()}) {
            src = scene->NewPixmap(W, H, c.srcDepth);
            dst = scene->NewPixmap(W, H, c.dstDepth);
            for (int i = 0; i < 6; ++i) {
                // A different colour per rectangle gives the source planes differing patterns, so
                // a wrongly chosen plane would show.
                paint.foreground = 0x5a3c1f * uint32_t(i + 1);
                scene->FillRectangles(src, paint, {{int16_t(i * 6), int16_t(i * 4), 9, 11}});
            }
        }
        GCSetup gc;
        gc.foreground = c.dstDepth == 1 ? 1 : 0x40;
        gc.background = 0;
        // The source area reaches past the source: a drawn copy would expose its outside part.
        const auto exposedOurs = ours->CopyPlane(src, dst, gc, 20, 10, 30, 25, 2, 3, c.plane);
        // Stays empty when the reference refuses the request, which is what our empty list is then
        // compared with.
        std::vector<Rect> exposedTheirs;
        const int answer = ReferenceErrorOf(
            [&] { exposedTheirs = xvfb->CopyPlane(src, dst, gc, 20, 10, 30, 25, 2, 3, c.plane); });
        const std::string name = "copy-plane-" + std::to_string(c.srcDepth) + "-" + std::to_string(c.dstDepth) + "-" +
                                 std::to_string(c.plane);
        INFO(name);
        CHECK(answer == c.error);
        CHECK(SameArea(exposedOurs, exposedTheirs));
        // Exposures must be present exactly when the request is valid. The area spans x 20 to 49
        // and y 10 to 34 on a 40 by 30 source, so a real copy always has an outside part.
        CHECK(exposedOurs.empty() == (c.error != Success));
        std::string message;
        const bool same = SameImages(name, ours->Read(dst), xvfb->Read(dst), W, H, c.dstDepth, &message);
        INFO(message);
        CHECK(same);
    }
}

namespace {

// Counts what a drawing hands to the pixmap's fills, to bound the work done for a drawable.
struct CountingOps {
    // Static because lambdas that become plain function pointers cannot capture anything. The
    // counters and the real table are therefore shared, and only one CountingOps may be alive at a
    // time.
    static inline const GCOpsTable* real = nullptr;
    static inline long spans = 0, rectangles = 0;
    // A copy of the GC's ops with two entries replaced. The GC points into this object while it
    // lives, so it must not be copied or moved.
    GCOpsTable table;
    GCRecord* gc;
    // Create it after Begin, so that it wraps the table the drawing will use. Only fills made
    // through gc->ops are counted.
    explicit CountingOps(GCRecord* g) : table(*g->ops), gc(g) {
        real = g->ops;
        spans = rectangles = 0;
        table.fillSpanList = [](DrawableHeader* d, GCRecord* c, int n, const Point16* p, const int32_t* w, bool s) {
            spans += n;
            // The call is passed on unchanged, so the pixels stay comparable with the reference.
            real->fillSpanList(d, c, n, p, w, s);
        };
        table.polyFillRectangle = [](DrawableHeader* d, GCRecord* c, int n, const XRectangle* r) {
            rectangles += n;
            real->polyFillRectangle(d, c, n, r);
        };
        gc->ops = &table;
    }
    // Without this the GC would keep a pointer to a table that no longer exists.
    ~CountingOps() { gc->ops = real; }
};

}  // namespace

TEST_CASE("Dashed shapes reaching far outside the drawable are walked where it shows", "[xserver][arcs][reference]") {
    for (const kvlc::xserver::test::FarDashes& c : kvlc::xserver::test::FarDashCases()) {
        Bench b(c.width, c.height, c.depth);
        REFERENCE_OR_SKIP();
        Begin(b, c.gc);
        {
            // The inner scope puts the real ops back before the comparison and before the next
            // case.
            CountingOps count(b.Gc());
            // A case draws its arcs if it has any, otherwise its rectangles.
            if (!c.arcs.empty()) {
                b.Gc()->ops->polyArc(b.Drawable(), b.Gc(), int(c.arcs.size()), c.arcs.data());
                b.Ref().PolyArc(c.arcs.data(), int(c.arcs.size()));
            } else {
                b.Gc()->ops->polyRectangle(b.Drawable(), b.Gc(), int(c.rectangles.size()), c.rectangles.data());
                b.Ref().PolyRectangle(c.rectangles.data(), int(c.rectangles.size()));
            }
            // Spans and rectangles for the rows the drawable has, not for the whole shapes.
            INFO(c.name << ": " << CountingOps::spans << " spans, " << CountingOps::rectangles << " rectangles");
            // The limit grows with the drawable's height and not with the shape: a height of 50
            // allows 800 fills in all. Walking the full outline of a shape thousands of rows tall
            // would exceed it.
            CHECK(CountingOps::spans + CountingOps::rectangles <= 16 * c.height);
        }
        ExpectSame(b, std::string(c.name) + " " + Describe(c.gc));
    }
}

TEST_CASE("Dashed lines whose edges overflow 32 bits draw as the reference does", "[xserver][lines][reference]") {
    // Lines across the whole 16-bit plane: their far dash pieces and their last pieces compute
    // their edges in wrapping 32-bit arithmetic (a slope term beyond 32 bits is taken to 32 bits
    // as X does), and what lands on the drawable must be the same.
    struct Case {
        const char* name;
        int width, height, depth;
        Shape shape;
        // Two points or one segment, four numbers either way. The first case runs from (32762,
        // -32749) to (-32735, 25), so dx is -65497, which no longer fits 16 bits, and its square,
        // 4289857009, does not fit a signed 32-bit integer.
        std::vector<int16_t> coords;
        GCSetup gc;
    };
    // Function copy, cap style 1 unless given, the bench's colours unless given.
    auto gc = [](int lineWidth, int lineStyle, std::vector<uint8_t> dashes, int offset, int cap = 1,
                 uint32_t foreground = GCSetup().foreground, uint32_t background = GCSetup().background) {
        // The 3 is plain copy and the 0 a solid fill; the colours are set afterwards because Style
        // does not take them.
        GCSetup s = Style(3, lineWidth, lineStyle, cap, 0, std::move(dashes), offset);
        s.foreground = foreground;
        s.background = background;
        return s;
    };
    // clang-format off
    const Case cases[] = {
        {"double-dashed polyline", 142, 36, 8, Shape::Lines, {32762, -32749, -32735, 25},
         gc(1, 2, {}, 0, 1, 0x33, 0xf)},
        {"on-off wide segment", 35, 62, 24, Shape::Segments, {32748, -32736, -3, 58},
         gc(9, 1, {6, 9, 12, 8}, 29)},
        {"double-dashed butt segment", 134, 102, 24, Shape::Segments, {-32737, 106, 32736, 9},
         gc(2, 2, {}, 0, 0, 0x8c352d, 0xd09150)},
    };
    // clang-format on
    for (const Case& c : cases) {
        Bench b(c.width, c.height, c.depth);
        REFERENCE_OR_SKIP();
        Begin(b, c.gc);
        // The table holds only lines and segments, so the other branch can treat the coordinates
        // as segments. A case with arcs would need a branch of its own.
        if (c.shape == Shape::Lines) {
            const auto* points = reinterpret_cast<const Point16*>(c.coords.data());
            b.Gc()->ops->polyLine(b.Drawable(), b.Gc(), 0, int(c.coords.size() / 2), points);
            b.Ref().PolyLine(0, c.coords.data(), int(c.coords.size() / 2));
        } else {
            const auto* segments = reinterpret_cast<const Segment16*>(c.coords.data());
            b.Gc()->ops->polySegment(b.Drawable(), b.Gc(), int(c.coords.size() / 4), segments);
            b.Ref().PolySegment(c.coords.data(), int(c.coords.size() / 4));
        }
        ExpectSame(b, std::string(c.name) + " " + Describe(c.gc));
    }
}
