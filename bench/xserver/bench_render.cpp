// RENDER composites and cached glyph runs: our core through message 120 against the same requests
// on Xvfb through libXrender. Workloads: operators over sizes, with and without an alpha mask,
// with a scaling transform, and runs of 80 glyphs from an uploaded glyph set with and without a
// mask format. Rates are operations per processor second of the drawing process (our thread's
// time; Xvfb's own time when KVLC_XVFB_PID names it, else wall time), as the core's bench does;
// bench/ratios.sh prints the ratios.
#include "CoreFixture.h"
#include "DrawingScene.h"

#include "render/PictureLayer.h"
#include "render/RenderHandler.h"
#include "xserver/CompositeThreads.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

namespace {

// Registers two benchmarks for each row of a workload table: one sends prebuilt byte messages to
// our RENDER handler, the other makes the matching libXrender calls. Both sides fill their
// pictures, mask and glyphs from the same formulas and use the same positions per repetition, so
// any change to one side must be repeated on the other. Each side is set up once, on first use,
// and reused by all its workloads. Time is read by hand around a batch and passed to the library.
constexpr int Size = 512;
// Requests per timed iteration. A batch spreads the cost of reading the clock and, for Xvfb, of
// the closing round trip over 16 operations.
constexpr int RepsPerBatch = 16;
// Drawn as lines of 40, so it must stay a multiple of 40.
constexpr int GlyphCount = 80;

// The order matters: kind >= GlyphRun selects the text path on both sides, so glyph kinds must
// stay last.
enum Kind { Plain, Masked, Scaled, GlyphRun, GlyphRunMasked };

struct Workload {
    const char* name;
    Kind kind;
    // RENDER operator number: 1 Src, 3 Over, 5 In, 12 Add, 48 Multiply.
    uint8_t op;
    // Side of the square in pixels, which must be below Size because positions are taken modulo
    // Size - size. Glyph rows do not use it.
    int size;
};

const Workload Workloads[] = {
    {"src10", Plain, 1, 10},
    {"over10", Plain, 3, 10},
    {"over100", Plain, 3, 100},
    {"over500", Plain, 3, 500},
    {"add100", Plain, 12, 100},
    {"multiply100", Plain, 48, 100},
    {"over100mask", Masked, 3, 100},
    {"in100mask", Masked, 5, 100},
    {"over100scale", Scaled, 3, 100},
    {"glyphs80", GlyphRun, 3, 0},
    {"glyphs80mask", GlyphRunMasked, 3, 0},
};

double Seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// With the variable set, the clock counts the processor time of that process, so the client can
// measure the server's work from outside.
clockid_t ReferenceClock() {
    clockid_t clock = CLOCK_MONOTONIC;
    if (const char* pid = std::getenv("KVLC_XVFB_PID")) clock_getcpuclockid(pid_t(std::atoi(pid)), &clock);
    return clock;
}

// The product wraps at 32 bits and scatters the colours; the OR keeps alpha at 0x40 or more. Pixel
// 1 becomes 0xDE3779B1.
uint32_t SourcePixel(int i) { return uint32_t(i) * 2654435761u | 0x40000000u; }

// 12 x 14 glyphs of a ramp, rows padded to 4 bytes.
std::vector<uint8_t> GlyphBits(int id) {
    // A row of 12 bytes is already a multiple of 4, so no padding is added: 168 bytes per glyph.
    std::vector<uint8_t> bits(12 * 14);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = uint8_t(i * 7 + size_t(id) * 31);
    return bits;
}

// Builds a request byte by byte, low byte first, cutting each value to its field's width. Negative
// numbers go in as their two's complement: -440 as a 16-bit field is 48 FE.
struct Message {
    std::vector<uint8_t> b;
    Message& u8(uint32_t v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    Message& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Message& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    // Stops the program on any non-zero result, since a rejected request would otherwise be timed
    // as a very fast one. The bytes are kept, so a message can be sent again.
    void Send() {
        if (kvlc::render::HandleRender(b.data(), uint32_t(b.size())) != 0) std::abort();
    }
};

// --- our core --------------------------------------------------------------------------------

struct Core {
    CoreScreen screen{64, 64, kvlc::render::InstallPictureLayers};
    // Ids this bench picks for its pictures and glyph set. They are separate from the pixmap ids,
    // which NewPixmap hands out.
    enum : uint32_t { Destination = 0x1000, Source = 0x1001, Mask = 0x1002, Scaled = 0x1003, GlyphSetId = 0x1004 };
    Core() {
        static const bool prepared = (PrepareCompositeThreads(), true);
        (void)prepared;
        ResourceId d, s, m;
        screen.NewPixmap(Size, Size, 32, &d);
        PixmapRecord* src = screen.NewPixmap(Size, Size, 32, &s);
        PixmapRecord* mask = screen.NewPixmap(Size, Size, 8, &m);
        // One running index covers all rows, which relies on rows of exactly 512 pixels without
        // padding.
        for (int i = 0; i < Size * Size; ++i) {
            static_cast<uint32_t*>(src->pixels)[i] = SourcePixel(i);
            static_cast<uint8_t*>(mask->pixels)[i] = uint8_t(i * 13);
        }
        Message().u8(6).u32(Destination).u32(d).u32(PIXMAN_a8r8g8b8).Send();
        Message().u8(6).u32(Source).u32(s).u32(PIXMAN_a8r8g8b8).Send();
        Message().u8(6).u32(Mask).u32(m).u32(PIXMAN_a8).Send();
        // A second picture on the same pixmap as Source, so that the transform and filter set
        // below apply to this one only.
        Message().u8(6).u32(Scaled).u32(s).u32(PIXMAN_a8r8g8b8).Send();
        Message t;
        t.u8(10).u32(Scaled);
        // A 3 x 3 matrix in 16.16 fixed point: 0x18000 is 1.5 and 0x10000 is 1, so destination
        // offset 100 samples the source at 150.
        for (int32_t v : {0x18000, 0, 0, 0, 0x18000, 0, 0, 0, 0x10000}) t.u32(uint32_t(v));
        t.Send();
        Message().u8(8).u32(Scaled).u32(0x1000000).u8(1).u8(0).Send();  // bilinear
        Message().u8(11).u32(GlyphSetId).u32(PIXMAN_a8).Send();
        for (int id = 1; id <= 16; ++id) {
            Message g;
            // Width 12, height 14, origin (0, 12), advance (11, 0), the same as the XGlyphInfo on
            // the Xvfb side. The advance is one less than the width, so neighbours overlap by a
            // column.
            g.u8(12).u32(GlyphSetId).u32(uint32_t(id)).u16(12).u16(14).u16(0).u16(12).u16(11).u16(0);
            for (uint8_t v : GlyphBits(id)) g.u8(v);
            g.Send();
        }
    }
    Message Composite(const Workload& w, int rep) const {
        // Kind:: is needed because the picture id Scaled hides the workload kind of that name
        // inside this struct.
        const uint32_t source = w.kind == Kind::Scaled ? Core::Scaled : Source;
        const uint32_t mask = w.kind == Masked ? Mask : 0;
        // The remainders keep the square inside the 512 pixels. For size 500 and rep 1, x is 37 %
        // 12 = 1 and y is 53 % 12 = 5.
        const int x = (rep * 37) % (Size - w.size), y = (rep * 53) % (Size - w.size);
        Message m;
        m.u8(0).u8(w.op).u32(source).u32(mask).u32(Destination);
        // Source, mask and destination positions in turn. The source takes x and y swapped, so it
        // is read from a different place than the one drawn to.
        m.u16(uint32_t(y)).u16(uint32_t(x)).u16(uint32_t(x)).u16(uint32_t(y)).u16(uint32_t(x)).u16(uint32_t(y));
        m.u16(uint32_t(w.size)).u16(uint32_t(w.size));
        return m;
    }
    Message GlyphRun(const Workload& w, int rep) const {
        Message m;
        // A mask format of 0 means none: glyphs are then composited one by one instead of being
        // gathered in a mask first.
        m.u8(1).u8(w.op).u8(0).u32(Source).u32(Destination).u32(w.kind == GlyphRunMasked ? PIXMAN_a8 : 0);
        m.u32(GlyphSetId).u16(0).u16(0);
        for (int line = 0; line < GlyphCount / 40; ++line) {
            // The second line starts under the first (40 advances of 11 back).
            if (line == 0)
                m.u8(40).u16(uint32_t(10 + (rep * 7) % 20)).u16(uint32_t(20 + (rep * 5) % 300));
            else
                m.u8(40).u16(uint32_t(-440)).u16(16);
            // Ids cycle through the 16 uploaded glyphs, starting one further with each rep: rep 3
            // begins with glyph 4.
            for (int i = 0; i < 40; ++i) m.u8(uint32_t(1 + (i + rep) % 16));
        }
        return m;
    }
};

Core& Ours() {
    static Core core;
    return core;
}

void RunOurs(benchmark::State& state, const Workload* w) {
    Core& c = Ours();
    // Messages are built ahead of the loop, so only their handling is timed.
    std::vector<Message> batch;
    for (int rep = 0; rep < RepsPerBatch; ++rep)
        batch.push_back(w->kind >= GlyphRun ? c.GlyphRun(*w, rep) : c.Composite(*w, rep));
    for (auto _ : state) {
        // Counts processor time of the calling thread alone.
        const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
        for (Message& m : batch) m.Send();
        benchmark::ClobberMemory();
        state.SetIterationTime(Seconds(CLOCK_THREAD_CPUTIME_ID) - start);
    }
    state.SetItemsProcessed(state.iterations() * RepsPerBatch);
}

// --- the reference ---------------------------------------------------------------------------

struct Xvfb {
    // Null marks the reference as unusable; RunXvfb checks it and skips.
    Display* dpy = nullptr;
    Picture destination = 0, source = 0, mask = 0, scaled = 0;
    GlyphSet glyphs = 0;
    XRenderPictFormat* a8 = nullptr;
    Xvfb() {
        std::string error;
        auto scene = NewXvfbScene(&error);  // starts an Xvfb when DISPLAY is unset
        // Reads DISPLAY, so it must follow the call that may start a server.
        dpy = XOpenDisplay(nullptr);
        int event, err;
        if (!dpy || !XRenderQueryExtension(dpy, &event, &err)) {
            dpy = nullptr;
            return;
        }
        Window root = DefaultRootWindow(dpy);
        XRenderPictFormat* argb = XRenderFindStandardFormat(dpy, PictStandardARGB32);
        a8 = XRenderFindStandardFormat(dpy, PictStandardA8);
        Pixmap d = XCreatePixmap(dpy, root, Size, Size, 32), s = XCreatePixmap(dpy, root, Size, Size, 32);
        Pixmap m = XCreatePixmap(dpy, root, Size, Size, 8);
        std::vector<uint32_t> srcBits(size_t(Size) * Size);
        std::vector<uint8_t> maskBits(size_t(Size) * Size);
        for (int i = 0; i < Size * Size; ++i) {
            srcBits[size_t(i)] = SourcePixel(i);
            maskBits[size_t(i)] = uint8_t(i * 13);
        }
        Put(s, 32, reinterpret_cast<char*>(srcBits.data()), Size * 4);
        Put(m, 8, reinterpret_cast<char*>(maskBits.data()), Size);
        destination = XRenderCreatePicture(dpy, d, argb, 0, nullptr);
        source = XRenderCreatePicture(dpy, s, argb, 0, nullptr);
        scaled = XRenderCreatePicture(dpy, s, argb, 0, nullptr);
        mask = XRenderCreatePicture(dpy, m, a8, 0, nullptr);
        XTransform t{{{0x18000, 0, 0}, {0, 0x18000, 0}, {0, 0, 0x10000}}};
        XRenderSetPictureTransform(dpy, scaled, &t);
        XRenderSetPictureFilter(dpy, scaled, "bilinear", nullptr, 0);
        glyphs = XRenderCreateGlyphSet(dpy, a8);
        for (int id = 1; id <= 16; ++id) {
            Glyph g = Glyph(id);
            XGlyphInfo info{12, 14, 0, 12, 11, 0};
            std::vector<uint8_t> bits = GlyphBits(id);
            XRenderAddGlyphs(dpy, glyphs, &g, &info, 1, reinterpret_cast<const char*>(bits.data()), int(bits.size()));
        }
        // Waits until the server has worked through the setup.
        XSync(dpy, False);
    }
    void Put(Pixmap p, int depth, char* data, int stride) {
        XImage* image = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), unsigned(depth), ZPixmap, 0, data,
                                     Size, Size, 32, stride);
        image->byte_order = LSBFirst;
        image->bits_per_pixel = depth;
        // Recomputes the image's access functions after the byte order and pixel size were changed
        // by hand.
        XInitImage(image);
        // A GC only works with drawables of its own depth, so one is made for each pixmap.
        GC gc = XCreateGC(dpy, p, 0, nullptr);
        XPutImage(dpy, p, gc, image, 0, 0, 0, 0, Size, Size);
        XFreeGC(dpy, gc);
        // XDestroyImage would free the data, which belongs to the caller's vector.
        image->data = nullptr;
        XDestroyImage(image);
    }
};

