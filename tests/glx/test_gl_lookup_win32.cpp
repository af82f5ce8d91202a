// GL entry lookup, the dispatch table's fill, pixel requests and the counts read from GL state
// against Mesa's WGL under Wine.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <memory>
#include <string>
#include <vector>

#include "GlxFixture.h"
#include "glx/GlDispatch.h"
#include "glx/GlEntryLookupWin32.h"
#include "glx/GlxServer.h"
#include "glx/GlxSizes.h"

using namespace kvlc::glx;

namespace {

// A hidden window with an OpenGL pixel format and a WGL context current on this thread.
struct WglWindow {
    HWND hwnd = nullptr;
    HDC dc = nullptr;
    HGLRC rc = nullptr;

    WglWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = reinterpret_cast<LPCWSTR>(u"kvlc-gl-test");
        wc.style = CS_OWNDC;
        RegisterClassW(&wc);
        hwnd = CreateWindowExW(0, wc.lpszClassName, wc.lpszClassName, WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr,
                               nullptr, wc.hInstance, nullptr);
        if (!hwnd) return;
        dc = GetDC(hwnd);
        PIXELFORMATDESCRIPTOR pfd{};
        pfd.nSize = sizeof pfd;
        pfd.nVersion = 1;
        pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
        pfd.iPixelType = PFD_TYPE_RGBA;
        pfd.cColorBits = 24;
        pfd.cDepthBits = 24;
        int format = ChoosePixelFormat(dc, &pfd);
        if (!format || !SetPixelFormat(dc, format, &pfd)) return;
        rc = wglCreateContext(dc);
        if (rc && !wglMakeCurrent(dc, rc)) {
            wglDeleteContext(rc);
            rc = nullptr;
        }
    }
    ~WglWindow() {
        wglMakeCurrent(nullptr, nullptr);
        if (rc) wglDeleteContext(rc);
        if (dc) ReleaseDC(hwnd, dc);
        if (hwnd) DestroyWindow(hwnd);
    }
};

void* Export(const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("opengl32.dll"), name));
}

}  // namespace

TEST_CASE("LookupGlEntry: the WGL lookup first, opengl32's exports after it") {
    InstallGlEntryLookupWin32();
    WglWindow w;
    REQUIRE(w.rc);
    CHECK(LookupGlEntry(nullptr) == nullptr);
    CHECK(LookupGlEntry("") == nullptr);
    CHECK(LookupGlEntry("glNoSuchEntryPoint") == nullptr);
    // A GL 1.1 function: opengl32 exports it.
    REQUIRE(Export("glClear"));
    void* viaWgl = reinterpret_cast<void*>(wglGetProcAddress("glClear"));
    CHECK(LookupGlEntry("glClear") == (viaWgl ? viaWgl : Export("glClear")));
    // An extension function: only the WGL lookup has it.
    CHECK(Export("glGenFramebuffersEXT") == nullptr);
    void* ext = reinterpret_cast<void*>(wglGetProcAddress("glGenFramebuffersEXT"));
    REQUIRE(ext);
    CHECK(LookupGlEntry("glGenFramebuffersEXT") == ext);
}

TEST_CASE("The dispatch table filled from Mesa calls GL with opengl32's convention") {
    InstallGlEntryLookupWin32();
    WglWindow w;
    REQUIRE(w.rc);
    auto table = std::make_unique<GlDispatchTable>();
    REQUIRE(FillGlDispatchTable(table.get()));
    CHECK(CurrentGlDispatch == table.get());

    // The slots Mesa does not offer hold no-op entries; this is Mesa's list, kept as a baseline.
    std::string noops;
    for (int i = 0; i < kGlSlotCount; ++i)
        if (GlSlotEntry(table.get(), i) == GlNoopEntry(i))
            noops += (noops.empty() ? "" : " ") + std::string(kGlSlotNames[i]);
    CHECK(noops == MESA_NOOPS);

    // Through the table: set state, read it back.
    table->glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    float color[4] = {};
    table->glGetFloatv(0x0C22, color);  // COLOR_CLEAR_VALUE
    CHECK(color[0] == 0.25f);
    CHECK(color[2] == 0.75f);
    table->glViewport(1, 2, 30, 40);
    int32_t viewport[4] = {};
    table->glGetIntegerv(0x0BA2, viewport);
    CHECK(viewport[2] == 30);
    CHECK(viewport[3] == 40);
    CHECK(table->glGetError() == 0);
    table->glEnd();  // outside glBegin
    CHECK(table->glGetError() == 0x0502);
}

