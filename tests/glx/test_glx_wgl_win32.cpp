// The WGL binding on Wine's opengl32 and Mesa: the visual configurations built from Mesa's pixel
// formats and bound to a screen's visuals, the probe's FBConfigs and GLX 1.4, a pbuffer drawn
// into through GLX requests and read back, the child window laid over an X window (its place,
// region and staleness); a restart leaves no context or GL drawable behind.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <memory>
#include <string>

#include "MesaGlx.h"
#include "foundation/util/AppliedSettings.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"
#include "xserver/Resource.h"
#include "xserver/Window.h"

using namespace glxtest;
using namespace kvlc::glx;
namespace xs = kvlc::xserver;

TEST_CASE_METHOD(MesaGlx, "Mesa's pixel formats become visual configurations and FBConfigs", "[glx][wgl]") {
    int32_t pseudo = 0, trueColor = 0;
    GlxOverlayVisualCounts(&pseudo, &trueColor);
    INFO("configurations " << GlxVisualConfigCount << ", true " << trueColor);
    CHECK(trueColor > 1);
    REQUIRE(GlxVisualConfigCount > 0);
    CHECK(GlxVisualConfigs[0].doubleBuffer == 1);
    REQUIRE(GlxBoundVisualCount >= 1);
    REQUIRE(GlxScreens);
    CHECK(GlxScreens[0].fbConfigCount == GlxBoundVisualCount);
    CHECK(WglPbufferSupport == 1);
    CHECK(WglMakeCurrentReadSupport == 1);
    CHECK(Glx13Enabled());
    REQUIRE(run(7, {1, 4}) == kvlc::Success);
    CHECK(word(12) == 4);
    REQUIRE(run(21, {0}) == kvlc::Success);
    CHECK(word(8) == uint32_t(GlxBoundVisualCount));
    // A bound configuration draws to windows and pbuffers.
    uint32_t drawable = 0;
    for (int i = 0; i < 34; ++i)
        if (word(32 + 8 * i) == 0x8010) drawable = word(36 + 8 * i);
    CHECK((drawable & 5) == 5);
}

TEST_CASE_METHOD(MesaGlx, "GL through GLX requests into a pbuffer", "[glx][wgl]") {
    REQUIRE(GlxScreens);
    REQUIRE(GlxScreens[0].fbConfigCount > 0);
    uint32_t fb = GlxScreens[0].fbConfigs[0].value[kFbId];
    REQUIRE(run(27, {0, fb, 0x6300, 2, 0x8041, 16, 0x8040, 8}) == kvlc::Success);
    REQUIRE(run(24, {0x5000, fb, 0, 0x8014, 0, 0}) == kvlc::Success);
    REQUIRE(run(26, {0, 0x6300, 0x6300, 0x5000}) == kvlc::Success);
    uint32_t tag = word(8);
    REQUIRE(tag == 1);
    REQUIRE(GlDrawables);
    CHECK(GlDrawables->pbuffer != nullptr);
    glxtest::Bytes red;
    red.f32(1).f32(0).f32(0).f32(1);
    glxtest::Bytes bits;
    bits.u32(0x4000);
    REQUIRE(dispatch(RenderRequest(false, tag, {Command(false, 130, red.b), Command(false, 127, bits.b)}), false, 1) ==
            kvlc::Success);
    glxtest::Bytes read;
    read.u32(tag).u32(2).u32(3).u32(1).u32(1).u32(0x1908).u32(0x1401).u8(0).u8(0).u16(0);
    REQUIRE(dispatch(Request(111, read), false, 1) == kvlc::Success);
    REQUIRE(reply.size() >= 36);
    CHECK(reply[32] == 255);
    CHECK(reply[33] == 0);
    CHECK(reply[34] == 0);
    // Released and destroyed: no GL drawable stays.
    REQUIRE(run(26, {tag, 0, 0, 0}) == kvlc::Success);
    REQUIRE(run(28, {0x6300}) == kvlc::Success);
    CHECK(GlDrawables == nullptr);
}

TEST_CASE_METHOD(MesaGlx, "a restart frees every driver context and GL drawable", "[glx][wgl]") {
    REQUIRE(GlxScreens);
    uint32_t fb = GlxScreens[0].fbConfigs[0].value[kFbId];
    REQUIRE(run(27, {0, fb, 0x6300, 0}) == kvlc::Success);
    REQUIRE(run(24, {0x5000, fb, 0, 0x8014, 0, 0}) == kvlc::Success);
    REQUIRE(run(26, {0, 0x6300, 0x6300, 0x5000}) == kvlc::Success);
    REQUIRE(GlDrawables);
    for (int i = 0; i < 3; ++i) {
        UpdateGlxVisualCounts();
        InitGlxVisualConfigs();
    }
    CHECK(GlDrawables == nullptr);
    CHECK(GlxScreens != nullptr);
}

