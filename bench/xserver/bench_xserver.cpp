// The core's drawing against the same requests on Xvfb, as x11perf measures a server: each
// workload has x11perf's name, object size and objects per request; one repetition is x11perf's
// request (or its requests, for the kinds it sends one object per request). Both sides draw the
// same objects with the same GC state and the same tile and stipple bits on a 600 x 600 pixmap of
// depth 24. Xvfb's side is driven through libX11 with one XSync per timed batch; image uploads go
// through its shared-memory path. Rates are objects per processor second of the drawing process:
// our thread's time, and Xvfb's own time when KVLC_XVFB_PID names it (else wall time), so that a
// machine shared with other work changes both sides alike; the client's own libX11 time is left
// to the reference. bench/ratios.sh runs both sides and prints the ratios.
//
// Where the dashed and long lines stand (2 cores, load 12 to 16 on 8): long lines are drawn as runs
// of whole pixels (a row's or column's pixels from one error update), on-off dashes of axial and
// diagonal lines as runs cut at the dash ends, and two-length dash lists a whole period a loop
// round. Instructions per request against the per-pixel walks before (callgrind): seg500 -11 %,
// seg100 -6 %, dseg100 -20 %, dline100 -19 %, ddseg100 -24 %; timed, ours against Xvfb: ddseg100
// 1.24 to 1.54 (was 0.96 to 1.10), dline100 1.21 to 1.25 (was 0.99 to 1.02). Dash tables per
// pixel, fixed-step loops and a branch-free error step measured no faster, and runs for dashed
// lines of short runs (4-pixel dashes cutting 3-pixel runs) slower than the pixel walk.
//
// Long segments (seg500, 1000 lines of 501 pixels over a 1.4 MB pixmap): what is left is the
// stores, one per pixel and, but for shallow lines, each in a cache line of its own. Two changes:
// a plain copy's runs are each stored as their q pixels and then their last one again or the one
// after (the mixed q and q + 1 runs mispredicted the length branches), and a request's long lines
// are drawn in bands of rows about 64 KB of the clip's columns, every line's pixels in a band
// before the next band. Strided stores measured about 0.33 ns each inside the first-level cache
// and 0.6 ns out of it, from the second level or the third alike; a band pays only for lines of
// several bands (per kept line about 50 ns of set-up, ordering and a loop entry per band), so
// lines shorter than four bands' rows, merges and bands under 16 rows are drawn as they come.
// Against Xvfb, old and new back to back, three pairs: on 2 cores (load 22 to 28 on 8) seg500
// 0.77 to 0.86 before, 1.27 to 1.49 after, seg100 0.82 to 0.98 before, 1.20 to 1.25 after (its
// lines are too short for bands: the runs alone); on cores 0-5 seg500 0.94 to 1.00 before, 1.35
// to 1.52 after.
//
// Dashed zero-width arcs (dcircle100): each pixel went into a list of its quadrant and the lists
// were dealt out to the dashes, about half the time. Now an arc inside the clip has its walk
// recorded once, a step an entry, each quadrant's pixels as pieces of consecutive steps, and its
// pixels are written from the steps in drawing order, the dash position carried along, 64
// positions at a time from the bits of the dash cycle (dash cycles over 256 pixels keep the
// lists). Against Xvfb, old and new back to back, ratios of medians of 3: on 2 cores (load 12 to
// 13 on 8) 1.39 to 1.47 before, 1.58 to 1.98 after (an earlier set at load 3 to 7: 1.29 to 1.35,
// 1.61 to 2.43); on cores 0-5 (load 8 to 9), five pairs, 1.27 to 1.56 before, 1.46 to 2.03 after.
// What is left is mostly the pixel stores: the profile's samples sit on the instruction after
// each store, a cache line a pixel where the arc is steep. A branch on the dash a pixel, a run a
// dash (both mispredicted at dash ends), a branch-free walk step and prefetching each step's
// lines during the walk all measured slower.
//
// Filled arcs and spans: a span's body is written as aligned 16-byte stores between one
// unaligned store at each end; the former 32-byte copies from a stack block ran fcircle500 at
// 1.19 to 1.37 of Xvfb, the aligned stores at 1.63 to 1.76 (2 cores, old and new back to back).
// Zero-width whole ellipses (ellipse100) walk through four row pointers kept in locals, which
// took our rate up by 10 to 15 %; single runs of the pair spread from 1.0 to 1.6 under a load of
// 14 to 17 on 8 cores, as Xvfb's own rate moved by half.
#include "CoreFixture.h"
#include "DrawingScene.h"

