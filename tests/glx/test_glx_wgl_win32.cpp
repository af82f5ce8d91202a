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
#include <vector>

#include "../foundation/LogCapture.h"
#include "MesaGlx.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"
#include "glx/GlxWglWin32.h"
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

TEST_CASE_METHOD(MesaGlx, "a query GL refuses answers empty; a failed make-current keeps the context's drawables",
                 "[glx][wgl]") {
    REQUIRE(GlxScreens);
    uint32_t fb = GlxScreens[0].fbConfigs[0].value[kFbId];
    REQUIRE(run(27, {0, fb, 0x6300, 2, 0x8041, 16, 0x8040, 8}) == kvlc::Success);
    REQUIRE(run(27, {0, fb, 0x6301, 2, 0x8041, 16, 0x8040, 8}) == kvlc::Success);
    REQUIRE(run(24, {0x5000, fb, 0, 0x8014, 0, 0}) == kvlc::Success);
    REQUIRE(run(26, {0, 0x6300, 0x6300, 0x5000}) == kvlc::Success);
    uint32_t tag = word(8);

    // Colour indexes from an RGBA pbuffer: GL refuses, the reply is the header alone, and the
    // client's glGetError still finds the error.
    glxtest::Bytes read;
    read.u32(tag).u32(0).u32(0).u32(60).u32(1).u32(0x1900).u32(0x1401).u8(0).u8(0).u16(0);
    REQUIRE(dispatch(Request(111, read), false, 1) == kvlc::Success);
    CHECK(reply.size() == 32);
    CHECK(word(4) == 0);
    REQUIRE(run(115, {tag}) == kvlc::Success);
    CHECK(word(8) == 0x0502);

    // The driver refuses the make-current on the second pbuffer: the context keeps the first one
    // with its references, and the second is held by nothing but its GLX pbuffer.
    GlxContext* c = GlxContexts;
    REQUIRE(c);
    REQUIRE(c->id == 0x5000);
    GlDrawable* first = c->driver->drawDrawable;
    REQUIRE(first);
    GlDrawable* firstRead = c->driver->readDrawable;
    int32_t refs = first->refCount;
    GlxWglCallHooks calls;
    calls.makeCurrent = [](void*, void*) { return 0; };
    SetGlxWglCallHooks(calls);
    CHECK(run(26, {tag, 0x6301, 0x6301, 0x5000}) == kvlc::BadImplementation);
    SetGlxWglCallHooks({});
    CHECK(c->driver->drawDrawable == first);
    CHECK(c->driver->readDrawable == firstRead);
    CHECK(first->refCount == refs);
    for (GlDrawable* g = GlDrawables; g; g = g->next)
        if (g != first) CHECK(g->refCount == 1);
}

TEST_CASE_METHOD(MesaGlx, "a pbuffer the pixel format cannot make fails the make-current and leaves no window",
                 "[glx][wgl]") {
    REQUIRE(GlxScreens);
    uint32_t fb = GlxScreens[0].fbConfigs[0].value[kFbId];
    REQUIRE(run(27, {0, fb, 0x6300, 2, 0x8041, 16, 0x8040, 8}) == kvlc::Success);
    REQUIRE(run(24, {0x5000, fb, 0, 0x8014, 0, 0}) == kvlc::Success);
    REQUIRE(GlxContexts);
    // A pixel format the driver does not have: the temporary window's DC cannot take it.
    GlxContexts->driver->pixelFormat = 100000;
    LogCapture log;
    CHECK(run(26, {0, 0x6300, 0x6300, 0x5000}) == kvlc::BadImplementation);
    CHECK(log.contains("Failed to create PBuffer"));
    CHECK(FindWindowA("DQR-GLX-Wnd", nullptr) == nullptr);
    REQUIRE(GlDrawables);
    CHECK(GlDrawables->pbuffer == nullptr);
    CHECK(GlDrawables->refCount == 1);  // the GLX pbuffer's alone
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

// The device context each enumeration describes its formats on, and its window then.
GlxPixelFormatHooks RealFormats;
HDC DescribedOn = nullptr;
HWND DescribedFor = nullptr;
bool DescribeAndNote(void* dc, int32_t format, GlxFormatDescriptor* out) {
    DescribedOn = static_cast<HDC>(dc);
    DescribedFor = WindowFromDC(DescribedOn);
    return RealFormats.describe(dc, format, out);
}
HWND TheMainWindow = nullptr;

}  // namespace

