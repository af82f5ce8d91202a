// The display layer's handlers against the core calls they make: batches of small drawing
// messages (each message looked up, its GC validated, its elements copied out of the message) and
// 64 x 64 decoded images through the image path, against the same GC operations called directly
// on the looked-up drawable and GC; and GetImage of a 1920 x 1080 root (read, coded as the reply
// goes out) against its own parts called directly (the read, then the coding of the same picture)
// and against Xvfb's GetImage of a 1920 x 1080 pixmap (a copy of the pixels into the reply, no
// coding), timed by Xvfb's processor time when KVLC_XVFB_PID names it (else wall time).
// bench/ratios.sh prints the ratios.
//
// Fills (goal 0.95): with the drawable and GC of a run of messages kept, what the handler adds to
// the core's call is the message's header read, the copy of its rectangles and the GC's serial
// check, 3.7% of the handler's samples under perf (the handler's own code 3.3%, the copy's memmove
// 0.4%), so about 0.96 is the ceiling. Run as two benchmarks one after the other, the pair's
// ratio on a loaded machine spread from 0.89 to 0.98 (and past 1.2 when the load changed between
// them), on 6 cores more than on 2, the processor time of the same work moving by up to 40%;
// pair/fills alternates the two sides in runs of 16 batches on one thread, and its ratio, which
// bench/ratios.sh prints, stays within 0.95 to 0.99 on 2 and on 6 cores (medians 0.97).
#include "DisplayFixture.h"
#include "DrawingScene.h"

#include "display/DisplayHandlers.h"
#include "media/ImageCoder.h"
#include "protocol/session/SessionServices.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

constexpr uint32_t WindowId = 0x00200003;
constexpr int Batch = 32;  // messages of a batch

double Seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A root with a mapped window and a GC; the window's drawable and the GC looked up once.
struct Session {
    DisplaySession session{1920, 1080};
    xs::DrawableHeader* window = nullptr;
    xs::GCRecord* gc = nullptr;
    Session() {
        session.CreateGC(GcId, 0x3060c0);
        Bytes create;
        create.u32(WindowId).u32(RootId).u8(0).u16(100).u16(100).u16(800).u16(600).u16(0).u32(0);
        HandleCreateWindow(create.bytes.data(), uint32_t(create.bytes.size()));
        Bytes map;
        map.u32(WindowId);
        HandleMapWindow(map.bytes.data(), uint32_t(map.bytes.size()));
        void* value = nullptr;
        xs::FindResourceByType(&value, WindowId, xs::ResourceTypeWindow, nullptr);
        window = static_cast<xs::DrawableHeader*>(value);
        xs::FindResourceByType(&value, GcId, xs::ResourceTypeGC, nullptr);
        gc = static_cast<xs::GCRecord*>(value);
        xs::ValidateGCIfNeeded(window, gc);
    }
};

// Message `i` of a batch: four 10 x 10 rectangles (or two segments) at places of its own.
std::vector<xs::XRectangle> Rectangles(int i) {
    std::vector<xs::XRectangle> r;
    for (int k = 0; k < 4; ++k)
        r.push_back(xs::XRectangle{int16_t((i * 37 + k * 90) % 780), int16_t((i * 23 + k * 50) % 580), 10, 10});
    return r;
}

// The PolyFillRectangle messages of a batch, and the same rectangles for the core's calls.
std::vector<Bytes> FillMessages() {
    std::vector<Bytes> messages(Batch);
    for (int i = 0; i < Batch; ++i) {
        messages[size_t(i)].u32(WindowId).u32(GcId);
        for (const xs::XRectangle& r : Rectangles(i))
            messages[size_t(i)].u16(uint16_t(r.x)).u16(uint16_t(r.y)).u16(r.width).u16(r.height);
    }
    return messages;
}
std::vector<std::vector<xs::XRectangle>> FillRectangles() {
    std::vector<std::vector<xs::XRectangle>> rects;
    for (int i = 0; i < Batch; ++i) rects.push_back(Rectangles(i));
    return rects;
}

