// The drawing layers' own rules, seen through recording GC operations.
#include "CoreFixture.h"

#include "foundation/util/AppliedSettings.h"
#include "xserver/Polygons.h"
#include "xserver/Software.h"
#include "xserver/WideLines.h"
#include "xserver/ZeroLines.h"

#include <catch2/catch.hpp>

#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

namespace {

// Spans are kept one inner vector per call, so a test can check how a drawing was batched as well
// as what it covered. Rectangles are joined across calls.
struct Recorded {
    std::vector<std::vector<std::pair<Point16, int32_t>>> spanCalls;
    std::vector<XRectangle> rects;
};
// The recording functions have the signature of GC operations and get no pointer of their own, so
// they find their store here. The Recorder built last receives the calls.
Recorded* Rec = nullptr;

// A call with n = 0 still adds an empty entry; the flat polygon and the batch test count on seeing
// it.
void RecordSpans(DrawableHeader*, GCRecord*, int n, const Point16* p, const int32_t* w, bool) {
    std::vector<std::pair<Point16, int32_t>> call;
    for (int i = 0; i < n; ++i) call.push_back({p[i], w[i]});
    Rec->spanCalls.push_back(call);
}
void RecordRects(DrawableHeader*, GCRecord*, int n, const XRectangle* r) {
    for (int i = 0; i < n; ++i) Rec->rects.push_back(r[i]);
}

struct Recorder {
    CoreScreen core;
    PixmapRecord* pixmap;
    GCRecord* gc;
    GCOpsTable ops;
    Recorded rec;
    Recorder() {
        pixmap = core.NewPixmap(64, 64, 24);
        gc = core.NewGC(24, 0, {});
        ValidateGCForDrawable(&pixmap->drawable, gc);
        // Work on a copy of the table the GC holds after validation: only the two replaced entries
        // differ, and the table it came from stays as it was.
        ops = *gc->ops;
        ops.fillSpanList = RecordSpans;
        ops.polyFillRectangle = RecordRects;
        gc->ops = &ops;
        Rec = &rec;
    }
    // Values go in the order of their mask bits, lowest first, whatever order the mask is written
    // in: GCFunction | GCLineWidth | GCJoinStyle with {6, 6, 0} gives function 6, width 6, join 0.
    void Set(uint32_t mask, std::vector<uint64_t> values) {
        std::vector<GCValue> v;
        for (auto x : values) {
            GCValue g;
            g.value = x;
            v.push_back(g);
        }
        ChangeGCValues(gc, mask, v.data());
        ValidateGCForDrawable(&pixmap->drawable, gc);
    }
    int TotalSpans() const {
        size_t n = 0;
        for (auto& c : rec.spanCalls) n += c.size();
        return int(n);
    }
};

bool SameRect(const XRectangle& r, int x, int y, int w, int h) {
    return r.x == x && r.y == y && r.width == w && r.height == h;
}

}  // namespace

TEST_CASE("Wide-line helpers: edges, dash steps and rectangles", "[xserver][lines]") {
    SpanEdge e{};
    // An edge going 1 across for 2 down has a whole step of 1 / 2 = 0 pixels a row; the remainder
    // 1 stays in dx against dy 2, and signdx gives its direction.
    CHECK(BuildPolyEdge(0.5, 0.0, 1, 2, 0, 0, 0, &e) == 1);
    CHECK(e.x == 0);
    CHECK(e.stepx == 0);
    CHECK(e.signdx == 1);
    CHECK(e.dx == 1);
    CHECK(e.dy == 2);
    CHECK(e.e == -1);

    uint8_t dashes[] = {10, 5};
    GCRecord lists{};
    lists.dashList = dashes;
    lists.dashCount = 2;
    int index = 0, offset = 0;
    // The dashes 10 and 5 repeat every 15, so 25 leaves 10. That uses up dash 0 exactly, which
    // must give the start of dash 1 and not the end of dash 0.
    StepDash(25, &index, DashList(&lists), &offset);
    CHECK(index == 1);
    CHECK(offset == 0);

    Recorder r;
    r.Set(GCLineWidth, {4});
    Point16 line[2] = {{0, 10}, {20, 10}};
    DrawWideLine(&r.pixmap->drawable, r.gc, 0, 2, line);
    REQUIRE(r.rec.rects.size() == 1);
    // Width 4 around y = 10 covers rows 8 to 11, and the butt caps end at the line's own x range,
    // 0 to 20.
    CHECK(SameRect(r.rec.rects[0], 0, 8, 20, 4));
    r.rec.rects.clear();
    r.Set(GCCapStyle, {3});
    DrawWideLine(&r.pixmap->drawable, r.gc, 0, 2, line);
    REQUIRE(r.rec.rects.size() == 1);
    // Projecting caps add half the width at both ends: 0 - 2 = -2, and 20 + 2 * 2 = 24 wide.
    CHECK(SameRect(r.rec.rects[0], -2, 8, 24, 4));
}