TEST_CASE_METHOD(MesaGlx, "pixel formats are listed on the main window's DC, else the display device's or the screen's",
                 "[glx][wgl]") {
    RealFormats = GetGlxPixelFormatHooks();
    GlxPixelFormatHooks noting = RealFormats;
    noting.describe = DescribeAndNote;
    SetGlxPixelFormatHooks(noting);
    const int32_t optimus = WorkAroundOptimusDriverIssue;
    NativeParent main;
    int32_t expected = 0;
    GlxOverlayVisualCounts(nullptr, &expected);
    struct Case {
        const char* what;
        HWND main;
        int32_t optimus;
        HWND describedFor;  // the window of the DC; null for a DC made for the display device
        bool made;
    } cases[] = {
        {"the main window", static_cast<HWND>(main.hwnd), 1, static_cast<HWND>(main.hwnd), false},
        {"no main window: the display device", nullptr, 1, nullptr, true},
        {"no main window, no work-around: the screen", nullptr, 0, GetDesktopWindow(), false},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        TheMainWindow = c.main;
        GlxDisplayHooks display;
        display.mainWindow = [] { return static_cast<void*>(TheMainWindow); };
        display.displayDevice = [] { return "DISPLAY"; };
        SetGlxDisplayHooks(display);
        WorkAroundOptimusDriverIssue = c.optimus;
        DescribedOn = nullptr;
        UpdateGlxVisualCounts();
        int32_t trueColor = 0;
        GlxOverlayVisualCounts(nullptr, &trueColor);
        CHECK(trueColor == expected);
        REQUIRE(DescribedOn != nullptr);
        CHECK(DescribedFor == c.describedFor);
        if (c.made) CHECK(GetObjectType(DescribedOn) == 0);  // deleted after the enumeration
    }
    SetGlxDisplayHooks({});
    SetGlxPixelFormatHooks(RealFormats);
    WorkAroundOptimusDriverIssue = optimus;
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

// A window mode, a shown main window (in single-window mode the root's native window) and the
// display layer's root origin at 0, 0 and visible regions (the clip lists); the mode and the
// display hooks are put back at the end.
struct DisplayScene {
    const int32_t mode = WindowMode.load();
    NativeParent native;
    DisplayScene(MesaGlx& glx, int32_t windowMode) {
        WindowMode.store(windowMode);
        if (windowMode == 0) glx.core->root()->hwnd = native.hwnd;
        GlxDisplayHooks display;
        display.rootOrigin = [](int32_t* x, int32_t* y) { *x = *y = 0; };
        display.visibleRegion = ClipListRegion;
        SetGlxDisplayHooks(display);
    }
    ~DisplayScene() {
        SetGlxDisplayHooks({});
        WindowMode.store(mode);
    }
    HWND hwnd() const { return static_cast<HWND>(native.hwnd); }
};

}  // namespace

TEST_CASE_METHOD(MesaGlx, "a GL child window over an X window: placement, visible region, staleness",
                 "[glx][wgl][child]") {
    DisplayScene scene(*this, 0);
    HWND parent = scene.hwnd();
    REQUIRE(parent);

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
}