void HandlerFills(benchmark::State& state) {
    Session s;
    const std::vector<Bytes> messages = FillMessages();
    for (auto _ : state)
        for (const Bytes& m : messages) HandlePolyFillRectangle(m.bytes.data(), uint32_t(m.bytes.size()));
    state.SetItemsProcessed(state.iterations() * Batch);
    s.session.ClearDamage();
}

void CoreFills(benchmark::State& state) {
    Session s;
    std::vector<std::vector<xs::XRectangle>> rects = FillRectangles();
    for (auto _ : state)
        for (auto& r : rects) s.gc->ops->polyFillRectangle(s.window, s.gc, int(r.size()), r.data());
    state.SetItemsProcessed(state.iterations() * Batch);
}

// The handler's batches and the core's calls in alternating runs of 16 batches on one thread,
// each side timed by the thread's processor clock (the side that goes first alternates too):
// both sides see the same load, which separate benchmarks on a shared machine do not. Reports
// each side's rate (messages per processor second) as the counters "handlers" and "core".
void PairFills(benchmark::State& state) {
    constexpr int Runs = 16;
    Session s;
    const std::vector<Bytes> messages = FillMessages();
    std::vector<std::vector<xs::XRectangle>> rects = FillRectangles();
    auto handlers = [&] {
        const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
        for (int run = 0; run < Runs; ++run)
            for (const Bytes& m : messages) HandlePolyFillRectangle(m.bytes.data(), uint32_t(m.bytes.size()));
        return Seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    };
    auto core = [&] {
        const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
        for (int run = 0; run < Runs; ++run)
            for (auto& r : rects) s.gc->ops->polyFillRectangle(s.window, s.gc, int(r.size()), r.data());
        return Seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    };
    double handlerTime = 0, coreTime = 0;
    bool handlerFirst = true;
    for (auto _ : state) {
        if (handlerFirst) {
            handlerTime += handlers();
            coreTime += core();
        } else {
            coreTime += core();
            handlerTime += handlers();
        }
        handlerFirst = !handlerFirst;
    }
    const double messagesDone = double(state.iterations()) * Runs * Batch;
    state.counters["handlers"] = messagesDone / handlerTime;
    state.counters["core"] = messagesDone / coreTime;
    s.session.ClearDamage();
}

