// Damage records and the damage layer's wrappers, on a core screen with the picture and damage
// layers installed as the display layer installs them.
#include "render/Damage.h"
#include "render/PictureLayer.h"
#include "render/RenderHandler.h"

#include "CoreFixture.h"
#include "RenderBody.h"

#include "xserver/NeighbourServices.h"

#include <catch2/catch.hpp>

#include <vector>

// Boxes compared field by field (pixman's box type has no comparison of its own).
bool operator==(const pixman_box16_t& a, const pixman_box16_t& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

using namespace kvlc::render;
using namespace kvlc::xserver;
using kvlc::xserver::test::BoxesOf;
using kvlc::xserver::test::CoreScreen;
using kvlc::xserver::test::RootId;

namespace {

bool Layers(ScreenRecord* screen) {
    if (!InstallPictureLayers(screen)) return false;
    return InitDamageScreen(screen);
}

// Every report a record received, as boxes, and whether it was destroyed.
struct Reports {
    std::vector<std::vector<Box>> seen;
    int destroyed = 0;
    static void Report(DamageRecord*, Region* damage, void* closure) {
        static_cast<Reports*>(closure)->seen.push_back(BoxesOf(damage));
    }
    static void Destroy(DamageRecord*, void* closure) { ++static_cast<Reports*>(closure)->destroyed; }
    std::vector<Box> last() const { return seen.empty() ? std::vector<Box>{} : seen.back(); }
};

struct Scene {
    CoreScreen core{320, 200, Layers};
    WindowRecord* window(ResourceId id, WindowRecord* parent, int x, int y, int w, int h, bool map = true) {
        int error = 0;
        WindowRecord* win = CreateXWindow(id, parent, x, y, w, h, 0, 1, core.visual24(), &error);
        REQUIRE(win);
        REQUIRE(AddResource(id, ResourceTypeWindow, win));
        if (map) MapWindow(win);
        return win;
    }
    DamageRecord* record(DrawableHeader* d, Reports* reports) {
        DamageRecord* r = NewDamageRecord(Reports::Report, Reports::Destroy, core.screen(), reports);
        REQUIRE(r);
        AttachDamage(d, r);
        return r;
    }
};

void AddBox(DrawableHeader* d, int x1, int y1, int x2, int y2, bool clip = true, int mode = 0) {
    Box box{int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)};
    Region region;
    pixman_region_init_with_extents(&region, &box);
    AddDrawableDamage(d, &region, clip, mode);
    pixman_region_fini(&region);
}

}  // namespace

TEST_CASE("Damage records: sharing the pixmap, realisation, accumulation, serials and lifetimes", "[render][damage]") {
    Scene s;
    WindowRecord* top = s.window(0x2000, s.core.root(), 20, 10, 100, 80);
    WindowRecord* child = s.window(0x2001, top, 5, 5, 30, 20);

    // The child's drawing reaches the top-level's record in its coordinates, within its border clip.
    Reports onTop;
    DamageRecord* topRecord = s.record(&top->drawable, &onTop);
    AddBox(&child->drawable, 25, 15, 200, 200, true, -1);
    REQUIRE(onTop.seen.size() == 1);
    CHECK(onTop.last() == std::vector<Box>{{5, 5, 100, 80}});
    // An empty region reports nothing.
    Region empty;
    RegionInitEmpty(&empty);
    AddDrawableDamage(&child->drawable, &empty, true, 0);
    CHECK(onTop.seen.size() == 1);
    CHECK(BoxesOf(&topRecord->damage) == std::vector<Box>{{5, 5, 100, 80}});

    // A record without a report only accumulates, until cleared.
    DamageRecord* quiet = NewDamageRecord(nullptr, nullptr, s.core.screen(), nullptr);
    AttachDamage(&child->drawable, quiet);
    AddBox(&child->drawable, 26, 16, 28, 18);
    AddBox(&child->drawable, 30, 16, 31, 18);
    CHECK(BoxesOf(&quiet->damage) == std::vector<Box>{{1, 1, 3, 3}, {5, 1, 6, 3}});
    ClearDamageRegion(quiet);
    CHECK_FALSE(RegionNotEmpty(&quiet->damage));
    FreeDamageRecord(quiet);

    // An unmapped window's record hears nothing.
    WindowRecord* hidden = s.window(0x2002, s.core.root(), 150, 20, 40, 40, false);
    Reports onHidden;
    s.record(&hidden->drawable, &onHidden);
    AddBox(&s.core.root()->drawable, 0, 0, 320, 200, false, -1);
    CHECK(onHidden.seen.empty());

    // Attaching renews the serials of the window and everything below it.
    const uint32_t before = top->drawable.serialNumber, childBefore = child->drawable.serialNumber;
    Reports again;
    DamageRecord* second = s.record(&top->drawable, &again);
    CHECK(top->drawable.serialNumber != before);
    CHECK(child->drawable.serialNumber != childBefore);
    CHECK(child->drawable.serialNumber > top->drawable.serialNumber);
    FreeDamageRecord(second);
    CHECK(again.destroyed == 1);

    // A pixmap's record goes with the pixmap; a window's records go with the window.
    ResourceId pixmapId;
    PixmapRecord* pixmap = s.core.NewPixmap(10, 10, 32, &pixmapId);
    Reports onPixmap;
    s.record(&pixmap->drawable, &onPixmap);
    AddBox(&pixmap->drawable, 2, 2, 4, 4);
    CHECK(onPixmap.last() == std::vector<Box>{{2, 2, 4, 4}});
    RemoveResource(pixmapId, 0);
    CHECK(onPixmap.destroyed == 1);
    RemoveResource(0x2000, 0);
    CHECK(onTop.destroyed == 1);
    CHECK(onHidden.destroyed == 0);
    RemoveResource(0x2002, 0);
    CHECK(onHidden.destroyed == 1);
}