namespace {

// wglMakeCurrent and wglDeleteContext counted on their way to opengl32.
int MakeCurrentCalls = 0, DeleteContextCalls = 0;
int CountingMakeCurrent(void* dc, void* context) {
    ++MakeCurrentCalls;
    return wglMakeCurrent(static_cast<HDC>(dc), static_cast<HGLRC>(context));
}
int CountingDeleteContext(void* context) {
    ++DeleteContextCalls;
    return wglDeleteContext(static_cast<HGLRC>(context));
}

// The display layer's pixmap DCs: memory DCs over 32-bit DIB sections, one per pixmap, kept until
// the test ends.
struct PixmapDcs {
    struct Entry {
        xs::PixmapRecord* pixmap;
        HDC dc;
        HBITMAP bitmap;
        uint32_t* bits;
    };
    static std::vector<Entry>& all() {
        static std::vector<Entry> entries;
        return entries;
    }
    static void* dc(xs::PixmapRecord* p, bool bottomUp) {
        for (const Entry& e : all())
            if (e.pixmap == p) return e.dc;
        BITMAPINFO bi = {};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = p->drawable.width;
        bi.bmiHeader.biHeight = bottomUp ? p->drawable.height : -p->drawable.height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        HDC dc = bitmap ? CreateCompatibleDC(nullptr) : nullptr;
        if (!dc) return nullptr;
        SelectObject(dc, bitmap);
        all().push_back({p, dc, bitmap, static_cast<uint32_t*>(bits)});
        return dc;
    }
    // The pixel at (x, row) of the DIB, 0x00RRGGBB.
    static uint32_t pixel(xs::PixmapRecord* p, int x, int row) {
        GdiFlush();
        for (const Entry& e : all())
            if (e.pixmap == p) return e.bits[row * p->drawable.width + x] & 0xFFFFFF;
        return 0xFFFFFFFF;
    }
    PixmapDcs() {
        GlxDisplayHooks display = GetGlxDisplayHooks();
        display.pixmapDc = dc;
        SetGlxDisplayHooks(display);
    }
    ~PixmapDcs() {
        for (const Entry& e : all()) {
            DeleteDC(e.dc);
            DeleteObject(e.bitmap);
        }
        all().clear();
        SetGlxDisplayHooks({});
    }
};

// "LogGLXInfo" on while it lives, the log's texts collected.
std::string Logged;
struct LogGlxInfoOn {
    int32_t saved = GlxOptions.logGlxInfo;
    LogSinkFn sink = LogSink.exchange([](const char* text, int64_t length) { Logged.append(text, size_t(length)); });
    LogGlxInfoOn() {
        GlxOptions.logGlxInfo = 1;
        Logged.clear();
    }
    ~LogGlxInfoOn() {
        GlxOptions.logGlxInfo = saved;
        LogSink.store(sink);
    }
};

uint16_t DepthOf(const xs::ScreenRecord* screen, uint32_t visual) {
    for (int32_t i = 0; i < screen->visualCount; ++i)
        if (screen->visuals[i].id == visual) return screen->visuals[i].depth;
    return 0;
}

// Clears the buffer of the context under the tag to the colour and waits for GL (Render, then
// Finish); whether both requests succeeded.
bool ClearTo(MesaGlx& glx, uint32_t tag, float red, float green, float blue) {
    glxtest::Bytes colour;
    colour.f32(red).f32(green).f32(blue).f32(1);
    glxtest::Bytes bits;
    bits.u32(0x4000);
    glxtest::Bytes finish;
    finish.u32(tag);
    return glx.dispatch(RenderRequest(false, tag, {Command(false, 130, colour.b), Command(false, 127, bits.b)}), false,
                        1) == kvlc::Success &&
           glx.dispatch(Request(108, finish), false, 1) == kvlc::Success;
}

}  // namespace