TEST_CASE("Pixel requests and the counts read from GL state against Mesa") {
    WglWindow w;
    REQUIRE(w.rc);
    glxtest::GlxFixture fx;
    InstallGlEntryLookupWin32();                      // over the recording lookup the fixture installs
    fx.send(glxtest::Request(50, glxtest::Bytes()));  // the client's state
    auto* context = new GlxContext();
    context->driver = new GlDriverContext();
    REQUIRE(FillGlDispatchTable(&context->driver->table));
    context->isDirect = 1;
    context->idExists = 1;
    context->glxScreen = &fx.screen;
    fx.screen.destroyContext = [](GlDriverContext* d) { delete d; };
    uint32_t tag = AddContextTag(GlxStateOf(1), context);
    GlDispatchTable* gl = &context->driver->table;

    // Something to read: two colours.
    gl->glViewport(0, 0, 64, 64);
    gl->glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    gl->glClear(0x4000);
    gl->glEnable(0x0C11);  // SCISSOR_TEST
    gl->glScissor(2, 1, 2, 1);
    gl->glClearColor(1.0f, 0.0f, 0.5f, 1.0f);
    gl->glClear(0x4000);
    gl->glDisable(0x0C11);
    gl->glFinish();

    // Direct: 5 x 3 RGB bytes, rows of 15 padded to 16.
    std::vector<uint8_t> direct(48, 0);
    gl->glPixelStorei(0x0D05, 4);
    gl->glReadPixels(0, 0, 5, 3, 0x1907, 0x1401, direct.data());
    auto request = [&] {
        return glxtest::Request(111,
                                glxtest::Bytes().u32(tag).i32(0).i32(0).i32(5).i32(3).u32(0x1907).u32(0x1401).u32(0));
    };
    REQUIRE(fx.dispatch(request(), false) == 0);
    REQUIRE(fx.reply.size() == 32 + 48);
    CHECK(std::vector<uint8_t>(fx.reply.begin() + 32, fx.reply.end()) == direct);
    CHECK(direct[3 * 2 + 16] == 255);  // the scissored colour in the second row

    // A hostile pack state would make GL write far past a 48-byte answer; the reply is the same
    // and the client's state is back afterwards.
    gl->glPixelStorei(0x0D02, 1000);
    gl->glPixelStorei(0x0D03, 50);
    gl->glPixelStorei(0x0D04, 7);
    gl->glPixelStorei(0x0D05, 8);
    REQUIRE(fx.dispatch(request(), false) == 0);
    CHECK(std::vector<uint8_t>(fx.reply.begin() + 32, fx.reply.end()) == direct);
    int32_t v = 0;
    gl->glGetIntegerv(0x0D02, &v);
    CHECK(v == 1000);
    gl->glGetIntegerv(0x0D05, &v);
    CHECK(v == 8);
    gl->glPixelStorei(0x0D02, 0);
    gl->glPixelStorei(0x0D03, 0);
    gl->glPixelStorei(0x0D04, 0);
    gl->glPixelStorei(0x0D05, 4);

    // Counts that ask the current GL.
    int32_t formats = -1;
    gl->glGetIntegerv(0x86A2, &formats);
    CHECK(GlGetParamCount(0x86A3) == uint32_t(formats));
    float map[3] = {0.1f, 0.2f, 0.3f};
    gl->glPixelMapfv(0x0C76, 3, map);
    CHECK(GlGetPixelMapCount(0x0C76) == 3);
    std::vector<float> points(60, 0.5f);
    gl->glMap2f(0x0DB7, 0, 1, 15, 4, 0, 1, 3, 5, points.data());
    CHECK(GlGetMapCount(0x0DB7, 0x0A00) == 60);
    CHECK(gl->glGetError() == 0);
    context->idExists = 0;
}
