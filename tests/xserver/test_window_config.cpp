/*
 * Exercises window configuration on an in-process screen: restacking, moving, resizing,
 * reparenting, shaping and gravity. A test builds a CoreScreen, maps a few overlapping windows,
 * performs one operation and then compares clip lists, exposed regions or root pixels with boxes
 * worked out by hand. Exposure checks go through a recorder that wraps the screen's procedure
 * table and forwards to the procedures it replaced. Setup itself exposes areas, so the recorder is
 * cleared just before the operation under test.
 */
#include "CoreFixture.h"

#include "xserver/Software.h"

#include <catch2/catch.hpp>

#include <algorithm>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

namespace {

// Records what the screen's procedures are asked to do while it lives. The hooks are lambdas
// without captures, so they reach the recorder through the static pointer; only one may exist at a
// time. Declare it after the CoreScreen, because its destructor still writes to the screen.
struct Exposures {
    static Exposures* current;
    Region all;
    ScreenRecord* screen;
    ScreenProcedures saved;
    std::vector<ResourceId> exposedWindows;
    int borderChanges = 0, slides = 0;
    explicit Exposures(ScreenRecord* s) : screen(s), saved(s->procs) {
        current = this;
        pixman_region_init(&all);
        s->procs.exposeWindow = [](WindowRecord* w, Region* r) {
            // Empty regions are not recorded, so an id in exposedWindows stands for a call that
            // really exposed something. The call is forwarded either way.
            if (RegionNotEmpty(r)) {
                current->exposedWindows.push_back(w->drawable.id);
                pixman_region_union(&current->all, &current->all, r);
            }
            current->saved.exposeWindow(w, r);
        };
        s->procs.borderWidthChanged = [](WindowRecord* w, int width) {
            ++current->borderChanges;
            current->saved.borderWidthChanged(w, width);
        };
        s->procs.slideWindow = [](WindowRecord* w, int x, int y, WindowRecord* next, int kind) {
            ++current->slides;
            current->saved.slideWindow(w, x, y, next, kind);
        };
    }
    ~Exposures() {
        screen->procs = saved;
        pixman_region_fini(&all);
        current = nullptr;
    }
    void Clear() {
        // A region may own allocated rectangles, so it is released before being initialised again.
        pixman_region_fini(&all);
        pixman_region_init(&all);
        exposedWindows.clear();
        borderChanges = slides = 0;
    }
};
Exposures* Exposures::current = nullptr;

// The casts are needed because braces reject narrowing from int; coordinates must fit in 16 bits.
Box B(int x1, int y1, int x2, int y2) { return Box{int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)}; }

// Compares a region with the union of some boxes. Emptiness is tested first because
// pixman_region_equal also compares extents, which can differ between two empty regions.
bool Equals(const Region* r, const std::vector<Box>& boxes) {
    Region* ref = RegionOfRects(boxes);
    bool same = (!RegionNotEmpty(r) && !RegionNotEmpty(ref)) || pixman_region_equal(const_cast<Region*>(r), ref);
    pixman_region_fini(ref);
    delete ref;
    return same;
}

// Creates a window, registers its id so that requests can name it as a sibling, sets its
// background pixel (mask 0x2) and maps it. The background comes before mapping so that the first
// exposure already paints it. A new window lands on top of its siblings, so the order of calls is
// the stacking order from the bottom up.
WindowRecord* Mapped(WindowRecord* parent, ResourceId id, int x, int y, int w, int h, int bw, uint32_t bg) {
    int error;
    WindowRecord* win = CreateXWindow(id, parent, x, y, w, h, bw, 1, 0, &error);
    REQUIRE(win);
    REQUIRE(AddResource(id, ResourceTypeWindow, win));
    uint32_t values[1] = {bg};
    ChangeWindowAttributes(win, 0x2, values, ServerClient);
    MapWindow(win);
    return win;
}