TEST_CASE_METHOD(MesaGlx, "GLX pixmaps: GL draws into the pixmap's memory, first use and beside a window",
                 "[glx][wgl][pixmap]") {
    DisplayScene scene(*this, 0);
    REQUIRE(scene.hwnd());
    PixmapDcs pixmaps;
    LogGlxInfoOn logged;  // the pixel-format search logs on the way

    uint32_t visual = doubleBufferedVisual();
    REQUIRE(visual);
    xs::ResourceId xPixmap = 0;
    xs::PixmapRecord* pixmap = core->NewPixmap(16, 8, DepthOf(core->screen(), visual), &xPixmap);
    REQUIRE(pixmap);
    REQUIRE(run(13, {0, visual, xPixmap, 0x00200020}) == kvlc::Success);

    SECTION("a context first made current on the pixmap gets a bitmap pixel format") {
        REQUIRE(run(3, {0x6300, visual, 0, 0, 0}) == kvlc::Success);
        REQUIRE(run(5, {0x00200020, 0x6300, 0}) == kvlc::Success);
        uint32_t tag = word(8);
        REQUIRE(tag != 0);
        REQUIRE(ClearTo(*this, tag, 0, 1, 0));
        CHECK(PixmapDcs::pixel(pixmap, 0, 0) == 0x00FF00);
        CHECK(PixmapDcs::pixel(pixmap, 15, 7) == 0x00FF00);
        // The search was logged with the pixel formats and the drawables it worked on.
        CHECK(Logged.find("GLX Info: Original PixelFormat we want to match for pixmap\n") != std::string::npos);
        CHECK(Logged.find("GLX Info: First PixelFormat requested for pixmap\n") != std::string::npos);
        CHECK(Logged.find("OpenGL Pixel Formats") != std::string::npos);
        CHECK(Logged.find("\t\ttype  = pixmap\n") != std::string::npos);
        CHECK(Logged.find("GLX Info: Making context current\n") != std::string::npos);
        CHECK(Logged.find(" Renderer: ") != std::string::npos);
        REQUIRE(run(5, {0, 0, tag}) == kvlc::Success);
        REQUIRE(run(4, {0x6300}) == kvlc::Success);
    }

    SECTION("a context on the pixmap draws and reads only pixmaps") {
        REQUIRE(GlxScreens[0].fbConfigCount > 0);
        uint32_t fb = 0;
        for (int32_t i = 0; i < GlxScreens[0].fbConfigCount; ++i)
            if (GlxScreens[0].fbConfigs[i].value[kFbVisualId] == visual) fb = GlxScreens[0].fbConfigs[i].value[kFbId];
        REQUIRE(fb);
        REQUIRE(run(27, {0, fb, 0x6300, 2, 0x8041, 8, 0x8040, 8}) == kvlc::Success);
        REQUIRE(run(27, {0, fb, 0x6301, 2, 0x8041, 8, 0x8040, 8}) == kvlc::Success);
        REQUIRE(run(3, {0x5000, visual, 0, 0, 0}) == kvlc::Success);
        REQUIRE(run(5, {0x00200020, 0x5000, 0}) == kvlc::Success);
        uint32_t tag = word(8);
        CHECK(run(26, {tag, 0x6300, 0x6301, 0x5000}) == kvlc::BadMatch);
        // Still current on its pixmap, and drawing there.
        REQUIRE(ClearTo(*this, tag, 0, 0, 1));
        CHECK(PixmapDcs::pixel(pixmap, 1, 1) == 0x0000FF);
        REQUIRE(run(5, {0, 0, tag}) == kvlc::Success);
        REQUIRE(run(4, {0x5000}) == kvlc::Success);
        REQUIRE(run(28, {0x6300}) == kvlc::Success);
        REQUIRE(run(28, {0x6301}) == kvlc::Success);
    }

    SECTION("a context moving between a window and the pixmap keeps one WGL context for each") {
        xs::WindowRecord* w = MappedWindow(0x00200010, 30, 20, 100, 80, visual, scene.hwnd());
        REQUIRE(w);
        REQUIRE(run(3, {0x6300, visual, 0, 0, 0}) == kvlc::Success);
        GlxWglCallHooks calls;
        calls.makeCurrent = CountingMakeCurrent;
        SetGlxWglCallHooks(calls);
        MakeCurrentCalls = 0;
        REQUIRE(run(5, {0x00200010, 0x6300, 0}) == kvlc::Success);
        uint32_t tag = word(8);
        REQUIRE(tag != 0);
        HGLRC onWindow = wglGetCurrentContext();
        REQUIRE(onWindow);
        CHECK(MakeCurrentCalls >= 1);
        // The window's paint flags say whether its GL draws with a generic pixel format.
        uint32_t formatFlags = 0;
        for (int32_t i = 0; i < GlxScreens[0].visualConfigCount; ++i)
            if (GlxScreens[0].visualConfigs[i].visualId == visual)
                formatFlags = GlxScreens[0].visualConfigs[i].formatFlags;
        CHECK(((w->paintFlags & 4) != 0) == ((formatFlags & (PFD_GENERIC_FORMAT | PFD_GENERIC_ACCELERATED)) != 0));

        // The window moved: the next request places its child again and binds the same DC and
        // context, which costs no WGL call.
        const uint32_t to[2] = {40, 30};
        REQUIRE(xs::ConfigureWindow(w, 0x3, to, xs::ServerClient) == kvlc::Success);
        REQUIRE(IsGlDrawableStale(GlDrawables));
        int before = MakeCurrentCalls;
        REQUIRE(ClearTo(*this, tag, 0, 0, 1));
        CHECK(MakeCurrentCalls == before);
        CHECK(wglGetCurrentContext() == onWindow);

        REQUIRE(run(5, {0x00200020, 0x6300, tag}) == kvlc::Success);
        HGLRC onPixmap = wglGetCurrentContext();
        CHECK(onPixmap != nullptr);
        CHECK(onPixmap != onWindow);
        REQUIRE(ClearTo(*this, tag, 1, 0, 0));
        CHECK(PixmapDcs::pixel(pixmap, 3, 3) == 0xFF0000);

        // Back on the window: its first context again.
        REQUIRE(run(5, {0x00200010, 0x6300, tag}) == kvlc::Success);
        CHECK(wglGetCurrentContext() == onWindow);
        // And on the pixmap once more: the bitmap context, no new one.
        REQUIRE(run(5, {0x00200020, 0x6300, tag}) == kvlc::Success);
        CHECK(wglGetCurrentContext() == onPixmap);

        SetGlxWglCallHooks({});
        REQUIRE(run(5, {0, 0, tag}) == kvlc::Success);
        REQUIRE(run(4, {0x6300}) == kvlc::Success);
        xs::RemoveResource(0x00200010, 0);
    }
    REQUIRE(run(15, {0x00200020}) == kvlc::Success);
    CHECK(GlDrawables == nullptr);
}