Xvfb& Reference() {
    static Xvfb x;
    return x;
}

void RunXvfb(benchmark::State& state, const Workload* w) {
    Xvfb& x = Reference();
    if (!x.dpy) {
        state.SkipWithError("no X server with RENDER");
        return;
    }
    // The runs below point into these bytes, so they must stay alive and unmoved until the loop
    // ends.
    std::vector<std::vector<uint8_t>> ids(RepsPerBatch);
    std::vector<std::vector<XGlyphElt8>> runs(RepsPerBatch);
    for (int rep = 0; rep < RepsPerBatch; ++rep) {
        ids[size_t(rep)].resize(GlyphCount);
        // Gives the same ids as Core::GlyphRun: i % 40 restarts the sequence on the second line.
        for (int i = 0; i < GlyphCount; ++i) ids[size_t(rep)][size_t(i)] = uint8_t(1 + (i % 40 + rep) % 16);
        for (int line = 0; line < GlyphCount / 40; ++line)
            runs[size_t(rep)].push_back(
                XGlyphElt8{x.glyphs, reinterpret_cast<const char*>(ids[size_t(rep)].data() + line * 40), 40,
                           line ? -440 : 10 + (rep * 7) % 20, line ? 16 : 20 + (rep * 5) % 300});
    }
    const clockid_t clock = ReferenceClock();
    state.SetLabel(clock == CLOCK_MONOTONIC ? "wall time" : "Xvfb's processor time");
    // Finishes earlier requests, so they are not charged to the first iteration.
    XSync(x.dpy, False);
    for (auto _ : state) {
        const double start = Seconds(clock);
        for (int rep = 0; rep < RepsPerBatch; ++rep) {
            if (w->kind >= GlyphRun) {
                XRenderCompositeText8(x.dpy, w->op, x.source, x.destination, w->kind == GlyphRunMasked ? x.a8 : nullptr,
                                      0, 0, 0, 0, runs[size_t(rep)].data(), int(runs[size_t(rep)].size()));
            } else {
                const int px = (rep * 37) % (Size - w->size), py = (rep * 53) % (Size - w->size);
                XRenderComposite(x.dpy, w->op, w->kind == Scaled ? x.scaled : x.source, w->kind == Masked ? x.mask : 0,
                                 x.destination, py, px, px, py, px, py, unsigned(w->size), unsigned(w->size));
            }
        }
        // Xlib buffers requests; without this wait the clock would be read before the server had
        // drawn them.
        XSync(x.dpy, False);
        state.SetIterationTime(Seconds(clock) - start);
    }
    state.SetItemsProcessed(state.iterations() * RepsPerBatch);
}

// The initializer runs before main, which is what registers the benchmarks. &w points into the
// static table, so it stays valid when they run. Each row yields a pair such as ours/over100 and
// xvfb/over100, and UseManualTime makes the library take the times set in the loops.
const bool Registered = [] {
    for (const Workload& w : Workloads) {
        benchmark::RegisterBenchmark((std::string("ours/") + w.name).c_str(), RunOurs, &w)->UseManualTime();
        benchmark::RegisterBenchmark((std::string("xvfb/") + w.name).c_str(), RunXvfb, &w)->UseManualTime();
    }
    return true;
}();

}  // namespace
