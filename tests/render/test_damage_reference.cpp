// Damage of the same drawing calls on the core and on Xvfb: the regions our damage records receive
// against the rectangles of Xvfb's damage events (raw reports) for a pixmap.
#include "render/Damage.h"
#include "render/PictureLayer.h"
#include "render/RenderHandler.h"

#include "Bytes.h"
#include "CoreFixture.h"
#include "DamageScene.h"

#include "xserver/GC.h"
#include "xserver/Pixmap.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <string>
#include <vector>

using namespace kvlc::render;
using namespace kvlc::xserver;
using damage_reference::Call;
using damage_reference::Kind;
using kvlc::xserver::test::CoreScreen;

namespace {

// Short-circuits, so the damage layer is installed only on a screen that already has its picture
// layers.
bool Layers(ScreenRecord* screen) { return InstallPictureLayers(screen) && InitDamageScreen(screen); }

// Draws a call on a core pixmap and returns the rectangles its damage record reported meanwhile.
// Drawing runs synchronously: Draw empties seen_, runs the operation, Report appends to seen_ from
// inside it, and Draw returns the result.
class CoreDamageScene : public damage_reference::DamageScene {
public:
    // The record is attached before the first Draw, so no drawing goes unreported. Picture 0x1000
    // is made on the pixmap and serves as the Composite destination; 0x1001 is the source.
    CoreDamageScene() {
        pixmap_ = core_.NewPixmap(damage_reference::Width, damage_reference::Height, 24, &pixmapId_);
        gc_ = core_.NewGC(24, 0, {});
        record_ = NewDamageRecord(Report, nullptr, core_.screen(), this);
        AttachDamage(&pixmap_->drawable, record_);
        Send(Bytes().u8(6).u32(0x1000).u32(pixmapId_).u32(PIXMAN_x8r8g8b8));
        Send(Bytes().u8(16).u32(0x1001).u32(0x80804020));
    }
    std::vector<test::Rect> Draw(const Call& call) override {
        // ChangeGCValues takes the values in ascending order of their mask bits: width, cap, join.
        // All three are set on each call, so no line style carries over from the previous case.
        GCValue v[3] = {{uint64_t(call.lineWidth)}, {uint64_t(call.capStyle)}, {uint64_t(call.joinStyle)}};
        ChangeGCValues(gc_, GCLineWidth | GCCapStyle | GCJoinStyle, v);
        // Must follow the change and come before gc_->ops is read below, because validation may
        // install another ops table.
        ValidateGCIfNeeded(&pixmap_->drawable, gc_);
        seen_.clear();
        const std::vector<int16_t>& a = call.values;
        DrawableHeader* d = &pixmap_->drawable;
        const GCOpsTable* ops = gc_->ops;
        // Call values are one flat run of 16-bit numbers: two per point, four per rectangle or
        // segment, six per arc. Eight values are thus four points or two rectangles. The casts
        // below rely on those structs being plain 16-bit fields in the same order.
        const int n2 = int(a.size() / 2), n4 = int(a.size() / 4), n6 = int(a.size() / 6);
        switch (call.kind) {
            case Kind::FillRects:
                ops->polyFillRectangle(d, gc_, n4, reinterpret_cast<const XRectangle*>(a.data()));
                break;
            case Kind::Rects: ops->polyRectangle(d, gc_, n4, reinterpret_cast<const XRectangle*>(a.data())); break;
            case Kind::Lines: ops->polyLine(d, gc_, call.mode, n2, reinterpret_cast<const Point16*>(a.data())); break;
            case Kind::Segments: ops->polySegment(d, gc_, n4, reinterpret_cast<const Segment16*>(a.data())); break;
            case Kind::FillPoly:
                ops->fillPoly(d, gc_, 0, call.mode, n2, reinterpret_cast<const Point16*>(a.data()));
                break;
            case Kind::Arcs: ops->polyArc(d, gc_, n6, reinterpret_cast<const Arc16*>(a.data())); break;
            case Kind::FillArcs: ops->polyFillArc(d, gc_, n6, reinterpret_cast<const Arc16*>(a.data())); break;
            case Kind::Points: ops->polyPoint(d, gc_, call.mode, n2, reinterpret_cast<const Point16*>(a.data())); break;
            case Kind::CopyArea:
                // Source and destination are the same pixmap. A region that comes back belongs to
                // the caller and is freed here; null means there is nothing to free.
                if (Region* exposed = ops->copyArea(d, d, gc_, a[0], a[1], a[2], a[3], a[4], a[5])) RegionFree(exposed);
                break;
            case Kind::PutImage: {
                // Four bytes a pixel for depth 24, so 17 by 9 needs 612 bytes. The fill value
                // doesn't matter, as only the damaged area is compared.
                std::vector<uint8_t> data(size_t(a[2]) * a[3] * 4, 0x40);
                ops->putImage(d, gc_, 24, a[0], a[1], a[2], a[3], 0, 2, data.data());
                break;
            }
            case Kind::Composite:
                // Composite has no GC operation, so it goes through the request handler. The zeros
                // are the source and mask offsets; the last four values are the destination x, y,
                // width and height.
                Send(Bytes()
                         .u8(0)
                         .u8(3)
                         .u32(0x1001)
                         .u32(0)
                         .u32(0x1000)
                         .zeros(8)
                         .u16(uint16_t(a[0]))
                         .u16(uint16_t(a[1]))
                         .u16(uint16_t(a[2]))
                         .u16(uint16_t(a[3])));
                break;
        }
        return seen_;
    }

private:
    // One call may report several times, so boxes are appended, and they may overlap between
    // reports. Boxes exclude their right and bottom edges: x1 10 and x2 30 give width 20.
    static void Report(DamageRecord*, Region* damage, void* closure) {
        for (const Box& b : test::BoxesOf(damage))
            static_cast<CoreDamageScene*>(closure)->seen_.push_back(
                test::Rect{b.x1, b.y1, uint16_t(b.x2 - b.x1), uint16_t(b.y2 - b.y1)});
    }
    // A request that fails ends the test here, so it can't pass for a drawing that caused no
    // damage.
    static void Send(const Bytes& b) { REQUIRE(HandleRender(b.bytes.data(), uint32_t(b.bytes.size())) == 0); }