TEST_CASE_METHOD(MesaGlx, "share lists: a destroyed first context stays until a member shares its lists; the dump",
                 "[glx][wgl][share]") {
    REQUIRE(GlxScreens);
    uint32_t fb = GlxScreens[0].fbConfigs[0].value[kFbId];
    REQUIRE(run(27, {0, fb, 0x6300, 2, 0x8041, 8, 0x8040, 8}) == kvlc::Success);
    // 0x5000 first, 0x5001 sharing its lists, 0x5002 on its own.
    REQUIRE(run(24, {0x5000, fb, 0, 0x8014, 0, 0}) == kvlc::Success);
    REQUIRE(run(24, {0x5001, fb, 0, 0x8014, 0x5000, 0}) == kvlc::Success);
    REQUIRE(run(24, {0x5002, fb, 0, 0x8014, 0, 0}) == kvlc::Success);

    REQUIRE(run(26, {0, 0x6300, 0x6300, 0x5000}) == kvlc::Success);
    uint32_t tag = word(8);
    glxtest::Bytes list;
    list.u32(tag).u32(7).u32(0x1300);  // NewList 7, GL_COMPILE
    REQUIRE(dispatch(Request(101, list), false, 1) == kvlc::Success);
    glxtest::Bytes end;
    end.u32(tag);
    REQUIRE(dispatch(Request(102, end), false, 1) == kvlc::Success);
    REQUIRE(run(26, {tag, 0, 0, 0}) == kvlc::Success);
    // Destroyed before 0x5001 was ever made current: its lists must outlive it.
    GlxWglCallHooks calls;
    calls.deleteContext = CountingDeleteContext;
    SetGlxWglCallHooks(calls);
    DeleteContextCalls = 0;
    REQUIRE(run(4, {0x5000}) == kvlc::Success);
    CHECK(DeleteContextCalls == 0);

    auto isList = [&](uint32_t context) {
        REQUIRE(run(26, {0, 0x6300, 0x6300, context}) == kvlc::Success);
        uint32_t t = word(8);
        glxtest::Bytes ask;
        ask.u32(t).u32(7);
        REQUIRE(dispatch(Request(141, ask), false, 1) == kvlc::Success);
        uint32_t answer = word(8);
        REQUIRE(run(26, {t, 0, 0, 0}) == kvlc::Success);
        return answer;
    };
    CHECK(isList(0x5002) == 0);
    {
        // The info dump of the sharing names both contexts, the one whose lists are taken as the
        // share context.
        LogGlxInfoOn info;
        CHECK(isList(0x5001) == 1);
        CHECK(Logged.find("GLX Info: wglShareLists()") != std::string::npos);
        CHECK(Logged.find("\tglContext (gc) ") != std::string::npos);
        CHECK(Logged.find("\tglContext (gcshare) ") != std::string::npos);
    }
    // The first context went once its member had its lists; they live on in the member.
    CHECK(DeleteContextCalls == 1);
    CHECK(isList(0x5001) == 1);
    SetGlxWglCallHooks({});

    REQUIRE(run(4, {0x5001}) == kvlc::Success);
    REQUIRE(run(4, {0x5002}) == kvlc::Success);
    REQUIRE(run(28, {0x6300}) == kvlc::Success);
    CHECK(GlDrawables == nullptr);
}

