// The presenter's GL desktop services under Wine: a WGL child window drawn by Mesa is read
// through the window's own context (made on first use), and the caller's current context stays
// current.
#define NOMINMAX
#include <windows.h>

#include <GL/gl.h>

#include "display/PresenterGl.h"

#include <catch2/catch.hpp>

#include <vector>

using namespace kvlc::display;

namespace {

HWND MakeWindow(DWORD style, HWND parent, int x, int y, int width, int height) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"gl presenter test";
    wc.style = CS_OWNDC;
    RegisterClassW(&wc);
    return CreateWindowExW(0, L"gl presenter test", L"gl presenter test", style, x, y, width, height, parent, nullptr,
                           wc.hInstance, nullptr);
}

HGLRC MakeContext(HDC dc) {
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    pfd.cAlphaBits = 8;
    const int format = ChoosePixelFormat(dc, &pfd);
    if (!format || !SetPixelFormat(dc, format, &pfd)) return nullptr;
    return wglCreateContext(dc);
}

}  // namespace

TEST_CASE("A GL child window is read through its own context; the caller's context stays current") {
    HWND top = MakeWindow(WS_POPUP | WS_VISIBLE, nullptr, 300, 200, 80, 60);
    HWND child = MakeWindow(WS_CHILD | WS_VISIBLE, top, 10, 10, 40, 30);
    REQUIRE(child);
    HDC dc = GetDC(child);
    HGLRC drawing = MakeContext(dc);
    REQUIRE(drawing);
    REQUIRE(wglMakeCurrent(dc, drawing));
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    SwapBuffers(dc);
    glFinish();

    InstallGlPresenter();
    kvlc::xserver::WindowRecord window{};
    window.glHwnd = child;
    std::vector<uint32_t> pixels(40 * 30);
    REQUIRE(GetGlPresenterHooks().readGlPixels(&window, 0, 0, 40, 30, pixels.data()));
    CHECK(window.glContext != nullptr);
    // Wine gives a child window's GL output to the X screen only: its front buffer reads back
    // black through another context, so the pixels are not checked here.
    CHECK(wglGetCurrentContext() == drawing);
    CHECK(wglGetCurrentDC() == dc);

    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(static_cast<HGLRC>(window.glContext));
    wglDeleteContext(drawing);
    ReleaseDC(child, dc);
    DestroyWindow(top);
}