    // Declared first, so the screen exists before the constructor body creates anything on it and
    // outlives seen_.
    CoreScreen core_{320, 200, Layers};
    ResourceId pixmapId_ = 0;
    PixmapRecord* pixmap_ = nullptr;
    GCRecord* gc_ = nullptr;
    DamageRecord* record_ = nullptr;
    std::vector<test::Rect> seen_;
};

// Whether every pixel of b lies in a (both inside the pixmap).
bool Covers(const std::vector<test::Rect>& a, const std::vector<test::Rect>& b) {
    // One flag per pixel, row by row. Marking pixels instead of comparing rectangles makes the
    // answer independent of how either side splits its area.
    std::vector<char> in(size_t(damage_reference::Width) * damage_reference::Height, 0);
    // Calls f with the index of each pixel of each rectangle, clamped to the pixmap so that the
    // index stays in range. Pixels under overlapping rectangles are visited more than once, which
    // changes neither use below.
    auto each = [](const std::vector<test::Rect>& rects, auto&& f) {
        for (const test::Rect& r : rects)
            for (int y = std::max<int>(r.y, 0); y < std::min<int>(r.y + r.height, damage_reference::Height); ++y)
                for (int x = std::max<int>(r.x, 0); x < std::min<int>(r.x + r.width, damage_reference::Width); ++x)
                    f(size_t(y) * damage_reference::Width + size_t(x));
    };
    each(a, [&](size_t i) { in[i] = 1; });
    // Stays true when b is empty, so an empty area is covered by anything.
    bool all = true;
    each(b, [&](size_t i) { all = all && in[i]; });
    return all;
}

// Text for the failure message, such as "(10,10 20x15) ", or "nothing" for an empty list.
std::string Describe(const std::vector<test::Rect>& rects) {
    std::string out;
    for (const test::Rect& r : rects)
        out += "(" + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
               std::to_string(r.height) + ") ";
    return out.empty() ? "nothing" : out;
}

}  // namespace