// Takes one value for each set mask bit, in ascending bit order: x 0x1, y 0x2, width 0x4, height
// 0x8, border width 0x10, sibling 0x20, stack mode 0x40.
int Configure(WindowRecord* w, uint32_t mask, std::initializer_list<uint32_t> values) {
    std::vector<uint32_t> v(values);
    return ConfigureWindow(w, mask, v.data(), ServerClient);
}

}  // namespace

TEST_CASE("Configure requests are checked before anything changes", "[configure]") {
    CoreScreen core;
    WindowRecord* a = Mapped(core.root(), 0x300, 10, 10, 50, 50, 0, 1);
    WindowRecord* b = Mapped(core.root(), 0x301, 20, 20, 50, 50, 0, 2);
    CHECK(Configure(a, 0x4, {0}) == BadValue);
    // A sibling without a stack mode is a mismatch, even though the sibling exists.
    CHECK(Configure(a, 0x20, {0x301}) == BadMatch);
    // Stack modes run from 0 (Above) to 4 (Opposite), so 5 is the first invalid one, and it is
    // reported back in errorValue.
    CHECK(Configure(a, 0x40, {5}) == BadValue);
    CHECK(ServerClient->errorValue == 5);
    CHECK(Configure(a, 0x20 | 0x40, {0x999, 0}) == BadWindow);
    CHECK(Configure(a, 0x20 | 0x40, {0x300, 0}) == BadMatch);
    CHECK(Configure(a, 0x80, {0}) == BadValue);
    // Two of the refused requests carried mode 0, which would have raised a; b still being on top
    // shows they had no effect.
    CHECK(core.root()->firstChild == b);
    CHECK(Configure(core.root(), 0x1, {5}) == Success);  // the root never moves
    CHECK(core.root()->drawable.x == 0);
}

TEST_CASE("Restacking recomputes clips and exposes what came up", "[configure]") {
    CoreScreen core;
    Exposures ex(core.screen());
    WindowRecord* a = Mapped(core.root(), 0x300, 10, 10, 50, 50, 0, 0x111111);
    WindowRecord* b = Mapped(core.root(), 0x301, 40, 40, 50, 50, 0, 0x222222);
    // b hides the corner from 40,40 to 60,60, which leaves a full-width band down to y 40 and a
    // narrower one below it.
    CHECK(Equals(&a->clipList, {B(10, 10, 60, 40), B(10, 40, 40, 60)}));
    ex.Clear();
    REQUIRE(Configure(a, 0x40, {0}) == Success);  // Above
    CHECK(core.root()->firstChild == a);
    CHECK(Equals(&a->clipList, {B(10, 10, 60, 60)}));
    // Only the former overlap is new to a, and b merely loses area, so nothing else may be
    // exposed.
    CHECK(Equals(&ex.all, {B(40, 40, 60, 60)}));
    CHECK(core.Pixel(&core.root()->drawable, 45, 45) == 0x111111);
    Region* bExpect = RegionOfRects({B(40, 40, 90, 90)});
    Region* aBox = RegionOfRects({B(10, 10, 60, 60)});
    pixman_region_subtract(bExpect, bExpect, aBox);
    CHECK(pixman_region_equal(&b->clipList, bExpect));
    for (Region* r : {bExpect, aBox}) {
        pixman_region_fini(r);
        delete r;
    }

    SECTION("Below puts it back") {
        REQUIRE(Configure(a, 0x40, {1}) == Success);
        CHECK(core.root()->lastChild == a);
        CHECK(core.Pixel(&core.root()->drawable, 45, 45) == 0x222222);
    }
    SECTION("BottomIf ignores an unmapped sibling") {
        // Catch2 reruns the test case from the top for each section, so a is above b again here.
        // BottomIf would lower a if it covered a mapped sibling.
        UnmapWindow(b, false);
        REQUIRE(Configure(a, 0x40, {3}) == Success);
        CHECK(core.root()->firstChild == a);
    }
    SECTION("TopIf and Opposite against an overlapping sibling") {
        REQUIRE(Configure(b, 0x40, {2}) == Success);  // b is covered by a: raised
        CHECK(core.root()->firstChild == b);
        REQUIRE(Configure(b, 0x40, {4}) == Success);  // a lies below and overlaps: b goes down
        CHECK(core.root()->lastChild == b);
    }
}