TEST_CASE("Span groups draw every pixel once", "[xserver][lines]") {
    Recorder r;
    // Under xor a pixel drawn twice returns to its old value, so the join of the two legs must not
    // be covered by both.
    r.Set(GCFunction | GCLineWidth | GCJoinStyle, {6, 6, 0});  // GXxor
    Point16 path[3] = {{5, 5}, {40, 5}, {40, 40}};
    REQUIRE(NeedsSpanGroups(r.gc, 3));
    DrawWideLine(&r.pixmap->drawable, r.gc, 0, 3, path);
    // One fill call whose spans never overlap.
    REQUIRE(r.rec.spanCalls.size() == 1);
    // The grid is shifted by 10 both ways, so spans reaching a little above or left of the origin
    // still have valid indexes.
    std::vector<std::vector<int>> cover(80, std::vector<int>(80, 0));
    for (auto& [p, w] : r.rec.spanCalls[0])
        for (int x = p.x; x < p.x + w; ++x) cover[size_t(p.y + 10)][size_t(x + 10)]++;
    for (auto& row : cover)
        for (int c : row) CHECK(c <= 1);

    // Touching spans merge.
    SpanData data;
    InitSpanData(&data, 0);
    // Two lists on row 3, pixels 0 to 4 and 5 to 8, touch without overlapping; cleanup should give
    // one span at 0 of width 5 + 4 = 9.
    for (int x : {0, 5}) {
        SpanList list{1, static_cast<Point16*>(std::malloc(sizeof(Point16))), static_cast<int32_t*>(std::malloc(4)), 1};
        list.points[0] = Point16{int16_t(x), 3};
        list.widths[0] = x ? 4 : 5;
        AppendSpans(r.gc, r.gc->foreground, &list, &data);
    }
    r.rec.spanCalls.clear();
    CleanupSpanData(&r.pixmap->drawable, r.gc, &data);
    REQUIRE(r.rec.spanCalls.size() == 1);
    REQUIRE(r.rec.spanCalls[0].size() == 1);
    CHECK(r.rec.spanCalls[0][0].first.x == 0);
    CHECK(r.rec.spanCalls[0][0].second == 9);
    CHECK(data.fg.count == 0);
}

TEST_CASE("Draft mode draws width-1 lines as zero-width lines", "[xserver][lines]") {
    CoreScreen core;
    PixmapRecord* p = core.NewPixmap(32, 32, 24);
    GCRecord* gc = core.NewGC(24, 0, {});
    GCValue v[2];
    v[0].value = 0xffffff;
    v[1].value = 1;
    ChangeGCValues(gc, GCForeground | GCLineWidth, v);
    ValidateGCForDrawable(&p->drawable, gc);
    DraftMode = 1;
    Point16 line[2] = {{2, 2}, {10, 2}};
    SoftwarePolyLine(&p->drawable, gc, 0, 2, line);
    CHECK(core.Pixel(&p->drawable, 2, 2) == 0xffffff);
    CHECK(core.Pixel(&p->drawable, 9, 2) == 0xffffff);
    CHECK(core.Pixel(&p->drawable, 10, 2) == 0);  // CapButt became CapNotLast
    // The zero-width drawing must not show in the GC afterwards: its line width and cap style read
    // as they were set.
    CHECK(gc->lineWidth == 1);
    CHECK(CapStyleOf(gc) == CapButt);
    // Segments are turned to run left to right: the point left out is the right one.
    Segment16 seg{20, 6, 12, 6};
    // Taken as given, the point left out would be (12, 6); after the turn it is (20, 6).
    SoftwarePolySegment(&p->drawable, gc, 1, &seg);
    CHECK(core.Pixel(&p->drawable, 12, 6) == 0xffffff);
    CHECK(core.Pixel(&p->drawable, 19, 6) == 0xffffff);
    CHECK(core.Pixel(&p->drawable, 20, 6) == 0);
}