TEST_CASE("Damage of drawing calls matches Xvfb's damage events", "[render][damage][reference]") {
    REFERENCE_OR_SKIP();
    std::string error;
    REQUIRE(test::NewXvfbScene(&error));  // makes sure an X server runs
    // Null on failure, with the reason in error; INFO comes before the REQUIRE so that the reason
    // is printed.
    std::unique_ptr<damage_reference::DamageScene> theirs = damage_reference::NewXvfbDamageScene(&error);
    INFO(error);
    REQUIRE(theirs);
    CoreDamageScene ours;

    // Outlines 3 by 4, each 5 right and 2 down from the last. A thin one spans 4 columns, so
    // neighbours never touch and a single box over all 33 covers clearly more than the outlines
    // do.
    std::vector<int16_t> many;
    for (int i = 0; i < 33; ++i) many.insert(many.end(), {int16_t(5 * i), int16_t(2 * i), 3, 4});
    // The first three outlines, four values each, which stay below the limit for separate boxes.
    std::vector<int16_t> few(many.begin(), many.begin() + 4 * 3);
    // Cases where the damage box rule differs from Xvfb's on purpose: ours covers theirs.
    const std::string coarser[] = {
        // Above 32 rectangles one box over all outlines bounds the region unions of a call.
        "33 rect outlines",
    };
    // After the values come line width, cap style, join style and coordinate mode; omitted ones
    // take Call's defaults. In previous mode each point is relative to the one before, so 10,10
    // 5,5 5,5 means 10,10 15,15 20,20. Arc angles are in 64ths of a degree, so 360 * 64 is a full
    // turn.
    const Call calls[] = {
        {"fill rects", Kind::FillRects, {10, 10, 20, 15, 100, 40, 30, 30}},
        {"fill rects past the edges", Kind::FillRects, {-10, -5, 30, 20, 190, 140, 40, 40}},
        {"rect outlines", Kind::Rects, few},
        {"rect outlines, wide", Kind::Rects, few, 5},
        {"33 rect outlines", Kind::Rects, many},
        {"lines", Kind::Lines, {10, 10, 60, 40, 30, 90}},
        {"lines, wide, miter", Kind::Lines, {40, 40, 60, 45, 50, 70}, 4, 1, 0},
        {"lines, wide, round", Kind::Lines, {40, 40, 60, 45, 50, 70}, 4, 1, 1},
        {"line, wide, projecting", Kind::Lines, {40, 40, 90, 60}, 6, 3, 1},
        {"lines, previous mode", Kind::Lines, {10, 10, 20, 5, -5, 30}, 0, 1, 0, 1},
        {"segments, projecting", Kind::Segments, {10, 10, 50, 10, 80, 80, 120, 100}, 3, 3},
        {"polygon", Kind::FillPoly, {10, 10, 90, 20, 40, 80}},
        {"polygon of two points", Kind::FillPoly, {10, 10, 90, 20}},
        {"arcs", Kind::Arcs, {10, 10, 50, 40, 0, 90 * 64, 100, 50, 30, 30, 0, 360 * 64}},
        {"arcs, wide", Kind::Arcs, {10, 10, 50, 40, 0, 360 * 64}, 6},
        {"filled arcs", Kind::FillArcs, {10, 10, 50, 40, 0, 360 * 64}},
        {"points", Kind::Points, {1, 1, 50, 60, 199, 149}},
        {"points, previous mode", Kind::Points, {10, 10, 5, 5, 5, 5}, 0, 1, 0, 1},
        {"copy area", Kind::CopyArea, {0, 0, 40, 30, 100, 90}},
        {"copy area from past the edge", Kind::CopyArea, {180, 130, 40, 30, 10, 10}},
        {"put image", Kind::PutImage, {30, 20, 17, 9}},
        {"composite", Kind::Composite, {20, 30, 60, 50}},
        {"composite past the edge", Kind::Composite, {170, 120, 60, 50}},
    };
    for (const Call& call : calls) {
        // Both scenes keep their pixmap from case to case, so each call must go to both, in the
        // same order.
        const std::vector<test::Rect> mine = ours.Draw(call), reference = theirs->Draw(call);
        INFO(call.name << ": ours " << Describe(mine) << "; Xvfb " << Describe(reference));
        // A listed case must cover Xvfb's area and also differ from it. If the two ever become
        // equal the check fails, so the list can't keep stale exceptions. The match is by name, so
        // renaming a case means changing both places.
        if (std::find(std::begin(coarser), std::end(coarser), call.name) != std::end(coarser))
            CHECK((Covers(mine, reference) && !test::SameArea(mine, reference)));
        else
            CHECK(test::SameArea(mine, reference));
    }
}