#include "xserver/Software.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

namespace {

constexpr int Size = 600;        // x11perf's window
constexpr int RepsPerBatch = 8;  // repetitions between two syncs of the reference
constexpr int TileSize = 4, StippleSize = 8;

enum Kind {
    Points,
    FillRects,
    OutlineRects,
    Segments,
    Lines,
    Arcs,
    FillArcs,
    Triangles,
    StarPolygons,
    CopyWithin,
    CopyBetween,
    PutImage
};

struct Workload {
    const char* name;  // x11perf's test name
    Kind kind;
    int objects;  // per request, or requests per repetition for the one-object kinds
    int size;
    int fillStyle = 0;  // FillSolid, FillTiled, FillStippled, FillOpaqueStippled
    int lineWidth = 0;
    int lineStyle = 0;  // LineSolid, LineOnOffDash, LineDoubleDash
    int arcMode = 1;    // ArcPieSlice
    bool partial = false;
};

const Workload Workloads[] = {
    {"dot", Points, 1000, 1},
    {"rect10", FillRects, 1000, 10},
    {"rect100", FillRects, 36, 100},
    {"rect500", FillRects, 1, 500},
    {"srect100", FillRects, 36, 100, 2},
    {"osrect100", FillRects, 36, 100, 3},
    {"tilerect100", FillRects, 36, 100, 1},
    {"orect100", OutlineRects, 36, 100},
    {"seg10", Segments, 1000, 10},
    {"seg100", Segments, 1000, 100},
    {"seg500", Segments, 1000, 500},
    {"dseg100", Segments, 1000, 100, 0, 0, 1},
    {"ddseg100", Segments, 1000, 100, 0, 0, 2},
    {"line10", Lines, 1000, 10},
    {"line100", Lines, 1000, 100},
    {"dline100", Lines, 1000, 100, 0, 0, 1},
    {"wline10", Lines, 100, 10, 0, 1},
    {"wline100", Lines, 100, 100, 0, 10},
    {"wdline100", Lines, 100, 100, 0, 10, 1},
    {"circle100", Arcs, 200, 100},
    {"dcircle100", Arcs, 100, 100, 0, 0, 1},
    {"wcircle100", Arcs, 100, 100, 0, 10},
    {"ellipse100", Arcs, 300, 100},
    {"fcircle10", FillArcs, 1000, 10},
    {"fcircle100", FillArcs, 100, 100},
    {"fcircle500", FillArcs, 20, 500},
    {"fcpcircle100", FillArcs, 108, 100, 0, 0, 0, 0, true},
    {"fspcircle100", FillArcs, 108, 100, 0, 0, 0, 1, true},
    {"fellipse100", FillArcs, 25, 100},
    {"triangle100", Triangles, 100, 100},
    {"complex100", StarPolygons, 100, 100},
    {"copypixpix100", CopyWithin, 4, 100},
    {"copypixpix500", CopyWithin, 4, 500},
    {"copybetween100", CopyBetween, 4, 100},
    {"putimage100", PutImage, 4, 100},
    {"putimage500", PutImage, 4, 500},
};

// The objects of one repetition, in the wire layouts both sides take (16-bit fields).
struct Objects {
    std::vector<Point16> points;  // points, polyline vertices
    std::vector<Segment16> segments;
    std::vector<kvlc::xserver::XRectangle> rects;  // also triangles' and copies' boxes
    std::vector<Arc16> arcs;
    std::vector<std::vector<Point16>> polygons;
    std::vector<uint8_t> image;
};

int16_t Coord(int v) { return int16_t(v); }

// Direction i of eight, scaled so that its major axis spans s pixels.
Point16 Direction(int i, int s) {
    static const int dx[8] = {3, 3, 3, 1, 0, 1, 3, 3}, dy[8] = {0, 1, 3, 3, 3, -3, -3, -1};
    return {Coord(dx[i % 8] * s / 3), Coord(dy[i % 8] * s / 3)};
}

// Positions and directions cycle through the window so that no two objects coincide and every
// octant is drawn; the same for both sides.
Objects Make(const Workload& w) {
    Objects o;
    const int s = w.size, span = Size - s > 1 ? Size - s : 1;
    int sx = 1, sy = 1;  // the path's current signs
    for (int i = 0; i < w.objects; ++i) {
        const int x = (i * 37) % span, y = (i * 53 + (i / 16) * 7) % span;
        switch (w.kind) {
            case Points: o.points.push_back({Coord((i * 7) % Size), Coord((i * 13 + i / 40) % Size)}); break;
            case FillRects:
            case OutlineRects:
            case CopyWithin:
            case CopyBetween:
            case PutImage: o.rects.push_back({Coord(x), Coord(y), uint16_t(s), uint16_t(s)}); break;
            case Segments: {
                // Eight directions, shallow and steep, each spanning `size` pixels on its major axis.
                const Point16 v = Direction(i, s);
                const int y1 = v.y < 0 ? y + s : y;
                o.segments.push_back({Coord(x), Coord(y1), Coord(x + v.x), Coord(y1 + v.y)});
                break;
            }
            case Lines: {
                // A path of the same edges that bounces off the window's sides.
                if (i == 0) o.points.push_back({Coord(x), Coord(y)});
                const Point16 p = o.points.back();
                const Point16 v = Direction(i, s);
                if (p.x + sx * v.x < 0 || p.x + sx * v.x >= Size) sx = -sx;
                if (p.y + sy * v.y < 0 || p.y + sy * v.y >= Size) sy = -sy;
                o.points.push_back({Coord(p.x + sx * v.x), Coord(p.y + sy * v.y)});
                break;
            }
            case Arcs:
            case FillArcs: {
                const bool ellipse = std::strstr(w.name, "ellipse") != nullptr;
                const uint16_t h = uint16_t(ellipse ? s / 2 + (i % 5) * s / 10 : s);
                int16_t a1 = 0, a2 = 360 * 64;
                if (w.partial) a1 = int16_t(((i * 23) % 360) * 64), a2 = int16_t((45 + (i * 17) % 270) * 64);
                o.arcs.push_back({Coord(x), Coord(y), uint16_t(s), h, a1, a2});
                break;
            }
            case Triangles:
                o.polygons.push_back(
                    {{Coord(x), Coord(y + s)}, {Coord(x + s / 2), Coord(y)}, {Coord(x + s), Coord(y + s)}});
                break;
            case StarPolygons:
                // A five-pointed star: self-intersecting, drawn by the even-odd rule.
                o.polygons.push_back({{Coord(x + s / 2), Coord(y)},
                                      {Coord(x + s * 4 / 5), Coord(y + s)},
                                      {Coord(x), Coord(y + s * 3 / 8)},
                                      {Coord(x + s), Coord(y + s * 3 / 8)},
                                      {Coord(x + s / 5), Coord(y + s)}});
                break;
        }
    }
    if (w.kind == PutImage) {
        o.image.resize(size_t(w.size) * w.size * 4);
        for (size_t i = 0; i < o.image.size(); ++i) o.image[i] = uint8_t(i * 2654435761u >> 24);
    }
    return o;
}

// The fill patterns of both sides.
uint32_t TilePixel(int x, int y) { return 0x00ff8000u ^ uint32_t(x * 0x3311 + y * 0x117700); }
bool StippleBit(int x, int y) { return ((x * 3 + y * 5) % 7) < 3; }

double Seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The clock of the reference's drawing: Xvfb's processor time, or wall time.
clockid_t ReferenceClock() {
    clockid_t clock = CLOCK_MONOTONIC;
    if (const char* pid = std::getenv("KVLC_XVFB_PID")) clock_getcpuclockid(pid_t(std::atoi(pid)), &clock);
    return clock;
}

// --- our core --------------------------------------------------------------------------------

struct Core {
    CoreScreen screen{64, 64};
    PixmapRecord *a, *b, *tile, *stipple;
    GCRecord* gc;
    Core() {
        ResourceId tileId, stippleId;
        a = screen.NewPixmap(Size, Size, 24);
        b = screen.NewPixmap(Size, Size, 24);
        tile = screen.NewPixmap(TileSize, TileSize, 24, &tileId);
        stipple = screen.NewPixmap(StippleSize, StippleSize, 1, &stippleId);
        for (int y = 0; y < TileSize; ++y)
            for (int x = 0; x < TileSize; ++x)
                reinterpret_cast<uint32_t*>(static_cast<char*>(tile->pixels) + y * tile->stride)[x] = TilePixel(x, y);
        for (int y = 0; y < StippleSize; ++y) {
            auto* row = static_cast<uint8_t*>(stipple->pixels) + y * stipple->stride;
            std::memset(row, 0, size_t(stipple->stride));
            for (int x = 0; x < StippleSize; ++x) row[x / 8] |= uint8_t(StippleBit(x, y) << (x % 8));
        }
        gc = screen.NewGC(24, GCGraphicsExposures | GCTile | GCStipple,
                          Bytes().u8(0).u32(tileId).u32(stippleId).u8(0).bytes);
    }
    void Style(const Workload& w) {
        GCValue v[7];
        v[0].value = 0x123456;  // foreground
        v[1].value = 0x654321;  // background
        v[2].value = uint32_t(w.lineWidth);
        v[3].value = uint32_t(w.lineStyle);
        v[4].value = uint32_t(w.fillStyle);
        v[5].value = 1;  // EvenOddRule
        v[6].value = uint32_t(w.arcMode);
        ChangeGCValues(
            gc, GCForeground | GCBackground | GCLineWidth | GCLineStyle | GCFillStyle | GCFillRule | GCArcMode, v);
    }
};

Core& Ours() {
    static Core c;
    return c;
}

void RunCore(benchmark::State& state, const Workload* w) {
    Core& c = Ours();
    const Objects o = Make(*w);
    c.Style(*w);
    DrawableHeader* d = &c.a->drawable;
    for (auto _ : state) {
        const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
        for (int rep = 0; rep < RepsPerBatch; ++rep) {
            // Every request validates as the dispatcher does before it calls the GC's procedure.
            ValidateGCIfNeeded(d, c.gc);
            const GCOpsTable* ops = c.gc->ops;
            switch (w->kind) {
                case Points: ops->polyPoint(d, c.gc, 0, int(o.points.size()), o.points.data()); break;
                case FillRects: ops->polyFillRectangle(d, c.gc, int(o.rects.size()), o.rects.data()); break;
                case OutlineRects: ops->polyRectangle(d, c.gc, int(o.rects.size()), o.rects.data()); break;
                case Segments: ops->polySegment(d, c.gc, int(o.segments.size()), o.segments.data()); break;
                case Lines: ops->polyLine(d, c.gc, 0, int(o.points.size()), o.points.data()); break;
                case Arcs: ops->polyArc(d, c.gc, int(o.arcs.size()), o.arcs.data()); break;
                case FillArcs: ops->polyFillArc(d, c.gc, int(o.arcs.size()), o.arcs.data()); break;
                case Triangles:
                case StarPolygons:
                    for (const auto& p : o.polygons) {
                        ValidateGCIfNeeded(d, c.gc);
                        c.gc->ops->fillPoly(d, c.gc, w->kind == Triangles ? 2 : 0, 0, int(p.size()), p.data());
                    }
                    break;
                case CopyWithin:
                case CopyBetween:
                    for (const auto& r : o.rects) {
                        ValidateGCIfNeeded(d, c.gc);
                        DrawableHeader* src = w->kind == CopyWithin ? d : &c.b->drawable;
                        kvlc::xserver::Region* e = c.gc->ops->copyArea(src, d, c.gc, r.x + 3, r.y + 2, r.width,
                                                                       r.height, r.x, r.y);
                        if (e) RegionFree(e);
                    }
                    break;
                case PutImage:
                    for (const auto& r : o.rects) {
                        ValidateGCIfNeeded(d, c.gc);
                        c.gc->ops->putImage(d, c.gc, 24, r.x, r.y, r.width, r.height, 0, 2, o.image.data());
                    }
                    break;
            }
        }
        benchmark::ClobberMemory();
        state.SetIterationTime(Seconds(CLOCK_THREAD_CPUTIME_ID) - start);
    }
    state.SetItemsProcessed(state.iterations() * RepsPerBatch * w->objects);
}

// --- the reference ---------------------------------------------------------------------------

struct Xvfb {
    Display* dpy = nullptr;
    Pixmap a = 0, b = 0, tile = 0, stipple = 0;
    GC gc = nullptr;
    bool shm = false;
    Xvfb() {
        std::string error;
        auto scene = NewXvfbScene(&error);  // starts an Xvfb when DISPLAY is unset
        dpy = XOpenDisplay(nullptr);
        if (!dpy) return;
        Window root = DefaultRootWindow(dpy);
        a = XCreatePixmap(dpy, root, Size, Size, 24);
        b = XCreatePixmap(dpy, root, Size, Size, 24);
        tile = XCreatePixmap(dpy, root, TileSize, TileSize, 24);
        stipple = XCreatePixmap(dpy, root, StippleSize, StippleSize, 1);
        // The same pattern bits as ours, through images of the server's own formats.
        XImage* t = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0, nullptr, TileSize,
                                 TileSize, 32, 0);
        t->data = static_cast<char*>(calloc(size_t(t->bytes_per_line) * TileSize, 1));
        for (int y = 0; y < TileSize; ++y)
            for (int x = 0; x < TileSize; ++x) XPutPixel(t, x, y, TilePixel(x, y));
        XImage* s = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 1, XYBitmap, 0, nullptr, StippleSize,
                                 StippleSize, 32, 0);
        s->data = static_cast<char*>(calloc(size_t(s->bytes_per_line) * StippleSize, 1));
        for (int y = 0; y < StippleSize; ++y)
            for (int x = 0; x < StippleSize; ++x) XPutPixel(s, x, y, StippleBit(x, y));
        GC g1 = XCreateGC(dpy, stipple, 0, nullptr);
        gc = XCreateGC(dpy, a, 0, nullptr);
        XPutImage(dpy, tile, gc, t, 0, 0, 0, 0, TileSize, TileSize);
        XPutImage(dpy, stipple, g1, s, 0, 0, 0, 0, StippleSize, StippleSize);
        XFreeGC(dpy, g1);
        XDestroyImage(t);
        XDestroyImage(s);
        XSetGraphicsExposures(dpy, gc, False);
        XSetTile(dpy, gc, tile);
        XSetStipple(dpy, gc, stipple);
        shm = XShmQueryExtension(dpy);
        XSync(dpy, False);
    }
    void Style(const Workload& w) {
        XGCValues v;
        v.foreground = 0x123456;
        v.background = 0x654321;
        v.line_width = w.lineWidth;
        v.line_style = w.lineStyle;
        v.fill_style = w.fillStyle;
        v.fill_rule = EvenOddRule;
        v.arc_mode = w.arcMode;
        XChangeGC(dpy, gc,
                  GCForeground | GCBackground | GCLineWidth | GCLineStyle | GCFillStyle | GCFillRule | GCArcMode, &v);
    }
};