TEST_CASE("GC operations add their bounding boxes", "[render][damage]") {
    Reports r;  // outlives the root's record
    Scene s;
    // A GC created and used before the record exists is wrapped on its next use (new serials).
    GCRecord* gc = s.core.NewGC(24, 0, {});
    WindowRecord* w = s.window(0x2000, s.core.root(), 100, 50, 200, 140);
    XRectangle first{0, 0, 1, 1};
    ValidateGCIfNeeded(&w->drawable, gc);
    gc->ops->polyFillRectangle(&w->drawable, gc, 1, &first);
    s.record(&s.core.root()->drawable, &r);
    ValidateGCIfNeeded(&w->drawable, gc);
    const XRectangle rects[2] = {{0, 0, 10, 10}, {20, 20, 5, 5}};
    gc->ops->polyFillRectangle(&w->drawable, gc, 2, rects);
    CHECK(r.last() == std::vector<Box>{{100, 50, 125, 75}});

    auto set = [&](uint32_t mask, std::vector<uint64_t> values) {
        std::vector<GCValue> v;
        for (uint64_t x : values) v.push_back(GCValue{x});
        ChangeGCValues(gc, mask, v.data());
        ValidateGCIfNeeded(&w->drawable, gc);
    };
    const Point16 line[3] = {{40, 40}, {60, 45}, {50, 70}};
    struct Case {
        const char* what;
        uint64_t join;
        int extra;
    };
    for (const Case& c : {Case{"miter", 0, 24}, Case{"round", 1, 2}}) {
        INFO(c.what);
        set(GCLineWidth | GCJoinStyle, {4, c.join});
        gc->ops->polyLine(&w->drawable, gc, 0, 3, line);
        CHECK(r.last() == std::vector<Box>{{int16_t(140 - c.extra), int16_t(90 - c.extra), int16_t(161 + c.extra),
                                            int16_t(121 + c.extra)}});
    }
    set(GCLineWidth, {0});
    // 32 outlines: four sides each; 33: one box.
    std::vector<XRectangle> outlines;
    for (int i = 0; i < 33; ++i) outlines.push_back(XRectangle{int16_t(i * 4), 2, 2, 2});
    r.seen.clear();
    gc->ops->polyRectangle(&w->drawable, gc, 32, outlines.data());
    CHECK(r.seen.size() == 128);
    r.seen.clear();
    gc->ops->polyRectangle(&w->drawable, gc, 33, outlines.data());
    REQUIRE(r.seen.size() == 1);
    CHECK(r.last() == std::vector<Box>{{100, 52, 100 + 128 + 3, 52 + 3}});
    // Outside the GC's clip: nothing.
    r.seen.clear();
    const XRectangle outside{-60, -40, 10, 10};
    gc->ops->polyFillRectangle(&w->drawable, gc, 1, &outside);
    CHECK(r.seen.empty());
}

TEST_CASE("Picture operations add their boxes", "[render][damage]") {
    Reports r;  // outlives the root's record
    Scene s;
    s.window(0x2000, s.core.root(), 100, 50, 120, 100);
    s.record(&s.core.root()->drawable, &r);
    auto send = [](Body b) { return HandleRender(b.data(), uint32_t(b.size())); };
    REQUIRE(send(Body().u8(6).u32(0x1000).u32(0x2000).u32(PIXMAN_x8r8g8b8)) == 0);
    REQUIRE(send(Body().u8(16).u32(0x1001).u32(0xff00ff00)) == 0);
    REQUIRE(send(Body().u8(0).u8(3).u32(0x1001).u32(0).u32(0x1000).zeros(4).zeros(4).u16(10).u16(20).u16(30).u16(40)) ==
            0);
    CHECK(r.last() == std::vector<Box>{{110, 70, 140, 110}});
    // Two traps far apart on an alpha pixmap: one box over both.
    ResourceId alpha;
    PixmapRecord* pixmap = s.core.NewPixmap(100, 80, 8, &alpha);
    Reports onPixmap;
    s.record(&pixmap->drawable, &onPixmap);
    REQUIRE(send(Body().u8(6).u32(0x1002).u32(alpha).u32(PIXMAN_a8)) == 0);
    Body traps = Body().u8(4).u32(0x1002).u16(0).u16(0);
    for (int32_t v : {2 << 16, 5 << 16, 1 << 16, 2 << 16, 5 << 16, 3 << 16, 80 << 16, 90 << 16, (60 << 16) + 1,
                      80 << 16, 90 << 16, 70 << 16})
        traps.u32(uint32_t(v));
    REQUIRE(send(traps) == 0);
    CHECK(onPixmap.last() == std::vector<Box>{{2, 1, 90, 70}});
    RemoveResource(0x1002, 0);
    RemoveResource(alpha, 0);
    CHECK(onPixmap.destroyed == 1);
}
