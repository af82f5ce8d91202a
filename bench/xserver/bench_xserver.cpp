// Fills, copies and image uploads of the core against the same requests on Xvfb, x11perf
// style: each iteration issues a batch of requests (and, for Xvfb, waits for them), and the
// rate is reported as items per second of wall time (the reference works in another
// process). Run by hand: bench_xserver [--benchmark_filter=...].
#include "CoreFixture.h"
#include "DrawingScene.h"

#include "xserver/Software.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

namespace {

constexpr int Batch = 50;
constexpr int PixW = 600, PixH = 600;

enum Op { SolidFill, TiledFill, StippledFill, OpaqueStippledFill, CopyWithin, CopyBetween, PutImageZ };

std::vector<uint8_t> Noise(size_t n) {
    std::mt19937 rng(5);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

struct Xvfb {
    Display* dpy = nullptr;
    Pixmap a = 0, b = 0, tile = 0, stipple = 0;
    GC gc = nullptr;
    Xvfb() {
        std::string error;
        auto scene = NewXvfbScene(&error);  // starts an Xvfb when DISPLAY is unset
        dpy = XOpenDisplay(nullptr);
        if (!dpy) return;
        Window root = DefaultRootWindow(dpy);
        a = XCreatePixmap(dpy, root, PixW, PixH, 24);
        b = XCreatePixmap(dpy, root, PixW, PixH, 24);
        tile = XCreatePixmap(dpy, root, 8, 8, 24);
        stipple = XCreatePixmap(dpy, root, 16, 16, 1);
        gc = XCreateGC(dpy, a, 0, nullptr);
        XSetGraphicsExposures(dpy, gc, False);
        XSetTile(dpy, gc, tile);
        XSetStipple(dpy, gc, stipple);
        XSync(dpy, False);
    }
};

Xvfb& Reference() {
    static Xvfb x;
    return x;
}

struct Core {
    CoreScreen screen{64, 64};
    PixmapRecord *a, *b, *tile, *stipple;
    GCRecord* gc;
    Core() {
        ResourceId tileId, stippleId;
        a = screen.NewPixmap(PixW, PixH, 24);
        b = screen.NewPixmap(PixW, PixH, 24);
        tile = screen.NewPixmap(8, 8, 24, &tileId);
        stipple = screen.NewPixmap(16, 16, 1, &stippleId);
        auto noise = Noise(16 * 16);
        std::memcpy(stipple->pixels, noise.data(), size_t(stipple->stride) * 16);
        gc = screen.NewGC(24, GCGraphicsExposures | GCTile | GCStipple,
                          Packer().u8(0).u32(tileId).u32(stippleId).u8(0).bytes);
    }
    void Style(int fill, uint32_t fg) {
        GCValue v[2];
        v[0].value = fg;
        v[1].value = uint32_t(fill);
        ChangeGCValues(gc, GCForeground | GCFillStyle, v);
    }
};

Core& Ours() {
    static Core c;
    return c;
}

int FillStyleOf(Op op) {
    switch (op) {
        case TiledFill: return FillTiled;
        case StippledFill: return FillStippled;
        case OpaqueStippledFill: return FillOpaqueStippled;
        default: return FillSolid;
    }
}

void RunCore(benchmark::State& state, Op op) {
    Core& c = Ours();
    const int size = int(state.range(0));
    std::vector<uint8_t> image = Noise(size_t(size) * size * 4);
    c.Style(FillStyleOf(op), 0x123456);
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i) {
            int x = (i * 7) % (PixW - size), y = (i * 11) % (PixH - size);
            switch (op) {
                case CopyWithin:
                case CopyBetween: {
                    DrawableHeader* src = op == CopyWithin ? &c.a->drawable : &c.b->drawable;
                    ValidateGCIfNeeded(&c.a->drawable, c.gc);
                    kvlc::xserver::Region* r = c.gc->ops->copyArea(src, &c.a->drawable, c.gc, x + 3, y + 2, size, size, x, y);
                    if (r) RegionFree(r);
                    break;
                }
                case PutImageZ:
                    ValidateGCIfNeeded(&c.a->drawable, c.gc);
                    c.gc->ops->putImage(&c.a->drawable, c.gc, 24, x, y, size, size, 0, 2, image.data());
                    break;
                default: {
                    ValidateGCIfNeeded(&c.a->drawable, c.gc);
                    kvlc::xserver::XRectangle r{int16_t(x), int16_t(y), uint16_t(size), uint16_t(size)};
                    c.gc->ops->polyFillRectangle(&c.a->drawable, c.gc, 1, &r);
                    break;
                }
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}

void RunXvfb(benchmark::State& state, Op op) {
    Xvfb& x = Reference();
    if (!x.dpy) {
        state.SkipWithError("no X server");
        return;
    }
    const int size = int(state.range(0));
    std::vector<uint8_t> image = Noise(size_t(size) * size * 4);
    XImage* img = XCreateImage(x.dpy, DefaultVisual(x.dpy, DefaultScreen(x.dpy)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(image.data()), size, size, 32, 0);
    XSetForeground(x.dpy, x.gc, 0x123456);
    XSetFillStyle(x.dpy, x.gc, FillStyleOf(op));
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i) {
            int px = (i * 7) % (PixW - size), py = (i * 11) % (PixH - size);
            switch (op) {
                case CopyWithin:
                case CopyBetween:
                    XCopyArea(x.dpy, op == CopyWithin ? x.a : x.b, x.a, x.gc, px + 3, py + 2, size, size, px, py);
                    break;
                case PutImageZ:
                    XPutImage(x.dpy, x.a, x.gc, img, 0, 0, px, py, size, size);
                    break;
                default:
                    XFillRectangle(x.dpy, x.a, x.gc, px, py, size, size);
                    break;
            }
        }
        XSync(x.dpy, False);
    }
    img->data = nullptr;
    XDestroyImage(img);
    state.SetItemsProcessed(state.iterations() * Batch);
}

#define KVLC_BENCH_PAIR(op)                                                                  \
    BENCHMARK_CAPTURE(RunCore, op, op)->Arg(10)->Arg(100)->Arg(500)->UseRealTime()->Name("core/" #op);   \
    BENCHMARK_CAPTURE(RunXvfb, op, op)->Arg(10)->Arg(100)->Arg(500)->UseRealTime()->Name("xvfb/" #op)

KVLC_BENCH_PAIR(SolidFill);
KVLC_BENCH_PAIR(TiledFill);
KVLC_BENCH_PAIR(StippledFill);
KVLC_BENCH_PAIR(OpaqueStippledFill);
KVLC_BENCH_PAIR(CopyWithin);
KVLC_BENCH_PAIR(CopyBetween);
KVLC_BENCH_PAIR(PutImageZ);

}  // namespace