std::vector<uint8_t> Image64() {
    std::vector<uint8_t> pixels(64 * 64 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
    return pixels;
}

void HandlerImages(benchmark::State& state) {
    Session s;
    const std::vector<uint8_t> pixels = Image64();
    Bytes header;
    header.u32(WindowId).u32(GcId).u16(50).u16(60).u16(64).u16(64).u8(24).u8(0);
    for (auto _ : state) PutDecodedImage(header.bytes.data(), uint32_t(header.bytes.size()), pixels.data());
    state.SetItemsProcessed(state.iterations());
}

void CoreImages(benchmark::State& state) {
    Session s;
    std::vector<uint8_t> pixels = Image64();
    for (auto _ : state) s.gc->ops->putImage(s.window, s.gc, 24, 50, 60, 64, 64, 0, 2, pixels.data());
    state.SetItemsProcessed(state.iterations());
}

// Fills the root with a picture of more colours than a palette holds, as a desktop has.
void PaintDesktop() {
    std::vector<uint8_t> band(1920 * 4 * 8);
    for (size_t i = 0; i < band.size(); ++i) band[i] = uint8_t((i * 13) ^ (i >> 7));
    Bytes header;
    for (int y = 0; y < 1080; y += 8) {
        header = Bytes();
        header.u32(RootId).u32(GcId).u16(0).u16(y).u16(1920).u16(8).u8(24).u8(0);
        PutDecodedImage(header.bytes.data(), uint32_t(header.bytes.size()), band.data());
    }
}

void OurGetImage(benchmark::State& state) {
    Session s;
    PaintDesktop();
    Bytes ask;
    ask.u32(RootId).u16(0).u16(0).u16(1920).u16(1080);
    for (auto _ : state) {
        const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
        HandleGetImage(ask.bytes.data(), uint32_t(ask.bytes.size()));
        state.SetIterationTime(Seconds(CLOCK_THREAD_CPUTIME_ID) - start);
    }
    state.SetItemsProcessed(state.iterations());
}

// The handler's parts called directly on the same picture: the pixels read into a buffer, then
// coded as the reply codes them (palette and zlib).
void PartsGetImage(benchmark::State& state) {
    Session s;
    PaintDesktop();
    void* value = nullptr;
    xs::FindResourceByClass(&value, RootId, xs::ResourceClassDrawable, nullptr);
    auto* root = static_cast<xs::DrawableHeader*>(value);
    std::vector<uint8_t> pixels(size_t(1920) * 1080 * 4);
    const uint32_t planeMask = root->depth >= 32 ? 0xFFFFFFFFu : (1u << root->depth) - 1;
    for (auto _ : state) {
        const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
        root->screen->procs.readImage(root, 0, 0, 1920, 1080, 2, planeMask, pixels.data());
        ImageRecord r;
        r.width = 1920;
        r.height = 1080;
        r.depth = root->depth;
        r.pixelOrder = 2;
        r.flags = ImagePalette | ImageZlib;
        r.pixels = pixels.data();
        r.pixelsLength = uint32_t(pixels.size());
        r.pixelsMayBeOverwritten = 1;
        ImageEncode(&r);
        benchmark::DoNotOptimize(r.codedLength);
        if (r.coded && r.codedRelease) r.codedRelease(r.coded, r.codedLength, r.codedReleaseContext);
        state.SetIterationTime(Seconds(CLOCK_THREAD_CPUTIME_ID) - start);
    }
    state.SetItemsProcessed(state.iterations());
}

void XvfbGetImage(benchmark::State& state) {
    std::string error;
    auto scene = kvlc::xserver::test::NewXvfbScene(&error);  // starts an Xvfb when DISPLAY is unset
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        state.SkipWithError("no X display");
        return;
    }
    const Pixmap p = XCreatePixmap(dpy, DefaultRootWindow(dpy), 1920, 1080, 24);
    GC gc = XCreateGC(dpy, p, 0, nullptr);
    XSetForeground(dpy, gc, 0x3060c0);
    XFillRectangle(dpy, p, gc, 0, 0, 1920, 1080);
    XSync(dpy, False);
    clockid_t clock = CLOCK_MONOTONIC;
    if (const char* pid = std::getenv("KVLC_XVFB_PID")) clock_getcpuclockid(pid_t(std::atoi(pid)), &clock);
    for (auto _ : state) {
        const double start = Seconds(clock);
        XImage* image = XGetImage(dpy, p, 0, 0, 1920, 1080, AllPlanes, ZPixmap);
        state.SetIterationTime(Seconds(clock) - start);
        if (image) XDestroyImage(image);
    }
    state.SetItemsProcessed(state.iterations());
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, p);
    XCloseDisplay(dpy);
}

}  // namespace

BENCHMARK(HandlerFills)->Name("handlers/fills");
BENCHMARK(CoreFills)->Name("core/fills");
BENCHMARK(PairFills)->Name("pair/fills");
BENCHMARK(HandlerImages)->Name("handlers/image64");
BENCHMARK(CoreImages)->Name("core/image64");
BENCHMARK(OurGetImage)->Name("ours/getimage1080")->UseManualTime();
BENCHMARK(PartsGetImage)->Name("parts/getimage1080")->UseManualTime();
BENCHMARK(XvfbGetImage)->Name("xvfb/getimage1080")->UseManualTime();
BENCHMARK_MAIN();
