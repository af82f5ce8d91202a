// GL entry lookup and the dispatch table's fill against Mesa's WGL under Wine.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <memory>
#include <string>

#include "glx/GlDispatch.h"
#include "glx/GlEntryLookupWin32.h"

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