TEST_CASE("A window restacked lower past two siblings gives them back what it covered", "[configure]") {
    CoreScreen core;
    Exposures ex(core.screen());
    // From the top: a, w, b, c, d, all overlapping.
    WindowRecord* d = Mapped(core.root(), 0x304, 0, 0, 120, 100, 0, 0x444444);
    WindowRecord* c = Mapped(core.root(), 0x303, 20, 20, 120, 100, 0, 0x333333);
    WindowRecord* b = Mapped(core.root(), 0x302, 40, 40, 120, 100, 0, 0x222222);
    WindowRecord* w = Mapped(core.root(), 0x301, 60, 60, 120, 100, 0, 0x111111);
    Mapped(core.root(), 0x300, 80, 80, 60, 40, 0, 0x555555);
    ex.Clear();
    // Mode 1 is Below. The single request carries w past both b and c, so the clips of several
    // siblings change at once.
    REQUIRE(Configure(w, 0x20 | 0x40, {0x303, 1}) == Success);  // below c, with c named
    CHECK(w->prevSib == c);
    CHECK(w->nextSib == d);
    // b and c lose only what a and b cover; w what a, b and c cover.
    const Box aBox = B(80, 80, 140, 120), bBox = B(40, 40, 160, 140), cBox = B(20, 20, 140, 120);
    // Returns the boxes of whole that remain after cutting out every box in over, copied out
    // before the region is freed.
    auto minus = [](Box whole, std::vector<Box> over) {
        Region* r = RegionOfRects({whole});
        for (const Box& o : over) {
            Region* cut = RegionOfRects({o});
            pixman_region_subtract(r, r, cut);
            pixman_region_fini(cut);
            delete cut;
        }
        std::vector<Box> out = BoxesOf(r);
        pixman_region_fini(r);
        delete r;
        return out;
    };
    CHECK(Equals(&b->clipList, minus(bBox, {aBox})));
    CHECK(Equals(&c->clipList, minus(cBox, {aBox, bBox})));
    // This comes to an L: x 160 to 180 beside b, and y 140 to 160 beneath it.
    CHECK(Equals(&w->clipList, minus(B(60, 60, 180, 160), {aBox, bBox, cBox})));
    // What w covered of b and c came up and was painted.
    CHECK(std::count(ex.exposedWindows.begin(), ex.exposedWindows.end(), 0x302) == 1);
    // Both points lay under w before. At 150,130 b is clear of a and c; at 130,70 c is there too,
    // but b is above it.
    CHECK(core.Pixel(&core.root()->drawable, 150, 130) == 0x222222);
    CHECK(core.Pixel(&core.root()->drawable, 130, 70) == 0x222222);
    // A fill of w stays out of what b covers.
    GCRecord* gc = core.NewGC(24, GCForeground, Bytes().u32(0xabcdef).bytes);
    // The clip list changed with the restacking, so the GC is validated against the window before
    // drawing.
    ValidateGCIfNeeded(&w->drawable, gc);
    XRectangle all{0, 0, 120, 100};
    gc->ops->polyFillRectangle(&w->drawable, gc, 1, &all);
    CHECK(core.Pixel(&core.root()->drawable, 150, 130) == 0x222222);
    CHECK(core.Pixel(&core.root()->drawable, 170, 150) == 0xabcdef);
}