namespace {

// The display layer's visible region of a window, as it gives it in single-window mode with the
// root at the origin: the clip list.
void* ClipListRegion(xs::WindowRecord* w) {
    if (!xs::RegionNotEmpty(&w->clipList)) return nullptr;
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    const xs::Box* b = xs::RegionBoxesOrExtents(&w->clipList);
    for (long i = 0; i < xs::RegionBoxCount(&w->clipList); ++i) {
        HRGN r = CreateRectRgn(b[i].x1, b[i].y1, b[i].x2, b[i].y2);
        CombineRgn(out, out, r, RGN_OR);
        DeleteObject(r);
    }
    return out;
}

// Whether the child's window region is the union of the rectangles (child coordinates).
bool RegionIs(HWND child, std::initializer_list<RECT> rects) {
    HRGN got = CreateRectRgn(0, 0, 0, 0), want = CreateRectRgn(0, 0, 0, 0);
    bool has = GetWindowRgn(child, got) != ERROR;
    for (const RECT& r : rects) {
        HRGN part = CreateRectRgnIndirect(&r);
        CombineRgn(want, want, part, RGN_OR);
        DeleteObject(part);
    }
    bool same = has && EqualRgn(got, want);
    DeleteObject(got);
    DeleteObject(want);
    return same;
}

// The child's rectangle in its parent's client coordinates.
RECT PlaceOf(HWND child) {
    RECT r = {};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

}  // namespace

TEST_CASE_METHOD(MesaGlx, "a GL child window over an X window: placement, visible region, staleness",
                 "[glx][wgl][child]") {
    const int32_t mode = WindowMode.load();
    WindowMode.store(0);
    NativeParent native;
    REQUIRE(native.hwnd);
    HWND parent = static_cast<HWND>(native.hwnd);
    core->root()->hwnd = parent;
    GlxDisplayHooks display;
    display.rootOrigin = [](int32_t* x, int32_t* y) { *x = *y = 0; };
    display.visibleRegion = ClipListRegion;
    SetGlxDisplayHooks(display);

    uint32_t visual = doubleBufferedVisual();
    REQUIRE(visual);
    xs::WindowRecord* w = MappedWindow(0x00200010, 30, 20, 100, 80, visual, parent);
    REQUIRE(w);
    REQUIRE(xs::IsRealized(w));
    REQUIRE(run(3, {0x6300, visual, 0, 0, 0}) == kvlc::Success);
    REQUIRE(run(5, {0x00200010, 0x6300, 0}) == kvlc::Success);
    uint32_t tag = word(8);
    REQUIRE(tag != 0);

    // Laid over the X window, shown, input left to the X window, its region the whole window.
    HWND child = static_cast<HWND>(w->glHwnd);
    REQUIRE(child);
    REQUIRE(GlDrawables);
    CHECK(GlDrawables->childWindow == child);
    CHECK(GetParent(child) == parent);
    RECT place = PlaceOf(child);
    CHECK((place.left == 30 && place.top == 20 && place.right == 130 && place.bottom == 100));
    CHECK(IsWindowVisible(child));
    CHECK_FALSE(IsWindowEnabled(child));
    CHECK(GetWindowLongPtrA(child, GWLP_USERDATA) == 0x00200010);
    CHECK((w->hostFlags & 0x800) != 0);
    CHECK(RegionIs(child, {{0, 0, 100, 80}}));

    // A window of another client over its corner: the next region update leaves that corner out.
    xs::WindowRecord* over = MappedWindow(0x00400010, 80, 60, 100, 80, 0, parent);
    REQUIRE(over);
    glxtest::Bytes finish;
    finish.u32(tag);
    REQUIRE(dispatch(Request(108, finish), false, 1) == kvlc::Success);  // the pending update applied
    CHECK(RegionIs(child, {{0, 0, 100, 40}, {0, 40, 50, 80}}));
    CHECK_FALSE(IsGlDrawableStale(GlDrawables));

    // Moved: stale until the next request places it again, its region following.
    const uint32_t to[2] = {150, 110};
    REQUIRE(xs::ConfigureWindow(w, 0x3, to, xs::ServerClient) == kvlc::Success);
    CHECK(IsGlDrawableStale(GlDrawables));
    REQUIRE(dispatch(Request(108, finish), false, 1) == kvlc::Success);
    CHECK_FALSE(IsGlDrawableStale(GlDrawables));
    CHECK((GlDrawables->x == 150 && GlDrawables->y == 110));
    // (over covers x < 180, y < 140 of the window's new place: its top-left 30 x 30.)
    CHECK(RegionIs(child, {{30, 0, 100, 30}, {0, 30, 100, 80}}));
    // What the display layer does on an expose: the region follows the window uncovered.
    xs::UnmapWindow(over, false);
    SyncGlxWindowRegion(GlDrawables);
    CHECK(RegionIs(child, {{0, 0, 100, 80}}));

    // Released, the context destroyed and the X window gone: the child window goes with its GL
    // drawable.
    REQUIRE(run(5, {0, 0, tag}) == kvlc::Success);
    REQUIRE(run(4, {0x6300}) == kvlc::Success);
    xs::RemoveResource(0x00200010, 0);
    CHECK(GlDrawables == nullptr);
    CHECK_FALSE(IsWindow(child));
    SetGlxDisplayHooks({});
    WindowMode.store(mode);
}