TEST_CASE("Polygon spans: edges, flat polygons and batches", "[xserver][polygons]") {
    Recorder r;
    // The slanted edge follows x = 2 * (y - 10), so row 11 runs from 0 to 2. The bottom row 20 is
    // outside the fill.
    Point16 tri[3] = {{0, 10}, {20, 20}, {0, 20}};
    FillPolygon(&r.pixmap->drawable, r.gc, ShapeComplex, 0, 3, tri);
    bool row11 = false;
    for (auto& call : r.rec.spanCalls)
        for (auto& [pt, w] : call) {
            CHECK(pt.y >= 10);
            CHECK(pt.y <= 19);
            if (pt.y == 11) {
                row11 = true;
                CHECK(pt.x == 0);
                CHECK(w == 2);
            }
        }
    CHECK(row11);

    r.rec.spanCalls.clear();
    Point16 flat[3] = {{0, 5}, {30, 5}, {10, 5}};
    FillPolygon(&r.pixmap->drawable, r.gc, ShapeComplex, 0, 3, flat);
    // A polygon with no height still makes its closing fill call, with no spans in it.
    REQUIRE(r.rec.spanCalls.size() == 1);
    CHECK(r.rec.spanCalls[0].empty());

    r.rec.spanCalls.clear();
    std::vector<Point16> tall = {{0, 0}, {10, 300}, {0, 600}};
    FillPolygon(&r.pixmap->drawable, r.gc, ShapeComplex, 0, 3, tall.data());
    // 600 rows: three full batches of 200, then the closing call with the rest (none).
    REQUIRE(r.rec.spanCalls.size() == 4);
    for (auto& c : r.rec.spanCalls) CHECK(c.size() <= 200);
    CHECK(r.rec.spanCalls[3].empty());
}

TEST_CASE("Filled arc pixel counts and skipped arcs", "[xserver][arcs]") {
    Recorder r;
    auto pixels = [&](Arc16 a) {
        r.rec.spanCalls.clear();
        FillArcs(&r.pixmap->drawable, r.gc, 1, &a);
        int n = 0;
        for (auto& c : r.rec.spanCalls)
            for (auto& s : c) n += s.second;
        return n;
    };
    // Angles count 64ths of a degree, so 23040 is a full turn (360 * 64). A 1x1 circle fills no
    // pixel.
    CHECK(pixels({0, 0, 1, 1, 0, 23040}) == 0);
    CHECK(pixels({0, 0, 2, 2, 0, 23040}) == 3);
    CHECK(pixels({0, 0, 3, 3, 0, 23040}) == 4);
    CHECK(pixels({0, 0, 4, 4, 0, 23040}) == 11);
    CHECK(pixels({0, 0, 10, 10, 0, 23040}) == 75);
    CHECK(pixels({0, 0, 10, 10, 0, 0}) == 0);
    // An extent past a full turn in either direction gives the whole ellipse, hence the same 75
    // pixels as 23040.
    CHECK(pixels({0, 0, 10, 10, 0, -30000}) == 75);
}

TEST_CASE("Rectangle outlines choose fills or paths", "[xserver][lines]") {
    Recorder r;
    r.Set(GCLineWidth, {10});
    XRectangle rect{10, 10, 100, 3};
    OutlineRectangles(&r.pixmap->drawable, r.gc, 1, &rect);
    REQUIRE(r.rec.rects.size() == 1);
    // The line is wider than the 3-pixel height, so the strokes leave no hole and one fill does:
    // 10 - 5 = 5 for x and y, 100 + 10 wide, 3 + 10 high.
    CHECK(SameRect(r.rec.rects[0], 5, 5, 110, 13));
    r.rec.rects.clear();
    XRectangle box{10, 10, 40, 30};
    OutlineRectangles(&r.pixmap->drawable, r.gc, 1, &box);
    // Here a hole of 30 by 20 remains, so the outline takes one rectangle for each side.
    CHECK(r.rec.rects.size() == 4);
}

TEST_CASE("Pixel runs fill exactly their pixels at every alignment and length", "[xserver][fills]") {
    // Every start within a 16-byte lane and every length around the lane sizes, for each pixel
    // size: the run's pixels take the value, the guard pixels on both sides keep theirs.
    auto check = [](auto type) {
        using P = decltype(type);
        constexpr int Lane = 16 / int(sizeof(P));
        // The longest run ends at Lane + (Lane - 1) + (5 * Lane + 1) = 7 * Lane, so a full guard
        // lane remains on both sides.
        alignas(16) P buffer[8 * Lane];
        // The casts keep the low bytes, 0x87 for one-byte pixels. The value's four bytes all
        // differ, so bytes written in the wrong order show up.
        const P guard = P(0x5a5a5a5au), value = P(0xc3e1f087u);
        for (int start = 0; start < Lane; ++start) {
            for (int n = 0; n <= 5 * Lane + 1; ++n) {
                for (P& p : buffer) p = guard;
                FillPixels(buffer + Lane + start, n, value);
                int wrong = 0;
                for (int i = 0; i < 8 * Lane; ++i) {
                    const bool in = i >= Lane + start && i < Lane + start + n;
                    wrong += buffer[i] != (in ? value : guard);
                }
                INFO(sizeof(P) << "-byte pixels, start " << start << ", length " << n);
                CHECK(wrong == 0);
            }
        }
    };
    check(uint8_t{});
    check(uint16_t{});
    check(uint32_t{});
}