TEST_CASE("Moving a window copies its pixels and exposes only what was hidden", "[configure]") {
    CoreScreen core;
    Exposures ex(core.screen());
    WindowRecord* w = Mapped(core.root(), 0x300, 10, 10, 40, 30, 0, 0x000044);
    // A mark inside the window that only a copy can carry along.
    GCRecord* gc = core.NewGC(24, GCForeground, Bytes().u32(0xabcdef).bytes);
    ValidateGCIfNeeded(&w->drawable, gc);
    XRectangle mark{3, 4, 2, 2};
    gc->ops->polyFillRectangle(&w->drawable, gc, 1, &mark);
    ex.Clear();
    REQUIRE(Configure(w, 0x1, {20}) == Success);
    CHECK(w->drawable.x == 20);
    // The mark was at 10+3, 10+4 and moves by 10 to 23,14. Repainting the background would give
    // 0x000044 there, so this colour proves a copy.
    CHECK(core.Pixel(&core.root()->drawable, 23, 14) == 0xabcdef);
    CHECK(core.Pixel(&core.root()->drawable, 13, 14) == 0);  // the root's background where it was
    CHECK(Equals(&w->clipList, {B(20, 10, 60, 40)}));
    CHECK(Equals(&ex.all, {B(10, 10, 20, 40)}));  // only the root strip that was uncovered

    SECTION("a border change that keeps the inside in place is not a move") {
        ex.Clear();
        // The new outer corner 18,8 plus a border of 2 puts the inside at 20,10, exactly where it
        // was. The border is therefore changed without sliding the window.
        REQUIRE(Configure(w, 0x1 | 0x2 | 0x10, {18, 8, 2}) == Success);
        CHECK(ex.borderChanges == 1);
        CHECK(ex.slides == 0);
        CHECK(w->drawable.x == 20);
        CHECK(w->borderWidth == 2);
        CHECK(Equals(&w->borderClip, {B(18, 8, 62, 42)}));
    }
}

TEST_CASE("Resizing keeps contents by bit gravity and moves children by window gravity", "[configure]") {
    CoreScreen core;
    Exposures ex(core.screen());
    WindowRecord* w = Mapped(core.root(), 0x300, 10, 10, 40, 30, 0, 0x000044);
    int error;
    auto child = [&](ResourceId id, int x, int y, uint32_t gravity) {
        WindowRecord* c = CreateXWindow(id, w, x, y, 5, 5, 0, 1, 0, &error);
        REQUIRE(c);
        AddResource(id, ResourceTypeWindow, c);
        // Attribute 0x20 is window gravity, and 0x10 further down is bit gravity.
        ChangeWindowAttributes(c, 0x20, &gravity, ServerClient);
        MapWindow(c);
        return c;
    };
    // The parent grows from 40x30 to 50x50. Gravity 9 (SouthEast) moves this child by the full
    // 10,20, from 30,20 to 40,40; gravity 10 (Static) keeps the next one at its screen position;
    // gravity 0 unmaps the last.
    WindowRecord* se = child(0x301, 30, 20, 9);
    WindowRecord* stat = child(0x302, 0, 20, 10);
    WindowRecord* gone = child(0x303, 0, 0, 0);
    uint32_t northWest = 1;
    ChangeWindowAttributes(w, 0x10, &northWest, ServerClient);
    ex.Clear();
    REQUIRE(Configure(w, 0x4 | 0x8, {50, 50}) == Success);
    CHECK(se->originX == 40);
    CHECK(se->originY == 40);
    CHECK(stat->drawable.x == 10);
    CHECK(stat->drawable.y == 30);
    CHECK_FALSE(IsMapped(gone));
    // Only the new strips of the window and what the children left are exposed.
    Region* expect = RegionOfRects({B(50, 10, 60, 60), B(10, 40, 60, 60)});
    Region* seBox = RegionOfRects({B(50, 50, 55, 55)});
    pixman_region_subtract(expect, expect, seBox);
    Region* got = RegionOfRects({});
    // Intersecting first checks that every expected pixel was exposed while leaving room for the
    // places the children vacated.
    pixman_region_intersect(got, &ex.all, expect);
    CHECK(pixman_region_equal(got, expect));
    for (Region* r : {expect, seBox, got}) {
        pixman_region_fini(r);
        delete r;
    }

    SECTION("ForgetGravity exposes the whole new clip list") {
        // With gravity 0 no contents survive a resize, so the old area is exposed along with the
        // new strip.
        uint32_t forget = 0;
        ChangeWindowAttributes(w, 0x10, &forget, ServerClient);
        ex.Clear();
        REQUIRE(Configure(w, 0x4, {60}) == Success);
        Region* visible = RegionOfRects({});
        pixman_region_intersect(visible, &ex.all, &w->clipList);
        CHECK(pixman_region_equal(visible, &w->clipList));
        pixman_region_fini(visible);
        delete visible;
    }
}