namespace {

// The layer-plane palette calls, recorded (layer planes are stubs in Wine).
std::vector<uint32_t> LayerColors;
int LayerOfPalette = -1, RealizedLayer = -1;
int RecordLayerPalette(void*, int layer, int start, int count, const uint32_t* colors) {
    LayerOfPalette = layer;
    LayerColors.assign(colors, colors + count);
    return start == 0 ? count : 0;
}
int RecordRealize(void*, int layer, int) {
    RealizedLayer = layer;
    return 1;
}

HPALETTE TestPalette = nullptr, InstalledPalette = nullptr;
void* PaletteOfWindow(xs::WindowRecord*) { return TestPalette; }
void* PaletteInstalled() { return InstalledPalette; }

void* NativeOfTopLevels = nullptr;
xs::WindowRecord* RealizedTop = nullptr;
// What the display layer does for a top-level in a multiple-window mode: its own native window,
// handed down its subtree.
void RealizeTopLevel(xs::WindowRecord* top) {
    RealizedTop = top;
    xs::WalkWindowTree(
        top,
        [](xs::WindowRecord* w, void*) {
            w->hwnd = NativeOfTopLevels;
            return 1;
        },
        nullptr);
}

}  // namespace

TEST_CASE_METHOD(MesaGlx,
                 "a layer-plane context loads the installed colormap, else its window's, into the layer palette",
                 "[glx][wgl][layer]") {
    struct Case {
        const char* name;
        bool installed;  // the display layer has an installed colormap
        std::vector<uint32_t> colors;
    } cases[] = {
        {"the window's colormap",
         false,
         {uint32_t(RGB(0x10, 0x20, 0x30)), uint32_t(RGB(0xFF, 0, 0)), uint32_t(RGB(1, 2, 3))}},
        {"the installed colormap first", true, {uint32_t(RGB(0, 0xFF, 0)), uint32_t(RGB(4, 5, 6))}},
    };
    struct {
        LOGPALETTE head;
        PALETTEENTRY more[2];
    } entries = {{0x300, 3, {{0x10, 0x20, 0x30, 0}}}, {{0xFF, 0, 0, 0}, {0x01, 0x02, 0x03, 0}}};
    struct {
        LOGPALETTE head;
        PALETTEENTRY more[1];
    } installedEntries = {{0x300, 2, {{0, 0xFF, 0, 0}}}, {{4, 5, 6, 0}}};
    for (const Case& c : cases) {
        INFO(c.name);
        DisplayScene scene(*this, 0);
        REQUIRE(scene.hwnd());
        TestPalette = CreatePalette(&entries.head);
        REQUIRE(TestPalette);
        InstalledPalette = c.installed ? CreatePalette(&installedEntries.head) : nullptr;
        GlxDisplayHooks display = GetGlxDisplayHooks();
        display.windowPalette = PaletteOfWindow;
        display.installedPalette = PaletteInstalled;
        SetGlxDisplayHooks(display);
        GlxWglCallHooks calls;
        calls.setLayerPaletteEntries = RecordLayerPalette;
        calls.realizeLayerPalette = RecordRealize;
        SetGlxWglCallHooks(calls);
        LayerColors.clear();
        LayerOfPalette = RealizedLayer = -1;

        // The context's configuration stands for overlay plane 2 of its pixel format.
        uint32_t visual = doubleBufferedVisual();
        REQUIRE(visual);
        GlxVisualConfig* config = nullptr;
        for (int32_t i = 0; i < GlxScreens[0].visualConfigCount; ++i)
            if (GlxScreens[0].visualConfigs[i].visualId == visual) config = &GlxScreens[0].visualConfigs[i];
        REQUIRE(config);
        config->layerPlane = 2;
        AppliedSettings.overlaySupport = 1;
        xs::WindowRecord* w = MappedWindow(0x00200010, 10, 10, 60, 40, visual, scene.hwnd());
        REQUIRE(w);
        REQUIRE(run(3, {0x6300, visual, 0, 0, 0}) == kvlc::Success);
        run(5, {0x00200010, 0x6300, 0});  // Wine makes no layer context: only what comes before counts

        CHECK(LayerOfPalette == 2);
        CHECK(RealizedLayer == 2);
        CHECK(LayerColors == c.colors);
        REQUIRE(w->glHwnd);
        CHECK((w->hostFlags & 0x1800) == 0x1800);
        CHECK(((w->hostFlags >> 13) & 0xFF) == 2);
        CHECK((core->root()->hostFlags & 0x1800) == 0);

        SetGlxWglCallHooks({});
        run(4, {0x6300});
        config->layerPlane = 0;
        xs::RemoveResource(0x00200010, 0);
        DeleteObject(TestPalette);
        if (InstalledPalette) DeleteObject(InstalledPalette);
        InstalledPalette = nullptr;
    }
}