Xvfb& Reference() {
    static Xvfb x;
    return x;
}

// A shared-memory image for the reference's uploads.
struct ShmImage {
    Display* dpy;
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    ShmImage(Display* display, int w, int h, const std::vector<uint8_t>& bytes) : dpy(display) {
        image = XShmCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, nullptr, &info, w, h);
        if (!image) return;
        info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * h, IPC_CREAT | 0600);
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        info.readOnly = False;
        std::memcpy(image->data, bytes.data(), std::min(bytes.size(), size_t(image->bytes_per_line) * h));
        XShmAttach(dpy, &info);
        XSync(dpy, False);
        shmctl(info.shmid, IPC_RMID, nullptr);
    }
    ~ShmImage() {
        if (!image) return;
        XShmDetach(dpy, &info);
        XSync(dpy, False);
        shmdt(info.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
    }
};

void RunXvfb(benchmark::State& state, const Workload* w) {
    Xvfb& x = Reference();
    if (!x.dpy) {
        state.SkipWithError("no X server");
        return;
    }
    if (w->kind == PutImage && !x.shm) {
        state.SkipWithError("no shared-memory extension");
        return;
    }
    const Objects o = Make(*w);
    x.Style(*w);
    std::unique_ptr<ShmImage> shm;
    if (w->kind == PutImage) shm = std::make_unique<ShmImage>(x.dpy, w->size, w->size, o.image);
    XSync(x.dpy, False);
    auto* points = reinterpret_cast<XPoint*>(const_cast<Point16*>(o.points.data()));
    auto* segments = reinterpret_cast<XSegment*>(const_cast<Segment16*>(o.segments.data()));
    auto* rects = reinterpret_cast<::XRectangle*>(const_cast<kvlc::xserver::XRectangle*>(o.rects.data()));
    auto* arcs = reinterpret_cast<XArc*>(const_cast<Arc16*>(o.arcs.data()));
    const clockid_t clock = ReferenceClock();
    state.SetLabel(clock == CLOCK_MONOTONIC ? "wall time" : "Xvfb's processor time");
    for (auto _ : state) {
        const double start = Seconds(clock);
        for (int rep = 0; rep < RepsPerBatch; ++rep) {
            switch (w->kind) {
                case Points: XDrawPoints(x.dpy, x.a, x.gc, points, int(o.points.size()), CoordModeOrigin); break;
                case FillRects: XFillRectangles(x.dpy, x.a, x.gc, rects, int(o.rects.size())); break;
                case OutlineRects: XDrawRectangles(x.dpy, x.a, x.gc, rects, int(o.rects.size())); break;
                case Segments: XDrawSegments(x.dpy, x.a, x.gc, segments, int(o.segments.size())); break;
                case Lines: XDrawLines(x.dpy, x.a, x.gc, points, int(o.points.size()), CoordModeOrigin); break;
                case Arcs: XDrawArcs(x.dpy, x.a, x.gc, arcs, int(o.arcs.size())); break;
                case FillArcs: XFillArcs(x.dpy, x.a, x.gc, arcs, int(o.arcs.size())); break;
                case Triangles:
                case StarPolygons:
                    for (const auto& p : o.polygons)
                        XFillPolygon(x.dpy, x.a, x.gc, reinterpret_cast<XPoint*>(const_cast<Point16*>(p.data())),
                                     int(p.size()), w->kind == Triangles ? Convex : Complex, CoordModeOrigin);
                    break;
                case CopyWithin:
                case CopyBetween:
                    for (const auto& r : o.rects)
                        XCopyArea(x.dpy, w->kind == CopyWithin ? x.a : x.b, x.a, x.gc, r.x + 3, r.y + 2, r.width,
                                  r.height, r.x, r.y);
                    break;
                case PutImage:
                    for (const auto& r : o.rects)
                        XShmPutImage(x.dpy, x.a, x.gc, shm->image, 0, 0, r.x, r.y, r.width, r.height, False);
                    break;
            }
        }
        XSync(x.dpy, False);
        state.SetIterationTime(Seconds(clock) - start);
    }
    state.SetItemsProcessed(state.iterations() * RepsPerBatch * w->objects);
}

// Pairs side by side, so that both run under the same load.
const int Registered = [] {
    for (const Workload& w : Workloads) {
        benchmark::RegisterBenchmark((std::string("core/") + w.name).c_str(), RunCore, &w)->UseManualTime();
        benchmark::RegisterBenchmark((std::string("xvfb/") + w.name).c_str(), RunXvfb, &w)->UseManualTime();
    }
    return 0;
}();

}  // namespace
