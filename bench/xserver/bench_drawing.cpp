// Lines, arcs, polygons, text and composites of the core on a 24-bit pixmap.
#include "CoreFixture.h"
#include "FarDashes.h"

#include "xserver/Arcs.h"
#include "xserver/CompositeThreads.h"
#include "xserver/ParallelComposite.h"
#include "xserver/Polygons.h"
#include "xserver/Text.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

namespace {

// Times drawing calls made directly through a GC's ops table, and one parallel pixman composite.
// Scene supplies a screen, a 1024 x 768 pixmap and a GC; Set changes GC values and then validates
// the GC against the pixmap, which has to come before the drawing. Shapes are prepared ahead of
// the loops, so only the drawing is timed. DashedFarOutside builds its own pixmap and GC from a
// table of cases, and Composite uses no GC at all.
struct Scene {
    // Must stay the first member, since the pixmap and the GC are made from it.
    CoreScreen core{64, 48};
    PixmapRecord* pixmap = core.NewPixmap(1024, 768, 24);
    GCRecord* gc = core.NewGC(24, 0, {});
    // Values follow the mask's bits from lowest to highest, one per set bit, whatever order the
    // names are written in. With GCForeground | GCLineStyle the first value is the foreground, the
    // second the line style.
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
};

void ZeroWidthLines(benchmark::State& state) {
    Scene s;
    // Style 0 is solid and 1 is on-off dashed; the width is not set.
    s.Set(GCForeground | GCLineStyle, {0xff00ff, uint64_t(state.range(0))});
    std::vector<Point16> pts;
    // The remainders keep x in 0..999 and y in 0..759, inside the pixmap. Point 11, for example,
    // is (67, 671).
    for (int i = 0; i < 200; ++i) pts.push_back(Point16{int16_t((i * 97) % 1000), int16_t((i * 61) % 760)});
    for (auto _ : state) s.gc->ops->polyLine(&s.pixmap->drawable, s.gc, 0, int(pts.size()), pts.data());
}
BENCHMARK(ZeroWidthLines)->Arg(0)->Arg(1);

void WideLines(benchmark::State& state) {
    Scene s;
    // Function 3 is copy and 6 is xor, which also has to read the destination; the lines are 9
    // wide with round joins.
    s.Set(GCFunction | GCLineWidth | GCJoinStyle, {uint64_t(state.range(0)), 9, 1});
    std::vector<Point16> pts;
    for (int i = 0; i < 50; ++i) pts.push_back(Point16{int16_t((i * 97) % 1000), int16_t((i * 61) % 760)});
    for (auto _ : state) s.gc->ops->polyLine(&s.pixmap->drawable, s.gc, 0, int(pts.size()), pts.data());
}
BENCHMARK(WideLines)->Arg(3)->Arg(6);

void Arcs(benchmark::State& state) {
    Scene s;
    s.Set(GCLineWidth, {uint64_t(state.range(0))});
    // Angles are in 1/64 degree, so 23040 is a full turn. The last arc starts at (760, 570) and
    // measures 233 x 175, still inside the pixmap.
    std::vector<Arc16> arcs;
    for (int i = 0; i < 20; ++i)
        arcs.push_back(Arc16{int16_t(i * 40), int16_t(i * 30), uint16_t(100 + i * 7), uint16_t(80 + i * 5), 0, 23040});
    for (auto _ : state) s.gc->ops->polyArc(&s.pixmap->drawable, s.gc, int(arcs.size()), arcs.data());
}
BENCHMARK(Arcs)->Arg(0)->Arg(1)->Arg(7);

void FilledShapes(benchmark::State& state) {
    Scene s;
    // The outline crosses itself, so it is passed with shape 0 (complex), which promises nothing
    // about convexity.
    std::vector<Point16> star = {{500, 20}, {700, 740}, {60, 260}, {960, 260}, {300, 740}};
    Arc16 arc{100, 100, 600, 500, 1000, 15000};
    for (auto _ : state) {
        s.gc->ops->fillPoly(&s.pixmap->drawable, s.gc, 0, 0, int(star.size()), star.data());
        s.gc->ops->polyFillArc(&s.pixmap->drawable, s.gc, 1, &arc);
    }
}
BENCHMARK(FilledShapes);

// Dashed requests whose shapes reach far beyond small pixmaps: the time goes by what each
// pixmap shows.
void DashedFarOutside(benchmark::State& state) {
    const FarDashes c = FarDashCases()[size_t(state.range(0))];
    CoreScreen core{64, 48};
    PixmapRecord* pixmap = core.NewPixmap(c.width, c.height, c.depth);
    GCRecord* gc = core.NewGC(c.depth, 0, {});
    const GCSetup& s = c.gc;
    GCValue v[9];
    // Listed in ascending order of the mask bits used below; a new field must be inserted at its
    // bit's position in both places.
    const uint64_t values[9] = {uint64_t(s.function),  s.foreground,           s.background,
                                uint64_t(s.lineWidth), uint64_t(s.lineStyle),  uint64_t(s.capStyle),
                                uint64_t(s.joinStyle), uint64_t(s.dashOffset), uint64_t(s.arcMode)};
    for (int i = 0; i < 9; ++i) v[i].value = values[i];
    ChangeGCValues(gc,
                   GCFunction | GCForeground | GCBackground | GCLineWidth | GCLineStyle | GCCapStyle | GCJoinStyle |
                       GCDashOffset | GCArcMode,
                   v);
    // Dashes travel as message bytes: a 16-bit count, then one byte each. Two dashes make four
    // bytes.
    Bytes dashes;
    dashes.u16(uint32_t(s.dashes.size()));
    for (uint8_t d : s.dashes) dashes.u8(d);
    ChangeGCFromMessage(gc, GCDashList, dashes.bytes.data(), uint32_t(dashes.bytes.size()));
    // An empty list leaves the GC without a clip, rather than setting an empty region that would
    // hide everything.
    if (!s.clip.empty()) {
        std::vector<XRectangle> rects;
        for (const Rect& r : s.clip) rects.push_back(XRectangle{r.x, r.y, r.width, r.height});
        GCValue origin[2];
        origin[0].value = uint64_t(s.clipOriginX);
        origin[1].value = uint64_t(s.clipOriginY);
        ChangeGCValues(gc, GCClipXOrigin | GCClipYOrigin, origin);
        gc->funcs->setClip(gc, 2, RegionFromRectangles(uint32_t(rects.size()), rects.data(), 0), 0);
    }
    // Comes after the values, dashes and clip, so that validation sees all of them.
    ValidateGCForDrawable(&pixmap->drawable, gc);
    for (auto _ : state) {
        if (!c.arcs.empty())
            gc->ops->polyArc(&pixmap->drawable, gc, int(c.arcs.size()), c.arcs.data());
        else
            gc->ops->polyRectangle(&pixmap->drawable, gc, int(c.rectangles.size()), c.rectangles.data());
    }
}
// The argument indexes FarDashCases, which must therefore hold at least five cases.
BENCHMARK(DashedFarOutside)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void Composite(benchmark::State& state) {
    // As the program starts its OpenMP workers (the first OpenMP use of this program).
    static const bool prepared = (PrepareCompositeThreads(), true);
    (void)prepared;
    // The source is half transparent with premultiplied colour, so OVER must really blend: red
    // goes from 0x33 to 0x40 + 0x33 * 127 / 255, about 0x59, in the first pass.
    std::vector<uint32_t> a(1920 * 1080, 0x80402010), b(1920 * 1080, 0xff336699);
    // Pixman uses the vectors' memory directly, so they must outlive the images. The stride is in
    // bytes.
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, 1920, 1080, a.data(), 1920 * 4);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, 1920, 1080, b.data(), 1920 * 4);
    SetCompositeThreadLimit(int(state.range(0)));
    for (auto _ : state) CompositeImagesParallel(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, 0, 0, 1920, 1080);
    // The limit outlasts this function, so it is reset for whatever runs next.
    SetCompositeThreadLimit(0);
    pixman_image_unref(src);
    pixman_image_unref(dst);
}
// Wall time: the strips run on other threads.
BENCHMARK(Composite)->DenseRange(1, 4)->UseRealTime();

}  // namespace