TEST_CASE_METHOD(MesaGlx, "in the multiple-window modes a GL window's top-level gets its native window first",
                 "[glx][wgl][child]") {
    DisplayScene scene(*this, 1);
    REQUIRE(scene.hwnd());
    NativeOfTopLevels = scene.hwnd();
    RealizedTop = nullptr;
    GlxDisplayHooks display = GetGlxDisplayHooks();
    display.realizeNativeWindow = RealizeTopLevel;
    SetGlxDisplayHooks(display);

    uint32_t visual = doubleBufferedVisual();
    REQUIRE(visual);
    // A top-level without a native window yet, and the GL window inside it.
    xs::WindowRecord* top = MappedWindow(0x00200010, 0, 0, 200, 150, visual, nullptr);
    REQUIRE(top);
    int error = 0;
    xs::WindowRecord* inner = xs::CreateXWindow(0x00200011, top, 20, 10, 80, 60, 0, 1, visual, &error);
    REQUIRE(inner);
    REQUIRE(xs::AddResource(0x00200011, xs::ResourceTypeWindow, inner));
    xs::MapWindow(inner);
    REQUIRE(run(3, {0x6300, visual, 0, 0, 0}) == kvlc::Success);
    REQUIRE(run(5, {0x00200011, 0x6300, 0}) == kvlc::Success);
    uint32_t tag = word(8);

    CHECK(RealizedTop == top);
    REQUIRE(inner->glHwnd);
    CHECK(GetParent(static_cast<HWND>(inner->glHwnd)) == scene.hwnd());
    POINT origin = {0, 0};
    ClientToScreen(scene.hwnd(), &origin);
    RECT place = PlaceOf(static_cast<HWND>(inner->glHwnd));
    CHECK((place.left == 20 - origin.x && place.top == 10 - origin.y));
    CHECK((place.right - place.left == 80 && place.bottom - place.top == 60));

    REQUIRE(run(5, {0, 0, tag}) == kvlc::Success);
    REQUIRE(run(4, {0x6300}) == kvlc::Success);
    xs::RemoveResource(0x00200011, 0);
    xs::RemoveResource(0x00200010, 0);
    CHECK(GlDrawables == nullptr);
}