TEST_CASE("Reparenting", "[configure]") {
    CoreScreen core;
    WindowRecord* a = Mapped(core.root(), 0x300, 10, 10, 60, 60, 0, 1);
    WindowRecord* b = Mapped(a, 0x301, 5, 5, 20, 20, 0, 2);
    WindowRecord* c = Mapped(core.root(), 0x302, 100, 100, 30, 30, 1, 3);
    // A window cannot move into its own descendant or itself, as the tree would then contain a
    // loop.
    CHECK(ReparentWindow(a, b, 0, 0) == BadMatch);
    CHECK(ReparentWindow(a, a, 0, 0) == BadMatch);
    REQUIRE(ReparentWindow(c, a, 20, 30) == Success);
    CHECK(c->parent == a);
    CHECK(a->firstChild == c);
    CHECK(IsMapped(c));
    CHECK(c->drawable.x == 10 + 20 + 1);
    // The inside starts at y 10+30+1 = 41 and would end at 71, but a ends at 70.
    CHECK(Equals(&c->clipList, {B(31, 41, 61, 70)}));  // clipped by a's inside
    CHECK(core.Pixel(&core.root()->drawable, 120, 120) == 0);
}

TEST_CASE("Shapes and border widths recompute the clips", "[configure]") {
    CoreScreen core;
    WindowRecord* w = Mapped(core.root(), 0x300, 10, 10, 40, 40, 0, 7);
    REQUIRE(EnsureWindowOptional(w));
    Box shape{0, 0, 10, 10};
    // The shape is relative to the window, so 0 to 10 becomes 10 to 20 on screen. Setting the
    // field alone changes no clip; ApplyWindowShape does that.
    w->optional->boundingShape = RegionAlloc(&shape, 0);
    ApplyWindowShape(w, 0);
    CHECK(Equals(&w->clipList, {B(10, 10, 20, 20)}));
    CHECK(core.Pixel(&core.root()->drawable, 30, 30) == 0);
    ApplyWindowShape(w, 2);  // input shape: no clip change
    CHECK(Equals(&w->clipList, {B(10, 10, 20, 20)}));
    ChangeBorderWidth(w, 3);
    CHECK(w->borderWidth == 3);
    CHECK(Equals(&w->borderClip, {B(10, 10, 20, 20)}));  // the shape bounds the border too
}

TEST_CASE("Window gravity arithmetic", "[configure]") {
    struct Case {
        int gravity, x, y;
    };
    // Gravities 1 to 9 form a grid, three to a row: x takes none, half or all of the width change
    // 10, and y does the same with the height change 20. Gravity 5 thus gives 5,10. Static (10)
    // returns the offset -3,-4 instead, and 0 leaves the position alone.
    for (Case c : {Case{1, 0, 0}, Case{2, 5, 0}, Case{3, 10, 0}, Case{4, 0, 10}, Case{5, 5, 10}, Case{6, 10, 10},
                   Case{7, 0, 20}, Case{8, 5, 20}, Case{9, 10, 20}, Case{10, -3, -4}, Case{0, 0, 0}}) {
        int x, y;
        ApplyGravity(0, 0, -3, -4, 10, 20, c.gravity, &x, &y);
        CHECK(x == c.x);
        CHECK(y == c.y);
    }
    int x, y;
    // Half of -3 is -1.5, which integer division turns into -1; an arithmetic right shift would
    // give -2.
    ApplyGravity(0, 0, 0, 0, -3, -3, 5, &x, &y);
    CHECK(x == -1);  // halves round toward zero
}
