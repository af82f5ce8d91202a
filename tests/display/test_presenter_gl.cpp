// The presenter's GL windows with the desktop services doubled: areas that GL child windows show
// are left out of presented regions, dirty visible GL areas are exposed (rectangles or their bounds,
// covering windows left out unless the desktop composes), and GL output is read back into the
// pixmap before the server reads it.
#include "CaptureStream.h"
#include "DisplayFixture.h"

#include "display/MonitorLayout.h"
#include "display/PresenterGl.h"
#include "foundation/util/AppliedSettings.h"
#include "xserver/NeighbourServices.h"

#include <catch2/catch.hpp>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

constexpr uint32_t GlWindowId = 0x00200003;
int GlChild;  // the GL child window's handle (its address)

std::vector<MonitorRect> Covering;
uint32_t GlColour = 0x00336699;

// A single-window session of 200 x 100 with a mapped 60 x 40 window at (20, 10) that has a GL child.
struct GlSession {
    DisplaySession s{200, 100};
    xs::WindowRecord* gl = nullptr;
    CurrentWriter writer;
    GlSession() {
        ::WindowMode.store(0);
        Bytes m;
        m.u32(GlWindowId).u32(RootId).u8(0).u16(20).u16(10).u16(60).u16(40).u16(0).u32(0).u32(0x2).u32(0xffffff);
        REQUIRE(HandleCreateWindow(m.bytes.data(), uint32_t(m.bytes.size())) == 0);
        Bytes map;
        map.u32(GlWindowId);
        REQUIRE(HandleMapWindow(map.bytes.data(), uint32_t(map.bytes.size())) == 0);
        void* value = nullptr;
        REQUIRE(xs::FindResourceByType(&value, GlWindowId, xs::ResourceTypeWindow, nullptr) == 0);
        gl = static_cast<xs::WindowRecord*>(value);
        gl->glHwnd = &GlChild;
        MonitorLayouts[1].monitors = {MonitorInfoEntry{40, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
        Covering.clear();
        GlPresenterHooks hooks;
        hooks.clientOrigin = [](void*, int32_t* x, int32_t* y) {
            *x = 0;
            *y = 0;
            return true;
        };
        hooks.windowsAbove = [](void*, std::vector<MonitorRect>* out) { *out = Covering; };
        hooks.readGlPixels = [](xs::WindowRecord*, int, int, int width, int height, uint32_t* out) {
            std::fill(out, out + size_t(width) * height, GlColour);
            return true;
        };
        SetGlPresenterHooks(hooks);
        s.ClearDamage();
        writer.drain();
    }
    ~GlSession() {
        if (gl) gl->glHwnd = nullptr;
        SetGlPresenterHooks(GlPresenterHooks{});
        MonitorLayouts[1].monitors.clear();
        MainWindowState.compositionEnabled = 0;
        xs::GlxUsedFlag = 0;
        ::WindowMode.store(1);
    }
    // Marks the whole root for presenting and presents it; the boxes transferred.
    std::vector<PresentBox> PresentRoot() {
        AddRootDamageRect(0, 0, 200, 100);
        Native.blits.clear();
        PresentPendingDamage(false, RecordBlit);
        return Native.blits;
    }
    // The rectangle counts of the Expose requests sent (4-byte header, window, 8 bytes a rectangle).
    std::vector<size_t> Exposes() {
        std::vector<size_t> counts;
        for (const std::string& hex : writer.drain()) counts.push_back(((hex.size() + 1) / 3 - 8) / 8);
        return counts;
    }
    void Dirty(std::initializer_list<xs::Box> boxes) {
        if (!gl->dirtyRegion) gl->dirtyRegion = xs::RegionAlloc(nullptr, 0);
        xs::RegionMakeEmpty(gl->dirtyRegion);
        for (const xs::Box& b : boxes) {
            xs::Region one;
            xs::RegionInitEmpty(&one);
            xs::RegionReset(&one, b);
            xs::RegionUnion(gl->dirtyRegion, gl->dirtyRegion, &one);
            xs::RegionUninit(&one);
        }
    }
};

bool Transferred(const std::vector<PresentBox>& boxes, int x, int y) {
    for (const PresentBox& b : boxes)
        if (x >= b.x1 && x < b.x2 && y >= b.y1 && y < b.y2) return true;
    return false;
}

}  // namespace

TEST_CASE("A destroyed X window takes its GL child window with it") {
    GlSession g;
    static void* destroyed = nullptr;
    GlPresenterHooks hooks = GetGlPresenterHooks();
    hooks.destroyGlWindow = [](void* hwnd) { destroyed = hwnd; };
    SetGlPresenterHooks(hooks);
    Bytes m;
    m.u32(GlWindowId);
    REQUIRE(HandleFreeDrawable(m.bytes.data(), uint32_t(m.bytes.size())) == 0);
    g.gl = nullptr;
    CHECK(destroyed == &GlChild);
}

TEST_CASE("GL windows: an area not read back is never overdrawn; dirty visible areas are exposed") {
    GlSession g;
    // Not read back since it was marked dirty: the GL child's area is cut out.
    auto boxes = g.PresentRoot();
    CHECK(Transferred(boxes, 5, 5));
    CHECK_FALSE(Transferred(boxes, 20, 10));
    CHECK_FALSE(Transferred(boxes, 79, 49));
    CHECK(Transferred(boxes, 80, 49));
    CHECK(g.Exposes().empty());

    // Read back, with dirty boxes: those are left out and exposed, 3 boxes as 3 rectangles, 30
    // as their bounds.
    g.gl->paintFlags |= 1;
    g.Dirty({{0, 0, 5, 5}, {10, 10, 15, 15}, {20, 20, 25, 25}});
    boxes = g.PresentRoot();
    CHECK(Transferred(boxes, 30, 10 + 30));  // outside the dirty boxes: from the pixmap
    CHECK_FALSE(Transferred(boxes, 20, 10));
    CHECK(g.Exposes() == std::vector<size_t>{3});
    g.Dirty({});
    for (int i = 0; i < 30; ++i) {
        xs::Region one;
        xs::RegionInitEmpty(&one);
        xs::RegionReset(&one, xs::Box{int16_t(i * 2), int16_t(i), int16_t(i * 2 + 1), int16_t(i + 1)});
        xs::RegionUnion(g.gl->dirtyRegion, g.gl->dirtyRegion, &one);
        xs::RegionUninit(&one);
    }
    g.PresentRoot();
    CHECK(g.Exposes() == std::vector<size_t>{1});
}

TEST_CASE("GL windows: a covering local window is left out of the Expose unless the desktop composes") {
    for (const int composition : {0, 1}) {
        INFO("composition " << composition);
        GlSession g;
        MainWindowState.compositionEnabled = composition;
        g.gl->paintFlags |= 1;
        g.Dirty({{0, 0, 60, 40}});
        // A window over the left half of the GL window.
        Covering = {MonitorRect{0, 0, 50, 100}};
        g.PresentRoot();
        const auto requests = g.writer.drain();
        REQUIRE(requests.size() == 1);
        // After the header and the window id: x, y, width, height (16 bits each, low byte first).
        const std::string rect = requests[0].substr(8 * 3, 8 * 3 - 1);
        CHECK(rect == (composition ? "00 00 00 00 3C 00 28 00" : "1E 00 00 00 1E 00 28 00"));
    }
}

TEST_CASE("GL windows: output is read back into the pixmap before the server reads it, depth 24 only") {
    GlSession g;
    xs::GlxUsedFlag = 1;
    g.Dirty({{0, 0, 60, 40}});
    g.s.ReadThroughRoot();
    CHECK(g.s.RootPixel(20, 10) == GlColour);
    CHECK(g.s.RootPixel(79, 49) == GlColour);
    CHECK(g.s.RootPixel(80, 49) != GlColour);
    CHECK((g.gl->paintFlags & 1) != 0);
    CHECK_FALSE(xs::RegionNotEmpty(g.gl->dirtyRegion));
    // Read back once until marked dirty again.
    GlColour = 0x00112233;
    g.s.ReadThroughRoot();
    CHECK(g.s.RootPixel(20, 10) == 0x00336699);
    g.gl->paintFlags &= ~1u;
    g.gl->drawable.depth = 32;  // a GL window with alpha is not read back
    g.s.ReadThroughRoot();
    CHECK((g.gl->paintFlags & 1) == 0);
    g.gl->drawable.depth = 24;
    g.gl->paintFlags |= 1;
    CHECK(g.s.RootPixel(20, 10) == 0x00336699);
    GlColour = 0x00336699;
}

TEST_CASE("GL windows: a destroyed window's read-back context is deleted") {
    GlSession g;
    static std::vector<void*> deleted;
    deleted.clear();
    GlPresenterHooks hooks = GetGlPresenterHooks();
    hooks.deleteGlContext = [](void* context) { deleted.push_back(context); };
    SetGlPresenterHooks(hooks);
    int context = 0;
    g.gl->glContext = &context;
    g.gl->glHwnd = nullptr;
    Bytes m;
    m.u32(GlWindowId);
    REQUIRE(HandleFreeResource(m.bytes.data(), uint32_t(m.bytes.size())) == 0);
    CHECK(deleted == std::vector<void*>{&context});
    g.gl = g.s.root();  // the window record is gone
}
