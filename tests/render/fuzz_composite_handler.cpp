// Message 121 from arbitrary bytes, mixed with the window changes redirected windows must follow:
// a run of steps, each an op byte and its operands. Messages are a length byte and that many
// payload bytes (copied, so a read past one is seen). Pixmap allocations fail while the run says
// so. Every window and named pixmap a run made is removed after it.
#include "render/Composite.h"
#include "render/PictureLayer.h"

#include "CoreFixture.h"

#include "foundation/util/AppliedSettings.h"
#include "xserver/GC.h"
#include "xserver/Pixmap.h"

#include <cstdlib>
#include <vector>

namespace kvlc::display {
void ScheduleRefresh() {}
}  // namespace kvlc::display

using namespace kvlc::render;
using namespace kvlc::xserver;

namespace {

constexpr ResourceId FirstWindow = 0x30;
constexpr int WindowCount = 5;
// Read by the pixmap hook in Screen on every allocation; an input step sets or clears it, and the
// end of a run clears it.
bool FailPixmaps = false;
PixmapRecord* (*RealNewPixmap)(ScreenRecord*, int, int, int, uint32_t) = nullptr;

// Built on first use and kept for the process, so runs share one screen and each has to take its
// own windows away again. The allocation hook goes in after the layers are installed, and the
// original is saved first because the replacement calls it.
test::CoreScreen& Screen() {
    static test::CoreScreen* core = [] {
        WindowMode = 0;
        AppliedSettings.limitWindowExposures = 1;
        AppliedSettings.composite = 0;
        auto* c = new test::CoreScreen(
            96, 64, [](ScreenRecord* s) { return InstallPictureLayers(s) && InitCompositeScreen(s); });
        c->screen()->backingStoreSupport = 2;
        RealNewPixmap = c->screen()->procs.newPixmap;
        c->screen()->procs.newPixmap = [](ScreenRecord* s, int w, int h, int d, uint32_t hint) {
            return FailPixmaps ? nullptr : RealNewPixmap(s, w, h, d, hint);
        };
        return c;
    }();
    return *core;
}

// The remainder keeps any byte within the run's ids: 7 selects 0x32. The result can be null, so
// callers test it.
WindowRecord* Find(uint8_t which) {
    void* w = nullptr;
    FindResourceByType(&w, FirstWindow + which % WindowCount, ResourceTypeWindow, nullptr);
    return static_cast<WindowRecord*>(w);
}

void MakeWindows(test::CoreScreen& core) {
    for (int i = 0; i < WindowCount; ++i) {
        // Windows 0 to 2 sit under the root, 3 under 0 and 4 under 1, so parents must be made
        // first. Only window 4 is indexed; it gives the 24-bit tree a child of another depth.
        WindowRecord* parent = i >= 3 ? Find(uint8_t(i - 3)) : core.root();
        int error = 0;
        const bool indexed = i == 4;
        WindowRecord* w = CreateXWindow(FirstWindow + ResourceId(i), parent ? parent : core.root(), 4 * i, 3 * i, 30,
                                        20, i % 2, 1, indexed ? core.visual8() : core.visual24(), &error);
        if (!w || !AddResource(FirstWindow + ResourceId(i), ResourceTypeWindow, w)) abort();
        MapWindow(w);
    }
}

void RemoveRunResources() {
    for (int i = WindowCount - 1; i >= 0; --i) RemoveResource(FirstWindow + ResourceId(i), ResourceTypeNone);
    // Removal unlinks entries from the chains being walked, so the matches are collected first and
    // removed afterwards.
    std::vector<std::pair<ResourceId, ResourceType>> named;
    for (int client = 0; client < ClientLimit; ++client) {
        const ClientResourceTable* table = GetClientResourceTable(client);
        if (!table || !table->buckets) continue;
        for (int b = 0; b < table->bucketCount; ++b)
            for (const ResourceEntry* e = table->buckets[b]; e; e = e->next)
                if (e->type == ResourceTypePixmap || e->type == CompositeRedirectType)
                    named.push_back({e->id, e->type});
    }
    for (auto [id, type] : named) RemoveResourceOfType(id, type, false);
}

void Fill(test::CoreScreen& core, WindowRecord* w, uint8_t value) {
    GCRecord* gc = BorrowScratchGC(w->drawable.depth, core.screen());
    if (!gc) return;
    GCValue fg{uint64_t(value) * 0x010101u};
    ChangeGCValues(gc, GCForeground, &fg);
    // Validation follows the attribute change, so the drawing functions match the new foreground
    // and this drawable.
    ValidateGCForDrawable(&w->drawable, gc);
    // One byte picks both colour and shape: 100 gives a 20 by 10 rectangle at 2,0. Some values
    // give a zero size, and others reach past the edge of a 30 by 20 window.
    const XRectangle r{int16_t(value % 7), int16_t(value % 5), uint16_t(value % 40), uint16_t(value % 30)};
    gc->ops->polyFillRectangle(&w->drawable, gc, 1, &r);
    ReturnScratchGC(gc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::CoreScreen& core = Screen();
    MakeWindows(core);
    size_t at = 0;
    // Past the end it yields zeroes, so a step cut short still has all its operands.
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        const uint8_t op = next();
        WindowRecord* w = Find(next());
        switch (op % 10) {
            case 0: {
                const size_t length = next();
                // The length is cut to what is left: 200 with 30 bytes remaining takes 30.
                const size_t take = length < size - at ? length : size - at;
                std::vector<uint8_t> message(data + at, data + at + take);
                // Ids mostly name the run's windows, so that the sub-ops go past their lookups.
                if (message.size() >= 5 && !(message[1] & 0x80)) {
                    // A clear top bit in byte 1 makes the id a window of the run, written low byte
                    // first: 7 becomes 32 00 00 00 in hex. A set bit leaves the bytes raw, so
                    // other ids are tried too.
                    const uint32_t id = FirstWindow + message[1] % WindowCount;
                    for (int i = 0; i < 4; ++i) message[size_t(1 + i)] = uint8_t(id >> (8 * i));
                }
                HandleComposite(message.data(), uint32_t(message.size()));
                at += take;
                break;
            }
            case 1:
                if (w) MapWindow(w);
                break;
            case 2:
                if (w) UnmapWindow(w, false);
                break;
            case 3:
                if (w) {
                    // One value for each of the five mask bits, lowest first: x, y, width, height,
                    // border. The added 1 keeps the sizes above zero.
                    const uint32_t values[5] = {next() % 80u, next() % 60u, 1u + next() % 70u, 1u + next() % 50u,
                                                next() % 3u};
                    ConfigureWindow(w, 0x1f, values, ServerClient);
                }
                break;
            case 4:
                if (w) Fill(core, w, next());
                break;
            case 5: core.screen()->procs.prepareSource(&core.root()->drawable, 0, 0, 96, 64, 1); break;
            case 6:
                if (WindowRecord* parent = Find(next()); w && parent)
                    ReparentWindow(w, parent, next() % 40, next() % 30);
                break;
            case 7:
                if (w) {
                    const uint32_t backing = next() % 3;
                    ChangeWindowAttributes(w, 0x40, &backing, ServerClient);
                }
                break;
            case 8: FailPixmaps = next() & 1; break;
            default:
                if (w) {
                    const uint32_t gravity = next() % 11;
                    ChangeWindowAttributes(w, 0x10, &gravity, ServerClient);
                }
                break;
        }
    }
    // The flag outlives the run, so it is cleared before the last pass and before the next run
    // makes its windows.
    FailPixmaps = false;
    core.screen()->procs.prepareSource(&core.root()->drawable, 0, 0, 96, 64, 1);
    RemoveRunResources();
    return 0;
}
